// A packet connection that obfuscates every datagram it sends and
// de-obfuscates every one it reads; datagrams that fail de-obfuscation are
// skipped. One read and one write may run at once, each with its own
// 65535-byte buffer.
#pragma once

#include <array>
#include <memory>
#include <vector>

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

  // Batches pass through to the upstream's: read datagrams are
  // de-obfuscated in their slots (an invalid one leaves its slot empty);
  // written ones are obfuscated into a batch of this layer's own.
  size_t TryReadBatch(std::span<net::PacketSlot> slots) override;
  net::BatchWriteResult TryWriteBatch(const net::PacketBatch& batch, const net::Addr& to, bool offload) override;
  bool SupportsBatch() const override { return up_->SupportsBatch(); }

 private:
  obfs::ObfuscatorPtr obfs_;
  // The obfuscated batch (one writer at a time).
  std::vector<uint8_t> batchBuf_;
  std::vector<uint16_t> batchLens_;
  std::unique_ptr<std::array<uint8_t, kMaxDatagram>> readBuf_;
  std::unique_ptr<std::array<uint8_t, kMaxDatagram>> writeBuf_;
};

std::shared_ptr<ObfsUDPConn> NewObfsUDPConn(net::PacketConnPtr orig, obfs::ObfuscatorPtr obfs);

}  // namespace core::transport::hysteria::conns::udp
