// The system resolver's exchanges against name servers that never answer:
// the socket hook sees every socket before it connects, the context bounds
// the lookup, and nothing stays open afterwards. (Answers from a real server:
// tests/interop/system_resolver_test.cc.)
#include "core/component/resolver/system.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/component/resolver/resolver.h"
#include "core/testing/loopback.h"
#include "core/testing/require.h"
#include "core/testing/wait.h"

namespace core::resolver {
namespace {

using namespace std::chrono_literals;

// A UDP socket on loopback that receives queries and never answers.
class SilentServer {
 public:
  explicit SilentServer(bool v6) {
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      len = sizeof(*in6);
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof(*in);
    }
    if (bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) return;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    const uint16_t port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    addr_ = AddrPort(v6 ? IPAddr::ParseOrUnset("::1") : IPAddr::V4(127, 0, 0, 1), port);
  }
  ~SilentServer() { close(fd_); }
  const AddrPort& Addr() const { return addr_; }

 private:
  int fd_ = -1;
  AddrPort addr_;
};

// What the recording hook saw (and the inodes of those sockets), and what it
// answers.
std::mutex g_mu;
std::vector<std::string> g_seen;
std::vector<std::string> g_inodes;  // "socket:[N]", as /proc/self/fd shows them
Error g_hook_error;

Task<SocketHook> RecordingSource(ContextPtr) {
  co_return [](const std::string& network, const std::string& address, int fd) -> Error {
    struct stat st {};
    const bool have = fstat(fd, &st) == 0;
    std::lock_guard lk(g_mu);
    g_seen.push_back(network + " " + address);
    if (have) g_inodes.push_back("socket:[" + std::to_string(st.st_ino) + "]");
    return g_hook_error;
  };
}

// How many of the sockets the hook saw are still open in this process.
size_t OpenHookedSockets() {
  std::vector<std::string> inodes;
  {
    std::lock_guard lk(g_mu);
    inodes = g_inodes;
  }
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
    char target[64] = {};
    const std::string path = std::string("/proc/self/fd/") + e->d_name;
    if (readlink(path.c_str(), target, sizeof(target) - 1) > 0 &&
        std::find(inodes.begin(), inodes.end(), target) != inodes.end()) {
      ++n;
    }
  }
  if (d != nullptr) closedir(d);
  return n;
}

class SystemResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = SystemSocketHook();
    SetSystemSocketHook(&RecordingSource);
    std::lock_guard lk(g_mu);
    g_seen.clear();
    g_inodes.clear();
    g_hook_error = Error();
  }
  void TearDown() override {
    SetSystemSocketHook(previous_);
    SetSystemServersForTest({});
  }
  static std::vector<std::string> Seen() {
    std::lock_guard lk(g_mu);
    return g_seen;
  }
  SocketHookSource previous_ = nullptr;
};

TEST_F(SystemResolverTest, HookSeesEachSocketAndTheContextBoundsTheLookup) {
  // The default runtime starts on first use, one thread per processor: on a
  // loaded machine that alone may take a while, so it must not be inside the
  // time that is measured.
  Runtime::Default();
  for (const bool v6 : {false, true}) {
    SilentServer server(v6);
    REQUIRE_ENV(server.Addr().IsValid(), v6 ? "an IPv6 loopback address" : "an IPv4 loopback address");
    SetSystemServersForTest({server.Addr()});
    {
      std::lock_guard lk(g_mu);
      g_seen.clear();
      g_inodes.clear();
    }
    // Taken before the deadline is fixed: a stall in between cannot shorten
    // the time measured below the deadline.
    const auto start = std::chrono::steady_clock::now();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
    auto r = BlockOn(LookupSystem(ctx, "silent.test", 4));
    const auto took = std::chrono::steady_clock::now() - start;
    cancel();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrContextDeadlineExceeded)) << r.error().Message();
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 2s);
    const std::string want = (v6 ? "udp6 " : "udp4 ") + server.Addr().String();
    // Step 1 runs on the blocking pool: on a loaded machine it may start the
    // query only after the deadline has already ended the lookup.
    ASSERT_TRUE(test::WaitUntil([] { return !Seen().empty(); }));
    for (const auto& s : Seen()) EXPECT_EQ(s, want);
    // The dropped query closes its sockets on its own strand, soon after.
    // (Only its own: the process count also moves with what earlier tests
    // left closing.)
    EXPECT_TRUE(test::WaitUntil([] { return OpenHookedSockets() == 0; })) << OpenHookedSockets();
  }
}

