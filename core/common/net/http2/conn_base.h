// What the HTTP/2 client and server connections share: one nghttp2 session
// over one connection, with its reader and its writer. Internal to
// core/common/net/http2; libnghttp2 stays out of this header.
//
// The writer is one task for the connection's whole life: it sleeps until
// Flush says the session has frames, gathers them into one write of up to
// 64 KiB and sleeps again, so a flush costs no allocation. Body bytes go
// from the body pipe straight into that write, each DATA frame's header in
// front of them, without passing through the session's buffer. The reader feeds
// what arrives to the session and flushes its answers. Both run on the
// connection's executor ("connection side"), as do the session callbacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/common/error.h"
#include "core/common/net/conn.h"
#include "core/common/task_group.h"

struct nghttp2_session;

namespace core::net::http2 {
class BodyPipe;
}

namespace core::net::http2::internal {

class ConnBase : public std::enable_shared_from_this<ConnBase> {
 public:
  virtual ~ConnBase();
  ConnBase(const ConnBase&) = delete;
  ConnBase& operator=(const ConnBase&) = delete;

  const Executor& GetExecutor() const { return ex_; }

  // Connection side: RST_STREAM with code for a stream still open here.
  void ResetStream(int32_t id, uint32_t code);
  // Connection side: n bytes of stream id were read or dropped; the peer
  // may send as much again.
  void Consume(int32_t id, size_t n);

  // Connection side: body is the data source of stream id, submitted with
  // it: whenever bytes or its end arrive, the stream's data resumes.
  void AttachPipe(int32_t id, const std::shared_ptr<BodyPipe>& body);

  // The data source callback of a body pipe (source->ptr is the BodyPipe),
  // as nghttp2 calls it; returns bytes, 0 with EOF, deferred or a failure.
  // The bytes stay in the pipe: SendFromPipe moves them.
  static long TakeFromPipe(void* pipe, uint8_t* buf, size_t length, uint32_t* data_flags);
  // Connection side, inside the writer's mem_send: one DATA frame (its
  // header, padding and length bytes of pipe) goes straight into the
  // pending write, with no copy through the session's buffer. Returns 0,
  // or pause when the write is full, as nghttp2's send_data callback does.
  int SendFromPipe(const uint8_t* framehd, size_t padlen, size_t length, void* pipe);

 protected:
  ConnBase(net::ConnPtr conn, std::string task_name);

  // Starts the writer and the reader (h2_ made and its first frames queued).
  void StartIo();
  // Connection side: wakes the writer when the session has frames to send.
  void Flush();
  // Connection side: the session is over; closes the connection and ends
  // the writer. False when it was over already.
  bool StopIo();

  virtual bool HasStream(int32_t id) const = 0;
  // Connection side: the connection is over with err (once).
  virtual void Fail(const Error& err) = 0;
  // Connection side: bytes arrived, before they go to the session.
  virtual void OnInput() {}
  // The error of a session that ended by itself (GOAWAY exchanged, every
  // stream done) or whose peer closed the connection.
  virtual Error SessionEnded() const = 0;

  net::ConnPtr conn_;
  const Executor ex_;
  nghttp2_session* h2_ = nullptr;  // deleted with this
  bool failed_ = false;            // connection side
  TaskGroup tasks_;

 private:
  struct Writer;
  Task<void> ReadLoop();
  Task<void> WriteLoop();

  std::unique_ptr<Writer> writer_;
};

}  // namespace core::net::http2::internal
