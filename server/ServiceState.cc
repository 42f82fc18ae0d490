/*
 * Keeps what the connection threads and the console share, with the random and hex helpers behind
 * the session ids. The maps and counters are touched only under the mutex and only within one
 * call, so two calls in a row are not one atomic step.
 */
#include "server/ServiceState.h"

#include <openssl/rand.h>

#include <cstdlib>

int ServiceState::NextConnectionNumber() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ++connections_;
}

int64_t ServiceState::AdvertisedSessionPort() const {
  return config_.sessionPort != 0 ? config_.sessionPort : sessionListenPort_.load();
}

std::string ServiceState::IssueSessionId(const std::string& user) {
  // 16 random bytes become 32 hex digits, made before the lock is taken.
  const std::string id = ToHex(RandomBytes(16));
  std::lock_guard<std::mutex> lock(mutex_);
  sessionIds_[id] = user;
  return id;
}

// A lookup does not use the id up, so a client can connect again with it after an upgrade. *user
// is left alone when the id is unknown.
bool ServiceState::KnownSessionId(const std::string& id, std::string* user) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessionIds_.find(id);
  if (it == sessionIds_.end()) return false;
  *user = it->second;
  return true;
}

// Check and count share one lock: with upgradeTimes 1, two simultaneous connections cannot both
// get true.
bool ServiceState::TakeUpgrade() {
  if (config_.upgradeFile.empty()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (upgradesGiven_ >= config_.upgradeTimes) return false;
  ++upgradesGiven_;
  return true;
}

void ServiceState::AddSession(int number, std::shared_ptr<RunningSession> session) {
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_[number] = std::move(session);
}

void ServiceState::RemoveSession(int number) {
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_.erase(number);
}

// The caller shares ownership, so the object outlives a RemoveSession that happens meanwhile.
std::shared_ptr<RunningSession> ServiceState::FindSession(int number) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(number);
  return it == sessions_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<RunningSession>> ServiceState::Sessions() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<RunningSession>> all;
  for (const auto& entry : sessions_) all.push_back(entry.second);
  return all;
}

std::string RandomBytes(size_t count) {
  std::string bytes(count, '\0');
  // Invariant: the generator is seeded by the TLS library on this platform.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&bytes[0]), static_cast<int>(count)) != 1) {
    abort();
  }
  return bytes;
}

std::string ToHex(const std::string& bytes) {
  static const char DIGITS[] = "0123456789abcdef";
  std::string hex;
  // unsigned char keeps the index from going negative: 0xa7 gives 10, 'a', then 7, '7'.
  for (unsigned char c : bytes) {
    hex += DIGITS[c >> 4];
    hex += DIGITS[c & 15];
  }
  return hex;
}
