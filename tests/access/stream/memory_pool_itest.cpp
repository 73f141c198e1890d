#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/test_support.h"
#include "tessel/tessel.h"

namespace {

namespace platform = tessel::platform;
using tessel::access::CAllocMemoryPool;
using tessel::access::CVirtualMemReadStream;

TEST(MemoryPool, BlockSizesAndAccounting) {
  struct Case {
    unsigned size, count;
    int roundUp;
    uint64_t total;  // 28 + chunks x (chunk size + 8)
  } cases[] = {
      {40, 10, 1, 28 + 16 * (64 + 8)},    // 16 chunks of 64 bytes: 1180
      {40, 10, 0, 28 + 16 * (40 + 8)},    // exactly 40 bytes
      {8192, 2, 1, 28 + 4 * (8192 + 8)},  // the memory streams' blocks
      {1, 1, 1, 28 + 1 * (32 + 8)},
      {33, 0, 1, 28 + 1 * (64 + 8)},      // no count still makes one chunk
      {16, 100000, 1, 28 + 255ull * 255 * (32 + 8)},  // at most 255 groups of 255
  };
  for (const Case& c : cases) {
    CAllocMemoryPool pool(32);
    void* p = pool.Alloc(c.size, c.count, c.roundUp);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 8);
    std::memset(p, 0x5A, c.size);
    EXPECT_EQ(c.total, pool.TotalAllocBytes()) << c.size << " " << c.count;
    EXPECT_EQ(1u, pool.BlockCount());
    EXPECT_EQ(1u, pool.UsedChunks());
  }
  CAllocMemoryPool pool(32);
  EXPECT_EQ(nullptr, pool.Alloc(0, 10, 1));
  EXPECT_EQ(0u, pool.TotalAllocBytes());
  pool.Free(nullptr, 1);
}

TEST(MemoryPool, FullBlockMakesAnotherAndChunksAreDistinct) {
  CAllocMemoryPool pool(32);
  std::set<char*> seen;
  for (int i = 0; i < 16; ++i) {
    char* p = static_cast<char*>(pool.Alloc(40, 10, 1));
    ASSERT_NE(nullptr, p);
    std::memset(p, i, 64);  // the whole rounded chunk is usable
    for (char* q : seen) EXPECT_TRUE(p + 64 + 8 <= q || q + 64 + 8 <= p);
    seen.insert(p);
  }
  EXPECT_EQ(1u, pool.BlockCount());
  EXPECT_EQ(1180u, pool.TotalAllocBytes());
  void* extra = pool.Alloc(40, 10, 1);
  ASSERT_NE(nullptr, extra);
  EXPECT_EQ(2u, pool.BlockCount());
  EXPECT_EQ(2360u, pool.TotalAllocBytes());
  for (char* p : seen) {
    EXPECT_NE(static_cast<char*>(extra), p);
  }
  EXPECT_EQ(17u, pool.UsedChunks());
  pool.FreeAll();
  EXPECT_EQ(0u, pool.BlockCount());
  EXPECT_EQ(0u, pool.UsedChunks());
  EXPECT_EQ(0u, pool.TotalAllocBytes());
}

TEST(MemoryPool, ChunkOrderFollowsLastUsedGroupAndIndex) {
  CAllocMemoryPool pool(32);
  std::vector<char*> got;
  for (int i = 0; i < 16; ++i) got.push_back(static_cast<char*>(pool.Alloc(40, 10, 1)));
  // Chunk number (group x 4 + index) from the distance to the first chunk
  // (64-byte payload + 8-byte head). A group is searched from the index last
  // used, wrapping to 0; a full group moves to the first group with room.
  const int expected[16] = {0, 1, 2, 3, 7, 4, 5, 6, 10, 11, 8, 9, 13, 14, 15, 12};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(expected[i], (got[i] - got[0]) / 72) << i;
  pool.Free(got[5], 0);  // chunk 4 (group 1, index 0) is handed out next
  EXPECT_EQ(got[5], pool.Alloc(40, 10, 1));
  EXPECT_EQ(1u, pool.BlockCount());
}

TEST(MemoryPool, BestFitAndReuse) {
  CAllocMemoryPool pool(32);
  void* small = pool.Alloc(50, 4, 1);   // block of 64-byte chunks
  void* large = pool.Alloc(200, 4, 1);  // block of 224-byte chunks
  uint64_t total = pool.TotalAllocBytes();
  EXPECT_EQ(2u, pool.BlockCount());
  // 60 fits both: the smaller chunk size wins; 100 only fits the large block.
  void* a = pool.Alloc(60, 4, 1);
  void* b = pool.Alloc(100, 4, 1);
  EXPECT_EQ(total, pool.TotalAllocBytes());
  auto inBlockOf = [](void* p, void* q, size_t span) {
    char* x = static_cast<char*>(p);
    char* y = static_cast<char*>(q);
    return (x > y ? x - y : y - x) < static_cast<std::ptrdiff_t>(span);
  };
  EXPECT_TRUE(inBlockOf(a, small, 4 * 72));
  EXPECT_TRUE(inBlockOf(b, large, 4 * 232));
  // A freed chunk is handed out again.
  pool.Free(a, 0);
  EXPECT_EQ(a, pool.Alloc(64, 4, 1));
  // A double free changes nothing.
  pool.Free(b, 0);
  pool.Free(b, 0);
  EXPECT_EQ(3u, pool.UsedChunks());
}

