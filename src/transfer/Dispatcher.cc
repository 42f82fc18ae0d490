/*
 * Sorts the server's messages by type and passes them to the media relays, the file transfers or
 * the hooks, or deals with them on the spot. ProcessIncomingMessage is the entry; timestamps,
 * certificate files, visibility notices and the close go on to functions of their own. Branches
 * that give the message away move it, the others lend a part of it for the length of the call. A
 * close records its error first and then stops the run, while a server error goes to its hook and
 * then wakes the wait loop.
 */
#include "transfer/Dispatcher.h"

#include <sys/time.h>

void Dispatcher::HandleTimestamp(WireMessagePtr message) {
  const bqprotomsg::Timestamp& timestamp = message->timestamp();
  // Any type but RESPONSE counts as a request. timestamp refers into message, so it must not be
  // read once the message has been moved to the queue.
  if (timestamp.request_type() != bqprotomsg::Timestamp::RESPONSE) {
    // The server's request goes back to it exactly as it came.
    QueueMessage(run_.outgoingQueue, std::move(message));
    return;
  }
  timeval now = {};
  gettimeofday(&now, nullptr);
  RUN_LOG_INFO(run_, "Received timestamp.  Time elapsed is "
                         << TimestampAge(timestamp.timestamp(), now.tv_sec, now.tv_usec)
                         << " seconds.");
}

void Dispatcher::HandleVisibilityNotify() {
  if (run_.gui != nullptr) {
    run_.gui->SetProgressText("Enjoy your Brisolt secure web browsing session.\r\n");
  }
  RUN_LOG_STATUS(run_, "[9/9]Enjoy your Brisolt secure web browsing session.");
}

void Dispatcher::HandleCertFile(const bqprotomsg::CertFile& certFile) {
  // Calling an empty std::function throws std::bad_function_call, so a missing installer is caught
  // here and the file is just logged as not installed.
  if (!hooks_.certFile) {
    RUN_LOG_ERROR(run_,
                  "Certificate file " << certFile.name() << " not installed: no installer is set.");
    return;
  }
  hooks_.certFile(certFile);
}

double TimestampAge(uint64_t timestamp, int64_t nowSeconds, int64_t nowMicros) {
  // With 1000 in the low half and 500000 in the high half the time sent is 1000.5 s; at 1002 s and
  // 250000 microseconds the age is 1.75. Either half fits a double exactly. A clock set back in
  // the meantime gives a negative age.
  const double seconds = static_cast<double>(timestamp & 0xFFFFFFFFu);
  const double micros = static_cast<double>(timestamp >> 32);
  const double now = static_cast<double>(nowSeconds) + static_cast<double>(nowMicros) / 1000000.0;
  return now - (seconds + micros / 1000000.0);
}

void Dispatcher::OnCloseConnection(const bqprotomsg::CloseConnection& close) {
  RUN_LOG_STATUS(run_, "Server has requested termination of session: "
                           << static_cast<int>(close.close_reason()) << " - " << close.reason());
  switch (close.close_reason()) {
    case bqprotomsg::CloseConnection::IDLE_TIMEOUT:
      run_.idleTimeout = true;
      // The server's own reason reaches just the log here; the recorded error has a fixed text.
      run_.SetError("Idle Timeout", "Your Brisolt session has timed out.", /*force=*/true,
                    /*clientUpdated=*/false, 0);
      break;
    case bqprotomsg::CloseConnection::INTENTIONAL:
      // An empty reason becomes "app exit" here, while the default branch below records it as it
      // is, even when empty.
      run_.SetError(close.reason().empty() ? "app exit" : close.reason(),
                    "Your Brisolt session has ended", /*force=*/true, /*clientUpdated=*/false, 0);
      break;
    default:
      run_.SetError(close.reason(), "Your Brisolt session has unexpectedly ended", /*force=*/true,
                    /*clientUpdated=*/false, 0);
      break;
  }
  // Comes after SetError, so that whoever sees the stop finds the error already recorded.
  run_.RequestStop();
  media_.StopDisplayPlugins();
}

