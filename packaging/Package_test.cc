// The Debian package built by cpack from the install rules, unpacked into a scratch root and
// run from there.
#include <gtest/gtest.h>

#include <filesystem>

#include "BuildConfig.h"
#include "net/testing/TempDir.h"
#include "tests/e2e/ClientProcess.h"

namespace {

namespace fs = std::filesystem;

TEST(PackageTest, TheDebInstallsAndRuns) {
  TempDir work;
  const ProcessResult built = RunProcess(
      CPACK_PATH,
      {"-G", "DEB", "--config", BQ_BUILD_DIR "/CPackConfig.cmake", "-B", work.Path("out")},
      work.path(), {}, 600);
  ASSERT_EQ(built.exitStatus, 0) << built.output;
  std::string deb;
  for (const fs::directory_entry& entry : fs::directory_iterator(work.Path("out"))) {
    if (entry.path().extension() == ".deb") deb = entry.path();
  }
  ASSERT_FALSE(deb.empty()) << built.output;
  EXPECT_EQ(fs::path(deb).filename().string().rfind(std::string("bqcli_") + BQ_RELEASE + "_", 0),
            0u)
      << deb;

  const ProcessResult fields = RunProcess("/usr/bin/dpkg-deb", {"-f", deb}, work.path(), {});
  ASSERT_EQ(fields.exitStatus, 0) << fields.output;
  const std::string lines[] = {"Package: bqcli\n", std::string("Version: ") + BQ_RELEASE + "\n",
                               "Section: net\n",
                               "Maintainer: bqcli developers <bqcli@brisolt.test>\n"};
  for (const std::string& line : lines) {
    EXPECT_NE(fields.output.find(line), std::string::npos) << line << fields.output;
  }
  // The dependencies come from the libraries the binaries link.
  for (const char* library : {"libssl3", "libprotobuf", "libpocofoundation", "libc6"}) {
    EXPECT_NE(fields.output.find(library), std::string::npos) << library << fields.output;
  }

  const ProcessResult unpacked =
      RunProcess("/usr/bin/dpkg-deb", {"-x", deb, work.Path("root")}, work.path(), {});
  ASSERT_EQ(unpacked.exitStatus, 0) << unpacked.output;
  EXPECT_TRUE(fs::is_regular_file(work.Path("root/usr/lib/bqcli/screens.so")));
  EXPECT_TRUE(fs::is_regular_file(work.Path("root/usr/share/man/man1/bqcli.1.gz")));

  fs::create_directory(work.Path("home"));
  const ProcessResult version = RunProcess("/usr/bin/env",
                                           {"-u", "XDG_DATA_HOME", "HOME=" + work.Path("home"),
                                            work.Path("root/usr/bin/bqcli"), "--version"},
                                           work.path(), {});
  ASSERT_EQ(version.exitStatus, 0) << version.output;
  EXPECT_EQ(version.output, std::string(CLIENT_VERSION_STRING) + "\n");
  EXPECT_TRUE(fs::is_regular_file(work.Path("home/.local/share/bqcli/bqcli")));
}

}  // namespace
