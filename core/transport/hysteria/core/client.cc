/*
 * Carries TCP connections and UDP sessions to a server over one shared QUIC connection, dialled on
 * first use and replaced when opening a stream fails for a lasting reason. A dial takes a stream
 * under the reconnect mutex, sends its request there and waits for the answer, though a fast-open
 * TCP dial leaves the answer to the first read. UDP payloads travel as datagrams, which a receive
 * loop reassembles and routes by session number to a queue, while the session's stream marks how
 * long it lives. Stream reads and writes are moved to the connection's executor.
 */
#include "core/transport/hysteria/core/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/hostport.h"
#include "core/common/utils/fastrand.h"

namespace core::transport::hysteria {

const Error ErrHysteriaClosed = Error::New("closed");

namespace {

// Runs task on ex (the QUIC connection's executor) and resumes the caller
// on its own; at once when the caller is there already.
template <class T>
Task<T> OnExecutor(Executor ex, Task<T> task) {
  const Executor cur = co_await asio::this_coro::executor;
  if (cur == ex) co_return co_await std::move(task);
  co_return co_await asio::co_spawn(ex, std::move(task), asio::use_awaitable);
}

// Takes the encoder's result as it is, so a failed encoding comes back as an ordinary error before
// anything is written.
Task<Error> WriteAll(net::Conn& c, const Result<pool::Buffer>& b) {
  if (!b.ok()) co_return b.error();
  IoResult w = co_await c.Write(b->Bytes());
  co_return w.err;
}

// A request stream. Closing it also stops reading (code 0), so the server
// stops sending what nobody reads.
class wrappedQUICStream final : public quic::Stream, public std::enable_shared_from_this<wrappedQUICStream> {
 public:
  explicit wrappedQUICStream(quic::StreamPtr s, Executor ex) : s_(std::move(s)), ex_(std::move(ex)) {}
  int64_t StreamID() const override { return s_->StreamID(); }
  void CancelRead(uint64_t code) override { s_->CancelRead(code); }
  void CancelWrite(uint64_t code) override { s_->CancelWrite(code); }
  Task<IoResult> Read(std::span<uint8_t> p) override { return s_->Read(p); }
  Task<IoResult> Write(std::span<const uint8_t> p) override { return s_->Write(p); }
  Error Close() override {
    // Only the first call acts; later ones report success without touching the stream, so
    // overlapping owners may each close it.
    if (closed_.exchange(true)) return {};
    // The stream is captured by value because the handler may run after this wrapper is gone. When
    // the caller is already on ex_, dispatch may run it at once.
    asio::dispatch(ex_, [s = s_] { s->CancelRead(0); });
    return s_->Close();
  }
  bool SupportsCloseWrite() const override { return s_->SupportsCloseWrite(); }
  Error CloseWrite() override { return s_->CloseWrite(); }
  Error SetDeadline(net::Deadline t) override { return s_->SetDeadline(t); }
  Error SetReadDeadline(net::Deadline t) override { return s_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return s_->SetWriteDeadline(t); }
  net::Addr LocalAddr() const override { return s_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return s_->RemoteAddr(); }
  Executor GetExecutor() const override { return ex_; }

 private:
  const quic::StreamPtr s_;
  const Executor ex_;
  std::atomic<bool> closed_{false};
};

// The stream of one proxied TCP connection. With fast open the server's
// answer is read by the first Read; writes go out at once.
class quicConn final : public net::Conn {
 public:
  quicConn(quic::StreamPtr orig, net::Addr local, net::Addr remote, bool established)
      : Orig(std::move(orig)),
        PseudoLocalAddr(std::move(local)),
        PseudoRemoteAddr(std::move(remote)),
        Established(established),
        ex_(Orig->GetExecutor()) {}

