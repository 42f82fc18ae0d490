// The configuration reader: the demo configuration, bad values, names leaving their folders.
#include "server/ServerConfig.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "net/testing/TempDir.h"
#include "server/SafePath.h"

namespace {

// The demo configuration in a folder of its own, completed as scripts/demo.sh completes it.
void PrepareDemo(const TempDir& dir) {
  // Works on a copy because loading may make folders beside the configuration.
  std::filesystem::copy(BQ_SERVER_DEMO_DIR, dir.path(), std::filesystem::copy_options::recursive);
  std::filesystem::create_directories(dir.Path("plugins"));
  std::filesystem::create_directories(dir.Path("uploads"));
  std::filesystem::create_directories(dir.Path("upgrade"));
  // The reader insists that the client executable and the upgrade file exist. Their contents do
  // not matter here, since it only calls stat on them.
  dir.Write("client-files/bqcli", "client");
  dir.Write("upgrade/bqcli", "newer client");
}

// Covers values taken as written as well as paths that the reader turns into full ones.
TEST(ServerConfig, ReadsTheDemoConfiguration) {
  TempDir dir;
  PrepareDemo(dir);
  ServerConfig config;
  std::string error;
  ASSERT_TRUE(LoadServerConfig(dir.Path("bqserver.json"), &config, &error)) << error;
  EXPECT_EQ(config.launchPort, 47443);
  EXPECT_EQ(config.listenSessionPort, 47445);
  EXPECT_EQ(config.sessionPort, 47445);
  // ASSERT and not EXPECT, because the lines below index into the vector and must not run when it
  // is shorter.
  ASSERT_EQ(config.users.size(), 4u);
  EXPECT_EQ(config.users[0].name, "demo");
  EXPECT_TRUE(config.users[0].oobRequired);
  ASSERT_EQ(config.users[0].devices.size(), 2u);
  // 1 is voice and 2 is text, in the order the file lists them.
  EXPECT_EQ(config.users[0].devices[0].kinds, (std::vector<int>{1, 2}));
  EXPECT_TRUE(config.users[3].locked);
  ASSERT_EQ(config.plugins.size(), 2u);
  EXPECT_EQ(config.plugins[0].capabilityType, 16);
  EXPECT_EQ(config.plugins[0].filename, "libbqdisplay.so");
  EXPECT_EQ(config.plugins[1].capabilityType, 13);
  EXPECT_EQ(config.plugins[1].filename, "libbqaudio.so");
  // The upgrade is resolved from the configuration's own folder, whereas clientExecutable below is
  // resolved from the client files folder.
  EXPECT_EQ(config.upgradeFile, dir.Path("upgrade/bqcli"));
  EXPECT_EQ(config.upgradeTimes, 1);
  EXPECT_EQ(config.clientExecutable, dir.Path("client-files/bqcli"));
  EXPECT_EQ(config.displays.at(0), "echo");
  EXPECT_EQ(config.displays.at(1), "generate:10");
  EXPECT_EQ(config.audio, "tone:440");
  // The socket does not exist at this point; only its relative name has been joined to the folder.
  EXPECT_EQ(config.controlSocket, dir.Path("bqserver.sock"));
}

// The folders the service fills or serves are made when a fresh configuration names them.
TEST(ServerConfig, MakesMissingFoldersItFillsOrServes) {
  // The folder starts empty but for config.json, so the three folders found afterwards were made
  // by the load.
  TempDir dir;
  dir.Write("config.json", R"({"session": {"plugins": "plugins"},
                               "console": {"downloads": "downloads", "uploads": "uploads"}})");
  ServerConfig config;
  std::string error;
  ASSERT_TRUE(LoadServerConfig(dir.Path("config.json"), &config, &error)) << error;
  for (const char* name : {"plugins", "downloads", "uploads"}) {
    struct stat info {};
    EXPECT_EQ(stat(dir.Path(name).c_str(), &info), 0) << name;
    EXPECT_TRUE(S_ISDIR(info.st_mode)) << name;
  }
  EXPECT_EQ(config.pluginsFolder, dir.Path("plugins"));
  EXPECT_EQ(config.uploadsFolder, dir.Path("uploads"));

