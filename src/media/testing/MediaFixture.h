// Test support for the media relays: a run context and the media relays in a fresh
// installation directory whose ./plugins/ holds the test plug-ins and our own plug-ins, and a
// probe into a test plug-in.
#ifndef BQCLI_MEDIA_TESTING_MEDIA_FIXTURE_H_
#define BQCLI_MEDIA_TESTING_MEDIA_FIXTURE_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "log/testing/LogCapture.h"
#include "media/MediaRelays.h"
#include "net/testing/TempDir.h"
#include "run/RunContext.h"
#include "testing/PluginLibrary.h"
#include "testing/TestProbe.h"

inline std::string TestPluginPath(const std::string& name) {
  return std::string(BQ_TEST_PLUGIN_DIR) + "/lib" + name + ".so";
}

// What a test plug-in library saw. Opening the library's own path gives the handle the client
// got, since the fixture's ./plugins/ entries are links to the same files.
class Probe {
 public:
  explicit Probe(const std::string& name) : library_(TestPluginPath(name)) {
    EXPECT_TRUE(library_.Loaded()) << library_.Error();
    Reset();
  }
  BqTestProbeCounts Counts() const {
    BqTestProbeCounts counts = {};
    if (auto get = library_.Symbol<BqTestProbeGetFn>("BqTestProbeGet")) get(&counts);
    return counts;
  }
  std::string Recorded() const {
    auto recorded = library_.Symbol<BqTestProbeRecordedFn>("BqTestProbeRecorded");
    if (recorded == nullptr) return "";
    std::string bytes(static_cast<size_t>(recorded(nullptr, 0)), '\0');
    bytes.resize(static_cast<size_t>(recorded(&bytes[0], static_cast<int64_t>(bytes.size()))));
    return bytes;
  }
  void EndStream(int32_t index) const {
    library_.Symbol<BqTestProbeEndStreamFn>("BqTestProbeEndStream")(index);
  }
  void SetWriteMode(BqTestWriteMode mode) const {
    library_.Symbol<BqTestProbeSetWriteModeFn>("BqTestProbeSetWriteMode")(mode);
  }
  void Reset() const {
    if (auto reset = library_.Symbol<BqTestProbeResetFn>("BqTestProbeReset")) reset();
  }

 private:
  PluginLibrary library_;
};

// Polls condition every millisecond for up to 20 seconds; true once it holds.
inline bool WaitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Bytes whose order and origin show: seed picks the stream.
inline std::string Pattern(size_t length, unsigned seed) {
  std::string data(length, '\0');
  for (size_t i = 0; i < length; ++i)
    data[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xff);
  return data;
}

inline WireMessagePtr DisplayMessage(int64_t streamId, const std::string& data) {
  auto message = std::make_unique<WireMessage>();
  message->mutable_display()->set_display_data(data);
  if (streamId >= 0) message->mutable_display()->set_stream_id(static_cast<uint32_t>(streamId));
  return message;
}

inline WireMessagePtr AudioMessage(const std::string& data) {
  auto message = std::make_unique<WireMessage>();
  message->mutable_audio()->set_audio_data(data);
  return message;
}

inline size_t CountOf(const std::string& text, const std::string& fragment) {
  size_t count = 0;
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
    ++count;
  return count;
}

class MediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedCwd_ = std::filesystem::current_path();
    std::filesystem::create_directory(dir_.Path("plugins"));
    for (const char* name :
         {"echodisplay", "shortwritedisplay", "nowechodisplay", "failstartdisplay",
          "recordingaudio", "failstartaudio", "nodestroyaudio"}) {
      std::filesystem::create_symlink(TestPluginPath(name),
                                      dir_.Path("plugins/lib" + std::string(name) + ".so"));
    }
    for (const char* name : {"bqdisplay", "bqaudio"}) {
      std::filesystem::create_symlink(std::string(BQ_PLUGIN_DIR) + "/lib" + name + ".so",
                                      dir_.Path("plugins/lib" + std::string(name) + ".so"));
    }
    std::filesystem::current_path(dir_.path());
    run_ = std::make_unique<RunContext>();
    run_->outgoingQueue.Open();
    media_ = std::make_unique<MediaRelays>(*run_);
  }
  void TearDown() override {
    media_.reset();  // stops the plug-ins and joins the relay threads
    run_.reset();
    std::filesystem::current_path(savedCwd_);
  }

  RunContext& run() { return *run_; }
  MediaRelays& media() { return *media_; }
  // Destroys the media now, as the end of Main does; media() must not be used afterwards.
  void EndMedia() { media_.reset(); }
  const TempDir& dir() const { return dir_; }

  // Takes the client's Display messages off the outgoing queue until every stream of expected
  // has brought its byte count (or 20 seconds pass); the bytes per stream, in order.
  std::map<uint32_t, std::string> CollectDisplayOutput(const std::map<uint32_t, size_t>& expected) {
    std::map<uint32_t, std::string> got;
    auto complete = [&] {
      for (const auto& entry : expected)
        if (got[entry.first].size() < entry.second) return false;
      return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!complete() && std::chrono::steady_clock::now() < deadline) {
      WireMessagePtr message = run_->outgoingQueue.PopWait(std::chrono::milliseconds(50));
      if (message == nullptr || !message->has_display()) continue;
      EXPECT_TRUE(message->display().has_stream_id());
      EXPECT_LE(message->display().display_data().size(), 16384u);
      got[message->display().stream_id()] += message->display().display_data();
    }
    return got;
  }

  LogCapture capture_;

 private:
  TempDir dir_;
  std::filesystem::path savedCwd_;
  std::unique_ptr<RunContext> run_;  // outlives media_, which holds it
  std::unique_ptr<MediaRelays> media_;
};

#endif  // BQCLI_MEDIA_TESTING_MEDIA_FIXTURE_H_
