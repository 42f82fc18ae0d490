// A running session against a real TLS peer on loopback that plays the server's side: the
// channel threads, the dispatcher, the wait loop and the file dialogs all take part.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app/Main.h"
#include "app/testing/RecordingGui.h"
#include "log/testing/LogCapture.h"
#include "net/testing/BlockedThread.h"
#include "net/testing/TempDir.h"
#include "proto/BqStats.h"
#include "proto/MessageBuilders.h"
#include "session/ChannelThreads.h"
#include "session/testing/SessionPeer.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::string RandomBytes(size_t size, unsigned seed = 7) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

WireMessage TimestampRequest(uint64_t value) {
  WireMessage message;
  message.mutable_timestamp()->set_request_type(bqprotomsg::Timestamp::REQUEST);
  message.mutable_timestamp()->set_timestamp(value);
  return message;
}

WireMessage DestinationBegin(uint32_t id, const std::string& suggested) {
  WireMessage message;
  message.mutable_file_destination_begin()->set_transfer_id(id);
  message.mutable_file_destination_begin()->set_suggested_name(suggested);
  return message;
}

WireMessage SourceBegin(uint32_t id, const std::string& filter) {
  WireMessage message;
  message.mutable_file_source_begin()->set_transfer_id(id);
  message.mutable_file_source_begin()->set_type_filter(filter);
  return message;
}

WireMessage TransferBegin(uint32_t id, const std::string& name, uint64_t length,
                          int disposition = -1) {
  WireMessage message;
  bqprotomsg::FileTransferBegin* begin = message.mutable_file_transfer_begin();
  begin->set_transfer_id(id);
  begin->set_name(name);
  begin->set_compression(bqprotomsg::COMP_NONE);
  begin->set_length(length);
  if (disposition >= 0) {
    begin->set_transfer_disposition(static_cast<bqprotomsg::TransferDisposition>(disposition));
  }
  return message;
}

WireMessage Chunk(uint32_t id, uint32_t sequence, const std::string& data) {
  WireMessage message;
  message.mutable_file_chunk()->set_transfer_id(id);
  message.mutable_file_chunk()->set_sequence(sequence);
  message.mutable_file_chunk()->set_data(data);
  return message;
}

WireMessage TransferEnd(uint32_t id) {
  WireMessage message;
  message.mutable_file_transfer_end()->set_transfer_id(id);
  return message;
}

// A live session whose wait loop runs on a thread of its own, as the main thread of a run.
class SessionTest : public ::testing::Test {
 protected:
  void Start(const std::function<void(Main&)>& prepare = nullptr) {
    main_.run.gui = &gui_;
    main_.channelThreads.heartbeatSeconds = 3600;  // no heartbeat in the middle of a conversation
    live_ = std::make_unique<LiveSession>(main_, prepare);
    ASSERT_TRUE(live_->connected());
  }
  void RunWaitLoop() {
    waitLoop_ = std::thread([this] { waitResult_ = main_.WaitLoop(); });
  }
  LaunchResult JoinWaitLoop() {
    waitLoop_.join();
    return waitResult_;
  }
  void TearDown() override {
    main_.run.RequestStop();
    if (waitLoop_.joinable()) waitLoop_.join();
    live_.reset();
  }

  SessionPeer& peer() { return live_->peer(); }

  // The client's next message, which must be of type.
  WireMessagePtr Expect(bqprotomsg::MessageType type) {
    WireMessagePtr message = peer().Next();
    EXPECT_NE(message, nullptr) << "no " << bqprotomsg::MessageType_Name(type);
    if (message) {
      EXPECT_EQ(message->message_type(), type) << message->ShortDebugString();
    }
    return message;
  }
  // Returns once the client has dispatched everything the peer sent before: a timestamp
  // request comes back only after all earlier messages were handled.
  void Settle() {
    static std::atomic<uint64_t> marker{1000};
    const uint64_t value = ++marker;
    peer().Send(TimestampRequest(value));
    for (;;) {
      WireMessagePtr message = peer().Next();
      ASSERT_NE(message, nullptr);
      if (message->has_timestamp() && message->timestamp().timestamp() == value) return;
      settled_.push_back(std::move(message));
    }
  }
  // Answers the save dialog for id with path and checks the answer the server gets.
  void ChooseDownloadPath(uint32_t id, const std::string& path) {
    gui_.AnswerSave(path);
    peer().Send(DestinationBegin(id, fs::path(path).filename()));
    WireMessagePtr done = Expect(bqprotomsg::MSG_FILE_DESTINATION_DONE);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->file_destination_done().transfer_id(), id);
    EXPECT_EQ(done->file_destination_done().name(), path);
    EXPECT_TRUE(done->file_destination_done().proceed());
  }

  LogCapture capture_;
  TempDir dir_;
  Main main_;
  RecordingGui gui_;
  std::unique_ptr<LiveSession> live_;
  std::thread waitLoop_;
  LaunchResult waitResult_ = LAUNCH_FAIL;
  std::vector<WireMessagePtr> settled_;  // messages Settle passed over
};

