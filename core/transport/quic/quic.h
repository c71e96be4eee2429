// QUIC (RFC 9000) over any packet connection the caller opened: an endpoint
// that demultiplexes datagrams by connection ID, client connections dialed
// through it, a listener that accepts server connections, and bidirectional
// streams that are ordinary net::Conn streams.
//
// The protocol engine (ngtcp2) and the TLS 1.3 side (GnuTLS, which unlike
// OpenSSL 3.0 has a QUIC API) stay behind this header. The engine is I/O-free:
// every connection is driven by one task on the packet connection's executor
// (reads routed by the endpoint's read loop, packets written by the
// connection's send loop, its timers); all its state lives on that executor,
// so it needs no lock. Close and CloseWithError may be called from any thread.
//
// TLS settings come from the standard tls::Config: ServerName (sent as SNI
// unless it is an IP literal, and checked against the certificate),
// InsecureSkipVerify, RootCAs (null: the system roots), VerifyPeerCertificate
// (certificate pins), NextProtos (ALPN; QUIC requires one) and, on a server,
// Certificates.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/context.h"
#include "core/common/error.h"
#include "core/common/net/conn.h"
#include "core/common/runtime.h"
#include "core/component/tls/config.h"
#include "core/transport/quic/congestion.h"

namespace core::transport::quic {

using namespace std::chrono_literals;

// Set to a value other than "0" (the configuration's disable-gso switch sets
// "1"), endpoints created afterwards send without UDP segmentation offload.
inline constexpr const char* kDisableGSOEnv = "QUORL_QUIC_DISABLE_GSO";

// Resumption state a client remembers per server (the key is the TLS
// ServerName, or the remote address without one): the server's session
// ticket and the transport parameters it announced, which is what an early
// dial needs to send 0-RTT data. Opaque bytes to the cache. A ticket is used
// once: Take removes it. Safe from any thread; shareable between
// connections and configurations.
class SessionCache {
 public:
  virtual ~SessionCache() = default;
  virtual std::optional<std::string> Take(const std::string& server) = 0;
  virtual void Put(const std::string& server, std::string state) = 0;
};
// Keeps the newest state of up to `servers` servers, the least recently used
// server dropped first.
std::shared_ptr<SessionCache> NewLRUSessionCache(size_t servers);

// Address-validation tokens a client got from servers (NEW_TOKEN frames) and
// presents in its next Initial, keyed as the session cache. Safe from any
// thread.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // The newest token for the server, removed from the store (a token is
  // sent once).
  virtual std::optional<std::string> Pop(const std::string& server) = 0;
  virtual void Put(const std::string& server, std::string token) = 0;
};
// Keeps up to tokens_per_server tokens for each of up to `servers` servers;
// the least recently used server, and a server's oldest token, go first.
std::shared_ptr<TokenStore> NewLRUTokenStore(size_t servers, size_t tokens_per_server);

struct Config {
  // A dial or accept whose handshake has not completed by then fails.
  std::chrono::milliseconds HandshakeIdleTimeout = 10s;
  // A connection with no packet from the peer for this long ends.
  std::chrono::milliseconds MaxIdleTimeout = 30s;
  // 0: off. Otherwise a PING goes out when nothing was sent for this long.
  std::chrono::milliseconds KeepAlivePeriod = 0ms;
  // Flow-control windows: the initial credit and the most the window grows to.
  uint64_t InitialStreamReceiveWindow = 512 * 1024;
  uint64_t MaxStreamReceiveWindow = 6 * 1024 * 1024;
  uint64_t InitialConnectionReceiveWindow = 768 * 1024;
  uint64_t MaxConnectionReceiveWindow = 15 * 1024 * 1024;
  // Streams the peer may have open at once.
  uint64_t MaxIncomingStreams = 100;
  uint64_t MaxIncomingUniStreams = 100;
  // Path MTU discovery (on by default).
  bool DisablePathMTUDiscovery = false;
  // Unreliable datagrams (RFC 9221): offered to the peer with this largest
  // DATAGRAM frame; usable once both sides offered them.
  bool EnableDatagrams = false;
  uint64_t MaxDatagramFrameSize = 65535;
  // Client: where session tickets are kept for resumption and 0-RTT (null:
  // none kept; every dial is a full handshake). Unused when the TLS
  // settings disable session tickets.
  std::shared_ptr<quic::SessionCache> SessionCache;
  // Client: address-validation tokens (null: none kept or sent).
  std::shared_ptr<quic::TokenStore> TokenStore;
};

// Why a connection ended, for callers that act on the application code.
struct CloseInfo {
  bool closed = false;       // false while the connection is open
  bool application = false;  // closed with an application code
  bool remote = false;       // by the peer
  uint64_t code = 0;
  std::string reason;
};

