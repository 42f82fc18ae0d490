// The client's own files: the rule for server-given names, the seeded hash, and installs that
// keep the old file whatever step fails.
#include "session/InstallFile.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "log/testing/LogCapture.h"
#include "session/FileHash.h"
#include "session/Handshake.h"
#include "session/ServerNames.h"
#include "session/testing/InstallFolder.h"

namespace {

// Checks the name rule, the sibling naming, the kernel release parser and the seeded hash as plain
// functions, then runs installs on real files in a scratch folder. The install tests share a
// fixture whose log capture, folder and run context are built anew for each test. They put an old
// file in place, install over it, and then compare the disk, the captured log and the pending
// error. Failures come from real obstacles, such as a folder on a needed name, a file size limit
// or a read-only folder. Paths such as "./plugins/lib.so" are relative, so the scratch folder has
// to be the working directory.
TEST(ServerNames, NamesStayInsideTheirFolder) {
  // Components are compared whole, so "..x" passes while ".." fails. The name with a NUL needs its
  // explicit length 3: built from the bare literal it would end at the NUL and be the allowed name
  // "a".
  const struct {
    std::string name;
    bool allowed;
  } cases[] = {
      {"libbqdisplay.so", true},
      {"a/b.so", true},
      {"lib.so.1", true},
      {"..x", true},
      {"../x", false},
      {"/etc/x", false},
      {"a/../../x", false},
      {"a//b", false},
      {"a/", false},
      {"", false},
      {"..", false},
      {"./x", false},
      {std::string("a\0b", 3), false},
      {"a\nb", false},
      {"a\x7f", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsNameInsideFolder(c.name), c.allowed) << '"' << c.name << '"';
  }
}

TEST(InstallFile, SiblingNamesGoBeforeTheExtension) {
  EXPECT_EQ(SiblingPath("./bqcli", "_tmp"), "./bqcli_tmp");
  EXPECT_EQ(SiblingPath("./bqcli", "_prev"), "./bqcli_prev");
  // Only the last dot counts: "lib.so.1" has the extension ".1", so the suffix lands after
  // "lib.so".
  EXPECT_EQ(SiblingPath("./plugins/lib.so.1", "_tmp"), "./plugins/lib.so_tmp.1");
  EXPECT_EQ(SiblingPath("./plugins/lib.so.1", "_prev"), "./plugins/lib.so_prev.1");
  // A dot in a folder's name starts no extension, so the suffix goes to the end and not into
  // "a.d".
  EXPECT_EQ(SiblingPath("./plugins/a.d/lib", "_tmp"), "./plugins/a.d/lib_tmp");
}

TEST(Handshake, OsVersionFromTheKernelRelease) {
  const struct {
    std::string release;
    // Empty means not found, which a plain 0 could not tell from a real version number. The rows
    // expect a number to count only when a dot follows it: "4.9" gives 4 and no minor, "6" gives
    // neither.
    std::optional<int> major, minor;
  } cases[] = {
      {"3.16.0-4-686", 3, 16},   {"2.6.32", 2, 6},         {"10.2.1", 10, 2},
      {"5.10.0-8-amd64", 5, 10}, {"4.9", 4, std::nullopt}, {"6", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const OsVersion v = ParseOsVersion(c.release);
    EXPECT_EQ(v.major, c.major) << c.release;
    EXPECT_EQ(v.minor, c.minor) << c.release;
  }
}

// The reference value, hashed in one call over the joined bytes, so it does not depend on how the
// file is read in blocks. The result is built with its length because a digest may contain NUL
// bytes.
std::string Sha256(const std::string& bytes) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

TEST(GenerateFileHash, HashesExactly32SeedBytesThenTheFile) {
  InstallFolder folder;
  RunContext run;
  const std::string body(40000, 'x');  // more than two read blocks
  folder.dir().Write("f", body);
  folder.dir().Write("empty", "");
  const std::string seed32(32, 's');
  const struct {
    // Seeds are brought to 32 bytes before the file's bytes follow: "short" gets 27 NULs after its
    // 5 characters, and "ignored" is cut off as bytes 33 to 39.
    std::string file, seed, expected;
  } cases[] = {
      {"f", seed32, Sha256(seed32 + body)},
      {"empty", seed32, Sha256(seed32)},
      {"f", "short", Sha256(std::string("short") + std::string(27, '\0') + body)},
      {"f", seed32 + "ignored", Sha256(seed32 + body)},
      {"f", "", Sha256(std::string(32, '\0') + body)},
  };
  for (const auto& c : cases) {
    uint8_t digest[FILE_HASH_BYTES];
    // Fatal on failure, since the digest is uninitialized and the comparison below would read it.
    ASSERT_TRUE(GenerateFileHash(run, "./" + c.file, digest, c.seed));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(digest), FILE_HASH_BYTES), c.expected)
        << c.file << " seed of " << c.seed.size();
  }
  uint8_t digest[FILE_HASH_BYTES];
  EXPECT_FALSE(GenerateFileHash(run, "./missing", digest, seed32));
  EXPECT_FALSE(GenerateFileHash(run, "./plugins", digest, seed32));  // a folder
}

