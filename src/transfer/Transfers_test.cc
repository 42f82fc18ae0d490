// The uploads' service on the send thread, without the threads.
#include "transfer/Transfers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/testing/LogCapture.h"
#include "proto/Frame.h"
#include "net/testing/TempDir.h"

namespace {

// Serving uploads without the threads: 1024-byte chunks, as many per pass as fit one TLS
// record (each pass's frames leave in one write), uploads one after another in list order,
// the next one starting in the pass that ends the one before it.
TEST(ServeUploads, ChunksOfOneRecordPerPassInListOrder) {
  LogCapture capture;
  TempDir dir;
  RunContext run;
  Transfers transfers(run);
  run.outgoingQueue.Open();
  dir.Write("a", std::string(20000, 'a'));
  dir.Write("b", std::string(10, 'b'));
  dir.Write("c", std::string(10, 'c'));
  for (const char* name : {"a", "b", "c"}) {
    auto upload = BinaryFileTransfer::ForUpload(name[0], dir.Path(name));
    if (name[0] != 'c') upload->SetStarted();  // "c" is never started
    transfers.AddUpload(std::move(upload));
  }
  std::vector<std::string> passes;
  std::vector<size_t> passBytes;
  FrameBatch batch;
  while (transfers.ServeUploads()) {
    std::string pass;
    batch.Clear();
    while (WireMessagePtr message = run.outgoingQueue.Pop()) {
      ASSERT_TRUE(batch.Add(*message));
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
    passBytes.push_back(batch.size());
  }
  std::string fullPass;
  for (int i = 0; i < 15; ++i) fullPass += "a1024 ";
  // 20000 = 15 * 1024 + 4 * 1024 + 544.
  EXPECT_EQ(passes, (std::vector<std::string>{fullPass, "a1024 a1024 a1024 a1024 a544 ",
                                              "enda b10 ", "endb "}));
  for (const size_t bytes : passBytes) EXPECT_LE(bytes, UPLOAD_PASS_BYTES);
  EXPECT_EQ(transfers.UploadCount(), 1u);  // the one never started stays
}

}  // namespace
