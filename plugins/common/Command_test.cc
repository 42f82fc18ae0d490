/*
 * Checks substitution, splitting and PATH lookup against literal expectations. The splitting tests
 * are tables of inputs run through one loop, while the lookup test builds a scratch directory and
 * points PATH at it. Environment variables and the working directory belong to the whole process,
 * so the tests that change them put them back at their end.
 */
#include "common/Command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace bqplugin {
namespace {

TEST(Command, ReplacesEveryPlaceholder) {
  EXPECT_EQ(ReplacePlaceholders("viewer {host}::{port} --listen={port}", "127.0.0.1", "5901"),
            "viewer 127.0.0.1::5901 --listen=5901");
  EXPECT_EQ(ReplacePlaceholders("sh -c 'nc {host} {port}'", "127.0.0.1", "7"),
            "sh -c 'nc 127.0.0.1 7'");
  // Matching is exact and case-sensitive, so near misses stay in the text untouched.
  EXPECT_EQ(ReplacePlaceholders("{Port} {hos}", "h", "p"), "{Port} {hos}");
}

TEST(Command, SplitsLikeAShellWithoutRunningOne) {
  setenv("BQ_COMMAND_TEST_VALUE", "two words", 1);
  struct Case {
    const char* command;
    std::vector<std::string> words;
  };
  // The last three rows differ only in quoting: the bare variable splits into two words, double
  // quotes keep its value as one, and single quotes stop the expansion.
  const Case cases[] = {
      {"aplay -q -f cd", {"aplay", "-q", "-f", "cd"}},
      {"  padded\targs  ", {"padded", "args"}},
      {"sh -c 'exec cat > \"/tmp/a b\"'", {"sh", "-c", "exec cat > \"/tmp/a b\""}},
      {"say \"it's\" back\\ slash", {"say", "it's", "back slash"}},
      {"echo $BQ_COMMAND_TEST_VALUE", {"echo", "two", "words"}},
      {"echo \"$BQ_COMMAND_TEST_VALUE\"", {"echo", "two words"}},
      {"echo '$BQ_COMMAND_TEST_VALUE'", {"echo", "$BQ_COMMAND_TEST_VALUE"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words;
    std::string error;
    EXPECT_TRUE(SplitCommand(c.command, &words, &error)) << c.command << ": " << error;
    EXPECT_EQ(words, c.words) << c.command;
  }
  unsetenv("BQ_COMMAND_TEST_VALUE");
}

TEST(Command, RefusesWhatOnlyAShellCouldRun) {
  struct Case {
    const char* command;
    const char* error;
  };
  const Case cases[] = {
      {"", "the command is empty"},
      {"   ", "the command is empty"},
      {"aplay | tee copy", "unquoted |"},
      {"cat > file", "unquoted |"},
      {"player; rm -rf x", "unquoted |"},
      {"echo $(id)", "command substitution is not allowed"},
      {"echo `id`", "command substitution is not allowed"},
      {"echo $BQ_COMMAND_TEST_UNDEFINED", "undefined variable"},
      {"echo 'open", "quotes do not match"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = {"stale"};
    std::string error;
    EXPECT_FALSE(SplitCommand(c.command, &words, &error)) << c.command;
    // A substring is enough because one message covers all refused operators: its list starts with
    // "unquoted |", so the rows with > and ; match it as well.
    EXPECT_NE(error.find(c.error), std::string::npos) << c.command << ": " << error;
  }
}

TEST(Command, FindsExecutablesOnThePathOnly) {
  char directory[] = "/tmp/bqpathXXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  const std::string dir = directory;
  std::ofstream(dir + "/runnable") << "#!/bin/sh\n";
  // The temporary stream has already closed the file at the end of its statement; only the execute
  // permission is added here, which "plain" never gets.
  chmod((dir + "/runnable").c_str(), 0755);
  std::ofstream(dir + "/plain") << "data\n";
  // Mode 0755 gives the folder execute permission, so only the regular-file check can reject it.
  mkdir((dir + "/folder").c_str(), 0755);

  const char* saved = getenv("PATH");
  // Copied into a string because the pointer from getenv may no longer be valid once setenv
  // changes PATH.
  const std::string savedPath = saved != nullptr ? saved : "";
  // The missing directory and the empty entry come first, so finding "runnable" also shows that
  // the search carries on past both.
  setenv("PATH", ("/nonexistent::" + dir).c_str(), 1);
  EXPECT_EQ(FindOnPath("runnable"), dir + "/runnable");
  EXPECT_EQ(FindOnPath("plain"), "");   // not executable
  EXPECT_EQ(FindOnPath("folder"), "");  // not a file
  EXPECT_EQ(FindOnPath("missing"), "");
  EXPECT_EQ(FindOnPath("./relative/prog"), "./relative/prog");  // a path is taken as it is
  // An empty PATH entry would mean the current directory, which is never searched.
  char savedDirectory[4096];
  ASSERT_NE(getcwd(savedDirectory, sizeof savedDirectory), nullptr);
  // The working directory now holds an executable "runnable", so the lookup below would succeed if
  // the leading empty entry were searched.
  ASSERT_EQ(chdir(directory), 0);
  setenv("PATH", ":/nonexistent", 1);
  EXPECT_EQ(FindOnPath("runnable"), "");
  ASSERT_EQ(chdir(savedDirectory), 0);
  setenv("PATH", savedPath.c_str(), 1);

  // rmdir removes only empty directories, so the contents go first.
  unlink((dir + "/runnable").c_str());
  unlink((dir + "/plain").c_str());
  rmdir((dir + "/folder").c_str());
  rmdir(directory);
}

}  // namespace
}  // namespace bqplugin
