#include "transfer/BinaryFileTransfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "log/Logger.h"

namespace {

constexpr size_t SOURCE_BUFFER_BYTES = 64 * 1024;
constexpr size_t DOWNLOAD_BUFFER_BYTES = 1024 * 1024;

int CreateExclusive(const std::string& path, mode_t mode) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
}

// Why the entry at path may not be removed to make room for a new file; null when it is a
// regular file of this user (the leftover of a run killed mid-download). lstat: a link is
// judged as the link, never by what it points to.
const char* Obstacle(const std::string& path) {
  struct stat status = {};
  if (lstat(path.c_str(), &status) != 0) return nullptr;  // gone meanwhile: the retry decides
  if (S_ISLNK(status.st_mode)) return "a symbolic link";
  if (S_ISDIR(status.st_mode)) return "a directory";
  if (!S_ISREG(status.st_mode)) return "a special file";
  if (status.st_uid != geteuid()) return "another user's file";
  return nullptr;
}

// Creates path for writing; on failure *cause says why. A stale regular file of this user
// there is removed and the create tried once more; anything else in the way (a link, a
// directory, another user's file) is neither followed nor truncated nor removed.
FILE* CreateNewFile(const std::string& path, mode_t mode, std::string* cause) {
  int fd = CreateExclusive(path, mode);
  if (fd < 0 && errno == EEXIST) {
    if (const char* obstacle = Obstacle(path)) {
      *cause = std::string("File exists and is ") + obstacle +
               ", not a stale file of this user: it is left alone.";
      return nullptr;
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      *cause = std::string("The stale file there could not be removed: ") + strerror(errno) + ".";
      return nullptr;
    }
    LOG_INFO("Removed the stale file " << path << " left by an earlier download.");
    fd = CreateExclusive(path, mode);
  }
  if (fd < 0) {
    *cause = std::string(strerror(errno)) + ".";
    return nullptr;
  }
  FILE* file = fdopen(fd, "wb");
  if (file == nullptr) {
    *cause = std::string(strerror(errno)) + ".";
    close(fd);
  }
  return file;
}

// Writes out what file buffers, flushes it to the disk and closes it: a file renamed into
// place must not be lost or empty after a crash. On failure errno tells why.
bool SyncAndClose(FILE* file) {
  const bool synced = fflush(file) == 0 && fsync(fileno(file)) == 0;
  const int syncError = errno;
  const bool closed = fclose(file) == 0;
  if (!synced) errno = syncError;
  return synced && closed;
}

// Opens path for reading when it is a regular file: a device or a pipe could block the reader
// for ever or never end.
FILE* OpenRegularFile(const std::string& path, uint64_t* size) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat status = {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    close(fd);
    return nullptr;
  }
  FILE* file = fdopen(fd, "rb");
  if (file == nullptr) {
    close(fd);
    return nullptr;
  }
  // Uploads read 1 KiB at a time: a larger buffer saves most of the read calls.
  setvbuf(file, nullptr, _IOFBF, SOURCE_BUFFER_BYTES);
  *size = static_cast<uint64_t>(status.st_size);
  return file;
}

}  // namespace

std::string TemporarySibling(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  const bool dotInName = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  std::string temporary = path;
  temporary.insert(dotInName ? dot : path.size(), "_tmp");
  return temporary;
}

BinaryFileTransfer::BinaryFileTransfer(uint32_t transferId, uint64_t size, std::string name,
                                       int32_t disposition, Storage storage)
    : name_(std::move(name)),
      transferId_(transferId),
      disposition_(disposition),
      storage_(storage),
      size_(size) {}

std::unique_ptr<BinaryFileTransfer> BinaryFileTransfer::ForDownload(uint32_t transferId,
                                                                    uint64_t size,
                                                                    const std::string& name,
                                                                    int32_t disposition) {
  const bool large = size > MEMORY_LIMIT_BYTES;
  std::unique_ptr<BinaryFileTransfer> transfer(new BinaryFileTransfer(
      transferId, size, name, disposition, large ? Storage::DISK : Storage::MEMORY));
  transfer->PrepareDownload();
  return transfer;
}

