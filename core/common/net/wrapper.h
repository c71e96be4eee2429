// The forwarding wrapper bases. A protocol layer derives from WrapperConn
// (WrapperPacketConn) and overrides only what it changes; everything else
// goes to the upstream it owns.
//
// What is forwarded: Read/Write (ReadFrom/WriteTo), Close, CloseWrite and
// SupportsCloseWrite, the read and write deadlines (SetDeadline is the
// interface's default, so it reaches a layer's own SetReadDeadline), the
// addresses, the executor, NeedHandshake, and Upstream().
//
// What follows the layer's declared transparency. ReaderReplaceable() and
// WriterReplaceable() say whether a direction passes bytes unchanged; they
// are false unless the layer says otherwise, so a layer that overrides Read
// or Write is treated as transforming by default. A transparent direction
// also forwards its buffer operations (ReadBuffer/WriteBuffer, WaitReadable,
// WaitReadFrom/ReadPacket/WritePacket) and, for writes, FrontHeadroom; a
// transforming one runs them through the layer's own Read/Write (headroom
// 0). NativeHandle and WaitNative reach the socket only when both
// directions are transparent: bytes moved on the fd bypass the layer.
// ReadCached and TakeLeftover are never forwarded: they hand over this
// layer's own bytes.
//
// Half-close: CloseWrite half-closes the upstream when it supports that and
// otherwise closes this connection (through the layer's own Close).
//
// The member definitions live in wrapper_impl.h and are compiled once per
// pair of interfaces (wrapper.cc, core/constant/wrapper.cc): a pair without
// an explicit instantiation there fails to link.
#pragma once

#include <memory>
#include <type_traits>

#include "core/common/net/conn.h"

namespace core::net {

// Iface is the interface the layer implements: Conn, or one derived from it
// (a proxied connection). Inner is the one it wraps, Conn-derived as well,
// Iface by default, so a layer over its own kind can use Inner's members.
template <class Iface, class Inner = Iface>
class WrapperConnOf : public Iface {
  static_assert(std::is_base_of_v<Conn, Iface> && std::is_base_of_v<Conn, Inner>);

 public:
  explicit WrapperConnOf(std::shared_ptr<Inner> up) : up_(std::move(up)) {}

  Task<IoResult> Read(std::span<uint8_t> p) override;
  Task<IoResult> Write(std::span<const uint8_t> p) override;
  Error Close() override;

  bool SupportsCloseWrite() const override;
  Error CloseWrite() override;

  Error SetReadDeadline(Deadline t) override;
  Error SetWriteDeadline(Deadline t) override;
  Addr LocalAddr() const override;
  Addr RemoteAddr() const override;
  Executor GetExecutor() const override;

  ConnPtr Upstream() const override;
  std::optional<bool> NeedHandshake() const override;

  Task<Error> ReadBuffer(pool::Buffer& b) override;
  Task<Error> WriteBuffer(pool::Buffer b) override;
  size_t FrontHeadroom() const override;
  Task<Error> WaitReadable() override;

  int NativeHandle() const override;
  Task<Error> WaitNative(WaitKind kind) override;

 protected:
  bool Transparent() const { return this->ReaderReplaceable() && this->WriterReplaceable(); }

  const std::shared_ptr<Inner> up_;
};

using WrapperConn = WrapperConnOf<Conn>;
extern template class WrapperConnOf<Conn>;

// The same for packet connections: Iface and Inner are PacketConn or derived
// from it (a proxied packet connection).
template <class Iface, class Inner = Iface>
class WrapperPacketConnOf : public Iface {
  static_assert(std::is_base_of_v<PacketConn, Iface> && std::is_base_of_v<PacketConn, Inner>);

 public:
  explicit WrapperPacketConnOf(std::shared_ptr<Inner> up) : up_(std::move(up)) {}

  Task<PacketResult> ReadFrom(std::span<uint8_t> p) override;
  Task<IoResult> WriteTo(std::span<const uint8_t> p, const Addr& addr) override;
  Error Close() override;
  Error SetReadDeadline(Deadline t) override;
  Error SetWriteDeadline(Deadline t) override;
  Addr LocalAddr() const override;
  Executor GetExecutor() const override;
  PacketConnPtr Upstream() const override;

  Task<WaitReadResult> WaitReadFrom() override;
  Task<Result<Addr>> ReadPacket(pool::Buffer& b) override;
  Task<Error> WritePacket(pool::Buffer b, const Addr& dest) override;
  size_t FrontHeadroom() const override;
  int NativeHandle() const override;
  // Forwarded when the layer passes datagrams unchanged that way.
  size_t TryReadBatch(std::span<PacketSlot> slots) override;
  BatchWriteResult TryWriteBatch(const PacketBatch& batch, const Addr& to, bool offload) override;
  bool SupportsBatch() const override;

 protected:
  const std::shared_ptr<Inner> up_;
};

using WrapperPacketConn = WrapperPacketConnOf<PacketConn>;
extern template class WrapperPacketConnOf<PacketConn>;

// A packet connection whose datagrams travel framed inside one stream (UDP
// over a proxy's TCP stream). It owns the stream: Close, the deadlines, the
// local address and the executor are the stream's. The framing, ReadFrom and
// WriteTo, is the layer's; the buffer operations go through them (the
// defaults). Upstream() stays null: the stream is no packet connection.
class StreamPacketConn : public PacketConn {
 public:
  explicit StreamPacketConn(ConnPtr stream) : stream_(std::move(stream)) {}

  Error Close() override;
  Error SetReadDeadline(Deadline t) override;
  Error SetWriteDeadline(Deadline t) override;
  Addr LocalAddr() const override;
  Executor GetExecutor() const override;

  // The stream's far end (the proxy server).
  Addr RemoteAddr() const { return stream_->RemoteAddr(); }
  const ConnPtr& Stream() const { return stream_; }

 protected:
  const ConnPtr stream_;
};

}  // namespace core::net
