#include "app/Main.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

const char* LaunchResultName(int result) {
  switch (result) {
    case LAUNCH_FAIL:
      return "LAUNCH_FAIL";
    case LAUNCH_SUCCESS:
      return "LAUNCH_SUCCESS";
    case LAUNCH_EXIT:
      return "LAUNCH_EXIT";
    case LAUNCH_STARTOVER:
      return "LAUNCH_STARTOVER";
    case LAUNCH_ERROR:
      return "LAUNCH_ERROR";
    case LAUNCH_RESENDOOB:
      return "LAUNCH_RESENDOOB";
    default:
      return "Unknown";
  }
}

Main::Main() {
  launchStopwatch.Start();
  if (Logger* current = logger.load()) current->SetDebugMode(false);
  exchange.userNamePtr = exchange.userName;
  exchange.spareTextPtr = exchange.spareText;
  exchange.inviteCodePtr = exchange.inviteCode;
  exchange.oobCodePtr = exchange.oobCode;
  exchange.deviceNamePtr = exchange.deviceName;
  exchange.serverEnvironmentPtr = &exchange.serverEnvironment;
  exchange.oobTypePtr = &exchange.oobType;
  exchange.idleTimeoutPtr = &exchange.idleTimeout;
  exchange.errorPendingPtr = &exchange.errorPending;
  exchange.oobVoicePtr = &exchange.oobVoice;
  exchange.oobSmsPtr = &exchange.oobSms;
  exchange.oobAppPtr = &exchange.oobApp;
  exchange.rememberPtr = &exchange.remember;
  exchange.guiOptionPtr = &exchange.guiOption;
  exchange.voiceDevices = &voiceDevices;
  exchange.smsDevices = &smsDevices;
  exchange.voiceDevicesPtr = &exchange.voiceDevices;
  exchange.smsDevicesPtr = &exchange.smsDevices;
  exchange.main = this;
  for (int32_t i = 0; i < MAX_DISPLAYS; ++i) {
    clientItems[i].index = i;
    clientItems[i].owner = this;
  }
}

Main::~Main() {
  RequestStop();
  if (channel) channel->Disconnect();
  StopMediaPlugins();
  JoinThreads();
  ReleaseConnection();
}

void Main::StopMediaPlugins() {
  for (ClientItem& item : clientItems) {
    if (DisplayPlugin* plugin = item.plugin.load()) plugin->Stop();
    // Taking the lock orders the wake-up after any waiter's check of its condition.
    { std::lock_guard<std::mutex> lock(displayMutex); }
    item.wake.notify_all();
  }
  if (AudioPlugin* plugin = audioPlugin.exchange(nullptr)) plugin->Stop();
  { std::lock_guard<std::mutex> lock(audioMutex); }
  audioWake.notify_all();
}

void Main::SetError(const std::string& message, const std::string& detail, bool force,
                    bool clientUpdated, int32_t code) {
  error.Set(message, detail, force, clientUpdated, code);
  WakeWaitLoop();
}

void Main::RequestStop() {
  stopFlag = true;
  outgoingQueue.Wake();
  WakeWaitLoop();
}

void Main::WakeWaitLoop() {
  {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    wakeRequested_ = true;
  }
  wakeCondition_.notify_all();
}

void Main::WaitForWake(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(wakeMutex_);
  wakeCondition_.wait_for(lock, timeout, [this] { return wakeRequested_; });
  wakeRequested_ = false;
}

void Main::ClearError() { error.Clear(); }

// A text into one of the block's 256-byte fields, always terminated.
static void CopyText(char (&field)[256], const std::string& text) {
  const size_t n = std::min(text.size(), sizeof field - 1);
  memcpy(field, text.data(), n);
  field[n] = '\0';
}

void Main::FillExchangeBlock() {
  CopyText(exchange.userName, userName);
  CopyText(exchange.spareText, spareText);
  CopyText(exchange.inviteCode, inviteCode);
  CopyText(exchange.oobCode, oobCode);
  CopyText(exchange.deviceName, deviceName);
  exchange.serverEnvironment = serverEnvironment;
  exchange.oobType = oobType;
  exchange.idleTimeout = idleTimeout;
  exchange.errorPending = error.IsPending();
  exchange.oobVoice = oobVoice;
  exchange.oobSms = oobSms;
  exchange.oobApp = oobApp;
  exchange.remember = remember;
  exchange.guiOption = options.guiOption;
  exchange.updateChecksOn = updateControlMode == 1;
}

void Main::ReadExchangeBlock() {
  // The module may have filled a field to the brim: never read past it.
  auto text = [](const char(&field)[256]) { return std::string(field, strnlen(field, 256)); };
  userName = text(exchange.userName);
  spareText = text(exchange.spareText);
  inviteCode = text(exchange.inviteCode);
  oobCode = text(exchange.oobCode);
  deviceName = text(exchange.deviceName);
  oobType = exchange.oobType;
  idleTimeout = exchange.idleTimeout;
  remember = exchange.remember;
}

void Main::StartThread(std::thread thread) {
  std::lock_guard<std::mutex> lock(threadsMutex_);
  threads_.push_back(std::move(thread));
}

void Main::JoinThreads() {
  // Threads may start further threads while they end: take the list until it stays empty.
  for (;;) {
    std::vector<std::thread> running;
    {
      std::lock_guard<std::mutex> lock(threadsMutex_);
      running.swap(threads_);
    }
    if (running.empty()) return;
    for (std::thread& thread : running) {
      if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
      if (thread.joinable()) thread.detach();  // only a thread ending itself gets here
    }
  }
}

void Main::CloseChannel() {
  MAIN_LOG_INFO(*this, "Main: Closing SSL Connection.");
  if (!channel) return;
  // Wakes any reader; the descriptor stays open until the TLS objects are freed.
  channel->Disconnect();
  if (tcpSocket && tcpSocket->Descriptor() != -1) {
    MAIN_LOG_ERROR(*this, "The SSL connection has not been properly disconnected before deletion.");
  }
  ReleaseConnection();
}

void Main::ReleaseConnection() {
  if (channel) {
    channel->Shutdown();
    channel.reset();
  }
  if (tcpSocket) tcpSocket->Close();
}

void ReapChildren(int) {
  const int saved = errno;
  int status;
  while (waitpid(0, &status, WNOHANG) > 0) {
  }
  errno = saved;
}

void InstallReapChildren() {
  struct sigaction action = {};
  action.sa_handler = ReapChildren;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigaction(SIGCHLD, &action, nullptr);
}
