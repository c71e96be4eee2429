/*
 * Runs one QUIC connection, client or server half, on top of ngtcp2. A connection is constructed,
 * set up by InitClient or InitServer, then started by Start, which makes it reachable through the
 * endpoint and spawns its Run task. Received packets enter at OnPacket; while ngtcp2 reads one, it
 * calls back into the On... methods, which fill streams, queues and flags and notify waiters. The
 * coroutines that wait (accepting, opening, receiving datagrams, the handshake) re-check that
 * state in a loop around WaitFor. End tears everything down once and wakes them all with the
 * cause. The state belongs to the executor ex_: CloseWithError and SetCongestionControl dispatch
 * onto it, and info_mu_ covers what Closed and CloseError read.
 */
#include "core/transport/quic/connection.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <cstdio>
#include <cstring>

#include "core/log/log.h"
#include "core/transport/quic/cc_adapter.h"
#include "core/transport/quic/listener.h"
#include "core/transport/quic/stream.h"

namespace core::transport::quic::detail {

namespace {

// The user data is the plain this pointer given to ngtcp2_conn_client_new or
// ngtcp2_conn_server_new, so casting back to the same type is exact. The library holds no
// reference on the connection through it.
ConnImpl* Self(void* ud) { return static_cast<ConnImpl*>(ud); }

// ngtcp2's callbacks, each handed to the connection.
int CbRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len, void* ud,
                     void*) {
  Self(ud)->OnStreamData(id, flags, data, len);
  return 0;
}
int CbStreamOpen(ngtcp2_conn*, int64_t id, void* ud) {
  Self(ud)->OnStreamOpen(id);
  return 0;
}
int CbStreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
  Self(ud)->OnStreamClose(id, flags, code);
  return 0;
}
int CbStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
  Self(ud)->OnStreamReset(id, code);
  return 0;
}
int CbStopSending(ngtcp2_conn*, int64_t id, uint64_t code, void* ud, void*) {
  Self(ud)->OnStopSending(id, code);
  return 0;
}
int CbAcked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
  Self(ud)->OnAcked(id, offset, len);
  return 0;
}
int CbExtendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
  Self(ud)->OnExtendMaxStreamData(id);
  return 0;
}
int CbExtendMaxBidi(ngtcp2_conn*, uint64_t, void* ud) {
  Self(ud)->OnExtendMaxLocalBidi();
  return 0;
}
int CbExtendMaxUni(ngtcp2_conn*, uint64_t, void* ud) {
  Self(ud)->OnExtendMaxLocalUni();
  return 0;
}
int CbRecvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* ud) {
  Self(ud)->OnDatagram(data, len);
  return 0;
}
void CbRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { Rand(dest, len); }
int CbNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  return Self(ud)->OnNewCid(cid, token, cidlen);
}
int CbRemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  Self(ud)->OnRemoveCid(cid);
  return 0;
}
int CbHandshakeCompleted(ngtcp2_conn*, void* ud) {
  Self(ud)->OnHandshakeCompleted();
  return 0;
}
int CbRecvNewToken(ngtcp2_conn*, const ngtcp2_vec* token, void* ud) {
  Self(ud)->OnNewToken(token);
  return 0;
}
int CbStatelessReset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  // This runs inside ngtcp2_conn_read_pkt, so the flag is already set when OnPacket looks at the
  // return code and picks the error to end with.
  Self(ud)->stateless_reset_ = true;
  return 0;
}
int CbDcidStatus(ngtcp2_conn*, int type, uint64_t, const ngtcp2_cid*, const uint8_t* token, void* ud) {
  // A connection ID that came without a reset token gives null here, and there is nothing to track
  // for it. Any status other than activation counts as retirement.
  if (token) Self(ud)->OnPeerResetToken(type == NGTCP2_CONNECTION_ID_STATUS_TYPE_ACTIVATE, token);
  return 0;
}

// Both halves share most of the table. Only the server handles a client's first packet; only the
// client starts a handshake, follows a Retry and stores address tokens. Entries left null are
// callbacks the library skips.
ngtcp2_callbacks Callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.recv_new_token = CbRecvNewToken;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.recv_stream_data = CbRecvStreamData;
  cb.stream_open = CbStreamOpen;
  cb.stream_close = CbStreamClose;
  cb.stream_reset = CbStreamReset;
  cb.stream_stop_sending = CbStopSending;
  cb.acked_stream_data_offset = CbAcked;
  cb.extend_max_stream_data = CbExtendMaxStreamData;
  cb.extend_max_local_streams_bidi = CbExtendMaxBidi;
  cb.extend_max_local_streams_uni = CbExtendMaxUni;
  cb.rand = CbRand;
  cb.recv_datagram = CbRecvDatagram;
  cb.get_new_connection_id = CbNewCid;
  cb.remove_connection_id = CbRemoveCid;
  cb.handshake_completed = CbHandshakeCompleted;
  cb.recv_stateless_reset = CbStatelessReset;
  cb.dcid_status = CbDcidStatus;
  return cb;
}

}  // namespace

