/*
 * Checks chunked downloads, print jobs and uploads against real files in a temporary directory.
 * The transfer tests get an object from one of the three factories, push chunks with Feed or
 * AddData or pull them with GetData, then compare the disk and the captured log with what is
 * expected. Download sizes lie on both sides of MEMORY_LIMIT_BYTES because the two kinds of
 * storage touch the temporary name at different moments: on disk when the transfer is created, in
 * memory only inside Finish. Several tests reset the transfer before they look at the directory,
 * since the destructor removes files too.
 */
#include "transfer/BinaryFileTransfer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <sstream>

#include "log/testing/LogCapture.h"
#include "net/testing/TempDir.h"

namespace {

namespace fs = std::filesystem;

// The same size and seed give the same bytes on every run, so a failure can be repeated. Unlike a
// constant fill, such data shows a chunk that was lost, doubled or written at the wrong place.
std::string RandomBytes(size_t size, unsigned seed = 1) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// A missing file reads as an empty string, just like an empty one, so a test that must tell them
// apart also asks fs::exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Feeds data to transfer in chunks of chunkSize; false when a chunk was refused.
bool Feed(BinaryFileTransfer& transfer, const std::string& data, size_t chunkSize) {
  for (size_t at = 0; at < data.size(); at += chunkSize) {
    // The last chunk is whatever remains: 3000000 bytes in chunks of 65536 make 45 full ones and a
    // last one of 50880. Empty data makes no call at all and counts as accepted.
    const size_t n = std::min(chunkSize, data.size() - at);
    if (!transfer.AddData(reinterpret_cast<const uint8_t*>(data.data()) + at, n)) return false;
  }
  return true;
}

TEST(TemporarySibling, InsertsBeforeTheLastDotOfTheFileName) {
  // Only a dot after the last slash counts. In "./bqcli" and "/home/u.d/README" the last dot
  // belongs to the directory part, so the suffix is appended; "lib.so.1" has two dots in its name
  // and is split at the second.
  const std::pair<const char*, const char*> cases[] = {
      {"./bqcli", "./bqcli_tmp"},
      {"./plugins/lib.so.1", "./plugins/lib.so_tmp.1"},
      {"/home/u/report.pdf", "/home/u/report_tmp.pdf"},
      {"/home/u.d/README", "/home/u.d/README_tmp"},
      {"name", "name_tmp"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(TemporarySibling(path), expected) << path;
}

// The largest in-memory download and the smallest on-disk one, each put in place complete.
TEST(BinaryFileTransfer, MemoryAndDiskDownloadsAtTheThreshold) {
  LogCapture capture;
  TempDir dir;
  for (const uint64_t size :
       {BinaryFileTransfer::MEMORY_LIMIT_BYTES, BinaryFileTransfer::MEMORY_LIMIT_BYTES + 1}) {
    const std::string path = dir.Path("file" + std::to_string(size) + ".bin");
    const std::string temporary = TemporarySibling(path);
    const std::string data = RandomBytes(size);
    auto download = BinaryFileTransfer::ForDownload(7, size, path, 0);
    // Strictly greater, as in ForDownload: 8388607 bytes still go to memory, 8388608 are the first
    // to go to disk.
    const bool onDisk = size > BinaryFileTransfer::MEMORY_LIMIT_BYTES;
    EXPECT_EQ(download->OnDisk(), onDisk);
    EXPECT_TRUE(capture.Contains(
        " INFO: File " + path +
        (onDisk ? " is large, streaming to disk.\n" : " is small, streaming to RAM.\n")));
    // The odd size halves to 4194303, which makes 255 full chunks and one of 16383. The second
    // half is taken from the same offset to the end, so rounding down loses no byte.
    ASSERT_TRUE(Feed(*download, data.substr(0, size / 2), 16384));
    // Half-way: an on-disk download grows in its temporary file, nothing is at the path yet.
    EXPECT_EQ(fs::exists(temporary), onDisk);
    if (onDisk) {
      // Half the file is 4 MiB, more than the 1 MiB stream buffer holds, so part of it must have
      // reached the file. The exact size depends on when the buffer is flushed and is not checked.
      EXPECT_GT(fs::file_size(temporary), 0u);  // less what is still buffered
    }
    EXPECT_FALSE(fs::exists(path));
    ASSERT_TRUE(Feed(*download, data.substr(size / 2), 16384));
    EXPECT_EQ(download->ReceivedBytes(), size);
    EXPECT_TRUE(download->Finish());
    // Destroying a finished download must leave its file in place, so the contents are read only
    // afterwards.
    download.reset();
    EXPECT_EQ(ReadFile(path), data);
    EXPECT_FALSE(fs::exists(temporary));
  }
}

TEST(BinaryFileTransfer, ChunkPastTheSizeIsRefusedWhole) {
  LogCapture capture;
  TempDir dir;
  auto download = BinaryFileTransfer::ForDownload(1, 10, dir.Path("a"), 0);
  const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_TRUE(download->AddData(bytes, 8));
  // With 8 of 10 bytes stored there is room for 2. The chunk of 3 is refused whole rather than
  // cut, and the position stays at 8.
  EXPECT_FALSE(download->AddData(bytes, 3));
  EXPECT_EQ(download->Position(), 8u);
  EXPECT_TRUE(capture.Contains(
      " ERROR: File data length 3 plus already written 8 exceeds file size of 10\n"));

  // An announced size of 0 takes no data, and an empty file is still written.
  auto empty = BinaryFileTransfer::ForDownload(2, 0, dir.Path("empty"), 0);
  // The buffer behind a size of 0 is one byte long, but the limit is the announced size, so even a
  // single byte is refused.
  EXPECT_FALSE(empty->AddData(bytes, 1));
  EXPECT_TRUE(empty->Finish());
  EXPECT_TRUE(fs::exists(dir.Path("empty")));
  EXPECT_EQ(fs::file_size(dir.Path("empty")), 0u);
}

// A download that ends short is never presented as complete, and a file the user chose to
// overwrite survives it.
TEST(BinaryFileTransfer, IncompleteDownloadsLeaveTheTargetAlone) {
  LogCapture capture;
  TempDir dir;
  for (const uint64_t size : {uint64_t{1000}, uint64_t{10000000}}) {
    const std::string path = dir.Path("kept.txt");
    // Written anew in each round, so that the disk round does not depend on what the memory round
    // left at the path.
    dir.Write("kept.txt", "the user's old file");
    auto download = BinaryFileTransfer::ForDownload(3, size, path, 0);
    ASSERT_TRUE(Feed(*download, RandomBytes(size / 3), 4096));
    // Feeding a third leaves 333 of 1000 and 3333333 of 10000000 bytes. In memory Finish gives up
    // before it creates a temporary file; on disk it closes the one it has and removes it.
    EXPECT_FALSE(download->Finish());
    download.reset();
    EXPECT_EQ(ReadFile(path), "the user's old file");
    EXPECT_FALSE(fs::exists(TemporarySibling(path)));
    EXPECT_TRUE(capture.Contains(" ERROR: File transfer 3 for " + path + " ended after " +
                                 std::to_string(size / 3) + " of " + std::to_string(size) +
                                 " bytes.  The incomplete file is not kept.\n"));
  }
}

TEST(BinaryFileTransfer, DestroyingAnUnfinishedDiskDownloadRemovesItsFile) {
  LogCapture capture;
  TempDir dir;
  const std::string path = dir.Path("big.iso");
  auto download = BinaryFileTransfer::ForDownload(4, 10000000, path, 0);
  ASSERT_TRUE(Feed(*download, RandomBytes(3000000), 65536));
  // Without this check the absence tested below could also mean that the file was never created.
  ASSERT_TRUE(fs::exists(TemporarySibling(path)));
  // No Finish came first, so the destructor itself closes the stream and unlinks the temporary
  // file.
  download.reset();
  EXPECT_FALSE(fs::exists(TemporarySibling(path)));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(
      capture.Contains(" INFO: File transfer was not completed when deleting.  Transferred 3000000 "
                       "of 10000000 for " +
                       path + "\n"));
  EXPECT_TRUE(
      capture.Contains(" INFO: Incomplete file " + TemporarySibling(path) + " was removed.\n"));
}

// Sizes are 64-bit: a download announced at 5 GiB is not cut to 1 GiB and reported complete.
TEST(BinaryFileTransfer, SizesBeyondFourGigabytesStayWhole) {
  LogCapture capture;
  TempDir dir;
  // 5368709120 bytes; the low 32 bits alone would be 1073741824, which is 1 GiB.
  const uint64_t size = 5ull << 30;
  auto download = BinaryFileTransfer::ForDownload(5, size, dir.Path("huge"), 0);
  EXPECT_EQ(download->TotalSize(), size);
  // The temporary file grows only with the data received, so the test writes 1 MiB and not the
  // announced 5 GiB.
  ASSERT_TRUE(Feed(*download, RandomBytes(1 << 20), 1 << 16));
  EXPECT_FALSE(download->Finish());
  EXPECT_FALSE(fs::exists(dir.Path("huge")));
}

// A regular file of this user under the temporary name is the leftover of a killed run: it is
// replaced, and the download completes, in memory and on disk alike.
TEST(BinaryFileTransfer, StaleTemporaryFileIsReplaced) {
  LogCapture capture;
  TempDir dir;
  for (const uint64_t size : {uint64_t{5000}, uint64_t{9000000}}) {
    const std::string path = dir.Path("movie" + std::to_string(size) + ".mkv");
    const std::string temporary = TemporarySibling(path);
    // The unnamed stream is destroyed at the end of the statement, so the file is written and
    // closed before the download meets it.
    std::ofstream(temporary) << "left by a killed run";
    const std::string data = RandomBytes(size);
    auto download = BinaryFileTransfer::ForDownload(6, size, path, 0);
    EXPECT_TRUE(download->CanReceive());
    ASSERT_TRUE(Feed(*download, data, 65536));
    EXPECT_TRUE(download->Finish()) << capture.Text();
    EXPECT_EQ(download->Failure(), "");
    EXPECT_EQ(ReadFile(path), data);
    EXPECT_FALSE(fs::exists(temporary));
    // Looked for only after Finish, because the download in memory does not meet the stale file
    // before then.
    EXPECT_TRUE(capture.Contains(" INFO: Removed the stale file " + temporary +
                                 " left by an earlier download.\n"));
  }
}

// Anything else under the temporary name is someone's: it is neither followed nor truncated
// nor removed, and the download fails with a line that names the temporary path.
TEST(BinaryFileTransfer, OtherEntriesInPlaceOfTheTemporaryNameAreLeftAlone) {
  struct Case {
    // Must match the wording Obstacle returns, since it is spliced into the expected log line
    // below.
    const char* kind;
    std::function<void(const std::string& temporary, const std::string& elsewhere)> make;
  };
  const Case cases[] = {
      {"a symbolic link",
       [](const std::string& temporary, const std::string& elsewhere) {
         fs::create_symlink(elsewhere, temporary);
       }},
      {"a directory",
       [](const std::string& temporary, const std::string&) { fs::create_directory(temporary); }},
      {"a special file",
       [](const std::string& temporary, const std::string&) {
         // A failed ASSERT inside a lambda leaves only the lambda, not the test that called it.
         ASSERT_EQ(mkfifo(temporary.c_str(), 0600), 0);
       }},
      {"another user's file",
       [](const std::string& temporary, const std::string&) {
         std::ofstream(temporary) << "not ours";
         ASSERT_EQ(chown(temporary.c_str(), 65534, 65534), 0);
       }},
  };
  for (const Case& c : cases) {
    if (std::string(c.kind) == "another user's file" && geteuid() != 0) continue;  // needs chown
    for (const uint64_t size : {uint64_t{5000}, uint64_t{9000000}}) {
      SCOPED_TRACE(std::string(c.kind) + ", " + std::to_string(size) + " bytes");
      // A new capture and directory for each round keep the log checks and leftovers of one case
      // out of the next.
      LogCapture capture;
      TempDir dir;
      const std::string path = dir.Path("movie.mkv");
      const std::string temporary = dir.Path("movie_tmp.mkv");
      const std::string elsewhere = dir.Path("elsewhere.txt");
      std::ofstream(elsewhere) << "not ours";
      c.make(temporary, elsewhere);
      // symlink_status looks at the link itself; following it would report the regular file it
      // points to.
      const fs::file_status before = fs::symlink_status(temporary);

      auto download = BinaryFileTransfer::ForDownload(6, size, path, 0);
      const bool onDisk = size > BinaryFileTransfer::MEMORY_LIMIT_BYTES;
      // The disk download has already failed to create its file here. The one in memory has not
      // touched the temporary name yet, so it takes all the data and fails only in Finish.
      EXPECT_EQ(download->CanReceive(), !onDisk);
      EXPECT_EQ(Feed(*download, RandomBytes(size), 65536), !onDisk);
      EXPECT_FALSE(download->Finish());
      // A download that never opened its temporary file must not unlink that name on destruction,
      // or it would remove the foreign entry.
      download.reset();

      EXPECT_EQ(fs::symlink_status(temporary).type(), before.type());
      EXPECT_EQ(ReadFile(elsewhere), "not ours");
      EXPECT_FALSE(fs::exists(path));
      const std::string line =
          std::string(onDisk ? "Failed to open file " : "Failed to open ") + temporary +
          (onDisk ? " for writing. " : " for binary write, aborting. ") + "File exists and is " +
          c.kind + ", not a stale file of this user: it is left alone.";
      EXPECT_TRUE(capture.Contains(" ERROR: " + line + "\n")) << capture.Text();
      // Reported once, not for every chunk.
      const std::string text = capture.Text();
      const std::string noFile =
          "Trying to add data to a file-based BinaryFileTransfer with no file descriptor.";
      // First and last match coincide when the line occurs once. In the memory rounds it does not
      // occur, and both searches return npos.
      EXPECT_EQ(text.find(noFile), text.rfind(noFile));
    }
  }
}

// The first failure of a download is kept for the one who reports it to the user.
TEST(BinaryFileTransfer, FailureNamesTheFileThatFailed) {
  LogCapture capture;
  TempDir dir;
  // The directory "gone" is never created, so the open fails for a reason other than an existing
  // entry and the system's error text ends the message.
  const std::string missingDirectory = dir.Path("gone/file.bin");
  auto unopened = BinaryFileTransfer::ForDownload(8, 9000000, missingDirectory, 0);
  EXPECT_FALSE(unopened->CanReceive());
  EXPECT_EQ(unopened->Failure(), "Failed to open file " + TemporarySibling(missingDirectory) +
                                     " for writing. No such file or directory.");
  auto shortOne = BinaryFileTransfer::ForDownload(9, 100, dir.Path("short.bin"), 0);
  ASSERT_TRUE(Feed(*shortOne, RandomBytes(10), 10));
  // Falling short is no failure while more chunks may still come; only Finish decides it.
  EXPECT_EQ(shortOne->Failure(), "");
  EXPECT_FALSE(shortOne->Finish());
  EXPECT_EQ(shortOne->Failure(), "File transfer 9 for " + dir.Path("short.bin") +
                                     " ended after 10 of 100 bytes.  The incomplete file is not "
                                     "kept.");
}

// A print job's files are private (mode 0600 under any umask) and gone once the job is, whole,
// short or cancelled, in memory and on disk.
TEST(BinaryFileTransfer, PrintJobFilesArePrivateAndRemovedWhateverHappens) {
  LogCapture capture;
  TempDir dir;
  // With a umask of 0 nothing is stripped from the mode, so the 0600 seen below must be what the
  // transfer itself asked for.
  const mode_t previousMask = umask(0);
  struct Case {
    const char* name;
    uint64_t size;
    uint64_t sent;
    bool finish;
  } cases[] = {
      {"whole in memory", 3000, 3000, true},
      {"whole on disk", BinaryFileTransfer::MEMORY_LIMIT_BYTES + 1,
       BinaryFileTransfer::MEMORY_LIMIT_BYTES + 1, true},
      {"short", 3000, 1000, true},
      {"cancelled on disk", 9000000, 100000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Path("printjob.pdf");
    // Stands in for the private file made before the job starts; a whole job is renamed over it.
    dir.Write("printjob.pdf", "");
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    const std::string data = RandomBytes(c.sent);
    auto job = BinaryFileTransfer::ForPrintJob(11, c.size, path);
    ASSERT_TRUE(job->CanReceive());
    ASSERT_TRUE(Feed(*job, data, 1 << 20));
    // A job in memory has no temporary file before Finish, so only the disk job can be examined at
    // this point.
    if (job->OnDisk()) {
      struct stat status = {};
      ASSERT_EQ(stat(TemporarySibling(path).c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 0777, 0600u);
    }
    if (c.finish) {
      EXPECT_EQ(job->Finish(), c.sent == c.size);
      if (c.sent == c.size) {
        struct stat status = {};
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        // The rename brings the temporary file's own mode with it, so this does not merely read
        // back the chmod above.
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        EXPECT_EQ(ReadFile(path), data);
      }
    }
    job.reset();
    // An empty directory proves both removals at once: the job's path and its temporary sibling.
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
  // The umask belongs to the whole process, so it is put back for whatever runs next.
  umask(previousMask);
}

TEST(BinaryFileTransfer, UploadReadsInChunksAndCountsEveryRead) {
  // Debug mode is on because two of the lines expected below are DEBUG lines.
  LogCapture capture(/*debugMode=*/true);
  TempDir dir;
  const std::string data = RandomBytes(2500);
  dir.Write("up.bin", data);
  auto upload = BinaryFileTransfer::ForUpload(9, dir.Path("up.bin"));
  EXPECT_FALSE(upload->Started());
  EXPECT_EQ(upload->Size(), 2500u);
  EXPECT_TRUE(capture.Contains(" INFO: File " + dir.Path("up.bin") +
                               " opened for reading (for file upload). Size is 2500 bytes.\n"));
  std::string read;
  uint8_t buffer[1024];
  // 2500 bytes are 1024 + 1024 + 452: the third request is cut to what is left.
  for (int32_t expected : {1024, 1024, 452}) {
    EXPECT_EQ(upload->GetData(buffer, 1024), expected);
    read.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(expected));
  }
  EXPECT_EQ(read, data);
  EXPECT_EQ(upload->ReadCount(), 3);
  EXPECT_TRUE(
      capture.Contains(" DEBUG: BinaryFileTransfer: GetData requesting length 1024, only 452 bytes "
                       "left in file.\n"));
  EXPECT_TRUE(capture.Contains(" DEBUG: BinaryFileTransfer: GetData length set to 452 bytes.\n"));
  // All 2500 bytes are read, so the request shrinks to 0 and returns before the file is touched.
  EXPECT_EQ(upload->GetData(buffer, 1024), 0);
  EXPECT_TRUE(capture.Contains(" INFO: BinaryFileTransfer: Trying to GetData past end of file.\n"));
  upload.reset();
  EXPECT_EQ(ReadFile(dir.Path("up.bin")), data);  // a source is only closed
}

// A path that is missing, a folder or a pipe gives an upload of size 0 (it ends at once); a
// pipe would otherwise block the sender for ever.
TEST(BinaryFileTransfer, UploadOfAnythingButARegularFileIsEmpty) {
  LogCapture capture;
  TempDir dir;
  // No writer ever opens this pipe, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(mkfifo(dir.Path("pipe").c_str(), 0600), 0);
  fs::create_directory(dir.Path("folder"));
  for (const char* name : {"missing", "folder", "pipe"}) {
    auto upload = BinaryFileTransfer::ForUpload(10, dir.Path(name));
    EXPECT_EQ(upload->Size(), 0u) << name;
    uint8_t buffer[16];
    // The size stays 0 when opening fails, so nothing is left to read and the buffer is not used.
    EXPECT_EQ(upload->GetData(buffer, sizeof buffer), 0);
    EXPECT_TRUE(capture.Contains(" INFO: Failed to open file " + dir.Path(name) +
                                 " for reading (for file upload).\n"));
  }
}

}  // namespace
