// What the receive thread hands the main thread for the file dialogs, and what comes back.
#ifndef BQCLI_TRANSFER_FILE_REQUESTS_H_
#define BQCLI_TRANSFER_FILE_REQUESTS_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "proto/WireMessage.h"

// The dialog a file request asks for.
enum class FileRequestKind { NONE = 0, SAVE = 1, OPEN = 2 };

struct FileRequest {
  FileRequestKind kind = FileRequestKind::NONE;
  WireMessagePtr message;  // the server's request; null with kind NONE
};

// One slot. The receive thread stores a request; the main thread takes it out (in one step,
// before it shows the dialog), so a request stored meanwhile waits for the next look.
class PendingFileRequest {
 public:
  PendingFileRequest() = default;
  PendingFileRequest(const PendingFileRequest&) = delete;
  PendingFileRequest& operator=(const PendingFileRequest&) = delete;

  // Stores message with kind; a request not yet taken is replaced and released. True when one
  // was replaced.
  bool Store(FileRequestKind kind, WireMessagePtr message);
  // Empties the slot and returns what it held.
  FileRequest Take();

 private:
  std::mutex mutex_;  // guards request_; any thread
  FileRequest request_;
};

// The path the user chose in the save dialog, per transfer id: written by the main thread when
// the dialog is answered, taken by the receive thread when the download begins.
class ChosenDownloadPaths {
 public:
  ChosenDownloadPaths() = default;
  ChosenDownloadPaths(const ChosenDownloadPaths&) = delete;
  ChosenDownloadPaths& operator=(const ChosenDownloadPaths&) = delete;

  void Remember(uint32_t transferId, const std::string& path);
  // True, and the entry removed, when name is exactly the path chosen for transferId.
  bool TakeIfChosen(uint32_t transferId, const std::string& name);
  size_t Size();

 private:
  std::mutex mutex_;  // guards paths_; main and receive thread
  std::map<uint32_t, std::string> paths_;
};

#endif  // BQCLI_TRANSFER_FILE_REQUESTS_H_
