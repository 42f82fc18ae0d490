// Test audio plug-ins. Built several ways (see CMakeLists.txt):
//   AUDIO_MAX_WRITE   the most one Write takes; every byte taken is recorded for the probe;
//   AUDIO_START_FAILS Start returns false;
//   AUDIO_NO_DESTROY  the library lacks DestroyAudioPlugin, so the client must refuse it.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>

#include "bq/Plugin.h"
#include "testing/ProbeState.h"

#ifndef AUDIO_MAX_WRITE
#define AUDIO_MAX_WRITE 65536
#endif

namespace bqtest {
namespace {

class TestAudioPlugin final : public AudioPlugin {
 public:
  TestAudioPlugin() { NoteCreated(); }
  TestAudioPlugin(const TestAudioPlugin&) = delete;
  TestAudioPlugin& operator=(const TestAudioPlugin&) = delete;

  const char* GetName() override { return "test audio"; }
  void Reserved1() override {}
  bool Start() override {
    NoteStarted();
#ifdef AUDIO_START_FAILS
    return false;
#else
    started_.store(true);
    return true;
#endif
  }
  void Stop() override {
    NoteStopped();
    stopped_.store(true);
  }
  int32_t Write(const char* data, int32_t length, void* owner) override {
    if (data == nullptr || length < 0) {
      errno = EINVAL;
      return -1;
    }
    if (!started_.load() || stopped_.load()) {
      NoteWrite(owner, data, length, -1, false);
      errno = ESHUTDOWN;
      return -1;
    }
    const int32_t taken = std::min(length, static_cast<int32_t>(AUDIO_MAX_WRITE));
    NoteWrite(owner, data, length, taken, /*record=*/true);
    return taken;
  }

 private:
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
};

}  // namespace
}  // namespace bqtest

extern "C" AudioPlugin* CreateAudioPlugin() { return new (std::nothrow) bqtest::TestAudioPlugin(); }

#ifndef AUDIO_NO_DESTROY
extern "C" void DestroyAudioPlugin(AudioPlugin* plugin) {
  bqtest::NoteDestroyed();
  delete plugin;
}
#endif
