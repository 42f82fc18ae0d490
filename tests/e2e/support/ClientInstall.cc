/*
 * Builds a runnable client folder for one test and launches the client in it. The constructor
 * fills two scratch folders: dir_ for what the client works with, modules_ for the linked GUI
 * module and the captured output. Start then writes the script and gives the child a command line,
 * an environment and a working directory that point into them. The queries read files back from
 * disk, so they work while the client runs and after it ended.
 */
#include "tests/e2e/support/ClientInstall.h"

#include <filesystem>

#include "tests/e2e/ClientProcess.h"

namespace fs = std::filesystem;

ClientInstall::ClientInstall(const ClientPaths& paths) : paths_(paths) {
  fs::copy_file(paths.bqcli, dir_.Path("bqcli"));
  // Sets read, write and execute for the owner and clears the rest, whatever mode the built file
  // had.
  fs::permissions(dir_.Path("bqcli"), fs::perms::owner_all);
  for (const char* file : {"bq-all-certs.crt", "generic_client.pem"}) {
    dir_.CopyIn(paths.pki + "/" + file, file);
  }
  // Outside the installation folder, so that the client's own files stay as the server sees them.
  fs::create_symlink(paths.scriptedModule, modules_.Path("screens.so"));
}

bool ClientInstall::Start(const std::string& script, const std::vector<std::string>& env,
                          std::string* error, long fileSizeLimit) {
  dir_.Write("script", script);
  ChildOptions options;
  options.program = dir_.Path("bqcli");
  options.args = args_;
  options.dir = dir_.path();
  options.outputFile = modules_.Path("bqcli.out");
  options.fileSizeLimit = fileSizeLimit;
  // The test's own settings come first: the first of two entries of one name is the one read.
  options.env = env;
  // A caller's entry beats the default of its name: "BQ_UPDATE_CONTROL=x" in env stands before
  // "BQ_UPDATE_CONTROL=none" in the finished list.
  const std::vector<std::string> defaults = {"LD_LIBRARY_PATH=" + modules_.path(),
                                             "BQ_GUI_SCRIPT=" + dir_.Path("script"),
                                             "BQ_GUI_RECORD=" + dir_.Path("record"),
                                             "HOME=" + dir_.path(),
                                             "BQ_UPDATE_CONTROL=none",
                                             QuietDisplayAgent(DISPLAY_TEST_AGENT),
                                             "SSL_CERT_FILE=" + paths_.pki + "/ca.crt",
                                             "https_proxy=",
                                             "HTTPS_PROXY="};
  options.env.insert(options.env.end(), defaults.begin(), defaults.end());
  return process_.Start(options, error);
}

bool ClientInstall::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  // Reads the whole log again at each check; a log that does not exist yet reads as empty, so the
  // wait may begin before the client creates it.
  return WaitUntil([&] { return SessionLog().find(text) != std::string::npos; }, timeout);
}

std::vector<std::string> ClientInstall::TemporaryFiles() const {
  std::vector<std::string> found;
  std::error_code ignored;
  // A folder that cannot be opened gives an empty list, because the error code turns the
  // constructor's failure into an end iterator.
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path(), ignored)) {
    if (entry.path().filename().string().find("_tmp") != std::string::npos) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}
