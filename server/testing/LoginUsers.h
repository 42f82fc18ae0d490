// The users the login tests log in as: one without a one-time code, one with a code and a device
// of each kind, and a locked one.
#ifndef BQCLI_SERVER_TESTING_LOGIN_USERS_H_
#define BQCLI_SERVER_TESTING_LOGIN_USERS_H_

#include <string>
#include <vector>

#include "server/ServerConfig.h"

inline std::vector<UserConfig> LoginUsers(const std::string& lockReason) {
  UserConfig plain;
  plain.name = "plain";
  UserConfig demo;
  demo.name = "demo";
  demo.oobRequired = true;
  demo.code = "246810";
  demo.devices = {{"+1 555 0100", {1, 2}}, {"Demo phone", {3}}};
  UserConfig locked;
  locked.name = "locked";
  locked.locked = true;
  locked.lockReason = lockReason;
  return {plain, demo, locked};
}

#endif  // BQCLI_SERVER_TESTING_LOGIN_USERS_H_
