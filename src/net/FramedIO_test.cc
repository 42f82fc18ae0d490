/*
 * Exercises the framed reader and writers over streams held in memory and over a socket pair. Most
 * tests put bytes into a MemoryStream, by hand or by writing frames and feeding the output back
 * in, then check the message, the stream position, the log lines and the BqStats counts. The
 * position shows that a read took its own frame and nothing beyond it. The counts are shared
 * between tests, so those that check them call BqStats::Reset first. The last test runs a writer
 * and a reader at the same time.
 */
#include "net/FramedIO.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "log/testing/LogCapture.h"

namespace {

using namespace bqprotomsg;

// An in-memory byte stream that hands out at most `piece` bytes per read.
struct MemoryStream {
  std::string bytes;
  size_t position = 0;
  // The default is larger than any buffer used here, so reads are cut short only where a test
  // lowers it.
  int32_t piece = 1 << 30;
  int32_t largestAsk = 0;  // the most bytes one read asked for
  std::string written;

  int32_t Read(uint8_t* buffer, int32_t n) {
    largestAsk = std::max(largestAsk, n);
    // The smallest of the ask, the piece size and the bytes left. With a piece of 7, an ask for
    // 300 gets 7. At the end of the bytes the count is 0 and the call returns -1, which the reader
    // takes as a failed read.
    const auto count = static_cast<int32_t>(std::min<size_t>(
        {static_cast<size_t>(n), static_cast<size_t>(piece), bytes.size() - position}));
    if (count <= 0) return -1;
    memcpy(buffer, bytes.data() + position, count);
    position += count;
    return count;
  }
  bool WriteAll(const uint8_t* data, size_t n) {
    written.append(reinterpret_cast<const char*>(data), n);
    return true;
  }
};

// A stream over one end of a socket pair.
struct FdStream {
  int fd;
  // Gives 0 once the other end is closed and -1 on an error; ReadFramedMessage treats both as a
  // failure.
  int32_t Read(uint8_t* buffer, int32_t n) { return static_cast<int32_t>(read(fd, buffer, n)); }
  bool WriteAll(const uint8_t* data, size_t n) {
    // A socket may take only part of the data, so the loop moves on by what was sent until nothing
    // is left.
    while (n > 0) {
      const ssize_t sent = write(fd, data, n);
      if (sent <= 0) return false;
      data += sent;
      n -= sent;
    }
    return true;
  }
};

TEST(ReadFramedMessage, BadFramesFailWithTheirLine) {
  WireMessage valid;
  valid.mutable_error()->set_reason(std::string(300, 'r'));
  const std::string body = valid.SerializeAsString();
  const std::string tenHighBytes(10, '\x80');
  // The prefix holds 7 bits per byte, lowest first: AC 02 is 44 + 2 x 128 = 300. In the "body cut"
  // case 150 of those 300 bytes follow, so 2 + 150 = 152 are consumed. An endless prefix is given
  // up after 10 bytes, leaving the eleventh unread. A prefix of 2^32 - 1 reads as -1 in 32 signed
  // bits, and both negative lengths fail before any body byte is read.
  struct Case {
    const char* name;
    std::string bytes;
    const char* line;  // null: fails without a line of its own
    size_t consumed;
  } cases[] = {
      {"no bytes", "", "bad length read", 0},
      {"prefix cut", "\x81", "bad length read", 1},
      {"prefix never ends", tenHighBytes + "\x01", "hmm, not ready for data...", 10},
      {"body cut", std::string("\xAC\x02", 2) + body.substr(0, 150), "Bad body read", 152},
      {"length -1", "\xFF\xFF\xFF\xFF\x0F", "Bad directBuffer (-1)", 5},
      {"length 2^31", std::string("\x80\x80\x80\x80\x08", 5), "Bad directBuffer (-2147483648)", 5},
      {"body does not parse", std::string("\x05\x82\x01\x02\x08\x01", 6), nullptr, 6},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case, so a line logged by one cannot satisfy the check of the next.
    LogCapture capture;
    MemoryStream stream;
    stream.bytes = c.bytes;
    EXPECT_EQ(ReadFramedMessage(stream), nullptr) << c.name;
    EXPECT_EQ(stream.position, c.consumed) << c.name;
    if (c.line) {
      EXPECT_TRUE(capture.Contains(std::string(" ERROR: ") + c.line + "\n")) << c.name;
    } else {
      // A body that arrives whole but does not parse must fail in silence, so the log has to be
      // empty.
      EXPECT_EQ(capture.Text(), "") << c.name;
    }
  }
}

// A peer that announces 2^31 - 1 bytes and sends 300000: the reads (and the buffer behind
// them) grow with what arrives, never to the announced length.
TEST(ReadFramedMessage, LyingLengthCostsOnlyWhatArrives) {
  LogCapture capture;
  MemoryStream stream;
  // The prefix decodes to 2^31 - 1, the largest length that is still positive, so it passes the
  // negative check and reaches the body loop.
  stream.bytes = std::string("\xFF\xFF\xFF\xFF\x07", 5) + std::string(300000, 'x');
  EXPECT_EQ(ReadFramedMessage(stream), nullptr);
  EXPECT_EQ(stream.position, stream.bytes.size());
  EXPECT_TRUE(capture.Contains(" ERROR: Bad body read\n"));
  EXPECT_GT(stream.largestAsk, 0);
  // Asking for the announced length at once would show up here as 2147483647. The factor of two
  // leaves room for a buffer that grows ahead of the data.
  EXPECT_LE(stream.largestAsk, 2 * 300000);
}

// A body many times the buffer's first size, in pieces that end anywhere.
TEST(ReadFramedMessage, LargeBodyArrivesWhole) {
  WireMessage big;
  big.mutable_display()->set_display_data(std::string((1 << 20) + 3, 'b'));
  MemoryStream stream;
  // The body is over 1048579 bytes, so it takes at least 27 reads of up to 40000, and the buffer
  // has to grow without losing what it already holds.
  stream.piece = 40000;
  ASSERT_TRUE(WriteFramedMessage(stream, big));
  stream.bytes = stream.written;
  WireMessagePtr read = ReadFramedMessage(stream);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->display().display_data(), big.display().display_data());
  EXPECT_EQ(stream.position, stream.bytes.size());
}