class InstallTest : public ::testing::Test {
 protected:
  bool Install(const std::string& name, const std::string& contents, const char* folder,
               const SignatureReport& report = SignatureReport()) {
    return InstallFile(run_, name, contents, folder, report);
  }
  // A folder that cannot be removed as a file name can.
  void MakeFolderWithFile(const std::string& name) {
    std::filesystem::create_directories(folder_.dir().Path(name));
    // The file inside keeps the folder from being empty, so neither unlink nor rmdir can free the
    // name.
    folder_.dir().Write(name + "/keep", "k");
  }
  mode_t Mode(const std::string& name) {
    // Zeroed so that a missing file yields mode 0, which matches no expected mode.
    struct stat info {};
    stat(folder_.dir().Path(name).c_str(), &info);
    return info.st_mode & 07777;
  }

  // Declared first and so destroyed last: it is there while the folder and the run context are
  // built and torn down.
  LogCapture capture_;
  InstallFolder folder_;
  RunContext run_;
};

TEST_F(InstallTest, ReplacesAFileAndKeepsTheOldOneAsBackup) {
  folder_.dir().Write("plugins/lib.so.1", "old");
  std::string reportedTemp, reportedContents;
  // The callback copies what it sees, because the temporary name is gone once the install returns.
  // Its result decides whether the install goes on, so a wrong name would fail this assertion.
  ASSERT_TRUE(Install("lib.so.1", "new", PLUGINS_FOLDER,
                      [&](const std::string& name, const std::string& temp) {
                        reportedTemp = temp;
                        reportedContents = folder_.Read(temp);
                        return name == "lib.so.1";
                      }));
  EXPECT_EQ(reportedTemp, "./plugins/lib.so_tmp.1");
  EXPECT_EQ(reportedContents, "new");  // reported whole, before it moved into place
  EXPECT_EQ(folder_.Read("plugins/lib.so.1"), "new");
  EXPECT_EQ(folder_.Read("plugins/lib.so_prev.1"), "old");
  EXPECT_EQ(folder_.TempFilesLeft(), "");
  EXPECT_EQ(run_.error.Snapshot().message, "The Brisolt client has been updated.");
  EXPECT_TRUE(run_.error.ClientUpdated());
  EXPECT_TRUE(capture_.Contains(" INFO: Successfully replaced file: lib.so.1\n"));
}

TEST_F(InstallTest, NewFilesNestedNamesAndModes) {
  ASSERT_TRUE(Install("bqcli", "#!client", CLIENT_FOLDER));
  // 0744 is the 0644 of an ordinary file plus execute permission for the owner.
  EXPECT_EQ(Mode("bqcli"), 0744u);
  EXPECT_TRUE(
      capture_.Contains(" INFO: Setting user executable permissions on client download.\n"));
  // Drops the update notice of the client install, so that the IsPending check below speaks for
  // the certificate alone.
  run_.ClearError();
  ASSERT_TRUE(InstallCertFile(run_, "specific_client.pem", "KEY", SignatureReport()));
  EXPECT_EQ(Mode("specific_client.pem"), 0600u);
  EXPECT_FALSE(run_.error.IsPending());  // the certificate is no client update
  ASSERT_TRUE(
      InstallTransferredFile(run_, "a/b.so", "nested", /*intoPlugins=*/true, SignatureReport()));
  EXPECT_EQ(folder_.Read("plugins/a/b.so"), "nested");
  EXPECT_EQ(Mode("plugins/a/b.so"), 0644u);
  EXPECT_EQ(folder_.TempFilesLeft(), "");
}

