// Scriptable fake connections for tests of the layers above a connection.
//
// ScriptConn plays a script of read results (data chunks, errors, end of
// stream, a hold that waits) and records every write; writes can be made to
// fail after a number of bytes. ScriptPacketConn does the same with
// datagrams. Both honour Close, read deadlines and asio cancellation the way
// a socket does, so they can stand in for one anywhere.
//
// Deliveries() lists the ways a test should feed one input to a reader
// (whole, split at every index, one byte per read, cut short by EOF at every
// position); ForEachDelivery runs a check on a fresh ScriptConn for each.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/common/net/conn.h"
#include "core/common/sync.h"

namespace core::test {

class ScriptConn final : public net::Conn {
 public:
  explicit ScriptConn(Executor ex);
  static std::shared_ptr<ScriptConn> New(Executor ex) { return std::make_shared<ScriptConn>(std::move(ex)); }

  // --- the read script, played in order; may be extended at any time ---
  // Bytes handed out by one or more reads: a read never spans two Data
  // steps and never returns more than MaxRead bytes.
  ScriptConn& Data(std::string_view bytes);
  ScriptConn& Data(std::span<const uint8_t> bytes);
  // The next read fails with err (once).
  ScriptConn& ReadError(Error err);
  // Every later read returns ErrEOF. A script that runs out ends the same way.
  ScriptConn& Eof();
  // Reads wait here until a later step is added, Close, the read deadline
  // or cancellation.
  ScriptConn& Hold();
  // At most n bytes per read (0: as many as asked).
  ScriptConn& MaxRead(size_t n);

  // --- writes ---
  // Writes succeed until `bytes` bytes in total have been written; the write
  // that crosses the limit writes what fits and fails with err, and so does
  // every later one.
  ScriptConn& FailWritesAfter(size_t bytes, Error err);
  // Everything written, in order, and each Write call's bytes.
  std::string Written() const;
  std::vector<std::string> WriteCalls() const;

  size_t Reads() const;  // Read calls that returned
  bool Closed() const;
  bool WriteClosed() const;
  ScriptConn& Addresses(net::Addr local, net::Addr remote);
  // What NeedHandshake reports (nullopt by default, like a plain socket).
  ScriptConn& SetNeedHandshake(std::optional<bool> need);

  Task<IoResult> Read(std::span<uint8_t> p) override;
  Task<IoResult> Write(std::span<const uint8_t> p) override;
  Error Close() override;
  bool SupportsCloseWrite() const override { return true; }
  Error CloseWrite() override;
  Error SetReadDeadline(net::Deadline t) override;
  Error SetWriteDeadline(net::Deadline t) override;
  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override;
  Executor GetExecutor() const override { return ex_; }
  std::optional<bool> NeedHandshake() const override;

 private:
  struct EofStep {};
  struct HoldStep {};
  using Step = std::variant<std::string, Error, EofStep, HoldStep>;
  bool ReadyLocked() const;

  Executor ex_;
  mutable std::mutex mu_;
  std::deque<Step> steps_;
  detail::WaiterList readers_;
  size_t max_read_ = 0;
  size_t reads_ = 0;
  bool closed_ = false, write_closed_ = false;
  net::Deadline read_deadline_{}, write_deadline_{};
  std::string written_;
  std::vector<std::string> write_calls_;
  std::optional<size_t> write_limit_;
  Error write_err_;
  net::Addr local_, remote_;
  std::optional<bool> need_handshake_;
};

// One datagram, received or sent.
struct Datagram {
  std::string bytes;
  net::Addr addr;
};

class ScriptPacketConn final : public net::PacketConn {
 public:
  explicit ScriptPacketConn(Executor ex);
  static std::shared_ptr<ScriptPacketConn> New(Executor ex) {
    return std::make_shared<ScriptPacketConn>(std::move(ex));
  }

  // The read script. A datagram longer than the reader's buffer is cut to
  // it, as a socket does. When the script runs out, reads wait for more
  // steps, Close, the read deadline or cancellation.
  ScriptPacketConn& Receive(std::string_view bytes, net::Addr from);
  ScriptPacketConn& ReadError(Error err);
  // The first `count` datagrams are sent; every later WriteTo fails with err.
  ScriptPacketConn& FailWritesAfter(size_t count, Error err);
  std::vector<Datagram> Sent() const;
  bool Closed() const;

  // Batched I/O, off by default (SupportsBatch false, nothing moved). On:
  // TryReadBatch hands out the queued datagrams up to the next error step
  // (a datagram longer than its slot leaves the slot empty, as a socket's
  // truncated one); TryWriteBatch sends like WriteTo (and stops where
  // WriteTo would fail), at most write_room datagrams per call, the rest
  // left as a full socket leaves them.
  ScriptPacketConn& Batched(size_t write_room);
  // The next batched write with offload refuses it (nothing sent).
  ScriptPacketConn& RefuseOffloadOnce();
  // The offload flag of every batched write call.
  std::vector<bool> BatchWriteCalls() const;

  Task<net::PacketResult> ReadFrom(std::span<uint8_t> p) override;
  Task<IoResult> WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override;
  Error Close() override;
  Error SetReadDeadline(net::Deadline t) override;
  Error SetWriteDeadline(net::Deadline t) override;
  net::Addr LocalAddr() const override { return local_; }
  Executor GetExecutor() const override { return ex_; }
  size_t TryReadBatch(std::span<net::PacketSlot> slots) override;
  net::BatchWriteResult TryWriteBatch(const net::PacketBatch& batch, const net::Addr& to, bool offload) override;
  bool SupportsBatch() const override;

 private:
  using Step = std::variant<Datagram, Error>;

  Executor ex_;
  mutable std::mutex mu_;
  std::deque<Step> steps_;
  detail::WaiterList readers_;
  bool closed_ = false;
  net::Deadline read_deadline_{}, write_deadline_{};
  std::vector<Datagram> sent_;
  std::optional<size_t> write_limit_;
  Error write_err_;
  net::Addr local_;
  std::optional<size_t> batch_room_;
  bool refuse_offload_ = false;
  std::vector<bool> batch_calls_;
};

// One way of feeding an input to a reader.
struct Delivery {
  std::string name;                 // "whole", "split at 3", "byte by byte", "eof after 5"
  std::vector<std::string> chunks;  // one read each (a reader may take less)
  bool complete = true;             // false: the stream ends before the input does
};

// Whole; split in two at every inner index; one byte per read; and every
// proper prefix (the empty one included) followed by end of stream.
std::vector<Delivery> Deliveries(std::string_view input);

// A ScriptConn on ex that plays d's chunks and then ends (EOF).
std::shared_ptr<ScriptConn> ScriptFor(const Executor& ex, const Delivery& d);

// Runs check for each of Deliveries(input), under a SCOPED_TRACE naming it.
void ForEachDelivery(std::string_view input, const std::function<void(const Delivery&)>& check);

// Everything a reader gives when read on io with `slice`-byte buffers until an
// error other than a timeout; timeouts (injected by a test) are read past.
struct ReadOut {
  std::string data;
  std::vector<size_t> sizes;  // of the reads that returned bytes
  Error end;
};
ReadOut ReadAll(asio::io_context& io, net::Conn& c, size_t slice);

// One write of bytes, run on io.
IoResult WriteOn(asio::io_context& io, net::Conn& c, std::string_view bytes);

}  // namespace core::test
