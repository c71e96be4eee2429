// One QUIC connection: the library's state, its streams and datagrams. The
// send loop (send_loop.cc) writes its packets.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/transport/quic/endpoint.h"

namespace core::transport::quic::detail {

// Everything a connection needs from its TLS side, set up by tls_session.cc.
struct TlsSide {
  gnutls_session_t session = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;  // client: owned
  bool owns_cred = false;
  std::shared_ptr<ServerTlsState> server;  // server: its listener's
  Error verify_err;
  ~TlsSide();
};

class ConnImpl final : public Connection, public std::enable_shared_from_this<ConnImpl> {
 public:
  ConnImpl(std::shared_ptr<EndpointImpl> ep, bool server, net::Addr remote,
           std::shared_ptr<const tls::Config> tls, Config config);
  ~ConnImpl() override;

  // Client: builds the ngtcp2 connection and the TLS session; with early,
  // prepares 0-RTT when the session cache holds a ticket for the server.
  Error InitClient(bool early);
  // Server: from the client's first Initial packet; token is the client's
  // address-validation token when it was verified.
  Error InitServer(const ngtcp2_pkt_hd& hd, const std::shared_ptr<ServerTlsState>& tls_state,
                   const ngtcp2_vec* token);
  void Start();
  void OnPacket(std::span<const uint8_t> data, const net::Addr& from);
  // Wakes the send loop (new data, credit, a close).
  void Wake();

  Result<StreamPtr> OpenStream() override;
  Task<Result<StreamPtr>> OpenStreamSync(ContextPtr ctx) override;
  Task<Result<StreamPtr>> AcceptStream(ContextPtr ctx) override;
  Result<StreamPtr> OpenUniStream() override;
  Task<Result<StreamPtr>> OpenUniStreamSync(ContextPtr ctx) override;
  Task<Result<StreamPtr>> AcceptUniStream(ContextPtr ctx) override;
  Task<Error> HandshakeComplete() override;
  Error SendDatagram(std::span<const uint8_t> payload, uint64_t* max_payload) override;
  Task<Result<std::vector<uint8_t>>> ReceiveDatagram(ContextPtr ctx) override;
  Result<std::vector<uint8_t>> ExportKeyingMaterial(std::string_view label, std::span<const uint8_t> context,
                                                    size_t length) const override;
  void OnDatagram(const uint8_t* data, size_t len);
  void CloseWithError(uint64_t code, std::string reason) override;
  void SetCongestionControl(std::shared_ptr<CongestionController> cc) override;
  ConnectionState State() const override;
  CloseInfo Closed() const override;
  Error CloseError() const override;
  net::Addr LocalAddr() const override { return ep_->Packet()->LocalAddr(); }
  net::Addr RemoteAddr() const override { return remote_; }
  Executor GetExecutor() const override { return ex_; }
  const EndpointImpl& Endpoint() const { return *ep_; }

  // For streams (on the executor).
  void Consumed(int64_t id, size_t n);
  ngtcp2_conn* Raw() const { return conn_; }
  const Config& GetConfig() const { return config_; }
  // Client: 0-RTT is prepared (streams may be opened before the handshake).
  bool EarlyReady() const { return zero_rtt_; }
  bool Ended() const { return ended_; }
  const Error& EndError() const { return end_err_; }

  // ngtcp2 and GnuTLS callbacks reach these.
  ngtcp2_conn* conn_ = nullptr;
  TlsSide tls_side_;
  ngtcp2_crypto_conn_ref conn_ref_{};
  std::shared_ptr<const tls::Config> tls_;
  bool server_;
  std::string server_name_;  // client: SNI sent
  std::string session_key_;  // client: the server's key in the session cache and token store
  bool zero_rtt_ = false;    // client: 0-RTT attempted
  bool used_0rtt_ = false;   // the server took the 0-RTT data
  void OnHandshakeCompleted();
  void OnNewToken(const ngtcp2_vec* token);
  void OnStreamOpen(int64_t id);
  void OnStreamData(int64_t id, uint32_t flags, const uint8_t* data, size_t len);
  void OnStreamClose(int64_t id, uint32_t flags, uint64_t code);
  void OnStreamReset(int64_t id, uint64_t code);
  void OnStopSending(int64_t id, uint64_t code);
  void OnAcked(int64_t id, uint64_t offset, uint64_t len);
  void OnExtendMaxStreamData(int64_t id);
  void OnExtendMaxLocalBidi() { open_waiter_.Notify(); }
  void OnExtendMaxLocalUni() { open_uni_waiter_.Notify(); }
  int OnNewCid(ngtcp2_cid* cid, uint8_t* token, size_t cidlen);
  void OnRemoveCid(const ngtcp2_cid* cid);
  void OnPeerResetToken(bool active, const uint8_t* token);
  bool stateless_reset_ = false;
  bool close_sent_ = false;
  // A server connection keeps its listener (and so the credentials) alive.
  std::shared_ptr<ListenerImpl> listener_hold_;

