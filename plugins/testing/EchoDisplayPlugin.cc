// Test display plug-ins that echo: what Write takes, Read gives back, in order, per object
// (so per display index). Built several ways (see CMakeLists.txt):
//   ECHO_MAX_WRITE    the most one Write takes (a plug-in that needs many calls per message);
//   ECHO_START_FAILS  Start returns false (a plug-in that cannot start);
//   ECHO_WRITE_NOW    the library exports WriteDisplayPluginNow, and both writes follow the
//                     probe's write mode (TestProbe.h).
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>

#include "bq/Plugin.h"
#include "testing/ProbeState.h"
#include "testing/TestProbe.h"

#ifndef ECHO_MAX_WRITE
#define ECHO_MAX_WRITE 65536
#endif
#ifndef ECHO_NAME
#define ECHO_NAME "echo display"
#endif

namespace bqtest {
namespace {

// Write blocks while this much waits to be read back.
constexpr size_t ECHO_CAPACITY = 1 << 20;

class EchoDisplayPlugin final : public DisplayPlugin {
 public:
  EchoDisplayPlugin() : waker_(AddWaker([this] { Wake(); })) { NoteCreated(); }
  ~EchoDisplayPlugin() override { RemoveWaker(waker_); }
  EchoDisplayPlugin(const EchoDisplayPlugin&) = delete;
  EchoDisplayPlugin& operator=(const EchoDisplayPlugin&) = delete;

  const char* GetName() override { return ECHO_NAME; }
  void Reserved1() override {}
  bool Start() override {
    NoteStarted();
#ifdef ECHO_START_FAILS
    return false;
#else
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = true;
    return true;
#endif
  }
  void SetLogger(Logger* logger) override { NoteLogger(logger); }
  void Stop() override {
    NoteStopped();
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }
  int32_t Write(const char* data, int32_t length) override {
    if (data == nullptr || length < 0) {
      errno = EINVAL;
      return -1;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // In the pattern mode every third call waits for the reader to catch up.
    const bool drainFirst = WriteMode() == BQ_TEST_WRITE_PATTERN && ++writeCalls_ % 3 == 0;
    auto ready = [&] {
      return Over() || (buffer_.size() < ECHO_CAPACITY && WriteMode() != BQ_TEST_WRITE_STALL &&
                        (!drainFirst || buffer_.empty()));
    };
    if (!ready()) {
      NoteWriteWaiting(1);
      changed_.wait(lock, ready);
      NoteWriteWaiting(-1);
    }
    if (Over()) {
      lock.unlock();
      NoteWrite(nullptr, data, length, -1, false);
      errno = EPIPE;
      return -1;
    }
    const size_t room = ECHO_CAPACITY - buffer_.size();
    const int32_t taken = static_cast<int32_t>(
        std::min({static_cast<size_t>(length), static_cast<size_t>(ECHO_MAX_WRITE), room}));
    buffer_.insert(buffer_.end(), data, data + taken);
    changed_.notify_all();
    lock.unlock();
    NoteWrite(nullptr, data, length, taken, false);
    return taken;
  }
  // WriteDisplayPluginNow: takes what the write mode and the room allow, never waiting.
  int32_t WriteNow(const char* data, int32_t length) {
    if (data == nullptr || length < 0) {
      errno = EINVAL;
      return -1;
    }
    if (length == 0) return 0;
    std::unique_lock<std::mutex> lock(mutex_);
    if (Over()) {
      errno = EPIPE;
      return -1;
    }
    size_t wanted = static_cast<size_t>(length);
    switch (WriteMode()) {
      case BQ_TEST_WRITE_PATTERN:
        wanted = nowCalls_ % 3 == 0 ? wanted : nowCalls_ % 3 == 1 ? (wanted + 1) / 2 : 0;
        ++nowCalls_;
        break;
      case BQ_TEST_WRITE_STALL:
        wanted = 0;
        break;
      case BQ_TEST_WRITE_HALF_THEN_STALL:
        wanted = (wanted + 1) / 2;
        SetWriteModeQuietly(BQ_TEST_WRITE_STALL);
        break;
      default:
        break;
    }
    const size_t room = ECHO_CAPACITY - buffer_.size();
    const int32_t taken =
        static_cast<int32_t>(std::min({wanted, static_cast<size_t>(ECHO_MAX_WRITE), room}));
    buffer_.insert(buffer_.end(), data, data + taken);
    if (taken > 0) changed_.notify_all();
    lock.unlock();
    NoteWriteNow(taken);
    return taken;
  }
  int32_t Read(char* buffer, int32_t capacity, void* context) override {
    NoteRead(context);
    if (buffer == nullptr || capacity <= 0) {
      errno = EINVAL;
      return -1;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !buffer_.empty() || Over(); });
    if (Over()) return 0;
    const size_t count = std::min(buffer_.size(), static_cast<size_t>(capacity));
    std::copy_n(buffer_.begin(), count, buffer);
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(count));
    changed_.notify_all();
    return static_cast<int32_t>(count);
  }
  void Reserved2() override {}
  void Reserved3() override {}
  void SetDisplayIndex(int32_t index) override {
    NoteDisplayIndex(index);
    std::lock_guard<std::mutex> lock(mutex_);
    index_ = index;
  }

 private:
  // Not running, or its stream ended through the probe. mutex_ held.
  bool Over() const { return !started_ || stopped_ || StreamEnded(index_); }
  void Wake() {
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
  }

  const int waker_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::deque<char> buffer_;
  int32_t index_ = 0;
  unsigned writeCalls_ = 0;  // Write calls, for the pattern mode
  unsigned nowCalls_ = 0;    // WriteDisplayPluginNow calls, for the pattern mode
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace
}  // namespace bqtest

extern "C" DisplayPlugin* CreateDisplayPlugin() {
  return new (std::nothrow) bqtest::EchoDisplayPlugin();
}

extern "C" void DestroyDisplayPlugin(DisplayPlugin* plugin) {
  bqtest::NoteDestroyed();
  delete plugin;
}

#ifdef ECHO_WRITE_NOW
extern "C" BQ_PLUGIN_EXPORT int32_t WriteDisplayPluginNow(DisplayPlugin* plugin, const char* data,
                                                          int32_t length) {
  if (plugin == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<bqtest::EchoDisplayPlugin*>(plugin)->WriteNow(data, length);
}
#endif
