// The factor texts of one run of the client and the thread that collects them in the
// background. The run's application object owns one store.
#ifndef BQCLI_FACTORS_MACHINE_FACTOR_STORE_H_
#define BQCLI_FACTORS_MACHINE_FACTOR_STORE_H_

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

class MachineFactorStore {
 public:
  // Both blocks of one collection (see FactorReport.h).
  struct Texts {
    std::string immutableText;
    std::string mutableText;
  };

  // Counts a collection as under way for as long as it lives.
  class CollectionUnderway {
   public:
    explicit CollectionUnderway(MachineFactorStore& store);
    ~CollectionUnderway();
    CollectionUnderway(const CollectionUnderway&) = delete;
    CollectionUnderway& operator=(const CollectionUnderway&) = delete;

   private:
    MachineFactorStore& store_;
  };

  MachineFactorStore() = default;
  // Waits for the collection thread, which uses this store, to end.
  ~MachineFactorStore();
  MachineFactorStore(const MachineFactorStore&) = delete;
  MachineFactorStore& operator=(const MachineFactorStore&) = delete;

  // Replaces both texts by those of one collection and marks them ready. Any thread.
  void StoreTexts(std::string mutableText, std::string immutableText);
  // Marks the texts as not ready, so that readers wait for the next collection.
  void ClearReady();
  bool Ready() const;
  // Both texts of the latest collection, never a mix of two; nothing while none is ready.
  std::optional<Texts> ReadyTexts() const;
  // Checks every millisecond until texts are ready and returns them. Gives up, returning
  // nothing, once no collection is under way any more (every collection failed).
  std::optional<Texts> WaitForTexts() const;
  // How many threads are in WaitForTexts now, having found no texts ready yet.
  int Waiting() const { return waiting_.load(std::memory_order_acquire); }

  // Set once the texts have been handed out for good; later callers use them as they are.
  bool Collected() const { return collected_.load(std::memory_order_acquire); }
  void SetCollected() { collected_.store(true, std::memory_order_release); }

  // Runs collect on the store's collection thread, counted as under way until it returns.
  // An earlier collection thread is waited for first. False, with the error number in
  // *error, when the thread cannot be created. Called by the owner's thread only.
  bool StartCollectionThread(std::function<void()> collect, int* error);

 private:
  mutable std::mutex textsMutex_;  // guards the two texts and ready_, stored as one
  std::string immutableText_;
  std::string mutableText_;
  bool ready_ = false;

  std::atomic<bool> collected_{false};
  std::atomic<int> collectionsUnderway_{0};
  mutable std::atomic<int> waiting_{0};
  std::thread factorThread_;  // started and joined by the owner's thread
};

#endif  // BQCLI_FACTORS_MACHINE_FACTOR_STORE_H_
