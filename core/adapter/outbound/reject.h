// REJECT and PASS: hand out connections that carry nothing. The tunnel skips
// a rule whose target is of type Pass; otherwise PASS behaves as REJECT.
#pragma once

#include <memory>

#include "core/adapter/outbound/base.h"

namespace core::adapter::outbound {

class Reject final : public Base {
 public:
  using Base::Base;

  // A connection whose reads and writes end at once; never fails.
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata,
                                              std::vector<dialer::Option> opts) override;
  // A packet connection that swallows every datagram; never fails.
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata,
                                                            std::vector<dialer::Option> opts) override;
};

std::shared_ptr<Reject> NewReject();
std::shared_ptr<Reject> NewPass();

// Reads and writes end the stream at once; the rest succeeds doing nothing.
class nopConn final : public net::Conn {
 public:
  explicit nopConn(Executor ex) : ex_(std::move(ex)) {}
  Task<IoResult> Read(std::span<uint8_t> p) override;
  Task<IoResult> Write(std::span<const uint8_t> p) override;
  Error Close() override { return {}; }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Executor GetExecutor() const override { return ex_; }

 private:
  Executor ex_;
};

// Writes report the whole datagram as sent; reads end at once.
class nopPacketConn final : public net::PacketConn {
 public:
  explicit nopPacketConn(Executor ex) : ex_(std::move(ex)) {}
  Task<net::PacketResult> ReadFrom(std::span<uint8_t> p) override;
  Task<IoResult> WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override;
  Task<net::WaitReadResult> WaitReadFrom() override;
  Error Close() override { return {}; }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }
  // udp 0.0.0.0:0
  net::Addr LocalAddr() const override;
  Executor GetExecutor() const override { return ex_; }

 private:
  Executor ex_;
};

}  // namespace core::adapter::outbound
