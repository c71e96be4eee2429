// The shared helpers and the entry points: transports, single-use dials and
// listeners over a packet connection.
#include "core/transport/quic/engine.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <netinet/in.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "core/transport/quic/connection.h"
#include "core/transport/quic/endpoint.h"

namespace core::transport::quic {

const Error ErrIdleTimeout = Error::NewTimeout("timeout: no recent network activity");
const Error ErrHandshakeTimeout = Error::NewTimeout("timeout: handshake did not complete in time");
const Error ErrStatelessReset = Error::New("received a stateless reset");
const Error ErrTooManyStreams = Error::New("too many open streams");
const Error ErrConnectionClosed = Error::New("quic: connection closed");
const Error ErrDatagramTooLarge = Error::New("message too large");
const Error ErrDatagramsDisabled = Error::New("datagram support disabled");
const Error Err0RTTRejected = Error::New("0-RTT rejected");

namespace {
// Marks an application close without changing its text.
const Error ErrApplicationMark = Error::New("");
}  // namespace

// Reaching the stream limit counts as a network error too, and it is also the one case IsTemporary
// accepts.
bool IsNetworkError(const Error& err) {
  return err.Is(ErrIdleTimeout) || err.Is(ErrHandshakeTimeout) || err.Is(ErrStatelessReset) ||
         err.Is(ErrTooManyStreams);
}
bool IsTemporary(const Error& err) { return err.Is(ErrTooManyStreams); }
bool IsApplicationError(const Error& err) { return err.Is(ErrApplicationMark); }

// Searches the causes depth first for the node AppError built and parses the code back out of its
// text. AppError(0x100, "bye", true) reads "Application error 0x100 (remote): bye" and yields 256.
// A wrapper with its own text is handled by descending into its causes. A null error, or one
// without the mark, gives nullopt.
std::optional<uint64_t> ApplicationErrorCode(const Error& err) {
  if (!err) return std::nullopt;
  const std::vector<Error> causes = err.Unwrap();
  // AppError's own node: its head carries the code it was made with.
  if (std::find(causes.begin(), causes.end(), ErrApplicationMark) != causes.end()) {
    unsigned long long code = 0;
    // This format must stay in step with the head AppError prints. %llx also needs exactly an
    // unsigned long long, which uint64_t need not be.
    if (std::sscanf(err.Message().c_str(), "Application error 0x%llx", &code) == 1) return code;
    return std::nullopt;
  }
  for (const Error& c : causes) {
    if (std::optional<uint64_t> code = ApplicationErrorCode(c)) return code;
  }
  return std::nullopt;
}

namespace detail {

// Sets just family, port and address, so the other fields, such as the IPv6 scope, keep what the
// caller put there. The port is converted to network order; the address bytes are copied as they
// are.
void FillSockaddr(const IPAddr& ip, uint16_t port, sockaddr_storage* ss, socklen_t* len) {
  if (ip.Is4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    auto b = ip.As4();
    std::memcpy(&in->sin_addr, b.data(), 4);
    *len = sizeof(*in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    auto b = ip.As16();
    std::memcpy(&in6->sin6_addr, b.data(), 16);
    *len = sizeof(*in6);
  }
}

bool ToSockaddr(const net::Addr& a, sockaddr_storage* ss, socklen_t* len) {
  std::memset(ss, 0, sizeof(*ss));
  const AddrPort& ap = a.RawAddr().AddrPortValue();
  if (!ap.IsValid()) {
    // A packet connection without a concrete address (a proxied one): any
    // stable value names the path.
    auto* in = reinterpret_cast<sockaddr_in*>(ss);
    in->sin_family = AF_INET;
    *len = sizeof(*in);
    return false;
  }
  // Unmap sends an IPv4-mapped IPv6 address down the AF_INET branch, so both forms of one peer
  // give the same sockaddr.
  FillSockaddr(ap.Addr().Unmap(), ap.Port(), ss, len);
  return true;
}

void Rand(uint8_t* dest, size_t len) { (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }  // fails only without entropy

Error Aborted() {
  static const Error e = Error::FromCode(boost::system::error_code(asio::error::operation_aborted));
  return e;
}

Error AppError(uint64_t code, const std::string& reason, bool remote) {
  // The longest head is 20 characters of prefix, 16 hex digits and 9 for " (remote)": 45 plus the
  // terminator, so 64 bytes do not truncate it. The reason is appended outside this buffer and may
  // be longer.
  char head[64];
  std::snprintf(head, sizeof(head), "Application error 0x%llx (%s)", static_cast<unsigned long long>(code),
                remote ? "remote" : "local");
  std::string text = head;
  if (!reason.empty()) text += ": " + reason;
  return Error::Wrap(text + "%w", ErrApplicationMark);
}

// Waits once and returns true both for Notify and for a passed deadline, so a caller has to check
// its own condition again. A zero deadline becomes the maximum time point, which is never reached.
Task<bool> Waiter::Wait(net::Deadline deadline) {
  // Setting the expiry cancels the waits pending on the timer: several
  // waiters of one event (HandshakeComplete) would wake each other forever.
  auto at = deadline == net::Deadline{} ? net::Deadline::max() : deadline;
  if (timer_.expiry() != at) timer_.expires_at(at);
  auto [ec] = co_await timer_.async_wait(kTuple);
  (void)ec;  // a Notify or the deadline: the caller looks at its state again
  // Notify and cancellation both end the wait with operation_aborted, so the error code cannot
  // tell them apart; the coroutine's cancellation state can.
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() == asio::cancellation_type::none;
}

// The deleter frees nothing itself: it holds c, which keeps the connection alive while the handle
// exists, and closes with code 0 when the last copy goes. Two calls for one connection would give
// independent handles, and dropping either would close it for both.
ConnectionPtr ConnHandle(const std::shared_ptr<ConnImpl>& c) {
  return ConnectionPtr(c.get(), [c](Connection*) { c->CloseWithError(0, ""); });
}

TxCounters SendCounters(const Connection& c) { return static_cast<const ConnImpl&>(c).Endpoint().Counters(); }

// Sends the packets through a temporary endpoint and returns its counters. The endpoint is not
// started here, and it borrows pc instead of owning it.
Task<TxCounters> SendAsBatch(net::PacketConnPtr pc, std::vector<std::vector<uint8_t>> packets, net::Addr to) {
  TransportOptions borrowed;
  borrowed.OwnsConn = false;
  auto ep = std::make_shared<EndpointImpl>(pc, borrowed);
  TxBatch batch;
  batch.Take();
  for (const auto& p : packets) {
    // Checked before the copy, which has no bound of its own. Of 1500-byte packets 42 fit: they
    // fill 63000 of the 64000 bytes, the 1000 left are less than kPacketRoom, and the 43rd throws.
    if (!batch.HasRoom() || p.size() > TxBatch::kPacketRoom) throw std::invalid_argument("SendAsBatch: more than a batch");
    std::memcpy(batch.Room(), p.data(), p.size());
    batch.Commit(p.size());
  }
  co_await ep->SendBatch(batch, to);
  batch.Release();
  co_return ep->Counters();
}

namespace {

// Runs fn when it goes out of scope, unless dismissed (also when a
// cancelled coroutine unwinds).
template <class F>
struct OnExit {
  F fn;
  bool armed = true;
  ~OnExit() {
    if (armed) fn();
  }
};
template <class F>
OnExit(F) -> OnExit<F>;

}  // namespace

// On the endpoint's executor.
Task<Result<ConnectionPtr>> DialOn(std::shared_ptr<EndpointImpl> ep, ContextPtr ctx, net::Addr remote,
                                   std::shared_ptr<const tls::Config> tls, Config config, bool early) {
  // This runs on a later turn than the call to Dial, so the endpoint may have closed in between.
  if (!ep->Open()) co_return ErrClosed;
  auto c = std::make_shared<ConnImpl>(ep, false, remote, tls, config);
  if (Error e = c->InitClient(early)) co_return e;
  if (c->EarlyReady()) {
    if (ctx && ctx->IsDone()) co_return ctx->Err();
    // The first flight leaves on the executor's next turn, so what the
    // caller writes at once may ride in the Initial's datagram.
    asio::post(c->GetExecutor(), [c] {
      // The caller may have dropped its handle, and so closed the connection, before this turn
      // came.
      if (c->Ended()) return;
      c->Start();
      c->Wake();
    });
    co_return ConnHandle(c);
  }
  c->Start();
  c->Wake();
  // Covers the error returns below and the destruction of this coroutine while it is suspended;
  // the success path disarms it and leaves closing to the handle.
  OnExit close_it{[c] { c->CloseWithError(0, ""); }};
  uint64_t id = 0;
  if (ctx) {
    // A weak reference, so a long-lived context does not keep the connection alive. Closing the
    // connection is how a finished context ends the handshake wait.
    std::weak_ptr<ConnImpl> weak = c;
    id = ctx->OnDone([weak] {
      if (auto conn = weak.lock()) conn->CloseWithError(0, "");
    });
  }
  Error e = co_await c->HandshakeComplete();
  // Unregistered before the handle goes out, so a context that ends later leaves the established
  // connection open.
  if (ctx && id) ctx->RemoveOnDone(id);
  // The context may end just as the handshake succeeds; the dial then still fails and close_it
  // closes the connection. The context's own error is preferred below, since the connection's may
  // merely reflect the close done by the callback.
  if (ctx && ctx->IsDone() && !e) e = ctx->Err();
  if (e) {
    if (ctx && ctx->IsDone()) co_return ctx->Err();
    co_return e;
  }
  close_it.armed = false;
  co_return ConnHandle(c);
}

Task<Result<ConnectionPtr>> EndpointImpl::Dial(ContextPtr ctx, net::Addr remote,
                                               std::shared_ptr<const tls::Config> tls, Config config) {
  // The connection's state lives on the endpoint's executor.
  return asio::co_spawn(ex_,
                        DialOn(shared_from_this(), std::move(ctx), std::move(remote), std::move(tls), config, false),
                        asio::use_awaitable);
}

Task<Result<ConnectionPtr>> EndpointImpl::DialEarly(ContextPtr ctx, net::Addr remote,
                                                    std::shared_ptr<const tls::Config> tls, Config config) {
  return asio::co_spawn(ex_,
                        DialOn(shared_from_this(), std::move(ctx), std::move(remote), std::move(tls), config, true),
                        asio::use_awaitable);
}

Result<ListenerPtr> ListenOn(net::PacketConnPtr pc, std::shared_ptr<const tls::Config> tls, Config config,
                             bool early) {
  if (!pc) return Error::New("quic: no packet connection");
  auto ep = std::make_shared<EndpointImpl>(std::move(pc), TransportOptions{});
  auto l = ep->MakeListener(std::move(tls), config, early, true);
  // Started once the listener exists, and not at all when MakeListener fails.
  if (l.ok()) ep->Start();
  return l;
}

}  // namespace detail

// --- entry points ---

Result<TransportPtr> NewTransport(net::PacketConnPtr pc, TransportOptions options) {
  if (!pc) return Error::New("quic: no packet connection");
  auto ep = std::make_shared<detail::EndpointImpl>(std::move(pc), std::move(options));
  // The deleter below gives this hold back when the last copy of the handle goes; the ep it
  // captured keeps the object alive until then.
  ep->Hold();
  ep->Start();
  return TransportPtr(ep.get(), [ep](Transport*) { ep->Release(); });
}

namespace {
Task<Result<ConnectionPtr>> DialSingleUse(ContextPtr ctx, net::PacketConnPtr pc, net::Addr remote,
                                          std::shared_ptr<const tls::Config> tls, Config config, bool early) {
  TransportOptions options;
  options.SingleUse = true;
  auto ep = std::make_shared<detail::EndpointImpl>(pc, options);
  ep->Start();
  // Nobody else holds the endpoint: it closes with its connection, or here
  // when there never was one.
  detail::OnExit close_ep{[ep] { (void)ep->Close(); }};
  Task<Result<ConnectionPtr>> dial =
      early ? ep->DialEarly(ctx, remote, tls, config) : ep->Dial(ctx, remote, tls, config);
  Result<ConnectionPtr> r = co_await std::move(dial);
  if (r.ok()) close_ep.armed = false;
  co_return r;
}
}  // namespace

// Not a coroutine itself: it returns DialSingleUse's task, and nothing is dialed until the caller
// awaits that.
Task<Result<ConnectionPtr>> Dial(ContextPtr ctx, net::PacketConnPtr pc, net::Addr remote,
                                 std::shared_ptr<const tls::Config> tls, Config config) {
  return DialSingleUse(std::move(ctx), std::move(pc), std::move(remote), std::move(tls), std::move(config), false);
}

Task<Result<ConnectionPtr>> DialEarly(ContextPtr ctx, net::PacketConnPtr pc, net::Addr remote,
                                      std::shared_ptr<const tls::Config> tls, Config config) {
  return DialSingleUse(std::move(ctx), std::move(pc), std::move(remote), std::move(tls), std::move(config), true);
}

Result<ListenerPtr> Listen(net::PacketConnPtr pc, std::shared_ptr<const tls::Config> tls, Config config) {
  return detail::ListenOn(std::move(pc), std::move(tls), config, false);
}

Result<ListenerPtr> ListenEarly(net::PacketConnPtr pc, std::shared_ptr<const tls::Config> tls, Config config) {
  return detail::ListenOn(std::move(pc), std::move(tls), config, true);
}

}  // namespace core::transport::quic
