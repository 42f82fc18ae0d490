// Framing throughput: serialise and write Display frames, and read them back, over memory.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "net/FramedIO.h"

namespace {

// Appends to a reusable buffer, as a socket would take the bytes.
struct SinkStream {
  std::string bytes;
  int32_t Read(uint8_t*, int32_t) { return -1; }
  bool WriteAll(const uint8_t* data, size_t n) {
    bytes.append(reinterpret_cast<const char*>(data), n);
    return true;
  }
};

// Replays a buffer of frames from the start, in reads of whatever size is asked for.
struct ReplayStream {
  const std::string* bytes;
  size_t position = 0;
  int32_t Read(uint8_t* buffer, int32_t n) {
    if (position == bytes->size()) position = 0;
    const auto count = static_cast<int32_t>(std::min(static_cast<size_t>(n), bytes->size() - position));
    memcpy(buffer, bytes->data() + position, count);
    position += count;
    return count;
  }
  bool WriteAll(const uint8_t*, size_t) { return false; }
};

WireMessage DisplayMessage(size_t dataSize) {
  WireMessage message;
  message.mutable_display()->set_display_data(std::string(dataSize, 'd'));
  DeriveMessageType(message);
  return message;
}

void BM_SerializeAndWrite(benchmark::State& state) {
  const WireMessage message = DisplayMessage(state.range(0));
  SinkStream sink;
  sink.bytes.reserve(1 << 20);
  for (auto _ : state) {
    sink.bytes.clear();
    benchmark::DoNotOptimize(WriteFramedMessage(sink, message));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sink.bytes.size()));
  state.SetItemsProcessed(state.iterations());
}

void BM_Read(benchmark::State& state) {
  SinkStream sink;
  WriteFramedMessage(sink, DisplayMessage(state.range(0)));
  ReplayStream source{&sink.bytes};
  for (auto _ : state) {
    WireMessagePtr message = ReadFramedMessage(source);
    benchmark::DoNotOptimize(message.get());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sink.bytes.size()));
  state.SetItemsProcessed(state.iterations());
}

// The plain peers: protobuf's own serialise into a buffer and parse from it, no framing.
void BM_PlainSerialize(benchmark::State& state) {
  const WireMessage message = DisplayMessage(state.range(0));
  std::string bytes(message.ByteSizeLong(), '\0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(message.SerializeToArray(bytes.data(), static_cast<int>(bytes.size())));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
  state.SetItemsProcessed(state.iterations());
}

void BM_PlainParse(benchmark::State& state) {
  const std::string bytes = DisplayMessage(state.range(0)).SerializeAsString();
  for (auto _ : state) {
    auto message = std::make_unique<WireMessage>();
    benchmark::DoNotOptimize(message->ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SerializeAndWrite)->Arg(100)->Arg(16 * 1024);
BENCHMARK(BM_PlainSerialize)->Arg(100)->Arg(16 * 1024);
BENCHMARK(BM_Read)->Arg(100)->Arg(16 * 1024);
BENCHMARK(BM_PlainParse)->Arg(100)->Arg(16 * 1024);

}  // namespace
