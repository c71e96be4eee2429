#include "core/component/profile/cachefile/cachefile.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/component/profile/profile.h"
#include "core/testing/peer.h"

namespace core::profile::cachefile {
namespace {

using namespace std::chrono_literals;

TEST(CacheFile, FakeipPutGetDeleteFlush) {
  test::TempDir dir;
  const std::string path = dir.Path() + "/cache.db";
  auto c = CacheFile::Open(path);
  ASSERT_TRUE(c->HasDB());
  // Flushing a file without the bucket succeeds and changes nothing.
  EXPECT_FALSE(c->FlushFakeIP());
  EXPECT_EQ(c->GetFakeip("a.example"), std::nullopt);

  const std::string ip("\xc6\x12\x00\x04", 4);
  EXPECT_FALSE(c->PutFakeip("a.example", ip));
  EXPECT_FALSE(c->PutFakeip(ip, "a.example"));
  EXPECT_FALSE(c->PutFakeip("b.example", "x"));
  EXPECT_EQ(c->GetFakeip("a.example"), ip);
  EXPECT_EQ(c->GetFakeip(ip), "a.example");

  // An empty host deletes only the address key.
  EXPECT_FALSE(c->DelFakeipPair(ip, ""));
  EXPECT_EQ(c->GetFakeip(ip), std::nullopt);
  EXPECT_EQ(c->GetFakeip("a.example"), ip);
  EXPECT_FALSE(c->DelFakeipPair(ip, "a.example"));
  EXPECT_EQ(c->GetFakeip("a.example"), std::nullopt);

  EXPECT_FALSE(c->FlushFakeIP());
  EXPECT_EQ(c->GetFakeip("b.example"), std::nullopt);
  // The bucket comes back on the next write.
  EXPECT_FALSE(c->PutFakeip("c.example", "y"));
  EXPECT_EQ(c->GetFakeip("c.example"), "y");
}

TEST(CacheFile, SurvivesReopen) {
  test::TempDir dir;
  const std::string path = dir.Path() + "/cache.db";
  {
    auto c = CacheFile::Open(path);
    ASSERT_FALSE(c->PutFakeip("key", "value"));
    c->SetSelected("proxy", "node-a");
  }
  auto c = CacheFile::Open(path);
  ASSERT_TRUE(c->HasDB());
  EXPECT_EQ(c->GetFakeip("key"), "value");
  auto m = c->SelectedMap();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (std::map<std::string, std::string>{{"proxy", "node-a"}}));
}

TEST(CacheFile, SelectedFollowsTheSwitch) {
  test::TempDir dir;
  auto c = CacheFile::Open(dir.Path() + "/cache.db");
  auto m = c->SelectedMap();
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->empty());  // no bucket yet
  StoreSelected.Store(false);
  c->SetSelected("g", "x");
  EXPECT_EQ(c->SelectedMap(), std::nullopt);
  StoreSelected.Store(true);
  EXPECT_TRUE(c->SelectedMap()->empty());  // the write above was dropped
}

TEST(CacheFile, InvalidFileIsReplaced) {
  // Junk of several pages, and junk shorter than a page.
  for (size_t junk_size : {size_t{20000}, size_t{100}}) {
    SCOPED_TRACE(junk_size);
    test::TempDir dir;
    const std::string path = dir.Write("cache.db", std::string(junk_size, 'z'));
    auto c = CacheFile::Open(path);
    ASSERT_TRUE(c->HasDB());
    EXPECT_FALSE(c->PutFakeip("k", "v"));
    EXPECT_EQ(c->GetFakeip("k"), "v");
  }
}

TEST(CacheFile, NoDBDoesNothing) {
  test::TempDir dir;
  // A directory where the file should be: cannot open, cannot remove as a file.
  std::filesystem::create_directory(dir.Path() + "/cache.db");
  auto c = CacheFile::Open(dir.Path() + "/cache.db");
  EXPECT_FALSE(c->HasDB());
  EXPECT_FALSE(c->PutFakeip("k", "v"));
  EXPECT_EQ(c->GetFakeip("k"), std::nullopt);
  EXPECT_FALSE(c->DelFakeipPair("k", "h"));
  EXPECT_FALSE(c->FlushFakeIP());
  EXPECT_EQ(c->SelectedMap(), std::nullopt);
}

TEST(CacheFile, HeldByAnotherProcessGivesUp) {
  test::TempDir dir;
  const std::string path = dir.Path() + "/cache.db";
  auto holder = CacheFile::Open(path);
  ASSERT_TRUE(holder->HasDB());
  // The lock is per open file: another process (a fork) cannot take it.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto c = CacheFile::Open(path);
    char r = c->HasDB() ? 'y' : 'n';
    (void)!::write(fds[1], &r, 1);
    ::_exit(0);
  }
  char r = 0;
  ASSERT_EQ(::read(fds[0], &r, 1), 1);
  const auto took = std::chrono::steady_clock::now() - start;
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(r, 'n');
  EXPECT_GE(took, LockWait);
  EXPECT_LT(took, 3 * LockWait + 10s);  // loose: only that it gave up
  // The holder is unaffected.
  EXPECT_FALSE(holder->PutFakeip("k", "v"));
  EXPECT_EQ(holder->GetFakeip("k"), "v");
}

}  // namespace
}  // namespace core::profile::cachefile
