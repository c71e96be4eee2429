/*
 * Exercises the size-class allocator, the indexed Buffer on top of it and the recycled ByteBuffer.
 * Leak checks on the default allocator compare Outstanding() with a value read at the start of the
 * test, since that count is shared by the whole process. Where a test needs the very same storage
 * back, it relies on free lists handing out the buffer put in last.
 */
#include "core/common/pool/pool.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "core/common/pool/buffer.h"
#include "core/common/pool/byte_buffer.h"

namespace core::pool {
namespace {

TEST(Pool, GetSizeClasses) {
  struct Case {
    int64_t n;
    size_t cap;
  };
  // Sizes round up to a power of two: 17408 lies between 16384 and 32768, so it gets 32768. Past
  // 65536 there is no class, so 65537 keeps its exact capacity and Put drops it without an error.
  const Case cases[] = {{0, 0},         {1, 1},         {3, 4},         {1000, 1024},   {16384, 16384},
                        {17408, 32768}, {20480, 32768}, {65535, 65536}, {65536, 65536}, {65537, 65537}};
  for (const auto& c : cases) {
    Slice s = Get(c.n);
    EXPECT_EQ(s.size(), static_cast<size_t>(c.n)) << c.n;
    EXPECT_EQ(s.capacity(), c.cap) << c.n;
    EXPECT_TRUE(Put(std::move(s)).IsNil()) << c.n;
  }
  EXPECT_EQ(msb(1), 0);
  EXPECT_EQ(msb(65535), 15);
  EXPECT_EQ(msb(65536), 16);
}

TEST(Pool, GetNegativeIsProgrammingError) {
  try {
    Get(-1);
    FAIL() << "no throw";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "alloc.Get: len out of range");
  }
}

TEST(Pool, PutRules) {
  EXPECT_TRUE(Put(Slice::Make(3)).Is(ErrIncorrectBufferSize));
  EXPECT_EQ(Put(Slice::Make(3)).Message(), "allocator Put() incorrect buffer size");
  EXPECT_TRUE(Put(Slice()).IsNil());
  EXPECT_TRUE(Put(Slice::Make(65537)).IsNil());
  // A power-of-two buffer made elsewhere joins its class (undo the count it
  // never had by taking it back out).
  EXPECT_TRUE(Put(Slice::Make(4)).IsNil());
  Slice taken = Get(4);
  EXPECT_EQ(taken.capacity(), 4u);
}

TEST(Pool, ShortenedBufferGoesBackToItsClassAndIsReused) {
  // A separate allocator bypasses the thread caches, so its class list starts empty and the next
  // Get of that class must return this storage. Put picks the class by capacity, so the length of
  // 10 does not matter.
  auto a = NewAllocator();
  Slice s = a->Get(1000);
  uint8_t* storage = s.data();
  s.resize(10);
  EXPECT_EQ(a->Outstanding(), 1);
  EXPECT_TRUE(a->Put(std::move(s)).IsNil());
  EXPECT_EQ(a->Outstanding(), 0);
  Slice again = a->Get(600);  // class 10 again
  EXPECT_EQ(again.data(), storage);
  EXPECT_EQ(again.capacity(), 1024u);
}

TEST(Pool, ThreadsShareWithoutLossOrDoubleHandOut) {
  const int64_t before = DefaultAllocator().Outstanding();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      std::vector<Slice> held;
      for (int i = 0; i < 5000; ++i) {
        Slice s = Get(16384);
        // Stamp and check: two holders of one buffer would clobber the stamp.
        s.data()[0] = static_cast<uint8_t>(t);
        held.push_back(std::move(s));
        // Buffers go back 41 at a time: 5000 Gets make 121 full rounds and leave 39 for the loop
        // after this one.
        if (held.size() > 40) {
          for (auto& h : held) {
            ASSERT_EQ(h.data()[0], static_cast<uint8_t>(t));
            EXPECT_TRUE(Put(std::move(h)).IsNil());
          }
          held.clear();
        }
      }
      for (auto& h : held) EXPECT_TRUE(Put(std::move(h)).IsNil());
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(DefaultAllocator().Outstanding(), before);
}

TEST(Buffer, RoomsAndRelease) {
  const int64_t before = DefaultAllocator().Outstanding();
  {
    Buffer b = Buffer::NewPacket();
    EXPECT_EQ(b.Cap(), 16384u);
    EXPECT_EQ(b.FrontHeadroom(), 1024u);
    EXPECT_TRUE(b.IsEmpty());
    const uint8_t payload[] = {'d', 'a', 't', 'a'};
    EXPECT_EQ(b.Write(payload), 4u);
    // The write left start at 1024 and end at 1028; the header moves start to 1022, Advance(2)
    // returns it to 1024, and Truncate(2) puts end at 1026.
    auto hdr = b.ExtendHeader(2);
    hdr[0] = 'h';
    hdr[1] = ':';
    EXPECT_EQ(std::string(b.Bytes().begin(), b.Bytes().end()), "h:data");
    b.Advance(2);
    b.Truncate(2);
    EXPECT_EQ(std::string(b.Bytes().begin(), b.Bytes().end()), "da");
    EXPECT_THROW(b.ExtendHeader(2000), std::logic_error);
    EXPECT_EQ(DefaultAllocator().Outstanding(), before + 1);

    Buffer moved = std::move(b);
    EXPECT_TRUE(b.IsNull());
    EXPECT_EQ(moved.Len(), 2u);
    moved = Buffer::New(100);  // the old storage goes back on assignment
    EXPECT_EQ(moved.Cap(), 128u);
    EXPECT_EQ(DefaultAllocator().Outstanding(), before + 1);
  }
  EXPECT_EQ(DefaultAllocator().Outstanding(), before);
}

TEST(Buffer, WriteStopsAtCapacity) {
  Buffer b = Buffer::New(4, 1);
  const uint8_t data[] = {1, 2, 3, 4, 5};
  // Capacity 4 less 1 byte of headroom leaves room for 3 of the 5 bytes.
  EXPECT_EQ(b.Write(data), 3u);
  EXPECT_EQ(b.FreeLen(), 0u);
  EXPECT_THROW(b.Extend(1), std::logic_error);
}

TEST(ByteBuffer, ComesBackEmpty) {
  ByteBufferPtr b = GetBuffer();
  const uint8_t data[] = {1, 2, 3};
  b->Write(data);
  uint8_t one[1];
  EXPECT_EQ(b->Read(one), 1u);
  ByteBuffer* raw = b.get();
  PutBuffer(std::move(b));
  ByteBufferPtr again = GetBuffer();
  // PutBuffer pushes onto this thread's own list and GetBuffer pops from its back, so the same
  // object returns. Two bytes were still unread, and the reset on return discards them along with
  // the read offset.
  EXPECT_EQ(again.get(), raw);
  EXPECT_EQ(again->Len(), 0u);
  again->Write(data);
  EXPECT_EQ(again->Bytes()[0], 1);
}

}  // namespace
}  // namespace core::pool
