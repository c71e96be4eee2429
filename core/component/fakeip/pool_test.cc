/*
 * Pins down the pool's address layout, wrap-around, eviction, cloning and restart behaviour. Small
 * prefixes such as a /29, with three usable addresses, make the cursor wrap within a few lookups.
 * The persistent cases build several pools in turn over one cache file, so what an earlier pool
 * did or did not save decides what the next one sees.
 */
#include "core/component/fakeip/pool.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/testing/peer.h"

namespace core::fakeip {
namespace {

IPAddr IP(const char* s) { return IPAddr::ParseOrUnset(s); }

// Passing a cache selects the persistent store, and size then has no effect.
PoolPtr NewPool(const char* prefix, int size = 1000, std::shared_ptr<profile::cachefile::CacheFile> cache = nullptr) {
  Pool::Options o;
  o.IPNet = *IPPrefix::Parse(prefix);
  o.Size = size;
  o.Persistence = cache != nullptr;
  o.Cache = std::move(cache);
  auto p = Pool::New(std::move(o));
  // EXPECT rather than ASSERT, since gtest's fatal assertions only work in functions returning
  // void.
  EXPECT_TRUE(p.ok()) << p.error().Message();
  return p.ok() ? *p : nullptr;
}

TEST(FakeIPPool, Layout) {
  auto p = NewPool("198.18.0.1/16");
  EXPECT_EQ(p->Gateway(), IP("198.18.0.1"));
  EXPECT_EQ(p->Broadcast(), IP("198.18.255.255"));
  EXPECT_EQ(p->Lookup("Foo.Example"), IP("198.18.0.4"));
  EXPECT_EQ(p->Lookup("foo.example"), IP("198.18.0.4"));
  EXPECT_EQ(p->LookBack(IP("198.18.0.4")), std::make_pair(std::string("foo.example"), true));
  EXPECT_EQ(p->LookBack(IP("198.18.0.5")), std::make_pair(std::string(), false));
  EXPECT_TRUE(p->Exist(IP("198.18.0.4")));
  EXPECT_FALSE(p->Exist(IP("198.18.0.5")));

  auto v6 = NewPool("fd00::/120");
  EXPECT_EQ(v6->Lookup("a"), IP("fd00::4"));
  EXPECT_EQ(v6->Broadcast(), IP("fd00::ff"));

  for (const char* bad : {"10.0.0.0/30", "10.0.0.0/32", "fd00::/126"}) {
    Pool::Options o;
    o.IPNet = *IPPrefix::Parse(bad);
    auto r = Pool::New(o);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), "ipnet don't have valid ip");
  }
  EXPECT_FALSE(Pool::New(Pool::Options{}).ok());  // no prefix
}

// The cycle over a /29, the same for both stores.
void CheckCycle(const PoolPtr& p) {
  EXPECT_EQ(p->Lookup("a"), IP("10.0.0.4"));
  EXPECT_EQ(p->Lookup("b"), IP("10.0.0.5"));
  EXPECT_EQ(p->Lookup("c"), IP("10.0.0.6"));
  EXPECT_EQ(p->Lookup("d"), IP("10.0.0.4"));  // wrapped: a is evicted
  EXPECT_EQ(p->LookBack(IP("10.0.0.4")).first, "d");
  EXPECT_EQ(p->Lookup("a"), IP("10.0.0.5"));  // evicts b
  EXPECT_EQ(p->LookBack(IP("10.0.0.5")).first, "a");
  EXPECT_EQ(p->Lookup("b"), IP("10.0.0.6"));
  // The flush drops the cycle flag and rewinds the cursor to .3, so "z" gets .4 again.
  EXPECT_FALSE(p->FlushFakeIP());
  EXPECT_FALSE(p->LookBack(IP("10.0.0.4")).second);
  EXPECT_EQ(p->Lookup("z"), IP("10.0.0.4"));
}

TEST(FakeIPPool, CycleMemory) { CheckCycle(NewPool("10.0.0.0/29")); }

TEST(FakeIPPool, CycleCachefile) {
  test::TempDir dir;
  CheckCycle(NewPool("10.0.0.0/29", 0, profile::cachefile::CacheFile::Open(dir.Path() + "/cache.db")));
}

TEST(FakeIPPool, MemoryStoreEvictsLeastRecentlyUsed) {
  auto p = NewPool("10.0.0.0/16", 1000);
  for (int i = 0; i < 1001; ++i) (void)p->Lookup("h" + std::to_string(i));
  EXPECT_FALSE(p->LookBack(IP("10.0.0.4")).second);  // h0, the oldest
  // This lookup also refreshes h1, which the next check depends on.
  EXPECT_EQ(p->LookBack(IP("10.0.0.5")).first, "h1");
  // h1 was just used: h2 goes next.
  (void)p->Lookup("new");
  EXPECT_TRUE(p->LookBack(IP("10.0.0.5")).second);
  EXPECT_FALSE(p->LookBack(IP("10.0.0.6")).second);
}

