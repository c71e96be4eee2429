// Internal to core/transport/quic: the endpoint, connection and stream types
// behind quic.h, with ngtcp2 and GnuTLS. Nothing outside this directory
// includes it.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/common/pool/pool.h"
#include "core/common/sync.h"
#include "core/common/task_group.h"
#include "core/transport/quic/quic.h"
#include "core/transport/quic/tx_counters.h"

namespace core::transport::quic::detail {

class ConnImpl;
class ListenerImpl;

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

// Demultiplexes the datagrams of one packet connection to its connections by
// destination connection ID; new Initial packets go to the listener. The
// public Transport handle is this object under an owning handle.
//
// Sending: over a plain UDP socket (NativeHandle) a batch goes out with
// sendmmsg, runs of equal-size packets as one UDP_SEGMENT message each
// (segmentation offload) unless the environment switch or a refusal by the
// kernel turned that off; any other packet connection gets one WriteTo per
// packet.
class EndpointImpl final : public Transport, public std::enable_shared_from_this<EndpointImpl> {
 public:
  EndpointImpl(net::PacketConnPtr pc, TransportOptions options);
  void Start();
  Task<Error> Send(std::span<const uint8_t> pkt, const net::Addr& to);
  // Sends every packet of the batch (best effort, as each packet is) and
  // clears it.
  Task<void> SendBatch(TxBatch& batch, const net::Addr& to);
  TxCounters Counters() const {
    TxCounters c = tx_counters_;
    c.gso = gso_;
    return c;
  }
  // On the executor, as everything below unless said otherwise.
  void Register(std::string cid, const std::shared_ptr<ConnImpl>& conn);
  void Unregister(const std::string& cid);
  // Stateless reset tokens the peers gave our connections.
  void AddResetToken(std::string token, const std::shared_ptr<ConnImpl>& conn);
  void RemoveResetToken(const std::string& token);
  // A connection started; it ended (after its last packet went out).
  void ConnStarted(const std::shared_ptr<ConnImpl>& conn);
  void ConnDone(ConnImpl* conn);
  // Owners (the transport handle, listener handles), from any thread: the
  // endpoint stays up while one of them or a connection holds it.
  void Hold() { holders_++; }
  void Release();
  // False once the endpoint is closing or closed.
  bool Open() const { return !close_requested_ && !down_; }
  const Executor& GetExecutor() const { return ex_; }
  const net::PacketConnPtr& Packet() const { return pc_; }
  const StatelessResetKey& ResetKey() const { return reset_key_; }
  // The listener (under listener_mu_: set from any thread, read on the executor).
  std::shared_ptr<ListenerImpl> GetListener() const;
  Error SetListener(const std::shared_ptr<ListenerImpl>& l);
  void ClearListener(const ListenerImpl* l);

  // Transport (any thread).
  Task<Result<ConnectionPtr>> Dial(ContextPtr ctx, net::Addr remote, std::shared_ptr<const tls::Config> tls,
                                   Config config) override;
  Task<Result<ConnectionPtr>> DialEarly(ContextPtr ctx, net::Addr remote, std::shared_ptr<const tls::Config> tls,
                                        Config config) override;
  Result<ListenerPtr> Listen(std::shared_ptr<const tls::Config> tls, Config config) override;
  Result<ListenerPtr> ListenEarly(std::shared_ptr<const tls::Config> tls, Config config) override;
  void SetSingleUse(bool single_use) override;
  Error Close() override;
  net::Addr LocalAddr() const override { return pc_->LocalAddr(); }

  // Makes a listener on this endpoint; closes_endpoint: its Close closes the endpoint.
  Result<ListenerPtr> MakeListener(std::shared_ptr<const tls::Config> tls, Config config, bool early,
                                   bool closes_endpoint);