// A null tls is replaced by a default configuration, so tls_ can be dereferenced without a check.
// The executor is read from the member ep_, because the parameter has been moved from by then;
// this needs ep_ to be declared before ex_ and everything built on ex_.
ConnImpl::ConnImpl(std::shared_ptr<EndpointImpl> ep, bool server, net::Addr remote,
                   std::shared_ptr<const tls::Config> tls, Config config)
    : tls_(tls ? std::move(tls) : std::make_shared<tls::Config>()),
      server_(server),
      ep_(std::move(ep)),
      ex_(ep_->GetExecutor()),
      remote_(std::move(remote)),
      config_(config),
      dgram_waiter_(ex_),
      accept_waiter_(ex_),
      accept_uni_waiter_(ex_),
      open_waiter_(ex_),
      open_uni_waiter_(ex_),
      hs_waiter_(ex_),
      timer_(ex_),
      kick_(ex_) {
  ToSockaddr(ep_->Packet()->LocalAddr(), &local_sa_, &local_len_);
  ToSockaddr(remote_, &remote_sa_, &remote_len_);
}

ConnImpl::~ConnImpl() {
  // conn_ is null when setup never ran or failed early. The body runs before the members are
  // destroyed, so the congestion adapter in cc_ is still there while the library frees the
  // connection that points to it.
  if (conn_) ngtcp2_conn_del(conn_);
  conn_ = nullptr;
}

ngtcp2_settings ConnImpl::Settings() const {
  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  // The same NowTs scale must be used here and for every later timestamp given to the library,
  // which computes its timeouts from the differences.
  s.initial_ts = NowTs();
  // CUBIC is what the connection uses until SetCongestionControl installs a controller.
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  // These two are the ceilings up to which the library may grow the receive windows by itself; the
  // sizes they start at are sent to the peer in Params.
  s.max_window = config_.MaxConnectionReceiveWindow;
  s.max_stream_window = config_.MaxStreamReceiveWindow;
  s.handshake_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(config_.HandshakeIdleTimeout).count());
  s.no_pmtud = config_.DisablePathMTUDiscovery ? 1 : 0;
  return s;
}

ngtcp2_transport_params ConnImpl::Params() const {
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  // The two bidirectional limits differ by who opened the stream (local: this side, remote: the
  // peer). Both get the same window, so a stream's initial credit does not depend on its opener.
  p.initial_max_stream_data_bidi_local = config_.InitialStreamReceiveWindow;
  p.initial_max_stream_data_bidi_remote = config_.InitialStreamReceiveWindow;
  p.initial_max_stream_data_uni = config_.InitialStreamReceiveWindow;
  p.initial_max_data = config_.InitialConnectionReceiveWindow;
  p.initial_max_streams_bidi = config_.MaxIncomingStreams;
  p.initial_max_streams_uni = config_.MaxIncomingUniStreams;
  p.max_idle_timeout =
      static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(config_.MaxIdleTimeout).count());
  p.active_connection_id_limit = 4;
  // Zero tells the peer that this side accepts no DATAGRAM frames. SendDatagram applies the same
  // test to the peer's value.
  p.max_datagram_frame_size = config_.EnableDatagrams ? config_.MaxDatagramFrameSize : 0;
  return p;
}

Error ConnImpl::InitClient(bool early) {
  // The key under which address tokens are kept: the TLS server name if there is one, otherwise
  // the remote address. OnNewToken stores under this key, so it must be set before the handshake
  // can deliver a token.
  session_key_ = !tls_->ServerName.empty() ? tls_->ServerName : remote_.String();
  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLen;
  Rand(dcid.data, dcid.datalen);
  scid.datalen = kCidLen;
  Rand(scid.data, scid.datalen);
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_sa_), local_len_},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa_), remote_len_},
                   nullptr};
  ngtcp2_callbacks cb = Callbacks(false);
  ngtcp2_settings settings = Settings();
  std::optional<std::string> token;
  if (config_.TokenStore) token = config_.TokenStore->Pop(session_key_);
  // settings.token only points into the local string, so token has to stay alive until
  // ngtcp2_conn_client_new has returned.
  if (token) settings.token = {reinterpret_cast<uint8_t*>(token->data()), token->size()};
  ngtcp2_transport_params params = Params();
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                                  this);
  if (rv != 0) return Error::New(std::string("quic: ") + ngtcp2_strerror(rv));
  // The client's own source ID is what the server will address its packets to, so this is the one
  // Start registers. The random destination ID is only a first name for the server and is not
  // routed here.
  my_cids_.push_back(CidKey(scid.data, scid.datalen));
  return SetupClientTls(this, early);
}

