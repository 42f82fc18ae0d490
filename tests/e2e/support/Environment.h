// Test support: the environment a started program gets.
#ifndef BQCLI_TESTS_E2E_SUPPORT_ENVIRONMENT_H_
#define BQCLI_TESTS_E2E_SUPPORT_ENVIRONMENT_H_

#include <set>
#include <string>
#include <vector>

extern char** environ;

// This process's environment with entries ("NAME=value") in place of what it has of their
// names: with a name twice, a program (and the sanitizers' runtime) reads the first one only.
inline std::vector<std::string> EnvironmentWith(const std::vector<std::string>& entries) {
  std::vector<std::string> environment = entries;
  std::set<std::string> names;
  for (const std::string& entry : entries) names.insert(entry.substr(0, entry.find('=')));
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    if (names.count(text.substr(0, text.find('='))) == 0) environment.push_back(text);
  }
  return environment;
}

#endif  // BQCLI_TESTS_E2E_SUPPORT_ENVIRONMENT_H_
