// Two figures of the handshake (a program with its own summary; not run by ctest):
//  1. GenerateFileHash on a 256 MiB file against `openssl dgst -sha256` on the same file,
//     interleaved rounds, best of each;
//  2. the whole handshake against the stand-in service with a 20-item manifest (10 MiB, every
//     file present and intact), and the share of it spent hashing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BuildConfig.h"
#include "launcher/ServerErrors.h"
#include "net/SecureChannel.h"
#include "net/TcpSocket.h"
#include "net/testing/TlsTestServer.h"
#include "server/testing/ScriptedClient.h"
#include "session/FileHash.h"
#include "session/Handshake.h"
#include "session/testing/InstallFolder.h"
#include "session/testing/SessionService.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Writes whole blocks of 1 MiB and cuts the last one to fit: 2.5 MiB goes out as 1, 1 and 0.5.
void WritePattern(const std::string& path, size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  // The cast keeps the low eight bits, so the bytes begin 7, 138, 13 (from 269) and the pattern
  // repeats every 256 bytes.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
  for (size_t done = 0; done < bytes; done += block.size()) {
    out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - done)));
  }
}

void HashFigures() {
  constexpr size_t FILE_BYTES = 256u << 20;
  constexpr int ROUNDS = 5;
  TempDir dir;
  const std::string path = dir.Path("big.bin");
  WritePattern(path, FILE_BYTES);
  RunContext run;
  const std::string command = "openssl dgst -sha256 " + path + " > /dev/null";
  // Larger than any real time, so the first round replaces both.
  double best = 1e9, bestOpenssl = 1e9;
  for (int round = 0; round < ROUNDS; ++round) {
    uint8_t digest[FILE_HASH_BYTES];
    Clock::time_point start = Clock::now();
    // A full seed of 32 bytes adds nothing measurable to 256 MiB. The digest differs from
    // openssl's because of it, but only the times are compared.
    if (!GenerateFileHash(run, path, digest, std::string(32, 's'))) return;
    best = std::min(best, SecondsSince(start));
    start = Clock::now();
    // This time includes starting a shell and the openssl process, which counts against openssl.
    if (system(command.c_str()) != 0) {
      printf("openssl dgst failed\n");
      return;
    }
    bestOpenssl = std::min(bestOpenssl, SecondsSince(start));
  }
  const double mib = static_cast<double>(FILE_BYTES) / (1 << 20);
  printf("GenerateFileHash, 256 MiB: %.3f s (%.0f MiB/s)\n", best, mib / best);
  printf("openssl dgst -sha256, 256 MiB: %.3f s (%.0f MiB/s)\n", bestOpenssl, mib / bestOpenssl);
  // Speed is the inverse of time, so openssl's time goes on top: 0.5 s against 0.4 s here gives
  // 125%.
  printf("GenerateFileHash speed as a share of openssl's: %.1f%%\n", 100.0 * bestOpenssl / best);
}

void HandshakeFigures() {
  constexpr int FILES = 20;
  constexpr int ROUNDS = 5;
  TestService service;
  PrepareSessionService(service);
  const uintmax_t pluginBytes =
      std::filesystem::file_size(service.dir().Path("plugins/libbqdisplay.so")) +
      std::filesystem::file_size(service.dir().Path("plugins/libbqaudio.so"));
  // The two plug-ins count towards the 10 MiB and the other 18 files share what is left. Plug-ins
  // of 1 MiB together leave 9437184 bytes, or 524288 for each file. The plug-ins must stay below
  // 10 MiB in total, as the subtraction is unsigned.
  const size_t dataBytes = ((10u << 20) - pluginBytes) / (FILES - 2);
  for (int i = 0; i < FILES - 2; ++i) {
    WritePattern(service.dir().Path("plugins/data" + std::to_string(i) + ".bin"), dataBytes);
  }
  if (!service.Start()) return;

  InstallFolder folder;
  // The client starts with the same plug-in files as the service, so no time goes into transfers.
  std::filesystem::copy(service.dir().Path("plugins"), folder.dir().Path("plugins"),
                        std::filesystem::copy_options::overwrite_existing);
  folder.dir().Write("bqcli", SERVICE_CLIENT_EXECUTABLE);
  setenv("BQ_AUDIO_SINK", ("file:" + folder.dir().Path("sound.pcm")).c_str(), 1);

  double best = 1e9, bestHashing = 1e9;
  for (int round = 0; round < ROUNDS; ++round) {
    // Each round gets fresh objects, so no seeds or errors carry over. The handshake holds
    // references to the three before it and must be declared after them, so that it is destroyed
    // first.
    RunContext run;
    MachineFactorStore factors;
    // With texts stored and the store marked as collected, SendMachineFactors skips the
    // collection, which would otherwise be part of the measured time.
    factors.StoreTexts("mutable", "immutable");
    factors.SetCollected();
    MediaRelays media{run};
    Handshake handshake{run, factors, media, HandshakeHooks{[&](const bqprotomsg::Error& e) {
                          HandleServerError(run, e);
                        }}};
    TcpSocket socket;
    if (!socket.Connect("127.0.0.1", service.sessionPort())) return;
    SecureChannel channel(TestDataDir());
    if (!channel.Connect(&socket, BQ_SERVICE_DOMAIN, false, "127.0.0.1")) return;
    HandshakeRequest request;
    request.sessionId = service.state().IssueSessionId("plain");
    // Started after the connection is up, so the TCP and TLS set-up is not in the figure.
    const Clock::time_point start = Clock::now();
    const bool ok = handshake.ServerHandshake(channel, request);
    const double took = SecondsSince(start);
    channel.Disconnect();
    channel.Shutdown();
    if (!ok) {
      printf("handshake failed\n");
      return;
    }
    best = std::min(best, took);
    // The same hashing on its own: the executable and every listed file.
    const Clock::time_point hashStart = Clock::now();
    uint8_t digest[FILE_HASH_BYTES];
    // The short seed is padded to full length, so the work equals that under a server's seed.
    // Results are ignored, as only the time counts.
    GenerateFileHash(run, "./bqcli", digest, "seed");
    for (const auto& entry : std::filesystem::directory_iterator("./plugins")) {
      GenerateFileHash(run, entry.path().string(), digest, "seed");
    }
    // The two minimums are kept separately and may come from different rounds, so the share
    // printed below is an estimate.
    bestHashing = std::min(bestHashing, SecondsSince(hashStart));
  }
  printf("Handshake with a %d-item manifest (10 MiB, all present): %.1f ms\n", FILES, best * 1000);
  printf("  of which hashing the files: %.1f ms (%.0f%%)\n", bestHashing * 1000,
         100.0 * bestHashing / best);
}

}  // namespace

int main() {
  HashFigures();
  HandshakeFigures();
  return 0;
}
