// Relay: copies both directions between two stream connections until both
// have ended, then closes both.
//
// Each direction first drains the bytes its source has cached (ReadCached),
// then bypasses every layer that says it may (ReaderReplaceable /
// WriterReplaceable) and copies between the innermost connections it reached
// with pooled 64 KiB buffers through ReadBuffer / WriteBuffer.
// A layer that may turn replaceable later (Reader/WriterPossiblyReplaceable)
// is asked again after every chunk; once it says yes, the copy continues
// on the connection below it. When both ends
// of a direction are plain TCP sockets the bytes move with splice(2) through
// a pipe and never enter user space; the pipe is held only while bytes flow.
//
// A direction takes a buffer only once its source has input (a plain socket
// is read without waiting and waited on without a buffer; a layer is asked
// WaitReadable first), so an idle relayed connection holds no pooled buffer
// and no pipe.
//
// When a direction ends, the connection it wrote to is half-closed
// (CloseWrite) on a clean end of stream when it supports that, and closed
// otherwise or on an error. An error in one direction does not stop the
// other. Errors are not reported.
//
// Run it on the executor that both connections live on.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "core/common/net/conn.h"

namespace core::net {

// Totals that a copy adds every chunk it has written to (a connection's own
// count, the process's, ...): one relaxed atomic add per counter and chunk,
// no lock, no allocation, on the copy and the splice path alike. The
// counters must outlive the copy.
class ByteCounters {
 public:
  static constexpr size_t kMax = 4;
  ByteCounters() = default;
  // Throws std::invalid_argument for more than kMax counters or a null one.
  ByteCounters(std::initializer_list<std::atomic<int64_t>*> counters);

  void Add(size_t n) const {
    for (std::atomic<int64_t>* c : c_) {
      if (c == nullptr) return;
      c->fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
    }
  }

 private:
  std::array<std::atomic<int64_t>*, kMax> c_{};
};

struct RelayOptions {
  // Use splice(2) between plain TCP sockets. Off only for comparisons.
  bool splice = true;
  // Bytes written to right (read from left), and to left (read from right).
  ByteCounters to_right{};
  ByteCounters to_left{};
};

Task<void> Relay(ConnPtr left, ConnPtr right, RelayOptions options = {});

struct CopyOptions {
  bool splice = true;
  ByteCounters count{};  // bytes written to dst
};

// One direction: src to dst until src ends or an error. Returns ErrEOF on a
// clean end, else the error. Leaves both connections open.
Task<Error> Copy(ConnPtr src, ConnPtr dst, CopyOptions options = {});

namespace detail {
struct SpliceOutcome {
  bool used = false;     // false: no pipe could be made, copy another way
  bool drained = false;  // src has nothing more for now and the pipe is empty
  Error err;             // else why the copy ended
};
// Moves bytes from src's socket to dst's socket through a pipe until src has
// nothing more for now (drained), ends, or an error, adding what reaches dst
// to count. Both must expose NativeHandle() >= 0. Call it once src is
// readable: the pipe comes from the calling thread's pool and goes back
// when the call returns drained (see splice_linux.cc).
Task<SpliceOutcome> SpliceCopy(Conn& src, Conn& dst, ByteCounters count);
// The sizes of the calling thread's idle pooled pipes (for tests).
std::vector<size_t> IdlePipeSizes();
}  // namespace detail

}  // namespace core::net