TEST(HeartbeatSchedule, DueAfterTheIntervalThenFromTheWholeSecondQueued) {
  HeartbeatSchedule schedule(15.0, 1000.7);
  EXPECT_FALSE(schedule.Due(1015.7));  // more than 15.0 s, not exactly 15.0
  EXPECT_TRUE(schedule.Due(1015.71));
  EXPECT_NEAR(schedule.SecondsUntilDue(1010.7), 5.001, 1e-9);
  EXPECT_EQ(schedule.SecondsUntilDue(1020.0), 0.0);
  // Queued at 1015.71, counted from 1015: the next one follows 14.29 s later.
  schedule.Sent(1015.71);
  EXPECT_FALSE(schedule.Due(1030.0));
  EXPECT_TRUE(schedule.Due(1030.01));
}

TEST_F(SessionTest, IdleSessionSendsHeartbeatsAndEchoesTimestampRequests) {
  Start([](Main& main) { main.channelThreads.heartbeatSeconds = 0.2; });
  const int64_t started = CurrentSeconds();
  for (int i = 0; i < 3; ++i) {
    WireMessagePtr heartbeat = Expect(bqprotomsg::MSG_TIMESTAMP);
    ASSERT_NE(heartbeat, nullptr);
    EXPECT_EQ(heartbeat->timestamp().request_type(), bqprotomsg::Timestamp::REQUEST);
    EXPECT_GE(static_cast<int64_t>(heartbeat->timestamp().timestamp()), started);
  }
  // The server's own request comes back unchanged.
  WireMessage request = TimestampRequest(0x0001e24000000005ull);
  DeriveMessageType(request);
  peer().Send(request);
  for (;;) {
    WireMessagePtr message = Expect(bqprotomsg::MSG_TIMESTAMP);
    ASSERT_NE(message, nullptr);
    if (message->timestamp().timestamp() != request.timestamp().timestamp()) continue;
    EXPECT_EQ(message->SerializeAsString(), request.SerializeAsString());
    break;
  }
}

TEST_F(SessionTest, ServerCloseIsShownByTheWaitLoop) {
  Start();
  RunWaitLoop();
  WireMessage close;
  close.mutable_close_connection()->set_close_reason(bqprotomsg::CloseConnection::WILL_RECONNECT);
  close.mutable_close_connection()->set_reason("maintenance");
  peer().Send(close);
  EXPECT_EQ(JoinWaitLoop(), LAUNCH_EXIT);
  EXPECT_EQ(gui_.Count("ErrorDialog maintenance | Your Brisolt session has unexpectedly ended | 0"),
            1u);
  EXPECT_TRUE(
      capture_.Contains(" STATUS: Server has requested termination of session: 2 - "
                        "maintenance\n"));
}

TEST_F(SessionTest, IntentionalCloseWithoutReasonEndsWithoutADialog) {
  Start();
  RunWaitLoop();
  WireMessage close;
  close.mutable_close_connection()->set_close_reason(bqprotomsg::CloseConnection::INTENTIONAL);
  peer().Send(close);
  EXPECT_EQ(JoinWaitLoop(), LAUNCH_EXIT);
  EXPECT_EQ(gui_.Count("ErrorDialog"), 0u);
  EXPECT_TRUE(capture_.Contains(" INFO: ShutdownEvent signaled.  Program exiting.\n"));
  EXPECT_EQ(main_.run.error.Snapshot().message, "app exit");
}

TEST_F(SessionTest, LostConnectionEndsTheSessionWithItsError) {
  Start();
  RunWaitLoop();
  peer().Close();
  EXPECT_EQ(JoinWaitLoop(), LAUNCH_EXIT);
  EXPECT_EQ(gui_.Count("ErrorDialog Your connection to Brisolt was interrupted. | Please try "
                       "logging in again. | 0"),
            1u);
  EXPECT_TRUE(
      capture_.Contains(" INFO: SSL connection has disconnected, SSL receive thread exiting.\n"));
  EXPECT_TRUE(capture_.Contains(" ERROR: bad length read\n"));
}