// Sets up the server half from the header of a client's first packet. The client's source ID
// becomes the destination of our packets, and a fresh random ID becomes ours. A non-null token is
// one whose check has already succeeded, since passing it on marks the address as validated.
Error ConnImpl::InitServer(const ngtcp2_pkt_hd& hd, const std::shared_ptr<ServerTlsState>& tls_state,
                           const ngtcp2_vec* token) {
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  Rand(scid.data, scid.datalen);
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_sa_), local_len_},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa_), remote_len_},
                   nullptr};
  ngtcp2_callbacks cb = Callbacks(true);
  ngtcp2_settings settings = Settings();
  if (token) settings.token = *token;  // the client's address is validated
  ngtcp2_transport_params params = Params();
  // The server must echo the destination ID the client first chose; the client compares it with
  // what it sent and gives up the handshake if they differ.
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  // The token is derived from the endpoint's key and the connection ID, so it can be computed
  // again from the ID alone, without the connection's state. OnNewCid does the same for later IDs.
  ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, ep_->ResetKey().data(),
                                               ep_->ResetKey().size(), &scid);
  int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, this);
  if (rv != 0) return Error::New(std::string("quic: ") + ngtcp2_strerror(rv));
  my_cids_.push_back(CidKey(scid.data, scid.datalen));
  // The client keeps its chosen ID until it learns ours.
  my_cids_.push_back(CidKey(hd.dcid.data, hd.dcid.datalen));
  return SetupServerTls(this, tls_state);
}

// Needs a successful InitClient or InitServer, and an owner that is a shared_ptr. The IDs are
// registered before Run is spawned, so replies to its first packets find the connection. The
// captured self keeps the connection alive while the task runs.
void ConnImpl::Start() {
  auto self = shared_from_this();
  ep_->ConnStarted(self);
  for (const auto& cid : my_cids_) ep_->Register(cid, self);
  if (config_.KeepAlivePeriod.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, static_cast<ngtcp2_duration>(
                   std::chrono::duration_cast<std::chrono::nanoseconds>(config_.KeepAlivePeriod).count()));
  }
  running_ = true;
  ep_->Tasks().SpawnFn(ex_, [self]() -> Task<void> { co_await self->Run(); });
}

// Supplies another ID for the peer to address us by. It is registered before the library can
// announce it, so no packet arrives under an unknown ID, and remembered in my_cids_ so that End
// can unregister it. A failure here makes the library call in progress fail with
// NGTCP2_ERR_CALLBACK_FAILURE.
int ConnImpl::OnNewCid(ngtcp2_cid* cid, uint8_t* token, size_t cidlen) {
  cid->datalen = cidlen;
  Rand(cid->data, cidlen);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, ep_->ResetKey().data(), ep_->ResetKey().size(), cid) !=
      0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  std::string key = CidKey(cid->data, cid->datalen);
  my_cids_.push_back(key);
  ep_->Register(key, shared_from_this());
  return 0;
}

void ConnImpl::OnRemoveCid(const ngtcp2_cid* cid) {
  std::string key = CidKey(cid->data, cid->datalen);
  ep_->Unregister(key);
  // Dropping it from the list as well keeps End from unregistering an ID that was already retired.
  std::erase(my_cids_, key);
}

