// A packet connection that obfuscates every datagram it sends and
// de-obfuscates every one it reads; datagrams that fail de-obfuscation are
// skipped. One read and one write may run at once, each with its own
// 65535-byte buffer.
#pragma once

#include <array>
#include <memory>

#include "core/common/net/wrapper.h"
#include "core/transport/hysteria/obfs/obfs.h"

namespace core::transport::hysteria::conns::udp {

inline constexpr size_t kMaxDatagram = 65535;

class ObfsUDPConn final : public net::WrapperPacketConn {
 public:
  ObfsUDPConn(net::PacketConnPtr orig, obfs::ObfuscatorPtr obfs);

  Task<net::PacketResult> ReadFrom(std::span<uint8_t> p) override;
  // Returns the caller's length, not the obfuscated one.
  Task<IoResult> WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override;

 private:
  obfs::ObfuscatorPtr obfs_;
  std::unique_ptr<std::array<uint8_t, kMaxDatagram>> readBuf_;
  std::unique_ptr<std::array<uint8_t, kMaxDatagram>> writeBuf_;
};

std::shared_ptr<ObfsUDPConn> NewObfsUDPConn(net::PacketConnPtr orig, obfs::ObfuscatorPtr obfs);

}  // namespace core::transport::hysteria::conns::udp
