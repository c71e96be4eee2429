#include "core/transport/hysteria/conns/udp/obfs.h"

#include <system_error>

namespace core::transport::hysteria::conns::udp {

ObfsUDPConn::ObfsUDPConn(net::PacketConnPtr orig, obfs::ObfuscatorPtr obfs)
    : net::WrapperPacketConn(std::move(orig)),
      obfs_(std::move(obfs)),
      readBuf_(std::make_unique<std::array<uint8_t, kMaxDatagram>>()),
      writeBuf_(std::make_unique<std::array<uint8_t, kMaxDatagram>>()) {}

Task<net::PacketResult> ObfsUDPConn::ReadFrom(std::span<uint8_t> p) {
  for (;;) {
    net::PacketResult r = co_await up_->ReadFrom(*readBuf_);
    // An empty datagram or a bare error is passed on here; further down, an empty one would be
    // taken for garbled and skipped.
    if (r.n == 0) co_return net::PacketResult{0, std::move(r.addr), std::move(r.err)};
    size_t n = obfs_->Deobfuscate(std::span<const uint8_t>(readBuf_->data(), r.n), p);
    if (n > 0 || r.err) co_return net::PacketResult{n, std::move(r.addr), std::move(r.err)};
    // Not ours (or garbled): read the next one.
  }
}

Task<IoResult> ObfsUDPConn::WriteTo(std::span<const uint8_t> p, const net::Addr& addr) {
  size_t n = obfs_->Obfuscate(p, *writeBuf_);
  if (n == 0 && !p.empty()) co_return IoResult{0, Error::FromCode(std::make_error_code(std::errc::message_size))};
  IoResult r = co_await up_->WriteTo(std::span<const uint8_t>(writeBuf_->data(), n), addr);
  if (r.err) co_return IoResult{0, std::move(r.err)};
  co_return IoResult{p.size(), {}};
}

size_t ObfsUDPConn::TryReadBatch(std::span<net::PacketSlot> slots) {
  size_t n = up_->TryReadBatch(slots);
  for (size_t i = 0; i < n; i++) {
    if (!slots[i].data.empty()) slots[i].data = obfs_->DeobfuscateInPlace(slots[i].data);
  }
  return n;
}

net::BatchWriteResult ObfsUDPConn::TryWriteBatch(const net::PacketBatch& batch, const net::Addr& to, bool offload) {
  if (batch.lens.empty() || !up_->SupportsBatch()) return {};
  const size_t extra = obfs_->Overhead();
  // Only ever grown: resizing up again after a short batch would clear the
  // bytes about to be overwritten.
  const size_t need = batch.Bytes() + extra * batch.lens.size();
  if (batchBuf_.size() < need) batchBuf_.resize(need);
  batchLens_.clear();
  const uint8_t* in = batch.data;
  // With 16 bytes of overhead, lengths 1200 and 700 are written as 1216 bytes at 0 and 716 at
  // 1216.
  size_t off = 0;
  for (uint16_t len : batch.lens) {
    // A datagram whose obfuscated form would not fit ends the batch here:
    // WriteTo reports it.
    if (len + extra > kMaxDatagram) break;
    size_t n = obfs_->Obfuscate(std::span<const uint8_t>(in, len), std::span<uint8_t>(batchBuf_).subspan(off));
    if (n == 0 && len > 0) break;
    batchLens_.push_back(static_cast<uint16_t>(n));
    in += len;
    off += n;
  }
  if (batchLens_.empty()) return {};
  // The new batch matches the first datagrams of the caller's one for one, so the upstream's sent
  // count needs no conversion.
  return up_->TryWriteBatch(net::PacketBatch{batchBuf_.data(), batchLens_}, to, offload);
}

std::shared_ptr<ObfsUDPConn> NewObfsUDPConn(net::PacketConnPtr orig, obfs::ObfuscatorPtr obfs) {
  return std::make_shared<ObfsUDPConn>(std::move(orig), std::move(obfs));
}

}  // namespace core::transport::hysteria::conns::udp
