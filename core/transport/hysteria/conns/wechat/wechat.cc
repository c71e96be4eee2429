/*
 * Puts a 13-byte header and an encoded payload into each outgoing datagram and undoes both on the
 * way in, sitting between a caller and the packet connection underneath. Single and batched writes
 * draw their header numbers from the same counter, so they must not overlap. Single reads land in
 * a private buffer and are decoded into the caller's memory, while batched reads are decoded where
 * they lie in the slots.
 */
#include "core/transport/hysteria/conns/wechat/wechat.h"

#include <cstring>
#include <system_error>

#include "core/common/utils/fastrand.h"
#include "core/log/log.h"

namespace core::transport::hysteria::conns::wechat {

// The number goes out most significant byte first: 0x00012345 fills bytes 2 to 5 with 00 01 23 45.
// Nothing checks the room at out.
void PutHeader(uint8_t* out, uint32_t sn) {
  static constexpr uint8_t kTail[] = {0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30};
  out[0] = 0xa1;
  out[1] = 0x08;
  out[2] = static_cast<uint8_t>(sn >> 24);
  out[3] = static_cast<uint8_t>(sn >> 16);
  out[4] = static_cast<uint8_t>(sn >> 8);
  out[5] = static_cast<uint8_t>(sn);
  std::memcpy(out + 6, kTail, sizeof(kTail));
}

size_t Unwrap(const obfs::Obfuscator& obfs, std::span<const uint8_t> datagram, std::span<uint8_t> out) {
  if (datagram.size() <= kHeaderLen) return 0;
  return obfs.Deobfuscate(datagram.subspan(kHeaderLen), out);
}

ObfsWeChatUDPConn::ObfsWeChatUDPConn(net::PacketConnPtr orig, obfs::ObfuscatorPtr obfs)
    : net::WrapperPacketConn(std::move(orig)),
      obfs_(std::move(obfs)),
      readBuf_(std::make_unique<std::array<uint8_t, kMaxDatagram>>()),
      writeBuf_(std::make_unique<std::array<uint8_t, kMaxDatagram>>()),
      sn_(static_cast<uint32_t>(core::utils::FastRand64()) & 0xffff) {}

Task<net::PacketResult> ObfsWeChatUDPConn::ReadFrom(std::span<uint8_t> p) {
  for (;;) {
    net::PacketResult r = co_await up_->ReadFrom(*readBuf_);
    // A short one reads as nothing (the QUIC layer skips an empty read).
    if (r.n <= kHeaderLen) co_return net::PacketResult{0, std::move(r.addr), std::move(r.err)};
    size_t n = Unwrap(*obfs_, std::span<const uint8_t>(readBuf_->data(), r.n), p);
    // A full-length datagram that decodes to nothing is dropped and the loop waits for the next
    // one, unless an error came with it, which must reach the caller.
    if (n > 0 || r.err) co_return net::PacketResult{n, std::move(r.addr), std::move(r.err)};
  }
}

Task<IoResult> ObfsWeChatUDPConn::WriteTo(std::span<const uint8_t> p, const net::Addr& addr) {
  uint8_t* out = writeBuf_->data();
  PutHeader(out, sn_);
  sn_++;
  size_t n = obfs_->Obfuscate(p, std::span<uint8_t>(out + kHeaderLen, kMaxDatagram - kHeaderLen));
  // An empty payload may encode to nothing and still goes out as a bare header; zero bytes from a
  // non-empty one means it could not be encoded into the room left.
  if (n == 0 && !p.empty()) co_return IoResult{0, Error::FromCode(std::make_error_code(std::errc::message_size))};
  IoResult r = co_await up_->WriteTo(std::span<const uint8_t>(out, kHeaderLen + n), addr);
  if (r.err) co_return IoResult{0, std::move(r.err)};
  co_return IoResult{p.size(), {}};
}

size_t ObfsWeChatUDPConn::TryReadBatch(std::span<net::PacketSlot> slots) {
  size_t n = up_->TryReadBatch(slots);
  for (size_t i = 0; i < n; i++) {
    std::span<uint8_t>& d = slots[i].data;
    // The slot's view is narrowed within its own memory. Emptied slots still count in the returned
    // n.
    d = d.size() <= kHeaderLen ? std::span<uint8_t>() : obfs_->DeobfuscateInPlace(d.subspan(kHeaderLen));
  }
  return n;
}

net::BatchWriteResult ObfsWeChatUDPConn::TryWriteBatch(const net::PacketBatch& batch, const net::Addr& to,
                                                       bool offload) {
  if (batch.lens.empty() || !up_->SupportsBatch()) return {};
  const size_t extra = kHeaderLen + obfs_->Overhead();
  // Only ever grown: resizing up again after a short batch would clear the
  // bytes about to be overwritten.
  const size_t need = batch.Bytes() + extra * batch.lens.size();
  if (batchBuf_.size() < need) batchBuf_.resize(need);
  batchLens_.clear();
  const uint8_t* in = batch.data;
  size_t off = 0;
  // Numbers are handed out from a copy and committed after the send: from 100, three prepared
  // datagrams get 100 to 102, and if two are sent sn_ becomes 102.
  uint32_t sn = sn_;
  for (uint16_t len : batch.lens) {
    // With an overhead of 16, extra is 29 and the longest payload accepted is 65506 bytes. The
    // bound also keeps the stored length within 16 bits.
    if (len + extra > kMaxDatagram) break;  // WriteTo reports it
    uint8_t* out = batchBuf_.data() + off;
    PutHeader(out, sn);
    size_t n = obfs_->Obfuscate(std::span<const uint8_t>(in, len),
                                std::span<uint8_t>(out + kHeaderLen, batchBuf_.size() - off - kHeaderLen));
    if (n == 0 && len > 0) break;
    batchLens_.push_back(static_cast<uint16_t>(kHeaderLen + n));
    sn++;
    in += len;
    // Datagrams are packed back to back by their real size, since the batch passed on has one data
    // pointer and a list of lengths, with no offsets.
    off += kHeaderLen + n;
  }
  if (batchLens_.empty()) return {};
  net::BatchWriteResult r = up_->TryWriteBatch(net::PacketBatch{batchBuf_.data(), batchLens_}, to, offload);
  sn_ += static_cast<uint32_t>(r.sent);
  return r;
}

std::shared_ptr<ObfsWeChatUDPConn> NewObfsWeChatUDPConn(net::PacketConnPtr orig, obfs::ObfuscatorPtr obfs) {
  log::Infoln("new wechat");
  return std::make_shared<ObfsWeChatUDPConn>(std::move(orig), std::move(obfs));
}

}  // namespace core::transport::hysteria::conns::wechat