TEST(ReadFramedMessage, ReadsExactlyOneFrameAndCountsIt) {
  BqStats::Reset();
  WireMessage message;
  message.mutable_timestamp()->set_request_type(Timestamp::RESPONSE);
  message.mutable_timestamp()->set_timestamp(77);
  WireMessage big;
  big.mutable_display()->set_display_data(std::string(300, 'd'));

  MemoryStream stream;
  stream.piece = 7;  // short reads inside the body
  // A single zero byte is a complete frame: length 0 and no body. It stands ahead of the two
  // written frames.
  stream.bytes.push_back('\0');
  ASSERT_TRUE(WriteFramedMessage(stream, message));
  ASSERT_TRUE(WriteFramedMessage(stream, big));
  stream.bytes += stream.written;

  WireMessagePtr empty = ReadFramedMessage(stream);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->message_type(), MSG_UNKNOWN);
  // One byte consumed and one counted: the reader stopped at the prefix and did not touch the next
  // frame.
  EXPECT_EQ(stream.position, 1u);
  EXPECT_EQ(BqStats::BytesReceived(MSG_UNKNOWN), 1);

  WireMessagePtr first = ReadFramedMessage(stream);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->message_type(), MSG_TIMESTAMP);  // derived on reading
  EXPECT_EQ(first->timestamp().timestamp(), 77u);

  WireMessagePtr second = ReadFramedMessage(stream);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->display().display_data(), big.display().display_data());
  EXPECT_EQ(stream.position, stream.bytes.size());
  // The 2 is the length prefix: a body of 128 to 16383 bytes needs two prefix bytes, and received
  // counts include them.
  EXPECT_EQ(BqStats::BytesReceived(MSG_DISPLAY), static_cast<int64_t>(big.ByteSizeLong() + 2));
  // Written without a derived type: counted under 0.
  EXPECT_EQ(BqStats::NumSent(MSG_UNKNOWN), 2);
}

TEST(WriteFramedMessage, FailedWriteLogsAndIsNotCounted) {
  // It offers no DisconnectRequested, so EndWasRequested picks the overload that returns false and
  // the failure is logged as ERROR, not INFO.
  struct BrokenStream {
    int32_t Read(uint8_t*, int32_t) { return -1; }
    bool WriteAll(const uint8_t*, size_t) { return false; }
  } broken;
  BqStats::Reset();
  LogCapture capture;
  WireMessage message;
  message.set_message_type(MSG_CANCEL);
  EXPECT_FALSE(WriteFramedMessage(broken, message));
  EXPECT_TRUE(capture.Contains(" ERROR: bad write\n"));
  EXPECT_EQ(BqStats::TotalBytesSent(), 0);
}

