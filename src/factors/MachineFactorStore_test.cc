#include "factors/MachineFactorStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "net/testing/BlockedThread.h"

namespace {

// Releases go from a thread of its own once waiting() holds, so that the release cannot come
// before the wait it is meant to end. After at most 10 s it releases all the same, to end the
// test; the test then fails on Waited().
class Releaser {
 public:
  Releaser(std::promise<void>& go, std::function<bool()> waiting)
      : thread_([this, &go, waiting = std::move(waiting)] {
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          bool seen = false;
          while (!(seen = waiting()) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
          }
          waited_ = seen;
          go.set_value();
        }) {}
  ~Releaser() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // Whether the wait was under way when go was released.
  bool Waited() {
    Join();
    return waited_;
  }

 private:
  bool waited_ = false;  // written by the thread, read after it is joined
  std::thread thread_;   // last: it uses the field above
};

TEST(MachineFactorStore, ReadersNeverSeeTextsOfTwoCollections) {
  MachineFactorStore store;
  constexpr int ROUNDS = 2000;
  std::atomic<bool> writing{true};
  auto writer = [&store](char tag) {
    for (int i = 0; i < ROUNDS; ++i) {
      const std::string id = std::string(1, tag) + std::to_string(i);
      store.StoreTexts("mutable " + id, "immutable " + id);
    }
  };
  std::thread first(writer, 'a');
  std::thread second(writer, 'b');
  std::thread reader([&] {
    int seen = 0;
    while (writing.load() || seen == 0) {
      if (auto texts = store.ReadyTexts()) {
        ++seen;
        ASSERT_EQ("mutable " + texts->immutableText.substr(10), texts->mutableText);
      }
    }
  });
  first.join();
  second.join();
  writing.store(false);
  reader.join();
  EXPECT_TRUE(store.Ready());
}

TEST(MachineFactorStore, ReadyAndCollectedFlags) {
  MachineFactorStore store;
  EXPECT_FALSE(store.Ready());
  EXPECT_FALSE(store.ReadyTexts().has_value());
  EXPECT_FALSE(store.WaitForTexts().has_value());  // nothing under way: no endless wait

  store.StoreTexts("m", "i");
  ASSERT_TRUE(store.WaitForTexts().has_value());
  EXPECT_EQ(store.WaitForTexts()->immutableText, "i");
  EXPECT_EQ(store.WaitForTexts()->mutableText, "m");

  store.ClearReady();
  EXPECT_FALSE(store.ReadyTexts().has_value());
  EXPECT_FALSE(store.Collected());
  store.SetCollected();
  EXPECT_TRUE(store.Collected());
}

TEST(MachineFactorStore, WaitsForTheCollectionThread) {
  MachineFactorStore store;
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  int error = 0;
  ASSERT_TRUE(store.StartCollectionThread(
      [&store, released] {
        released.wait();
        store.StoreTexts("late m", "late i");
      },
      &error));
  Releaser releaser(go, [&store] { return store.Waiting() > 0; });
  const auto texts = store.WaitForTexts();
  EXPECT_TRUE(releaser.Waited());
  EXPECT_EQ(store.Waiting(), 0);
  ASSERT_TRUE(texts.has_value());
  EXPECT_EQ(texts->mutableText, "late m");
}

TEST(MachineFactorStore, WaitsForASynchronousCollectionOnAnotherThread) {
  MachineFactorStore store;
  std::promise<void> started, go;
  std::thread sender([&] {
    MachineFactorStore::CollectionUnderway underway(store);
    started.set_value();
    go.get_future().wait();
    store.StoreTexts("m", "i");
  });
  started.get_future().wait();
  Releaser releaser(go, [&store] { return store.Waiting() > 0; });
  EXPECT_TRUE(store.WaitForTexts().has_value());
  EXPECT_TRUE(releaser.Waited());
  sender.join();
}

TEST(MachineFactorStore, DestructionWaitsForTheCollectionThread) {
  auto store = std::make_unique<MachineFactorStore>();
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::atomic<bool> finished{false};
  int error = 0;
  MachineFactorStore* raw = store.get();
  ASSERT_TRUE(store->StartCollectionThread(
      [raw, released, &finished] {
        released.wait();
        raw->StoreTexts("m", "i");  // the store must still be alive here
        finished.store(true);
      },
      &error));
  // The destructor joins the collection thread: this thread then sleeps on a futex.
  const pid_t self = CurrentThreadId();
  std::atomic<bool> destroying{false};
  Releaser releaser(go, [self, &destroying] { return destroying && BlockedIn(self, SYS_futex); });
  destroying = true;
  store.reset();
  EXPECT_TRUE(finished.load());
  EXPECT_TRUE(releaser.Waited());
}

TEST(MachineFactorStore, ASecondThreadWaitsForTheFirst) {
  MachineFactorStore store;
  std::atomic<int> runs{0};
  int error = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(store.StartCollectionThread([&runs] { runs.fetch_add(1); }, &error));
  }
  EXPECT_FALSE(store.WaitForTexts().has_value());  // every run ended without texts
  EXPECT_EQ(runs.load(), 3);
}

}  // namespace
