#include "media/DisplayRelay.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "log/Logger.h"
#include "media/Console.h"
#include "media/RelayThread.h"

namespace {

// The receive thread waits for room in the outgoing queue without a bound of its own: room, the
// relay's end and the session's stop all wake it (the bound only keeps the deadline's
// arithmetic finite).
constexpr std::chrono::hours ROOM_WAIT{24};

// The most a single Write is offered (the plug-in's length is an int32).
constexpr size_t MAX_WRITE_LENGTH = 1 << 30;

// Offers data from taken on through write (at most MAX_WRITE_LENGTH a call) until all of it is
// taken or a call takes nothing; returns how much is taken then, with errno the refusing call's.
template <typename WriteFn>
size_t WriteFrom(const std::string& data, size_t taken, WriteFn write) {
  while (taken < data.size()) {
    const size_t length = std::min(data.size() - taken, MAX_WRITE_LENGTH);
    const int32_t count = write(data.data() + taken, static_cast<int32_t>(length));
    if (count < 1) break;
    taken += std::min(static_cast<size_t>(count), length);
  }
  return taken;
}

int64_t DataSize(const WireMessagePtr& message) {
  return static_cast<int64_t>(message->display().display_data().size());
}

}  // namespace

DisplayRelay::DisplayRelay(int32_t index, DisplayBacklog& backlog, RunContext& run)
    : index_(index), backlog_(backlog), run_(run) {}

DisplayRelay::~DisplayRelay() { Join(); }

bool DisplayRelay::Request() {
  DisplayLoadState expected = DISPLAY_NOT_REQUESTED;
  return loadedState_.compare_exchange_strong(expected, DISPLAY_REQUESTED);
}

int64_t DisplayRelay::Remaining(const Pending& pending) {
  return DataSize(pending.message) - static_cast<int64_t>(pending.offset);
}

bool DisplayRelay::Start(DisplayPlugin* plugin, WriteDisplayPluginNowFn writeNow) {
  // One plug-in start per index, ever, claimed before anything is touched: a second plug-in
  // must neither replace a running one's pointer nor start an agent of its own, and a display
  // whose plug-in failed is not tried again.
  if (startClaimed_.exchange(true)) {
    RUN_LOG_ERROR(run_,
                  "Display " << index_ << " already has a display plugin; another is not started.");
    return false;
  }
  plugin->SetLogger(logger.load());
  if (!plugin->Start()) {
    RUN_LOG_ERROR(run_, "Fatal error: Could not start display plugin.");
    return false;
  }
  plugin_ = plugin;
  {
    std::lock_guard<std::mutex> lock(backlog_.mutex);
    writeNow_ = writeNow;
  }
  loadedState_ = DISPLAY_REQUESTED;
  relayStarted_ = true;
  Open();
  // Without its send thread nothing would take the relay's data: the relay counts as ended.
  if (!StartRelayThread(sendThread_, [this] { DisplaySendThreadProc(); })) Close();
  StartRelayThread(receiveThread_, [this] { DisplayReceiveThreadProc(); });
  return true;
}

void DisplayRelay::Queue(WireMessagePtr message) {
  const int64_t size = DataSize(message);
  bool logDrop = false;
  DisplayPlugin* direct = nullptr;
  WriteDisplayPluginNowFn writeNow = nullptr;
  {
    std::lock_guard<std::mutex> lock(backlog_.mutex);
    if (relayOpen_) {
      // Straight to the plug-in only when nothing of this index is ahead of the message.
      if (queue_.empty() && !sendBusy_ && size > 0 && !shutdown_ && !Ending()) {
        direct = plugin_.load();
      }
      if (direct != nullptr) {
        writeNow = writeNow_;
        directWrite_ = true;
      } else {
        backlog_.pendingBytes += size;
        queue_.push_back(Pending{std::move(message), 0});
      }
    } else if (!dropLogged_) {
      dropLogged_ = true;
      logDrop = true;
    }
  }
  if (direct != nullptr) {
    WriteDirectly(direct, writeNow, std::move(message));
    return;
  }
  if (message == nullptr) {
    wake_.notify_one();
    return;
  }
  // Not counted: a display whose relay is not running must never hold back the session.
  message.reset();
  if (logDrop) {
    RUN_LOG_INFO(run_, "Display " << index_ << " is not running; its display data is dropped.");
  }
}

