// One stream of a connection: what was received and not yet read, and what
// was written and not yet acknowledged.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/common/pool/pool.h"
#include "core/transport/quic/connection.h"

namespace core::transport::quic::detail {

class StreamImpl final : public Stream, public std::enable_shared_from_this<StreamImpl> {
 public:
  StreamImpl(std::shared_ptr<ConnImpl> conn, int64_t id, bool local);

  Task<IoResult> Read(std::span<uint8_t> p) override;
  Task<IoResult> Write(std::span<const uint8_t> p) override;
  Error Close() override;
  bool SupportsCloseWrite() const override { return true; }
  Error CloseWrite() override;
  Error SetReadDeadline(net::Deadline t) override;
  Error SetWriteDeadline(net::Deadline t) override;
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Executor GetExecutor() const override { return conn_->GetExecutor(); }
  int64_t StreamID() const override { return id_; }
  void CancelRead(uint64_t code) override;
  void CancelWrite(uint64_t code) override;

  // Send side, for the connection's send loop.
  bool Sendable() const;
  size_t Vecs(ngtcp2_vec* v, size_t max, bool* fin) const;
  void Advance(int64_t n, bool fin);
  void Acked(uint64_t end);
  void DropSend(Error err);
  bool blocked = false;
  // Receive side.
  void Deliver(const uint8_t* data, size_t len, bool fin);
  void FailRead(Error err);
  // The connection ended (or the stream closed for good).
  void Fail(Error err);
  void Finished() { finished_ = true; }
  // The engine forgot what it was given (0-RTT refused): hand it all again.
  void Rewind();

 private:
  void CloseOnExecutor();
  std::shared_ptr<ConnImpl> conn_;
  int64_t id_;
  Waiter read_waiter_, write_waiter_;
  std::atomic<bool> closed_{false};
  net::Deadline read_deadline_{}, write_deadline_{};
  // Received: recv_[recv_head_, end) is not yet read.
  std::string recv_;
  size_t recv_head_ = 0;
  static constexpr size_t kCompactAfter = 16384;  // read bytes dropped from the front at once, at least
  bool fin_received_ = false;
  Error read_err_;
  // Queued for sending: chunks_ hold [acked_, end_); sent_ is what the
  // engine took. ngtcp2 keeps pointers into them until they are acknowledged.
  std::deque<pool::Slice> chunks_;
  uint64_t base_ = 0;  // offset of chunks_.front()
  // Where Vecs found the first chunk not wholly sent: its index, its offset.
  mutable size_t hint_idx_ = 0;
  mutable uint64_t hint_off_ = 0;
  uint64_t acked_ = 0, sent_ = 0, end_ = 0;
  bool fin_queued_ = false, fin_sent_ = false;
  bool finished_ = false;
  Error write_err_;
};

}  // namespace core::transport::quic::detail