// --- error classification ---
// Network errors of the transport: they report Timeout() where they are
// time-outs (idle, handshake), and IsTemporary() where a retry may succeed.
extern const Error ErrIdleTimeout;       // "timeout: no recent network activity"
extern const Error ErrHandshakeTimeout;  // "timeout: handshake did not complete in time"
extern const Error ErrStatelessReset;    // "received a stateless reset"
extern const Error ErrTooManyStreams;    // "too many open streams" (temporary)
extern const Error ErrConnectionClosed;  // "quic: connection closed" (used after a local close)
// SendDatagram: the payload does not fit; the text carries the largest that
// does ("message too large (maximum: N bytes)"), as does SendDatagram's out-parameter.
extern const Error ErrDatagramTooLarge;
extern const Error ErrDatagramsDisabled;  // "datagram support disabled"
// The server refused the 0-RTT data of an early connection, and a stream
// opened before the handshake could not be opened again within the limits
// the server then gave ("0-RTT rejected"). Data of streams that could be
// reopened is sent again without an error.
extern const Error Err0RTTRejected;
// True for the transport's own network errors (idle and handshake time-outs,
// stateless reset, stream limit). An application close by either side is not.
bool IsNetworkError(const Error& err);
bool IsTemporary(const Error& err);
// True for a close with an application code ("Application error 0x.. (remote|local): reason").
bool IsApplicationError(const Error& err);
// The application code of such a close, wherever it is wrapped; none for
// any other error.
std::optional<uint64_t> ApplicationErrorCode(const Error& err);

// A stream. Read returns ErrEOF after the peer's FIN;
// CloseWrite sends FIN after the queued bytes; Close sends FIN and stops
// reading. Reads and writes honour deadlines and cancellation.
class Stream : public net::Conn {
 public:
  virtual int64_t StreamID() const = 0;
  // Abandons the receiving side: the peer is asked to stop sending (STOP_SENDING with code).
  virtual void CancelRead(uint64_t code) = 0;
  // Abandons the sending side: queued bytes are dropped (RESET_STREAM with code).
  virtual void CancelWrite(uint64_t code) = 0;
};
using StreamPtr = std::shared_ptr<Stream>;

struct ConnectionState {
  bool HandshakeComplete = false;
  std::string NegotiatedProtocol;  // ALPN
  std::string ServerName;          // SNI sent (client) or received (server)
  // The server accepted 0-RTT data of this connection (known once the
  // handshake completed).
  bool Used0RTT = false;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // Opens a stream at once, or fails with ErrTooManyStreams at the peer's
  // limit (a temporary network error).
  virtual Result<StreamPtr> OpenStream() = 0;
  // Waits (bounded by ctx) until the peer allows another stream.
  virtual Task<Result<StreamPtr>> OpenStreamSync(ContextPtr ctx) = 0;
  // The next stream the peer opened.
  virtual Task<Result<StreamPtr>> AcceptStream(ContextPtr ctx) = 0;
  // Unidirectional streams: ours only write (Read fails), the peer's only
  // read (Write fails). Limits and waiting as for bidirectional ones.
  virtual Result<StreamPtr> OpenUniStream() = 0;
  virtual Task<Result<StreamPtr>> OpenUniStreamSync(ContextPtr ctx) = 0;
  virtual Task<Result<StreamPtr>> AcceptUniStream(ContextPtr ctx) = 0;
  // Sends one unreliable datagram (on the connection's executor). Fails at
  // once with ErrDatagramTooLarge, *max_payload then the largest payload
  // that fits now; queued datagrams beyond a small backlog are dropped, as
  // the network may drop any of them.
  virtual Error SendDatagram(std::span<const uint8_t> payload, uint64_t* max_payload = nullptr) = 0;
  // The next datagram received; a bounded queue keeps the newest few
  // hundred when nobody reads.
  virtual Task<Result<std::vector<uint8_t>>> ReceiveDatagram(ContextPtr ctx) = 0;
  // TLS keying-material exporter (RFC 8446 section 7.5), after the
  // handshake, on the connection's executor.
  virtual Result<std::vector<uint8_t>> ExportKeyingMaterial(std::string_view label, std::span<const uint8_t> context,
                                                            size_t length) const = 0;
  // Returns once the handshake completed (nil), or with the error that ended
  // it. Any number of callers may wait (on the connection's executor).
  virtual Task<Error> HandshakeComplete() = 0;
  // Closes with an application code (62 bits) and a reason the peer sees.
  // Every stream and waiter fails afterwards. Safe from any thread.
  virtual void CloseWithError(uint64_t code, std::string reason) = 0;
  // Replaces the congestion controller (the built-in CUBIC until the first
  // call), at any time, from any thread; null goes back to CUBIC. The
  // controller gets SetRTTStatsProvider first, then the datagram size, and
  // is called only from the connection's task; the send loop holds stream
  // data back while CanSend is false or the pacer has no budget, until
  // TimeUntilSend.
  virtual void SetCongestionControl(std::shared_ptr<CongestionController> cc) = 0;
  virtual ConnectionState State() const = 0;
  virtual CloseInfo Closed() const = 0;
  // The error that ended the connection; nil while it is open.
  virtual Error CloseError() const = 0;
  virtual net::Addr LocalAddr() const = 0;
  virtual net::Addr RemoteAddr() const = 0;
  virtual Executor GetExecutor() const = 0;
};
using ConnectionPtr = std::shared_ptr<Connection>;