// Every refused or failed install leaves the old file and no temporary file.
TEST_F(InstallTest, FailuresLeaveTheOldFileInPlace) {
  // An absolute path, so the "leading slash" row would really create a file here if its name were
  // accepted.
  const std::string outside = folder_.dir().Path("outside");
  std::filesystem::create_directories(outside);
  const struct {
    std::string what, name, contents, errorLine;
    std::function<void()> prepare;
    bool pendingError;
  } cases[] = {
      {"leading slash", outside + "/x", "x", "Refusing file name", [] {}, true},
      {"parent", "../x", "x", "Refusing file name", [] {}, true},
      {"nested parent", "a/../../x", "x", "Refusing file name", [] {}, true},
      {"empty component", "a//b", "x", "Refusing file name", [] {}, true},
      {"empty executable", "bqcli", "", "Refusing an empty client executable.", [] {}, true},
      {"temp name taken by a folder", "lib.so", "new", "Could not open file ./plugins/lib_tmp.so",
       [&] { MakeFolderWithFile("plugins/lib_tmp.so"); }, true},
      {"target is a folder", "dir.so", "new", "Failed to rename ./plugins/dir.so to",
       [&] { std::filesystem::create_directories(folder_.dir().Path("plugins/dir.so")); }, true},
      {"backup name taken by a folder", "lib2.so", "new", "Failed to rename ./plugins/lib2.so to",
       [&] { MakeFolderWithFile("plugins/lib2_prev.so"); }, true},
      {"report refused", "lib3.so", "new", "", [] {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run_.ClearError();
    // Written again for each row, before prepare() adds that row's obstacle, so no row depends on
    // what an earlier one left.
    folder_.dir().Write("plugins/lib.so", "old");
    folder_.dir().Write("plugins/lib2.so", "old");
    folder_.dir().Write("plugins/lib3.so", "old");
    c.prepare();
    // The capture grows over all rows. Only the text after this point is searched, or the first
    // row's "Refusing file name" would satisfy the later ones.
    const std::string before = capture_.Text();
    // The report refuses lib3.so alone. By then its temporary file has been written, so that row
    // also checks the clean-up after a refusal.
    EXPECT_FALSE(
        Install(c.name, c.contents, PLUGINS_FOLDER,
                [&c](const std::string&, const std::string&) { return c.name != "lib3.so"; }));
    const std::string lines = capture_.Text().substr(before.size());
    if (!c.errorLine.empty()) {
      EXPECT_NE(lines.find(" ERROR: " + c.errorLine), std::string::npos) << lines;
    }
    // A refused report is the one failure that leaves no pending error.
    EXPECT_EQ(run_.error.IsPending(), c.pendingError);
    if (c.pendingError) {
      EXPECT_EQ(run_.error.Snapshot().message, "Brisolt client failed to update a file.");
    }
    EXPECT_EQ(folder_.Read("plugins/lib.so"), "old");
    EXPECT_EQ(folder_.Read("plugins/lib2.so"), "old");
    EXPECT_EQ(folder_.Read("plugins/lib3.so"), "old");
    // In the "temp name" row the obstacle itself bears a temporary name, so it is expected in the
    // list, followed by a space.
    EXPECT_EQ(folder_.TempFilesLeft(),
              c.what.find("temp name") == 0 ? folder_.dir().Path("plugins/lib_tmp.so") + " " : "");
    // Both "../x" and "a/../../x" lead from plugins to this path.
    EXPECT_FALSE(std::filesystem::exists(folder_.dir().Path("x")));
    EXPECT_FALSE(std::filesystem::exists(outside + "/x"));
    // These folders hold a file, hence remove_all. Left behind, lib_tmp.so would show up among the
    // temporary files of the next rows.
    std::filesystem::remove_all(folder_.dir().Path("plugins/lib_tmp.so"));
    std::filesystem::remove_all(folder_.dir().Path("plugins/lib2_prev.so"));
  }
}

// A disk that fills up while the file is written: the write falls short.
TEST_F(InstallTest, AFullWriteKeepsTheOldFile) {
  folder_.dir().Write("plugins/lib.so", "old");
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore {
  }, previous{};
  // By default SIGXFSZ ends the process, which would take the whole test run with it.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &previous);  // the write then fails with EFBIG
  struct rlimit small = saved;
  // Only the soft limit is lowered, so it can be raised again without privileges. The 100000 bytes
  // pass 4096 and the write falls short.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // Kept and checked later: the limit holds for the whole process, so it is lifted before anything
  // else is written.
  const bool installed = Install("lib.so", std::string(100000, 'n'), PLUGINS_FOLDER);
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_FALSE(installed);
  EXPECT_TRUE(capture_.Contains(
      " ERROR: Failed to write entire file ./plugins/lib_tmp.so to disk.  Aborting.\n"));
  EXPECT_EQ(folder_.Read("plugins/lib.so"), "old");
  EXPECT_EQ(folder_.TempFilesLeft(), "");
  // Set after a failed install too, so this flag does not tell success from failure; the message
  // does.
  EXPECT_TRUE(run_.error.ClientUpdated());
}

// The private key is never readable by others, not even half written: a process that ends
// in the middle of the write (here by the file size limit) leaves the temporary file with the
// mode it was made with.
TEST_F(InstallTest, TheKeyIsPrivateWhileItIsWritten) {
  // The signal is meant to kill the writer, so the install runs in a child and the parent inspects
  // what is left.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // With this mask a file created with the usual 0666 would come out as 0644, so a key readable
    // by others would show.
    umask(022);
    // An ignored signal is inherited through fork; the write would then merely fail and the
    // temporary file could be cleaned up.
    signal(SIGXFSZ, SIG_DFL);
    struct rlimit small {};
    small.rlim_cur = small.rlim_max = 4096;
    setrlimit(RLIMIT_FSIZE, &small);
    InstallCertFile(run_, CLIENT_CERTIFICATE_NAME, std::string(100000, 'k'), SignatureReport());
    _exit(0);  // not reached: the write past the limit ends the process
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A normal exit would mean the write was never cut off, and the mode check below would prove
  // nothing.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  const std::string temp = SiblingPath(CLIENT_CERTIFICATE_NAME, "_tmp");
  ASSERT_TRUE(std::filesystem::exists(folder_.dir().Path(temp)));
  EXPECT_EQ(Mode(temp), 0600u);
}

// A temporary name that an earlier run left as a link is removed, never followed.
TEST_F(InstallTest, AnOldTemporaryLinkIsNotFollowed) {
  folder_.dir().Write("victim", "untouched");
  std::filesystem::create_symlink(folder_.dir().Path("victim"),
                                  folder_.dir().Path("plugins/lib_tmp.so"));
  ASSERT_TRUE(Install("lib.so", "new", PLUGINS_FOLDER));
  // Opening the link for writing would have put "new" into this file.
  EXPECT_EQ(folder_.Read("victim"), "untouched");
  EXPECT_EQ(folder_.Read("plugins/lib.so"), "new");
}

// Where the folder cannot be written the temporary file cannot be made. Root writes anyway,
// so this case needs an ordinary user.
TEST_F(InstallTest, AReadOnlyFolderKeepsTheOldFile) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  folder_.dir().Write("plugins/lib.so", "old");
  // Without write permission on the folder no entry can be created or renamed in it, while the old
  // file stays readable.
  ASSERT_EQ(chmod(folder_.dir().Path("plugins").c_str(), 0555), 0);
  EXPECT_FALSE(Install("lib.so", "new", PLUGINS_FOLDER));
  // Restored before the checks, so that the folder's contents can be removed again at the end.
  chmod(folder_.dir().Path("plugins").c_str(), 0755);
  EXPECT_TRUE(capture_.Contains(" ERROR: Could not open file ./plugins/lib_tmp.so for writing."));
  EXPECT_EQ(folder_.Read("plugins/lib.so"), "old");
  EXPECT_EQ(folder_.TempFilesLeft(), "");
}

}  // namespace
