// Print jobs from the remote browser, through a CUPS scheduler of the test's own: bqserver's
// console sends a PDF as a print job, the client hands it to CUPS, and the queue's file device
// shows what was printed. Whatever happens to a job, the session goes on, the person gets a
// notice, and the job's private file is gone.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/support/CupsDaemon.h"
#include "tests/e2e/support/E2eTest.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr char SAMPLE_PDF[] = BQ_SERVER_DEMO_DIR "/downloads/sample.pdf";

class PrintingTest : public E2eTest {
 protected:
  void SetUp() override {
    if (!CupsDaemon::Available()) GTEST_SKIP() << "cupsd or lpadmin is not installed";
    fs::create_directory(client_->Path("runtime"));
    ASSERT_EQ(chmod(client_->Path("runtime").c_str(), 0700), 0);
    service_->dir().CopyIn(SAMPLE_PDF, "downloads/sample.pdf");
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "--- cupsd ---\n" << cups_.Log();
    cups_.Stop();
    E2eTest::TearDown();
  }
  void StartCups() {
    std::string error;
    ASSERT_TRUE(cups_.Start(&error)) << error;
  }
  void AddQueue(const std::string& name, bool makeDefault) {
    std::string error;
    ASSERT_TRUE(cups_.AddQueue(name, makeDefault, &error)) << error;
  }
  // A running session of a client that finds CUPS at the test's scheduler.
  void StartPrintingSession(const std::vector<std::string>& more = {}) {
    std::vector<std::string> env = {"CUPS_SERVER=" + cups_.socket(),
                                    "XDG_RUNTIME_DIR=" + client_->Path("runtime")};
    env.insert(env.end(), more.begin(), more.end());
    StartRunningSession(env);
  }
  // Whether the client offered to take print jobs in its capabilities.
  bool OfferedPrinting() const {
    for (const RecordedMessage& message : service_->Messages()) {
      if (message.incoming && message.text.rfind("MSG_CLIENT_CAPABILITIES", 0) == 0) {
        return message.text.find("TRANSCAP_PRINT") != std::string::npos;
      }
    }
    ADD_FAILURE() << "no capabilities seen";
    return false;
  }
  bool WaitForNotice(const std::string& text) const {
    return WaitUntil([&] { return client_->Record().find(text) != std::string::npos; },
                     seconds(30));
  }
  // The session still runs: a download after the job is saved whole.
  void ExpectSessionRunsOn() {
    EXPECT_TRUE(client_->process().running());
    EXPECT_EQ(client_->Record().find("ShowErrorDialog"), std::string::npos) << client_->Record();
    ASSERT_EQ(service_->Console("close " + session_ + " 0"), "ok close sent");
    ExpectClientEnds();
  }
  bool RuntimeFolderEmpty() const { return fs::is_empty(client_->Path("runtime")); }

  CupsDaemon cups_;
};

struct DestinationCase {
  const char* name;
  std::vector<std::string> env;
  std::string queue;  // where the job goes
};
void PrintTo(const DestinationCase& c, std::ostream* os) { *os << c.name; }
class DestinationTest : public PrintingTest,
                        public ::testing::WithParamInterface<DestinationCase> {};

// The sample PDF goes from the console to the queue's output unchanged: to the default
// destination, or to the one BQ_PRINTER names.
TEST_P(DestinationTest, AJobFromTheConsoleArrivesInTheQueueByteForByte) {
  const DestinationCase& c = GetParam();
  StartCups();
  AddQueue("office", /*makeDefault=*/true);
  AddQueue("labels", /*makeDefault=*/false);
  StartPrintingSession(c.env);
  EXPECT_TRUE(OfferedPrinting());
  const std::string answer = service_->Console("print " + session_ + " sample.pdf");
  ASSERT_EQ(answer.rfind("ok print ", 0), 0u) << answer;
  const std::string sample = ReadWholeFile(SAMPLE_PDF);
  ASSERT_FALSE(sample.empty());
  EXPECT_TRUE(WaitUntil([&] { return ReadWholeFile(cups_.Output(c.queue)) == sample; },
                        seconds(60)))
      << ReadWholeFile(cups_.Output(c.queue)).size() << " bytes printed";
  EXPECT_TRUE(WaitForNotice("ShowInfo title=\"Printing\" text=\"The document was sent to the "
                            "printer " + c.queue + ".\""))
      << client_->Record();
  EXPECT_NE(client_->SessionLog().find(" INFO: Printing: job 1 sent to " + c.queue +
                                       " as CUPS job "),
            std::string::npos)
      << client_->SessionLog();
  EXPECT_NE(client_->SessionLog().find(" INFO: File transfer Print request (1): " +
                                       client_->Path("runtime/printjob")),
            std::string::npos);
  EXPECT_TRUE(RuntimeFolderEmpty());
  ExpectSessionRunsOn();
}

