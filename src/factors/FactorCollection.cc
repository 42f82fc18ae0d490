/*
 * Runs one collection of machine factors, times it, formats the record into two texts and hands
 * them to the store. The same procedure serves the background thread and direct callers, and the
 * store is the only state they share.
 */
#include "factors/FactorCollection.h"

#include <sys/time.h>

#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>

#include "factors/FactorReport.h"
#include "factors/MachineFactors.h"
#include "log/Logger.h"

namespace {

int64_t WallClockMicros() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  // Widened before the multiplication so that the product is computed in 64 bits: 2 s and 500000
  // us give 2500000.
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

}  // namespace

void CollectMachineFactorsThreadProc(MachineFactorStore& store) {
  // Declared outside the try, so it lives until every way out: success, the early return and a
  // caught exception.
  MachineFactorStore::CollectionUnderway underway(store);
  try {
    const int64_t start = WallClockMicros();
    std::unique_ptr<MachineFactorRecord> record = GetMachineFactors();
    if (!record) {
      LOG_ERROR("Failed to collect machine identification: GetMachineFactors returned NULL.");
      return;
    }
    // The time of the collection alone, not of the formatting.
    record->timeTakenCollecting = static_cast<double>(WallClockMicros() - start) / 1e6;
    store.StoreTexts(FormatMutableFactors(*record), FormatImmutableFactors(*record));
  } catch (const std::exception&) {
    LOG_INFO("Exception caught in CollectMachineFactorsThreadProc.");
  }
}

void StartMachineFactorThread(MachineFactorStore& store) {
  int error = 0;
  // The lambda keeps only a reference, so store must outlive the thread.
  if (!store.StartCollectionThread([&store] { CollectMachineFactorsThreadProc(store); }, &error)) {
    std::cout << "ERROR: pthread_create failed with code " << error << std::endl;
  }
}

bool PrintMachineFactors(MachineFactorStore& store, std::ostream& out) {
  CollectMachineFactorsThreadProc(store);
  std::optional<MachineFactorStore::Texts> texts = store.WaitForTexts();
  // Empty texts end here, before the store is marked collected.
  if (!texts) return false;
  store.SetCollected();
  out << texts->immutableText << ",\n" << texts->mutableText << std::flush;
  return true;
}
