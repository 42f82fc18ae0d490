// The application object of one client run: its connection, queue, threads, GUI and errors.
#ifndef BQCLI_APP_MAIN_H_
#define BQCLI_APP_MAIN_H_

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BuildConfig.h"
#include "app/GuiModule.h"
#include "app/LaunchOptions.h"
#include "app/PendingError.h"
#include "bq/ClientGui.h"
#include "bq/Plugin.h"
#include "factors/MachineFactorStore.h"
#include "media/ClientItem.h"
#include "net/SecureChannel.h"
#include "net/TcpSocket.h"
#include "proto/Clock.h"
#include "proto/OutgoingQueue.h"
#include "proto/Trace.h"
#include "transfer/BinaryFileTransfer.h"
#include "transfer/FileRequests.h"

// Lines written by the operations of Main also go to the server as Log messages.
#define MAIN_LOG(main, level, expr) BQ_LOG_COPY((main).outgoingQueue, level, expr)
#define MAIN_LOG_ERROR(main, expr) MAIN_LOG(main, LogLevel::ERROR, expr)
#define MAIN_LOG_INFO(main, expr) MAIN_LOG(main, LogLevel::INFO, expr)
#define MAIN_LOG_DEBUG(main, expr) MAIN_LOG(main, LogLevel::DEBUG, expr)
#define MAIN_LOG_STATUS(main, expr) MAIN_LOG(main, LogLevel::STATUS, expr)

const char* LaunchResultName(int result);

// One run of the client. Created by main for each run of its restart loop; everything a run
// starts (threads, connection) has ended when EndSession or the destructor returns. Fields are
// public: the run's operations live in several subsystems. Unless a comment says otherwise a
// field is used by the main thread, or by the one thread that sets up a connection while no
// channel thread runs.
class Main {
 public:
  // The launch server host of this build, with an optional ":port".
  static constexpr const char* BQ_SERVER = BQ_LAUNCH_HOST;

  Main();
  ~Main();
  Main(const Main&) = delete;
  Main& operator=(const Main&) = delete;

  LaunchResult Run();
  // Waits, once a second on the main thread, for an error to show or the session to end.
  LaunchResult WaitLoop();
  // Ends the session: stops what runs, closes the connection, logs the statistics and closes
  // the log. Safe to call more than once.
  void EndSession();
  void CloseChannel();
  void SetError(const std::string& message, const std::string& detail, bool force,
                bool clientUpdated, int32_t code);
  void ClearError();
  // Clears the embedded browser cache of other platforms; there is none on Linux.
  static bool ClearCache() { return false; }

  // Copies the run's texts and flags into the exchange block before a GUI call, and back
  // after the dialogs that change them.
  void FillExchangeBlock();
  void ReadExchangeBlock();

  // Starts a thread of this run; it is joined by EndSession (after the connection is shut
  // down) or by the destructor.
  void StartThread(std::thread thread);
  void JoinThreads();

  // The machine factors of this run: collected in the background, read by the senders.
  MachineFactorStore factors;

  // Texts exchanged with the GUI module.
  std::string spareText;
  std::string userName;
  std::string inviteCode;
  std::string oobCode;
  std::string deviceName;
  int32_t oobType = 0;
  std::atomic<bool> idleTimeout{false};  // also set by the receive thread when the server ends
  bool oobRequired = false;

  std::unique_ptr<SecureChannel> channel;
  ClientGui* gui = nullptr;  // owned by the GUI module; released through it
  OutgoingQueue outgoingQueue;
  std::atomic<bool> stopFlag{false};  // ends the channel threads and the wait loop

  std::string launchHost = BQ_SERVER;
  std::string sessionHost;
  uint16_t serverPort = 443;
  Stopwatch launchStopwatch;
  bool oobApp = false;
  bool oobSms = false;
  bool oobVoice = false;
  bool remember = true;
  std::vector<std::string> voiceDevices;
  std::vector<std::string> smsDevices;
  bool launcherUsed = false;
  bool printCapable = false;
  LaunchOptions options;

  bool useProxy = true;
  std::string proxyHost;
  int32_t proxyPort = 0;
  std::string proxyUser;
  std::string proxyPassword;
  int32_t serverEnvironment = 1;

  PendingError error;                              // any thread records; the main thread shows
  std::chrono::milliseconds waitLoopPeriod{1000};  // how often the wait loop looks
  time_t runStartTime = 0;
  std::unique_ptr<TcpSocket> tcpSocket;
  std::string sessionId;
  int32_t updateControlMode = 0;
  bool pingTestMode = false;

