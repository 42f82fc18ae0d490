/*
 * Runs real collections on the machine under test and checks the stored texts and the log. One
 * test lets three collections share a store, the other checks the report printed to a stream. Only
 * the frame of the texts and a few values are compared, since the rest depends on the machine.
 */
#include "factors/FactorCollection.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "BuildConfig.h"
#include "log/testing/LogCapture.h"

namespace {

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  // The size check comes first because the unsigned subtraction would wrap around for a text
  // shorter than suffix.
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

TEST(FactorCollection, BackgroundAndSynchronousCollectionsOverlap) {
  LogCapture capture;
  MachineFactorStore store;
  StartMachineFactorThread(store);
  // Together with the store's own thread and the direct call below, up to three collections run on
  // one store.
  std::thread sender([&store] { CollectMachineFactorsThreadProc(store); });
  CollectMachineFactorsThreadProc(store);
  const auto texts = store.WaitForTexts();
  // Joined before any ASSERT can return early, as destroying a joinable std::thread ends the
  // process.
  sender.join();

  ASSERT_TRUE(texts.has_value());
  EXPECT_TRUE(StartsWith(texts->immutableText, "{\n\t\"ImmutableMachineFactors\": \n\t{\n"));
  EXPECT_TRUE(EndsWith(texts->immutableText, "\t}\n"));
  EXPECT_TRUE(StartsWith(texts->mutableText, "\t\"MutableMachineFactors\": \n\t{\n"));
  EXPECT_TRUE(EndsWith(texts->mutableText, "\t}\n}\n"));
  EXPECT_NE(texts->mutableText.find(std::string("\"clientVersion\": \"") + CLIENT_VERSION_STRING),
            std::string::npos);
  // The formatter writes "0" only for a time of exactly zero, so this shows that the measured time
  // reached the text.
  EXPECT_EQ(texts->mutableText.find("\"timeTakenCollecting\": \"0\""), std::string::npos);
  EXPECT_FALSE(store.Collected());  // only a completed hand-over marks them collected
  EXPECT_FALSE(capture.Contains(" ERROR: "));
}

TEST(FactorCollection, PrintWritesTheCombinedReportOnce) {
  LogCapture capture;
  MachineFactorStore store;
  std::ostringstream out;
  ASSERT_TRUE(PrintMachineFactors(store, out));
  EXPECT_TRUE(store.Collected());

  const auto texts = store.ReadyTexts();
  ASSERT_TRUE(texts.has_value());
  EXPECT_EQ(out.str(), texts->immutableText + ",\n" + texts->mutableText);
  EXPECT_EQ(capture.Text(), "");  // a good collection logs nothing
}

}  // namespace