void Dispatcher::ProcessIncomingMessage(WireMessagePtr message) {
  switch (message->message_type()) {
    case bqprotomsg::MSG_ERROR:
      RUN_LOG_INFO(run_, "ProcessIncomingMessage() showing error message.");
      // Called without a check, which is why this hook must be set. The error is a part of message
      // and dies with it, so a hook has to copy what it wants to keep.
      hooks_.serverError(message->error());
      run_.WakeWaitLoop();
      break;
    case bqprotomsg::MSG_FILE_TRANSFER:
      RUN_LOG_INFO(run_, "Server has send the deprecated MSG_FILE_TRANSFER message.");
      break;
    case bqprotomsg::MSG_DISPLAY:
      // message is null after the move, so nothing later in this branch may read it.
      media_.DispatchDisplayData(std::move(message));
      break;
    case bqprotomsg::MSG_AUDIO:
      media_.DispatchAudio(std::move(message));
      break;
    case bqprotomsg::MSG_TIMESTAMP:
      HandleTimestamp(std::move(message));
      break;
    case bqprotomsg::MSG_CERT_FILE:
      HandleCertFile(message->cert_file());
      break;
    case bqprotomsg::MSG_VISIBILITY_NOTIFY:
      HandleVisibilityNotify();
      break;
    case bqprotomsg::MSG_FILE_TRANSFER_BEGIN:
      transfers_.BeginDownload(message->file_transfer_begin());
      break;
    case bqprotomsg::MSG_FILE_CHUNK:
      transfers_.AddDownloadChunk(message->file_chunk());
      break;
    case bqprotomsg::MSG_FILE_TRANSFER_END:
      transfers_.EndDownload(message->file_transfer_end());
      break;
    case bqprotomsg::MSG_FILE_TRANSFER_CANCEL:
      transfers_.CancelTransfer(message->file_transfer_cancel());
      break;
    case bqprotomsg::MSG_FILE_DESTINATION_BEGIN:
      // The whole message is handed over because the request outlives this call. SAVE goes with a
      // file_destination_begin, OPEN with a file_source_begin.
      transfers_.StoreFileRequest(FileRequestKind::SAVE, std::move(message));
      break;
    case bqprotomsg::MSG_FILE_DESTINATION_DONE: {
      const bqprotomsg::FileDestinationDone& done = message->file_destination_done();
      RUN_LOG_DEBUG(run_, "Received MSG_FILE_DESTINATION_DONE.  Transfer ID: "
                              << done.transfer_id() << ", Name: " << done.name()
                              << ", Proceed: " << (done.proceed() ? 1 : 0));
      break;
    }
    case bqprotomsg::MSG_FILE_SOURCE_BEGIN:
      transfers_.StoreFileRequest(FileRequestKind::OPEN, std::move(message));
      break;
    case bqprotomsg::MSG_FILE_SOURCE_DONE: {
      const bqprotomsg::FileSourceDone& done = message->file_source_done();
      RUN_LOG_DEBUG(run_, "Received MSG_FILE_SOURCE_DONE.  Transfer ID: "
                              << done.transfer_id() << ", Name: " << done.name()
                              << ", Proceed: " << (done.proceed() ? 1 : 0));
      break;
    }
    case bqprotomsg::MSG_FILE_CHUNK_RECEIVED: {
      // Uploads are not paced by these acknowledgements.
      const bqprotomsg::FileChunkReceived& received = message->file_chunk_received();
      RUN_LOG_DEBUG(run_, "Received MSG_FILE_CHUNK_RECEIVED.  Transfer ID: "
                              << received.transfer_id()
                              << ", Byte Count: " << received.byte_count());
      break;
    }
    case bqprotomsg::MSG_START_SENDING_FILE:
      transfers_.StartUpload(message->start_sending_file());
      break;
    case bqprotomsg::MSG_ADVISORY:
      hooks_.advisory(message->advisory());
      break;
    case bqprotomsg::MSG_SESSION_ACTION_RESPONSE:
      break;
    case bqprotomsg::MSG_APP_AUTHENTICATED:
      RUN_LOG_INFO(run_, "Received MSG_APP_AUTHENTICATED. Browser session ready.");
      break;
    case bqprotomsg::MSG_DISPLAY_READY:
      media_.DispatchDisplayReady(message->display_ready());
      break;
    case bqprotomsg::MSG_CLOSE_CONNECTION:
      OnCloseConnection(message->close_connection());
      break;
    // Takes types that the schema has but no branch handles, such as MSG_PAUSE, and messages whose
    // type stayed unknown.
    default:
      RUN_LOG_INFO(
          run_, "Message of type " << MessageTypeName(*message) << " not understood.  Ignoring.");
      break;
  }
}
