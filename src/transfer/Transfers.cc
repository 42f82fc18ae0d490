/*
 * Runs the file conversations of a session: dialogs for the server's requests, downloads, print
 * jobs handed to CUPS, and uploads cut into chunks. A download goes from a chosen path through
 * begin, chunks and end. An upload is listed when the user picks a file, marked started when the
 * server asks for it, and then fed out by repeated ServeUploads passes. Answers leave through the
 * run's outgoing queue. The upload list is shared between threads and used under uploadsMutex_;
 * the download list has no lock here, so two threads must not use it at once.
 */
#include "transfer/Transfers.h"

#include <cstring>
#include <exception>
#include <list>
#include <memory>

#include <google/protobuf/io/coded_stream.h>

#include "proto/MessageBuilders.h"
#include "transfer/CupsPrinter.h"
#include "transfer/PrintJobs.h"

namespace {

using TransferList = Transfers::TransferList;

// The longest path a file dialog hands back, with its terminating zero.
constexpr int DIALOG_PATH_SIZE = 256;

// The titles of the person's notices.
constexpr char DOWNLOAD_FINISHED[] = "Download finished";
constexpr char DOWNLOAD_FAILED[] = "Download failed";
constexpr char PRINTING[] = "Printing";

// Reads at most 255 characters, so a buffer filled without a terminating zero still gives a
// bounded path. An empty buffer gives an empty path, which both dialogs treat like a cancelled
// one.
std::string DialogPath(const char (&buffer)[DIALOG_PATH_SIZE]) {
  return std::string(buffer, strnlen(buffer, DIALOG_PATH_SIZE - 1));
}

// Moves the transfers of transferId out of list.
TransferList TakeTransfers(TransferList& list, uint32_t transferId) {
  TransferList taken;
  for (auto it = list.begin(); it != list.end();) {
    // Fetched before the splice, which moves the node itself: afterwards it would step through
    // taken instead of list. Splicing destroys nothing, so the caller decides when the transfers
    // die.
    auto next = std::next(it);
    if ((*it)->TransferId() == transferId) taken.splice(taken.end(), list, it);
    it = next;
  }
  return taken;
}

// The most a full chunk's frame takes: its data and the fields around it (ids and sequence
// numbers are varints of at most five bytes each, the lengths and tags a few bytes more).
constexpr size_t UPLOAD_CHUNK_FRAME_BYTES = UPLOAD_CHUNK_BYTES + 32;

WireMessagePtr MakeChunk(const BinaryFileTransfer& upload, const uint8_t* data, int32_t length) {
  auto message = std::make_unique<WireMessage>();
  // Typed here, so that deriving the type costs nothing on the way out.
  message->set_message_type(bqprotomsg::MSG_FILE_CHUNK);
  bqprotomsg::FileChunk* chunk = message->mutable_file_chunk();
  chunk->set_transfer_id(upload.TransferId());
  // GetData has counted the read that made this chunk: the first is sequence 0.
  chunk->set_sequence(static_cast<uint32_t>(upload.ReadCount() - 1));
  // The length must be positive, as a negative one would turn into a huge size_t; QueueNextChunk
  // returns before this point for counts of zero or less. set_data copies the bytes, so the
  // caller's stack buffer may go away afterwards.
  chunk->set_data(data, static_cast<size_t>(length));
  return message;
}

WireMessagePtr MakeTransferEnd(uint32_t transferId) {
  auto message = std::make_unique<WireMessage>();
  message->mutable_file_transfer_end()->set_transfer_id(transferId);
  return message;
}

// Used for both directions: a download or document that cannot be kept, and an upload whose file
// stops yielding data. The reasons passed in here are fixed sentences; local details such as an
// error text go to the log and the person's notice instead.
WireMessagePtr MakeTransferCancel(uint32_t transferId, const std::string& reason) {
  auto message = std::make_unique<WireMessage>();
  bqprotomsg::FileTransferCancel* cancel = message->mutable_file_transfer_cancel();
  cancel->set_transfer_id(transferId);
  cancel->set_reason(reason);
  return message;
}

}  // namespace

