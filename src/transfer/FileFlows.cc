/*
 * Carries out file transfers between server and user, with their state kept in Main. A dialog
 * request is parked by StoreFileRequest, taken by ServePendingFileRequest and answered by
 * SelectFileDownload or SelectFileUpload. For a download, the chosen path is remembered,
 * BeginDownload checks the server's begin against it, and chunks and the end then find the
 * download by its transfer ID. An upload is listed when the user picks a file and marked as
 * started by StartUpload. uploads is reached under uploadsMutex, but downloads without a lock, so
 * the functions that use downloads must not run at the same time.
 */
#include "transfer/FileFlows.h"

#include <cstring>
#include <exception>
#include <list>
#include <memory>

#include "app/Main.h"
#include "proto/MessageBuilders.h"

namespace {

using TransferList = std::list<std::unique_ptr<BinaryFileTransfer>>;

// The longest path a file dialog hands back, with its terminating zero.
constexpr int DIALOG_PATH_SIZE = 256;

// The length stops at 255, so a buffer that came back without a terminating zero is not read past
// its end.
std::string DialogPath(const char (&buffer)[DIALOG_PATH_SIZE]) {
  return std::string(buffer, strnlen(buffer, DIALOG_PATH_SIZE - 1));
}

// Moves the transfers of transferId out of list.
TransferList TakeTransfers(TransferList& list, uint32_t transferId) {
  TransferList taken;
  for (auto it = list.begin(); it != list.end();) {
    // Fetched before the splice: it stays valid afterwards but then belongs to taken, and stepping
    // on from it would walk the wrong list.
    auto next = std::next(it);
    if ((*it)->TransferId() == transferId) taken.splice(taken.end(), list, it);
    it = next;
  }
  // The caller decides when the transfers are destroyed, which matters for those taken under a
  // lock.
  return taken;
}

}  // namespace

std::string TemporaryPrintName() {
  // Other platforms receive a print job under "printjob...pdf" in their temporary directory;
  // here nothing prints and both parts are empty.
  return std::string();
}

void StoreFileRequest(Main& main, FileRequestKind kind, WireMessagePtr request) {
  // Store returns true when it replaced a request that was still waiting. The wake comes after it,
  // so that the woken loop finds the new request in the slot.
  if (main.fileRequest.Store(kind, std::move(request))) {
    MAIN_LOG_INFO(main, "A file request that was not shown yet was replaced by a newer one.");
  }
  main.WakeWaitLoop();
}

void BeginDownload(Main& main, const bqprotomsg::FileTransferBegin& begin) {
  // A begin without a disposition is treated as a file to save, and so has to pass the check of
  // the chosen path.
  const int32_t disposition =
      begin.has_transfer_disposition() ? begin.transfer_disposition() : bqprotomsg::TRANSCAP_SAVE;
  const bool print = disposition == bqprotomsg::TRANSCAP_PRINT;
  const std::string name = print ? TemporaryPrintName() : begin.name();
  MAIN_LOG_DEBUG(main, "Received MSG_FILE_TRANSFER_BEGIN.  Transfer ID: "
                           << begin.transfer_id() << ", Name: " << name
                           << ", Compression: " << begin.compression()
                           << ", Length: " << begin.length() << ", Disposition: " << disposition);
  // A print job skips the path check, as the name the server sent is not used for it. It is still
  // listed, so that its chunks and its end find a transfer.
  if (print) {
    main.downloads.push_back(BinaryFileTransfer::ForDiscardedDownload(
        begin.transfer_id(), begin.length(), name, disposition));
    return;
  }
  // Only where the user said: a server cannot make the client write anywhere else.
  if (!main.chosenDownloadPaths.TakeIfChosen(begin.transfer_id(), name)) {
    // Nothing is listed after a refusal: later chunks with this ID match no download and get no
    // acknowledgement, and the end is logged as having no matching job.
    MAIN_LOG_ERROR(main, "Refused MSG_FILE_TRANSFER_BEGIN for Transfer ID "
                             << begin.transfer_id() << ": " << name
                             << " is not the path the user chose for it.");
    return;
  }
  main.downloads.push_back(
      BinaryFileTransfer::ForDownload(begin.transfer_id(), begin.length(), name, disposition));
}

