// The file transfers of a session: the pending file request, the paths the user chose, the
// downloads and uploads, and the download, upload, cancel and print conversations over them.
// The person hears of a download that finished or failed, and of a print job's end, through a
// notice (see Notices): none of them ends the session.
#ifndef BQCLI_TRANSFER_TRANSFERS_H_
#define BQCLI_TRANSFER_TRANSFERS_H_

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "bqmsg.pb.h"
#include "proto/WireMessage.h"
#include "run/RunContext.h"
#include "transfer/BinaryFileTransfer.h"
#include "transfer/FileRequests.h"

// Most data in one upload chunk.
constexpr int32_t UPLOAD_CHUNK_BYTES = 1024;
// The most chunk frame bytes one pass of the send thread queues: one TLS record's worth, so a
// pass leaves in one record and anything queued meanwhile waits behind one record at most.
constexpr size_t UPLOAD_PASS_BYTES = 16 * 1024;

// Owned by Main. Each operation says which thread calls it.
class Transfers {
 public:
  using TransferList = std::list<std::unique_ptr<BinaryFileTransfer>>;

  explicit Transfers(RunContext& run) : run_(run) {}
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  // ---- Receive thread (the dispatcher's branches) ----
  // MSG_FILE_DESTINATION_BEGIN (SAVE) and MSG_FILE_SOURCE_BEGIN (OPEN): the request waits for
  // the main thread; one not yet taken is replaced.
  void StoreFileRequest(FileRequestKind kind, WireMessagePtr request);
  // MSG_FILE_TRANSFER_BEGIN: a download to the path the user chose for its transfer id (any
  // other name is refused), or a print job, received into a private file of its own. A download
  // that cannot store its data is reported at once and not listed.
  void BeginDownload(const bqprotomsg::FileTransferBegin& begin);
  // MSG_FILE_CHUNK: stored in the downloads of its id and acknowledged per whole percent.
  void AddDownloadChunk(const bqprotomsg::FileChunk& chunk);
  // MSG_FILE_TRANSFER_END: the first download of its id is finished and dropped, the person
  // told how it went. A whole print job goes to CUPS (blocking this thread while the scheduler
  // takes it); its file is removed either way.
  void EndDownload(const bqprotomsg::FileTransferEnd& end);
  // MSG_FILE_TRANSFER_CANCEL: the downloads and uploads of its id are dropped.
  void CancelTransfer(const bqprotomsg::FileTransferCancel& cancel);
  // MSG_START_SENDING_FILE: the uploads of its id announce themselves and start.
  void StartUpload(const bqprotomsg::StartSendingFile& start);

  // ---- Send thread ----
  // One pass over the uploads (takes the uploads lock): queues the next chunks of the first
  // started upload that has data left, as many as fit UPLOAD_PASS_BYTES of frames, after the
  // end of every finished one before it. An upload whose file yields nothing before its size
  // is reached is cancelled. True when something was queued. The send thread calls it only
  // while its queue is empty.
  bool ServeUploads();

  // ---- Main thread ----
  // Shows the dialog of the pending file request, if there is one.
  void ServePendingFileRequest();
  // The save dialog for a MSG_FILE_DESTINATION_BEGIN; answers the server. Returns true.
  bool SelectFileDownload(WireMessagePtr request);
  // The open dialog for a MSG_FILE_SOURCE_BEGIN; adds the upload and answers the server.
  void SelectFileUpload(WireMessagePtr request);
  // Adds an upload as the open dialog does (tests set lists up with it).
  void AddUpload(std::unique_ptr<BinaryFileTransfer> upload);

  // At the end of a run, once no channel thread runs: every transfer still listed is dropped
  // (an unfinished download leaves no partial file).
  void DropAllTransfers();

  // How many uploads are listed (any thread).
  size_t UploadCount();

  // Whether print jobs can be offered to the server: a CUPS destination is there now (the
  // one BQ_PRINTER names, else the default). Logs which, or why not. The handshake's thread.
  bool OfferPrinting();

 private:
  // Tells the user (a notice; the session goes on) and the server (a cancel of its transfer)
  // that download cannot be saved. Its failure was logged where it happened.
  void ReportFailedDownload(const BinaryFileTransfer& download);
  void BeginPrintJob(const bqprotomsg::FileTransferBegin& begin);
  // The two log lines of a print job's end, its way to CUPS when it arrived whole (saved), and
  // the person's notice.
  void EndPrintJob(const BinaryFileTransfer& job, bool saved);
  // A print job that could not be received: the server gets a cancel, the person a notice.
  void FailPrintJob(uint32_t transferId, const std::string& why);
  // Queues the next chunk of upload; the size of its frame, or 0 when its file yields nothing
  // more before its size.
  size_t QueueNextChunk(BinaryFileTransfer& upload);

  RunContext& run_;
  PendingFileRequest fileRequest_;           // stored by the receive thread, taken by the main
  ChosenDownloadPaths chosenDownloadPaths_;  // remembered by the main, taken by the receive thread
  // Receive thread only (and DropAllTransfers, once the channel threads have ended).
  TransferList downloads_;
  // Guards uploads_ and the transfers in it: the main thread adds, the receive thread starts
  // and cancels, the send thread reads and removes. It may be held while the outgoing queue's
  // lock is taken, never the other way round.
  std::mutex uploadsMutex_;
  TransferList uploads_;
};

#endif  // BQCLI_TRANSFER_TRANSFERS_H_
