// The "wechat-video" disguise: a fixed 13-byte header that carries a
// sequence number in front of every (obfuscated) datagram. Received headers
// are skipped unchecked; a datagram of 13 bytes or fewer reads as 0 bytes,
// which callers skip. One read and one write may run at once, each with its
// own 65535-byte buffer; the sequence number belongs to the writer.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/common/net/wrapper.h"
#include "core/transport/hysteria/obfs/obfs.h"

namespace core::transport::hysteria::conns::wechat {

inline constexpr size_t kHeaderLen = 13;
inline constexpr size_t kMaxDatagram = 65535;

class ObfsWeChatUDPConn final : public net::WrapperPacketConn {
 public:
  ObfsWeChatUDPConn(net::PacketConnPtr orig, obfs::ObfuscatorPtr obfs);

  Task<net::PacketResult> ReadFrom(std::span<uint8_t> p) override;
  // Returns the caller's length.
  Task<IoResult> WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override;

  // Batches pass through to the upstream's: read datagrams are unwrapped
  // in their slots (a short or invalid one leaves its slot empty); written
  // ones get their headers, in sequence, in a batch of this layer's own.
  // Numbers of datagrams the upstream did not send are given again.
  size_t TryReadBatch(std::span<net::PacketSlot> slots) override;
  net::BatchWriteResult TryWriteBatch(const net::PacketBatch& batch, const net::Addr& to, bool offload) override;
  bool SupportsBatch() const override { return up_->SupportsBatch(); }

  // For tests: the number the next datagram carries.
  uint32_t NextSequence() const { return sn_; }

 private:
  obfs::ObfuscatorPtr obfs_;
  std::vector<uint8_t> batchBuf_;
  std::vector<uint16_t> batchLens_;
  std::unique_ptr<std::array<uint8_t, kMaxDatagram>> readBuf_;
  std::unique_ptr<std::array<uint8_t, kMaxDatagram>> writeBuf_;
  uint32_t sn_;
};

// Writes the header with sequence number sn to out (13 bytes).
void PutHeader(uint8_t* out, uint32_t sn);
// De-obfuscates one received datagram into out: 0 for a datagram of 13
// bytes or fewer, or one that fails de-obfuscation.
size_t Unwrap(const obfs::Obfuscator& obfs, std::span<const uint8_t> datagram, std::span<uint8_t> out);

// Logs "new wechat"; the first sequence number is random, below 65536.
std::shared_ptr<ObfsWeChatUDPConn> NewObfsWeChatUDPConn(net::PacketConnPtr orig, obfs::ObfuscatorPtr obfs);

}  // namespace core::transport::hysteria::conns::wechat