// Keeps the endpoint's table of the peer's reset tokens in step with the peer's IDs in use. A
// stateless reset carries no connection ID we could rely on, so the token is what ties it to this
// connection. peer_reset_tokens_ mirrors the entries for End to remove.
void ConnImpl::OnPeerResetToken(bool active, const uint8_t* token) {
  std::string key = CidKey(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  if (active) {
    ep_->AddResetToken(key, shared_from_this());
    // The key is moved only after the endpoint call above has used it.
    peer_reset_tokens_.push_back(std::move(key));
  } else {
    ep_->RemoveResetToken(key);
    std::erase(peer_reset_tokens_, key);
  }
}

void ConnImpl::OnHandshakeCompleted() {
  // The flag is set before the waiter is notified, because HandshakeComplete goes back to sleep if
  // it wakes and still finds it false.
  hs_done_ = true;
  hs_waiter_.Notify();
  if (server_) {
    used_0rtt_ = EarlyDataAccepted(tls_side_.session);
    // The ticket only speeds up a later connection, so failing to send one is logged and this
    // connection goes on.
    if (Error e = SendSessionTicket(this)) {
      log::Debugln("quic: no session ticket for {}: {}", remote_.String(), e.Message());
    }
    if (tls_side_.server) {
      std::span<const uint8_t> key = TokenKey(*tls_side_.server);
      std::array<uint8_t, NGTCP2_CRYPTO_MAX_REGULAR_TOKENLEN> token;
      // The token is bound to the client's address and the current time. A client that presents it
      // on a later connection can be taken as already validated, which saves a round trip.
      ngtcp2_ssize n = ngtcp2_crypto_generate_regular_token(
          token.data(), key.data(), key.size(), reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa_), remote_len_, NowTs());
      // Fails only out of memory; a token is optional.
      if (n > 0) (void)ngtcp2_conn_submit_new_token(conn_, token.data(), static_cast<size_t>(n));
    }
  } else if (zero_rtt_) {
    used_0rtt_ = EarlyDataAccepted(tls_side_.session);
    if (!used_0rtt_) {
      (void)ngtcp2_conn_early_data_rejected(conn_);  // fails only in our callback, which we do not set
      // This must follow the rejection call: until the library has dropped its early streams,
      // opening new ones would not start from the first number.
      ReopenAfterRejection();
    }
  }
  // The listener is told last, when the ticket and the 0-RTT result are settled, so whoever gets
  // the connection from it sees its final state.
  if (server_ && listener_hold_) listener_hold_->OnHandshakeCompleted(shared_from_this());
}

void ConnImpl::OnNewToken(const ngtcp2_vec* token) {
  if (config_.TokenStore && token->len > 0) {
    config_.TokenStore->Put(session_key_, std::string(reinterpret_cast<const char*>(token->base), token->len));
  }
}

// Replays the client's early streams after the server refused 0-RTT. If streams 0 and 4 are still
// held, reopening gives 0 and 4 again and both are rewound to send from the start. If 0 had
// already closed, reopening 4 yields 0; the numbers differ, so that new stream is shut down and
// the old one fails with Err0RTTRejected.
void ConnImpl::ReopenAfterRejection() {
  // The library forgot every stream and starts numbering afresh: opening
  // ours again in order gives each its old number, within the limits the
  // server has now given.
  auto old = std::move(streams_);
  streams_.clear();
  cursor_ = -1;
  for (auto& [id, s] : old) {
    if (!ngtcp2_conn_is_local_stream(conn_, id)) {
      s->Fail(Err0RTTRejected);
      continue;
    }
    int64_t nid = -1;
    // Bit 0x2 of a stream ID marks a unidirectional stream: a client's are 2, 6, 10, its
    // bidirectional ones 0, 4, 8.
    int rv = (id & 0x2) ? ngtcp2_conn_open_uni_stream(conn_, &nid, nullptr)
                        : ngtcp2_conn_open_bidi_stream(conn_, &nid, nullptr);
    if (rv != 0 || nid != id) {
      if (rv == 0) (void)ngtcp2_conn_shutdown_stream(conn_, nid, 0);  // a number no stream of ours holds
      s->Fail(Err0RTTRejected);
      continue;
    }
    s->Rewind();
    streams_[id] = s;
  }
  for (auto* q : {&accept_q_, &accept_uni_q_}) {
    // A stream that closed before being accepted has left streams_ but is still queued, so the
    // loop above would miss it.
    for (auto& s : *q) s->Fail(Err0RTTRejected);
    q->clear();
  }
  Wake();
}

// The entry in streams_ keeps the stream alive, even if the application drops its handle, until
// the stream closes or the connection ends.
std::shared_ptr<StreamImpl> ConnImpl::AddStream(int64_t id) {
  bool local = ngtcp2_conn_is_local_stream(conn_, id);
  auto s = std::make_shared<StreamImpl>(shared_from_this(), id, local);
  streams_[id] = s;
  return s;
}

void ConnImpl::OnStreamOpen(int64_t id) {
  // Only the peer's streams open here; ours are added when opened.
  bool uni = id & 0x2;
  (uni ? accept_uni_q_ : accept_q_).push_back(AddStream(id));
  (uni ? accept_uni_waiter_ : accept_waiter_).Notify();
}

void ConnImpl::OnStreamData(int64_t id, uint32_t flags, const uint8_t* data, size_t len) {
  auto it = streams_.find(id);
  if (it == streams_.end()) {
    // A stream we stopped reading: keep the peer's credit flowing.
    ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
    ngtcp2_conn_extend_max_offset(conn_, len);
    return;
  }
  it->second->Deliver(data, len, flags & NGTCP2_STREAM_DATA_FLAG_FIN);
}