std::unique_ptr<BinaryFileTransfer> BinaryFileTransfer::ForPrintJob(uint32_t transferId,
                                                                    uint64_t size,
                                                                    const std::string& path) {
  const bool large = size > MEMORY_LIMIT_BYTES;
  std::unique_ptr<BinaryFileTransfer> transfer(
      new BinaryFileTransfer(transferId, size, path, /*disposition=TRANSCAP_PRINT*/ 1,
                             large ? Storage::DISK : Storage::MEMORY));
  transfer->transient_ = true;
  transfer->PrepareDownload();
  return transfer;
}

void BinaryFileTransfer::PrepareDownload() {
  started_ = true;
  if (storage_ == Storage::DISK) {
    LOG_INFO("File " << name_ << " is large, streaming to disk.");
    tempPath_ = TemporarySibling(name_);
    std::string cause;
    file_.reset(CreateNewFile(tempPath_, FileMode(), &cause));
    if (file_) {
      // Chunks are gathered into large writes: one system call per many chunks.
      setvbuf(file_.get(), nullptr, _IOFBF, DOWNLOAD_BUFFER_BYTES);
    } else {
      Fail("Failed to open file " + tempPath_ + " for writing. " + cause);
    }
  } else {
    LOG_INFO("File " << name_ << " is small, streaming to RAM.");
    // A size of 0 still gets a (one-byte) buffer: an empty file is written at the end.
    buffer_.reset(new (std::nothrow) uint8_t[size_ > 0 ? size_ : 1]);
    if (!buffer_) {
      Fail("Not enough memory to receive " + name_ + " (" + std::to_string(size_) + " bytes).");
    }
  }
}

std::unique_ptr<BinaryFileTransfer> BinaryFileTransfer::ForUpload(uint32_t transferId,
                                                                  const std::string& path) {
  std::unique_ptr<BinaryFileTransfer> transfer(
      new BinaryFileTransfer(transferId, 0, path, 0, Storage::SOURCE));
  transfer->file_.reset(OpenRegularFile(path, &transfer->size_));
  if (transfer->file_) {
    LOG_INFO("File " << path << " opened for reading (for file upload). Size is " << transfer->size_
                     << " bytes.");
  } else {
    LOG_INFO("Failed to open file " << path << " for reading (for file upload).");
  }
  return transfer;
}

BinaryFileTransfer::~BinaryFileTransfer() {
  // A source file is only closed; a finished download has nothing left to clean up.
  if (storage_ != Storage::SOURCE && !finished_) {
    if (position_ < size_) {
      LOG_INFO("File transfer was not completed when deleting.  Transferred "
               << position_ << " of " << size_ << " for " << name_);
    }
    if (storage_ == Storage::DISK && file_) {
      file_.reset();
      RemoveTemporary();
    }
  }
  if (transient_ && unlink(name_.c_str()) != 0 && errno != ENOENT) {
    LOG_ERROR("Failed to remove the print job file " << name_ << ": " << strerror(errno));
  }
}

bool BinaryFileTransfer::CanReceive() const {
  switch (storage_) {
    case Storage::DISK:
      return file_ != nullptr;
    case Storage::MEMORY:
      return buffer_ != nullptr;
    case Storage::SOURCE:
      break;
  }
  return false;
}

void BinaryFileTransfer::Fail(const std::string& text) {
  LOG_ERROR(text);
  if (failure_.empty()) failure_ = text;
}

void BinaryFileTransfer::RemoveTemporary() {
  if (unlink(tempPath_.c_str()) == 0) {
    LOG_INFO("Incomplete file " << tempPath_ << " was removed.");
  } else {
    LOG_INFO("Incomplete file " << tempPath_ << " was not removed.");
  }
}

bool BinaryFileTransfer::AddData(const uint8_t* data, size_t length) {
  const bool noStorage = (storage_ == Storage::DISK && !file_) ||
                         (storage_ == Storage::MEMORY && !buffer_) || storage_ == Storage::SOURCE;
  if (noStorage) {
    // Once per transfer: a large download to an unusable path would repeat it for every chunk.
    if (!storageErrorLogged_) {
      storageErrorLogged_ = true;
      if (storage_ == Storage::MEMORY) {
        LOG_ERROR(
            "Trying to add data to a memory-based BinaryFileTransfer with no storage "
            "allocated.");
      } else {
        LOG_ERROR("Trying to add data to a file-based BinaryFileTransfer with no file descriptor.");
      }
    }
    return false;
  }
  // position_ never exceeds size_, so the room left cannot wrap.
  if (length > size_ - position_) {
    LOG_ERROR("File data length " << length << " plus already written " << position_
                                  << " exceeds file size of " << size_);
    return false;
  }
  LOG_DEBUG("File chunk added to " << name_ << ", size " << length);
  if (storage_ == Storage::MEMORY) {
    if (length > 0) memcpy(buffer_.get() + position_, data, length);
  } else if (storage_ == Storage::DISK) {
    if (fwrite(data, 1, length, file_.get()) != length) {
      Fail("Error writing file chunk to disk.  Size: " + std::to_string(length) +
           ", Position: " + std::to_string(position_) + ", File: " + tempPath_ + " (" +
           strerror(errno) + ")");
      failed_ = true;
    }
  }
  position_ += length;
  return true;
}