TEST_F(SystemResolverTest, CancelledWhileWaiting) {
  SilentServer server(false);
  SetSystemServersForTest({server.Addr()});
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto r = BlockOn(LookupSystem(ctx, "silent.test", 0));
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrContextCanceled)) << r.error().Message();
}

TEST_F(SystemResolverTest, RefusingHookFailsTheExchangeNotTheProcess) {
  SilentServer server(false);
  SetSystemServersForTest({server.Addr()});
  {
    std::lock_guard lk(g_mu);
    g_hook_error = Error::New("refused by the hook");
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  const auto start = std::chrono::steady_clock::now();
  auto r = BlockOn(LookupSystem(ctx, "silent.test", 4));
  cancel();
  ASSERT_FALSE(r.ok());
  // Every server failed at once: c-ares's own error, long before the deadline.
  EXPECT_TRUE(r.error().Message().starts_with("lookup silent.test: ")) << r.error().Message();
  EXPECT_FALSE(r.error().Is(ErrIPNotFound));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(Seen().empty());
}

TEST_F(SystemResolverTest, HostsFileAnswersWithoutAnyExchange) {
  SilentServer server(false);
  SetSystemServersForTest({server.Addr()});
  auto r = BlockOn(LookupSystem(Context::Background(), "localhost", 4));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->front(), IPAddr::V4(127, 0, 0, 1));
  EXPECT_TRUE(Seen().empty());
}

// A hook that makes the caller give up while step 1 still runs on the
// blocking pool, and then holds step 1 (bounded) until the caller's own
// io_context has returned from run().
CancelFunc g_cancel;  // under g_mu
std::atomic<bool> g_run_returned{false};
std::atomic<bool> g_hook_returned{false};

Task<SocketHook> GivingUpSource(ContextPtr) {
  co_return [](const std::string&, const std::string&, int) -> Error {
    CancelFunc cancel;
    {
      std::lock_guard lk(g_mu);
      cancel = g_cancel;
    }
    if (cancel) cancel();
    for (int i = 0; i < 50 && !g_run_returned.load(); ++i) std::this_thread::sleep_for(10ms);
    g_hook_returned = true;
    return Error();
  };
}

// The query's strand and timer belong to the caller's execution context, so
// that context must not run out of work (and be destroyed) while the blocking
// pool still holds the query, even when the caller has long given up.
TEST_F(SystemResolverTest, CallerContextOutlastsTheBlockingStep) {
  SilentServer server(false);
  SetSystemServersForTest({server.Addr()});
  SetSystemSocketHook(&GivingUpSource);
  auto [ctx, cancel] = WithCancel(Context::Background());
  {
    std::lock_guard lk(g_mu);
    g_cancel = cancel;
  }
  std::optional<Result<IPList>> got;
  {
    asio::io_context io;
    test::RunOn(io, [](ContextPtr ctx, std::optional<Result<IPList>>* got) -> Task<void> {
      Task<Result<IPList>> lookup = LookupSystem(ctx, "silent.test", 4);
      *got = co_await std::move(lookup);
    }(ctx, &got));
    const bool hook_returned_first = g_hook_returned.load();
    g_run_returned = true;
    EXPECT_TRUE(hook_returned_first) << "the io_context ran out of work while step 1 still held the query";
    for (int i = 0; i < 200 && !g_hook_returned.load(); ++i) std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard lk(g_mu);
    g_cancel = nullptr;
  }
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  EXPECT_TRUE(got->error().Is(ErrContextCanceled)) << got->error().Message();
}

}  // namespace
}  // namespace core::resolver
