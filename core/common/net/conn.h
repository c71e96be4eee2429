// The stream and packet connection interfaces that every socket, protocol
// layer, listener and adapter implements.
//
// Threading. A connection lives on one executor (GetExecutor()). Read, Write,
// the deadline setters and the buffer operations are called from coroutines
// running on that executor. At most one read and one write may be pending at
// a time, and they may be pending together (full duplex: a relay reads a
// connection in one task while another task writes to it). Close() alone may
// be called from any thread, any number of times.
//
// Ends and errors. Read returns n > 0 bytes, or an error; end of stream is
// ErrEOF (never a zero-byte success from a socket). A protocol layer's Read
// may return 0 bytes and no error (a handshake step or an incomplete frame
// was consumed): callers read again. Write writes every byte or fails.
// After Close, pending and later operations fail with ErrClosed.
//
// Deadlines. A deadline is a steady-clock point in time; the zero time_point
// clears it. When a read (write) deadline passes, the pending read (write)
// fails at once with ErrDeadlineExceeded ("i/o timeout", a timeout), and so
// does every later one until the deadline is moved or cleared. Reads and
// writes also honour the awaiting coroutine's asio cancellation, so
// `co_await (conn->Read(p) || timer.async_wait(...))` works.
//
// The wrapper rule. Every protocol layer is a wrapper that holds its upstream
// by shared_ptr, owns it (its Close closes the upstream) and forwards what it
// does not change: it derives from WrapperConn / WrapperPacketConn
// (net/wrapper.h) and overrides only that. A read may be interrupted at any
// await (deadline, cancellation, Close): a wrapper that reads a frame in
// several upstream reads keeps the partial input it already took in its own
// state (net::FullReader), so that the next Read resumes the frame and no
// byte is lost. Bytes read past a header belong to the next layer: hand them
// over as its initial input (or through ReadCached), never drop them.
//
// Optional capabilities are virtual members with neutral defaults (below), so
// that callers ask instead of casting: Upstream / ReaderReplaceable /
// WriterReplaceable let a copier bypass transparent layers, ReadCached hands
// over buffered bytes once, NeedHandshake tells that the first write carries
// a header, FrontHeadroom asks WriteBuffer callers for room in front,
// NativeHandle exposes a plain socket for splice(2), WaitReadable lets a
// reader wait for input before it takes a buffer, TakeLeftover hands a
// decoding layer's unread bytes to a layer that takes the stream over;
// TryReadBatch / TryWriteBatch move many datagrams in one call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/common/error.h"
#include "core/common/net/addr.h"
#include "core/common/pool/buffer.h"
#include "core/common/runtime.h"

namespace core::net {

using Deadline = std::chrono::steady_clock::time_point;  // Deadline{} = none

class Conn;
class PacketConn;
using ConnPtr = std::shared_ptr<Conn>;
using PacketConnPtr = std::shared_ptr<PacketConn>;

// Socket readiness, for connections that expose a native socket.
enum class WaitKind { kRead, kWrite };

// What a decoding layer (TLS) has taken from its upstream but not delivered.
struct Leftover {
  pool::Buffer input;  // decoded, not yet returned by Read
  pool::Buffer raw;    // read from the upstream, not yet decoded (whole and partial records)
};

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads up to p.size() bytes (p non-empty). See the file comment for ends.
  virtual Task<IoResult> Read(std::span<uint8_t> p) = 0;
  // Writes all of p, or fails; n tells how much went out before the error.
  virtual Task<IoResult> Write(std::span<const uint8_t> p) = 0;
  // Closes both directions and interrupts pending operations. Idempotent and
  // safe from any thread; the first call's error (if any) is returned.
  virtual Error Close() = 0;
  // Close that finishes this layer's closing steps (a close frame, a
  // close_notify) before it returns: it waits for a write under way (at most
  // until the write deadline it sets, a few seconds away), sends them, closes
  // the upstream the same way and returns the first error. On the
  // connection's executor. A plain Close of such a layer runs the same steps
  // in a task of its own and can only log their failure. Default: Close().
  virtual Task<Error> AsyncClose();

  // Whether CloseWrite half-closes (the peer sees end of stream while this
  // side may still read). Wrappers that keep the byte stream intact forward
  // both members to their upstream.
  virtual bool SupportsCloseWrite() const { return false; }
  // Half-close: no more writes; without support it closes the connection.
  virtual Error CloseWrite() { return Close(); }

