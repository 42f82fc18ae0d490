// The server's messages during a session: the input is read as the frames a session server
// sends, and each message goes through the receive thread's steps (trace, dispatch) into the
// dispatcher of a fresh Main whose installation folder is a scratch folder. Nothing may be
// written outside that folder.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "FuzzSupport.h"
#include "app/Main.h"
#include "app/testing/RecordingGui.h"
#include "net/FramedIO.h"
#include "proto/Trace.h"

namespace fs = std::filesystem;

namespace {

// The scratch folder holds only the installation folder, which is the current directory.
ScratchFolder& Root() {
  static ScratchFolder* root = [] {
    auto* folder = new ScratchFolder;
    fs::create_directories(folder->Path("install/plugins"));
    fs::current_path(folder->Path("install"));
    return folder;
  }();
  return *root;
}

void CheckAndEmptyFolder(const ScratchFolder& root) {
  CheckOnlyInstallFolder(root);
  for (const auto& entry : fs::directory_iterator(root.Path("install"))) {
    if (entry.path().filename() == "plugins") continue;
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = (InstallQuietLogger(), IgnoreSigpipe(), true);
  (void)once;
  ScratchFolder& root = Root();
  {
    Main main;
    if (Logger* current = logger.load()) current->SetDebugMode(true);
    RecordingGui gui;
    main.run.gui = &gui;
    main.run.outgoingQueue.Open();
    InputStream stream(data, size);
    // As the receive thread: until the stop flag or the end of the frames.
    while (!main.run.stopFlag) {
      WireMessagePtr message = ReadFramedMessage(stream);
      if (!message) break;
      TraceMessage(main.run.outgoingQueue, *message);
      main.dispatcher.ProcessIncomingMessage(std::move(message));
      // The send thread's part: what was queued leaves.
      while (WireMessagePtr sent = main.run.outgoingQueue.Pop()) {
      }
    }
  }
  CheckAndEmptyFolder(root);
  return 0;
}
