// splice(2) copy between two TCP sockets through a pipe.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/common/net/relay.h"

namespace core::net::detail {

namespace {

constexpr size_t kPipeSize = size_t{1} << 20;
constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

struct Pipe {
  int r = -1, w = -1;
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

Error Errno() { return Error::FromCode(std::error_code(errno, std::generic_category())); }

}  // namespace

Task<SpliceOutcome> SpliceCopy(Conn& src, Conn& dst, ByteCounters count) {
  Pipe pipe;
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) co_return SpliceOutcome{false, {}};
  pipe.r = fds[0];
  pipe.w = fds[1];
  // A larger pipe moves more per call; the default (64 KiB) still works.
  ::fcntl(pipe.w, F_SETPIPE_SZ, static_cast<int>(kPipeSize));

  size_t in_pipe = 0;
  for (;;) {
    // The fd is fetched right before each call: after Close it is -1, so a
    // number reused by another socket is never touched.
    int in_fd = src.NativeHandle();
    if (in_fd < 0) co_return SpliceOutcome{true, ErrClosed};
    ssize_t n = ::splice(in_fd, nullptr, pipe.w, nullptr, kPipeSize, kFlags);
    if (n == 0) co_return SpliceOutcome{true, ErrEOF};
    if (n < 0) {
      if (errno != EAGAIN) co_return SpliceOutcome{true, Errno()};
      Error e = co_await src.WaitNative(WaitKind::kRead);
      if (e) co_return SpliceOutcome{true, e};
      continue;
    }
    in_pipe += static_cast<size_t>(n);
    while (in_pipe > 0) {
      int out_fd = dst.NativeHandle();
      if (out_fd < 0) co_return SpliceOutcome{true, ErrClosed};
      ssize_t m = ::splice(pipe.r, nullptr, out_fd, nullptr, in_pipe, kFlags);
      if (m > 0) {
        in_pipe -= static_cast<size_t>(m);
        count.Add(static_cast<size_t>(m));
        continue;
      }
      if (m < 0 && errno != EAGAIN) co_return SpliceOutcome{true, Errno()};
      Error e = co_await dst.WaitNative(WaitKind::kWrite);
      if (e) co_return SpliceOutcome{true, e};
    }
  }
}

}  // namespace core::net::detail