 private:
  Task<void> ReadLoop();
  // Until the read loop has ended; cancelled (process exit), cancels it first.
  Task<void> AwaitReader();
  // Reads and routes the datagrams already queued on a plain UDP socket
  // (up to kDrainPerRound) without waiting; returns how many.
  size_t DrainNative();
  static constexpr size_t kDrainBatch = 16;
  static constexpr size_t kDrainPerRound = 64;
  void Route(std::span<const uint8_t> data, const net::Addr& from);
  // Sends the batch's packets on the socket fd without waiting; returns how
  // many went (the rest: the socket is full or refused them).
  size_t SendNative(int fd, const TxBatch& batch, const sockaddr_storage& to, socklen_t to_len);
  void SendStatelessReset(std::span<const uint8_t> data, const uint8_t* dcid, size_t dcidlen, const net::Addr& from);
  void SendDetached(std::vector<uint8_t> pkt, const net::Addr& to);
  void CloseOnExecutor();
  // Shuts down once no connection is left and nothing keeps it up.
  void MaybeShutdown();

  net::PacketConnPtr pc_;
  Executor ex_;
  bool owns_pc_;
  std::atomic<bool> single_use_;
  StatelessResetKey reset_key_{};
  std::atomic<int> holders_{0};
  // The read loop: cancelled at shutdown, even on a borrowed socket, and by
  // process exit through AwaitReader.
  TaskGroup reader_;
  std::atomic<bool> close_requested_{false};
  std::atomic<bool> down_{false};
  bool had_conn_ = false;
  bool gso_ = false;  // segmentation offload (on unless switched off or refused)
  TxCounters tx_counters_;
  std::unordered_map<ConnImpl*, std::weak_ptr<ConnImpl>> conns_;  // started, not yet done
  std::unordered_map<std::string, std::weak_ptr<ConnImpl>> cids_;
  std::unordered_map<std::string, std::weak_ptr<ConnImpl>> reset_tokens_;
  mutable std::mutex listener_mu_;
  std::weak_ptr<ListenerImpl> listener_;
  // Stateless resets: a token bucket refilled with the time.
  double reset_budget_;
  std::chrono::steady_clock::time_point reset_refill_;
  AsyncMutex write_mu_;
};

class StreamImpl;
struct CcAdapter;

// A listener's TLS state shared by its connections (tls_session.cc): the
// credentials, the session ticket key, the 0-RTT replay filter and the key
// of its address-validation tokens.
struct ServerTlsState;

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
  Task<void> Flush();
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
  // Received, not yet read.
  std::string recv_;
  size_t recv_head_ = 0;
  bool fin_received_ = false;
  Error read_err_;
  // Queued for sending: chunks_ hold [acked_, end_); sent_ is what the
  // engine took. ngtcp2 keeps pointers into them until they are acknowledged.
  std::deque<std::vector<uint8_t>> chunks_;
  uint64_t base_ = 0;  // offset of chunks_.front()
  uint64_t acked_ = 0, sent_ = 0, end_ = 0;
  bool fin_queued_ = false, fin_sent_ = false;
  bool finished_ = false;
  Error write_err_;
};

class ListenerImpl final : public Listener, public std::enable_shared_from_this<ListenerImpl> {
 public:
  ListenerImpl(std::shared_ptr<EndpointImpl> ep, std::shared_ptr<const tls::Config> tls, Config config,
               std::shared_ptr<ServerTlsState> tls_state, bool early, bool closes_endpoint);
  ~ListenerImpl() override;
  // A packet for no known connection: a client's first Initial starts one.
  void OnInitial(std::span<const uint8_t> data, const net::Addr& from);
  // A server connection completed its handshake.
  void OnHandshakeCompleted(const std::shared_ptr<ConnImpl>& c);
  Task<Result<ConnectionPtr>> Accept(ContextPtr ctx) override;
  Error Close() override;
  net::Addr Addr() const override { return ep_->Packet()->LocalAddr(); }
  // No more accepting (on the executor): queued connections are closed.
  void StopAccepting();
  const std::shared_ptr<EndpointImpl>& Endpoint() const { return ep_; }

 private:
  void Ready(const std::shared_ptr<ConnImpl>& c);
  std::shared_ptr<EndpointImpl> ep_;
  std::shared_ptr<const tls::Config> tls_;
  Config config_;
  std::shared_ptr<ServerTlsState> tls_state_;
  bool early_;
  bool closes_endpoint_;
  std::deque<std::shared_ptr<ConnImpl>> ready_;
  Waiter waiter_;
  std::atomic<bool> closed_{false};
};

// The owning handles given out: dropping the last one closes the connection
// (releases the endpoint, stops the listener).
ConnectionPtr ConnHandle(const std::shared_ptr<ConnImpl>& c);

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