void ConnImpl::OnStreamClose(int64_t id, uint32_t, uint64_t) {
  // The peer may open another stream in its place (the library leaves the
  // credit to us).
  if (!ngtcp2_conn_is_local_stream(conn_, id)) {
    if (id & 0x2) {
      ngtcp2_conn_extend_max_streams_uni(conn_, 1);
    } else {
      ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
    }
  }
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  it->second->Finished();
  streams_.erase(it);
}

// Only the reading side fails. The stream stays in streams_, so its writing side can go on until
// OnStreamClose.
void ConnImpl::OnStreamReset(int64_t id, uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  char text[64];
  std::snprintf(text, sizeof(text), "stream %lld was reset with error code %llu", static_cast<long long>(id),
                static_cast<unsigned long long>(code));
  it->second->FailRead(Error::New(text));
}

void ConnImpl::OnStopSending(int64_t, uint64_t) {
  // The library calls this when this side stops reading a stream before its
  // end (CancelRead, Close, or the peer's RESET_STREAM): the receiving side
  // only. The sending side goes on, so that a stream that stops reading and
  // then ends its writing still delivers its bytes and FIN. (A STOP_SENDING
  // from the peer is answered by the library itself with RESET_STREAM; the
  // writer then fails in the send loop.)
}

void ConnImpl::OnAcked(int64_t id, uint64_t offset, uint64_t len) {
  auto it = streams_.find(id);
  // The stream is told the end of the acknowledged range rather than its length: offset 1000 with
  // len 200 gives 1200.
  if (it != streams_.end()) it->second->Acked(offset + len);
}

void ConnImpl::OnExtendMaxStreamData(int64_t id) {
  auto it = streams_.find(id);
  // No wake-up is needed here: the callback comes while a packet is being read, and OnPacket wakes
  // the send loop afterwards.
  if (it != streams_.end()) it->second->blocked = false;
}

// Called when the application has taken n bytes off a stream: reading 1000 bytes lets the peer
// send 1000 more on that stream and on the connection. The wake-up gets the new limits sent even
// if there is no data to write. After End there is nobody to give credit to.
void ConnImpl::Consumed(int64_t id, size_t n) {
  if (ended_) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  Wake();
}

// Feeds one received datagram to the library; the callbacks run inside the read call, so streams
// and flags are already updated when rv is examined. The sender's address becomes part of the
// path, which is how the library notices a peer that has moved. A sender address that cannot be
// converted is taken as the known remote.
void ConnImpl::OnPacket(std::span<const uint8_t> data, const net::Addr& from) {
  if (ended_) return;
  sockaddr_storage from_sa;
  socklen_t from_len = 0;
  if (!ToSockaddr(from, &from_sa, &from_len)) {
    from_sa = remote_sa_;
    from_len = remote_len_;
  }
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_sa_), local_len_},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&from_sa), from_len},
                   nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data.data(), data.size(), NowTs());
  if (rv != 0) {
    switch (rv) {
      case NGTCP2_ERR_DRAINING:
        // A valid stateless reset drains too: the peer forgot the connection.
        End(stateless_reset_ ? ErrStatelessReset : PeerCloseError(), !stateless_reset_);
        return;
      case NGTCP2_ERR_DROP_CONN:
        End(stateless_reset_ ? ErrStatelessReset : ErrConnectionClosed);
        return;
      // The library returns this on the server side when it wants a Retry sent first. A Retry
      // received by a client goes through the recv_retry callback instead.
      case NGTCP2_ERR_RETRY:
        End(Error::New("quic: address validation (Retry) is not supported"));
        return;
      default: {
        Error err = ErrorFromLib(rv);
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
        // The close packet has to be written before End, since SendClose refuses once ended_ is
        // set, and End reads close_sent_ to know who reports to the endpoint.
        close_sent_ = SendClose(ccerr);
        End(err);
        return;
      }
    }
  }
  Wake();
}

// Picks the most telling cause. A certificate check that failed has left its own error in
// verify_err, which says more than the library's general code; next comes the name of the TLS
// alert; the library's text is the fallback.
Error ConnImpl::ErrorFromLib(int rv) {
  if (rv == NGTCP2_ERR_CRYPTO || rv == NGTCP2_ERR_CALLBACK_FAILURE) {
    if (tls_side_.verify_err) return tls_side_.verify_err;
    if (rv == NGTCP2_ERR_CRYPTO) {
      uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
      return Error::New(std::string("quic: TLS handshake failed: ") +
                        gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert)));
    }
  }
  return Error::New(std::string("quic: ") + ngtcp2_strerror(rv));
}

