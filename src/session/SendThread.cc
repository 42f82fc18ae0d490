// The send thread: the outgoing queue in order, upload chunks when idle, heartbeats.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <list>

#include "app/Main.h"
#include "proto/Clock.h"
#include "proto/MessageBuilders.h"
#include "session/ChannelThreads.h"

namespace {

using TransferList = std::list<std::unique_ptr<BinaryFileTransfer>>;

// The longest an idle send thread waits without looking at its stop flag; EndSession wakes it
// at once anyway.
constexpr double MAX_IDLE_WAIT_SECONDS = 1.0;

// The time of day for the heartbeat, read once per idle pass: the coarse clock (a few
// milliseconds fine) never needs a system call, which an upload would pay for every chunk.
double WallSeconds() {
  timespec now = {};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

WireMessagePtr MakeChunk(const BinaryFileTransfer& upload, const uint8_t* data, int32_t length) {
  auto message = std::make_unique<WireMessage>();
  // Typed here, so that deriving the type costs nothing on the way out.
  message->set_message_type(bqprotomsg::MSG_FILE_CHUNK);
  bqprotomsg::FileChunk* chunk = message->mutable_file_chunk();
  chunk->set_transfer_id(upload.TransferId());
  // GetData has counted the read that made this chunk: the first is sequence 0.
  chunk->set_sequence(static_cast<uint32_t>(upload.ReadCount() - 1));
  chunk->set_data(data, static_cast<size_t>(length));
  return message;
}

WireMessagePtr MakeTransferEnd(uint32_t transferId) {
  auto message = std::make_unique<WireMessage>();
  message->mutable_file_transfer_end()->set_transfer_id(transferId);
  return message;
}

WireMessagePtr MakeTransferCancel(uint32_t transferId, const std::string& reason) {
  auto message = std::make_unique<WireMessage>();
  bqprotomsg::FileTransferCancel* cancel = message->mutable_file_transfer_cancel();
  cancel->set_transfer_id(transferId);
  cancel->set_reason(reason);
  return message;
}

// Queues the next chunk of upload; false when its file yields nothing more before its size.
bool QueueNextChunk(Main& main, BinaryFileTransfer& upload) {
  uint8_t buffer[UPLOAD_CHUNK_BYTES] = {};
  LOG_DEBUG("GetData, " << upload.Position() << " of " << upload.Size() << " written so far.");
  const int32_t count = upload.GetData(buffer, UPLOAD_CHUNK_BYTES);
  LOG_DEBUG("Total " << upload.Position() << " of " << upload.Size() << " bytes after reading "
                     << count << " bytes via GetData, creating message.");
  if (count <= 0) return false;
  LOG_DEBUG("Queueing message.");
  QueueMessage(main.outgoingQueue, MakeChunk(upload, buffer, count));
  return true;
}

}  // namespace

bool ServeUploads(Main& main) {
  TransferList finished;  // destroyed after the lock is released
  bool queued = false;
  std::lock_guard<std::mutex> lock(main.uploadsMutex);
  for (auto it = main.uploads.begin(); it != main.uploads.end();) {
    const auto next = std::next(it);
    BinaryFileTransfer& upload = **it;
    if (!upload.Started()) {
      it = next;
      continue;
    }
    if (upload.Position() < upload.Size()) {
      queued = true;
      if (!QueueNextChunk(main, upload)) {
        // The file shrank or cannot be read: waiting would hold up every later upload.
        LOG_ERROR("Upload of file " << upload.Name() << " stopped after " << upload.Position()
                                    << " of " << upload.Size()
                                    << " bytes: the file yields no more data.  Cancelling it.");
        QueueMessage(main.outgoingQueue,
                     MakeTransferCancel(upload.TransferId(), "The file could not be read."));
        finished.splice(finished.end(), main.uploads, it);
      }
      break;  // at most one chunk per pass
    }
    QueueMessage(main.outgoingQueue, MakeTransferEnd(upload.TransferId()));
    LOG_INFO("All upload data queued for file " << upload.Name() << " (" << upload.Position()
                                                << " bytes)");
    finished.splice(finished.end(), main.uploads, it);
    queued = true;
    it = next;
  }
  return queued;
}

int SSLSendThreadProc(Main* main) {
  std::cout << "SSLSendThreadProc:" << std::endl;
  if (main == nullptr) {
    LOG_ERROR("SSLSendThread called with no parameters.  Aborting.");
    return 0;
  }
  LOG_DEBUG("SSLSendThreadProc Entering.");
  HeartbeatSchedule heartbeat(main->heartbeatSeconds, WallSeconds());
  WireMessagePtr next;  // the queue's front, taken by the last wait
  while (!main->stopFlag) {
    try {
      WireMessagePtr message = next ? std::move(next) : main->outgoingQueue.Pop();
      if (message) {
        DeriveMessageType(*message);
        TraceMessage(main->outgoingQueue, *message);
        if (!main->channel || !main->channel->WriteMessage(*message)) {
          LOG_ERROR("Failed to write a message to the SSL connection.  Thread exiting.");
          OnConnectionLost(*main);
          return 0;
        }
        continue;  // a backlog goes out back to back
      }
      // Idle: the next upload chunk, else wait for a message (or the stop) until the heartbeat
      // is due. A chunk just queued is taken at once, so chunks alternate with idle passes and
      // whatever other parts queue meanwhile goes out between two chunks.
      const bool queued = ServeUploads(*main);
      const double wait =
          queued ? 0 : std::min(heartbeat.SecondsUntilDue(WallSeconds()), MAX_IDLE_WAIT_SECONDS);
      next = main->outgoingQueue.PopWait(
          std::chrono::milliseconds(static_cast<int64_t>(std::ceil(wait * 1000))));
      if (heartbeat.Due(WallSeconds())) {
        LOG_DEBUG("SSLSendThreadProc sending heartbeat timestamp.");
        QueueMessage(main->outgoingQueue, MakeTimestamp(/*request=*/true));
        heartbeat.Sent(CurrentSeconds());
      }
    } catch (...) {
      LOG_INFO("Exception caught in SSLSendThreadProc.");
    }
  }
  LOG_DEBUG("SSLSendThreadProc Exiting.");
  main->RequestStop();
  return 0;
}