 private:
  ngtcp2_settings Settings() const;
  ngtcp2_transport_params Params() const;
  Task<void> Run();
  // Runs the library's expired timers; ends the connection on their error.
  void HandleExpiry(ngtcp2_tstamp now);
  // One round of the send loop: writes packets until nothing is left, the
  // controller holds data back or the round's budget is spent.
  Task<void> Flush();
  // The pacing step: whether stream data and datagrams may go at ts (when
  // not for pacing, sets pace_at_ to when they may).
  bool PacingAllows(ngtcp2_tstamp ts);
  // The write steps: one packet into tx_. Return its length, 0 when the
  // round is over (nothing to send, or the connection ended), or kWriteAgain.
  static constexpr ngtcp2_ssize kWriteAgain = -1;
  ngtcp2_ssize WriteDatagram(ngtcp2_path& path, ngtcp2_tstamp ts);
  ngtcp2_ssize WriteStream(ngtcp2_path& path, ngtcp2_tstamp ts, bool data_ok);
  // A write failed in the library: close with its error and end.
  void FailWrite(int rv);
  StreamImpl* PickStream();
  std::shared_ptr<StreamImpl> AddStream(int64_t id);
  Result<StreamPtr> Open(bool uni);
  // Client, 0-RTT refused: opens our streams again and sends their data anew.
  void ReopenAfterRejection();
  Task<Result<StreamPtr>> OpenSync(bool uni, ContextPtr ctx);
  Task<Result<StreamPtr>> Accept(bool uni, ContextPtr ctx);
  // Ends the connection: every waiter and stream fails with err. With
  // send_close, a CONNECTION_CLOSE with ccerr goes out first.
  void End(Error err, bool remote_app = false);
  // True when the packet is on its way (its task then ends a single-use endpoint).
  bool SendClose(const ngtcp2_connection_close_error& ccerr);
  Error ErrorFromLib(int rv);
  Error PeerCloseError();
  // Waits until pred() holds, the connection ends, or ctx ends.
  Task<Error> WaitFor(Waiter& w, const ContextPtr& ctx);

  std::shared_ptr<EndpointImpl> ep_;
  Executor ex_;
  net::Addr remote_;
  Config config_;
  sockaddr_storage local_sa_{}, remote_sa_{};
  socklen_t local_len_ = 0, remote_len_ = 0;
  std::vector<std::string> my_cids_;
  std::vector<std::string> peer_reset_tokens_;

  std::map<int64_t, std::shared_ptr<StreamImpl>> streams_;
  int64_t cursor_ = -1;  // round-robin position of the send loop
  // Streams with data take turns in bursts of this many packets (about 19 KB).
  static constexpr int kSendBurst = 16;
  int burst_left_ = 0;  // packets left in the turn of the stream at cursor_
  std::deque<std::shared_ptr<StreamImpl>> accept_q_, accept_uni_q_;
  std::deque<std::vector<uint8_t>> dgram_out_, dgram_in_;
  Waiter dgram_waiter_;
  Waiter accept_waiter_, accept_uni_waiter_, open_waiter_, open_uni_waiter_, hs_waiter_;
  // The connection's timer: armed for the library's expiry (or the pacer's
  // next send) only when that moves earlier than the armed time or the armed
  // one fired; a later expiry lets it fire early and the loop looks again.
  void ArmTimer(ngtcp2_tstamp at);
  asio::steady_timer timer_;
  ngtcp2_tstamp armed_at_ = 0;  // 0: not armed
  uint64_t timer_gen_ = 0;
  // Parks the loop between rounds; Wake, the timer and End notify it.
  Waiter kick_;
  TxBatch tx_;
  bool dirty_ = false;
  bool running_ = false;
  bool hs_done_ = false;
  bool ended_ = false;
  Error end_err_;
  CloseInfo close_info_;
  std::atomic<bool> close_requested_{false};
  // The installed controller (null: the library's CUBIC), and when its pacer
  // lets stream data go next (zero: no wait pending).
  std::unique_ptr<CcAdapter> cc_;
  ngtcp2_tstamp pace_at_ = 0;
  mutable std::mutex info_mu_;  // close_info_ and end_err_ read from other threads
  friend class ListenerImpl;
};

}  // namespace core::transport::quic::detail
