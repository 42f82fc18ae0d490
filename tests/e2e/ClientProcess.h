// Test support: runs the built bqcli as a real process in an installation directory.
#ifndef BQCLI_TESTS_E2E_CLIENT_PROCESS_H_
#define BQCLI_TESTS_E2E_CLIENT_PROCESS_H_

#include <string>
#include <vector>

struct ProcessResult {
  int exitStatus = -1;  // the exit code, or -1 when it did not exit normally
  std::string output;   // standard output and standard error, interleaved
};

// Runs program with args in directory dir, with this process's environment where
// extraEnvironment ("NAME=value") replaces the entries of its names, and waits at most
// timeoutSeconds (then kills it).
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& dir, const std::vector<std::string>& extraEnvironment,
                         int timeoutSeconds = 120);

#endif  // BQCLI_TESTS_E2E_CLIENT_PROCESS_H_