  Task<IoResult> Read(std::span<uint8_t> p) override {
    // This only creates the coroutine. Its body starts when OnExecutor awaits it, so Established
    // and response_ are used on the connection's executor, whichever executor the reader came
    // from.
    auto t = ReadHere(p);
    co_return co_await OnExecutor(ex_, std::move(t));
  }
  Task<IoResult> Write(std::span<const uint8_t> p) override {
    auto t = Orig->Write(p);
    co_return co_await OnExecutor(ex_, std::move(t));
  }
  Error Close() override { return Orig->Close(); }
  // A finished upload sends FIN and leaves the download running.
  bool SupportsCloseWrite() const override { return true; }
  Error CloseWrite() override {
    // The work may run after this method returns, so its outcome cannot be reported here and the
    // caller gets success.
    asio::dispatch(ex_, [s = Orig] { (void)s->CloseWrite(); });  // only fails once the stream is gone
    return Error();
  }
  Error SetReadDeadline(net::Deadline t) override { return Orig->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return Orig->SetWriteDeadline(t); }
  net::Addr LocalAddr() const override { return PseudoLocalAddr; }
  net::Addr RemoteAddr() const override { return PseudoRemoteAddr; }
  Executor GetExecutor() const override { return ex_; }

  // Must stay declared above ex_, which is initialised from it: members are initialised in
  // declaration order, not in the order of the initialiser list.
  const quic::StreamPtr Orig;
  const net::Addr PseudoLocalAddr;
  const net::Addr PseudoRemoteAddr;
  // True from the start when the dial has already read the server's answer. Otherwise it turns
  // true once an accepting answer has been parsed.
  bool Established;

 private:
  Task<IoResult> ReadHere(std::span<uint8_t> p) {
    if (!Established) {
      // The answer precedes the payload on the same stream, so it has to be consumed first or its
      // bytes would be handed to the caller as data.
      Error err = co_await response_.Read(*Orig);
      if (err) {
        (void)Orig->Close();  // the request failed
        co_return IoResult{0, err};
      }
      auto resp = ParseServerResponse(response_.Bytes());
      if (!resp.ok()) {
        (void)Orig->Close();  // the request failed
        co_return IoResult{0, resp.error()};
      }
      if (!resp->OK) {
        (void)Orig->Close();  // the request failed
        co_return IoResult{0, Error::New("connection rejected: " + resp->Message)};
      }
      Established = true;
    }
    co_return co_await Orig->Read(p);
  }

  const Executor ex_;
  RecordReader response_{ServerResponseSize};
};

}  // namespace

// Tries the message whole and splits it only when the connection says it is too large, using the
// limit reported by that attempt. Other errors are returned unchanged.
Error SendUDPMessage(quic::Connection& conn, udpMessage msg) {
  auto whole = EncodeUDPMessage(msg);
  if (!whole.ok()) return whole.error();
  uint64_t limit = 0;
  Error err = conn.SendDatagram(whole->Bytes(), &limit);
  if (!err.Is(quic::ErrDatagramTooLarge)) return err;
  // Set before the split so that the pieces can share one number. With FastRandN giving 0 to
  // 65534, the result is 1 to 65535, which fits 16 bits and avoids 0.
  msg.MsgID = static_cast<uint16_t>(core::utils::FastRandN(65535) + 1);
  std::vector<udpMessage> frags = fragUDPMessage(msg, static_cast<size_t>(limit));
  if (frags.empty()) return err;  // cannot be cut to fit: the too-large error stands
  // Stops at the first failure. Pieces already sent are not recalled, so an error here can mean
  // that part of the message has left.
  for (const udpMessage& f : frags) {
    auto b = EncodeUDPMessage(f);
    if (!b.ok()) return b.error();
    Error e = conn.SendDatagram(b->Bytes());
    if (e) return e;
  }
  return Error();
}

// Shared by the session table, which feeds the queue, and the quicPktConn that drains it. The
// closed event is separate from the queue, so ending a session wakes a waiting reader without
// discarding queued messages.
struct Client::Session {
  tunnel::BoundedQueue<udpMessage> queue{kUDPSessionQueueSize};
  Event closed;
};

// One UDP session as its user sees it. It can end from either side: Close shuts the stream, which
// makes the read in Hold fail, and a stream ended by the server makes Hold call Close. Close can
// therefore run twice, which CloseFunc and the stream wrapper both tolerate. Inside this class the
// name Session means the QUIC connection, so the queue type has to be written Client::Session.
class Client::quicPktConn final : public UDPConn, public std::enable_shared_from_this<quicPktConn> {
 public:
  quicPktConn(ClientPtr client, quic::ConnectionPtr session, quic::StreamPtr stream,
              std::shared_ptr<SessionTable> table, uint32_t id, std::shared_ptr<Client::Session> queue)
      : client_(std::move(client)),
        Session(std::move(session)),
        Stream(std::move(stream)),
        table_(std::move(table)),
        UDPSessionID(id),
        MsgCh(std::move(queue)),
        ex_(Session->GetExecutor()) {}

