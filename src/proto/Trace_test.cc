/*
 * Checks the one-line text made from a message for the log, and the log copies queued for the
 * server. The TraceText tests build messages in memory and compare the text itself. The later
 * tests pair a LogCapture with an OutgoingQueue, so the local line and its queued copy can be
 * checked against each other. The queue has to be opened first, because a copy made before that is
 * dropped.
 */
#include "proto/Trace.h"

#include <gtest/gtest.h>

#include "log/testing/LogCapture.h"

namespace {

using namespace bqprotomsg;

TEST(TraceText, FileTransferLine) {
  WireMessage message;
  message.mutable_file_transfer()->set_name("a");
  message.mutable_file_transfer()->set_contents(std::string(10, 'x'));
  // The contents appear only as a byte count, and this form has neither the leading space nor the
  // type name that other payloads get.
  EXPECT_EQ(TraceText(message), "payload: file_transfer 'a', 10 bytes\n");

  // A long name from the server is cut at the line buffer.
  message.mutable_file_transfer()->set_name(std::string(1000, 'n'));
  EXPECT_EQ(TraceText(message).size(), 255u);
}

TEST(TraceText, SingleLineTextWithDerivedType) {
  WireMessage message;
  message.mutable_timestamp()->set_request_type(Timestamp::REQUEST);
  message.mutable_timestamp()->set_timestamp(42);
  const std::string text = TraceText(message);
  // rfind with position 0 can match only at index 0, so this is a prefix test that does not search
  // the rest of the text.
  EXPECT_EQ(text.rfind(" payload: message_type: MSG_TIMESTAMP timestamp {", 0), 0u) << text;
  EXPECT_NE(text.find("timestamp: 42"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  // The first newline is also the last character, so the nested message was printed without line
  // breaks.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  EXPECT_FALSE(message.has_message_type());  // the trace types a copy only
}

TEST(TraceText, CredentialsAreMasked) {
  const std::string secret = "s3cr3t-value";
  // One message for each credential field, so a field that loses its mask fails by itself and its
  // text is printed.
  std::vector<WireMessage> messages(7);
  messages[0].mutable_client_version_auth()->set_session_id(secret);
  messages[1].mutable_launcher_auth()->set_invite_code(secret);
  messages[2].mutable_oob_code_entry()->set_code(secret);
  messages[3].mutable_cert_file()->set_contents(secret);
  messages[4].mutable_start_env()->set_cert(secret);
  messages[5].mutable_start_env()->set_primary_session_id(secret);
  messages[6].mutable_session_established()->set_session_id(secret);
  for (const WireMessage& message : messages) {
    const std::string text = TraceText(message);
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    // The mask must be there too: a trace that simply dropped the field would pass the check above
    // but fail here.
    EXPECT_NE(text.find("********"), std::string::npos) << text;
  }
  // Masking goes by field, not by message: the user name stays readable in the same launcher_auth
  // payload that hides the invite code.
  WireMessage visible;
  visible.mutable_launcher_auth()->set_user_name("alice");
  EXPECT_NE(TraceText(visible).find("alice"), std::string::npos);
}

TEST(TraceText, LongTracesAreCutAndDisplayOrLogNotTraced) {
  WireMessage big;
  big.mutable_error()->set_reason(std::string(5000, 'r'));
  // The size must equal the limit exactly, so a trace cut too early fails as well as one not cut
  // at all.
  EXPECT_EQ(TraceText(big).size(), TRACE_MAX_CHARS);

  WireMessage display;
  display.mutable_display()->set_display_data("d");
  EXPECT_EQ(TraceText(display), "");
  // Log messages carry the copies of traces themselves; if they were traced too, sending one copy
  // could queue the next without end.
  WireMessage log;
  log.mutable_log()->set_message("m");
  EXPECT_EQ(TraceText(log), "");
}

TEST(TraceMessage, CopyGoesToServerOnlyWhenTheDebugLineIsWritten) {
  OutgoingQueue queue;
  // Without this the empty queue below would prove nothing, since a closed queue discards copies
  // anyway.
  queue.Open();
  WireMessage message;
  message.mutable_cancel();

  {
    // The braces end this capture before the verbose one starts, so the two debug modes do not
    // overlap.
    LogCapture quiet(/*debugMode=*/false);
    TraceMessage(queue, message);
    EXPECT_EQ(queue.Size(), 0u);
  }
  LogCapture verbose(/*debugMode=*/true);
  TraceMessage(queue, message);
  EXPECT_TRUE(verbose.Contains(" DEBUG:  payload: message_type: MSG_CANCEL cancel {"));
  WireMessagePtr copy = queue.Pop();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->log().level(), Log::LOG_DEBUG);
  EXPECT_EQ(copy->log().message(), TraceText(message));
  // The local line names MSG_CANCEL, but the queued copy has no type yet.
  EXPECT_FALSE(copy->has_message_type());
}

TEST(LogWithServerCopy, LocalLineFirstThenCopyWithOneNewline) {
  OutgoingQueue queue;
  LogCapture capture;
  LogWithServerCopy(queue, LogLevel::INFO, "before connection");
  EXPECT_TRUE(capture.Contains(" INFO: before connection\n"));
  EXPECT_EQ(queue.Size(), 0u);  // not open yet: discarded

  queue.Open();
  struct Case {
    LogLevel level;
    Log::Level server;
  } cases[] = {{LogLevel::INFO, Log::LOG_INFO},
               {LogLevel::STATUS, Log::LOG_INFO},
               {LogLevel::ERROR, Log::LOG_ERROR}};
  // STATUS has no server level of its own here and arrives as LOG_INFO. The text "text" comes back
  // as "text\n", with the newline added once.
  for (const Case& c : cases) {
    LogWithServerCopy(queue, c.level, "text");
    WireMessagePtr copy = queue.Pop();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->log().message(), "text\n");
    EXPECT_EQ(copy->log().level(), c.server);
  }
  // This capture does not write debug lines, so no copy may be queued either.
  LogWithServerCopy(queue, LogLevel::DEBUG, "not written");
  EXPECT_EQ(queue.Size(), 0u);
}

}  // namespace
