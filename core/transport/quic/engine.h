// Internal to core/transport/quic: what the endpoint, connection, stream and
// listener types behind quic.h share (endpoint.h, connection.h, stream.h,
// listener.h), with ngtcp2 and GnuTLS. Nothing outside this directory
// includes these headers.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "core/common/netip.h"
#include "core/common/pool/pool.h"
#include "core/transport/quic/quic.h"
#include "core/transport/quic/tx_counters.h"

namespace core::transport::quic::detail {

class EndpointImpl;
class ConnImpl;
class StreamImpl;
class ListenerImpl;
struct CcAdapter;

// A listener's TLS state shared by its connections (tls_session.cc): the
// credentials, the session ticket key, the 0-RTT replay filter and the key
// of its address-validation tokens.
struct ServerTlsState;

inline constexpr size_t kCidLen = 16;

inline ngtcp2_tstamp NowTs() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

inline std::chrono::steady_clock::time_point FromTs(ngtcp2_tstamp ts) {
  if (ts == UINT64_MAX) return std::chrono::steady_clock::time_point::max();
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ts));
}

inline std::string CidKey(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// Writes an IPv4 or IPv6 address and port into *ss (zeroed by the caller).
void FillSockaddr(const IPAddr& ip, uint16_t port, sockaddr_storage* ss, socklen_t* len);
// The path address of a; false (and a stand-in) when a is no IP address.
bool ToSockaddr(const net::Addr& a, sockaddr_storage* ss, socklen_t* len);
void Rand(uint8_t* dest, size_t len);
// The error of an operation whose waiting coroutine was cancelled.
Error Aborted();
// An application close's error, marked so IsApplicationError knows it.
Error AppError(uint64_t code, const std::string& reason, bool remote);

// One coroutine (or several) waits until Notify, a deadline or cancellation.
// Used only on its executor: state changes and Notify happen there between
// the waiter's checks, so no wake-up is lost.
class Waiter {
 public:
  explicit Waiter(const Executor& ex) : timer_(ex) {}
  // False when the waiting coroutine was cancelled.
  Task<bool> Wait(net::Deadline deadline);
  void Notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// Packets a connection wrote and sends together: back to back in one
// buffer, in order. The buffer comes from the pool for one round of the
// send loop, so an idle connection holds none.
class TxBatch {
 public:
  // The most bytes one batch holds (below a UDP datagram's limit, so that
  // one segmentation-offload send can carry a whole batch).
  static constexpr size_t kBytes = 64000;
  static constexpr size_t kPacketRoom = 1500;  // largest packet we write

  void Take() {
    if (buf_.empty()) buf_ = pool::Get(kBytes);
  }
  void Release() {
    Clear();
    if (!buf_.empty()) (void)pool::Put(std::move(buf_));  // a class size: always taken back
    buf_ = pool::Slice();
  }
  uint8_t* Room() { return buf_.data() + used_; }
  // Room for another whole packet.
  bool HasRoom() const { return kBytes - used_ >= kPacketRoom; }
  void Commit(size_t n) {
    used_ += n;
    lens_.push_back(static_cast<uint16_t>(n));
  }
  bool Empty() const { return lens_.empty(); }
  void Clear() {
    used_ = 0;
    lens_.clear();
  }
  const uint8_t* Data() const { return buf_.data(); }
  std::span<const uint16_t> Lens() const { return lens_; }

 private:
  pool::Slice buf_;
  size_t used_ = 0;
  std::vector<uint16_t> lens_;
};

// The owning handles given out: dropping the last one closes the connection
// (releases the endpoint, stops the listener).
ConnectionPtr ConnHandle(const std::shared_ptr<ConnImpl>& c);

// Entry points (engine.cc). DialOn runs on the endpoint's executor.
Task<Result<ConnectionPtr>> DialOn(std::shared_ptr<EndpointImpl> ep, ContextPtr ctx, net::Addr remote,
                                   std::shared_ptr<const tls::Config> tls, Config config, bool early);
Result<ListenerPtr> ListenOn(net::PacketConnPtr pc, std::shared_ptr<const tls::Config> tls, Config config,
                             bool early);

// GnuTLS session setup (tls_session.cc).
// Client: with early, the session cache's ticket for the server is used for
// 0-RTT (sets c->zero_rtt_ and the remembered transport parameters).
Error SetupClientTls(ConnImpl* c, bool early);
Error SetupServerTls(ConnImpl* c, const std::shared_ptr<ServerTlsState>& st);
Result<std::shared_ptr<ServerTlsState>> NewServerTlsState(const tls::Config& config);
// The listener's key for address-validation tokens.
std::span<const uint8_t> TokenKey(const ServerTlsState& st);
// After the handshake: whether the 0-RTT data was taken (either side).
bool EarlyDataAccepted(gnutls_session_t s);
// Server, after the handshake: one session ticket, unless disabled.
Error SendSessionTicket(ConnImpl* c);
std::string NegotiatedAlpn(gnutls_session_t s);
std::string ReceivedServerName(gnutls_session_t s);

}  // namespace core::transport::quic::detail