  // Handed to the GUI module by address; it outlives every call into the module.
  GuiExchangeBlock exchange = {};
  std::unique_ptr<GuiModule> guiModule;  // gives gui back to its module on destruction

  // ---- Media: the display and audio plug-ins and their relays (src/media) ----
  // All of it exists from construction, so the channel threads never meet a missing lock or
  // a moving item. Plug-in objects belong to their libraries and are never destroyed.

  // Guards, in every client item, queue, relayOpen and dropLogged; and pendingDisplayBytes
  // and loggedDisplayIndices. Taken by the dispatcher (channel receive thread), the display
  // relay threads, the channel receive thread's backlog check and the plug-in start and stop
  // operations; nothing else is locked while it is held.
  std::mutex displayMutex;
  // Display bytes queued in client items and not yet taken by their send threads; the
  // channel receive thread reads nothing from the server while this exceeds 16384.
  int64_t pendingDisplayBytes = 0;
  // Notified after pendingDisplayBytes has fallen, so a thread holding back for the display
  // backlog can wait on it (with displayMutex) instead of polling.
  std::condition_variable displayDrained;
  // Item i serves display index i; indices from MAX_DISPLAYS on have none.
  std::array<ClientItem, MAX_DISPLAYS> clientItems;
  // Indices without an item that have been logged (at most MAX_DISPLAYS of them).
  std::set<int64_t> loggedDisplayIndices;
  // "./plugins/" + the file name of the display plug-in the server named (CAP_DISPLAY_RDP);
  // every further display index loads it. Written before the channel threads start.
  std::string displayPluginPath;

  // Guards audioQueue, audioQueuedBytes and the dropped-audio counts. Taken by the dispatcher
  // and the audio relay thread.
  std::mutex audioMutex;
  std::deque<WireMessagePtr> audioQueue;
  int64_t audioQueuedBytes = 0;
  int64_t audioDropped = 0;                               // messages dropped since the last line
  std::chrono::steady_clock::time_point audioDropLogged;  // when that line was written
  std::condition_variable audioWake;                      // audio queued, or the audio plug-in gone
  // The running audio plug-in, or null (before it starts and after the session's end).
  std::atomic<AudioPlugin*> audioPlugin{nullptr};

  // --- The running session: channel threads and file transfers ---
  // Sets the stop flag and wakes every waiting thread of the run (the send thread, the wait
  // loop), so that each sees it at once.
  void RequestStop();
  // Wakes the wait loop now: an error, a file request or the end of the session waits. Any
  // thread.
  void WakeWaitLoop();
  // The wait loop's pause: returns after timeout, or earlier when woken (main thread).
  void WaitForWake(std::chrono::milliseconds timeout);

  PendingFileRequest fileRequest;           // stored by the receive thread, taken by the main
  ChosenDownloadPaths chosenDownloadPaths;  // remembered by the main, taken by the receive thread
  // Receive thread only (and EndSession, once the channel threads have ended).
  std::list<std::unique_ptr<BinaryFileTransfer>> downloads;
  // Guards uploads and the transfers in it: the main thread adds, the receive thread starts and
  // cancels, the send thread reads and removes. It may be held while the outgoing queue's lock
  // is taken, never the other way round.
  std::mutex uploadsMutex;
  std::list<std::unique_ptr<BinaryFileTransfer>> uploads;
  // How long the send thread stays idle before it sends a heartbeat; set before the threads
  // start.
  double heartbeatSeconds = 15.0;

 private:
  // The wait loop's wake-up call (see WakeWaitLoop).
  std::mutex wakeMutex_;  // guards wakeRequested_
  std::condition_variable wakeCondition_;
  bool wakeRequested_ = false;

  void ReleaseConnection();
  // Stops every plug-in still running, without log lines, and wakes the relay threads, so
  // that they end and can be joined.
  void StopMediaPlugins();

  std::mutex threadsMutex_;  // guards threads_
  std::vector<std::thread> threads_;
  bool sessionEnded_ = false;
};

// Installs the SIGCHLD handler that reaps every ended child of the process.
void InstallReapChildren();
// The SIGCHLD handler: waits, without blocking, for any child until none is left.
void ReapChildren(int signal);

#endif  // BQCLI_APP_MAIN_H_
