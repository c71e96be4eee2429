/*
 * Keeps per-peer deadlines for handshake retries, keepalives and key wiping, and acts on them when
 * they pass. The On... hooks set or clear optional time points on the Peer; an empty one means not
 * running. A single coroutine, TimerLoop, runs what is due through RunTimers, then sleeps until
 * the earliest remaining deadline. Arm and the loop share sleeping_until_ and kick_, so a nearer
 * deadline can cut that sleep short.
 */
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/transport/wireguard/device_internal.h"

namespace core::transport::wireguard {

using namespace asio::experimental::awaitable_operators;

// --- timers ---

TimeSource::Duration Device::Jitter() {
  // The modulo keeps the result below the maximum, which itself is never returned.
  uint32_t r = 0;
  RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&r), sizeof r));
  return std::chrono::milliseconds(r % kRekeyTimeoutJitterMax.count());
}

void Device::Arm(std::optional<MonoTime>& timer, TimeSource::Duration after) {
  timer = options_.clock->Monotonic() + after;
  // A later deadline needs no wake-up, as the loop rescans when it wakes: asleep until 100 s, it
  // is kicked for 95 s but not for 120 s. An empty sleeping_until_ also covers a sleep with no
  // deadline.
  if (!sleeping_until_ || *timer < *sleeping_until_) {
    auto kick = std::move(kick_);
    // Replaced before Set, so the next wait starts on an unset event.
    kick_ = std::make_shared<Event>();
    kick->Set();
  }
}

void Device::OnDataSent(Peer& peer) {
  // Further sends don't push a running deadline back; only authenticated traffic from the peer
  // clears it.
  if (!peer.t_new_handshake) Arm(peer.t_new_handshake, kKeepaliveTimeout + kRekeyTimeout + Jitter());
}

void Device::OnDataReceived(Peer& peer) {
  if (!peer.t_keepalive) {
    Arm(peer.t_keepalive, kKeepaliveTimeout);
  } else {
    peer.need_another_keepalive = true;
  }
}

void Device::OnAuthenticatedSent(Peer& peer) { peer.t_keepalive.reset(); }

void Device::OnAuthenticatedReceived(Peer& peer) { peer.t_new_handshake.reset(); }

void Device::OnTraversal(Peer& peer) {
  // An interval of zero turns this timer off; otherwise each call restarts it.
  if (peer.persistent_keepalive.count() > 0) Arm(peer.t_persistent, peer.persistent_keepalive);
}

void Device::OnHandshakeComplete(Peer& peer) {
  peer.t_retransmit.reset();
  peer.handshake_attempts = 0;
  logger_.debug(Name(peer) + " - Handshake completed");
}

void Device::OnSessionDerived(Peer& peer) { Arm(peer.t_zero_keys, 3 * kRejectAfterTime); }

void Device::RunTimers(Peer& peer, MonoTime now) {
  auto due = [&](std::optional<MonoTime>& t) {
    if (t && *t <= now) {
      // Cleared before the handler runs, so that the handler can arm the same timer again.
      t.reset();
      return true;
    }
    return false;
  };
  if (due(peer.t_retransmit)) {
    // If the quotient is 18, counts 0 to 18 each retry, and the expiry that finds 19 gives up,
    // logging 20 attempts.
    if (peer.handshake_attempts > int(kRekeyAttemptTime / kRekeyTimeout)) {
      logger_.debug(Name(peer) + " - Handshake did not complete after " +
                    std::to_string(peer.handshake_attempts + 1) + " attempts, giving up");
      peer.staged.clear();
      // A wipe already scheduled keeps its earlier deadline.
      if (!peer.t_zero_keys) Arm(peer.t_zero_keys, 3 * kRejectAfterTime);
    } else {
      peer.handshake_attempts++;
      logger_.debug(Name(peer) + " - Handshake did not complete after " + std::to_string(kRekeyTimeout.count()) +
                    " seconds, retrying (try " + std::to_string(peer.handshake_attempts + 1) + ")");
      SendInitiation(peer, true);
    }
  }
  if (due(peer.t_keepalive)) {
    SendKeepalive(peer);
    if (peer.need_another_keepalive) {
      peer.need_another_keepalive = false;
      Arm(peer.t_keepalive, kKeepaliveTimeout);
    }
  }
  if (due(peer.t_new_handshake)) {
    logger_.debug(Name(peer) + " - Retrying handshake because we stopped hearing back after " +
                  std::to_string((kKeepaliveTimeout + kRekeyTimeout).count()) + " seconds");
    SendInitiation(peer, false);
  }
  if (due(peer.t_zero_keys)) {
    logger_.debug(Name(peer) + " - Removing all keys, since we haven't received a new one in " +
                  std::to_string((3 * kRejectAfterTime).count()) + " seconds");
    ZeroKeys(peer);
  }
  if (due(peer.t_persistent)) SendKeepalive(peer);
}

Task<void> Device::TimerLoop() {
  for (;;) {
    const MonoTime now = options_.clock->Monotonic();
    std::optional<MonoTime> next;
    // Timers of one peer may arm others: run until nothing is due now.
    for (auto& p : std::vector<std::shared_ptr<Peer>>(peers_)) RunTimers(*p, now);
    for (auto& p : peers_) {
      for (auto* t : {&p->t_retransmit, &p->t_keepalive, &p->t_new_handshake, &p->t_zero_keys, &p->t_persistent}) {
        if (*t && (!next || **t < *next)) next = **t;
      }
    }
    // This copy keeps the event alive after Arm swaps kick_ for a new one.
    auto kick = kick_;
    sleeping_until_ = next;
    if (next && *next <= now) continue;
    if (next) {
      co_await (options_.clock->Sleep(*next - now) || kick->Wait());
    } else {
      co_await kick->Wait();
    }
    sleeping_until_.reset();
  }
}

}  // namespace core::transport::wireguard
