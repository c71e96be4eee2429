/*
 * Tunnels a byte stream through a single HTTP/2 PUT: writes feed the request body through a pipe,
 * and reads take from the response. Both call Open first, so whichever comes first sends the
 * request and the other waits for its result. The outcome is kept in openErr_ and res_, which are
 * set once and shared by both directions.
 */
#include "core/transport/vmess/h2.h"

#include <atomic>

#include "core/common/net/http2/client.h"
#include "core/common/net/wrapper.h"
#include "core/common/sync.h"
#include "core/common/utils/fastrand.h"

namespace core::transport::vmess {

const Error ErrH2NoHost = Error::New("h2: no host configured");

namespace {

class h2Conn final : public net::WrapperConn {
 public:
  // The base takes its copy of conn before cc_ moves it away, as bases are initialised ahead of
  // members.
  h2Conn(net::ConnPtr conn, H2Config cfg)
      : WrapperConnOf(conn), cfg_(std::move(cfg)), cc_(net::http2::ClientConn::New(std::move(conn))),
        pwriter_(std::make_shared<net::http2::BodyPipe>(256 * 1024)) {}
  ~h2Conn() override { cc_->Close(); }

  Task<IoResult> Read(std::span<uint8_t> p) override {
    Error e = co_await Open();
    if (e) co_return IoResult{0, e};
    co_return co_await res_->Read(Context::Background(), p);
  }

  Task<IoResult> Write(std::span<const uint8_t> p) override {
    Error e = co_await Open();
    if (e) co_return IoResult{0, e};
    e = co_await pwriter_->Write(p);
    co_return IoResult{e ? 0 : p.size(), e};
  }

  Error Close() override {
    // Only the first call does the work; later ones return success.
    if (closed_.exchange(true)) return {};
    pwriter_->CloseWrite();
    cc_->Close();
    return up_->Close();
  }
  // The connection under it carries HTTP/2: a half-close there would end
  // it, so CloseWrite closes.
  bool SupportsCloseWrite() const override { return false; }

 private:
  // Opens the request once; a reader and a writer that start together share it.
  Task<Error> Open() {
    // The acquire load pairs with the release store below, so a caller that sees opened_ set also
    // sees openErr_ and res_. A failed open is remembered as well and is not tried again.
    if (opened_.load(std::memory_order_acquire)) co_return openErr_;
    AsyncMutex::Guard g = co_await mu_.ScopedLock();
    if (!g.Owns()) co_return ErrContextCanceled;
    // Another caller may have finished opening while this one waited for the lock.
    if (opened_.load(std::memory_order_acquire)) co_return openErr_;
    openErr_ = co_await OpenLocked();
    opened_.store(true, std::memory_order_release);
    co_return openErr_;
  }

  Task<Error> OpenLocked() {
    if (closed_.load()) co_return ErrClosed;
    // Must come before the random pick, which would index an empty list.
    if (cfg_.Hosts.empty()) co_return ErrH2NoHost;
    net::http2::Request req;
    req.method = "PUT";
    req.scheme = "https";
    req.authority = cfg_.Hosts[utils::FastRandN(cfg_.Hosts.size())];
    req.path = cfg_.Path.empty() ? "/" : cfg_.Path;
    req.headers = {{"accept-encoding", "identity"}};
    req.body = pwriter_;
    Task<Result<net::http2::StreamPtr>> rt = cc_->RoundTrip(Context::Background(), std::move(req));
    Result<net::http2::StreamPtr> s = co_await std::move(rt);
    if (!s.ok()) co_return s.error();
    res_ = *s;
    // Close may have run while the round trip was suspended, so a stream that opened too late is
    // cancelled here.
    if (closed_.load()) res_->Cancel();
    co_return Error{};
  }

  const H2Config cfg_;
  const net::http2::ClientConnPtr cc_;
  AsyncMutex mu_;
  std::atomic<bool> opened_{false};
  Error openErr_;
  const net::http2::BodyPipePtr pwriter_;
  net::http2::StreamPtr res_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<net::ConnPtr> StreamH2Conn(net::ConnPtr conn, H2Config cfg) {
  net::ConnPtr out = std::make_shared<h2Conn>(std::move(conn), std::move(cfg));
  return out;
}

}  // namespace core::transport::vmess
