#include "desktop/main/single_instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/testing/peer.h"
#include "test_paths.h"

namespace desktop::main {
namespace {

using core::test::TempDir;

// A name of this test's own: the real one may be held by a running
// application of the same user.
std::string TestName(std::string_view what) {
  return fmt::format("morvanex-test-{}-{}-{}", what, ::getpid(),
                     std::chrono::steady_clock::now().time_since_epoch().count());
}

bool WaitShows(const SingleInstance& first, int want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (first.Shows() < want && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return first.Shows() == want;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SingleInstance, SecondHolderSignalsTheFirstAndSilentConnectionsCountNothing) {
  const std::string name = TestName("inproc");
  SingleInstance::Role role;
  std::unique_ptr<SingleInstance> first = SingleInstance::Acquire(name, &role);
  ASSERT_EQ(role, SingleInstance::Role::kFirst);
  ASSERT_TRUE(first);

  // A connection that says something else, or nothing, shows nothing.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr),
                      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  ASSERT_EQ(::write(fd, "hide", 4), 4);
  ::close(fd);

  SingleInstance::Role second_role;
  EXPECT_FALSE(SingleInstance::Acquire(name, &second_role));
  EXPECT_EQ(second_role, SingleInstance::Role::kSecond);
  EXPECT_TRUE(WaitShows(*first, 1));

  // Gone with its holder: the next start is the first again.
  first.reset();
  std::unique_ptr<SingleInstance> again = SingleInstance::Acquire(name, &role);
  EXPECT_EQ(role, SingleInstance::Role::kFirst);
  EXPECT_EQ(again->Shows(), 0);
}

// The executable started while another process holds the name: it exits 0
// at once, each start shows the window once, and it neither touches the
// running instance's log beside the executable nor makes a data folder.
TEST(SingleInstance, SecondStartOfTheExecutableSignalsOnceAndLeavesLogAndStoreAlone) {
  const std::string name = TestName("exe");
  SingleInstance::Role role;
  std::unique_ptr<SingleInstance> first = SingleInstance::Acquire(name, &role);
  ASSERT_EQ(role, SingleInstance::Role::kFirst);

  TempDir dir;
  const std::string exe = dir.Path() + "/morvanex";
  std::filesystem::copy_file(MORVANEX_EXE, exe);
  const std::string log = dir.Write("proxy.log", "the running instance's log\n");
  const std::string home = dir.Path() + "/home";
  ::mkdir(home.c_str(), 0700);
  struct stat before;
  ASSERT_EQ(::stat(log.c_str(), &before), 0);

  const std::string command =
      fmt::format("env -u DISPLAY -u WAYLAND_DISPLAY HOME='{}' MORVANEX_INSTANCE_NAME='{}' '{}' 2>&1", home, name, exe);
  // The window is not there yet: the first two shows wait for it.
  for (int i = 0; i < 2; ++i) {
    core::test::CommandResult r = core::test::RunCommand(command);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, "");
  }
  ASSERT_TRUE(WaitShows(*first, 2));
  int presented = 0;
  first->OnShow([&presented] { ++presented; });
  EXPECT_EQ(presented, 2);
  core::test::CommandResult r = core::test::RunCommand(command);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  ASSERT_TRUE(WaitShows(*first, 3));
  first.reset();  // joins the listener: presented is settled
  EXPECT_EQ(presented, 3);

  EXPECT_EQ(ReadFile(log), "the running instance's log\n");
  struct stat after;
  ASSERT_EQ(::stat(log.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/config"));
  EXPECT_FALSE(std::filesystem::exists(home + "/.Morvanex"));
}

}  // namespace
}  // namespace desktop::main
