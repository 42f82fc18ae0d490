#include "transfer/Dispatcher.h"

#include <sys/time.h>

#include "app/Main.h"
#include "launcher/ServerErrors.h"
#include "media/MediaDispatch.h"
#include "transfer/FileFlows.h"

namespace {

void HandleTimestamp(Main& main, WireMessagePtr message) {
  const bqprotomsg::Timestamp& timestamp = message->timestamp();
  if (timestamp.request_type() != bqprotomsg::Timestamp::RESPONSE) {
    // The server's request goes back to it exactly as it came.
    QueueMessage(main.outgoingQueue, std::move(message));
    return;
  }
  timeval now = {};
  gettimeofday(&now, nullptr);
  MAIN_LOG_INFO(main, "Received timestamp.  Time elapsed is "
                          << TimestampAge(timestamp.timestamp(), now.tv_sec, now.tv_usec)
                          << " seconds.");
}

void HandleVisibilityNotify(Main& main) {
  if (main.gui != nullptr) {
    main.gui->SetProgressText("Enjoy your Brisolt secure web browsing session.\r\n");
  }
  MAIN_LOG_STATUS(main, "[9/9]Enjoy your Brisolt secure web browsing session.");
}

void HandleCertFile(Main& main, const bqprotomsg::CertFile& certFile) {
  // Installing files into the client's directory belongs to the manifest repair, which this
  // build does not have: the file is refused rather than written without its safeguards.
  MAIN_LOG_ERROR(main, "Certificate file " << certFile.name()
                                           << " not installed: this build cannot install files.");
}

}  // namespace

double TimestampAge(uint64_t timestamp, int64_t nowSeconds, int64_t nowMicros) {
  const double seconds = static_cast<double>(timestamp & 0xFFFFFFFFu);
  const double micros = static_cast<double>(timestamp >> 32);
  const double now = static_cast<double>(nowSeconds) + static_cast<double>(nowMicros) / 1000000.0;
  return now - (seconds + micros / 1000000.0);
}

void OnCloseConnection(Main& main, const bqprotomsg::CloseConnection& close) {
  MAIN_LOG_STATUS(main, "Server has requested termination of session: "
                            << static_cast<int>(close.close_reason()) << " - " << close.reason());
  switch (close.close_reason()) {
    case bqprotomsg::CloseConnection::IDLE_TIMEOUT:
      main.idleTimeout = true;
      main.SetError("Idle Timeout", "Your Brisolt session has timed out.", /*force=*/true,
                    /*clientUpdated=*/false, 0);
      break;
    case bqprotomsg::CloseConnection::INTENTIONAL:
      main.SetError(close.reason().empty() ? "app exit" : close.reason(),
                    "Your Brisolt session has ended", /*force=*/true, /*clientUpdated=*/false, 0);
      break;
    default:
      main.SetError(close.reason(), "Your Brisolt session has unexpectedly ended", /*force=*/true,
                    /*clientUpdated=*/false, 0);
      break;
  }
  main.RequestStop();
  StopDisplayPlugins(main);
}

void ProcessIncomingMessage(Main& main, WireMessagePtr message) {
  switch (message->message_type()) {
    case bqprotomsg::MSG_ERROR:
      MAIN_LOG_INFO(main, "ProcessIncomingMessage() showing error message.");
      HandleServerError(main, message->error());
      main.WakeWaitLoop();
      break;
    case bqprotomsg::MSG_FILE_TRANSFER:
      MAIN_LOG_INFO(main, "Server has send the deprecated MSG_FILE_TRANSFER message.");
      break;
    case bqprotomsg::MSG_DISPLAY:
      DispatchDisplayData(main, std::move(message));
      break;
    case bqprotomsg::MSG_AUDIO:
      DispatchAudio(main, std::move(message));
      break;
    case bqprotomsg::MSG_TIMESTAMP:
      HandleTimestamp(main, std::move(message));
      break;
    case bqprotomsg::MSG_CERT_FILE:
      HandleCertFile(main, message->cert_file());
      break;
    case bqprotomsg::MSG_VISIBILITY_NOTIFY:
      HandleVisibilityNotify(main);
      break;
    case bqprotomsg::MSG_FILE_TRANSFER_BEGIN:
      BeginDownload(main, message->file_transfer_begin());
      break;
    case bqprotomsg::MSG_FILE_CHUNK:
      AddDownloadChunk(main, message->file_chunk());
      break;
    case bqprotomsg::MSG_FILE_TRANSFER_END:
      EndDownload(main, message->file_transfer_end());
      break;
    case bqprotomsg::MSG_FILE_TRANSFER_CANCEL:
      CancelTransfer(main, message->file_transfer_cancel());
      break;
    case bqprotomsg::MSG_FILE_DESTINATION_BEGIN:
      StoreFileRequest(main, FileRequestKind::SAVE, std::move(message));
      break;
    case bqprotomsg::MSG_FILE_DESTINATION_DONE: {
      const bqprotomsg::FileDestinationDone& done = message->file_destination_done();
      MAIN_LOG_DEBUG(main, "Received MSG_FILE_DESTINATION_DONE.  Transfer ID: "
                               << done.transfer_id() << ", Name: " << done.name()
                               << ", Proceed: " << (done.proceed() ? 1 : 0));
      break;
    }
    case bqprotomsg::MSG_FILE_SOURCE_BEGIN:
      StoreFileRequest(main, FileRequestKind::OPEN, std::move(message));
      break;
    case bqprotomsg::MSG_FILE_SOURCE_DONE: {
      const bqprotomsg::FileSourceDone& done = message->file_source_done();
      MAIN_LOG_DEBUG(main, "Received MSG_FILE_SOURCE_DONE.  Transfer ID: "
                               << done.transfer_id() << ", Name: " << done.name()
                               << ", Proceed: " << (done.proceed() ? 1 : 0));
      break;
    }
    case bqprotomsg::MSG_FILE_CHUNK_RECEIVED: {
      // Uploads are not paced by these acknowledgements.
      const bqprotomsg::FileChunkReceived& received = message->file_chunk_received();
      MAIN_LOG_DEBUG(main, "Received MSG_FILE_CHUNK_RECEIVED.  Transfer ID: "
                               << received.transfer_id()
                               << ", Byte Count: " << received.byte_count());
      break;
    }
    case bqprotomsg::MSG_START_SENDING_FILE:
      StartUpload(main, message->start_sending_file());
      break;
    case bqprotomsg::MSG_ADVISORY:
      HandleAdvisory(main, message->advisory());
      break;
    case bqprotomsg::MSG_SESSION_ACTION_RESPONSE:
      break;
    case bqprotomsg::MSG_APP_AUTHENTICATED:
      MAIN_LOG_INFO(main, "Received MSG_APP_AUTHENTICATED. Browser session ready.");
      break;
    case bqprotomsg::MSG_DISPLAY_READY:
      DispatchDisplayReady(main, message->display_ready());
      break;
    case bqprotomsg::MSG_CLOSE_CONNECTION:
      OnCloseConnection(main, message->close_connection());
      break;
    default:
      MAIN_LOG_INFO(
          main, "Message of type " << MessageTypeName(*message) << " not understood.  Ignoring.");
      break;
  }
}