void Transfers::StoreFileRequest(FileRequestKind kind, WireMessagePtr request) {
  if (fileRequest_.Store(kind, std::move(request))) {
    RUN_LOG_INFO(run_, "A file request that was not shown yet was replaced by a newer one.");
  }
  // Woken after the store: a loop woken earlier could find the slot empty and go back to waiting
  // with the request left in it.
  run_.WakeWaitLoop();
}

void Transfers::BeginDownload(const bqprotomsg::FileTransferBegin& begin) {
  // A begin without a disposition counts as a save, so it has to pass the chosen path check below.
  const int32_t disposition =
      begin.has_transfer_disposition() ? begin.transfer_disposition() : bqprotomsg::TRANSCAP_SAVE;
  // Branches off before the path check, because no save dialog precedes a print job and no path
  // was remembered for it.
  if (disposition == bqprotomsg::TRANSCAP_PRINT) return BeginPrintJob(begin);
  const std::string& name = begin.name();
  RUN_LOG_DEBUG(run_, "Received MSG_FILE_TRANSFER_BEGIN.  Transfer ID: "
                          << begin.transfer_id() << ", Name: " << name
                          << ", Compression: " << begin.compression()
                          << ", Length: " << begin.length() << ", Disposition: " << disposition);
  // Only where the user said: a server cannot make the client write anywhere else.
  if (!chosenDownloadPaths_.TakeIfChosen(begin.transfer_id(), name)) {
    // The comparison is exact, and a mismatch leaves the remembered path in place. If the user
    // chose /home/u/a.pdf for id 7, a begin for 7 naming /home/u/b.pdf is refused, while a later
    // one naming a.pdf is still accepted, once.
    RUN_LOG_ERROR(run_, "Refused MSG_FILE_TRANSFER_BEGIN for Transfer ID "
                            << begin.transfer_id() << ": " << name
                            << " is not the path the user chose for it.");
    return;
  }
  std::unique_ptr<BinaryFileTransfer> download =
      BinaryFileTransfer::ForDownload(begin.transfer_id(), begin.length(), name, disposition);
  if (!download->CanReceive()) {
    ReportFailedDownload(*download);  // not listed: its chunks have nowhere to go
    return;
  }
  downloads_.push_back(std::move(download));
}

// Called with a transfer that is no longer, or was never, in downloads_; the caller still owns it
// and destroys it afterwards. The server gets a cancel and the person a notice with the detailed
// cause.
void Transfers::ReportFailedDownload(const BinaryFileTransfer& download) {
  RUN_LOG_INFO(run_, "Cancelling file transfer " << download.TransferId() << ": " << download.Name()
                                                 << " could not be saved.");
  QueueMessage(run_.outgoingQueue,
               MakeTransferCancel(download.TransferId(), "The client could not save the file."));
  run_.PostNotice(DOWNLOAD_FAILED,
                  "The file " + download.Name() + " could not be saved. " + download.Failure());
}

void Transfers::BeginPrintJob(const bqprotomsg::FileTransferBegin& begin) {
  // The server's name is not used: the job goes into a private file of our own.
  std::string path;
  std::string why;
  const bool created = CreatePrintJobFile(&path, &why);
  RUN_LOG_DEBUG(run_, "Received MSG_FILE_TRANSFER_BEGIN.  Transfer ID: "
                          << begin.transfer_id() << ", Name: " << path
                          << ", Compression: " << begin.compression()
                          << ", Length: " << begin.length()
                          << ", Disposition: " << bqprotomsg::TRANSCAP_PRINT);
  if (!created) {
    RUN_LOG_ERROR(run_, "Printing: " << why);
    return FailPrintJob(begin.transfer_id(), why);
  }
  std::unique_ptr<BinaryFileTransfer> job =
      BinaryFileTransfer::ForPrintJob(begin.transfer_id(), begin.length(), path);
  // Returning here destroys the job, which was never listed, so later chunks for it find nothing
  // to go to.
  if (!job->CanReceive()) return FailPrintJob(begin.transfer_id(), job->Failure());
  // From here on the job shares the list with ordinary downloads: chunks and cancels find it by
  // id, and EndDownload tells it apart by its disposition.
  downloads_.push_back(std::move(job));
}