void AddDownloadChunk(Main& main, const bqprotomsg::FileChunk& chunk) {
  MAIN_LOG_DEBUG(main, "Received MSG_FILE_CHUNK.  Transfer ID: "
                           << chunk.transfer_id() << ", Sequence: " << chunk.sequence()
                           << ", Length: " << chunk.data().size());
  // Goes on after a match, so if two downloads share an ID, both get the chunk. A chunk for an
  // unknown ID is dropped after the log line above.
  for (const std::unique_ptr<BinaryFileTransfer>& download : main.downloads) {
    if (download->TransferId() == chunk.transfer_id()) {
      AcknowledgeChunk(main.outgoingQueue, *download, chunk);
    }
  }
}

void EndDownload(Main& main, const bqprotomsg::FileTransferEnd& end) {
  MAIN_LOG_DEBUG(main, "Received MSG_FILE_TRANSFER_END.  Transfer ID: "
                           << end.transfer_id() << ", Hash Type: " << end.hash_type()
                           << ", Hash: " << end.hash());
  auto found = main.downloads.begin();
  while (found != main.downloads.end() && (*found)->TransferId() != end.transfer_id()) ++found;
  if (found == main.downloads.end()) {
    MAIN_LOG_ERROR(main, "Received MSG_FILE_TRANSFER_END with Transfer ID = "
                             << end.transfer_id() << " but couldn't find matching transfer job.");
    return;
  }
  // Taken out of the list before Finish, so the list no longer holds it while it is being
  // completed. It is destroyed when this function returns, after the last use of its name below.
  std::unique_ptr<BinaryFileTransfer> download = std::move(*found);
  main.downloads.erase(found);
  download->Finish();
  if (download->Disposition() == bqprotomsg::TRANSCAP_PRINT) {
    MAIN_LOG_INFO(main, "File transfer Print request (" << download->TransferId()
                                                        << "): " << download->Name());
    MAIN_LOG_INFO(main, "Local Printing is only supported on OSX and Windows.");
  }
}

void CancelTransfer(Main& main, const bqprotomsg::FileTransferCancel& cancel) {
  MAIN_LOG_DEBUG(main, "Received MSG_FILE_TRANSFER_CANCEL.  Transfer ID: "
                           << cancel.transfer_id() << ", Reason: " << cancel.reason());
  // Destroying a download removes what it wrote.
  TakeTransfers(main.downloads, cancel.transfer_id());
  // Declared outside the block so that the uploads are destroyed after the lock is released, and
  // other threads do not wait for that. The downloads above were already destroyed at the end of
  // their own statement, as the returned list is not kept.
  TransferList uploads;
  {
    std::lock_guard<std::mutex> lock(main.uploadsMutex);
    uploads = TakeTransfers(main.uploads, cancel.transfer_id());
  }
}

void StartUpload(Main& main, const bqprotomsg::StartSendingFile& start) {
  MAIN_LOG_DEBUG(main, "Received MSG_START_SENDING_FILE.  Transfer ID: " << start.transfer_id());
  std::lock_guard<std::mutex> lock(main.uploadsMutex);
  for (const std::unique_ptr<BinaryFileTransfer>& upload : main.uploads) {
    // An ID that is not listed, for example after a cancel, leaves the loop without a match and
    // nothing is sent.
    if (upload->TransferId() != start.transfer_id()) continue;
    MAIN_LOG_INFO(main, "Starting upload of file " << upload->Name() << " with size "
                                                   << upload->Size() << " bytes.");
    auto begin = std::make_unique<WireMessage>();
    bqprotomsg::FileTransferBegin* fields = begin->mutable_file_transfer_begin();
    fields->set_transfer_id(upload->TransferId());
    fields->set_name(upload->Name());
    fields->set_compression(bqprotomsg::COMP_NONE);
    fields->set_length(upload->Size());
    // Queued before the mark is set (both under the uploads lock): the begin always goes out
    // before the first chunk.
    QueueMessage(main.outgoingQueue, std::move(begin));
    upload->SetStarted();
  }
}

void ServePendingFileRequest(Main& main) {
  // Take empties the slot, so a request is shown once. A wake that had some other cause finds NONE
  // and does nothing.
  FileRequest request = main.fileRequest.Take();
  switch (request.kind) {
    case FileRequestKind::SAVE:
      MAIN_LOG_INFO(main, "App wants us to show a file download dialog.");
      SelectFileDownload(main, std::move(request.message));
      break;
    case FileRequestKind::OPEN:
      MAIN_LOG_INFO(main, "App wants us to show a file upload dialog.");
      SelectFileUpload(main, std::move(request.message));
      break;
    case FileRequestKind::NONE:
      break;
  }
}

