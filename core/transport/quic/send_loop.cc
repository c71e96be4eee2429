// The connection's send loop: runs the library's timers, paces with the
// installed congestion controller and writes packets in batches.
#include "core/transport/quic/connection.h"

#include <boost/asio/post.hpp>

#include "core/transport/quic/cc_adapter.h"
#include "core/transport/quic/stream.h"

namespace core::transport::quic::detail {

namespace {
// How much earlier than its pacing time the library lets a packet go (its
// NGTCP2_PKT_PACING_OVERHEAD, private to it).
constexpr ngtcp2_tstamp kPacingSlack = 1'000'000;
}  // namespace

void ConnImpl::Wake() {
  if (dirty_) return;  // the loop has not taken the last one yet
  dirty_ = true;
  kick_.Notify();
}

void ConnImpl::ArmTimer(ngtcp2_tstamp at) {
  if (at == UINT64_MAX) return;  // nothing due: an armed timer may fire early, harmlessly
  if (armed_at_ != 0 && armed_at_ <= at) return;
  armed_at_ = at;
  uint64_t gen = ++timer_gen_;
  timer_.expires_at(FromTs(at));
  timer_.async_wait([weak = weak_from_this(), gen](const boost::system::error_code&) {
    auto self = weak.lock();
    if (!self || gen != self->timer_gen_) return;  // re-armed since, or gone
    self->armed_at_ = 0;
    self->kick_.Notify();
  });
}

void ConnImpl::HandleExpiry(ngtcp2_tstamp now) {
  int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    End(ErrIdleTimeout);
  } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    End(ErrHandshakeTimeout);
  } else if (rv != 0) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    close_sent_ = SendClose(ccerr);
    End(ErrorFromLib(rv));
  }
}

Task<void> ConnImpl::Run() {
  auto self = shared_from_this();  // lives while the loop runs
  bool near_handled = false;
  while (!ended_) {
    ngtcp2_tstamp now = NowTs();
    if (ngtcp2_conn_get_expiry(conn_) <= now) {
      HandleExpiry(now);
      if (ended_) break;
    }
    co_await Flush();
    if (ended_) break;
    if (dirty_) continue;
    now = NowTs();
    ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    if (expiry <= now + kPacingSlack && !near_handled) {
      // Most often the pacing time of the round just sent: the library
      // lets packets go that much early and its expiry handling drops such
      // a pacing time, so it is no reason to sleep. Other timers are only
      // handled once due; whatever remains is slept for.
      HandleExpiry(now);
      near_handled = true;
      continue;
    }
    near_handled = false;
    ngtcp2_tstamp wake = pace_at_ ? std::min(expiry, pace_at_) : expiry;
    if (wake <= now) continue;
    ArmTimer(wake);
    bool ok = co_await kick_.Wait({});
    if (!ok) break;  // the task is being cancelled
  }
  running_ = false;
}

StreamImpl* ConnImpl::PickStream() {
  if (streams_.empty()) return nullptr;
  // The stream picked last keeps its turn for a burst of packets: taking
  // turns packet by packet woke every receiving reader for a packet or two
  // at a time.
  if (burst_left_ > 0) {
    burst_left_--;
    auto it = streams_.find(cursor_);
    if (it != streams_.end() && it->second->Sendable()) return it->second.get();
  }
  auto it = streams_.upper_bound(cursor_);
  for (size_t i = 0; i < streams_.size(); i++) {
    if (it == streams_.end()) it = streams_.begin();
    if (it->second->Sendable()) {
      cursor_ = it->first;
      burst_left_ = kSendBurst - 1;
      return it->second.get();
    }
    ++it;
  }
  return nullptr;
}

