// The standard TLS 1.2/1.3 engine as a stream wrapper: OpenSSL runs behind
// this header, fed by our own coroutine reads and writes of the upstream
// connection, so TLS runs over a socket or over any other layer.
//
// Life of a connection: Client()/Server() wrap a connected upstream;
// Handshake() runs the handshake (the first Read or Write runs it otherwise);
// Read/Write move application data; CloseWrite sends close_notify and
// half-closes the upstream; AsyncClose sends close_notify after a write
// under way (bounded) and closes the upstream; Close does the same, at once
// when no write is under way, else in a task of its own.
//
// OpenSSL never reads ahead: it is given whole records only, one record
// per application-data read, so the bytes received but not yet decrypted stay
// here, as does the plaintext decrypted but not yet handed out. A layer that
// leaves TLS for the raw stream (Upstream()) takes both with TakeLeftover and
// reads this connection no more.
//
// Costs: up to 64 KiB of plaintext is encrypted per SSL_write (four records
// in a row) and leaves in upstream writes of whole records, at most 64 KiB
// each (what a socket takes per call), so the peer's reads end on record
// boundaries; one Read decrypts every whole record already received, up to
// the caller's buffer. Buffers come from the pool and go back while idle; only a
// connection writing 64 KiB chunks keeps its larger output buffer between
// writes. Nothing is allocated per record on our side.
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "core/common/context.h"
#include "core/common/net/wrapper.h"
#include "core/common/sync.h"
#include "core/common/task_group.h"
#include "core/component/tls/config.h"

struct ssl_st;  // SSL

namespace core::tls {

struct ConnectionState {
  uint16_t Version = 0;      // VersionTLS12 or VersionTLS13
  uint16_t CipherSuite = 0;  // IANA code
  bool HandshakeComplete = false;
  std::string NegotiatedProtocol;  // ALPN; empty when none
  std::string ServerName;          // SNI sent (client) or received (server)
};

// Returned by Write after CloseWrite.
extern const Error ErrShutdown;  // "tls: protocol is shutdown"

class Conn final : public net::WrapperConn, public std::enable_shared_from_this<Conn> {
 public:
  // The connection starts without a handshake. config must stay unchanged
  // while connections use it.
  static std::shared_ptr<Conn> Client(net::ConnPtr upstream, std::shared_ptr<const Config> config);
  static std::shared_ptr<Conn> Server(net::ConnPtr upstream, std::shared_ptr<const Config> config);
  ~Conn() override;

  // Runs the handshake once; later calls (and concurrent ones) return its
  // result. A failed handshake has sent its alert and fails every later
  // Read and Write the same way.
  Task<Error> Handshake();
  // Handshake that closes the connection when ctx ends first; the error is
  // then the context's.
  Task<Error> HandshakeContext(ContextPtr ctx);
  ConnectionState State() const;

  Task<IoResult> Read(std::span<uint8_t> p) override;
  // At once while Read has something without new input (the handshake to
  // run, an error, whole records or decrypted bytes held here); else waits
  // for the upstream.
  Task<Error> WaitReadable() override;
  Task<IoResult> Write(std::span<const uint8_t> p) override;
  Error Close() override;
  Task<Error> AsyncClose() override;
  // Sends close_notify, then half-closes the upstream when it can; the peer
  // reads end of stream and this side may still read. Call it on the
  // connection's executor after the handshake.
  bool SupportsCloseWrite() const override { return true; }
  Error CloseWrite() override;

  // Plaintext decrypted but not yet returned by Read, then the bytes read
  // from the upstream but not yet decrypted (whole and partial records).
  net::Leftover TakeLeftover() override;

 private:
  struct Private {};

 public:
  Conn(Private, net::ConnPtr upstream, std::shared_ptr<const Config> config, bool server);

 private:
  friend struct ConnAccess;
  Task<Error> RunHandshake();
  Task<Error> FillRaw();
  Task<Error> Flush();
  Task<Error> FlushLocked();  // with write_mu_ held
  // close_notify after the write under way, then the upstream's close.
  Task<Error> CloseSteps();
  // Returns the emptied output buffer: a bulk one is kept for the next bulk
  // write, a pooled one goes back to the pool.
  void ParkOut();
  void ScanRecords();
  void NoteThread() { owner_ = std::this_thread::get_id(); }
  Error SslError(int ret, const char* what);

  std::shared_ptr<const Config> config_;
  bool server_;
  ssl_st* ssl_ = nullptr;
  Error setup_err_;

  // Raw bytes from the upstream; the first `complete_` bytes are whole
  // records, the only bytes OpenSSL may read.
  pool::Buffer raw_;
  size_t complete_ = 0;
  Error record_err_;
  // Records OpenSSL produced, waiting to be written to the upstream.
  pool::Buffer out_;
  // Output room for a whole write chunk, kept while the connection writes
  // in bulk (a pooled buffer is too small for four records).
  pool::Buffer bulk_out_;
  AsyncMutex write_mu_;     // one upstream write of records at a time
  AsyncMutex write_op_mu_;  // a whole Write call, or the closing steps

  bool hs_started_ = false, hs_done_ = false;
  Error hs_err_;
  Event hs_event_;
  Error verify_err_;
  Error read_err_, write_err_;
  bool shutdown_sent_ = false;
  std::atomic<bool> closed_{false};
  std::atomic<bool> flushing_{false};  // the CloseWrite flush is running
  std::thread::id owner_;
  TaskGroup tasks_{"tls conn"};  // the close_notify flush after CloseWrite; joined by the closing steps
};

}  // namespace core::tls
