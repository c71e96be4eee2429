// A packet connection fixed to one remote address and used as a stream
// connection: each Read is one datagram (the sender is not checked), each
// Write one datagram to the remote address.
#pragma once

#include <memory>

#include "core/common/net/conn.h"

namespace core::net {

class BindPacketConn final : public Conn {
 public:
  BindPacketConn(PacketConnPtr pc, Addr remote) : pc_(std::move(pc)), remote_(std::move(remote)) {}

  // One ReadFrom into p; the sender's address is dropped. An empty datagram
  // reads as 0 bytes and no error.
  Task<IoResult> Read(std::span<uint8_t> p) override;
  Task<IoResult> Write(std::span<const uint8_t> p) override { return pc_->WriteTo(p, remote_); }
  // One WaitReadFrom, the sender's address dropped.
  Task<WaitReadResult> WaitRead() { return pc_->WaitReadFrom(); }

  Task<PacketResult> ReadFrom(std::span<uint8_t> p) { return pc_->ReadFrom(p); }
  Task<WaitReadResult> WaitReadFrom() { return pc_->WaitReadFrom(); }
  Task<IoResult> WriteTo(std::span<const uint8_t> p, const Addr& a) { return pc_->WriteTo(p, a); }

  Error Close() override { return pc_->Close(); }
  Error SetDeadline(Deadline t) override { return pc_->SetDeadline(t); }
  Error SetReadDeadline(Deadline t) override { return pc_->SetReadDeadline(t); }
  Error SetWriteDeadline(Deadline t) override { return pc_->SetWriteDeadline(t); }
  // The packet connection's local address, or udp 0.0.0.0:0 when it has none.
  Addr LocalAddr() const override;
  Addr RemoteAddr() const override { return remote_; }
  Executor GetExecutor() const override { return pc_->GetExecutor(); }

  // The wrapped packet connection (stream Upstream() stays null: it is no
  // stream connection).
  const PacketConnPtr& PacketUpstream() const { return pc_; }

 private:
  PacketConnPtr pc_;
  Addr remote_;
};

std::shared_ptr<BindPacketConn> NewBindPacketConn(PacketConnPtr pc, Addr remote);

}  // namespace core::net
