/*
 * Checks what the dispatcher does with server messages by feeding them in and looking at the log,
 * the outgoing queue, the recorded error and the GUI calls. DispatchFixture builds a run with a
 * dispatcher over it; Dispatch plays the part of the receive thread and Sent reads back what was
 * queued. The launcher's real error and advisory handlers are wired in, so error texts are checked
 * end to end. TimestampAge and the pending file request are tested directly, without a fixture.
 */
#include "transfer/Dispatcher.h"

#include <gtest/gtest.h>

#include "app/testing/RecordingGui.h"
#include "launcher/ServerErrors.h"
#include "log/testing/LogCapture.h"
#include "transfer/FileRequests.h"

namespace {

// A dispatcher over the run's pieces, wired to the launcher's error handling as Main wires it;
// the queue is open, so that what the dispatcher sends can be looked at.
struct DispatchFixture {
  // Members are built from top to bottom and destroyed in reverse: capture is there before the run
  // and outlives it, and run has to come before media, transfers and dispatcher, which are built
  // from it.
  LogCapture capture;
  RunContext run;
  MediaRelays media{run};
  Transfers transfers{run};
  // The hooks hold this, so a fixture has to stay where it was built; the dispatcher's deleted
  // copy constructor keeps it from being copied.
  Dispatcher dispatcher{
      run, media, transfers,
      DispatchHooks{[this](const bqprotomsg::Error& error) { HandleServerError(run, error); },
                    [this](const bqprotomsg::Advisory& advisory) { HandleAdvisory(run, advisory); },
                    /*certFile=*/nullptr}};
  RecordingGui gui;
  DispatchFixture() {
    // Has to happen before the first Dispatch, since the tests read the replies from this queue
    // through Sent.
    run.outgoingQueue.Open();
    run.gui = &gui;
  }
  // Works on a copy because the dispatcher takes ownership, while the tests go on to compare or
  // reuse the message they passed. The type is derived from the filled-in field, so a test need
  // not set it.
  void Dispatch(const WireMessage& message) {
    auto copy = std::make_unique<WireMessage>(message);
    DeriveMessageType(*copy);
    dispatcher.ProcessIncomingMessage(std::move(copy));
  }
  // The next queued message that is not a log copy.
  WireMessagePtr Sent() {
    // Pop gives null once the queue is empty, which ends the loop. Log copies share the queue with
    // the replies and are dropped on the way, so a call also uses up the ones before the reply.
    while (WireMessagePtr message = run.outgoingQueue.Pop()) {
      if (!message->has_log()) return message;
    }
    return nullptr;
  }
};

// For types that are to be dispatched with no payload, where there is no field to derive the type
// from.
WireMessage Typed(bqprotomsg::MessageType type) {
  WireMessage message;
  message.set_message_type(type);
  return message;
}

TEST(ProcessIncomingMessage, TypesNotActedOnAreLoggedAsNotUnderstood) {
  DispatchFixture f;
  WireMessage untyped;
  // A type the schema does not define (70) is kept out of the field by the parser.
  WireMessage undefined;
  // The parse has to succeed although the value is unknown; the message then counts as one without
  // a type and is logged as MSG_UNKNOWN, like untyped.
  ASSERT_TRUE(undefined.ParseFromString(std::string("\x08\x46", 2)));
  const std::pair<WireMessage, const char*> cases[] = {
      {Typed(bqprotomsg::MSG_PAUSE), "MSG_PAUSE"},
      {Typed(bqprotomsg::MSG_PRINT_BEGIN), "MSG_PRINT_BEGIN"},
      {Typed(bqprotomsg::MSG_LOG), "MSG_LOG"},
      {untyped, "MSG_UNKNOWN"},
      {undefined, "MSG_UNKNOWN"},
  };
  for (const auto& [message, name] : cases) {
    f.Dispatch(message);
    EXPECT_TRUE(f.capture.Contains(std::string(" INFO: Message of type ") + name +
                                   " not understood.  Ignoring.\n"))
        << name;
  }
  // Ignoring a message must neither send a reply nor stop the session.
  EXPECT_EQ(f.Sent(), nullptr);
  EXPECT_FALSE(f.run.stopFlag);

  // Some types are acted on with a line of their own, or silently.
  const std::string before = f.capture.Text();
  f.Dispatch(Typed(bqprotomsg::MSG_SESSION_ACTION_RESPONSE));
  // The whole log is compared, so a line of whatever level would fail this.
  EXPECT_EQ(f.capture.Text(), before);
  f.Dispatch(Typed(bqprotomsg::MSG_FILE_TRANSFER));
  EXPECT_TRUE(
      f.capture.Contains(" INFO: Server has send the deprecated MSG_FILE_TRANSFER message.\n"));
  f.Dispatch(Typed(bqprotomsg::MSG_VISIBILITY_NOTIFY));
  EXPECT_EQ(f.gui.Count("ProgressText Enjoy your Brisolt secure web browsing session.\r\n"), 1u);
  EXPECT_TRUE(
      f.capture.Contains(" STATUS: [9/9]Enjoy your Brisolt secure web browsing session.\n"));
}

TEST(ProcessIncomingMessage, TimestampRequestsGoBackUnchanged) {
  DispatchFixture f;
  WireMessage request;
  request.mutable_timestamp()->set_request_type(bqprotomsg::Timestamp::REQUEST);
  // Needs more than 32 bits: the high half is 1 and the low half 0x23456789, so an echo that lost
  // either half would not match.
  request.mutable_timestamp()->set_timestamp(0x123456789ull);
  // Dispatch derives the type on its copy alone. Without doing the same here the serialized bytes
  // of request would lack the type and differ from the echo.
  DeriveMessageType(request);
  f.Dispatch(request);
  WireMessagePtr echo = f.Sent();
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ(echo->SerializeAsString(), request.SerializeAsString());

  // A response logs how long ago the client asked, and sends nothing.
  WireMessage response;
  response.mutable_timestamp()->set_request_type(bqprotomsg::Timestamp::RESPONSE);
  // The current seconds in the low half, with zero microseconds. The age then depends on when the
  // test runs, so just the fixed start of the line is checked below.
  response.mutable_timestamp()->set_timestamp(static_cast<uint64_t>(time(nullptr)));
  f.Dispatch(response);
  EXPECT_EQ(f.Sent(), nullptr);
  EXPECT_TRUE(f.capture.Contains(" INFO: Received timestamp.  Time elapsed is "));
}

TEST(TimestampAge, LowBitsAreSecondsHighBitsMicroseconds) {
  EXPECT_DOUBLE_EQ(TimestampAge(1000, 1002, 0), 2.0);
  // 500000 microseconds make the sent time 1000.5 and 250000 make the current one 1002.25, which
  // leaves 1.75. These fractions are exact in binary.
  EXPECT_DOUBLE_EQ(TimestampAge((uint64_t{500000} << 32) | 1000, 1002, 250000), 1.75);
}

TEST(OnCloseConnection, RecordsTheServersMessageAndStops) {
  struct Case {
    bqprotomsg::CloseConnection::CloseReason reason;
    const char* text;  // null: no reason field
    const char* message;
    const char* detail;
  };
  // The two rows without a text differ on purpose: INTENTIONAL falls back to "app exit",
  // PROTOCOL_ERROR keeps the empty message. The IDLE_TIMEOUT row shows that a given reason does
  // not get into the recorded error.
  const Case cases[] = {
      {bqprotomsg::CloseConnection::INTENTIONAL, nullptr, "app exit",
       "Your Brisolt session has ended"},
      {bqprotomsg::CloseConnection::INTENTIONAL, "Bye", "Bye", "Your Brisolt session has ended"},
      {bqprotomsg::CloseConnection::WILL_RECONNECT, "maintenance", "maintenance",
       "Your Brisolt session has unexpectedly ended"},
      {bqprotomsg::CloseConnection::PROTOCOL_ERROR, nullptr, "",
       "Your Brisolt session has unexpectedly ended"},
      {bqprotomsg::CloseConnection::IDLE_TIMEOUT, "ignored", "Idle Timeout",
       "Your Brisolt session has timed out."},
  };
  for (const Case& c : cases) {
    // A new fixture for each row, because the stop flag, the idle mark and the error of one close
    // would carry over into the next.
    DispatchFixture f;
    f.run.SetError("an earlier error", "", false, false, 5);  // the server's close wins
    WireMessage close;
    close.mutable_close_connection()->set_close_reason(c.reason);
    if (c.text != nullptr) close.mutable_close_connection()->set_reason(c.text);
    f.Dispatch(close);
    const ErrorReport report = f.run.error.Snapshot();
    EXPECT_EQ(report.message, c.message);
    EXPECT_EQ(report.detail, c.detail);
    // The earlier error had code 5, so 0 shows that the whole report was replaced and not just its
    // texts.
    EXPECT_EQ(report.code, 0);
    EXPECT_TRUE(f.run.stopFlag);
    EXPECT_EQ(f.run.idleTimeout, c.reason == bqprotomsg::CloseConnection::IDLE_TIMEOUT);
    // The log line has the server's reason in each case, even for the idle timeout, where the
    // recorded error leaves it out. A missing reason reads as empty text.
    EXPECT_TRUE(f.capture.Contains(
        " STATUS: Server has requested termination of session: " + std::to_string(c.reason) +
        " - " + (c.text != nullptr ? c.text : "") + "\n"));
  }
}

TEST(ProcessIncomingMessage, ServerErrorBecomesThePendingError) {
  DispatchFixture f;
  WireMessage error;
  error.mutable_error()->set_code(bqprotomsg::Error::SERVER_UNAVAILABLE);
  error.mutable_error()->set_reason("down for maintenance");
  f.Dispatch(error);
  EXPECT_TRUE(f.capture.Contains(" INFO: ProcessIncomingMessage() showing error message.\n"));
  const ErrorReport report = f.run.error.Snapshot();
  EXPECT_TRUE(f.run.error.IsPending());
  // The text with its number comes from HandleServerError, reached through the serverError hook of
  // the fixture.
  EXPECT_EQ(report.message, "Server is unavailable. (16)");
  EXPECT_EQ(report.detail, "down for maintenance");
  // A server error alone leaves the session running; of the messages tested here, the close is
  // what sets the flag.
  EXPECT_FALSE(f.run.stopFlag);
}

// The slot hands a request over once; a newer one replaces (and releases) one not yet taken.
TEST(PendingFileRequest, NewestRequestWinsAndIsTakenOnce) {
  PendingFileRequest slot;
  auto first = std::make_unique<WireMessage>();
  first->mutable_file_destination_begin()->set_transfer_id(1);
  auto second = std::make_unique<WireMessage>();
  second->mutable_file_source_begin()->set_transfer_id(2);
  // Store tells whether it pushed out a request nobody had taken: false for the empty slot, true
  // for the second call.
  EXPECT_FALSE(slot.Store(FileRequestKind::SAVE, std::move(first)));
  EXPECT_TRUE(slot.Store(FileRequestKind::OPEN, std::move(second)));
  FileRequest taken = slot.Take();
  EXPECT_EQ(taken.kind, FileRequestKind::OPEN);
  ASSERT_NE(taken.message, nullptr);
  EXPECT_EQ(taken.message->file_source_begin().transfer_id(), 2u);
  // An emptied slot answers with NONE, which callers use to tell that there is nothing to do.
  EXPECT_EQ(slot.Take().kind, FileRequestKind::NONE);
}

}  // namespace

