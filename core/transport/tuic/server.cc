/*
 * Accepts QUIC connections and routes their streams and datagrams to a version 4 or version 5
 * handler by the first byte. Serve makes the handlers for each connection and spawns Handle, which
 * starts three receive loops and then acts as the authentication timer. The loops spawn one task
 * per stream or datagram, all drawing on one per-connection limit and tracked in the server's task
 * group, which Close shuts down last.
 */
#include "core/transport/tuic/server.h"

#include "core/common/net/buffered_conn.h"
#include "core/common/utils/uuid.h"
#include "core/transport/tuic/common/congestion.h"
#include "core/transport/tuic/common/task_limit.h"

namespace core::transport::tuic {

namespace {
constexpr uint8_t kVersion4 = 4;
constexpr uint8_t kVersion5 = 5;

// The handler for a stream's or datagram's first byte; null when that
// version is not served.
ServerHandler* ByVersion(uint8_t first, const ServerHandlerPtr& v4, const ServerHandlerPtr& v5) {
  if (first == kVersion4) return v4.get();
  if (first == kVersion5) return v5.get();
  return nullptr;
}

}  // namespace

Server::Server(std::shared_ptr<const ServerOption> option, quic::TransportPtr transport, quic::ListenerPtr listener,
               TimeSourcePtr clock)
    : option_(std::move(option)),
      transport_(std::move(transport)),
      listener_(std::move(listener)),
      clock_(clock ? std::move(clock) : RealTime()) {
  // A version is served only when its credentials are configured. Without them its option stays
  // null, Serve makes no handler, and ByVersion yields null for that first byte.
  if (!option_->Tokens.empty()) {
    auto v4 = std::make_shared<v4::ServerOption>();
    v4->HandleTcpFn = option_->HandleTcpFn;
    v4->HandleUdpFn = option_->HandleUdpFn;
    v4->Tokens = option_->Tokens;
    v4->MaxUdpRelayPacketSize = option_->MaxUdpRelayPacketSize;
    optionV4_ = std::move(v4);
  }
  if (!option_->Users.empty()) {
    auto v5 = std::make_shared<v5::ServerOption>();
    v5->HandleTcpFn = option_->HandleTcpFn;
    v5->HandleUdpFn = option_->HandleUdpFn;
    v5->Users = option_->Users;
    v5->MaxUdpRelayPacketSize = option_->MaxUdpRelayPacketSize;
    optionV5_ = std::move(v5);
  }
}

Result<std::shared_ptr<Server>> NewServer(std::shared_ptr<const ServerOption> option, net::PacketConnPtr pc,
                                          TimeSourcePtr clock) {
  quic::TransportOptions to;
  to.OwnsConn = false;
  auto t = quic::NewTransport(std::move(pc), to);
  if (!t.ok()) return t.error();
  auto l = (*t)->ListenEarly(option->TlsConfig, option->QuicConfig);
  if (!l.ok()) {
    (void)(*t)->Close();  // nothing was served on it
    return l.error();
  }
  // The option is moved only here, after ListenEarly has read the TLS and QUIC settings from it.
  return std::make_shared<Server>(std::move(option), *t, *l, std::move(clock));
}

// Runs until Accept fails and returns that error; a failure inside one connection's Handle does
// not end the loop.
Task<Error> Server::Serve() {
  ContextPtr none;
  for (;;) {
    auto c = co_await listener_->Accept(none);
    if (!c.ok()) co_return c.error();
    quic::ConnectionPtr conn = *c;
    SetCongestionController(*conn, option_->CongestionController, option_->CWND);
    // Both handlers of a connection get the same fresh UUID, since the client's version is not
    // known until its first byte arrives.
    utils::UUID uuid = utils::NewUUIDV4();
    std::shared_ptr<v4::ServerHandlerV4> v4;
    if (optionV4_) v4 = v4::NewServerHandler(optionV4_, conn, uuid);
    ServerHandlerPtr v5;
    if (optionV5_) v5 = v5::NewServerHandler(optionV5_, conn, uuid, clock_);
    tasks_.SpawnFn(conn->GetExecutor(), [this, conn, v4, v5]() -> Task<void> { co_await Handle(conn, v4, v5); });
  }
}

// v4h keeps the concrete type because HandleConnectionEnd is called through it; v4 is the same
// handler as the base pointer that ByVersion takes.
Task<void> Server::Handle(quic::ConnectionPtr conn, std::shared_ptr<v4::ServerHandlerV4> v4h, ServerHandlerPtr v5) {
  Executor ex = conn->GetExecutor();
  ServerHandlerPtr v4 = v4h;
  auto limit = std::make_shared<TaskLimit>();

  // Unidirectional streams.
  tasks_.SpawnFn(ex, [this, conn, v4, v5, limit, ex]() -> Task<void> {
    ContextPtr none;
    for (;;) {
      auto s = co_await conn->AcceptUniStream(none);
      if (!s.ok()) co_return;
      // The slot is taken before the task is spawned, so at the limit this loop waits here and
      // accepts no further streams until one is free.
      bool got = co_await limit->Acquire();
      if (!got) co_return;
      tasks_.SpawnFn(ex, [v4, v5, limit, stream = *s]() -> Task<void> {
        TaskSlot slot{limit};
        auto r = net::NewBufferedConn(stream);
        auto first = co_await r->Peek(1);
        // The byte is peeked, not consumed, so the handler still reads the stream from its version
        // byte. h is a plain pointer; the captured v4 and v5 hold the ownership.
        ServerHandler* h = first.err || first.bytes.size() != 1 ? nullptr : ByVersion(first.bytes[0], v4, v5);
        if (h) {
          (void)co_await h->HandleUniStream(r);  // the handler's errors end only this stream
        }
        // Reached on every path: after the handler returns, after a failed peek and for an
        // unserved version.
        stream->CancelRead(0);
      });
    }
  });

  // Bidirectional streams.
  tasks_.SpawnFn(ex, [this, conn, v4h, v4, v5, limit, ex]() -> Task<void> {
    ContextPtr none;
    for (;;) {
      auto s = co_await conn->AcceptStream(none);
      if (!s.ok()) {
        // The connection ended: whatever still waits for a version 4
        // authentication that was never decided is released.
        if (v4h) v4h->HandleConnectionEnd();
        co_return;
      }
      bool got = co_await limit->Acquire();
      if (!got) co_return;
      auto sc = NewQuicStreamConn(*s, conn->LocalAddr(), conn->RemoteAddr(), nullptr);
      tasks_.SpawnFn(ex, [v4, v5, limit, sc]() -> Task<void> {
        TaskSlot slot{limit};
        auto bc = net::NewBufferedConn(sc);
        auto first = co_await bc->Peek(1);
        if (first.err || first.bytes.empty()) {
          (void)bc->Close();  // ended before its first byte
          co_return;
        }
        if (ServerHandler* h = ByVersion(first.bytes[0], v4, v5)) {
          (void)co_await h->HandleStream(bc);  // the handler's errors end only this stream
          co_return;
        }
        (void)bc->Close();  // a version not served here
      });
    }
  });

  // Datagrams.
  tasks_.SpawnFn(ex, [this, conn, v4, v5, limit, ex]() -> Task<void> {
    ContextPtr none;
    for (;;) {
      auto d = co_await conn->ReceiveDatagram(none);
      if (!d.ok()) co_return;
      ServerHandlerPtr h;
      // The emptiness check must come first, as it guards the index. ByVersion only tells whether
      // the version is served; the shared pointer is then picked so that the task owns its
      // handler.
      if (!d->empty() && ByVersion((*d)[0], v4, v5)) h = (*d)[0] == kVersion4 ? v4 : v5;
      if (!h) continue;  // a version not served here: dropped
      if (!limit->TryAcquire()) continue;  // every task busy: dropped, as the network may
      tasks_.SpawnFn(ex, [h, limit, data = std::move(*d)]() -> Task<void> {
        TaskSlot slot{limit};
        (void)co_await h->HandleMessage(data);  // a bad datagram is dropped
      });
    }
  });

  // The loops above already run while the handshake is pending. The authentication time counts
  // from its completion, and a failed handshake starts no timer.
  Error hs = co_await conn->HandshakeComplete();
  if (hs) co_return;
  co_await clock_->Sleep(option_->AuthenticationTimeout);
  // The server or the connection may have ended during the sleep, leaving nothing to time out.
  if (tasks_.Cancelled() || conn->Closed().closed) co_return;
  // One authenticated version is enough: a client accepted by version 5 leaves the version 4
  // handler unauthenticated, and neither may then be timed out.
  if ((v4 && v4->AuthOk()) || (v5 && v5->AuthOk())) co_return;
  if (v4) v4->HandleTimeout();
  if (v5) v5->HandleTimeout();
}

Task<Error> Server::Close() {
  // Only the listener's error is returned. Listener and transport are closed before the wait on
  // the tasks, because the loops leave their pending accepts and receives only when those fail.
  Error err = listener_->Close();
  (void)transport_->Close();  // ends the accepted connections; the socket is the owner's
  co_await tasks_.Close();
  co_return err;
}

}  // namespace core::transport::tuic
