// The end of a session: everything the run started stops, then the statistics and the log.
#include <filesystem>
#include <iomanip>
#include <sstream>
#include <system_error>

#include "app/Main.h"
#include "proto/BqStats.h"

// One line of the communication statistics.
std::string StatisticsLine(int type) {
  std::ostringstream line;
  line << "Message type " << std::setw(30) << MessageTypeName(type) << " (" << std::setw(2) << type
       << "): " << BqStats::NumSent(type) << " sent (" << BqStats::BytesSent(type) << " bytes), "
       << BqStats::NumReceived(type) << " received (" << BqStats::BytesReceived(type) << " bytes).";
  return line.str();
}

void Main::EndSession() {
  MAIN_LOG_INFO(*this, "Session ended, exiting application.");
  // Stop flag, then stop the plug-ins (their relay threads may be blocked inside them) and shut
  // the connection down (wakes the receive thread), then wait for every thread of the run
  // before the objects they use go away.
  run.RequestStop();
  media.ShutdownDisplayPlugin();
  media.StopDisplayPlugins();
  media.ShutdownAudioPlugin();
  if (channel) channel->Disconnect();
  // The receive thread may start display relays until it ends: the relays are joined after it.
  channelThreads.Join();
  media.JoinRelays();
  // Unfinished downloads leave no partial files behind.
  transfers.DropAllTransfers();
  if (run.gui) {
    MAIN_LOG_INFO(*this, "Deactivating GUI.");
    run.gui->Deactivate();
  }
  CloseChannel();

  MAIN_LOG_INFO(*this, "Communication Statistics:");
  for (int type = 0; type < BqStats::NUM_TYPES; ++type) {
    if (BqStats::NumSent(type) > 0 || BqStats::NumReceived(type) > 0) {
      MAIN_LOG_INFO(*this, StatisticsLine(type));
    }
  }
  MAIN_LOG_INFO(
      *this, "Total Bytes Sent: " << BqStats::TotalBytesSent()
                                  << ", Total Bytes Received: " << BqStats::TotalBytesReceived());
  MAIN_LOG_INFO(*this, "Session lasted " << static_cast<long long>(time(nullptr) - runStartTime)
                                         << " seconds.");
  std::error_code ignored;
  std::filesystem::remove_all("plugins/cache", ignored);
  MAIN_LOG_INFO(*this, "Shutting down the logger.");
  if (Logger* current = logger.load()) current->Close();
}