void DisplayRelay::WriteDirectly(DisplayPlugin* plugin, WriteDisplayPluginNowFn writeNow,
                                 WireMessagePtr message) {
  const bqprotomsg::Display& display = message->display();
  const bool otherStream = StreamIdDiffers(display);
  const uint32_t streamId = display.stream_id();
  const std::string& data = display.display_data();
  size_t taken = 0;
  bool thrown = false;
  // The plug-in object stays valid until the relays are joined, which is after this thread
  // has ended; a plug-in stopped meanwhile fails the call at once (and ends a Write that
  // waits).
  try {
    taken = WriteFrom(data, 0, [&](const char* bytes, int32_t length) {
      return writeNow != nullptr ? writeNow(plugin, bytes, length) : plugin->Write(bytes, length);
    });
  } catch (...) {
    // As in the send thread: logged, and the message is not tried again.
    LOG_INFO("Exception caught in DisplaySendThreadProc.");
    thrown = true;
  }
  bool queued = false;
  {
    // The send thread waits for the mark's end, so it is cleared on every way out.
    std::lock_guard<std::mutex> lock(backlog_.mutex);
    directWrite_ = false;
    // The rest, if any, goes to the send thread's blocking Write, which also meets a failure of
    // the plug-in and logs it. A relay closed meanwhile takes no more data.
    if (!thrown && taken < data.size() && relayOpen_) {
      Pending rest{std::move(message), taken};
      backlog_.pendingBytes += Remaining(rest);
      queue_.push_front(std::move(rest));
      queued = true;
    }
  }
  if (queued) wake_.notify_one();
  // The send thread leaves the line to this thread for a message begun here.
  if (otherStream) PrintStreamIdError(streamId);
  // A message that is not queued is released here, outside the lock.
}

bool DisplayRelay::StreamIdDiffers(const bqprotomsg::Display& display) const {
  return display.has_stream_id() && static_cast<int64_t>(display.stream_id()) != index_;
}

void DisplayRelay::PrintStreamIdError(uint32_t streamId) const {
  char line[64];
  snprintf(line, sizeof line, "----error stream_id %d %d\n", index_, static_cast<int>(streamId));
  WriteConsoleLine(line);
}

void DisplayRelay::Ready(bool live) {
  if (live) return;
  WriteConsoleLine("ProcessIncomingMessage: shutdown display\n");
  shutdown_ = true;
  Close();
  if (DisplayPlugin* plugin = plugin_.load()) plugin->Stop();
  Wake();
}

void DisplayRelay::StopPlugin() {
  if (DisplayPlugin* plugin = plugin_.load()) plugin->Stop();
  Wake();
}

void DisplayRelay::ShutdownPlugin() {
  DisplayPlugin* plugin = plugin_.load();
  if (plugin == nullptr) return;
  RUN_LOG_INFO(run_, "Shutting down display plugin.");
  plugin->Stop();
  plugin_ = nullptr;
  Wake();
}

void DisplayRelay::StopForExit() {
  exiting_ = true;
  if (DisplayPlugin* plugin = plugin_.load()) plugin->Stop();
  Wake();
}

void DisplayRelay::Join() {
  for (std::thread* thread : {&sendThread_, &receiveThread_}) {
    if (thread->joinable()) thread->join();
  }
}

void DisplayRelay::Open() {
  std::lock_guard<std::mutex> lock(backlog_.mutex);
  relayOpen_ = true;
}

void DisplayRelay::Close() {
  std::deque<Pending> dropped;
  {
    std::lock_guard<std::mutex> lock(backlog_.mutex);
    relayOpen_ = false;
    dropped.swap(queue_);
    for (const Pending& pending : dropped) backlog_.pendingBytes -= Remaining(pending);
  }
  backlog_.drained.notify_all();
  wake_.notify_all();
  // The messages are released here, outside the lock.
}

bool DisplayRelay::RelayOpen() {
  std::lock_guard<std::mutex> lock(backlog_.mutex);
  return relayOpen_;
}

bool DisplayRelay::WritesWithoutWaiting() {
  std::lock_guard<std::mutex> lock(backlog_.mutex);
  return writeNow_ != nullptr;
}

size_t DisplayRelay::QueuedMessages() {
  std::lock_guard<std::mutex> lock(backlog_.mutex);
  return queue_.size();
}

void DisplayRelay::Wake() {
  // Taking the lock orders the wake-up after any waiter's check of its condition.
  { std::lock_guard<std::mutex> lock(backlog_.mutex); }
  wake_.notify_all();
  run_.outgoingQueue.WakeDisplayWaiters();
}

void DisplayRelay::MarkRunning() {
  // A thread that starts after its twin has already ended leaves the relay ended.
  DisplayLoadState expected = DISPLAY_REQUESTED;
  loadedState_.compare_exchange_strong(expected, DISPLAY_RELAY_RUNNING);
}

void DisplayRelay::EndRelayThread() {
  loadedState_ = DISPLAY_RELAY_ENDED;
  Close();
}

void DisplayRelay::RecordAppExit() {
  // A further display that drops out leaves the session running.
  if (index_ != 0) return;
  run_.SetError("app exit", "", /*force=*/false, run_.error.ClientUpdated(), 0);
}