// Returns true whether the user chose a path, cancelled or an exception was caught, so the result
// does not tell these apart. begin refers into request, which lives until the function ends.
bool SelectFileDownload(Main& main, WireMessagePtr request) {
  try {
    const bqprotomsg::FileDestinationBegin& begin = request->file_destination_begin();
    MAIN_LOG_DEBUG(main, "Processing MSG_FILE_DESTINATION_BEGIN.  Transfer ID: "
                             << begin.transfer_id()
                             << ", Suggested Name: " << begin.suggested_name());
    std::string path;
    // Without a GUI path stays empty, and the server gets the same answer as after a cancelled
    // dialog.
    if (main.gui != nullptr) {
      char buffer[DIALOG_PATH_SIZE] = {};
      if (main.gui->ChooseSaveFile(begin.suggested_name().c_str(), buffer, sizeof buffer)) {
        path = DialogPath(buffer);
      }
    } else {
      MAIN_LOG_ERROR(main, "No GUI loaded, cannot show file download browse dialog.");
    }
    auto done = std::make_unique<WireMessage>();
    bqprotomsg::FileDestinationDone* fields = done->mutable_file_destination_done();
    fields->set_transfer_id(begin.transfer_id());
    fields->set_name(path);
    // The path alone decides: a dialog that reports success but leaves the buffer empty also
    // counts as cancelled.
    fields->set_proceed(!path.empty());
    if (!path.empty()) {
      MAIN_LOG_INFO(main, "User has selected to download a file to: " << path);
      // Remembered before the answer leaves: the server's begin may follow at once.
      main.chosenDownloadPaths.Remember(begin.transfer_id(), path);
    } else {
      MAIN_LOG_INFO(main, "User has cancelled the file download dialog, notifying server.");
    }
    MAIN_LOG_DEBUG(main, "Queueing outgoing FILE_DESTINATION_DONE message.");
    QueueMessage(main.outgoingQueue, std::move(done));
    MAIN_LOG_DEBUG(main, "FILE_DESTINATION_DONE message has been queued.");
  } catch (const std::exception&) {
    MAIN_LOG_INFO(main, "Exception caught in SelectFileDownload() for MSG_FILE_DESTINATION_BEGIN.");
  }
  return true;
}

void SelectFileUpload(Main& main, WireMessagePtr request) {
  const bqprotomsg::FileSourceBegin& begin = request->file_source_begin();
  MAIN_LOG_DEBUG(main, "Processing MSG_FILE_SOURCE_BEGIN.  Transfer ID: "
                           << begin.transfer_id() << ", Type Filter: " << begin.type_filter());
  std::string path;
  // As with a download, a missing GUI or a cancelled dialog leaves path empty, and the answer then
  // says not to proceed.
  if (main.gui != nullptr) {
    char buffer[DIALOG_PATH_SIZE] = {};
    if (main.gui->ChooseOpenFile(begin.type_filter().c_str(), buffer, sizeof buffer)) {
      path = DialogPath(buffer);
    }
  } else {
    MAIN_LOG_ERROR(main, "No GUI loaded, cannot show file upload browse dialog.");
  }
  auto done = std::make_unique<WireMessage>();
  bqprotomsg::FileSourceDone* fields = done->mutable_file_source_done();
  fields->set_transfer_id(begin.transfer_id());
  fields->set_name(path);
  fields->set_proceed(!path.empty());
  if (!path.empty()) {
    MAIN_LOG_INFO(main, "User has selected to upload file: " << path);
    // Listed before the answer leaves: the server's start may follow at once.
    std::unique_ptr<BinaryFileTransfer> upload =
        BinaryFileTransfer::ForUpload(begin.transfer_id(), path);
    // Taken after the upload has been built, so that other threads wait just for the insertion.
    // The lock ends with this block, before the answer is queued.
    std::lock_guard<std::mutex> lock(main.uploadsMutex);
    main.uploads.push_back(std::move(upload));
  } else {
    MAIN_LOG_INFO(main, "User has cancelled the file upload dialog, notifying server.");
  }
  // Queued on both paths, so the server also learns of a cancelled choice.
  QueueMessage(main.outgoingQueue, std::move(done));
}

void DropAllTransfers(Main& main) {
  main.downloads.clear();
  // Declared before the lock on purpose: locals are destroyed in reverse order, so the mutex is
  // released first and the uploads are destroyed after it. The swap leaves main.uploads empty.
  TransferList uploads;
  std::lock_guard<std::mutex> lock(main.uploadsMutex);
  uploads.swap(main.uploads);
}