Error ConnImpl::PeerCloseError() {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
  std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
  if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    std::lock_guard lock(info_mu_);
    // After closed, the two flags say whether the code is an application's and whether the peer
    // closed. A transport error from the peer is thus true, false, true, and our own
    // CloseWithError true, true, false.
    close_info_ = {true, true, true, ccerr.error_code, reason};
    return AppError(ccerr.error_code, reason, true);
  }
  {
    std::lock_guard lock(info_mu_);
    close_info_ = {true, false, true, ccerr.error_code, reason};
  }
  if (ccerr.error_code == NGTCP2_NO_ERROR) return ErrConnectionClosed;
  char text[96];
  std::snprintf(text, sizeof(text), "quic: peer closed the connection with transport error 0x%llx",
                static_cast<unsigned long long>(ccerr.error_code));
  return Error::New(reason.empty() ? std::string(text) : std::string(text) + ": " + reason);
}

// Returns true only if a packet was written and a task spawned to send it. That task then calls
// ConnDone, so the caller must keep the result in close_sent_ or End would report as well. It
// returns false once either side is already closing, so a close is not answered with a second one.
bool ConnImpl::SendClose(const ngtcp2_connection_close_error& ccerr) {
  if (ended_ || !conn_) return false;
  if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return false;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto pkt = std::make_shared<std::vector<uint8_t>>(1500);
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, pkt->data(), pkt->size(), &ccerr, NowTs());
  if (n <= 0) return false;
  pkt->resize(static_cast<size_t>(n));
  // One CONNECTION_CLOSE, best effort: the peer that misses it times out.
  ep_->Tasks().SpawnFn(ex_, [self = shared_from_this(), pkt, to = remote_]() -> Task<void> {
    Error e = co_await self->ep_->Send(*pkt, to);
    (void)e;  // best effort
    self->ep_->ConnDone(self.get());
  });
  return true;
}

// The single teardown; calls after the first do nothing. ended_ and the error are set before
// anything is failed or notified, because the woken coroutines look at ended_ and return end_err_,
// and a late Consumed must turn back. Only closed is set in close_info_, so a code and reason
// filled in earlier remain.
void ConnImpl::End(Error err, bool) {
  if (ended_) return;
  ended_ = true;
  {
    std::lock_guard lock(info_mu_);
    end_err_ = err;
    close_info_.closed = true;
  }
  for (const auto& cid : my_cids_) ep_->Unregister(cid);
  for (const auto& token : peer_reset_tokens_) ep_->RemoveResetToken(token);
  peer_reset_tokens_.clear();
  // The map is emptied into a local first, so that anything Fail sets off cannot change the
  // container being walked.
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) s->Fail(err);
  for (auto* q : {&accept_q_, &accept_uni_q_}) {
    for (auto& s : *q) s->Fail(err);
    q->clear();
  }
  accept_waiter_.Notify();
  accept_uni_waiter_.Notify();
  dgram_waiter_.Notify();
  open_waiter_.Notify();
  open_uni_waiter_.Notify();
  hs_waiter_.Notify();
  // Cancelling cannot recall a completion that is already queued; the new generation number sets
  // such a late one apart.
  timer_gen_++;
  timer_.cancel();
  kick_.Notify();
  // The endpoint hears of the end once a pending CONNECTION_CLOSE went out
  // (SendClose's task tells it then): a single-use one closes with it.
  if (!close_sent_) ep_->ConnDone(this);
}

void ConnImpl::CloseWithError(uint64_t code, std::string reason) {
  // The first call wins, from whichever thread; later codes and reasons are ignored.
  if (close_requested_.exchange(true)) return;
  asio::dispatch(ex_, [self = shared_from_this(), code, reason = std::move(reason)] {
    if (self->ended_) return;
    ngtcp2_connection_close_error ccerr;
    // The library's error only points at the reason text, so the captured string must live until
    // SendClose has written the packet.
    ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                        reason.size());
    {
      std::lock_guard lock(self->info_mu_);
      self->close_info_ = {true, true, false, code, reason};
    }
    self->close_sent_ = self->SendClose(ccerr);
    self->End(AppError(code, reason, false));
  });
}

