#include "factors/MachineFactorStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace {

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
  std::thread releaser([&go] { go.set_value(); });
  const auto texts = store.WaitForTexts();
  releaser.join();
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
  std::thread releaser([&go] { go.set_value(); });
  EXPECT_TRUE(store.WaitForTexts().has_value());
  releaser.join();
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
  std::thread releaser([&go] { go.set_value(); });
  store.reset();
  EXPECT_TRUE(finished.load());
  releaser.join();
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