  // One that cannot be made is named.
  dir.Write("file", "not a folder");
  // The parent is a regular file, so mkdir fails whatever rights the test runs with. The same
  // config object can be used again because each load resets it first.
  dir.Write("config.json", R"({"console": {"uploads": "file/uploads"}})");
  EXPECT_FALSE(LoadServerConfig(dir.Path("config.json"), &config, &error));
  EXPECT_NE(error.find("\"uploads\": cannot make the folder "), std::string::npos) << error;
}

// Each case holds one mistake and a part of the expected message. The first two reasons are Poco's
// wording, the rest the reader's own.
TEST(ServerConfig, RefusesBadFilesWithOneLine) {
  struct Case {
    const char* json;
    const char* reason;
  };
  // Names that leave their folder are refused before the disk is consulted, so these cases do not
  // depend on whether /etc/passwd or ../x.so exists. The "feed" fault has no action either, but
  // its conversation is checked first and decides the message.
  const Case cases[] = {
      {"{", "JSON Exception"},
      {"[1]", "Bad cast"},
      {R"({"launch": {"port": 70000}})", "\"port\" is not a port"},
      {R"({"launch": {"port": "x"}})", "\"port\" has the wrong type"},
      {R"({"launch": {"clientFiles": "../etc"}})", "\"clientFiles\" leaves the configuration"},
      {R"({"launch": {"clientFiles": "nothere"}})", "\"clientFiles\": no folder"},
      {R"({"session": {"upgrade": {"file": "../../bin/sh"}}})", "leaves its folder"},
      {R"({"session": {"audio": "/etc/passwd"}})", "leaves its folder"},
      {R"({"session": {"pluginList": [{"type": 16, "file": "../x.so"}]}})", "not a name"},
      {R"({"session": {"displays": {"0": "vnc"}}})", "is not echo"},
      {R"({"users": [{"name": "a", "devices": [{"name": "p", "kinds": ["fax"]}]}]})",
       "device kind \"fax\""},
      {R"({"faults": [{"conversation": "feed"}]})", "must be launch or session"},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so that nothing from an earlier one can satisfy a path check.
    TempDir dir;
    dir.Write("config.json", c.json);
    ServerConfig config;
    std::string error;
    EXPECT_FALSE(LoadServerConfig(dir.Path("config.json"), &config, &error)) << c.json;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.json << " gave " << error;
  }
}

// "anything" would fail as a port if the section were read, so success shows that it is skipped,
// and launch port 1 shows that the other sections still count.
TEST(ServerConfig, IgnoresTheFeedSection) {
  TempDir dir;
  dir.Write("config.json", R"({"feed": {"port": "anything", "x": [1]}, "launch": {"port": 1}})");
  ServerConfig config;
  std::string error;
  ASSERT_TRUE(LoadServerConfig(dir.Path("config.json"), &config, &error)) << error;
  EXPECT_EQ(config.launchPort, 1);
}

// The folder /f need not exist, since both functions work on text only. "sub/../../a" is refused
// at its first "..", and the name is never normalised: even "./a", which stays inside, gives an
// empty result.
TEST(SafePath, KeepsNamesInsideTheirFolder) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.so", "/f/a.so"},
      {"sub/a.so", "/f/sub/a.so"},
      {"../a", ""},
      {"/etc/passwd", ""},
      {"sub/../../a", ""},
      {"./a", ""},
      {"", ""},
      {"a/", ""},
      {"a//b", ""},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(PathInside("/f", name), expected) << name;
  // Both separators are cut on any platform, because the path comes from the client's system.
  EXPECT_EQ(BaseName("C:\\x\\report.pdf"), "report.pdf");
  EXPECT_EQ(BaseName("/home/u/report.pdf"), "report.pdf");
  // The last component is "..", which names a folder and not a file, so nothing usable is left.
  EXPECT_EQ(BaseName("/home/u/.."), "");
}

}  // namespace
