// zemaru_test.cpp - the re-entrant lock, its scoped holder and the entry
// list, the list against a plain reference model.
#include "zemaru/zemaru.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

// Ownership is counted: two Lock calls need two Unlock calls before the thread stops being the
// holder.
TEST(CCritSec, ReentrantWithOwnerTracking) {
  CCritSec lock;
  EXPECT_FALSE(lock.IsHeldByCurrentThread());
  lock.Lock();
  lock.Lock();
  EXPECT_TRUE(lock.IsHeldByCurrentThread());
  // Starts as true so that the later false can only come from the other thread's answer; join
  // makes that write visible before it is read.
  bool heldElsewhere = true;
  std::thread other([&] { heldElsewhere = lock.IsHeldByCurrentThread(); });
  other.join();
  EXPECT_FALSE(heldElsewhere);
  lock.Unlock();
  EXPECT_TRUE(lock.IsHeldByCurrentThread());  // still held once
  lock.Unlock();
  EXPECT_FALSE(lock.IsHeldByCurrentThread());
}

TEST(CLock, ExcludesOtherThreadsAndNests) {
  CCritSec lock;
  long counter = 0;  // guarded by lock
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      CLock outer(lock, "outer", __LINE__, __FILE__);
      CLock inner(lock, "inner", __LINE__, __FILE__);  // the same thread takes it again
      // Read and write are separate statements, so two threads inside at once could lose an
      // increment. With exclusion the total is 4 threads * 20000 rounds = 80000.
      long v = counter;
      counter = v + 1;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(work);
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 80000);
  // Each round takes the lock twice, so this also needs both holders to have given up their level.
  EXPECT_FALSE(lock.IsHeldByCurrentThread());
}

struct Entry {  // 12 bytes
  uint32_t key;
  uint16_t small;
  uint8_t bytes[6];  // no padding, so entries compare bytewise
};

// The members add up to 4 + 2 + 6 = 12. Padding would hold unspecified bytes and make the memcmp
// in the model test unreliable.
static_assert(sizeof(Entry) == 12);

TEST(CList, AppendGetDelete) {
  CList list(sizeof(Entry), 2);
  EXPECT_EQ(list.GetNrOfEntries(), 0u);
  EXPECT_EQ(list.GetEntry(0), nullptr);
  for (uint32_t i = 0; i < 5; ++i) {
    // The last byte repeats key - 100, so the checks after a delete show that whole entries moved,
    // not just their keys.
    Entry e{100 + i, static_cast<uint16_t>(i), {1, 2, 3, 4, static_cast<uint8_t>(i)}};
    EXPECT_EQ(list.AppendEntry(&e), i);
  }
  EXPECT_EQ(list.GetNrOfEntries(), 5u);
  EXPECT_EQ(list.GetEntry(5), nullptr);
  EXPECT_EQ(list.AppendEntry(nullptr), CList::kInvalidIndex);

  // Deleting shifts the later entries down by one.
  EXPECT_TRUE(list.DelEntry(1));
  // Index 4 was valid before the delete; with four entries left the last one is 3.
  EXPECT_FALSE(list.DelEntry(4));
  ASSERT_EQ(list.GetNrOfEntries(), 4u);
  const uint32_t keys[] = {100, 102, 103, 104};
  for (uint32_t i = 0; i < 4; ++i) {
    auto* e = static_cast<Entry*>(list.GetEntry(i));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->key, keys[i]);
    EXPECT_EQ(e->bytes[4], keys[i] - 100);
  }
  // Takes the last entry, then the first: 100, 102, 103, 104 becomes 102, 103.
  EXPECT_TRUE(list.DelEntry(3));
  EXPECT_TRUE(list.DelEntry(0));
  EXPECT_EQ(static_cast<Entry*>(list.GetEntry(0))->key, 102u);
  EXPECT_EQ(list.GetNrOfEntries(), 2u);
}

TEST(CList, GrowthHintOfZeroStillGrows) {
  CList list(4, 0);
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(list.AppendEntry(&i), i);
  EXPECT_EQ(*static_cast<uint32_t*>(list.GetEntry(9)), 9u);
}

// Random appends and deletes, compared after every step with a vector.
TEST(CList, MatchesAReferenceModel) {
  for (uint32_t seed : {1u, 7u, 42u, 2024u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    CList list(sizeof(Entry), 3);
    std::vector<Entry> model;
    for (int step = 0; step < 2000; ++step) {
      // An empty model must append, as rng() % 0 is undefined. Otherwise about two steps in three
      // append, so the list tends to grow.
      if (model.empty() || rng() % 3 != 0) {
        Entry e{static_cast<uint32_t>(rng()), static_cast<uint16_t>(step), {}};
        memset(e.bytes, step & 0xFF, sizeof e.bytes);
        // The returned index is the count before the append, so this compares before the model
        // gets its copy.
        ASSERT_EQ(list.AppendEntry(&e), model.size());
        model.push_back(e);
      } else {
        uint32_t at = rng() % model.size();
        ASSERT_TRUE(list.DelEntry(at));
        model.erase(model.begin() + at);
      }
      ASSERT_EQ(list.GetNrOfEntries(), model.size());
    }
    // The steps above compare indexes and counts; the contents are compared here, once per seed.
    for (uint32_t i = 0; i < model.size(); ++i)
      ASSERT_EQ(memcmp(list.GetEntry(i), &model[i], sizeof(Entry)), 0) << i;
  }
}

}  // namespace