// For a document that did not get here whole, whether at the begin or at the end. A document that
// arrived but could not be printed takes the other way out, at the end of EndPrintJob.
void Transfers::FailPrintJob(uint32_t transferId, const std::string& why) {
  QueueMessage(run_.outgoingQueue,
               MakeTransferCancel(transferId, "The client could not receive the document."));
  run_.PostNotice(PRINTING, "The document was not printed. " + why);
}

void Transfers::EndPrintJob(const BinaryFileTransfer& job, bool saved) {
  RUN_LOG_INFO(run_, "File transfer Print request (" << job.TransferId() << "): " << job.Name());
  if (!saved) {
    // As a download: what arrived short is not printed, and the server hears of it.
    RUN_LOG_ERROR(run_, "Printing: job " << job.TransferId()
                                         << " was not printed: it did not arrive whole.");
    return FailPrintJob(job.TransferId(), job.Failure());
  }
  const std::string chosen = ChosenPrinter();
  // The job's file is handed over by name. EndDownload destroys the job after this method has
  // returned, so the file outlasts the call.
  const CupsOutcome outcome =
      PrintWithCups(chosen, job.Name(), "Brisolt print job " + std::to_string(job.TransferId()));
  if (outcome.failure == CupsFailure::NONE) {
    RUN_LOG_INFO(run_, "Printing: job " << job.TransferId() << " sent to " << outcome.destination
                                        << " as CUPS job " << outcome.jobId << ".");
    run_.PostNotice(PRINTING,
                    "The document was sent to the printer " + outcome.destination + ".");
    return;
  }
  const std::string why = PrintFailureText(outcome, chosen);
  RUN_LOG_ERROR(run_, "Printing: job " << job.TransferId() << " was not printed: " << why << " ("
                                       << outcome.reason << ").");
  // No cancel goes to the server, since the document itself arrived whole. PrintFailureText
  // supplies the end of a sentence, which gives for example "The document was not printed: no
  // printer is configured."
  run_.PostNotice(PRINTING, "The document was not printed: " + why + ".");
}

// Looks up the destination without printing anything. EndPrintJob reads the chosen printer and
// asks CUPS again for each job, so a true result does not settle how a later job ends.
bool Transfers::OfferPrinting() {
  const std::string chosen = ChosenPrinter();
  const CupsOutcome outcome = FindCupsDestination(chosen);
  if (outcome.failure == CupsFailure::NONE) {
    RUN_LOG_INFO(run_, "Printing: print jobs go to the CUPS destination " << outcome.destination
                                                                           << ".");
    return true;
  }
  RUN_LOG_INFO(run_, "Printing: print jobs are not offered: "
                         << PrintFailureText(outcome, chosen) << " (" << outcome.reason << ").");
  return false;
}

void Transfers::AddDownloadChunk(const bqprotomsg::FileChunk& chunk) {
  RUN_LOG_DEBUG(run_, "Received MSG_FILE_CHUNK.  Transfer ID: "
                          << chunk.transfer_id() << ", Sequence: " << chunk.sequence()
                          << ", Length: " << chunk.data().size());
  // There is no break: each listed download with this id gets the chunk. One whose id is not
  // listed, as after a refused begin, leaves nothing but the debug line above.
  for (const std::unique_ptr<BinaryFileTransfer>& download : downloads_) {
    if (download->TransferId() == chunk.transfer_id()) {
      AcknowledgeChunk(run_.outgoingQueue, *download, chunk);
    }
  }
}

