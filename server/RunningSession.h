// A session after its handshake: timestamps, display and audio, file transfers, and the
// operator's commands, all carried out on the connection's thread.
#ifndef BQCLI_SERVER_RUNNING_SESSION_H_
#define BQCLI_SERVER_RUNNING_SESSION_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "server/MediaSources.h"
#include "server/Peer.h"
#include "server/ServiceState.h"

class RunningSession {
 public:
  // peer and state must outlive Run; the console may hold the object longer.
  RunningSession(Peer& peer, ServiceState& state, int number, std::string user);
  ~RunningSession();
  RunningSession(const RunningSession&) = delete;
  RunningSession& operator=(const RunningSession&) = delete;

  // Serves the session on the connection's thread until it ends.
  void Run();
  // After Run: console commands answer that the session has ended.
  void Detach();

  // Console commands, from any thread. Each returns its one answer line ("ok ..." or
  // "error: ..."); the work itself happens on the connection's thread.
  int number() const { return number_; }
  std::string Describe() const;
  std::string OfferDownload(const std::string& name);
  // Sends the file name of the downloads folder as a print job, when the client offered to
  // take print jobs.
  std::string SendPrintJob(const std::string& name);
  // What the client's capabilities said; set before Run.
  void SetClientPrints(bool prints) { clientPrints_ = prints; }
  std::string RequestUpload(const std::string& filter);
  std::string Cancel(uint32_t transferId);
  std::string OpenDisplay(int index);
  std::string SendError(int code, const std::string& reason);
  std::string SendAdvisory(int code, const std::string& reason);
  std::string Close(int reason, const std::string& text);
  std::string Drop();

 private:
  using Clock = std::chrono::steady_clock;

  struct Download {
    std::string path;  // the local file
    std::ifstream in;
    uint64_t size = 0;
    uint32_t sequence = 0;
    bool started = false;
  };
  struct Upload {
    std::string path;  // where it is stored
    std::ofstream out;
    uint64_t announced = 0;
    uint64_t received = 0;
    bool begun = false;
  };

  // Hands work to the connection's thread; false once the session has ended.
  bool PostWork(std::function<void()> work);
  void StartMedia();
  void Handle(const WireMessage& message);
  void HandleDisplay(const bqprotomsg::Display& display);
  void HandleDestinationDone(const bqprotomsg::FileDestinationDone& done);
  void HandleSourceDone(const bqprotomsg::FileSourceDone& done);
  void HandleUploadBegin(const bqprotomsg::FileTransferBegin& begin);
  void HandleUploadChunk(const bqprotomsg::FileChunk& chunk);
  void HandleUploadEnd(const bqprotomsg::FileTransferEnd& end);
  // Sends what is due by now; the time until the next thing is due (0: more to do at once).
  int DoPeriodicWork();
  void SendDownloadChunk(uint32_t id, Download& download);
  void Note(const std::string& text);

  Peer& peer_;
  ServiceState& state_;
  const int number_;
  const std::string user_;
  std::atomic<uint32_t> nextTransferId_{1};
  std::atomic<int> downloadCount_{0};  // for Describe
  std::atomic<int> uploadCount_{0};
  bool clientPrints_ = false;

  mutable std::mutex mutex_;  // guards attached_; the console's threads and the connection's
  bool attached_ = true;

  // The connection's thread only:
  std::map<uint32_t, Download> downloads_;
  std::map<uint32_t, Upload> uploads_;
  AudioSource audio_;
  bool audioOn_ = false;
  Clock::time_point nextAudio_;
  Clock::time_point nextTimestamp_;
  struct Generator {
    int index = 0;
    int intervalMs = 1000;
    uint64_t sequence = 0;
    Clock::time_point next;
  };
  std::vector<Generator> generators_;
  std::map<int, std::unique_ptr<DisplayTcpRelay>> relays_;
};

#endif  // BQCLI_SERVER_RUNNING_SESSION_H_
