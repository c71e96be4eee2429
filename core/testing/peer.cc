#include "core/testing/peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace core::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "quorl-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  const std::string full = path_ + "/" + name;
  fs::create_directories(fs::path(full).parent_path());
  std::ofstream(full, std::ios::binary) << content;
  return full;
}

namespace {
// Ports handed out come from below the kernel's ephemeral range. A port the
// kernel picked for bind(0) can be taken again at any moment as the local
// port of some other test's outgoing connection, and a peer that binds it a
// moment later then fails with "address already in use". Ports below the
// range are only ever taken on purpose, so only another pick can collide:
// picks walk from a random start, and each picked port is held (below) until
// its peer has surely bound it.
struct PortRange {
  uint16_t first = 0, last = 0;  // empty when first == 0: fall back to bind(0)
};

PortRange NonEphemeralRange() {
  unsigned low = 32768;
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned lo = 0, hi = 0;
  if (f >> lo >> hi && lo > 0) low = lo;
  // Above the fixed ports that end-to-end tests of the desktop defaults use.
  constexpr unsigned kFirst = 20000;
  if (low < kFirst + 2000) return {};
  return {static_cast<uint16_t>(kFirst), static_cast<uint16_t>(low - 1)};
}

// Binds one socket of each type in `types` to 127.0.0.1:port (0: the kernel
// picks, and the later sockets take the same port). Returns the bound port or 0.
uint16_t TryBind(std::initializer_list<int> types, uint16_t port) {
  std::vector<int> fds;
  uint16_t bound = 0;
  for (int type : types) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    fds.push_back(fd);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(bound ? bound : port);
    socklen_t len = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      bound = 0;
      break;
    }
    bound = ntohs(sa.sin_port);
  }
  const bool all = fds.size() == types.size() && bound != 0;
  for (int fd : fds) ::close(fd);
  return all ? bound : 0;
}

// A picked port is free only until someone binds it, and the test's peer
// binds it a while later. Meanwhile the port is held under a name in the
// abstract Unix socket namespace, which every test process on the machine
// (ctest runs many at once, other checkouts' suites too) shares: a second
// pick, in this process or another, skips a held port instead of handing it
// out again. The kernel drops the name when the socket closes, also when the
// process dies. Held for kHold, ample time for the peer to bind; then the
// port is taken (and TryBind skips it) or the test has given it up.
constexpr auto kHold = std::chrono::seconds(60);

struct Hold {
  int fd;
  std::chrono::steady_clock::time_point since;
};

// Holds port; -1 when some process holds it already.
int HoldPort(uint16_t port) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string name = "quorl-test-port-" + std::to_string(port);
  std::memcpy(sa.sun_path + 1, name.data(), name.size());  // sun_path[0] == 0: abstract
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t FreePort(std::initializer_list<int> types) {
  static std::mutex mu;
  static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  static const PortRange range = NonEphemeralRange();
  static std::deque<Hold> holds;
  std::lock_guard lock(mu);
  const auto now = std::chrono::steady_clock::now();
  while (!holds.empty() && now - holds.front().since > kHold) {
    ::close(holds.front().fd);
    holds.pop_front();
  }
  // A port held and free: hold it on, and hand it out.
  auto take = [&](uint16_t port) -> uint16_t {
    const int fd = HoldPort(port);
    if (fd < 0) return 0;
    if (TryBind(types, port) != port) {
      ::close(fd);
      return 0;
    }
    holds.push_back({fd, now});
    return port;
  };
  if (range.first != 0) {
    const unsigned span = range.last - range.first + 1u;
    unsigned at = std::uniform_int_distribution<unsigned>(0, span - 1)(rng);
    for (unsigned tried = 0; tried < 1000; ++tried, at = (at + 1) % span) {
      if (const uint16_t p = take(static_cast<uint16_t>(range.first + at))) return p;
    }
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (const uint16_t p = TryBind(types, 0); p != 0 && take(p) == p) return p;
  }
  throw std::runtime_error("no free port");
}
}  // namespace

uint16_t FreeTcpPort() { return FreePort({SOCK_STREAM}); }
uint16_t FreeUdpTcpPort() { return FreePort({SOCK_DGRAM, SOCK_STREAM}); }
uint16_t FreeUdpPort() { return FreePort({SOCK_DGRAM}); }

bool HaveProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  // Daemons live in sbin directories that a plain user's PATH may lack.
  for (const char* d : {"/usr/sbin", "/sbin"}) {
    if (::access((std::string(d) + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

bool HoldsPort(bool udp, uint16_t port) {
  // The inodes of this process's sockets.
  std::set<std::string> mine;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code rec;
    const std::string target = std::filesystem::read_symlink(e.path(), rec).string();
    if (!rec && target.rfind("socket:[", 0) == 0) mine.insert(target.substr(8, target.size() - 9));
  }
  // Lines of /proc/net/{tcp,udp}{,6}: "sl local_address rem_address st ...
  // uid timeout inode", the local port in hex after the colon.
  for (const char* table : udp ? std::initializer_list<const char*>{"/proc/net/udp", "/proc/net/udp6"}
                               : std::initializer_list<const char*>{"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);  // header
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
      if (!(in >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      if (!udp && st != "0A") continue;  // not listening: an accepted or outgoing connection
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port && mine.count(inode) != 0) return true;
    }
  }
  return false;
}

bool AcceptsTcp(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

CommandResult RunCommand(const std::string& command) {
  CommandResult r;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int status = ::pclose(p);
  r.exit_code = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

Peer::Peer(std::vector<std::string> argv, const std::string& work_dir) {
  // The program's file name only: a peer started by its path still gets a
  // log. Numbered, so peers of one program in one directory (several
  // "ip netns exec" peers, say) never share a file: each would truncate the
  // others' output and answer the others' WaitForLogLine.
  static std::atomic<unsigned> serial{0};
  const std::string& program = argv.at(0);
  log_path_ = work_dir + "/peer-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + "-" +
              program.substr(program.rfind('/') + 1) + ".log";
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const int out = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    if (::chdir(work_dir.c_str()) != 0) _exit(126);
    // sbin directories, for daemons started by a user whose PATH lacks them.
    std::string path = std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin") + ":/usr/sbin:/sbin";
    ::setenv("PATH", path.c_str(), 1);
    ::execvp(args[0], args.data());
    _exit(127);
  }
  if (pid_ > 0) ::setpgid(pid_, pid_);
  ::close(out);
}

Peer::~Peer() { Stop(); }

bool Peer::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

int Peer::Terminate(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  return WaitExit(timeout);
}

int Peer::WaitExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      ::kill(-pid_, SIGKILL);  // anything the process left in its group
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

void Peer::Stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      ::kill(-pid_, SIGKILL);  // children of a forking daemon
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string Peer::Output() const {
  std::ifstream in(log_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Peer::WaitForLogLine(const std::string& text, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (Output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool Peer::WaitForTcpPort(uint16_t port, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (AcceptsTcp(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace core::test
