/*
 * Checks the script parser and the text conversions on literal input, without any files. The
 * Script tests give Parse a whole script and read back the queues and the error list. The
 * ScriptText tests cover round trips and input that must be refused.
 */
#include "gui/scripted/Script.h"

#include <gtest/gtest.h>

#include "gui/scripted/ScriptText.h"

namespace {

TEST(Script, QueuesValuesPerKeyInOrder) {
  Script script;
  std::vector<Script::Error> errors;
  script.Parse(
      "# a login that starts over once\n"
      "\n"
      "user: alice\n"
      "  user:   bob   \r\n"
      "code: \"  12 34\\t\"\n"
      "save_path: /tmp/a file.pdf\n"
      "save_path:\n"
      "proxy_password: p:w\"d\n"
      "progress_timeout_ms: 10\n"
      "progress_timeout_ms: 250\n",
      &errors);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(script.Take("user"), "alice");
  // The blanks around key and value and the '\r' are gone.
  EXPECT_EQ(script.Take("user"), "bob");
  EXPECT_EQ(script.Take("user"), std::nullopt);
  // The quotes keep the leading blanks, and the two characters \t of the script have become one
  // tab.
  EXPECT_EQ(script.Take("code"), "  12 34\t");
  EXPECT_EQ(script.Take("save_path"), "/tmp/a file.pdf");
  EXPECT_EQ(script.Take("save_path"), "");  // an empty answer (the dialog is cancelled)
  // The second colon and the inner quote are plain text here, as the value doesn't start with a
  // quote.
  EXPECT_EQ(script.Take("proxy_password"), "p:w\"d");
  EXPECT_EQ(script.Setting("progress_timeout_ms"), "250");
  EXPECT_EQ(script.Setting("progress_timeout_ms"), "250");  // settings are not used up
  EXPECT_EQ(script.Take("device"), std::nullopt);
}

TEST(Script, ReportsBadLinesWithTheirNumbersAndKeepsTheRest) {
  Script script;
  std::vector<Script::Error> errors;
  script.Parse(
      "usr: typo\n"
      "no colon here\n"
      "error_result: maybe\n"
      "oob_type: pigeon\n"
      "code: \"open\n"
      "event: soon\n"
      "progress_timeout_ms: -5\n"
      "error_result: startover\n"
      "oob_type: sms\n",
      &errors);
  // This must stop the test on failure, because the lines below index seven entries.
  ASSERT_EQ(errors.size(), 7u);
  // The first seven lines are the bad ones, so entry i belongs to line i + 1.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(errors[i].line, i + 1) << errors[i].text;
  EXPECT_EQ(errors[0].text, "unknown key \"usr\"");
  EXPECT_EQ(script.Take("error_result"), "startover");
  EXPECT_EQ(script.Take("oob_type"), "sms");
  // The value without a closing quote was dropped whole, not queued as far as it went.
  EXPECT_EQ(script.Take("code"), std::nullopt);
}

TEST(ScriptText, QuotesAndUnquotesEveryByte) {
  std::string all;
  for (int byte = 0; byte < 256; ++byte) all.push_back(static_cast<char>(byte));
  const std::string quoted = Quote(all);
  EXPECT_EQ(quoted.find('\n'), std::string::npos);
  EXPECT_EQ(quoted.find('\x1b'), std::string::npos);
  const std::string withTail = quoted + " tail";
  std::string_view rest;
  EXPECT_EQ(Unquote(withTail, &rest), all);
  EXPECT_EQ(rest, " tail");
  EXPECT_EQ(Quote("Checking file manifest.\r\n"), "\"Checking file manifest.\\r\\n\"");
  EXPECT_EQ(Unquote("\"open", nullptr), std::nullopt);
  EXPECT_EQ(Unquote("\"bad \\q\"", nullptr), std::nullopt);
  // The closing quote sits where the second hex digit has to be.
  EXPECT_EQ(Unquote("\"bad \\x4\"", nullptr), std::nullopt);
}

TEST(ScriptText, ResultWords) {
  for (const LaunchResult result : {LAUNCH_FAIL, LAUNCH_SUCCESS, LAUNCH_EXIT, LAUNCH_STARTOVER,
                                    LAUNCH_ERROR, LAUNCH_RESENDOOB}) {
    EXPECT_EQ(ParseResultWord(ResultWord(result)), result);
  }
  EXPECT_EQ(ParseResultWord("resend"), LAUNCH_RESENDOOB);
  EXPECT_EQ(ParseResultWord("EXIT"), std::nullopt);
  EXPECT_STREQ(ResultWord(static_cast<LaunchResult>(9)), "unknown");
}

}  // namespace
