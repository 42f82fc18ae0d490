// Collecting the machine factors in the background or on the caller's thread, and the report
// that --collect prints.
#ifndef BQCLI_FACTORS_FACTOR_COLLECTION_H_
#define BQCLI_FACTORS_FACTOR_COLLECTION_H_

#include <ostream>

#include "factors/MachineFactorStore.h"

// Collects the factors, then stores both text blocks in store and marks them ready. A failed
// collection logs an error and leaves store as it was. Runs on the collection thread, and
// also directly on a sender's thread; both may run at once.
void CollectMachineFactorsThreadProc(MachineFactorStore& store);

// Starts a collection on the store's collection thread. When the thread cannot be created it
// says so on standard output; the senders then collect on their own threads.
void StartMachineFactorThread(MachineFactorStore& store);

// The whole work of --collect: collects on this thread, waits for the texts, marks them
// collected and writes the combined report (immutable block, a line holding ",", mutable
// block) to out. False, with nothing written, when no collection succeeded.
bool PrintMachineFactors(MachineFactorStore& store, std::ostream& out);

#endif  // BQCLI_FACTORS_FACTOR_COLLECTION_H_
