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
#pragma once

#include <memory>
#include <type_traits>

#include "core/common/net/conn.h"

namespace core::net {

// Base is Conn or an interface derived from it (a proxied connection); the
// upstream has the same type, so a layer can forward Base's own members.
template <class Base>
class WrapperConnOf : public Base {
  static_assert(std::is_base_of_v<Conn, Base>);

 public:
  explicit WrapperConnOf(std::shared_ptr<Base> up) : up_(std::move(up)) {}

  Task<IoResult> Read(std::span<uint8_t> p) override { return up_->Read(p); }
  Task<IoResult> Write(std::span<const uint8_t> p) override { return up_->Write(p); }
  Error Close() override { return up_->Close(); }

  bool SupportsCloseWrite() const override { return up_->SupportsCloseWrite(); }
  Error CloseWrite() override { return this->SupportsCloseWrite() ? up_->CloseWrite() : this->Close(); }

  Error SetReadDeadline(Deadline t) override { return up_->SetReadDeadline(t); }
  Error SetWriteDeadline(Deadline t) override { return up_->SetWriteDeadline(t); }
  Addr LocalAddr() const override { return up_->LocalAddr(); }
  Addr RemoteAddr() const override { return up_->RemoteAddr(); }
  Executor GetExecutor() const override { return up_->GetExecutor(); }

  ConnPtr Upstream() const override { return up_; }
  std::optional<bool> NeedHandshake() const override { return up_->NeedHandshake(); }

  Task<Error> ReadBuffer(pool::Buffer& b) override {
    return this->ReaderReplaceable() ? up_->ReadBuffer(b) : Conn::ReadBuffer(b);
  }
  Task<Error> WriteBuffer(pool::Buffer b) override {
    return this->WriterReplaceable() ? up_->WriteBuffer(std::move(b)) : Conn::WriteBuffer(std::move(b));
  }
  size_t FrontHeadroom() const override { return this->WriterReplaceable() ? up_->FrontHeadroom() : 0; }
  Task<Error> WaitReadable() override {
    return this->ReaderReplaceable() ? up_->WaitReadable() : Conn::WaitReadable();
  }

  int NativeHandle() const override { return Transparent() ? up_->NativeHandle() : -1; }
  Task<Error> WaitNative(WaitKind kind) override {
    return Transparent() ? up_->WaitNative(kind) : Conn::WaitNative(kind);
  }

 protected:
  bool Transparent() const { return this->ReaderReplaceable() && this->WriterReplaceable(); }

  const std::shared_ptr<Base> up_;
};

using WrapperConn = WrapperConnOf<Conn>;
extern template class WrapperConnOf<Conn>;

// The same for packet connections; Base is PacketConn or an interface derived
// from it (a proxied packet connection).
template <class Base>
class WrapperPacketConnOf : public Base {
  static_assert(std::is_base_of_v<PacketConn, Base>);

 public:
  explicit WrapperPacketConnOf(std::shared_ptr<Base> up) : up_(std::move(up)) {}

  Task<PacketResult> ReadFrom(std::span<uint8_t> p) override { return up_->ReadFrom(p); }
  Task<IoResult> WriteTo(std::span<const uint8_t> p, const Addr& addr) override { return up_->WriteTo(p, addr); }
  Error Close() override { return up_->Close(); }
  Error SetReadDeadline(Deadline t) override { return up_->SetReadDeadline(t); }
  Error SetWriteDeadline(Deadline t) override { return up_->SetWriteDeadline(t); }
  Addr LocalAddr() const override { return up_->LocalAddr(); }
  Executor GetExecutor() const override { return up_->GetExecutor(); }
  PacketConnPtr Upstream() const override { return up_; }

  Task<WaitReadResult> WaitReadFrom() override {
    return this->ReaderReplaceable() ? up_->WaitReadFrom() : PacketConn::WaitReadFrom();
  }
  Task<Result<Addr>> ReadPacket(pool::Buffer& b) override {
    return this->ReaderReplaceable() ? up_->ReadPacket(b) : PacketConn::ReadPacket(b);
  }
  Task<Error> WritePacket(pool::Buffer b, const Addr& dest) override {
    return this->WriterReplaceable() ? up_->WritePacket(std::move(b), dest)
                                     : PacketConn::WritePacket(std::move(b), dest);
  }
  size_t FrontHeadroom() const override { return this->WriterReplaceable() ? up_->FrontHeadroom() : 0; }
  int NativeHandle() const override {
    return this->ReaderReplaceable() && this->WriterReplaceable() ? up_->NativeHandle() : -1;
  }

 protected:
  const std::shared_ptr<Base> up_;
};

using WrapperPacketConn = WrapperPacketConnOf<PacketConn>;
extern template class WrapperPacketConnOf<PacketConn>;

}  // namespace core::net