  // Reads the stream until it fails, then ends the session.
  Task<void> Hold() {
    // Bytes read here are thrown away; the reads serve only to notice the end of the stream.
    std::vector<uint8_t> buf(1024);
    for (;;) {
      IoResult r = co_await Stream->Read(buf);
      if (r.err) break;
    }
    (void)Close();  // the stream ended: so does the session
  }

  Error Close() override {
    // Comes first so that the session leaves the table and its reader wakes whatever the stream's
    // own close returns.
    CloseFunc();
    return Stream->Close();
  }
  net::Addr LocalAddr() const override { return Session->LocalAddr(); }
  Task<UDPReadResult> ReadFrom() override {
    using namespace asio::experimental::awaitable_operators;
    // The queue is tried before the closed flag, so messages that arrived before the end are still
    // handed out, one per call, and ErrHysteriaClosed follows once it is empty.
    std::optional<udpMessage> m = MsgCh->queue.TryReceive();
    if (!m && !MsgCh->closed.IsSet()) {
      auto recv = MsgCh->queue.Receive();
      auto stop = MsgCh->closed.Wait();
      // Whichever finishes first cancels the other. Index 0 is the receive; if the closed event
      // wins, m stays empty and the read reports the end.
      auto got = co_await (std::move(recv) || std::move(stop));
      if (got.index() == 0) m = std::move(std::get<0>(got));
    }
    if (!m) co_return UDPReadResult{{}, {}, ErrHysteriaClosed};
    co_return UDPReadResult{std::move(m->Data), JoinHostPort(m->Host, m->Port), {}};
  }
  Error SetDeadline(net::Deadline t) override { return Stream->SetDeadline(t); }
  Error SetReadDeadline(net::Deadline t) override { return Stream->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return Stream->SetWriteDeadline(t); }

  Task<Error> WriteTo(std::span<const uint8_t> p, std::string addr) override {
    auto hp = utils::SplitHostPort(addr);
    if (!hp.ok()) co_return hp.error();
    udpMessage msg;
    msg.SessionID = UDPSessionID;
    msg.Host = std::move(hp->host);
    msg.Port = hp->port;
    // The payload is copied so that the message owns its bytes when it moves to the connection's
    // executor.
    msg.Data.assign(p.begin(), p.end());
    auto t = Send(std::move(msg), Session);
    co_return co_await OnExecutor(ex_, std::move(t));
  }

 private:
  // On the connection's executor.
  static Task<Error> Send(udpMessage msg, quic::ConnectionPtr conn) { co_return SendUDPMessage(*conn, std::move(msg)); }

