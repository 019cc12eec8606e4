#include "storage/request_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace harrowbay::storage {
namespace {

RecordPtr recordWithID(std::string id) {
  auto r = std::make_shared<RequestRecord>();
  r->ID = std::move(id);
  return r;
}

std::vector<std::string> ids(const std::vector<RecordPtr>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r->ID);
  return out;
}

TEST(RequestStore, CapacityDefaultsTo1000) {
  EXPECT_EQ(NewRequestStore(0)->MaxSize(), 1000);
  EXPECT_EQ(NewRequestStore(-5)->MaxSize(), 1000);
  EXPECT_EQ(NewRequestStore(7)->MaxSize(), 7);
}

TEST(RequestStore, NullRecordsAreIgnored) {
  auto store = NewRequestStore(5);
  int calls = 0;
  auto unregister = store->OnResponse([&](const RecordPtr&) { ++calls; });
  store->Add(nullptr);
  store->NotifyResponse(nullptr);
  EXPECT_TRUE(store->GetAll().empty());
  EXPECT_EQ(store->GetByID(""), nullptr);
  EXPECT_EQ(calls, 0);
}

TEST(RequestStore, CapacityOneKeepsNewest) {
  auto store = NewRequestStore(1);
  store->Add(recordWithID("a"));
  store->Add(recordWithID("b"));
  EXPECT_EQ(ids(store->GetAll()), std::vector<std::string>{"b"});
  EXPECT_EQ(store->GetByID("a"), nullptr);
}

TEST(RequestStore, EvictsOldestFirst) {
  auto store = NewRequestStore(10);
  EXPECT_TRUE(store->GetAll().empty());
  std::vector<RecordPtr> added;
  for (int i = 1; i <= 15; ++i) {
    added.push_back(recordWithID("r" + std::to_string(i)));
    store->Add(added.back());
  }
  const auto all = store->GetAll();
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(all.front(), added[5]);  // the sixth added, shared rather than copied
  EXPECT_EQ(all.back(), added[14]);
  EXPECT_EQ(store->GetByID("r5"), nullptr);
  EXPECT_EQ(store->GetByID("r6"), added[5]);
  EXPECT_EQ(store->GetByID("r"), nullptr);  // whole IDs only
}

TEST(RequestStore, SnapshotIsUnaffectedByLaterChanges) {
  auto store = NewRequestStore(2);
  store->Add(recordWithID("a"));
  const auto snapshot = store->GetAll();
  store->Add(recordWithID("b"));
  store->Add(recordWithID("c"));
  store->Clear();
  EXPECT_EQ(ids(snapshot), std::vector<std::string>{"a"});
}

TEST(RequestStore, ClearForgetsRecordsButKeepsListeners) {
  auto store = NewRequestStore(5);
  int calls = 0;
  auto unregister = store->OnResponse([&](const RecordPtr&) { ++calls; });
  RecordPtr held = recordWithID("old");
  store->Add(held);
  store->Clear();
  EXPECT_EQ(store->GetByID("old"), nullptr);
  EXPECT_EQ(held->ID, "old");
  store->NotifyResponse(held);  // cleared records are still announced
  EXPECT_EQ(calls, 1);
  store->Add(recordWithID("new"));
  EXPECT_EQ(ids(store->GetAll()), std::vector<std::string>{"new"});
}

TEST(RequestStore, UnregisterRemovesOnlyItsOwnListener) {
  auto store = NewRequestStore(5);
  std::vector<std::string> calls;
  auto first = store->OnResponse([&](const RecordPtr&) { calls.push_back("first"); });
  auto second = store->OnResponse([&](const RecordPtr&) { calls.push_back("second"); });
  second();
  auto third = store->OnResponse([&](const RecordPtr&) { calls.push_back("third"); });
  // A second call of an old unregister function must not hit the slot of a newer listener.
  second();
  store->NotifyResponse(recordWithID("x"));
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "third"}));
}

TEST(RequestStore, ManyStreamsOpenedAndClosed) {
  auto store = NewRequestStore(5);
  std::vector<std::function<void()>> unregisters;
  std::atomic<int> calls{0};
  for (int i = 0; i < 10; ++i) unregisters.push_back(store->OnResponse([&](const RecordPtr&) { ++calls; }));
  for (auto& u : unregisters) u();
  int eleventh = 0;
  auto unregister = store->OnResponse([&](const RecordPtr&) { ++eleventh; });
  for (auto& u : unregisters) u();
  store->NotifyResponse(recordWithID("x"));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(eleventh, 1);
}

TEST(RequestStore, ListenersMayCallBackIntoTheStore) {
  auto store = NewRequestStore(5);
  std::function<void()> unregister;
  std::vector<std::size_t> seen;
  unregister = store->OnResponse([&](const RecordPtr& r) {
    store->Add(r);
    seen.push_back(store->GetAll().size());
    store->Clear();
    store->OnResponse([](const RecordPtr&) {})();
    unregister();
  });
  store->NotifyResponse(recordWithID("x"));
  store->NotifyResponse(recordWithID("y"));  // unregistered by the first call
  EXPECT_EQ(seen, std::vector<std::size_t>{1});
}

TEST(RequestStore, RegistrationDuringNotifyDoesNotAffectThatCall) {
  auto store = NewRequestStore(5);
  int late = 0;
  std::function<void()> lateUnregister;
  auto u = store->OnResponse([&](const RecordPtr&) {
    if (!lateUnregister) lateUnregister = store->OnResponse([&](const RecordPtr&) { ++late; });
  });
  store->NotifyResponse(recordWithID("x"));
  EXPECT_EQ(late, 0);
  store->NotifyResponse(recordWithID("y"));
  EXPECT_EQ(late, 1);
}

TEST(RequestStore, UnregisterAfterStoreIsGone) {
  auto store = NewRequestStore(5);
  auto unregister = store->OnResponse([](const RecordPtr&) {});
  store.reset();
  unregister();  // must not touch freed memory
}

TEST(RequestStore, ConcurrentWritersReadersAndListeners) {
  constexpr int kMax = 50;
  auto store = NewRequestStore(kMax);
  std::atomic<int> announced{0};
  std::atomic<bool> done{false};
  auto unregister = store->OnResponse([&](const RecordPtr&) { ++announced; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        auto r = recordWithID(std::to_string(t) + "-" + std::to_string(i));
        store->Add(r);
        store->NotifyResponse(r);
      }
    });
  }
  std::atomic<bool> sizeExceeded{false};
  threads.emplace_back([&] {
    while (!done) {
      if (store->GetAll().size() > kMax) sizeExceeded = true;
      store->GetByID("0-1");
    }
  });
  threads.emplace_back([&] {
    while (!done) store->OnResponse([&](const RecordPtr&) { ++announced; })();
  });
  for (int t = 0; t < 4; ++t) threads[t].join();
  done = true;
  for (std::size_t t = 4; t < threads.size(); ++t) threads[t].join();
  EXPECT_FALSE(sizeExceeded);
  EXPECT_EQ(store->GetAll().size(), static_cast<std::size_t>(kMax));
  EXPECT_GE(announced.load(), 2000);
}

}  // namespace
}  // namespace harrowbay::storage