// Our own end of the session also ends the receive thread's read: that is no lost connection,
// and the log shows no error for it.
TEST_F(SessionTest, OwnEndOfSessionIsNoLostConnection) {
  std::atomic<pid_t> reader{0};  // the receive thread, as the kernel numbers it
  Start([&reader](Main& main) {
    main.channelThreads.readMessage = [&reader](SecureChannel& channel) {
      reader = CurrentThreadId();
      return channel.ReadMessage();
    };
  });
  Settle();
  // The end comes while the receive thread waits in its next read.
  ASSERT_TRUE(WaitUntilBlockedIn(reader.load(), SYS_poll));
  live_.reset();
  EXPECT_FALSE(main_.run.error.IsPending()) << main_.run.error.Snapshot().message;
  const std::string log = capture_.Text();
  EXPECT_EQ(capture_.ErrorLines(), std::vector<std::string>{});
  EXPECT_EQ(log.find("bad length read"), std::string::npos) << log;
  EXPECT_NE(log.find(" INFO: ERROR: Error in SSL Read ("), std::string::npos) << log;
  EXPECT_NE(log.find(" INFO: SSL connection has disconnected, SSL receive thread exiting.\n"),
            std::string::npos);
}

// An exception while a frame is half read: the rest of the frame would be taken for the next
// one, so the connection is given up as lost.
TEST_F(SessionTest, ExceptionInsideAFrameEndsTheConnection) {
  int reads = 0;  // receive thread only
  Start([&reads](Main& main) {
    main.channelThreads.readMessage = [&reads](SecureChannel& channel) -> WireMessagePtr {
      if (++reads == 2) {
        uint8_t prefix = 0;
        channel.Read(&prefix, 1);
        throw std::runtime_error("failed inside a frame");
      }
      return channel.ReadMessage();
    };
  });
  auto waitLoop = std::async(std::launch::async, [this] { return main_.WaitLoop(); });
  peer().Send(TimestampRequest(1));
  peer().Send(TimestampRequest(2));
  ASSERT_EQ(waitLoop.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(waitLoop.get(), LAUNCH_EXIT);
  EXPECT_EQ(gui_.Count("ErrorDialog Your connection to Brisolt was interrupted. | Please try "
                       "logging in again. | 0"),
            1u);
  EXPECT_TRUE(
      capture_.Contains(" ERROR: Exception caught in SSLReceiveThreadProc while reading a message "
                        "(failed inside a frame); the connection is given up.\n"));
  EXPECT_EQ(reads, 2);
}

// Whole downloads at the memory threshold: the file, and one acknowledgement per whole percent
// plus the last.
TEST_F(SessionTest, DownloadsInMemoryAndOnDiskWithTheirAcknowledgements) {
  Start();
  RunWaitLoop();
  uint32_t id = 40;
  for (const uint64_t size : {uint64_t{8388607}, uint64_t{8388608}}) {
    ++id;
    const std::string path = dir_.Path("download" + std::to_string(size) + ".bin");
    ChooseDownloadPath(id, path);
    const std::string data = RandomBytes(size, id);
    constexpr size_t CHUNK = 16384;
    size_t expectedAcks = 0;
    for (size_t at = 0; at < size; at += CHUNK) {
      expectedAcks += ChunkCrossesPercent(at, std::min<size_t>(at + CHUNK, size), size);
    }
    size_t at = 0;
    bool begun = false, ended = false;
    std::string frame;
    peer().SetProducer([&, id]() -> const std::string* {
      if (!begun) {
        begun = true;
        frame = SessionPeer::Frame(TransferBegin(id, path, size));
      } else if (at < size) {
        const size_t n = std::min<size_t>(CHUNK, size - at);
        frame =
            SessionPeer::Frame(Chunk(id, static_cast<uint32_t>(at / CHUNK), data.substr(at, n)));
        at += n;
      } else if (!ended) {
        ended = true;
        frame = SessionPeer::Frame(TransferEnd(id));
      } else {
        return nullptr;
      }
      return &frame;
    });
    uint64_t last = 0;
    size_t acks = 0;
    while (last < size) {
      WireMessagePtr ack = Expect(bqprotomsg::MSG_FILE_CHUNK_RECEIVED);
      ASSERT_NE(ack, nullptr);
      EXPECT_EQ(ack->file_chunk_received().transfer_id(), id);
      EXPECT_GT(ack->file_chunk_received().byte_count(), last);
      last = ack->file_chunk_received().byte_count();
      ++acks;
    }
    EXPECT_EQ(acks, expectedAcks);
    Settle();
    EXPECT_EQ(ReadFile(path), data) << size;
    EXPECT_FALSE(fs::exists(TemporarySibling(path)));
  }
  EXPECT_TRUE(capture_.Contains(" INFO: File " + dir_.Path("download8388607.bin") +
                                " is small, streaming to RAM.\n"));
  EXPECT_TRUE(capture_.Contains(" INFO: File " + dir_.Path("download8388608.bin") +
                                " is large, streaming to disk.\n"));
  // The lines of the run's own operations also reached the server.
  const std::vector<std::string> copies = peer().LogCopies();
  EXPECT_NE(std::find(copies.begin(), copies.end(),
                      "User has selected to download a file to: " +
                          dir_.Path("download8388607.bin") + "\n"),
            copies.end());
}

TEST_F(SessionTest, CancelRemovesThePartialDownload) {
  Start();
  RunWaitLoop();
  const std::string path = dir_.Path("partial.iso");
  ChooseDownloadPath(50, path);
  peer().Send(TransferBegin(50, path, 10000000));
  const std::string half = RandomBytes(5000000);
  for (size_t at = 0; at < half.size(); at += 100000) {
    peer().Send(Chunk(50, static_cast<uint32_t>(at / 100000), half.substr(at, 100000)));
  }
  Settle();
  ASSERT_TRUE(fs::exists(TemporarySibling(path)));
  EXPECT_GT(fs::file_size(TemporarySibling(path)), 2000000u);  // less what is still buffered
  WireMessage cancel;
  cancel.mutable_file_transfer_cancel()->set_transfer_id(50);
  cancel.mutable_file_transfer_cancel()->set_reason("user cancelled");
  peer().Send(cancel);
  Settle();
  EXPECT_FALSE(fs::exists(TemporarySibling(path)));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(
      capture_.Contains(" INFO: Incomplete file " + TemporarySibling(path) + " was removed.\n"));
}

// A download that cannot be created (on disk: at its begin) or put in place (in memory: at its
// end) is cancelled towards the server and told in a notice; the session runs on. Here a
// directory holds the temporary name; the test thread plays the main thread's part until the
// wait loop runs.
TEST_F(SessionTest, DownloadThatCannotBeSavedIsCancelledAndNoticed) {
  Start();
  const struct {
    uint32_t id;
    const char* name;
    uint64_t size;
    const char* failure;  // before the temporary path
  } cases[] = {
      {90, "small.txt", 5, "Failed to open "},
      {91, "large.bin", 9000000, "Failed to open file "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.Path(c.name);
    fs::create_directory(TemporarySibling(path));
    gui_.AnswerSave(path);
    peer().Send(DestinationBegin(c.id, c.name));
    Settle();
    main_.transfers.ServePendingFileRequest();
    Expect(bqprotomsg::MSG_FILE_DESTINATION_DONE);
    peer().Send(TransferBegin(c.id, path, c.size));
    peer().Send(Chunk(c.id, 0, "hello"));
    peer().Send(TransferEnd(c.id));
    settled_.clear();
    Settle();
    size_t cancels = 0;
    for (const WireMessagePtr& message : settled_) {
      if (!message->has_file_transfer_cancel()) continue;
      ++cancels;
      EXPECT_EQ(message->file_transfer_cancel().transfer_id(), c.id);
      EXPECT_EQ(message->file_transfer_cancel().reason(), "The client could not save the file.");
    }
    EXPECT_EQ(cancels, 1u);
    EXPECT_TRUE(capture_.Contains(std::string(" ERROR: ") + c.failure + TemporarySibling(path)));
    EXPECT_TRUE(fs::is_directory(TemporarySibling(path)));
    EXPECT_FALSE(fs::exists(path));
  }
  EXPECT_FALSE(main_.run.error.IsPending());
  // Both failures came in one burst: one notice names the first and counts the other.
  RunWaitLoop();
  ASSERT_TRUE(gui_.WaitForCount("Info ", 1, milliseconds(10000)));
  const std::vector<std::string> calls = gui_.Calls();
  const std::string small = dir_.Path("small.txt");
  EXPECT_EQ(calls.back().rfind("Info Download failed | The file " + small +
                                   " could not be saved. Failed to open " +
                                   TemporarySibling(small),
                               0),
            0u)
      << calls.back();
  EXPECT_NE(calls.back().find(" (1 more in session.log.) | 1"), std::string::npos)
      << calls.back();

  // The session runs on: the next download is saved and told.
  const std::string next = dir_.Path("next.txt");
  ChooseDownloadPath(92, next);
  peer().Send(TransferBegin(92, next, 5));
  peer().Send(Chunk(92, 0, "hello"));
  peer().Send(TransferEnd(92));
  ASSERT_TRUE(gui_.WaitForCount("Info Download finished | The file " + next + " has been saved.",
                                1, milliseconds(10000)));
  EXPECT_EQ(ReadFile(next), "hello");
  EXPECT_FALSE(main_.run.StopRequested());
  EXPECT_EQ(gui_.Count("ErrorDialog"), 0u);
  EXPECT_EQ(gui_.Count("Info "), 2u);
}

// Transfers still running when the session ends leave nothing behind.
TEST_F(SessionTest, EndOfSessionRemovesUnfinishedDownloads) {
  Start();
  RunWaitLoop();
  const std::string large = dir_.Path("large.bin");
  const std::string small = dir_.Path("small.bin");
  ChooseDownloadPath(55, large);
  ChooseDownloadPath(56, small);
  peer().Send(TransferBegin(55, large, 20000000));
  peer().Send(TransferBegin(56, small, 2000));
  peer().Send(Chunk(55, 0, RandomBytes(2000000)));
  peer().Send(Chunk(56, 0, RandomBytes(1000)));
  Settle();
  ASSERT_TRUE(fs::exists(TemporarySibling(large)));
  main_.run.RequestStop();
  JoinWaitLoop();
  live_.reset();  // ends the session
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(SessionTest, UploadGoesOutIn1024ByteChunksThenItsEnd) {
  Start();
  RunWaitLoop();
  const std::string data = RandomBytes(2500);
  dir_.Write("upload.bin", data);
  gui_.AnswerOpen(dir_.Path("upload.bin"));
  peer().Send(SourceBegin(60, "*.bin"));
  WireMessagePtr done = Expect(bqprotomsg::MSG_FILE_SOURCE_DONE);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->file_source_done().name(), dir_.Path("upload.bin"));
  EXPECT_TRUE(done->file_source_done().proceed());
  EXPECT_EQ(gui_.Count("ChooseOpenFile *.bin"), 1u);

  WireMessage start;
  start.mutable_start_sending_file()->set_transfer_id(60);
  peer().Send(start);
  WireMessagePtr begin = Expect(bqprotomsg::MSG_FILE_TRANSFER_BEGIN);
  ASSERT_NE(begin, nullptr);
  EXPECT_EQ(begin->file_transfer_begin().transfer_id(), 60u);
  EXPECT_EQ(begin->file_transfer_begin().name(), dir_.Path("upload.bin"));
  EXPECT_EQ(begin->file_transfer_begin().length(), 2500u);
  EXPECT_EQ(begin->file_transfer_begin().compression(), bqprotomsg::COMP_NONE);
  EXPECT_FALSE(begin->file_transfer_begin().has_transfer_disposition());
  std::string received;
  uint32_t sequence = 0;
  for (const size_t size : {1024u, 1024u, 452u}) {
    WireMessagePtr chunk = Expect(bqprotomsg::MSG_FILE_CHUNK);
    ASSERT_NE(chunk, nullptr);
    EXPECT_EQ(chunk->file_chunk().transfer_id(), 60u);
    EXPECT_EQ(chunk->file_chunk().sequence(), sequence++);
    EXPECT_EQ(chunk->file_chunk().data().size(), size);
    received += chunk->file_chunk().data();
  }
  WireMessagePtr end = Expect(bqprotomsg::MSG_FILE_TRANSFER_END);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->file_transfer_end().transfer_id(), 60u);
  EXPECT_FALSE(end->file_transfer_end().has_hash());
  EXPECT_EQ(received, data);
  EXPECT_TRUE(capture_.Contains(" INFO: All upload data queued for file " +
                                dir_.Path("upload.bin") + " (2500 bytes)\n"));
}

// A file that shrinks before it is sent is cancelled; the uploads after it still go out.
TEST_F(SessionTest, UploadOfAFileThatShrankIsCancelled) {
  Start();
  RunWaitLoop();
  dir_.Write("shrinks.bin", RandomBytes(5000));
  dir_.Write("next.bin", "ten bytes!");
  gui_.AnswerOpen(dir_.Path("shrinks.bin"));
  gui_.AnswerOpen(dir_.Path("next.bin"));
  peer().Send(SourceBegin(61, ""));
  Expect(bqprotomsg::MSG_FILE_SOURCE_DONE);
  peer().Send(SourceBegin(62, ""));
  Expect(bqprotomsg::MSG_FILE_SOURCE_DONE);
  fs::resize_file(dir_.Path("shrinks.bin"), 1500);
  std::vector<std::pair<bqprotomsg::MessageType, size_t>> seen;
  for (uint32_t id : {61u, 62u}) {
    WireMessage start;
    start.mutable_start_sending_file()->set_transfer_id(id);
    peer().Send(start);
    for (bool over = false; !over;) {
      WireMessagePtr message = peer().Next();
      ASSERT_NE(message, nullptr);
      size_t detail = 0;
      if (message->has_file_chunk()) detail = message->file_chunk().data().size();
      if (message->has_file_transfer_begin()) detail = message->file_transfer_begin().transfer_id();
      if (message->has_file_transfer_end()) detail = message->file_transfer_end().transfer_id();
      if (message->has_file_transfer_cancel()) {
        detail = message->file_transfer_cancel().transfer_id();
        EXPECT_FALSE(message->file_transfer_cancel().reason().empty());
      }
      seen.emplace_back(message->message_type(), detail);
      over = message->has_file_transfer_end() || message->has_file_transfer_cancel();
    }
  }
  const std::vector<std::pair<bqprotomsg::MessageType, size_t>> expected = {
      {bqprotomsg::MSG_FILE_TRANSFER_BEGIN, 61}, {bqprotomsg::MSG_FILE_CHUNK, 1024},
      {bqprotomsg::MSG_FILE_CHUNK, 476},         {bqprotomsg::MSG_FILE_TRANSFER_CANCEL, 61},
      {bqprotomsg::MSG_FILE_TRANSFER_BEGIN, 62}, {bqprotomsg::MSG_FILE_CHUNK, 10},
      {bqprotomsg::MSG_FILE_TRANSFER_END, 62}};
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(capture_.Contains(" ERROR: Upload of file " + dir_.Path("shrinks.bin") +
                                " stopped after 1500 of 5000 bytes"));
}

TEST_F(SessionTest, DownloadToAnyOtherNameThanTheChosenOneIsRefused) {
  Start();
  RunWaitLoop();
  const std::string chosen = dir_.Path("chosen.txt");
  const std::string other = dir_.Path("elsewhere.txt");
  ChooseDownloadPath(70, chosen);
  peer().Send(TransferBegin(70, other, 5));
  peer().Send(Chunk(70, 0, "hello"));
  peer().Send(TransferEnd(70));
  // A begin for an id whose dialog was never answered is refused too.
  peer().Send(TransferBegin(71, chosen, 5));
  Settle();
  EXPECT_TRUE(settled_.empty());  // nothing acknowledged
  EXPECT_FALSE(fs::exists(chosen));
  EXPECT_FALSE(fs::exists(other));
  EXPECT_TRUE(capture_.Contains(" ERROR: Refused MSG_FILE_TRANSFER_BEGIN for Transfer ID 70: " +
                                other + " is not the path the user chose for it.\n"));
  EXPECT_TRUE(capture_.Contains(" ERROR: Refused MSG_FILE_TRANSFER_BEGIN for Transfer ID 71: "));
  EXPECT_TRUE(
      capture_.Contains(" ERROR: Received MSG_FILE_TRANSFER_END with Transfer ID = 70 but "
                        "couldn't find matching transfer job.\n"));
  // The chosen path still works for its own transfer.
  peer().Send(TransferBegin(70, chosen, 5));
  peer().Send(Chunk(70, 0, "hello"));
  peer().Send(TransferEnd(70));
  Settle();
  EXPECT_EQ(ReadFile(chosen), "hello");
}

// A print job with no scheduler to take it: received whole into a private file of its own,
// logged with its two lines, told in a notice, and its file removed; the session runs on.
TEST_F(SessionTest, PrintJobWithoutCupsIsOneFailedJob) {
  TempDir runtime;
  const std::string socket = runtime.Path("no-cups.sock");
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  setenv("CUPS_SERVER", socket.c_str(), 1);
  Start();
  RunWaitLoop();
  peer().Send(TransferBegin(80, "../../document.pdf", 3000, bqprotomsg::TRANSCAP_PRINT));
  for (uint32_t i = 0; i < 3; ++i) peer().Send(Chunk(80, i, std::string(1000, 'p')));
  peer().Send(TransferEnd(80));
  Settle();
  ASSERT_EQ(settled_.size(), 3u);  // 33 %, 66 %, complete
  EXPECT_EQ(settled_.back()->file_chunk_received().byte_count(), 3000u);
  ASSERT_TRUE(gui_.WaitForCount("Info Printing | The document was not printed: CUPS is not "
                                "running. | 1",
                                1, milliseconds(10000)))
      << gui_.Calls().back();
  EXPECT_TRUE(capture_.Contains(" INFO: File transfer Print request (80): " + runtime.path() +
                                "/printjob"));
  EXPECT_TRUE(capture_.Contains(" ERROR: Printing: job 80 was not printed: CUPS is not running ("));
  EXPECT_FALSE(fs::exists("document.pdf"));
  EXPECT_TRUE(fs::is_empty(runtime.path()));
  EXPECT_TRUE(fs::is_empty(dir_.path()));
  EXPECT_FALSE(main_.run.StopRequested());
  unsetenv("CUPS_SERVER");
  unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(SessionTest, WithoutAGuiBothDialogsAnswerCancelled) {
  Start([](Main& main) { main.run.gui = nullptr; });
  RunWaitLoop();
  peer().Send(DestinationBegin(90, "a.txt"));
  WireMessagePtr destination = Expect(bqprotomsg::MSG_FILE_DESTINATION_DONE);
  ASSERT_NE(destination, nullptr);
  EXPECT_FALSE(destination->file_destination_done().proceed());
  EXPECT_EQ(destination->file_destination_done().name(), "");
  peer().Send(SourceBegin(91, "*"));
  WireMessagePtr source = Expect(bqprotomsg::MSG_FILE_SOURCE_DONE);
  ASSERT_NE(source, nullptr);
  EXPECT_FALSE(source->file_source_done().proceed());
  EXPECT_TRUE(
      capture_.Contains(" ERROR: No GUI loaded, cannot show file download browse dialog.\n"));
  EXPECT_TRUE(capture_.Contains(" ERROR: No GUI loaded, cannot show file upload browse dialog.\n"));
  EXPECT_TRUE(
      capture_.Contains(" INFO: User has cancelled the file download dialog, notifying server.\n"));
}

// A request that arrives while a dialog is open waits and is shown next.
TEST_F(SessionTest, RequestArrivingDuringADialogIsShownNext) {
  Start();
  gui_.AnswerSave(dir_.Path("first.txt"));
  gui_.AnswerSave(dir_.Path("second.txt"));
  bool once = false;
  std::promise<void> secondStored;
  gui_.whileChoosing = [&] {
    if (once) return;
    once = true;
    peer().Send(DestinationBegin(101, "second.txt"));
    Settle();  // the second request is in the slot before the first dialog answers
    secondStored.set_value();
  };
  RunWaitLoop();
  peer().Send(DestinationBegin(100, "first.txt"));
  secondStored.get_future().wait();
  for (uint32_t id : {100u, 101u}) {
    WireMessagePtr done = Expect(bqprotomsg::MSG_FILE_DESTINATION_DONE);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->file_destination_done().transfer_id(), id);
    EXPECT_TRUE(done->file_destination_done().proceed());
  }
  EXPECT_EQ(gui_.Calls(),
            (std::vector<std::string>{"ChooseSaveFile first.txt", "ChooseSaveFile second.txt"}));
}

WireMessage DisplayOut(uint32_t index, const std::string& data) {
  WireMessage message;
  message.mutable_display()->set_stream_id(index);
  message.mutable_display()->set_display_data(data);
  return message;
}

// Messages queued while the send thread is kept off the wire all wait for it together: they
// leave in queue order and unchanged, each counted under its type, and (when they are small
// together) in one TLS record. A message too large to gather goes out on its own in its place.
TEST_F(SessionTest, MessagesQueuedTogetherLeaveInOrderGatheredIntoFewWrites) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    int64_t records;  // -1: not fixed
  } cases[] = {
      {"small ones", {100, 1, 300, 2000, 0, 5, 1200, 700, 3000, 64, 9, 1000}, 1},
      {"more than a record's worth", std::vector<size_t>(60, 1000), -1},
      {"a large one among small ones", {10, 500, 40000, 20, 16384, 16383, 7}, -1},
  };
  Start();
  OutgoingQueue& queue = main_.run.outgoingQueue;
  for (const Case& c : cases) {
    Settle();
    const int64_t recordsBefore = peer().DataRecordsReceived();
    const int64_t countBefore = BqStats::NumSent(bqprotomsg::MSG_DISPLAY);
    const int64_t bytesBefore = BqStats::BytesSent(bqprotomsg::MSG_DISPLAY);
    int64_t frameBytes = 0;
    {
      std::unique_lock<std::mutex> wire = queue.LockWire();
      for (size_t i = 0; i < c.sizes.size(); ++i) {
        WireMessage message =
            DisplayOut(static_cast<uint32_t>(i), RandomBytes(c.sizes[i], static_cast<unsigned>(i)));
        DeriveMessageType(message);
        frameBytes += static_cast<int64_t>(SessionPeer::Frame(message).size());
        QueueMessage(queue, std::make_unique<WireMessage>(std::move(message)));
      }
    }
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      WireMessagePtr message = Expect(bqprotomsg::MSG_DISPLAY);
      ASSERT_NE(message, nullptr) << c.name << ", message " << i;
      EXPECT_EQ(message->display().stream_id(), i) << c.name;
      EXPECT_EQ(message->display().display_data(),
                RandomBytes(c.sizes[i], static_cast<unsigned>(i)))
          << c.name;
    }
    if (c.records >= 0) {
      EXPECT_EQ(peer().DataRecordsReceived() - recordsBefore, c.records) << c.name;
    }
    // The send thread counts a write after it, still holding the wire: once the wire is free
    // again, every message that arrived has been counted.
    queue.LockWire().unlock();
    EXPECT_EQ(BqStats::NumSent(bqprotomsg::MSG_DISPLAY) - countBefore,
              static_cast<int64_t>(c.sizes.size()))
        << c.name;
    EXPECT_EQ(BqStats::BytesSent(bqprotomsg::MSG_DISPLAY) - bytesBefore, frameBytes) << c.name;
  }
  EXPECT_EQ(queue.Size(), 0u);
}