  // Takes the session out of its table at most once; the call that removes it also wakes the
  // reader.
  void CloseFunc() {
    std::shared_ptr<Client::Session> q;
    {
      std::unique_lock lk(client_->udpSessionMutex_);
      auto it = table_->find(UDPSessionID);
      // Finding the number is not enough: DialUDP overwrites an existing entry, so the same number
      // may now belong to a newer session. Comparing the queue keeps a late Close of the old one
      // from ending the new one.
      if (it == table_->end() || it->second != MsgCh) return;
      q = std::move(it->second);
      table_->erase(it);
    }
    // Set after the lock is released, so waking the reader does not happen while the table is
    // locked.
    q->closed.Set();
  }

  const ClientPtr client_;

 public:
  const quic::ConnectionPtr Session;
  const quic::StreamPtr Stream;

 private:
  // The table this session was entered in, which need not be the client's current one after a
  // reconnect. Removal goes through this pointer, so an old session numbered 5 cannot erase number
  // 5 of the new connection. The client's udpSessionMutex_ guards old and new tables alike.
  const std::shared_ptr<SessionTable> table_;

 public:
  const uint32_t UDPSessionID;
  const std::shared_ptr<Client::Session> MsgCh;

 private:
  const Executor ex_;
};

// Only stores its settings; the first dial makes the connection. The session table exists from the
// start because SessionCount follows the pointer without a null check.
Client::Client(Private, transport::ClientTransport transport, std::string serverAddr, std::string serverPorts,
               std::string protocol, uint64_t sendBPS, uint64_t recvBPS, std::vector<uint8_t> auth,
               CongestionFactory congestionFactory, obfs::ObfuscatorPtr obfuscator,
               std::shared_ptr<const tls::Config> tlsConfig, quic::Config quicConfig,
               TimeSource::Duration hopInterval, bool fastOpen)
    : transport_(std::move(transport)),
      serverAddr_(std::move(serverAddr)),
      serverPorts_(std::move(serverPorts)),
      protocol_(std::move(protocol)),
      sendBPS_(sendBPS),
      recvBPS_(recvBPS),
      auth_(std::move(auth)),
      congestionFactory_(std::move(congestionFactory)),
      obfuscator_(std::move(obfuscator)),
      tlsConfig_(std::move(tlsConfig)),
      quicConfig_(std::move(quicConfig)),
      udpSessionMap_(std::make_shared<SessionTable>()),
      hopInterval_(hopInterval),
      fastOpen_(fastOpen) {}

ClientPtr NewClient(transport::ClientTransport transport, std::string serverAddr, std::string serverPorts,
                    std::string protocol, uint64_t sendBPS, uint64_t recvBPS, std::vector<uint8_t> auth,
                    CongestionFactory congestionFactory, obfs::ObfuscatorPtr obfuscator,
                    std::shared_ptr<const tls::Config> tlsConfig, quic::Config quicConfig,
                    TimeSource::Duration hopInterval, bool fastOpen) {
  return std::make_shared<Client>(Client::Private{}, std::move(transport), std::move(serverAddr),
                                  std::move(serverPorts), std::move(protocol), sendBPS, recvBPS, std::move(auth),
                                  std::move(congestionFactory), std::move(obfuscator), std::move(tlsConfig),
                                  std::move(quicConfig), hopInterval, fastOpen);
}

// Sends the client's rates and auth data, then reads a single hello. A refusal is returned as a
// value with OK false, not as an error, so that handshake can close with a different code for it.
Task<Result<serverHello>> Client::handleControlStream(quic::ConnectionPtr conn, quic::StreamPtr stream) {
  const auto hello_bytes = EncodeClientHello(clientHello{{sendBPS_, recvBPS_}, auth_});
  Error err = co_await WriteAll(*stream, hello_bytes);
  if (err) co_return err;
  RecordReader reader(ServerHelloSize);
  err = co_await reader.Read(*stream);
  if (err) co_return err;
  auto hello = ParseServerHello(reader.Bytes());
  if (!hello.ok()) co_return hello.error();
  // The controller is built from the rate in the server's hello, not from the client's own
  // sendBPS_, and only after the server has accepted.
  if (hello->OK && congestionFactory_) conn->SetCongestionControl(congestionFactory_(hello->Rate.RecvBPS));
  // The control stream stays open, unused from here on.
  co_return hello;
}

// On the connection's executor: the control stream and its exchange.
Task<Error> Client::handshake(quic::ConnectionPtr conn) {
  // The time limit covers the opening of the stream; cancel() releases it as soon as that call
  // returns, whatever the outcome.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kControlStreamTimeout, conn->GetExecutor());
  auto stream = co_await conn->OpenStreamSync(ctx);
  cancel();
  if (!stream.ok()) {
    conn->CloseWithError(kCloseErrorCodeProtocol, "protocol error");
    co_return stream.error();
  }
  auto hello = co_await handleControlStream(conn, *stream);
  // Each failure path closes the connection before returning, which lets connectToServer simply
  // drop its reference.
  if (!hello.ok()) {
    conn->CloseWithError(kCloseErrorCodeProtocol, "protocol error");
    co_return hello.error();
  }
  if (!hello->OK) {
    conn->CloseWithError(kCloseErrorCodeAuth, "auth error");
    co_return Error::New("auth error: " + hello->Message);
  }
  co_return Error();
}

// Runs with reconnectMutex_ held by openStreamWithReconnect. The new connection is stored only
// after its handshake succeeds, so a failed attempt leaves quicSession_ and the session table as
// they were.
Task<Error> Client::connectToServer(utils::PacketDialerPtr dialer) {
  auto dialed = co_await transport_.QUICDial(protocol_, serverAddr_, serverPorts_, tlsConfig_, quicConfig_,
                                             obfuscator_, hopInterval_, dialer);
  if (!dialed.ok()) co_return dialed.error();
  quic::ConnectionPtr conn = *dialed;
  const Executor ex = conn->GetExecutor();
  auto t = handshake(conn);
  Error err = co_await OnExecutor(ex, std::move(t));
  if (err) co_return err;
  {
    std::unique_lock lk(udpSessionMutex_);
    // A fresh table is installed instead of clearing the old one, because sessions of the earlier
    // connection still hold theirs and must find their entries on closing. It must be in place
    // before the receive loop starts, or the first datagrams would be looked up among the old
    // sessions.
    udpSessionMap_ = std::make_shared<SessionTable>();
  }
  // The task holds references to the client and the connection, keeping both alive until receiving
  // fails.
  tasks_.SpawnFn(ex, [self = shared_from_this(), conn]() -> Task<void> { co_await self->handleMessage(conn); });
  // The old pointer is carried out of the locked block so that closing it does not run under
  // conn_mu_. Its streams end with it, which makes each Hold on them finish and close its session.
  quic::ConnectionPtr old;
  {
    std::lock_guard lk(conn_mu_);
    old = std::exchange(quicSession_, conn);
  }
  // A replaced connection is closed, not left with its socket and tasks.
  if (old) old->CloseWithError(kCloseErrorCodeGeneric, "");
  co_return Error();
}

Task<void> Client::handleMessage(quic::ConnectionPtr conn) {
  for (;;) {
    auto d = co_await conn->ReceiveDatagram(nullptr);
    if (!d.ok()) co_return;  // the connection has ended: sessions end through their streams
    auto m = ParseUDPMessage(*d);
    // A datagram that does not parse is skipped; only a failed receive ends the loop.
    if (!m.ok()) continue;
    Deliver(std::move(*m));
  }
}

// Feeds one message to the defragmenter and queues the result once it is whole. The two locks are
// taken one after the other, never nested, and the queue is used with neither held.
void Client::Deliver(udpMessage m) {
  std::optional<udpMessage> whole;
  {
    std::lock_guard lk(defragMu_);
    // The defragmenter keeps state between calls, and during a reconnect the loops of the old and
    // new connections can overlap, so access to it is serialised.
    whole = udpDefragger_.Feed(std::move(m));
  }
  if (!whole) return;
  std::shared_ptr<Session> q;
  {
    std::shared_lock lk(udpSessionMutex_);
    auto it = udpSessionMap_->find(whole->SessionID);
    if (it == udpSessionMap_->end()) return;
    q = it->second;
  }
  // The pointer was copied out of the table, so the session may have been closed since the lookup;
  // its message is then dropped.
  if (q->closed.IsSet()) return;
  (void)q->queue.TrySend(*whole);  // a full queue drops it
}

// Dials queue on the mutex here, so when a connection has died the first one replaces it and those
// behind it find the new one instead of each reconnecting. The lock covers opening the stream, not
// the request that follows.
Task<Result<Client::Opened>> Client::openStreamWithReconnect(utils::PacketDialerPtr dialer) {
  auto guard = co_await reconnectMutex_.ScopedLock();
  if (!guard.Owns()) co_return Error::FromCode(std::make_error_code(std::errc::operation_canceled));
  if (closed_) co_return ErrHysteriaClosed;
  // The connection is a parameter, not a capture, so the coroutine's own frame keeps it alive. The
  // body runs later, on the connection's executor.
  auto open = [](quic::ConnectionPtr c) -> Task<Result<quic::StreamPtr>> {
    auto s = c->OpenStream();
    if (!s.ok()) co_return s.error();
    co_return quic::StreamPtr(std::make_shared<wrappedQUICStream>(*s, c->GetExecutor()));
  };
  if (!quicSession_) {
    Error err = co_await connectToServer(dialer);
    if (err) co_return err;
  }
  quic::ConnectionPtr conn = quicSession_;
  Executor ex = conn->GetExecutor();
  auto first = open(conn);
  auto s = co_await OnExecutor(ex, std::move(first));
  if (s.ok()) co_return Opened{conn, *s};
  if (quic::IsTemporary(s.error())) co_return s.error();  // at the stream limit: no reconnect
  // There is one reconnect at most: if the new connection also refuses a stream, that error goes
  // back to the caller.
  Error err = co_await connectToServer(dialer);
  if (err) co_return err;
  conn = quicSession_;
  ex = conn->GetExecutor();
  auto second = open(conn);
  s = co_await OnExecutor(ex, std::move(second));
  if (!s.ok()) co_return s.error();
  co_return Opened{conn, *s};
}

// Takes the connection and stream by value, which keeps both alive across the waits. On failure it
// closes only this stream, as other dials share the connection.
Task<Result<net::ConnPtr>> Client::tcpRequest(Opened o, std::string host, uint16_t port) {
  const auto request = EncodeClientRequest(clientRequest{false, std::move(host), port});
  Error err = co_await WriteAll(*o.stream, request);
  if (err) {
    (void)o.stream->Close();  // the request failed
    co_return err;
  }
  if (!fastOpen_) {
    RecordReader reader(ServerResponseSize);
    err = co_await reader.Read(*o.stream);
    // A read error is folded into the result, so a failed read and an unparsable answer leave
    // through the same branch.
    auto resp = err ? Result<serverResponse>(err) : ParseServerResponse(reader.Bytes());
    if (!resp.ok()) {
      (void)o.stream->Close();  // the request failed
      co_return resp.error();
    }
    if (!resp->OK) {
      (void)o.stream->Close();  // refused
      co_return Error::New("connection rejected: " + resp->Message);
    }
  }
  // The last argument is false with fast open, which makes the first Read on the returned
  // connection wait for the answer and report a refusal there.
  co_return net::ConnPtr(std::make_shared<quicConn>(o.stream, o.conn->LocalAddr(), o.conn->RemoteAddr(), !fastOpen_));
}

Task<Result<net::ConnPtr>> Client::DialTCP(std::string addr, utils::PacketDialerPtr dialer) {
  auto hp = utils::SplitHostPort(addr);
  if (!hp.ok()) co_return hp.error();
  auto opened = co_await openStreamWithReconnect(dialer);
  if (!opened.ok()) co_return opened.error();
  // Fetched before *opened is moved into the request, after which its conn pointer must not be
  // used.
  const Executor ex = opened->conn->GetExecutor();
  auto t = tcpRequest(std::move(*opened), std::move(hp->host), hp->port);
  co_return co_await OnExecutor(ex, std::move(t));
}

// Waits for the answer even when fast open is on, since the session number it returns is needed to
// route datagrams. On success the stream is left open, because its end is the end of the session.
Task<Result<uint32_t>> Client::udpRequest(Opened o) {
  // No destination is named here: each UDP message carries its own host and port.
  const auto request = EncodeClientRequest(clientRequest{true, "", 0});
  Error err = co_await WriteAll(*o.stream, request);
  if (err) {
    (void)o.stream->Close();  // the request failed
    co_return err;
  }
  RecordReader reader(ServerResponseSize);
  err = co_await reader.Read(*o.stream);
  auto resp = err ? Result<serverResponse>(err) : ParseServerResponse(reader.Bytes());
  if (!resp.ok()) {
    (void)o.stream->Close();  // the request failed
    co_return resp.error();
  }
  if (!resp->OK) {
    (void)o.stream->Close();  // refused
    co_return Error::New("connection rejected: " + resp->Message);
  }
  co_return resp->UDPSessionID;
}

Task<Result<UDPConnPtr>> Client::DialUDP(utils::PacketDialerPtr dialer) {
  auto opened = co_await openStreamWithReconnect(dialer);
  if (!opened.ok()) co_return opened.error();
  Opened o = std::move(*opened);
  const Executor ex = o.conn->GetExecutor();
  // Passed as a copy, because the connection and stream in o are needed again to build the session
  // object.
  auto t = udpRequest(o);
  auto id = co_await OnExecutor(ex, std::move(t));
  if (!id.ok()) co_return id.error();
  auto queue = std::make_shared<Session>();
  std::shared_ptr<SessionTable> table;
  {
    // The entry is made before the session is handed to the caller, so a reply to its very first
    // message finds a queue.
    std::unique_lock lk(udpSessionMutex_);
    table = udpSessionMap_;
    (*table)[*id] = queue;
  }
  auto pc = std::make_shared<quicPktConn>(shared_from_this(), o.conn, o.stream, table, *id, queue);
  // The running task keeps the session object alive until its stream ends, even if the caller lets
  // go of it.
  tasks_.SpawnFn(ex, [pc]() -> Task<void> { co_await pc->Hold(); });
  co_return UDPConnPtr(pc);
}

// Waits its turn on the reconnect mutex, so a dial that is opening a stream or reconnecting
// finishes that first. Dials that get the mutex later see closed_ and return ErrHysteriaClosed
// instead of connecting again.
Task<Error> Client::Close() {
  auto guard = co_await reconnectMutex_.ScopedLock();
  if (!guard.Owns()) co_return Error::FromCode(std::make_error_code(std::errc::operation_canceled));
  if (quicSession_) quicSession_->CloseWithError(kCloseErrorCodeGeneric, "");
  closed_ = true;
  co_return Error();
}

// Uses conn_mu_ and not the reconnect mutex, so it does not wait for a reconnect in progress. It
// returns null before the first successful connect, and still returns the last connection after
// Close.
quic::ConnectionPtr Client::CurrentConnection() {
  std::lock_guard lk(conn_mu_);
  return quicSession_;
}

// Counts the current table only; sessions left over from a replaced connection are in their own
// table and are not included.
size_t Client::SessionCount() {
  std::shared_lock lk(udpSessionMutex_);
  return udpSessionMap_->size();
}

}  // namespace core::transport::hysteria
