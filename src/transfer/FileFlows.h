// The download, upload, cancel and print conversations of a session.
#ifndef BQCLI_TRANSFER_FILE_FLOWS_H_
#define BQCLI_TRANSFER_FILE_FLOWS_H_

#include "bqmsg.pb.h"
#include "proto/WireMessage.h"
#include "transfer/FileRequests.h"

class Main;

// Receive thread (the dispatcher's branches).

// MSG_FILE_DESTINATION_BEGIN (SAVE) and MSG_FILE_SOURCE_BEGIN (OPEN): the request waits for
// the main thread; one not yet taken is replaced.
void StoreFileRequest(Main& main, FileRequestKind kind, WireMessagePtr request);
// MSG_FILE_TRANSFER_BEGIN: a download to the path the user chose for its transfer id (any
// other name is refused), or a print job.
void BeginDownload(Main& main, const bqprotomsg::FileTransferBegin& begin);
// MSG_FILE_CHUNK: stored in the downloads of its id and acknowledged per whole percent.
void AddDownloadChunk(Main& main, const bqprotomsg::FileChunk& chunk);
// MSG_FILE_TRANSFER_END: the first download of its id is finished and dropped.
void EndDownload(Main& main, const bqprotomsg::FileTransferEnd& end);
// MSG_FILE_TRANSFER_CANCEL: the downloads and uploads of its id are dropped.
void CancelTransfer(Main& main, const bqprotomsg::FileTransferCancel& cancel);
// MSG_START_SENDING_FILE: the uploads of its id announce themselves and start.
void StartUpload(Main& main, const bqprotomsg::StartSendingFile& start);

// Main thread.

// Shows the dialog of the pending file request, if there is one.
void ServePendingFileRequest(Main& main);
// The save dialog for a MSG_FILE_DESTINATION_BEGIN; answers the server. Returns true.
bool SelectFileDownload(Main& main, WireMessagePtr request);
// The open dialog for a MSG_FILE_SOURCE_BEGIN; adds the upload and answers the server.
void SelectFileUpload(Main& main, WireMessagePtr request);

// At the end of a run, once no channel thread runs: every transfer still listed is dropped
// (an unfinished download leaves no partial file).
void DropAllTransfers(Main& main);

// The temporary name a document to print is received under; empty where nothing prints.
std::string TemporaryPrintName();

#endif  // BQCLI_TRANSFER_FILE_FLOWS_H_
