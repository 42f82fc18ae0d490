// One file on its way between the client and the server, moved in chunks.
#ifndef BQCLI_TRANSFER_BINARY_FILE_TRANSFER_H_
#define BQCLI_TRANSFER_BINARY_FILE_TRANSFER_H_

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

// The path a file is written under until it is complete: "_tmp" inserted before the last "."
// of the file name, or appended when the name has none ("a/report.pdf" -> "a/report_tmp.pdf").
std::string TemporarySibling(const std::string& path);

// A download is received chunk by chunk, into memory or into a temporary sibling of its target
// path, and put in place by Finish only when every announced byte has arrived. An upload is read
// from a local file chunk by chunk. The object knows nothing of messages.
//
// Threads: used by one thread at a time (downloads by the receive thread; uploads under the
// uploads lock of Main). Destruction removes whatever an unfinished download wrote.
class BinaryFileTransfer {
 public:
  // Downloads of at most this many bytes are collected in memory and written at the end;
  // larger ones go to disk as they arrive.
  static constexpr uint64_t MEMORY_LIMIT_BYTES = 8388607;

  // A download of size bytes to the path name.
  static std::unique_ptr<BinaryFileTransfer> ForDownload(uint32_t transferId, uint64_t size,
                                                         const std::string& name,
                                                         int32_t disposition);
  // A document to print, received as a download into path, a private file made for it (see
  // CreatePrintJobFile): what it writes gets mode 0600, and destruction removes path and
  // every file of the job, whatever happened to it.
  static std::unique_ptr<BinaryFileTransfer> ForPrintJob(uint32_t transferId, uint64_t size,
                                                         const std::string& path);
  // An upload of the regular file at path; one that cannot be opened has size 0.
  static std::unique_ptr<BinaryFileTransfer> ForUpload(uint32_t transferId,
                                                       const std::string& path);

  ~BinaryFileTransfer();
  BinaryFileTransfer(const BinaryFileTransfer&) = delete;
  BinaryFileTransfer& operator=(const BinaryFileTransfer&) = delete;

  // Appends a received chunk. False (after an ERROR line) when there is no storage or the chunk
  // would pass the announced size; then nothing is stored.
  bool AddData(const uint8_t* data, size_t length);
  // Reads the next at most length bytes of an upload into buffer; the count read, 0 at the end
  // of the data or when the file yields nothing more. Every call counts as one read.
  int32_t GetData(uint8_t* buffer, int32_t length);
  // Completes a download: true when all announced bytes arrived and the file is in place under
  // its name, its data on the disk. An incomplete or failed download writes nothing there and
  // leaves no partial file.
  bool Finish();
  // Whether a download has somewhere to store its data (false when its temporary file could
  // not be created or its buffer not allocated).
  bool CanReceive() const;
  // The ERROR line of the first failure of a download, naming the file that failed; empty
  // while nothing failed.
  const std::string& Failure() const { return failure_; }

  // For AcknowledgeChunk.
  uint64_t ReceivedBytes() const { return position_; }
  uint64_t TotalSize() const { return size_; }
  void Append(const std::string& data) {
    AddData(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  }

  uint32_t TransferId() const { return transferId_; }
  const std::string& Name() const { return name_; }
  int32_t Disposition() const { return disposition_; }
  uint64_t Size() const { return size_; }
  uint64_t Position() const { return position_; }
  int32_t ReadCount() const { return readCount_; }
  bool Started() const { return started_; }
  void SetStarted() { started_ = true; }
  bool OnDisk() const { return storage_ == Storage::DISK; }

 private:
  enum class Storage { MEMORY, DISK, SOURCE };
  struct FileCloser {
    void operator()(FILE* file) const { fclose(file); }
  };
  using FilePtr = std::unique_ptr<FILE, FileCloser>;

  BinaryFileTransfer(uint32_t transferId, uint64_t size, std::string name, int32_t disposition,
                     Storage storage);
  // Sets up the storage of a download (the constructor has chosen it).
  void PrepareDownload();
  // The mode a download's files are created with (before the umask).
  unsigned FileMode() const { return transient_ ? 0600 : 0666; }
  bool FinishOnDisk();
  bool FinishInMemory();
  // Logs the ERROR line of a download that ends short of its size; true when it did.
  bool ReportIncomplete();
  // Logs text as an ERROR line and keeps it as the failure unless one is kept already.
  void Fail(const std::string& text);
  // Moves the temporary file into place; removes it on failure.
  bool PutInPlace();
  void RemoveTemporary();

  const std::string name_;  // download: the target path; upload: the source path
  const uint32_t transferId_;
  const int32_t disposition_;  // TransferDisposition of a download; 0 for an upload
  const Storage storage_;
  std::unique_ptr<uint8_t[]> buffer_;  // MEMORY: the whole file
  FilePtr file_;                       // DISK: the temporary file; SOURCE: the file read
  std::string tempPath_;               // DISK: where the file grows until it is complete
  std::string failure_;                // see Failure()
  uint64_t size_ = 0;
  uint64_t position_ = 0;  // bytes added (download) or read (upload) so far
  int32_t readCount_ = 0;
  bool started_ = false;
  bool failed_ = false;    // a chunk could not be written: the download cannot complete
  bool finished_ = false;  // Finish has run: nothing is left to clean up
  bool storageErrorLogged_ = false;
  bool transient_ = false;  // a print job: its files are private and removed at the end
};

#endif  // BQCLI_TRANSFER_BINARY_FILE_TRANSFER_H_
