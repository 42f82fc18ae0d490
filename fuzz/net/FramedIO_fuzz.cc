// The frame reader over a byte stream that holds the input: every frame it yields is read
// again from its own serialisation. The first input byte sets the most one read hands over
// (0: all that is asked).
#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "net/FramedIO.h"

namespace {

// What a reader makes of one whole frame in memory.
WireMessagePtr ReadBack(const uint8_t* frame, size_t size) {
  InputStream stream(frame, size, 0);
  return ReadFramedMessage(stream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = (InstallQuietLogger(), true);
  (void)once;
  if (size == 0) return 0;
  InputStream stream(data + 1, size - 1, data[0]);
  while (WireMessagePtr message = ReadFramedMessage(stream)) {
    size_t frameSize = 0;
    FrameBuffer frame = SerializeFrame(*message, &frameSize);
    if (!frame) FuzzFailure("a message that was read cannot be framed again");
    WireMessagePtr again = ReadBack(frame.get(), frameSize);
    if (!again || again->ByteSizeLong() != message->ByteSizeLong()) {
      FuzzFailure("a framed message does not read back as itself");
    }
  }
  return 0;
}
