// The HTTP/2 client of the core, on libnghttp2, over any stream connection
// (a TLS layer, a proxied connection, an in-memory pipe). libnghttp2 stays
// behind this header.
//
// A ClientConn runs over one given connection, already handshaken, and
// carries any number of concurrent requests on it. Once started it keeps
// servicing the connection on the connection's executor whatever its callers
// do: it answers PING and SETTINGS, acknowledges and discards the data of
// streams nobody reads any more, and (with ReadIdleTimeout) checks a silent
// connection with a PING and drops it when no frame comes back. Every public
// method may be called from any thread.
//
//   auto cc = http2::ClientConn::New(tls_conn, {.ReadIdleTimeout = 30s});
//   auto s = co_await cc->RoundTrip(ctx, req);   // at the response headers
//   auto body = co_await (*s)->ReadAll(ctx, 65536);
//   ...
//   co_await cc->Shutdown();                      // before dropping it
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/common/context.h"
#include "core/common/error.h"
#include "core/common/net/byte_ring.h"
#include "core/common/net/conn.h"
#include "core/common/net/http2/conn_base.h"
#include "core/common/sync.h"
#include "core/common/task_group.h"

namespace core::net::http2 {

using Headers = std::vector<std::pair<std::string, std::string>>;

class ClientConn;
class ServerConn;
struct CallbackShim;
struct ServerShim;

// The connection can take no more streams (GOAWAY received, closed, lost).
extern const Error ErrClientConnUnusable;  // "http2: client conn not usable"
// The connection ended before the stream's response was complete.
extern const Error ErrConnectionLost;  // "http2: client connection lost"
// A PING sent after ReadIdleTimeout of silence got no answer in time (a timeout).
extern const Error ErrHealthCheck;  // "http2: client connection lost: health check timed out"
// The server refused the stream before processing it (REFUSED_STREAM, or a
// GOAWAY whose last stream is below it): safe to send again elsewhere.
extern const Error ErrRefusedStream;  // "http2: stream refused by the server"

// A request body that the caller writes while the request runs: an
// in-memory pipe with room for `capacity` bytes. Thread-safe.
class BodyPipe {
 public:
  explicit BodyPipe(size_t capacity = 64 * 1024) : capacity_(capacity) {}
  // Waits while the pipe is full. Fails once the stream has ended (the
  // stream's error) or after CloseWrite.
  Task<Error> Write(std::span<const uint8_t> p);
  // The body ends here (END_STREAM after what is buffered); a non-nil err
  // resets the stream instead.
  void CloseWrite(Error err = {});

 private:
  friend class ClientConn;
  friend class ServerConn;
  friend class internal::ConnBase;
  friend struct CallbackShim;
  friend struct ServerShim;
  struct Read {
    size_t n = 0;
    bool eof = false;      // nothing more will come
    bool deferred = false;  // empty for now
    Error err;
  };
  // Connection side: moves up to out.size() bytes out.
  Read Take(std::span<uint8_t> out);
  // Connection side: what Take of up to max bytes would return, moving
  // nothing (the bytes stay for the Take that follows).
  Read Peek(size_t max);
  // Connection side: the stream is over; writers fail with err from now on.
  void Abort(const Error& err);
  // Connection side: called (under no lock) whenever bytes or the end arrive.
  void SetOnData(std::function<void()> f);

  const size_t capacity_;
  std::mutex mu_;
  std::vector<uint8_t> ring_;  // capacity_ bytes once written to; size_ of them from head_ on
  size_t head_ = 0;
  size_t size_ = 0;
  bool closed_ = false;
  Error close_err_;
  Error aborted_;
  // Shared, so that a write takes it without copying the callable.
  std::shared_ptr<const std::function<void()>> on_data_;
  core::detail::WaiterList writers_;
};
using BodyPipePtr = std::shared_ptr<BodyPipe>;

struct Request {
  std::string method = "GET";
  std::string scheme = "https";  // with path, not sent for CONNECT
  std::string authority;
  std::string path = "/";
  Headers headers;  // lower-case names
  BodyPipePtr body;  // null: no body (END_STREAM with the headers)
};

// One request and its response (on a server: the request, whose body it
// reads). Thread-safe.
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  // Set once RoundTrip has returned the stream.
  int Status() const { return status_; }
  const Headers& ResponseHeaders() const { return headers_; }

  // Response body bytes: at least one, or ErrEOF at the end, or the stream's
  // error (reset, connection lost, ctx ended).
  Task<IoResult> Read(ContextPtr ctx, std::span<uint8_t> p);
  // The whole body; fails with "http2: response body larger than %d bytes"
  // past limit (the stream is then reset).
  Task<Result<std::vector<uint8_t>>> ReadAll(ContextPtr ctx, size_t limit);
  // Resets the stream (CANCEL) unless it has ended; later reads fail with
  // ErrContextCanceled. What the server still sends for it is discarded.
  void Cancel();

