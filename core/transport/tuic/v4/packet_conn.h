// The packet connection of one version 4 UDP association (client side), and
// the reply path of one received packet (server side): each Packet command
// goes as one QUIC datagram (mode NATIVE, never fragmented: a payload over
// the limit is refused) or on a unidirectional stream of its own (mode
// QUIC); whole packets are read back from the association's in-memory pipe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/common/net/buffered_conn.h"
#include "core/common/net/conn.h"
#include "core/transport/quic/quic.h"
#include "core/transport/tuic/common/common.h"
#include "core/transport/tuic/v4/protocol.h"

namespace core::transport::tuic::v4 {

// The largest UDP payload one WriteTo takes (LEN is 16 bits).
inline constexpr size_t kMaxUdpPayload = 65535;

// A WriteTo refused for size: Is(quic::ErrDatagramTooLarge), the limit in
// its text.
Error MessageTooLarge(uint64_t limit);

class QuicStreamPacketConn final : public net::PacketConn {
 public:
  struct Options {
    uint32_t connId = 0;
    quic::ConnectionPtr quicConn;
    // Client side: the reading end of the association's pipe; none on the
    // server side.
    std::shared_ptr<net::BufferedConn> inputConn;
    UdpRelayMode udpRelayMode = UdpRelayMode::NATIVE;
    int64_t maxUdpRelayPacketSize = 1500;
    // Client side: the connection-error check and the association's release.
    std::function<void(const Error&)> deferQuicConnFn;
    std::function<void()> closeDeferFn;
    // Server side: set once the client dissociated.
    std::shared_ptr<std::atomic<bool>> writeClosed;
  };
  explicit QuicStreamPacketConn(Options o);

  Task<net::PacketResult> ReadFrom(std::span<uint8_t> p) override;
  Task<net::WaitReadResult> WaitReadFrom() override;
  Task<IoResult> WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override;
  // Client side: closes the pipe end, sends one Dissociate on a new
  // unidirectional stream, then releases the association. Once; a second
  // close returns the first one's result.
  Error Close() override;
  Task<Error> AsyncClose();
  Error SetReadDeadline(net::Deadline t) override;
  Error SetWriteDeadline(net::Deadline) override { return Error(); }
  Error SetDeadline(net::Deadline t) override { return SetReadDeadline(t); }
  net::Addr LocalAddr() const override { return o_.quicConn->LocalAddr(); }
  Executor GetExecutor() const override { return o_.quicConn->GetExecutor(); }

  uint32_t ConnId() const { return o_.connId; }

 private:
  struct CloseState;
  Task<Result<Packet>> ReadOne();
  Task<Error> Send(std::span<const uint8_t> p, const Address& addr);
  static Task<Error> CloseSteps(std::shared_ptr<QuicStreamPacketConn> self);

  Options o_;
  std::mutex input_mu_;
  std::shared_ptr<net::BufferedConn> input_;  // cleared by the close
  std::atomic<bool> closed_{false};
  std::shared_ptr<CloseState> close_;
  std::weak_ptr<QuicStreamPacketConn> weak_self_;
  friend std::shared_ptr<QuicStreamPacketConn> NewQuicStreamPacketConn(QuicStreamPacketConn::Options o);
};

std::shared_ptr<QuicStreamPacketConn> NewQuicStreamPacketConn(QuicStreamPacketConn::Options o);

}  // namespace core::transport::tuic::v4