int32_t BinaryFileTransfer::GetData(uint8_t* buffer, int32_t length) {
  if (length < 0) length = 0;
  const uint64_t left = position_ < size_ ? size_ - position_ : 0;
  if (static_cast<uint64_t>(length) > left) {
    LOG_DEBUG("BinaryFileTransfer: GetData requesting length " << length << ", only " << left
                                                               << " bytes left in file.");
    length = static_cast<int32_t>(left);
    LOG_DEBUG("BinaryFileTransfer: GetData length set to " << length << " bytes.");
  }
  if (length <= 0) {
    LOG_INFO("BinaryFileTransfer: Trying to GetData past end of file.");
    return 0;
  }
  if (storage_ != Storage::SOURCE || !file_) {
    LOG_INFO("BinaryFileTransfer: Trying to GetData from a file that is not open.");
    return 0;
  }
  const size_t n = fread(buffer, 1, static_cast<size_t>(length), file_.get());
  LOG_DEBUG("BinaryFileTransfer: Read " << n << " bytes from file.");
  LOG_DEBUG("File position is now " << ftello(file_.get()));
  position_ += n;
  readCount_ += 1;
  return static_cast<int32_t>(n);
}

bool BinaryFileTransfer::ReportIncomplete() {
  if (position_ >= size_) return false;
  Fail("File transfer " + std::to_string(transferId_) + " for " + name_ + " ended after " +
       std::to_string(position_) + " of " + std::to_string(size_) +
       " bytes.  The incomplete file is not kept.");
  return true;
}

bool BinaryFileTransfer::Finish() {
  if (finished_) return false;
  switch (storage_) {
    case Storage::DISK:
      return FinishOnDisk();
    case Storage::MEMORY:
      return FinishInMemory();
    case Storage::SOURCE:
      break;
  }
  return false;
}

bool BinaryFileTransfer::FinishOnDisk() {
  if (!file_) return false;
  // Flushing the last data: a full disk may only show here.
  const bool synced = SyncAndClose(file_.release());
  const int syncError = errno;
  finished_ = true;
  LOG_INFO("Binary file transfer finish - closed open file " << name_ << ".");
  if (!synced) {
    Fail("Failed to write " + tempPath_ + " to disk: " + strerror(syncError));
    failed_ = true;
  }
  if (ReportIncomplete() || failed_) {
    RemoveTemporary();
    return false;
  }
  return PutInPlace();
}

bool BinaryFileTransfer::FinishInMemory() {
  if (!buffer_) return false;
  finished_ = true;
  LOG_INFO("FileTransfer.Finish called for file " << name_ << ", id " << transferId_ << ", size "
                                                  << size_ << " bytes received " << position_);
  if (ReportIncomplete()) return false;
  tempPath_ = TemporarySibling(name_);
  std::string cause;
  FilePtr out(CreateNewFile(tempPath_, FileMode(), &cause));
  if (!out) {
    Fail("Failed to open " + tempPath_ + " for binary write, aborting. " + cause);
    return false;
  }
  const bool written = fwrite(buffer_.get(), 1, size_, out.get()) == size_;
  const int writeError = errno;
  const bool synced = SyncAndClose(out.release());
  const int error = written ? errno : writeError;
  buffer_.reset();
  if (!written || !synced) {
    Fail("Failed to write full file size of " + std::to_string(size_) +
         " bytes to disk for file " + tempPath_ + ": " + strerror(error));
    RemoveTemporary();
    return false;
  }
  return PutInPlace();
}

bool BinaryFileTransfer::PutInPlace() {
  if (rename(tempPath_.c_str(), name_.c_str()) == 0) return true;
  Fail("Failed to rename " + tempPath_ + " to " + name_ + ": " + strerror(errno));
  RemoveTemporary();
  return false;
}
