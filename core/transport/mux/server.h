// The multiplex server: serves one underlying connection that a client
// opened to the reserved destination (client.h). It reads the session
// preamble, undoes the padding when the client asked for it, runs the smux,
// yamux or h2mux server half (session.h) and, for every stream, reads its
// request and answers the status; the stream then goes to the handler as a
// TCP connection or as a UDP flow to the request's destination.
//
// The status is success once the request is read: whether the destination
// can be reached shows in the stream itself (it ends).
#pragma once

#include <functional>

#include "core/common/context.h"
#include "core/common/net/conn.h"
#include "core/common/socks5_addr.h"
#include "core/transport/mux/session.h"

namespace core::transport::mux {

struct ServerHandler {
  // Each keeps the stream's task for as long as it uses the stream.
  std::function<Task<Error>(net::ConnPtr stream, socks5::Addr destination)> NewConnection;
  std::function<Task<Error>(net::PacketConnPtr flow, socks5::Addr destination)> NewPacketConnection;
  // A stream that ended with an error (optional).
  std::function<void(const Error&)> NewError;
};

// Serves conn until its session ends and every stream's handler has
// returned; conn is closed on the way out. Returns the reason the session
// could not start (a bad preamble), else nil. When the calling task is
// cancelled the streams are cancelled too and waited for.
Task<Error> Serve(net::ConnPtr conn, ServerHandler handler, SessionOptions options = {});

// The server side of a UDP stream whose request was read: datagrams carry
// their addresses when packet_addr is set, else they all go to (and come
// from) destination.
net::PacketConnPtr NewServerPacketConn(net::ConnPtr stream, bool packet_addr, socks5::Addr destination);

}  // namespace core::transport::mux