namespace {

// Without an installer a certificate file is refused, never written.
TEST(ProcessIncomingMessage, ACertFileWithoutAnInstallerIsRefused) {
  DispatchFixture f;
  WireMessage cert;
  cert.mutable_cert_file()->set_name("specific_client.pem");
  cert.mutable_cert_file()->set_contents("key");
  cert.mutable_cert_file()->set_compression_type(bqprotomsg::COMP_NONE);
  f.Dispatch(cert);
  EXPECT_TRUE(f.capture.Contains(
      " ERROR: Certificate file specific_client.pem not installed: no installer is set.\n"));
}

// With one, the file goes to it.
TEST(ProcessIncomingMessage, ACertFileGoesToTheInstaller) {
  DispatchFixture f;
  std::string installed;
  // A second dispatcher over the same run, since the hooks are fixed at construction and the
  // fixture's one has no installer. The hook writes to installed by reference, so installed is
  // declared first.
  Dispatcher dispatcher{
      f.run, f.media, f.transfers,
      DispatchHooks{[](const bqprotomsg::Error&) {}, [](const bqprotomsg::Advisory&) {},
                    [&](const bqprotomsg::CertFile& file) {
                      installed = file.name() + ":" + file.contents();
                    }}};
  auto cert = std::make_unique<WireMessage>();
  cert->mutable_cert_file()->set_name("specific_client.pem");
  cert->mutable_cert_file()->set_contents("key");
  cert->mutable_cert_file()->set_compression_type(bqprotomsg::COMP_NONE);
  // Done by hand because Dispatch would send the message to the fixture's own dispatcher.
  DeriveMessageType(*cert);
  dispatcher.ProcessIncomingMessage(std::move(cert));
  EXPECT_EQ(installed, "specific_client.pem:key");
}

}  // namespace
