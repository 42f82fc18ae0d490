// The uploads' service on the send thread, without the threads.
#include "transfer/Transfers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/testing/LogCapture.h"
#include "net/testing/TempDir.h"

namespace {

// Serving uploads without the threads: one chunk per pass, uploads one after another in list
// order, the next one starting in the pass that ends the one before it.
TEST(ServeUploads, OneChunkPerPassInListOrder) {
  LogCapture capture;
  TempDir dir;
  RunContext run;
  Transfers transfers(run);
  run.outgoingQueue.Open();
  dir.Write("a", std::string(1500, 'a'));
  dir.Write("b", std::string(10, 'b'));
  dir.Write("c", std::string(10, 'c'));
  for (const char* name : {"a", "b", "c"}) {
    auto upload = BinaryFileTransfer::ForUpload(name[0], dir.Path(name));
    if (name[0] != 'c') upload->SetStarted();  // "c" is never started
    transfers.AddUpload(std::move(upload));
  }
  std::vector<std::string> passes;
  while (transfers.ServeUploads()) {
    std::string pass;
    while (WireMessagePtr message = run.outgoingQueue.Pop()) {
      if (message->has_file_chunk()) {
        pass += std::string(1, static_cast<char>(message->file_chunk().transfer_id())) +
                std::to_string(message->file_chunk().data().size()) + " ";
      }
      if (message->has_file_transfer_end()) {
        pass += "end" +
                std::string(1, static_cast<char>(message->file_transfer_end().transfer_id())) + " ";
      }
    }
    passes.push_back(pass);
  }
  EXPECT_EQ(passes, (std::vector<std::string>{"a1024 ", "a476 ", "enda b10 ", "endb "}));
  EXPECT_EQ(transfers.UploadCount(), 1u);  // the one never started stays
}

}  // namespace
