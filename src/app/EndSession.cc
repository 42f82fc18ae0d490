// The end of a session: everything the run started stops, then the statistics and the log.
#include <filesystem>
#include <iomanip>
#include <sstream>
#include <system_error>

#include "app/Main.h"
#include "media/MediaDispatch.h"
#include "media/PluginLoader.h"
#include "proto/BqStats.h"
#include "transfer/FileFlows.h"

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
  RequestStop();
  ShutdownDisplayPlugin(*this);
  StopDisplayPlugins(*this);
  ShutdownAudioPlugin(*this);
  if (channel) channel->Disconnect();
  JoinThreads();
  // Unfinished downloads leave no partial files behind.
  DropAllTransfers(*this);
  if (gui) {
    MAIN_LOG_INFO(*this, "Deactivating GUI.");
    gui->Deactivate();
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