  virtual Error SetDeadline(Deadline t) {
    Error e = SetReadDeadline(t);
    Error w = SetWriteDeadline(t);
    return e ? e : w;
  }
  virtual Error SetReadDeadline(Deadline t) = 0;
  virtual Error SetWriteDeadline(Deadline t) = 0;

  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;
  virtual Executor GetExecutor() const = 0;

  // --- optional capabilities ---

  // The connection this one wraps; null for a connection that wraps none.
  virtual ConnPtr Upstream() const { return nullptr; }
  // True when a copier may read (write) Upstream() directly instead of this
  // layer: the layer does not change the bytes in that direction (after any
  // cached bytes have been taken with ReadCached).
  virtual bool ReaderReplaceable() const { return false; }
  virtual bool WriterReplaceable() const { return false; }
  // True while ReaderReplaceable (WriterReplaceable) is false but may turn
  // true later in the stream (a flow that leaves its framing for the raw
  // socket): a copier keeps asking after every chunk it moves.
  virtual bool ReaderPossiblyReplaceable() const { return false; }
  virtual bool WriterPossiblyReplaceable() const { return false; }
  // Hands over bytes this layer has buffered but not yet delivered, once:
  // a null buffer when it holds none. A copier drains it before bypassing.
  virtual pool::Buffer ReadCached() { return {}; }
  // nullopt: this layer does not know about handshakes (callers look further
  // down the Upstream chain, see net::NeedHandshake). true: the first Write
  // still has to carry the protocol header, so the caller should make its
  // first write hold the client's first bytes.
  virtual std::optional<bool> NeedHandshake() const { return std::nullopt; }

  // Reads into b's free room (b.FreeBytes()) and extends b by what was read.
  // The default is one Read.
  virtual Task<Error> ReadBuffer(pool::Buffer& b);
  // Writes b's bytes (all or error) and releases b. A layer may build its
  // header in b's front headroom instead of copying; it must still accept a
  // buffer with less headroom than FrontHeadroom() (and copy then). The
  // default is one Write.
  virtual Task<Error> WriteBuffer(pool::Buffer b);
  // Bytes that WriteBuffer callers should leave free in front of the data.
  virtual size_t FrontHeadroom() const { return 0; }

  // For a layer that reads Upstream() directly from now on (a flow that
  // leaves TLS for the raw stream, a transport taking a TLS stream over):
  // hands over, once, what this layer took from its upstream and has not
  // delivered. The stream continues with `input`, then `raw`, then the
  // upstream's next bytes; this layer is not read after that. Null buffers
  // when it holds nothing, and from layers that decode nothing.
  virtual Leftover TakeLeftover() { return {}; }

  // The socket's file descriptor when this is a plain OS stream socket; -1
  // for anything else. A wrapper forwards it only when it passes bytes
  // unchanged both ways: bytes moved on the fd bypass it.
  virtual int NativeHandle() const { return -1; }
  // With NativeHandle() >= 0: suspends until the socket is readable
  // (writable), honouring the read (write) deadline and Close like Read
  // (Write) does. Others fail with ErrNativeUnsupported.
  virtual Task<Error> WaitNative(WaitKind kind);
  // Suspends until a Read would not have to wait for the peer (bytes, the
  // end or an error are there), so that a reader can wait without holding a
  // buffer. It may wake early (Read then still waits, or returns 0 bytes)
  // but must not sleep while this layer holds bytes it has not delivered.
  // Honours the read deadline, Close and cancellation like Read. Default: a
  // native socket waits until readable; anything else returns at once (its
  // reader then waits inside Read).
  virtual Task<Error> WaitReadable();
};

// A datagram read: n bytes from addr, or an error (an error may come with
// n > 0 when the connection reports both).
struct PacketResult {
  size_t n = 0;
  Addr addr;
  Error err;
};

// A datagram read into a pooled buffer. `buffer` owns the bytes: Data() is a
// view into it, valid while the buffer lives; dropping (or Release()ing) the
// buffer gives it back to the pool. A null buffer means no data and nothing
// to release. An error may come together with data.
struct WaitReadResult {
  pool::Buffer buffer;
  Addr addr;
  Error err;
  std::span<const uint8_t> Data() const { return buffer.Bytes(); }
};

// Batched datagram I/O (PacketConn::TryReadBatch / TryWriteBatch).
//
// A slot of a batched read: the caller gives the room, the connection fills
// data (a view into room) and addr. Empty data after a read means the slot
// carries nothing (a datagram a layer dropped, or one too long for its
// room): callers skip it.
struct PacketSlot {
  std::span<uint8_t> room;
  std::span<uint8_t> data;
  Addr addr;
};