void Transfers::EndDownload(const bqprotomsg::FileTransferEnd& end) {
  RUN_LOG_DEBUG(run_, "Received MSG_FILE_TRANSFER_END.  Transfer ID: "
                          << end.transfer_id() << ", Hash Type: " << end.hash_type()
                          << ", Hash: " << end.hash());
  auto found = downloads_.begin();
  while (found != downloads_.end() && (*found)->TransferId() != end.transfer_id()) ++found;
  if (found == downloads_.end()) {
    RUN_LOG_ERROR(run_, "Received MSG_FILE_TRANSFER_END with Transfer ID = "
                            << end.transfer_id() << " but couldn't find matching transfer job.");
    return;
  }
  // Taken out of the list before it is finished, so the transfer ends with this call whatever the
  // outcome. Only the first match is taken; a second download with the same id would need an end
  // of its own.
  std::unique_ptr<BinaryFileTransfer> download = std::move(*found);
  downloads_.erase(found);
  // Has to come before the branches: its result decides whether the file counts as saved, and a
  // print job may go to CUPS only once it is complete.
  const bool saved = download->Finish();
  if (download->Disposition() == bqprotomsg::TRANSCAP_PRINT) {
    EndPrintJob(*download, saved);  // destroying the job then removes its file
  } else if (!saved) {
    ReportFailedDownload(*download);
  } else {
    run_.PostNotice(DOWNLOAD_FINISHED, "The file " + download->Name() + " has been saved.");
  }
}

void Transfers::CancelTransfer(const bqprotomsg::FileTransferCancel& cancel) {
  RUN_LOG_DEBUG(run_, "Received MSG_FILE_TRANSFER_CANCEL.  Transfer ID: "
                          << cancel.transfer_id() << ", Reason: " << cancel.reason());
  // Destroying a download removes what it wrote.
  TakeTransfers(downloads_, cancel.transfer_id());
  // Declared outside the locked block, so the cancelled uploads are destroyed after the lock is
  // released and their cleanup does not hold up the other users of the list.
  TransferList uploads;
  {
    std::lock_guard<std::mutex> lock(uploadsMutex_);
    uploads = TakeTransfers(uploads_, cancel.transfer_id());
  }
}

void Transfers::StartUpload(const bqprotomsg::StartSendingFile& start) {
  RUN_LOG_DEBUG(run_, "Received MSG_START_SENDING_FILE.  Transfer ID: " << start.transfer_id());
  // Held across QueueMessage as well. The mutex is not recursive, so nothing reached from there
  // may call back into a method that takes the uploads lock.
  std::lock_guard<std::mutex> lock(uploadsMutex_);
  for (const std::unique_ptr<BinaryFileTransfer>& upload : uploads_) {
    if (upload->TransferId() != start.transfer_id()) continue;
    RUN_LOG_INFO(run_, "Starting upload of file " << upload->Name() << " with size "
                                                  << upload->Size() << " bytes.");
    auto begin = std::make_unique<WireMessage>();
    bqprotomsg::FileTransferBegin* fields = begin->mutable_file_transfer_begin();
    fields->set_transfer_id(upload->TransferId());
    fields->set_name(upload->Name());
    fields->set_compression(bqprotomsg::COMP_NONE);
    fields->set_length(upload->Size());
    // Queued before the mark is set (both under the uploads lock): the begin always goes out
    // before the first chunk.
    QueueMessage(run_.outgoingQueue, std::move(begin));
    upload->SetStarted();
  }
}

// Reads the next piece of the file and queues it. Returns the bytes its frame takes, or 0 when the
// file gave nothing and no message was queued.
size_t Transfers::QueueNextChunk(BinaryFileTransfer& upload) {
  uint8_t buffer[UPLOAD_CHUNK_BYTES] = {};
  LOG_DEBUG("GetData, " << upload.Position() << " of " << upload.Size() << " written so far.");
  const int32_t count = upload.GetData(buffer, UPLOAD_CHUNK_BYTES);
  LOG_DEBUG("Total " << upload.Position() << " of " << upload.Size() << " bytes after reading "
                     << count << " bytes via GetData, creating message.");
  if (count <= 0) return 0;
  LOG_DEBUG("Queueing message.");
  WireMessagePtr chunk = MakeChunk(upload, buffer, count);
  // Measured before the move below, which leaves chunk null.
  const size_t bodyBytes = chunk->ByteSizeLong();
  QueueMessage(run_.outgoingQueue, std::move(chunk));
  // Each body is counted with its length prefix, a varint. A body of 16,000 bytes has a prefix of
  // 2 bytes and counts as 16,002; from 16,384 bytes on the prefix takes 3.
  return bodyBytes + google::protobuf::io::CodedOutputStream::VarintSize64(bodyBytes);
}