// A message queued alone is written as it is: the send thread waits for no company.
TEST_F(SessionTest, ALoneQueuedMessageLeavesWithoutCompany) {
  Start();
  Settle();
  OutgoingQueue& queue = main_.run.outgoingQueue;
  const int64_t recordsBefore = peer().DataRecordsReceived();
  QueueMessage(queue, std::make_unique<WireMessage>(DisplayOut(3, "alone")));
  WireMessagePtr message = Expect(bqprotomsg::MSG_DISPLAY);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->display().display_data(), "alone");
  EXPECT_EQ(peer().DataRecordsReceived() - recordsBefore, 1);
  EXPECT_EQ(queue.Size(), 0u);
}

// Waits (at most 10 s) until done() holds.
bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// The bytes that have reached socket fd and wait to be read.
int UnreadBytes(int fd) {
  int count = -1;
  return ioctl(fd, SIOCINQ, &count) == 0 ? count : -1;
}

// While the display relay is behind, nothing more is read from the server.
TEST_F(SessionTest, ReceiveThreadHoldsBackWhileTheDisplayBacklogIsOverItsLimit) {
  Start([](Main& main) {
    DisplayBacklog& backlog = main.media.Backlog();
    std::lock_guard<std::mutex> lock(backlog.mutex);
    backlog.pendingBytes = 20000;
  });
  DisplayBacklog& backlog = main_.media.Backlog();
  auto holdingBack = [&backlog] {
    std::lock_guard<std::mutex> lock(backlog.mutex);
    return backlog.waiting > 0;
  };
  const int fd = main_.tcpSocket->Descriptor();
  ASSERT_TRUE(WaitUntil(holdingBack)) << "the receive thread never held back";
  const int before = UnreadBytes(fd);
  ASSERT_GE(before, 0);
  peer().Send(TimestampRequest(5));
  // The request reaches the client's socket and stays there while the thread holds back.
  ASSERT_TRUE(WaitUntil([&] { return UnreadBytes(fd) > before; }));
  EXPECT_TRUE(WaitUntil(holdingBack));
  EXPECT_GT(UnreadBytes(fd), before);
  EXPECT_EQ(peer().Next(milliseconds(0)), nullptr);
  {
    std::lock_guard<std::mutex> lock(backlog.mutex);
    backlog.pendingBytes = DISPLAY_BACKLOG_LIMIT_BYTES;
  }
  backlog.drained.notify_all();
  WireMessagePtr echo = Expect(bqprotomsg::MSG_TIMESTAMP);
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ(echo->timestamp().timestamp(), 5u);
  EXPECT_EQ(UnreadBytes(fd), 0);
  std::lock_guard<std::mutex> lock(backlog.mutex);
  backlog.pendingBytes = 0;
}

}  // namespace