TEST(MemoryPool, ReleaseAndClearUp) {
  CAllocMemoryPool pool(32);
  void* p = pool.Alloc(40, 10, 1);
  pool.Free(p, 0);  // kept until ClearUp
  EXPECT_EQ(1u, pool.BlockCount());
  void* other = pool.Alloc(1000, 1, 1);
  EXPECT_EQ(2u, pool.BlockCount());
  pool.ClearUp();  // only the unused block goes
  EXPECT_EQ(1u, pool.BlockCount());
  EXPECT_EQ(28u + 1 * (1024 + 8), pool.TotalAllocBytes());
  pool.Free(other, 1);  // the block's only used chunk: given back at once
  EXPECT_EQ(0u, pool.BlockCount());
  // A block with a chunk still in use survives a releasing free of another.
  void* x = pool.Alloc(40, 4, 1);
  void* y = pool.Alloc(40, 4, 1);
  pool.Free(x, 1);
  EXPECT_EQ(1u, pool.BlockCount());
  pool.Free(y, 1);
  EXPECT_EQ(0u, pool.BlockCount());
}

TEST(MemoryPool, TwoThreadsShareOnePool) {
  CAllocMemoryPool pool(32);
  auto work = [&pool](unsigned char tag) {
    std::vector<unsigned char*> held;
    for (int round = 0; round < 2000; ++round) {
      unsigned size = 16 + (round % 7) * 40;
      unsigned char* p = static_cast<unsigned char*>(pool.Alloc(size, 16, 1));
      ASSERT_NE(nullptr, p);
      std::memset(p, tag, size);
      held.push_back(p);
      if (held.size() > 50) {
        unsigned char* q = held.front();
        held.erase(held.begin());
        for (unsigned i = 0; i < 16; ++i) ASSERT_EQ(tag, q[i]);
        pool.Free(q, round % 3 == 0);
      }
    }
    for (unsigned char* q : held) pool.Free(q, 1);
  };
  std::thread t1(work, 0x11), t2(work, 0x22);
  t1.join();
  t2.join();
  EXPECT_EQ(0u, pool.UsedChunks());
  pool.ClearUp();
  EXPECT_EQ(0u, pool.BlockCount());
}

// The pool's lock is recursive, as a critical section is: a derived pool may
// hold it around its own calls, and other threads wait meanwhile.
TEST(AllocMemoryPool, LockIsRecursiveAndExcludesOtherThreads) {
  struct Locking : CAllocMemoryPool {
    Locking() : CAllocMemoryPool(32) {}
    using CAllocMemoryPool::m_cs;
  } pool;
  pool.m_cs.Enter();
  void* p = pool.Alloc(40, 4, 1);
  ASSERT_NE(nullptr, p);
  bool otherGotIt = true;
  std::thread([&] { otherGotIt = pool.m_cs.TryEnter(); }).join();
  EXPECT_FALSE(otherGotIt);
  pool.Free(p, 1);
  pool.m_cs.Leave();
  std::thread([&] {
    otherGotIt = pool.m_cs.TryEnter();
    if (otherGotIt) pool.m_cs.Leave();
  }).join();
  EXPECT_TRUE(otherGotIt);
  EXPECT_EQ(0u, pool.BlockCount());
}

TEST(VirtualMemReadStream, CommitAndLoadFiles) {
  CVirtualMemReadStream s;
  EXPECT_EQ(0u, s.GetLength());
  ASSERT_EQ(1, s.ReAllocMem(100));
  EXPECT_EQ(100u, s.GetLength());
  std::memset(s.getOriginalBuffer(), 7, 100);
  unsigned char b[4];
  unsigned long got = 0;
  EXPECT_EQ(1, s.Read(b, 4, got));
  EXPECT_EQ(7, b[3]);

  tessel_test::TempDir dir;
  std::wstring empty = dir.file(L"empty.bin");
  std::wstring full = dir.file(L"full.bin");
  ASSERT_TRUE(tessel_test::WriteFileBytes(empty, ""));
  std::string data(100000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  ASSERT_TRUE(tessel_test::WriteFileBytes(full, data));

  void* h = platform::OpenFile(empty, platform::kAccessRead, platform::kShareRead,
                               platform::kOpenExisting);
  ASSERT_TRUE(h);
  EXPECT_EQ(1, s.InitDataFromFile(h));
  EXPECT_EQ(0u, s.GetLength());
  platform::CloseFile(h);

  h = platform::OpenFile(full, platform::kAccessRead, platform::kShareRead,
                         platform::kOpenExisting);
  ASSERT_TRUE(h);
  ASSERT_EQ(1, s.InitDataFromFile(h));
  ASSERT_EQ(data.size(), s.GetLength());
  EXPECT_EQ(0, std::memcmp(s.getOriginalBuffer(), data.data(), data.size()));
  // From the middle: the rest of the file.
  ASSERT_TRUE(platform::SeekFile(h, 99990, platform::kSeekBegin, nullptr));
  ASSERT_EQ(1, s.InitDataFromFile(h));
  ASSERT_EQ(10u, s.GetLength());
  EXPECT_EQ(0, std::memcmp(s.getOriginalBuffer(), &data[99990], 10));
  EXPECT_EQ(0, s.SetPosition(10));
  platform::CloseFile(h);
  EXPECT_EQ(0, s.InitDataFromFile(nullptr));
}

}  // namespace
