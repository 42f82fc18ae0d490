// Test support: runs the built bqcli as a real process in an installation directory.
#ifndef BQCLI_TESTS_E2E_CLIENT_PROCESS_H_
#define BQCLI_TESTS_E2E_CLIENT_PROCESS_H_

#include <string>
#include <vector>

struct ProcessResult {
  int exitStatus = -1;  // the exit code, or -1 when it did not exit normally
  std::string output;   // standard output and standard error, interleaved
};

// BQ_DISPLAY_AGENT=... for a session's display plug-in when a test names no agent of its own:
// agent (the display plug-in's display_test_agent) taking the display stream and sending
// nothing. Without an agent, a session on a machine without a desktop ends at the error dialog
// that says so.
inline std::string QuietDisplayAgent(const std::string& agent) {
  return "BQ_DISPLAY_AGENT=exec:" + agent + " {host} {port} quiet";
}

// Runs program with args in directory dir, with this process's environment where
// extraEnvironment ("NAME=value") replaces the entries of its names, and waits at most
// timeoutSeconds (then kills it).
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& dir, const std::vector<std::string>& extraEnvironment,
                         int timeoutSeconds = 120);

#endif  // BQCLI_TESTS_E2E_CLIENT_PROCESS_H_