TEST(FakeIPPool, CloneFromCopiesPairingsNotCursor) {
  auto old_pool = NewPool("10.0.0.0/24");
  (void)old_pool->Lookup("a");
  (void)old_pool->Lookup("b");
  auto p = NewPool("10.0.0.0/24");
  p->CloneFrom(*old_pool);
  EXPECT_EQ(p->LookBack(IP("10.0.0.5")).first, "b");
  // Answered from the cloned pairing, so the cursor stays at .3.
  EXPECT_EQ(p->Lookup("a"), IP("10.0.0.4"));
  EXPECT_EQ(p->Lookup("c"), IP("10.0.0.4"));  // the cursor starts over and evicts a
  EXPECT_EQ(p->LookBack(IP("10.0.0.4")).first, "c");
}

TEST(FakeIPPool, RestartWithCacheFile) {
  test::TempDir dir;
  const std::string path = dir.Path() + "/cache.db";
  {
    auto c = profile::cachefile::CacheFile::Open(path);
    auto p = NewPool("198.18.0.1/16", 0, c);
    EXPECT_EQ(p->Lookup("a.example"), IP("198.18.0.4"));
    EXPECT_EQ(p->Lookup("b.example"), IP("198.18.0.5"));
    p->StoreState();
  }
  {
    auto c = profile::cachefile::CacheFile::Open(path);
    auto p = NewPool("198.18.0.1/16", 0, c);
    EXPECT_EQ(p->LookBack(IP("198.18.0.4")).first, "a.example");
    // A known host does not move the cursor, which is why c.example gets .6.
    EXPECT_EQ(p->Lookup("b.example"), IP("198.18.0.5"));
    EXPECT_EQ(p->Lookup("c.example"), IP("198.18.0.6"));  // the cursor continues
    p->StoreState();
  }
  {
    // A stored cursor outside the new prefix empties the bucket.
    auto c = profile::cachefile::CacheFile::Open(path);
    auto p = NewPool("10.1.0.0/16", 0, c);
    EXPECT_EQ(c->GetFakeip("a.example"), std::nullopt);
    EXPECT_EQ(p->Lookup("c.example"), IP("10.1.0.4"));
  }
  {
    // Pairings at `first` without a stored cursor: start over.
    auto c = profile::cachefile::CacheFile::Open(path);
    auto p = NewPool("10.1.0.0/16", 0, c);
    EXPECT_FALSE(p->LookBack(IP("10.1.0.4")).second);
  }
}

TEST(FakeIPPool, CycleFlagSurvivesRestart) {
  test::TempDir dir;
  auto c = profile::cachefile::CacheFile::Open(dir.Path() + "/cache.db");
  {
    auto p = NewPool("10.0.0.0/29", 0, c);
    // Three names fill .4 to .6 and "d" wraps to .4, which sets the cycle flag.
    for (const char* h : {"a", "b", "c", "d"}) (void)p->Lookup(h);
    p->StoreState();
  }
  auto p = NewPool("10.0.0.0/29", 0, c);
  // Cursor at .4 with the cycle set: the next host takes .5 and evicts b.
  EXPECT_EQ(p->Lookup("e"), IP("10.0.0.5"));
  // Asks the cache directly, showing that the host half of the evicted pairing is gone too.
  EXPECT_EQ(c->GetFakeip("b"), std::nullopt);
}

TEST(FakeIPPool, CacheFileWithoutDBHandsOutNewAddresses) {
  test::TempDir dir;
  // A directory in the file's place keeps the database from opening.
  std::filesystem::create_directory(dir.Path() + "/cache.db");
  auto c = profile::cachefile::CacheFile::Open(dir.Path() + "/cache.db");
  ASSERT_FALSE(c->HasDB());
  auto p = NewPool("10.0.0.0/24", 0, c);
  EXPECT_EQ(p->Lookup("a"), IP("10.0.0.4"));
  // Nothing was stored, so the same name misses again and the cursor moves on to .5.
  EXPECT_EQ(p->Lookup("a"), IP("10.0.0.5"));
  EXPECT_FALSE(p->LookBack(IP("10.0.0.4")).second);
}

TEST(FakeIPPool, HostFilter) {
  auto t = std::make_shared<trie::DomainTrie<std::monostate>>();
  ASSERT_FALSE(t->Insert("+.lan", {}));
  Pool::Options o;
  o.IPNet = *IPPrefix::Parse("10.0.0.0/24");
  o.Host = t;
  auto p = *Pool::New(o);
  // The "+.lan" pattern covers names below lan.
  EXPECT_TRUE(p->ShouldSkipped("printer.lan"));
  EXPECT_FALSE(p->ShouldSkipped("example.com"));
}

}  // namespace
}  // namespace core::fakeip