 private:
  friend class ClientConn;
  friend class ServerConn;
  friend struct CallbackShim;
  friend struct ServerShim;
  explicit Stream(std::shared_ptr<internal::ConnBase> owner) : owner_(std::move(owner)) {}
  // Connection side.
  void OnHeadersDone(int status, Headers h);
  void OnData(std::span<const uint8_t> p);
  void OnEnd(const Error& err);  // nil: END_STREAM
  void Fail(const Error& err);   // from any thread; wakes every waiter
  Task<bool> Wait(ContextPtr ctx, bool for_body);

  std::shared_ptr<internal::ConnBase> owner_;
  BodyPipePtr body_pipe_;  // the body we send, kept as long as the stream
  int32_t id_ = -1;  // connection side only
  int status_ = 0;
  Headers headers_;
  Headers pending_headers_;  // connection side: the header block being read
  int pending_status_ = 0;

  mutable std::mutex mu_;
  bool headers_done_ = false;
  bool ended_ = false;  // END_STREAM or an error: no more body will come
  Error err_;
  net::ByteRing body_;  // received body bytes nobody has read yet
  core::detail::WaiterList waiters_;
};
using StreamPtr = std::shared_ptr<Stream>;

struct ClientOptions {
  // A connection that has received nothing for this long is sent a PING;
  // 0 turns the health check off.
  std::chrono::nanoseconds ReadIdleTimeout{0};
  // How long that PING may wait for any frame before the connection is dropped.
  std::chrono::nanoseconds PingTimeout = std::chrono::seconds(15);
  // A connection without streams for this long is closed; 0: never.
  std::chrono::nanoseconds IdleTimeout{0};
  // Per-stream receive window the server may fill before the caller reads.
  uint32_t StreamWindow = 4 << 20;
  // The connection's receive window.
  uint32_t ConnWindow = 16 << 20;
};

class ClientConn final : public internal::ConnBase {
 public:
  // Sends the connection preface and SETTINGS and starts servicing conn on
  // its executor. The ClientConn owns conn.
  static std::shared_ptr<ClientConn> New(net::ConnPtr conn, ClientOptions options = {});
  ~ClientConn();
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;

  // Opens a stream and waits for its final response headers (informational
  // ones are skipped). When ctx ends first the stream is reset and the
  // context's error returned. The request body, if any, keeps streaming from
  // its pipe after this returns.
  Task<Result<StreamPtr>> RoundTrip(ContextPtr ctx, Request req);

  // False once the connection is closing, closed or lost, or after GOAWAY.
  bool CanTakeNewRequest() const { return usable_.load(); }
  // The error that ended the connection; nil while it runs.
  Error Err() const;
  // Streams open now.
  size_t ActiveStreams() const { return active_.load(); }
  // The server's SETTINGS_MAX_CONCURRENT_STREAMS; 100 until its SETTINGS
  // arrive. Streams opened past it wait in the session for a free slot, so a
  // pool that wants them running opens another connection instead.
  uint32_t MaxConcurrentStreams() const { return max_streams_.load(); }
  // PING frames received from the server (each answered).
  uint64_t PingsReceived() const { return pings_received_.load(); }

  // Closes the connection; every open stream fails. Thread-safe, idempotent.
  void Close();
  // Close, then waits for the connection's tasks to end; only then may the
  // last reference go. Not from inside a stream callback.
  Task<void> Shutdown();

 private:
  friend class Stream;
  friend struct CallbackShim;
  struct Session;
  Task<Result<StreamPtr>> AwaitHeaders(ContextPtr ctx, StreamPtr s);
  ClientConn(net::ConnPtr conn, ClientOptions options);
  void Start();
  std::shared_ptr<ClientConn> Self() { return std::static_pointer_cast<ClientConn>(shared_from_this()); }
  // Connection side (on ex_) from here on.
  void Submit(StreamPtr s, Request req);
  bool HasStream(int32_t id) const override;
  void Fail(const Error& err) override;
  void OnInput() override;
  Error SessionEnded() const override;
  Task<void> HealthLoop();

  const ClientOptions options_;
  std::unique_ptr<Session> s_;  // connection side only
  Clock::time_point last_frame_;
  Clock::time_point last_active_;
  std::atomic<bool> usable_{true};
  std::atomic<size_t> active_{0};
  std::atomic<uint64_t> pings_received_{0};
  std::atomic<uint32_t> max_streams_{100};
  mutable std::mutex err_mu_;
  Error err_;
};
using ClientConnPtr = std::shared_ptr<ClientConn>;

}  // namespace core::net::http2