// A batch is the frames of its messages back to back, as WriteFramedMessage would write them
// one by one: one write, each message counted under its type; reused after Clear.
TEST(WriteFrameBatch, WritesTheFramesInOrderInOneWriteAndCountsEach) {
  struct CountingStream : MemoryStream {
    int writes = 0;
    // Hides the base method rather than overriding it. That is enough because WriteFrameBatch is a
    // template and calls WriteAll on the stream's own type.
    bool WriteAll(const uint8_t* data, size_t n) {
      ++writes;
      return MemoryStream::WriteAll(data, n);
    }
  };
  WireMessage timestamp;
  timestamp.mutable_timestamp()->set_request_type(Timestamp::RESPONSE);
  timestamp.mutable_timestamp()->set_timestamp(9);
  DeriveMessageType(timestamp);
  WireMessage display;
  display.mutable_display()->set_display_data(std::string(200, 'd'));
  DeriveMessageType(display);
  WireMessage empty;  // no type: counted under 0

  MemoryStream oneByOne;
  FrameBatch batch;
  batch.Add(timestamp);  // left over from a batch before: Clear drops it
  batch.Clear();
  for (const WireMessage* message : {&timestamp, &display, &empty, &display}) {
    ASSERT_TRUE(WriteFramedMessage(oneByOne, *message));
    ASSERT_TRUE(batch.Add(*message));
  }
  // The one-by-one writes above were counted as well; without this reset each figure below would
  // be too high.
  BqStats::Reset();
  CountingStream stream;
  ASSERT_TRUE(WriteFrameBatch(stream, batch));
  EXPECT_EQ(stream.writes, 1);
  EXPECT_EQ(stream.written, oneByOne.written);
  EXPECT_EQ(BqStats::NumSent(MSG_TIMESTAMP), 1);
  EXPECT_EQ(BqStats::NumSent(MSG_DISPLAY), 2);
  EXPECT_EQ(BqStats::NumSent(MSG_UNKNOWN), 1);
  // The counted bytes include the prefixes, so their total equals the length of the written
  // stream.
  EXPECT_EQ(BqStats::TotalBytesSent(), static_cast<int64_t>(oneByOne.written.size()));

  stream.bytes = stream.written;
  for (const WireMessage* message : {&timestamp, &display, &empty, &display}) {
    WireMessagePtr read = ReadFramedMessage(stream);
    ASSERT_TRUE(read) << message->ShortDebugString();
    WireMessage expected = *message;
    DeriveMessageType(expected);  // as the reader does
    EXPECT_EQ(read->SerializeAsString(), expected.SerializeAsString());
  }
  EXPECT_EQ(stream.position, stream.bytes.size());
}

TEST(WriteFrameBatch, FailedWriteLogsAndCountsNone) {
  struct BrokenStream {
    bool WriteAll(const uint8_t*, size_t) { return false; }
  } broken;
  FrameBatch batch;
  WireMessage message;
  message.set_message_type(MSG_CANCEL);
  // Added twice, so that counting even one entry of a failed batch would show in the total.
  batch.Add(message);
  batch.Add(message);
  BqStats::Reset();
  LogCapture capture;
  EXPECT_FALSE(WriteFrameBatch(broken, batch));
  EXPECT_TRUE(capture.Contains(" ERROR: bad write\n"));
  EXPECT_EQ(BqStats::TotalBytesSent(), 0);
}

TEST(FramedIO, ManyFramesBothWaysOverASocketPair) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  constexpr int COUNT = 500;
  // The writer needs its own thread. The data sizes run from 0 to 499 x 37 = 18463 bytes, about
  // 4.6 MB in all, and writes block once the socket's buffer is full and nobody reads.
  std::thread writer([fd = fds[0]] {
    FdStream out{fd};
    for (int i = 0; i < COUNT; ++i) {
      WireMessage message;
      message.mutable_display()->set_display_data(
          std::string(i * 37 % 20000, static_cast<char>(i)));
      message.mutable_display()->set_stream_id(i);
      DeriveMessageType(message);
      if (!WriteFramedMessage(out, message)) return;
    }
  });
  FdStream in{fds[1]};
  for (int i = 0; i < COUNT; ++i) {
    WireMessagePtr message = ReadFramedMessage(in);
    ASSERT_TRUE(message) << i;
    // The stream id carries the index, so a lost, repeated or reordered frame is caught here.
    ASSERT_EQ(message->display().stream_id(), static_cast<uint32_t>(i));
    ASSERT_EQ(message->display().display_data(), std::string(i * 37 % 20000, static_cast<char>(i)));
  }
  writer.join();
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
