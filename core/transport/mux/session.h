// Sessions: the streams of one underlying connection. smux and yamux run
// their framing (frame.h) here, in a client or a server half; h2mux runs
// one HTTP/2 CONNECT request per stream on the shared HTTP/2 client and
// server.
//
// A framed session has three tasks, all in the TaskGroup it is started in:
// the reader (frames into the streams' receive buffers), the writer (every
// stream's frames go out through one send queue, so small frames of many
// streams share a write) and the keep-alive (yamux: a ping every interval,
// an unanswered one ends the session; smux: a NOP, which peers do not
// answer). Closing the session, or its connection failing, ends the three
// and fails every stream with the cause.
//
// Streams are net::Conns usable from any executor. smux streams have no
// flow control of their own (version 1, what servers speak): the reader
// stops taking frames while the session holds 4 MiB nobody has read, so a
// stream that is never read stalls its siblings, as in the protocol. yamux
// streams keep the protocol's 256 KiB windows both ways.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "core/common/clock.h"
#include "core/common/context.h"
#include "core/common/net/conn.h"
#include "core/common/task_group.h"
#include "core/transport/mux/frame.h"

namespace core::transport::mux {

// "mux: session closed": the session was closed while the stream was in use.
extern const Error ErrSessionClosed;
// "mux: stream reset": the peer reset the stream (yamux RST).
extern const Error ErrStreamReset;
// "mux: keep-alive timed out": a ping went unanswered for a whole interval.
extern const Error ErrKeepAliveTimeout;
// "mux: session going away": the server takes no new streams (yamux GO_AWAY).
extern const Error ErrGoingAway;

struct SessionOptions {
  TimeSourcePtr clock;  // null: the real clock
  std::chrono::nanoseconds KeepAliveInterval = std::chrono::seconds(30);  // 0: none
};

class Session {
 public:
  virtual ~Session() = default;
  // A new stream (client half).
  virtual Task<Result<net::ConnPtr>> Open(ContextPtr ctx) = 0;
  // The next stream the peer opened (server half); the session's error once
  // it has ended.
  virtual Task<Result<net::ConnPtr>> Accept();
  // Streams open now.
  virtual int NumStreams() const = 0;
  // False once the session is closed, failed or told to go away.
  virtual bool CanTakeNewRequest() const = 0;
  virtual bool IsClosed() const = 0;
  // Ends the session and its streams. Idempotent, from any thread.
  virtual void Close() = 0;
  // Close, then waits until the session's own tasks have ended.
  virtual Task<void> Shutdown();

  // Streams being opened on this session now (the client counts them as
  // carried, so concurrent opens spread by the reuse policy).
  std::atomic<int> opening{0};
};
using SessionPtr = std::shared_ptr<Session>;

// A smux (version 1) or yamux session over conn, whose tasks are started in
// tasks on conn's executor.
SessionPtr NewFramedSession(net::ConnPtr conn, Framing framing, bool client, TaskGroup& tasks,
                            SessionOptions options = {});
// An h2mux client session over conn: each stream is a CONNECT request whose
// request body carries the upload and whose response body (after a 200
// answer) the download.
SessionPtr NewH2MuxSession(net::ConnPtr conn, SessionOptions options = {});
// The h2mux server half over conn (the client's HTTP/2 preface comes
// first): every CONNECT request is answered 200 and accepted as a stream;
// other methods are answered 405. The client keeps the session alive with
// PINGs, which are answered. Shutdown joins its tasks.
SessionPtr NewH2MuxServerSession(net::ConnPtr conn);

}  // namespace core::transport::mux
