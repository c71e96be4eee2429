// splice(2) copy between two TCP sockets through a pipe.
//
// A direction holds a pipe only while bytes flow: it waits for input with
// none (the caller does, between calls), takes a pair from its thread's small
// pool when the source is readable, and gives it back once the source has
// nothing more for now and the pipe is empty. An idle relayed connection then costs its two sockets
// and nothing else. A pipe that still holds bytes (the copy ended on an
// error or was cancelled mid-transfer) is closed, never pooled: its bytes
// belong to that connection.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/common/net/relay.h"

namespace core::net::detail {

namespace {

// New pipes start at the kernel's default (64 KiB); one that a read fills
// doubles, up to this.
constexpr size_t kMaxPipeSize = size_t{1} << 20;
// Idle pipe pairs kept per thread.
constexpr size_t kPoolPipes = 8;
constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

struct Pipe {
  int r = -1, w = -1;
  size_t size = 0;
  void Close() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
    r = w = -1;
  }
};

class PipePool {
 public:
  ~PipePool() {
    for (Pipe& p : idle_) p.Close();
  }
  // An empty pipe; false when none can be made (out of descriptors).
  bool Take(Pipe& out) {
    if (!idle_.empty()) {
      out = idle_.back();
      idle_.pop_back();
      return true;
    }
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    out.r = fds[0];
    out.w = fds[1];
    const int size = ::fcntl(out.w, F_GETPIPE_SZ);
    out.size = size > 0 ? static_cast<size_t>(size) : 4096;
    return true;
  }
  // p must be empty.
  void Put(Pipe p) {
    if (idle_.size() < kPoolPipes) {
      idle_.push_back(p);
    } else {
      p.Close();
    }
  }
  std::vector<size_t> IdleSizes() const {
    std::vector<size_t> out;
    for (const Pipe& p : idle_) out.push_back(p.size);
    return out;
  }

 private:
  std::vector<Pipe> idle_;
};

PipePool& ThreadPool() {
  thread_local PipePool pool;
  return pool;
}

// The pipe one direction holds while bytes flow.
class Lease {
 public:
  ~Lease() { Release(); }
  bool Held() const { return held_; }
  bool Take() { return held_ = ThreadPool().Take(pipe_); }
  // Back to the pool when empty, closed when bytes are still in it.
  void Release() {
    if (!held_) return;
    held_ = false;
    if (in_pipe == 0) {
      ThreadPool().Put(pipe_);
    } else {
      pipe_.Close();
    }
    in_pipe = 0;
  }
  // A read that filled the pipe asks for a larger one (failure keeps the size).
  void GrowAfter(size_t n) {
    if (n < pipe_.size || pipe_.size >= kMaxPipeSize) return;
    const size_t want = std::min(pipe_.size * 2, kMaxPipeSize);
    const int got = ::fcntl(pipe_.w, F_SETPIPE_SZ, static_cast<int>(want));
    if (got > 0) pipe_.size = static_cast<size_t>(got);
  }
  const Pipe& pipe() const { return pipe_; }
  size_t in_pipe = 0;

 private:
  Pipe pipe_;
  bool held_ = false;
};

Error Errno() { return Error::FromCode(std::error_code(errno, std::generic_category())); }

// splice(2) into a socket whose sending side is shut (reset by the peer,
// half-closed) raises SIGPIPE besides failing with EPIPE, and SIGPIPE ends
// the process. Sends of ours pass MSG_NOSIGNAL; splice has no such flag, so
// the splicing thread keeps the signal blocked and takes a raised one back.
const sigset_t& PipeSignal() {
  static const sigset_t set = [] {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGPIPE);
    return s;
  }();
  return set;
}
void BlockPipeSignal() {
  thread_local const bool blocked = pthread_sigmask(SIG_BLOCK, &PipeSignal(), nullptr) == 0;
  (void)blocked;
}
void TakePipeSignal() {
  const timespec none{};
  while (sigtimedwait(&PipeSignal(), nullptr, &none) == SIGPIPE) {
  }
}

}  // namespace

std::vector<size_t> IdlePipeSizes() { return ThreadPool().IdleSizes(); }

Task<SpliceOutcome> SpliceCopy(Conn& src, Conn& dst, ByteCounters count) {
  BlockPipeSignal();
  Lease lease;
  // Nothing is in flight yet: without a pipe the copy can go on another way.
  if (!lease.Take()) co_return SpliceOutcome{false, false, {}};
  for (;;) {
    // The fd is fetched right before each call: after Close it is -1, so a
    // number reused by another socket is never touched.
    int in_fd = src.NativeHandle();
    if (in_fd < 0) co_return SpliceOutcome{true, false, ErrClosed};
    ssize_t n = ::splice(in_fd, nullptr, lease.pipe().w, nullptr, lease.pipe().size, kFlags);
    if (n == 0) co_return SpliceOutcome{true, false, ErrEOF};
    if (n < 0) {
      if (errno != EAGAIN) co_return SpliceOutcome{true, false, Errno()};
      // Drained, and nothing more for now: the pipe goes back as the lease ends.
      co_return SpliceOutcome{true, true, {}};
    }
    lease.in_pipe = static_cast<size_t>(n);
    lease.GrowAfter(lease.in_pipe);
    while (lease.in_pipe > 0) {
      int out_fd = dst.NativeHandle();
      if (out_fd < 0) co_return SpliceOutcome{true, false, ErrClosed};
      ssize_t m = ::splice(lease.pipe().r, nullptr, out_fd, nullptr, lease.in_pipe, kFlags);
      if (m > 0) {
        lease.in_pipe -= static_cast<size_t>(m);
        count.Add(static_cast<size_t>(m));
        continue;
      }
      if (m < 0 && errno == EPIPE) {
        Error e = Errno();
        TakePipeSignal();
        co_return SpliceOutcome{true, false, e};
      }
      if (m < 0 && errno != EAGAIN) co_return SpliceOutcome{true, false, Errno()};
      Error e = co_await dst.WaitNative(WaitKind::kWrite);
      if (e) co_return SpliceOutcome{true, false, e};
    }
  }
}

}  // namespace core::net::detail