// Datagrams laid back to back in one buffer: lens[i] bytes each, in order.
struct PacketBatch {
  const uint8_t* data = nullptr;
  std::span<const uint16_t> lens;
  size_t Bytes() const {
    size_t n = 0;
    for (uint16_t l : lens) n += l;
    return n;
  }
};

// What a batched write did: the first `sent` datagrams left (the others did
// not: the socket is full, refused them, or the connection has no batched
// write). segmented counts the messages that carried several datagrams by
// segmentation offload. offload_refused: the socket refused offload, so the
// batch stopped there; the caller sends the rest without it (and keeps it
// off for this connection).
struct BatchWriteResult {
  size_t sent = 0;
  size_t segmented = 0;
  bool offload_refused = false;
};

// The most bytes one segmentation-offload message carries (below the UDP
// datagram limit), and the most datagrams in it.
inline constexpr size_t kMaxSegmentedBytes = 64000;
inline constexpr size_t kMaxSegments = 64;

class PacketConn {
 public:
  virtual ~PacketConn() = default;

  // One datagram into p; a datagram longer than p is truncated to p.
  virtual Task<PacketResult> ReadFrom(std::span<uint8_t> p) = 0;
  // One datagram to addr; all of p or an error.
  virtual Task<IoResult> WriteTo(std::span<const uint8_t> p, const Addr& addr) = 0;
  // Idempotent, safe from any thread.
  virtual Error Close() = 0;

  virtual Error SetDeadline(Deadline t) {
    Error e = SetReadDeadline(t);
    Error w = SetWriteDeadline(t);
    return e ? e : w;
  }
  virtual Error SetReadDeadline(Deadline t) = 0;
  virtual Error SetWriteDeadline(Deadline t) = 0;

  // The local address; empty when the connection has none.
  virtual Addr LocalAddr() const = 0;
  virtual Executor GetExecutor() const = 0;

  // Reads one datagram into a pooled buffer and hands it over without a copy.
  // The default is the pool read: a 16384-byte buffer from the pool and one
  // ReadFrom into it; a read of zero bytes gives the buffer back at once and
  // returns a null buffer.
  virtual Task<WaitReadResult> WaitReadFrom();

  // Buffer-oriented datagram operations. ReadPacket appends one datagram to
  // b's free room and returns its source; WritePacket sends b's bytes (a
  // layer may prepend its header in b's headroom) and releases b. The
  // defaults go through ReadFrom / WriteTo.
  virtual Task<Result<Addr>> ReadPacket(pool::Buffer& b);
  virtual Task<Error> WritePacket(pool::Buffer b, const Addr& dest);
  virtual size_t FrontHeadroom() const { return 0; }

  virtual PacketConnPtr Upstream() const { return nullptr; }
  virtual bool ReaderReplaceable() const { return false; }
  virtual bool WriterReplaceable() const { return false; }
  // The socket's file descriptor when this is a plain OS datagram socket.
  virtual int NativeHandle() const { return -1; }

  // Batched I/O, for a caller that moves many datagrams at once (a QUIC
  // endpoint). Both return at once, never wait, and ignore the deadlines;
  // the caller goes on with the single-datagram operations for what they
  // did not move, which wait, and report errors, as usual. Not while a read
  // (write) of the same direction is pending. A layer that transforms
  // datagrams passes the batch on to its upstream and transforms it in
  // place (reads) or into a batch of its own (writes).
  //
  // Reads datagrams that are already queued into slots, from the front, and
  // returns how many slots it filled (see PacketSlot for empty ones). 0:
  // none queued, an error (the next read reports it), or no batched read.
  // Default: 0.
  virtual size_t TryReadBatch(std::span<PacketSlot> slots);
  // Sends the batch's datagrams to `to`, from the front, as far as the
  // socket takes them without waiting; with offload, runs of datagrams of
  // one size (the last of a run may be shorter) go as one segmented
  // message. Default: nothing sent.
  virtual BatchWriteResult TryWriteBatch(const PacketBatch& batch, const Addr& to, bool offload);
  // Whether the two above can move anything (a layer that must prepare a
  // batch asks before it does the work). Default: false.
  virtual bool SupportsBatch() const { return false; }
};

// Returned by WaitNative of a connection without a native socket.
extern const Error ErrNativeUnsupported;

// Looks for a connection that reports NeedHandshake: conn itself, then down
// the Upstream chain; the first one that reports decides. False when none.
bool NeedHandshake(const ConnPtr& conn);

}  // namespace core::net
