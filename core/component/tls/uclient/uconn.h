// UConn: a TLS 1.3 or 1.2 client connection that sends a browser preset's
// ClientHello, as a net::Conn over any upstream stream.
//
// Life of a connection:
//   auto c = UClient(tcp, config, HelloChrome_106);   // nothing sent yet
//   c->BuildHandshakeState(); edit c->State().Hello;  // optional (REALITY)
//   co_await c->HandshakeContext(ctx);                // or the first Read/Write
//   co_await c->Read(...) / c->Write(...);
//
// Threading follows net::Conn: everything but Close runs on the upstream's
// executor; one Read and one Write may be pending together. Both may drive
// the handshake; the second waits for the first and gets its result.
//
// Writes encrypt into 16 KiB records and send every record built for one
// call (up to 64 KiB of plaintext) in a single upstream write; a write that
// fails half-way breaks the write side for good. Reads decrypt one record at
// a time in place; an interrupted read (deadline, cancellation) keeps every
// byte already received, so the next Read resumes where it stopped.
//
// Ends: the server's close_notify gives ErrEOF; the upstream ending at a
// record boundary too, in the middle of a record ErrUnexpectedEOF. CloseWrite
// sends close_notify (the server reads EOF, this side may still read). Close
// closes the upstream at once, without close_notify: it may be called from
// any thread, where no write can be awaited.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "core/common/context.h"
#include "core/common/net/wrapper.h"
#include "core/common/sync.h"
#include "core/common/task_group.h"
#include "core/component/tls/uclient/engine.h"

namespace core::tls::uclient {

class UConn final : public net::WrapperConn, public std::enable_shared_from_this<UConn> {
 public:
  struct Private {};
  UConn(Private, net::ConnPtr up, Config config, ClientHelloID id);

  // --- before the handshake ---

  // Builds the ClientHello and its key shares without sending anything; a
  // second call marshals the edited State().Hello fields again. See Engine.
  Error BuildHandshakeState() { return engine_.BuildHandshakeState(); }
  // The ClientHello (fields and raw bytes, editable until the handshake
  // starts) and the private keys of its key shares.
  HandshakeState& State() { return engine_.State(); }
  const ClientHelloID& HelloID() const { return engine_.HelloID(); }

  // Runs the handshake once; every later call returns the first result.
  // With a context, the handshake fails with the context's error when the
  // context ends first (the pending upstream operation is cancelled, the
  // upstream stays open: its owner decides). Handshake() has no bound of
  // its own beyond the upstream's deadlines.
  Task<Error> Handshake();
  Task<Error> HandshakeContext(ContextPtr ctx);
  // The handshake with the ALPN list forced to exactly "http/1.1" (set in
  // the preset's ALPN extension, or appended when the preset has none).
  Task<Error> WebsocketHandshake();

  // --- after the handshake ---

  // Version, cipher suite, ALPN protocol, ALPS and server name.
  ConnectionState ConnState() const { return engine_.ConnState(); }
  // The server's chain as received, leaf first.
  const CertChain& PeerCertificates() const { return engine_.PeerCertificates(); }

  // --- net::Conn ---
  Task<IoResult> Read(std::span<uint8_t> p) override;
  Task<IoResult> Write(std::span<const uint8_t> p) override;
  bool SupportsCloseWrite() const override { return true; }
  // Queues close_notify and sends it on a task of its own; fails before the
  // handshake has completed. Later writes fail.
  Error CloseWrite() override;
  // Ends a close_notify flush still under way, then closes the upstream.
  Error Close() override;
  // For a layer that takes the stream over below TLS: plaintext decrypted
  // but not yet read, then bytes received but not yet decrypted (whole or
  // partial records).
  net::Leftover TakeLeftover() override;

 private:
  Task<Error> RunHandshake();
  // Sends everything the engine has queued, in order; one sender at a time.
  Task<Error> Flush();
  Task<Error> FlushLocked();
  // One upstream read into the engine's input.
  Task<Error> Fill();

  Engine engine_;
  AsyncMutex handshake_mu_;
  bool handshake_done_ = false;
  Error handshake_err_;
  AsyncMutex write_mu_;
  std::vector<uint8_t> wbuf_;  // the batch being written; trades storage with the engine
  Error write_err_;            // sticky: a record may have been cut
  Error read_err_;             // sticky: a protocol failure or the end
  bool upstream_ended_ = false;
  TaskGroup tasks_{"uclient conn"};  // the close_notify flush after CloseWrite; cancelled by Close
};

// A client connection over conn that has not shaken hands yet. Only the
// settings of Config are used (root pool, server name, verification switch
// and callback; tickets are always off); the ALPN list is the preset's.
std::shared_ptr<UConn> UClient(net::ConnPtr conn, Config config, ClientHelloID id);

}  // namespace core::tls::uclient
