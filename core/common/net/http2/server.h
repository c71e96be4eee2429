// The HTTP/2 server half of the core, on libnghttp2, over any stream
// connection (cleartext with prior knowledge: the client's preface comes
// first). It shares the client's session machinery (conn_base.h), its body
// pipe and its stream reader.
//
// A ServerConn takes the requests of one connection; each one is accepted
// once its header block is complete. The caller answers with Respond and
// writes the response body into the returned pipe; the request body is read
// from the request's stream. Once started the connection keeps servicing
// its peer whatever the callers do: it answers PING and SETTINGS, and
// acknowledges and discards the data of streams nobody reads. Every public
// method may be called from any thread.
//
//   auto sc = http2::ServerConn::New(conn);
//   for (;;) {
//     auto req = co_await sc->Accept();            // fails once the connection ends
//     if (!req.ok()) break;
//     BodyPipePtr out = (*req)->Respond(200);
//     ... (*req)->Body()->Read(ctx, buf) ... out->Write(bytes) ... out->CloseWrite();
//   }
//   co_await sc->Shutdown();                       // before dropping it
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "core/common/net/http2/client.h"

namespace core::net::http2 {

// The connection was closed here (Close, Shutdown).
extern const Error ErrServerConnClosed;  // "http2: server connection closed"
// The client went away (its connection ended, or GOAWAY with every stream done).
extern const Error ErrClientGone;  // "http2: client connection ended"

struct ServerOptions {
  // Streams the client may open at once (SETTINGS_MAX_CONCURRENT_STREAMS).
  uint32_t MaxConcurrentStreams = 1024;
  // Per-stream receive window the client may fill before the caller reads.
  uint32_t StreamWindow = 4 << 20;
  // The connection's receive window.
  uint32_t ConnWindow = 16 << 20;
};

class ServerConn;

// One request received. Thread-safe once accepted.
class ServerRequest {
 public:
  const std::string& Method() const { return method_; }
  const std::string& Scheme() const { return scheme_; }  // empty for CONNECT
  const std::string& Authority() const { return authority_; }
  const std::string& Path() const { return path_; }      // empty for CONNECT
  const Headers& RequestHeaders() const { return headers_; }  // lower-case, no pseudo-headers

  // The request body: Read gives its bytes, then ErrEOF at the client's
  // END_STREAM; Cancel resets the stream.
  const StreamPtr& Body() const { return stream_; }

  // Sends the response headers (status, then headers with lower-case
  // names). Returns the pipe the response body is written into (CloseWrite
  // ends it with END_STREAM, CloseWrite(err) resets the stream), or null
  // with end_stream: the response is the headers alone. Once only.
  BodyPipePtr Respond(int status, Headers headers = {}, bool end_stream = false);

 private:
  friend class ServerConn;
  friend struct ServerShim;
  ServerRequest(std::shared_ptr<ServerConn> sc, StreamPtr stream) : sc_(std::move(sc)), stream_(std::move(stream)) {}

  std::shared_ptr<ServerConn> sc_;
  StreamPtr stream_;
  int32_t id_ = -1;
  std::string method_, scheme_, authority_, path_;
  Headers headers_;
  std::atomic<bool> responded_{false};
};
using ServerRequestPtr = std::shared_ptr<ServerRequest>;

class ServerConn final : public internal::ConnBase {
 public:
  // Sends SETTINGS and starts reading the client's preface on conn's
  // executor. The ServerConn owns conn.
  static std::shared_ptr<ServerConn> New(net::ConnPtr conn, ServerOptions options = {});
  ~ServerConn() override;

  // The next request whose headers are complete; the connection's error
  // once it has ended (ErrClientGone when the client simply left).
  Task<Result<ServerRequestPtr>> Accept();

  // The error that ended the connection; nil while it runs.
  Error Err() const;
  // Streams open now.
  size_t ActiveStreams() const { return active_.load(); }

  // Closes the connection; every open stream fails. Thread-safe, idempotent.
  void Close();
  // Close, then waits for the connection's tasks to end; only then may the
  // last reference go.
  Task<void> Shutdown();

 private:
  friend class ServerRequest;
  friend struct ServerShim;
  struct Session;
  ServerConn(net::ConnPtr conn, ServerOptions options);
  std::shared_ptr<ServerConn> Self() { return std::static_pointer_cast<ServerConn>(shared_from_this()); }
  void Start();
  // Connection side (on ex_) from here on.
  void SubmitResponse(int32_t id, const StreamPtr& stream, int status, const Headers& headers,
                      const BodyPipePtr& body);
  bool HasStream(int32_t id) const override;
  void Fail(const Error& err) override;
  Error SessionEnded() const override;

  const ServerOptions options_;
  std::unique_ptr<Session> s_;  // connection side only
  std::atomic<size_t> active_{0};
  std::atomic<bool> closing_{false};

  mutable std::mutex mu_;  // guards what follows
  Error err_;
  std::deque<ServerRequestPtr> accepted_;
  core::detail::WaiterList acceptors_;
};
using ServerConnPtr = std::shared_ptr<ServerConn>;

}  // namespace core::net::http2
