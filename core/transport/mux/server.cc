/*
 * Runs the accepting end of a multiplexed connection. Serve reads the session preamble, picks the
 * session type and the padding from it, and spawns an accept loop that gives each stream a
 * ServeStream task. That task reads the stream's request, sends a success status and passes the
 * stream to the caller's handler, wrapped in a ServerPacketConn for UDP. The tasks use the handler
 * by reference, which holds because Serve joins them before it returns.
 */
#include "core/transport/mux/server.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/common/net/full_reader.h"
#include "core/common/net/wrapper.h"
#include "core/common/task_group.h"
#include "core/transport/mux/padding.h"
#include "core/transport/mux/request.h"

namespace core::transport::mux {

namespace {

// Reads a prefix-parsed piece exactly: parse says how many bytes it still
// needs, so nothing past the piece is taken from the stream.
template <class Parse>
Task<Error> ReadPiece(net::Conn& c, std::vector<uint8_t>& buf, Parse parse) {
  // Callers pass an empty buf and parse it again afterwards to get the value. A plain EOF is kept
  // when buf held nothing yet; once bytes were taken the piece is cut, so it becomes
  // ErrUnexpectedEOF.
  for (;;) {
    auto p = parse(std::span<const uint8_t>(buf));
    if (p.err) co_return p.err;
    if (p.need == 0) co_return Error();
    const size_t at = buf.size();
    buf.resize(at + p.need);
    Error e = co_await net::ReadFull(c, std::span(buf).subspan(at));
    if (e) co_return e.Is(ErrEOF) && at > 0 ? ErrUnexpectedEOF : e;
  }
}

class ServerPacketConn final : public net::StreamPacketConn {
 public:
  // in_ and out_ are reused between calls, so at most one ReadFrom and one WriteTo may run at a
  // time.
  ServerPacketConn(net::ConnPtr stream, bool packet_addr, socks5::Addr dest)
      : StreamPacketConn(std::move(stream)), packet_addr_(packet_addr), dest_(dest) {}

  Task<net::PacketResult> ReadFrom(std::span<uint8_t> p) override {
    if (err_) co_return net::PacketResult{0, {}, err_};
    in_.clear();
    Error e = co_await ReadPiece(*stream_, in_, [this](std::span<const uint8_t> b) {
      return ParseDatagram(b, packet_addr_);
    });
    if (e) {
      // A client ends a UDP flow by resetting its stream: a normal end.
      if (e.Is(ErrStreamReset)) e = ErrEOF;
      // A cut datagram cannot be resumed at a boundary: the flow is over.
      if (!e.Timeout()) err_ = e;
      co_return net::PacketResult{0, {}, e};
    }
    const DatagramPrefix d = ParseDatagram(in_, packet_addr_);
    // A payload larger than p is cut and the rest is lost, since the next call clears in_: 1500
    // bytes read into a 1000-byte buffer give 1000.
    const size_t n = std::min(p.size(), d.payload.size());
    std::memcpy(p.data(), d.payload.data(), n);
    co_return net::PacketResult{n, NetOf(packet_addr_ ? d.addr : dest_), {}};
  }

  Task<IoResult> WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override {
    out_.clear();
    if (packet_addr_) {
      const socks5::Addr from = SocksOf(addr);
      if (Error e = AppendDatagram(out_, &from, p)) co_return IoResult{0, e};
    } else if (Error e = AppendDatagram(out_, nullptr, p)) {
      co_return IoResult{0, e};
    }
    IoResult r = co_await stream_->Write(out_);
    co_return IoResult{r.err ? 0 : p.size(), r.err};
  }

 private:
  const bool packet_addr_;
  const socks5::Addr dest_;
  std::vector<uint8_t> in_, out_;
  Error err_;
};

// The status goes out before the handler runs, so that the handler's own bytes follow it. A failed
// status write ends the stream without a call to NewError.
Task<void> ServeStream(net::ConnPtr stream, const ServerHandler& handler) {
  std::vector<uint8_t> buf;
  Error err = co_await ReadPiece(*stream, buf, ParseStreamRequest);
  if (err) {
    (void)stream->Close();
    if (handler.NewError) handler.NewError(Error::Wrap("mux: read stream request: %w", err));
    co_return;
  }
  const StreamRequest req = ParseStreamRequest(buf).request;
  std::vector<uint8_t> status;
  AppendStatus(status, "");
  IoResult w = co_await stream->Write(status);
  if (w.err) {
    (void)stream->Close();
    co_return;
  }
  if (!req.udp) {
    err = co_await handler.NewConnection(stream, req.destination);
  } else {
    err = co_await handler.NewPacketConnection(NewServerPacketConn(stream, req.packet_addr, req.destination),
                                               req.destination);
  }
  (void)stream->Close();  // the handler is done with it
  if (err && handler.NewError) handler.NewError(err);
}

}  // namespace

net::PacketConnPtr NewServerPacketConn(net::ConnPtr stream, bool packet_addr, socks5::Addr destination) {
  return std::make_shared<ServerPacketConn>(std::move(stream), packet_addr, destination);
}

Task<Error> Serve(net::ConnPtr conn, ServerHandler handler, SessionOptions options) {
  std::vector<uint8_t> pre;
  Error err = co_await ReadPiece(*conn, pre, ParseSessionRequest);
  if (err) {
    (void)conn->Close();
    co_return Error::Wrap("mux: read session request: %w", err);
  }
  const SessionRequest req = ParseSessionRequest(pre).request;
  // The padding wrapper starts only after the preamble, which was read from conn directly.
  net::ConnPtr c = req.padding ? std::make_shared<PaddingConn>(conn) : conn;
  // The session's tasks, its accept loop and one task per stream: all end
  // before this returns.
  TaskGroup tasks("mux server");
  SessionPtr session;
  if (req.protocol == Protocol::kH2Mux) {
    session = NewH2MuxServerSession(c);
  } else {
    const Framing framing = req.protocol == Protocol::kSmux ? Framing::kSmux : Framing::kYamux;
    session = NewFramedSession(c, framing, false, tasks, options);
  }
  const Executor ex = c->GetExecutor();
  // A failed Accept ends the loop, and the guard's destructor then closes the session. That close
  // lets a framed session's loops return; they belong to tasks, so the join below would otherwise
  // keep waiting for them.
  tasks.SpawnFn(ex, [session, ex, &tasks, &handler]() -> Task<void> {
    struct CloseOnExit {
      Session& s;
      ~CloseOnExit() { s.Close(); }  // cancelled or failed: the streams end with it
    } close_on_exit{*session};
    for (;;) {
      Result<net::ConnPtr> s = co_await session->Accept();
      if (!s.ok()) break;
      net::ConnPtr stream = *s;
      tasks.SpawnFn(ex, [stream, &handler]() -> Task<void> { co_await ServeStream(stream, handler); });
    }
  });
  co_await tasks.JoinOrCancel();
  co_await session->Shutdown();  // the h2mux session's own tasks
  (void)conn->Close();
  co_return Error();
}

}  // namespace core::transport::mux