// Handles are owning: a connection whose last ConnectionPtr is dropped is
// closed (code 0); its streams then fail.

class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection: one whose handshake completed or, from an early
  // listener, one still in its handshake (await its HandshakeComplete).
  // Connections that ended before they were accepted are skipped.
  virtual Task<Result<ConnectionPtr>> Accept(ContextPtr ctx) = 0;
  // Stops accepting and closes the connections not yet accepted. A listener
  // made by Listen also closes its endpoint (every connection on it and, as
  // it owns it, the packet connection); one made on a Transport leaves the
  // transport and the accepted connections alone. Dropping the last handle
  // stops accepting too.
  virtual Error Close() = 0;
  virtual net::Addr Addr() const = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

// Reset tokens (RFC 9000 section 10.3) are derived from this key and a
// connection ID.
using StatelessResetKey = std::array<uint8_t, 32>;

struct TransportOptions {
  // Closing the transport closes the packet connection. Off: the socket is
  // borrowed and left open for its owner (the read loop stops without it).
  bool OwnsConn = true;
  // The transport closes itself when its one connection ends.
  bool SingleUse = false;
  // Unset: a random key for this endpoint only. A key kept across restarts
  // lets a restarted server reset the connections of its predecessor.
  std::optional<StatelessResetKey> ResetKey;
};

// A reusable endpoint on one packet connection: client connections to any
// number of servers and at most one listener, demultiplexed by connection
// ID. It answers a short-header packet for an unknown connection with a
// stateless reset (rate-limited, always smaller than the packet), and ends
// a connection of its own that receives a valid one (ErrStatelessReset).
// It stays up while its handle, a listener's handle or a connection on it
// is held; when the last goes (or Close), its read loop stops and an owned
// packet connection is closed.
class Transport {
 public:
  virtual ~Transport() = default;
  // Dials remote over this endpoint; returns after the handshake, or fails
  // (ctx's error when it ends first). Safe from any thread.
  virtual Task<Result<ConnectionPtr>> Dial(ContextPtr ctx, net::Addr remote, std::shared_ptr<const tls::Config> tls,
                                           Config config) = 0;
  // An early dial (0-RTT): like Dial, but when the session cache holds a
  // ticket for the server, returns at once, before the handshake, and the
  // streams opened and the data written meanwhile travel as 0-RTT data with
  // the server's remembered limits, unpaced until the handshake completes.
  // Should the server refuse them, they are sent again once the handshake completed
  // (ConnectionState.Used0RTT tells which). Without a ticket it returns
  // after the handshake, as Dial. HandshakeComplete tells when the
  // handshake completed or why it failed; ctx bounds only the wait inside
  // this call.
  virtual Task<Result<ConnectionPtr>> DialEarly(ContextPtr ctx, net::Addr remote,
                                                std::shared_ptr<const tls::Config> tls, Config config) = 0;
  // Serves incoming connections here, at most one listener at a time.
  // ListenEarly hands connections out before their handshake completes.
  // Unless the TLS settings disable session tickets, every connection gets
  // one ticket for resumption and 0-RTT, valid with this listener only (its
  // ticket key is its own); 0-RTT data is taken once per ClientHello within
  // a 10-second window: a replayed first flight gets the handshake without
  // its early data. Clients also get an address-validation token.
  virtual Result<ListenerPtr> Listen(std::shared_ptr<const tls::Config> tls, Config config) = 0;
  virtual Result<ListenerPtr> ListenEarly(std::shared_ptr<const tls::Config> tls, Config config) = 0;
  // Single use on or off at any time (a cache that keeps the transport
  // turns it off). Turned on after its connection ended, it closes now.
  virtual void SetSingleUse(bool single_use) = 0;
  // Closes every connection on it (each peer is told, code 0), the
  // listener, then the endpoint. Safe from any thread.
  virtual Error Close() = 0;
  virtual net::Addr LocalAddr() const = 0;
};
using TransportPtr = std::shared_ptr<Transport>;

// An endpoint on pc; starts reading at once.
Result<TransportPtr> NewTransport(net::PacketConnPtr pc, TransportOptions options = {});

// Dials over pc, which becomes the connection's own (a single-use endpoint:
// pc is closed when the connection ends). Returns after the handshake, or
// fails (ctx's error when it ends first).
Task<Result<ConnectionPtr>> Dial(ContextPtr ctx, net::PacketConnPtr pc, net::Addr remote,
                                 std::shared_ptr<const tls::Config> tls, Config config);

// An early dial over pc, which becomes the connection's own (see
// Transport::DialEarly).
Task<Result<ConnectionPtr>> DialEarly(ContextPtr ctx, net::PacketConnPtr pc, net::Addr remote,
                                      std::shared_ptr<const tls::Config> tls, Config config);

// Serves QUIC on pc (owned: the listener's Close closes it). ListenEarly
// hands connections out before their handshake completes.
Result<ListenerPtr> Listen(net::PacketConnPtr pc, std::shared_ptr<const tls::Config> tls, Config config);
Result<ListenerPtr> ListenEarly(net::PacketConnPtr pc, std::shared_ptr<const tls::Config> tls, Config config);

}  // namespace core::transport::quic