// Swaps the controller of a live connection; null goes back to the library's own. The table handed
// over points into the adapter, so the adapter is filled in completely first and lives on the
// heap, where moving the unique_ptr does not change its address. Until the first callback its RTT
// statistics read zero.
void ConnImpl::SetCongestionControl(std::shared_ptr<CongestionController> cc) {
  asio::dispatch(ex_, [self = shared_from_this(), cc = std::move(cc)]() mutable {
    if (self->ended_) return;
    std::unique_ptr<CcAdapter> old = std::move(self->cc_);
    if (!cc) {
      if (ngtcp2_conn_set_cc(self->conn_, nullptr) != 0) {
        self->cc_ = std::move(old);  // out of memory: the current one stays
        return;
      }
      self->pace_at_ = 0;
      self->Wake();
      return;
    }
    auto a = std::make_unique<CcAdapter>();
    a->ctl = std::move(cc);
    a->ctl->SetRTTStatsProvider(&a->rtt);
    a->conn = self->conn_;
    // The controller starts at its own initial size (by address family);
    // telling it the smaller size the path starts at would only draw its
    // "decreased max datagram size" error. It hears of the path once it grows.
    a->datagram_size = ngtcp2_conn_get_path_max_tx_udp_payload_size(self->conn_);
    ngtcp2_cc table = a->Table();
    (void)ngtcp2_conn_set_cc(self->conn_, &table);  // a custom table never fails
    self->cc_ = std::move(a);
    // The old adapter goes only now: the library no longer calls it.
    old.reset();
    // The send time computed under the previous controller no longer applies, so the loop is woken
    // to send at once if the new one permits.
    self->pace_at_ = 0;
    self->Wake();
  });
}

// --- datagrams and the exporter ---

namespace {
constexpr size_t kDatagramBacklog = 64;   // queued for sending
constexpr size_t kDatagramInQueue = 256;  // received, not yet read
}  // namespace

// Queues a datagram for the send loop. Success means accepted, not delivered: empty ones and those
// beyond the backlog are dropped silently. Until the peer's transport parameters are known,
// datagrams count as disabled.
Error ConnImpl::SendDatagram(std::span<const uint8_t> payload, uint64_t* max_payload) {
  if (ended_) return end_err_;
  // An empty datagram carries nothing, and the library cannot encode one (it
  // asserts): it is dropped, as the network may drop any datagram.
  if (payload.empty()) return Error();
  const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!config_.EnableDatagrams || !rp || rp->max_datagram_frame_size == 0) return ErrDatagramsDisabled;
  // The frame (type and a two-byte length) in a short-header packet with the
  // longest connection ID, a four-byte packet number and the AEAD tag.
  // The path's size grows as path MTU discovery confirms larger packets.
  uint64_t packet_room = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_) - (1 + NGTCP2_MAX_CIDLEN + 4 + 16);
  // With a path of 1200 bytes the room is 1200 - 41 = 1159, so the payload may hold 1156 bytes; if
  // the peer accepts frames of at most 1000 bytes, the limit is 997. max_payload is written only
  // when a datagram is too large.
  uint64_t limit = std::min<uint64_t>(rp->max_datagram_frame_size, packet_room) - 3;
  if (payload.size() > limit) {
    if (max_payload) *max_payload = limit;
    return Error::Wrap("%w (maximum: " + std::to_string(limit) + " bytes)", ErrDatagramTooLarge);
  }
  if (dgram_out_.size() >= kDatagramBacklog) return Error();  // dropped, as the network may
  dgram_out_.emplace_back(payload.begin(), payload.end());
  Wake();
  return Error();
}

void ConnImpl::OnDatagram(const uint8_t* data, size_t len) {
  // The 257th unread datagram pushes out the first. The sending queue does the opposite and drops
  // the newest.
  if (dgram_in_.size() >= kDatagramInQueue) dgram_in_.pop_front();  // the reader is behind: oldest goes
  dgram_in_.emplace_back(data, data + len);
  dgram_waiter_.Notify();
}

Task<Result<std::vector<uint8_t>>> ConnImpl::ReceiveDatagram(ContextPtr ctx) {
  auto self = shared_from_this();
  for (;;) {
    // The queue is checked before ended_, so datagrams that arrived before the connection ended
    // can still be read.
    if (!dgram_in_.empty()) {
      std::vector<uint8_t> d = std::move(dgram_in_.front());
      dgram_in_.pop_front();
      co_return d;
    }
    if (ended_) co_return end_err_;
    Error e = co_await WaitFor(dgram_waiter_, ctx);
    if (e) co_return e;
  }
}

// Both ends get the same bytes for the same label, context and length. The secrets this derives
// from exist only after the handshake, hence the check.
Result<std::vector<uint8_t>> ConnImpl::ExportKeyingMaterial(std::string_view label, std::span<const uint8_t> context,
                                                            size_t length) const {
  if (!hs_done_ || !tls_side_.session) return Error::New("quic: handshake not complete");
  std::vector<uint8_t> out(length);
  int rv = gnutls_prf_rfc5705(tls_side_.session, label.size(), label.data(), context.size(),
                              reinterpret_cast<const char*>(context.data()), length,
                              reinterpret_cast<char*>(out.data()));
  if (rv != 0) return Error::New(std::string("quic: keying material: ") + gnutls_strerror(rv));
  return out;
}

