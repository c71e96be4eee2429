// HTTP/3 client over the QUIC layer: one ClientConn per QUIC connection
// (control and QPACK streams, one request stream per round trip) and a
// RoundTripper that keeps at most one open connection and dials a new one
// through a caller-supplied function. Requests carry no body; a GET may go
// out as 0-RTT data on an early connection.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/common/context.h"
#include "core/common/error.h"
#include "core/common/sync.h"
#include "core/common/task_group.h"
#include "core/transport/quic/quic.h"

struct nghttp3_conn;

namespace core::transport::quic::http3 {

// RoundTrip restricted to an open connection found none.
extern const Error ErrNoCachedConn;  // "http3: no cached connection was available"
// The round tripper or connection was closed.
extern const Error ErrClientClosed;  // "http3: client closed"
// The response body was longer than the request allowed.
extern const Error ErrBodyTooLarge;  // "http3: response body too large"

// H3_NO_ERROR, the code of an orderly close.
inline constexpr uint64_t kNoError = 0x100;

struct Request {
  std::string method = "GET";
  std::string authority;  // host[:port]
  std::string path;       // path and query
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
  // Sent before the handshake completed (0-RTT) when the connection is early.
  bool allow_0rtt = false;
  size_t max_body = 1 << 20;
};

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<uint8_t> body;
};

// One HTTP/3 connection. Its I/O runs on the QUIC connection's executor;
// RoundTrip may be called from anywhere.
class ClientConn : public std::enable_shared_from_this<ClientConn> {
 public:
  ~ClientConn();
  static Result<std::shared_ptr<ClientConn>> New(ConnectionPtr conn);

  // Bounded by ctx (null: unbounded).
  Task<Result<Response>> RoundTrip(ContextPtr ctx, Request req);
  // False once the connection ended, the server sent GOAWAY or Close ran.
  bool Usable() const;
  // Closes the QUIC connection with code (H3_NO_ERROR by default).
  void Close(uint64_t code = kNoError);
  const ConnectionPtr& Connection() const { return conn_; }

 private:
  struct Pending;
  explicit ClientConn(ConnectionPtr conn);
  Error Start();
  Task<Result<Response>> Do(ContextPtr ctx, std::shared_ptr<const Request> req);
  Task<Error> Flush();
  Task<void> AcceptUni();
  Task<void> ReadUni(StreamPtr s);
  Error Feed(int64_t id, std::span<const uint8_t> data, bool fin);

  const ConnectionPtr conn_;
  mutable std::mutex mu_;  // guards h3_, streams_, closed_, goaway_; never held across co_await
  ::nghttp3_conn* h3_ = nullptr;
  std::map<int64_t, StreamPtr> streams_;
  bool closed_ = false;
  bool goaway_ = false;
  AsyncMutex flush_mu_;  // one writer at a time keeps each stream's bytes in order
  TaskGroup readers_;    // the server's unidirectional streams
};
using ClientConnPtr = std::shared_ptr<ClientConn>;

// Opens a QUIC connection for the round tripper (ALPN "h3" is the dialer's
// business).
using DialFunc = std::function<Task<Result<ConnectionPtr>>(ContextPtr ctx)>;

class RoundTripper {
 public:
  explicit RoundTripper(DialFunc dial) : dial_(std::move(dial)) {}
  ~RoundTripper() { Close(); }
  // only_cached: use the open connection, else fail with ErrNoCachedConn.
  Task<Result<Response>> RoundTrip(ContextPtr ctx, Request req, bool only_cached);
  // Closes the open connection (H3_NO_ERROR); later round trips fail.
  void Close();

 private:
  const DialFunc dial_;
  AsyncMutex dial_mu_;  // one dial at a time: concurrent requests share it
  std::mutex mu_;       // guards the two fields below
  ClientConnPtr conn_;
  bool closed_ = false;
};

}  // namespace core::transport::quic::http3