// One pass over the list: uploads not yet started are skipped, those fully read are ended, and the
// first one with data left is fed before the pass stops. The result is false exactly when no
// listed upload has been started; ending or cancelling one also counts as queued, so a caller can
// repeat the call until it returns false.
bool Transfers::ServeUploads() {
  TransferList finished;  // destroyed after the lock is released
  bool queued = false;
  std::lock_guard<std::mutex> lock(uploadsMutex_);
  for (auto it = uploads_.begin(); it != uploads_.end();) {
    // Taken before any splice, which would carry the iterator over into finished.
    const auto next = std::next(it);
    BinaryFileTransfer& upload = **it;
    if (!upload.Started()) {
      it = next;
      continue;
    }
    // An upload of size 0 fails this test at once and goes straight to its end message, so the
    // server sees a begin and an end with no chunk between them.
    if (upload.Position() < upload.Size()) {
      queued = true;
      // Chunks keep their size; a pass sends as many as one record holds, and the send thread
      // looks at its queue again before the next pass.
      size_t passBytes = 0;
      // Room for a full frame is checked before reading, because a chunk once read has moved the
      // position on. Were chunks 1000 bytes and a pass 3000, the bound would be 1032: after two
      // frames of 1012 bytes, 2024 + 1032 = 3056 is over 3000 and the pass stops at two.
      // UPLOAD_PASS_BYTES must be at least UPLOAD_CHUNK_FRAME_BYTES, or no chunk would go out
      // while the result stayed true.
      while (upload.Position() < upload.Size() &&
             passBytes + UPLOAD_CHUNK_FRAME_BYTES <= UPLOAD_PASS_BYTES) {
        const size_t frameBytes = QueueNextChunk(upload);
        if (frameBytes == 0) {
          // The file shrank or cannot be read: waiting would hold up every later upload.
          LOG_ERROR("Upload of file " << upload.Name() << " stopped after " << upload.Position()
                                      << " of " << upload.Size()
                                      << " bytes: the file yields no more data.  Cancelling it.");
          QueueMessage(run_.outgoingQueue,
                       MakeTransferCancel(upload.TransferId(), "The file could not be read."));
          // The upload leaves the list without an end message; the cancel takes its place. The
          // object lives on in finished until the method returns.
          finished.splice(finished.end(), uploads_, it);
          break;
        }
        passBytes += frameBytes;
      }
      break;  // one upload per pass
    }
    // Reached in a later pass than the one that queued the last chunk, since that pass stopped at
    // the break above. The end therefore follows all chunks in the queue.
    QueueMessage(run_.outgoingQueue, MakeTransferEnd(upload.TransferId()));
    LOG_INFO("All upload data queued for file " << upload.Name() << " (" << upload.Position()
                                                << " bytes)");
    finished.splice(finished.end(), uploads_, it);
    queued = true;
    // The walk goes on after an end, so the next started upload can still send its chunks in this
    // same pass.
    it = next;
  }
  return queued;
}

// The upload is listed but idle: ServeUploads passes over it until StartUpload marks it as
// started.
void Transfers::AddUpload(std::unique_ptr<BinaryFileTransfer> upload) {
  std::lock_guard<std::mutex> lock(uploadsMutex_);
  uploads_.push_back(std::move(upload));
}

// Counts waiting uploads as well as started ones. The number may be out of date as soon as the
// lock is released.
size_t Transfers::UploadCount() {
  std::lock_guard<std::mutex> lock(uploadsMutex_);
  return uploads_.size();
}

void Transfers::ServePendingFileRequest() {
  FileRequest request = fileRequest_.Take();
  switch (request.kind) {
    case FileRequestKind::SAVE:
      RUN_LOG_INFO(run_, "App wants us to show a file download dialog.");
      SelectFileDownload(std::move(request.message));
      break;
    case FileRequestKind::OPEN:
      RUN_LOG_INFO(run_, "App wants us to show a file upload dialog.");
      SelectFileUpload(std::move(request.message));
      break;
    case FileRequestKind::NONE:
      break;
  }
}

