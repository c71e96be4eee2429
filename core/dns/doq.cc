/*
 * Sends DNS questions over a shared QUIC connection that is dialled on first need and kept for
 * later queries. ExchangeContext drives the work: exchangeQUIC frames the message, getConnection
 * finds or opens a connection, askOn moves to that connection's executor, and ask opens a stream,
 * writes, half-closes and has readMsg parse the reply. Queries share conn; connMu is held for
 * short reads and swaps, while openMu spans a dial. connMu and quicConfigGuard are never held
 * together.
 */
#include "core/dns/doq.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "core/common/hostport.h"
#include "core/common/pool/pool.h"
#include "core/component/tls/config.h"
#include "core/dns/doh.h"
#include "core/log/log.h"

namespace core::dns {

using namespace asio::experimental::awaitable_operators;
namespace quic = transport::quic;

namespace {

constexpr size_t kMaxMessage = 65535;  // what a 2-byte length can carry
constexpr uint64_t kRequestCancelled = 3;  // DOQ_REQUEST_CANCELLED

// Fills out from the stream; a stream that ends first is an error. When ctx
// ends the stream's receiving side is cancelled and ctx's error returned.
Task<Error> readFull(ContextPtr ctx, quic::StreamPtr stream, std::span<uint8_t> out) {
  // Bytes are counted before the error is looked at, so a read that returns the last 2 of 2 bytes
  // along with an end-of-stream error still succeeds. An empty out returns success without
  // touching the stream.
  size_t have = 0;
  while (have < out.size()) {
    std::span<uint8_t> room = out.subspan(have);
    // Whichever side finishes first cancels the other, so an ended ctx doesn't leave a read
    // pending on out.
    auto which = co_await (stream->Read(room) || ctx->Done());
    if (which.index() == 1) {
      stream->CancelRead(kRequestCancelled);
      co_return ctx->Err();
    }
    const IoResult r = std::get<0>(which);
    have += r.n;
    if (r.err && have < out.size()) co_return r.err;
  }
  co_return Error{};
}

}  // namespace

dnsOverQUIC::dnsOverQUIC(resolver::ResolverPtr r, std::string addr, constant::ProxyAdapterPtr proxyAdapter,
                         std::string proxyName)
    : addr(std::move(addr)), proxyAdapter(std::move(proxyAdapter)), proxyName(std::move(proxyName)), r(std::move(r)) {
  quicConfig.KeepAlivePeriod = std::chrono::seconds(20);
  quicConfig.TokenStore = quic::NewLRUTokenStore(1, 10);
}

dnsOverQUIC::~dnsOverQUIC() { (void)Close(); }

// askOn calls shared_from_this, so an instance has to be owned by a shared_ptr; make_shared
// provides that. Nothing is dialled until the first query.
std::shared_ptr<dnsOverQUIC> newDoQ(resolver::ResolverPtr r, std::string addr, constant::ProxyAdapterPtr proxyAdapter,
                                    std::string proxyName) {
  return std::make_shared<dnsOverQUIC>(std::move(r), std::move(addr), std::move(proxyAdapter), std::move(proxyName));
}

// Not final: with conn emptied, the next query dials again.
Error dnsOverQUIC::Close() {
  closeConnWithError(Error{});
  return Error{};
}

quic::Config dnsOverQUIC::currentQuicConfig() {
  std::lock_guard lk(quicConfigGuard);
  return quicConfig;
}

quic::ConnectionPtr dnsOverQUIC::storedConn() {
  std::lock_guard lk(connMu);
  return conn;
}

// Detaches conn under the lock and closes it outside, so of two concurrent callers one gets the
// connection and the other returns at the null check.
void dnsOverQUIC::closeConnWithError(const Error& err) {
  quic::ConnectionPtr c;
  {
    std::lock_guard lk(connMu);
    c = std::move(conn);
    conn = nullptr;
  }
  if (!c) return;
  if (err.Is(quic::Err0RTTRejected)) {
    // The server refused our 0-RTT data: its tokens are of no use either.
    std::lock_guard lk(quicConfigGuard);
    quicConfig.TokenStore = quic::NewLRUTokenStore(1, 10);
  }
  c->CloseWithError(err ? 1 : 0, "");
}

Task<Result<MsgPtr>> dnsOverQUIC::ExchangeContext(ContextPtr ctx, MsgPtr m) {
  // RFC 9250 section 4.2.1: ID 0 on the wire, the caller's own ID back.
  Msg query = *m;
  // query is a copy, so the caller's message keeps its ID.
  query.Id = 0;
  const uint16_t id = m->Id;

  // Taken before the exchange: a failure right after a first dial is returned as it is, while a
  // failure on an older connection may just mean it went stale and earns up to two more tries,
  // three exchanges in all.
  const bool hadConn = storedConn() != nullptr;
  Result<MsgPtr> resp = co_await exchangeQUIC(ctx, query);
  for (int retries = 0; hadConn && !resp.ok() && isQUICRetryError(resp.error()) && retries < 2; retries++) {
    log::Debugln("re-creating the QUIC connection and retrying due to {}", resp.error().Message());
    // Without this the next exchangeQUIC could be handed the same failed connection from conn.
    closeConnWithError(resp.error());
    resp = co_await exchangeQUIC(ctx, query);
  }
  if (!resp.ok()) {
    closeConnWithError(resp.error());
    co_return resp.error();
  }
  (*resp)->Id = id;
  co_return resp;
}

Task<Result<MsgPtr>> dnsOverQUIC::exchangeQUIC(ContextPtr ctx, const Msg& msg) {
  Result<quic::ConnectionPtr> c = co_await getConnection(ctx, true);
  if (!c.ok()) co_return c.error();
  Result<std::vector<uint8_t>> packed = msg.Pack();
  if (!packed.ok()) co_return Error::Wrap("failed to pack DNS message for DoQ: %w", packed.error());
  if (packed->size() > kMaxMessage) {
    co_return Error::Wrap("failed to pack DNS message for DoQ: %w",
                          Error::New(fmt::format("message of {} bytes is too long", packed->size())));
  }
  // Length and message go out in one write.
  auto wire = std::make_shared<std::vector<uint8_t>>(2 + packed->size());
  (*wire)[0] = uint8_t(packed->size() >> 8);
  (*wire)[1] = uint8_t(packed->size());
  std::copy(packed->begin(), packed->end(), wire->begin() + 2);

  Asked asked = co_await askOn(ctx, *c, wire);
  // Once a stream was opened the question may have reached the server, so its result stands here,
  // error or not; repeating it is ExchangeContext's decision.
  if (asked.opened) co_return std::move(asked.result);
  // No stream on that connection (it may be gone): once more on a fresh
  // one, whatever comes of it.
  Result<quic::ConnectionPtr> fresh = co_await getConnection(ctx, false);
  if (!fresh.ok()) co_return fresh.error();
  asked = co_await askOn(ctx, *fresh, wire);
  co_return std::move(asked.result);
}

Task<dnsOverQUIC::Asked> dnsOverQUIC::askOn(ContextPtr ctx, quic::ConnectionPtr c,
                                            std::shared_ptr<const std::vector<uint8_t>> wire) {
  // Streams live on their connection's executor: the question is asked
  // there, bounded by ctx, so the caller's cancellation is not passed over.
  auto self = shared_from_this();
  const Executor ex = c->GetExecutor();
  co_return co_await asio::co_spawn(ex, self->ask(std::move(ctx), std::move(c), std::move(wire)),
                                    asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

Task<dnsOverQUIC::Asked> dnsOverQUIC::ask(ContextPtr ctx, quic::ConnectionPtr c,
                                          std::shared_ptr<const std::vector<uint8_t>> wire) {
  Asked out;
  // sctx bounds just the wait for a stream and is cancelled as soon as that ends; the write and
  // the read don't depend on it.
  auto [sctx, cancel] = WithCancel(ctx);
  Result<quic::StreamPtr> opened = co_await c->OpenStreamSync(sctx);
  cancel();
  if (!opened.ok()) {
    out.result = opened.error();
    co_return out;
  }
  out.opened = true;
  quic::StreamPtr stream = *opened;
  IoResult w = co_await stream->Write(*wire);
  // FIN right behind the message: no more data follows on this stream.
  Error err = w.err ? w.err : stream->CloseWrite();
  if (err) {
    stream->CancelRead(kRequestCancelled);
    out.result = Error::Wrap("failed to write to a QUIC stream: %w", err);
    co_return out;
  }
  out.result = co_await readMsg(ctx, stream);
  co_return out;
}

Task<Result<MsgPtr>> dnsOverQUIC::readMsg(ContextPtr ctx, quic::StreamPtr stream) {
  uint8_t head[2];
  Error err = co_await readFull(ctx, stream, head);
  pool::Slice buf;
  size_t len = 0;
  if (!err) {
    // 0x01 0x2C gives 300. Two bytes can't exceed 65535, so len fits the full-size buffer taken
    // next; a length of 0 reads nothing and then fails in Unpack.
    len = size_t(head[0]) << 8 | head[1];
    buf = pool::Get(int64_t(kMaxMessage));
    err = co_await readFull(ctx, stream, std::span<uint8_t>(buf.data(), len));
  }
  if (err) {
    if (!buf.empty()) (void)pool::Put(std::move(buf));  // the caller's bytes never reached it
    co_return Error::Wrap(fmt::format("reading response from {}: %w", addr), err);
  }
  Result<Msg> answer = Msg::Unpack(std::span<const uint8_t>(buf.data(), len));
  (void)pool::Put(std::move(buf));  // the answer holds its own copy
  if (!answer.ok()) co_return Error::Wrap(fmt::format("unpacking response from {}: %w", addr), answer.error());
  co_return std::make_shared<Msg>(std::move(*answer));
}

// With useCached false the stored connection is closed and dropped before the dial, and the second
// look at conn is skipped.
Task<Result<quic::ConnectionPtr>> dnsOverQUIC::getConnection(ContextPtr ctx, bool useCached) {
  {
    std::lock_guard lk(connMu);
    if (conn && useCached) co_return conn;
    if (conn) {
      conn->CloseWithError(0, "");
      conn = nullptr;
    }
  }
  // Callers that found conn empty queue here; after the first one has dialled, the rest find its
  // connection on the second look instead of opening their own.
  AsyncMutex::Guard guard = co_await openMu.ScopedLock();
  if (!guard.Owns()) co_return ErrContextCanceled;
  if (useCached) {
    // Opened by whoever held the lock before us: share it.
    std::lock_guard lk(connMu);
    if (conn) co_return conn;
  }
  // connMu is free during the dial, so Close and storedConn don't wait for the network.
  Result<quic::ConnectionPtr> c = co_await openConnection(ctx);
  if (!c.ok()) co_return c.error();
  std::lock_guard lk(connMu);
  conn = *c;
  co_return *c;
}

Task<Result<quic::ConnectionPtr>> dnsOverQUIC::openConnection(ContextPtr ctx) {
  dialHandler dial = getDialHandler(r, proxyAdapter, proxyName);
  auto naming = quicTarget(dial, ctx, addr);
  Result<std::string> target = co_await std::move(naming);
  if (!target.ok()) co_return Error::Wrap("failed to open a QUIC connection: %w", target.error());
  Result<std::pair<std::string, std::string>> own = SplitHostPort(addr);
  if (!own.ok()) co_return own.error();
  auto t = std::make_shared<tls::Config>();
  // The name comes from addr, not from target, so the server is asked for under its configured
  // host whatever the dial handler returned.
  t->ServerName = own->first;
  // The ALPN token RFC 9250 assigns to DNS over QUIC.
  t->NextProtos = {"doq"};
  t->RootCAs = tls::getCertPool();
  auto dialing = dialQuicTarget(ctx, *target, false, std::move(t), currentQuicConfig(), proxyAdapter, proxyName, r);
  Result<quic::ConnectionPtr> c = co_await std::move(dialing);
  if (!c.ok()) co_return Error::Wrap(fmt::format("opening quic connection to {}: %w", addr), c.error());
  co_return c;
}

}  // namespace core::dns