void DisplayRelay::DisplaySendThreadProc() {
  WriteConsoleLine("DisplaySendThreadProc:\n");
  MarkRunning();
  LOG_DEBUG("DisplaySendThreadProc Entering.");
  while (!Ending()) {
    if (shutdown_) {
      LOG_STATUS("ci->shutdown set");
      break;
    }
    DisplayPlugin* plugin = plugin_.load();
    if (plugin == nullptr) {
      LOG_INFO("Display plugin not running.  DisplaySendThreadProc Exiting.");
      EndRelayThread();
      return;
    }
    bool ended = false;
    // Everything queued is taken in one pass and leaves the backlog at once, so the dispatcher
    // reads on while these are written: the two work side by side, not one message each in
    // turn.
    std::deque<Pending> taken;
    try {
      {
        std::unique_lock<std::mutex> lock(backlog_.mutex);
        // No timeout: data, the shutdown, the plug-in's end and every end of the session (which
        // stops the plug-ins) wake it, so an idle relay costs no wake-ups.
        wake_.wait(lock, [&] {
          return (!queue_.empty() && !directWrite_) || Ending() || shutdown_ ||
                 plugin_.load() != plugin;
        });
        if (!queue_.empty() && !directWrite_) {
          taken.swap(queue_);
          for (const Pending& pending : taken) backlog_.pendingBytes -= Remaining(pending);
          sendBusy_ = true;
        }
      }
      if (!taken.empty()) {
        backlog_.drained.notify_all();
        for (const Pending& pending : taken) {
          // A shut-down or ending relay writes nothing more; the rest is released below.
          if (Ending() || shutdown_) break;
          if (!WriteTaken(plugin, pending)) {
            ended = true;
            break;
          }
        }
      }
    } catch (...) {
      LOG_INFO("Exception caught in DisplaySendThreadProc.");
    }
    if (!taken.empty()) {
      std::lock_guard<std::mutex> lock(backlog_.mutex);
      sendBusy_ = false;
    }
    taken.clear();
    if (ended) return;
  }
  LOG_DEBUG("DisplaySendThreadProc Exiting.");
  EndRelayThread();
}

bool DisplayRelay::WriteTaken(DisplayPlugin* plugin, const Pending& pending) {
  // A message the dispatcher began had its console line there.
  const bqprotomsg::Display& display = pending.message->display();
  if (pending.offset == 0 && StreamIdDiffers(display)) PrintStreamIdError(display.stream_id());
  const std::string& data = display.display_data();
  const size_t taken =
      WriteFrom(data, std::min(pending.offset, data.size()),
                [plugin](const char* bytes, int32_t length) { return plugin->Write(bytes, length); });
  if (taken == data.size()) return true;
  const int error = errno;
  if (shutdown_) {
    // The display was shut down under the write: that is the shutdown, not a fault.
    LOG_STATUS("ci->shutdown set");
    LOG_DEBUG("DisplaySendThreadProc Exiting.");
    EndRelayThread();
    return false;
  }
  LOG_STATUS("Write display socket: Disconnected (" << error << ").  Exiting thread.");
  RecordAppExit();
  EndRelayThread();
  return false;
}

void DisplayRelay::DisplayReceiveThreadProc() {
  WriteConsoleLine("DisplayReceiveThreadProc:\n");
  MarkRunning();
  LOG_DEBUG("DisplayReceiveThreadProc Entering.");
  std::vector<char> buffer(DISPLAY_READ_CAPACITY);
  while (!Ending()) {
    if (shutdown_) {
      LOG_STATUS("ci->shutdown set");
      break;
    }
    DisplayPlugin* plugin = plugin_.load();
    if (plugin == nullptr) {
      LOG_INFO("Display plugin not running.  DisplayReceiveThreadProc Exiting.");
      EndRelayThread();
      return;
    }
    try {
      // While the connection has not sent what the relays queued, the plug-in is not read, so
      // its agent meets back-pressure. Woken when the queue drains and when this relay ends.
      if (!run_.outgoingQueue.WaitForDisplayRoom(ROOM_WAIT, [&] {
            return Ending() || shutdown_ || plugin_.load() != plugin;
          })) {
        continue;
      }
      // The context is this relay: opaque to the plug-in, it names the display it reads for.
      const int32_t count = plugin->Read(buffer.data(), DISPLAY_READ_CAPACITY, this);
      if (count > 0) {
        auto message = std::make_unique<WireMessage>();
        bqprotomsg::Display* display = message->mutable_display();
        display->set_display_data(buffer.data(),
                                  static_cast<size_t>(std::min(count, DISPLAY_READ_CAPACITY)));
        display->set_stream_id(static_cast<uint32_t>(index_));
        // Straight onto the connection when nothing is queued ahead of it.
        run_.outgoingQueue.PushOrWrite(std::move(message));
        continue;
      }
      if (shutdown_) {
        LOG_STATUS("ci->shutdown set");
        break;
      }
      LOG_INFO("Read socket: Disconnected.  Display receive thread exiting.");
      if (index_ == 0) {
        RecordAppExit();
        run_.RequestStop();
      }
      EndRelayThread();
      return;
    } catch (...) {
      LOG_INFO("Exception caught in DisplayReceiveThreadProc.");
    }
  }
  LOG_DEBUG("DisplayReceiveThreadProc Exiting.");
  EndRelayThread();
}
