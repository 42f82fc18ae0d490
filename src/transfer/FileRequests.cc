/*
 * Two mutex-guarded hand-over points between threads: one slot that keeps the newest dialog
 * request, and a map from transfer id to the path the user picked. Taking also removes, so a
 * request is served once and a chosen path admits one download.
 */
#include "transfer/FileRequests.h"

bool PendingFileRequest::Store(FileRequestKind kind, WireMessagePtr message) {
  FileRequest replaced;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    replaced = std::move(request_);
    request_.kind = kind;
    request_.message = std::move(message);
  }
  // The replaced request is released here, outside the lock.
  return replaced.kind != FileRequestKind::NONE;
}

FileRequest PendingFileRequest::Take() {
  std::lock_guard<std::mutex> lock(mutex_);
  FileRequest taken = std::move(request_);
  // Moving copies the enum, so without this reset the slot would keep its old kind beside a null
  // message.
  request_ = FileRequest();
  return taken;
}

void ChosenDownloadPaths::Remember(uint32_t transferId, const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  paths_[transferId] = path;
}

bool ChosenDownloadPaths::TakeIfChosen(uint32_t transferId, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = paths_.find(transferId);
  if (found == paths_.end() || found->second != name) return false;
  paths_.erase(found);
  return true;
}

size_t ChosenDownloadPaths::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return paths_.size();
}
