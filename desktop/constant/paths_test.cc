#include "desktop/constant/paths.h"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/peer.h"

namespace desktop::constant {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Paths, DataFolderIsTheOwnersOnlyAndMadeWithItsParents) {
  core::test::TempDir home;
  mode_t old = ::umask(022);
  Result<Paths> p = MakePaths(home.Path() + "/a/b");
  ::umask(old);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Data, home.Path() + "/a/b/.Morvanex");
  EXPECT_EQ(p->Store, p->Data + "/config");
  EXPECT_EQ(p->Assets, p->Data + "/assets");
  EXPECT_EQ(ModeOf(p->Data), 0700u);
  // Made again over the existing folder.
  EXPECT_TRUE(MakePaths(home.Path() + "/a/b"));

  // The pictures folder appears when its path is asked for.
  EXPECT_EQ(p->AssetsPath(), p->Assets);
  struct stat st {};
  EXPECT_EQ(::stat(p->Assets.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // A file where the data folder should be is an error (the caller ends the
  // process with it).
  home.Write("plain", "");
  EXPECT_FALSE(MakePaths(home.Path() + "/plain"));
}

TEST(Paths, ImageNamesStayInThePicturesFolder) {
  Paths p{"/d", "/d/config", "/d/assets"};
  EXPECT_EQ(p.GetLocalImagePath("us_button.png").value(), "/d/assets/us_button.png");
  for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("../x_button.png"),
                          std::string("a/b.png"), std::string("/etc/passwd"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(bad);
    Result<std::string> r = p.GetLocalImagePath(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrBadFileName));
  }
}

TEST(WriteToFileIfNotExists, WritesOnceAndNeverReplaces) {
  core::test::TempDir dir;
  const std::string path = dir.Path() + "/us_background.png";
  std::istringstream first("first picture");
  EXPECT_FALSE(WriteToFileIfNotExists(path, first));
  std::istringstream second("second");
  Error err = WriteToFileIfNotExists(path, second);
  EXPECT_TRUE(err.Is(ErrExist));
  EXPECT_EQ(err.Message(), "file already exists");
  EXPECT_EQ(Slurp(path), "first picture");

  // Of several writers at once exactly one writes, and its file is whole.
  const std::string raced = dir.Path() + "/raced.png";
  std::atomic<int> wrote{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      std::istringstream in(std::string(100000, static_cast<char>('a' + i)));
      if (!WriteToFileIfNotExists(raced, in)) ++wrote;
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(wrote.load(), 1);
  std::string got = Slurp(raced);
  ASSERT_EQ(got.size(), 100000u);
  EXPECT_EQ(got, std::string(100000, got[0]));
}

// A stream that fails half-way.
class FailingBuf : public std::streambuf {
 protected:
  int_type underflow() override {
    if (served_) throw std::runtime_error("connection reset");
    served_ = true;
    setg(data_, data_, data_ + 4);
    return traits_type::to_int_type(data_[0]);
  }

 private:
  char data_[4] = {'p', 'a', 'r', 't'};
  bool served_ = false;
};

TEST(WriteToFileIfNotExists, FailedCopyLeavesNoFile) {
  core::test::TempDir dir;
  const std::string path = dir.Path() + "/jp_button.png";
  FailingBuf buf;
  std::istream in(&buf);
  EXPECT_TRUE(WriteToFileIfNotExists(path, in));
  struct stat st {};
  EXPECT_NE(::stat(path.c_str(), &st), 0);
  // So the next download can still store the picture.
  std::istringstream good("whole");
  EXPECT_FALSE(WriteToFileIfNotExists(path, good));
  EXPECT_EQ(Slurp(path), "whole");

  // A folder that is not there is an error other than ErrExist.
  std::istringstream any("x");
  Error err = WriteToFileIfNotExists(dir.Path() + "/missing/x.png", any);
  EXPECT_TRUE(err);
  EXPECT_FALSE(err.Is(ErrExist));
}

}  // namespace
}  // namespace desktop::constant
