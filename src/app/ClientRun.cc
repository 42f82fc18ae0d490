/*
 * Lets one client at a time run in a directory, then repeats whole client runs for as long as a
 * run answers LAUNCH_STARTOVER. The lock is taken once, ahead of the loop, so a restart keeps it.
 * Each pass builds a new Logger and a new Main and tears them down in reverse order, so nothing of
 * one run's login state reaches the next.
 */
#include "app/ClientRun.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

#include "app/Main.h"

bool TakeSingleInstanceLock(const LaunchOptions& options) {
  if (options.logLevel == 3 || getenv("BQ_MULTIPLE_INSTANCE") != nullptr) return true;
  const int fd = open("bqcli.lock", O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  // F_SETLK fails at once instead of waiting for the holder. The locked byte need not exist, so an
  // empty file will do. The system drops such a lock when the process closes any descriptor of the
  // file, so bqcli.lock must not be opened and closed elsewhere.
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  if (fcntl(fd, F_SETLK, &lock) != 0) {
    close(fd);
    return false;
  }
  return true;  // the descriptor stays open, and the lock held, until the process ends
}

static const char* BoolText(bool value) { return value ? "true" : "false"; }

int RunClient(const LaunchOptions& options) {
  if (!TakeSingleInstanceLock(options)) {
    std::cout << "ERROR: The display agent for the secure remote browser is already running.  "
                 "You can only run one browser at a time.  Please close the currently running "
                 "Brisolt display agent and try again."
              << std::endl;
    return 0;
  }
  InstallReapChildren();
  LaunchResult result;
  do {
    auto log = std::make_unique<Logger>(options.DebugMode());
    // Set before Main is built, because Main's work may already log through this pointer.
    logger.store(log.get());
    std::cout << "Opened Logger (debug mode = " << BoolText(options.DebugMode()) << ")"
              << std::endl;
    std::cout << "Attempted to clear cache.  Result: " << BoolText(Main::ClearCache()) << std::endl;
    auto main = std::make_unique<Main>();
    main->options = options;
    result = main->Run();
    std::cout << "Return value is " << result
              << ", desktop launcher used: " << (main->login.state.launcherUsed ? 1 : 0) << std::endl;
    std::cout << "Closing application object." << std::endl;
    main.reset();
    std::cout << "Attempted to clear cache.  Result: " << BoolText(Main::ClearCache()) << std::endl;
    std::cout << "Closing logger." << std::endl;
    // The shared pointer is cleared before the Logger is freed, so that a later load finds null
    // and not a dangling address.
    logger.store(nullptr);
    log.reset();
    std::cout << "INFO: Client closing." << std::endl;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  } while (result == LAUNCH_STARTOVER);
  return 0;
}