bool Transfers::SelectFileDownload(WireMessagePtr request) {
  try {
    const bqprotomsg::FileDestinationBegin& begin = request->file_destination_begin();
    RUN_LOG_DEBUG(run_, "Processing MSG_FILE_DESTINATION_BEGIN.  Transfer ID: "
                            << begin.transfer_id()
                            << ", Suggested Name: " << begin.suggested_name());
    // Stays empty when the user cancels or no GUI is loaded. Both cases are still answered, with
    // proceed false, so the server learns that no file will be taken.
    std::string path;
    if (run_.gui != nullptr) {
      char buffer[DIALOG_PATH_SIZE] = {};
      if (run_.gui->ChooseSaveFile(begin.suggested_name().c_str(), buffer, sizeof buffer)) {
        path = DialogPath(buffer);
      }
    } else {
      RUN_LOG_ERROR(run_, "No GUI loaded, cannot show file download browse dialog.");
    }
    auto done = std::make_unique<WireMessage>();
    bqprotomsg::FileDestinationDone* fields = done->mutable_file_destination_done();
    fields->set_transfer_id(begin.transfer_id());
    // Must be the very string remembered below: BeginDownload accepts the server's begin only if
    // it repeats this name exactly.
    fields->set_name(path);
    fields->set_proceed(!path.empty());
    if (!path.empty()) {
      RUN_LOG_INFO(run_, "User has selected to download a file to: " << path);
      // Remembered before the answer leaves: the server's begin may follow at once.
      chosenDownloadPaths_.Remember(begin.transfer_id(), path);
    } else {
      RUN_LOG_INFO(run_, "User has cancelled the file download dialog, notifying server.");
    }
    RUN_LOG_DEBUG(run_, "Queueing outgoing FILE_DESTINATION_DONE message.");
    QueueMessage(run_.outgoingQueue, std::move(done));
    RUN_LOG_DEBUG(run_, "FILE_DESTINATION_DONE message has been queued.");
  } catch (const std::exception&) {
    RUN_LOG_INFO(run_, "Exception caught in SelectFileDownload() for MSG_FILE_DESTINATION_BEGIN.");
  }
  return true;
}

void Transfers::SelectFileUpload(WireMessagePtr request) {
  // A reference into request, which this method owns, so the fields stay valid for as long as the
  // dialog is open.
  const bqprotomsg::FileSourceBegin& begin = request->file_source_begin();
  RUN_LOG_DEBUG(run_, "Processing MSG_FILE_SOURCE_BEGIN.  Transfer ID: "
                          << begin.transfer_id() << ", Type Filter: " << begin.type_filter());
  std::string path;
  if (run_.gui != nullptr) {
    char buffer[DIALOG_PATH_SIZE] = {};
    if (run_.gui->ChooseOpenFile(begin.type_filter().c_str(), buffer, sizeof buffer)) {
      path = DialogPath(buffer);
    }
  } else {
    RUN_LOG_ERROR(run_, "No GUI loaded, cannot show file upload browse dialog.");
  }
  auto done = std::make_unique<WireMessage>();
  bqprotomsg::FileSourceDone* fields = done->mutable_file_source_done();
  fields->set_transfer_id(begin.transfer_id());
  fields->set_name(path);
  fields->set_proceed(!path.empty());
  if (!path.empty()) {
    RUN_LOG_INFO(run_, "User has selected to upload file: " << path);
    // Listed before the answer leaves: the server's start may follow at once.
    AddUpload(BinaryFileTransfer::ForUpload(begin.transfer_id(), path));
  } else {
    RUN_LOG_INFO(run_, "User has cancelled the file upload dialog, notifying server.");
  }
  QueueMessage(run_.outgoingQueue, std::move(done));
}

void Transfers::DropAllTransfers() {
  // Done without a lock, which is why the threads that handle downloads must have ended before
  // this call.
  downloads_.clear();
  // Declared before the lock guard: locals are destroyed in reverse order, so the lock is released
  // first and the uploads swapped in here are destroyed after it.
  TransferList uploads;
  std::lock_guard<std::mutex> lock(uploadsMutex_);
  uploads.swap(uploads_);
}