INSTANTIATE_TEST_SUITE_P(
    Printing, DestinationTest,
    ::testing::Values(DestinationCase{"DefaultDestination", {}, "office"},
                      DestinationCase{"ChosenByBqPrinter", {"BQ_PRINTER=labels"}, "labels"}),
    CaseName());

class NoOfferTest : public PrintingTest, public ::testing::WithParamInterface<bool> {};

// A machine that cannot print says nothing new to the service: no scheduler, or one without
// a destination. The stand-in then sends no print job.
TEST_P(NoOfferTest, NoDestinationNoOffer) {
  const bool schedulerRuns = GetParam();
  if (schedulerRuns) StartCups();
  StartPrintingSession();
  EXPECT_FALSE(OfferedPrinting());
  EXPECT_NE(client_->SessionLog().find(
                schedulerRuns ? "Printing: print jobs are not offered: no printer is configured"
                              : "Printing: print jobs are not offered: CUPS is not running"),
            std::string::npos)
      << client_->SessionLog();
  EXPECT_EQ(service_->Console("print " + session_ + " sample.pdf"),
            "error: the client of session " + session_ + " does not take print jobs");
  ExpectSessionRunsOn();
}

INSTANTIATE_TEST_SUITE_P(Printing, NoOfferTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return std::string(param.param ? "SchedulerWithoutDestination"
                                                         : "NoScheduler");
                         });

struct GoneCase {
  const char* name;
  bool stopScheduler;
  std::string why;
};
void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }
class GoneTest : public PrintingTest, public ::testing::WithParamInterface<GoneCase> {};

// The printer goes after the handshake: the job is one failed job, told in a notice, and the
// session runs on.
TEST_P(GoneTest, APrinterGoneSinceTheHandshakeCostsOnlyTheJob) {
  const GoneCase& c = GetParam();
  StartCups();
  AddQueue("office", /*makeDefault=*/true);
  StartPrintingSession();
  ASSERT_TRUE(OfferedPrinting());
  if (c.stopScheduler) {
    cups_.Stop();
  } else {
    std::string error;
    ASSERT_TRUE(cups_.RemoveQueue("office", &error)) << error;
  }
  ASSERT_EQ(service_->Console("print " + session_ + " sample.pdf").rfind("ok print ", 0), 0u);
  EXPECT_TRUE(WaitForNotice("ShowInfo title=\"Printing\" text=\"The document was not printed: " +
                            c.why + ".\""))
      << client_->Record();
  EXPECT_NE(client_->SessionLog().find(" ERROR: Printing: job 1 was not printed: " + c.why),
            std::string::npos)
      << client_->SessionLog();
  EXPECT_FALSE(fs::exists(cups_.Output("office")));
  EXPECT_TRUE(RuntimeFolderEmpty());
  ExpectSessionRunsOn();
}

INSTANTIATE_TEST_SUITE_P(
    Printing, GoneTest,
    ::testing::Values(GoneCase{"QueueRemoved", false, "no printer is configured"},
                      GoneCase{"SchedulerStopped", true, "CUPS is not running"}),
    CaseName());

// The server ends a job halfway: nothing is printed, no file is left, the server hears of it.
TEST_F(PrintingTest, AJobCutShortByTheServerPrintsNothing) {
  service_->AddFault("session", "downloadMiddle", "endShort");
  service_->dir().Write("downloads/long.pdf", std::string(100000, 'p'));
  StartCups();
  AddQueue("office", /*makeDefault=*/true);
  StartPrintingSession();
  ASSERT_EQ(service_->Console("print " + session_ + " long.pdf").rfind("ok print ", 0), 0u);
  EXPECT_TRUE(WaitForNotice("ShowInfo title=\"Printing\" text=\"The document was not printed. "
                            "File transfer 1 for " +
                            client_->Path("runtime/printjob")))
      << client_->Record();
  EXPECT_TRUE(WaitUntil([&] { return service_->Saw(true, "MSG_FILE_TRANSFER_CANCEL"); },
                        seconds(30)));
  EXPECT_NE(client_->SessionLog().find(" ERROR: Printing: job 1 was not printed: it did not "
                                       "arrive whole."),
            std::string::npos);
  EXPECT_FALSE(fs::exists(cups_.Output("office")));
  EXPECT_TRUE(RuntimeFolderEmpty());
  ExpectSessionRunsOn();
}

}  // namespace