Task<void> ConnImpl::Flush() {
  dirty_ = false;
  pace_at_ = 0;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  int budget = 128;  // packets before the loop lets reads in
  // One timestamp per packet: a packet that is still being filled
  // (NGTCP2_ERR_WRITE_MORE) must be finished with the same one.
  ngtcp2_tstamp ts = NowTs();
  // Packets collect in tx_ and leave together when it is full and at the
  // end of the round; a packet still being filled is never sent half-way
  // (sending happens only right after one was completed).
  tx_.Take();
  while (!ended_) {
    bool data_ok = PacingAllows(ts);
    ngtcp2_ssize n = data_ok && !dgram_out_.empty() ? WriteDatagram(ps.path, ts) : WriteStream(ps.path, ts, data_ok);
    if (n == kWriteAgain) continue;
    if (n <= 0) break;  // nothing more to send, or the connection ended
    tx_.Commit(static_cast<size_t>(n));
    if (!tx_.HasRoom()) co_await ep_->SendBatch(tx_, remote_);
    ts = NowTs();
    if (--budget == 0) {
      dirty_ = true;
      break;
    }
  }
  // An ended connection's packets are dropped: its CONNECTION_CLOSE (if
  // any) is what the peer needs.
  if (!ended_ && !tx_.Empty()) co_await ep_->SendBatch(tx_, remote_);
  tx_.Release();
  if (ended_) co_return;
  // 0-RTT data written after the Initial left goes at once, within the
  // window, not a paced interval later (at the initial RTT estimate that is
  // often after the handshake, too late to save the round trip). The same
  // for a server's answers to 0-RTT requests: until its handshake completes
  // the server has no RTT sample, and the anti-amplification limit bounds
  // what it sends.
  if (!(zero_rtt_ || server_) || hs_done_) ngtcp2_conn_update_pkt_tx_time(conn_, NowTs());
  if (budget == 0) {
    // The round used its budget: let the read loop (acknowledgements) in
    // before the next one.
    co_await asio::post(ex_, asio::use_awaitable);
  }
}

bool ConnImpl::PacingAllows(ngtcp2_tstamp ts) {
  // An installed controller decides whether stream data may go now;
  // acknowledgements and control frames go regardless.
  if (!cc_) return true;
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(conn_, &cs);
  auto in_flight = static_cast<ByteCount>(cs.bytes_in_flight);
  if (!cc_->ctl->CanSend(in_flight)) return false;  // an acknowledgement wakes the loop
  if (cc_->ctl->HasPacingBudget(CcAdapter::At(ts))) return true;
  Time next = cc_->ctl->TimeUntilSend(in_flight);
  auto at = IsZero(next) ? ts : static_cast<ngtcp2_tstamp>(next.time_since_epoch().count());
  pace_at_ = std::max<ngtcp2_tstamp>(at, ts + 50'000);  // never spin
  return false;
}

void ConnImpl::FailWrite(int rv) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  close_sent_ = SendClose(ccerr);
  End(ErrorFromLib(rv));
}

ngtcp2_ssize ConnImpl::WriteDatagram(ngtcp2_path& path, ngtcp2_tstamp ts) {
  ngtcp2_pkt_info pi{};
  ngtcp2_vec dv{dgram_out_.front().data(), dgram_out_.front().size()};
  int accepted = 0;
  ngtcp2_ssize n = ngtcp2_conn_writev_datagram(conn_, &path, &pi, tx_.Room(), TxBatch::kPacketRoom, &accepted,
                                               NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &dv, 1, ts);
  if (n == NGTCP2_ERR_WRITE_MORE) {
    dgram_out_.pop_front();
    return kWriteAgain;
  }
  if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
    dgram_out_.pop_front();  // no longer fits (the path shrank): dropped
    return kWriteAgain;
  }
  if (n < 0) {
    FailWrite(static_cast<int>(n));
    return 0;
  }
  if (accepted) dgram_out_.pop_front();
  return n;  // 0: congestion-limited
}

ngtcp2_ssize ConnImpl::WriteStream(ngtcp2_path& path, ngtcp2_tstamp ts, bool data_ok) {
  ngtcp2_pkt_info pi{};
  std::shared_ptr<StreamImpl> hold;
  StreamImpl* s = data_ok ? PickStream() : nullptr;
  if (s) hold = s->shared_from_this();
  ngtcp2_vec vec[16];
  size_t nvec = 0;
  bool fin = false;
  uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
  int64_t sid = -1;
  if (s) {
    sid = s->StreamID();
    nvec = s->Vecs(vec, 16, &fin);
    if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
  }
  ngtcp2_ssize ndatalen = -1;
  ngtcp2_ssize n =
      ngtcp2_conn_writev_stream(conn_, &path, &pi, tx_.Room(), TxBatch::kPacketRoom, &ndatalen, flags, sid, vec, nvec, ts);
  if (n < 0) {
    switch (n) {
      case NGTCP2_ERR_STREAM_DATA_BLOCKED:
        s->blocked = true;
        return kWriteAgain;
      case NGTCP2_ERR_STREAM_SHUT_WR:
      case NGTCP2_ERR_STREAM_NOT_FOUND:
        s->DropSend(ErrConnectionClosed);
        return kWriteAgain;
      case NGTCP2_ERR_WRITE_MORE:
        s->Advance(ndatalen, fin);
        return kWriteAgain;
      default:
        FailWrite(static_cast<int>(n));
        return 0;
    }
  }
  if (s && ndatalen >= 0) s->Advance(ndatalen, fin);
  return n;  // 0: nothing more to send
}

}  // namespace core::transport::quic::detail
