/*
 * Keeps two texts and their ready flag under one mutex, and counts the collections in progress in
 * an atomic that waiters poll. A collection raises the count, stores its texts and then lowers the
 * count. WaitForTexts relies on that order to tell a result that is still coming from a collection
 * that ended without one.
 */
#include "factors/MachineFactorStore.h"

#include <chrono>
#include <system_error>

namespace {
constexpr auto WAIT_POLL_INTERVAL = std::chrono::milliseconds(1);
}  // namespace

MachineFactorStore::CollectionUnderway::CollectionUnderway(MachineFactorStore& store)
    : store_(store) {
  store_.collectionsUnderway_.fetch_add(1, std::memory_order_acq_rel);
}

MachineFactorStore::CollectionUnderway::~CollectionUnderway() {
  store_.collectionsUnderway_.fetch_sub(1, std::memory_order_acq_rel);
}

MachineFactorStore::~MachineFactorStore() {
  if (factorThread_.joinable()) factorThread_.join();
}

void MachineFactorStore::StoreTexts(std::string mutableText, std::string immutableText) {
  std::lock_guard<std::mutex> lock(textsMutex_);
  mutableText_ = std::move(mutableText);
  immutableText_ = std::move(immutableText);
  ready_ = true;
}

void MachineFactorStore::ClearReady() {
  std::lock_guard<std::mutex> lock(textsMutex_);
  ready_ = false;
}

bool MachineFactorStore::Ready() const {
  std::lock_guard<std::mutex> lock(textsMutex_);
  return ready_;
}

std::optional<MachineFactorStore::Texts> MachineFactorStore::ReadyTexts() const {
  std::lock_guard<std::mutex> lock(textsMutex_);
  if (!ready_) return std::nullopt;
  // Copies both texts while the lock is held. The immutable text comes first here, the reverse of
  // the parameter order of StoreTexts.
  return Texts{immutableText_, mutableText_};
}

std::optional<MachineFactorStore::Texts> MachineFactorStore::WaitForTexts() const {
  bool counted = false;
  std::optional<Texts> texts;
  for (;;) {
    // Read the count before the texts: a collection that ends in between has stored its
    // texts by then, so the next round sees them.
    const bool underway = collectionsUnderway_.load(std::memory_order_acquire) > 0;
    texts = ReadyTexts();
    if (texts || !underway) break;
    // Done once per call, however many rounds follow, so that Waiting counts threads and not
    // polls.
    if (!counted) waiting_.fetch_add(1, std::memory_order_acq_rel);
    counted = true;
    std::this_thread::sleep_for(WAIT_POLL_INTERVAL);
  }
  if (counted) waiting_.fetch_sub(1, std::memory_order_acq_rel);
  return texts;
}

bool MachineFactorStore::StartCollectionThread(std::function<void()> collect, int* error) {
  // Assigning to a std::thread that is still joinable would end the program through
  // std::terminate.
  if (factorThread_.joinable()) factorThread_.join();
  // Counted before the thread exists, so that a waiter never sees a gap before it runs.
  collectionsUnderway_.fetch_add(1, std::memory_order_acq_rel);
  try {
    factorThread_ = std::thread([this, collect = std::move(collect)] {
      collect();
      collectionsUnderway_.fetch_sub(1, std::memory_order_acq_rel);
    });
  } catch (const std::system_error& e) {
    // No thread exists to lower the count, and leaving it raised would keep WaitForTexts polling
    // until some texts became ready.
    collectionsUnderway_.fetch_sub(1, std::memory_order_acq_rel);
    *error = e.code().value();
    return false;
  }
  return true;
}