// Sleeps until w is notified or ctx is done. No error only means "look again": another coroutine
// may have taken the item, so callers loop. The context's callback may run on another thread and
// therefore posts to ex_; its weak pointer neither keeps the connection alive nor touches a waiter
// that died with it.
Task<Error> ConnImpl::WaitFor(Waiter& w, const ContextPtr& ctx) {
  uint64_t id = 0;
  if (ctx) {
    std::weak_ptr<ConnImpl> weak = weak_from_this();
    Waiter* wp = &w;
    id = ctx->OnDone([weak, wp, ex = ex_] {
      asio::post(ex, [weak, wp] {
        if (auto c = weak.lock()) wp->Notify();
      });
    });
  }
  bool ok = true;
  // A context that was already done must not lead to a wait, since its notification may have come
  // before anyone was waiting.
  if (!ctx || !ctx->IsDone()) ok = co_await w.Wait({});
  if (ctx && id) ctx->RemoveOnDone(id);
  if (!ok) co_return Aborted();
  if (ctx && ctx->IsDone()) co_return ctx->Err();
  co_return Error();
}

Result<StreamPtr> ConnImpl::Open(bool uni) {
  if (ended_) return end_err_;
  int64_t id = -1;
  int rv = uni ? ngtcp2_conn_open_uni_stream(conn_, &id, nullptr) : ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return ErrTooManyStreams;
  if (rv != 0) return Error::New(std::string("quic: ") + ngtcp2_strerror(rv));
  return StreamPtr(AddStream(id));
}

Task<Result<StreamPtr>> ConnImpl::OpenSync(bool uni, ContextPtr ctx) {
  auto self = shared_from_this();
  for (;;) {
    Result<StreamPtr> r = Open(uni);
    // Only the stream limit is worth waiting for. Any other result, including the error of an
    // ended connection, goes straight to the caller.
    if (r.ok() || !r.error().Is(ErrTooManyStreams)) co_return r;
    Error e = co_await WaitFor(uni ? open_uni_waiter_ : open_waiter_, ctx);
    if (e) co_return e;
  }
}

Task<Result<StreamPtr>> ConnImpl::Accept(bool uni, ContextPtr ctx) {
  auto self = shared_from_this();
  auto& q = uni ? accept_uni_q_ : accept_q_;
  for (;;) {
    // End empties both queues, so after it this falls through to the connection's error.
    if (!q.empty()) {
      auto s = std::move(q.front());
      q.pop_front();
      co_return StreamPtr(std::move(s));
    }
    if (ended_) co_return end_err_;
    Error e = co_await WaitFor(uni ? accept_uni_waiter_ : accept_waiter_, ctx);
    if (e) co_return e;
  }
}

Result<StreamPtr> ConnImpl::OpenStream() { return Open(false); }
Task<Result<StreamPtr>> ConnImpl::OpenStreamSync(ContextPtr ctx) { return OpenSync(false, std::move(ctx)); }
Task<Result<StreamPtr>> ConnImpl::AcceptStream(ContextPtr ctx) { return Accept(false, std::move(ctx)); }
Result<StreamPtr> ConnImpl::OpenUniStream() { return Open(true); }
Task<Result<StreamPtr>> ConnImpl::OpenUniStreamSync(ContextPtr ctx) { return OpenSync(true, std::move(ctx)); }
Task<Result<StreamPtr>> ConnImpl::AcceptUniStream(ContextPtr ctx) { return Accept(true, std::move(ctx)); }

Task<Error> ConnImpl::HandshakeComplete() {
  auto self = shared_from_this();
  for (;;) {
    // Checked before ended_: a handshake that completed is reported as success even if the
    // connection has ended since.
    if (hs_done_) co_return Error();
    if (ended_) co_return end_err_;
    Error e = co_await WaitFor(hs_waiter_, nullptr);
    if (e) co_return e;
  }
}

ConnectionState ConnImpl::State() const {
  ConnectionState st;
  st.HandshakeComplete = hs_done_;
  st.Used0RTT = used_0rtt_;
  st.NegotiatedProtocol = NegotiatedAlpn(tls_side_.session);
  // The server reports the name the client asked for in its handshake; the client reports its own
  // setting.
  st.ServerName = server_ ? ReceivedServerName(tls_side_.session) : server_name_;
  return st;
}

CloseInfo ConnImpl::Closed() const {
  std::lock_guard lock(info_mu_);
  return close_info_;
}

Error ConnImpl::CloseError() const {
  std::lock_guard lock(info_mu_);
  return end_err_;
}

}  // namespace core::transport::quic::detail
