// A small HTTP/3 server for tests: nghttp3's server side on an early QUIC
// listener on 127.0.0.1. A handler decides per request: a status and body,
// closing the connection with an application code, or no answer at all.
// It records each request with whether it came before the handshake
// completed (0-RTT data).
#pragma once

#include <nghttp3/nghttp3.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/transport/quic/lossy_packet_conn.h"
#include "tests/quic_test_server/quic_test_server.h"

namespace core::test {

// Turns QUIC streams into HTTP/3 requests and handler replies back into stream bytes, with one
// shared Conn per connection. Serve opens the server's own streams, then accepts the client's and
// starts a Pump for each. Pump feeds what it reads to nghttp3, which calls OnHeader and OnEnd
// while it parses; OnEnd runs the handler and queues the response, and the Flush that follows
// writes it out. This work is spawned on the connection's executor, and Conn's maps have no lock
// of their own; only requests_, which tests read from outside, is guarded by mu_.
class H3Server {
 public:
  struct Request {
    std::string path;
    // In order of arrival, with pseudo-headers such as :path among them.
    std::vector<std::pair<std::string, std::string>> headers;
    bool early = false;  // came as 0-RTT data: before the handshake completed, on a connection that took 0-RTT
    int conn = 0;        // which connection, counted from 1
  };
  // close_code is looked at first, then silent; status and body count only when neither is set.
  struct Reply {
    int status = 200;
    std::vector<uint8_t> body;
    std::optional<uint64_t> close_code;  // close the connection with it instead of answering
    bool silent = false;                 // never answer
  };
  using Handler = std::function<Reply(const Request&)>;

  // Serves on a fresh port, or on port when given (a restart). With a
  // delay, every datagram it sends waits that long (a slow path).
  H3Server(std::shared_ptr<const tls::Config> tls, transport::quic::Config cfg, Handler handler, uint16_t port = 0,
           std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : handler_(std::move(handler)),
        listener_(
            std::move(tls), cfg, /*early=*/true,
            [this](transport::quic::ConnectionPtr qc, int index) { return Accepted(qc, index); }, port,
            [delay](net::PacketConnPtr pc) -> net::PacketConnPtr {
              if (delay.count() == 0) return pc;
              return std::make_shared<transport::quic::LossyPacketConn>(pc, 0.0, delay, 1);
            }) {}
  ~H3Server() { Stop(); }

  void Stop() { listener_.Stop(); }

  uint16_t Port() const { return listener_.Port(); }
  // A copy, so the caller can walk it while requests still arrive. A request appears once its
  // stream has ended, before its handler runs, so silent and closed ones are here too.
  std::vector<Request> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  int Connections() { return static_cast<int>(listener_.Conns().size()); }

 private:
  // Lives in Conn::states until the connection's state goes, because nghttp3 is given pointers
  // into body rather than a copy.
  struct StreamState {
    Request req;
    std::vector<uint8_t> body;
    size_t sent = 0;
  };
  // Held by shared_ptr in every coroutine that uses it: nghttp3 has only the raw pointer as its
  // user data, so the Conn must outlive each call into h3.
  struct Conn {
    H3Server* server = nullptr;
    transport::quic::ConnectionPtr qc;
    nghttp3_conn* h3 = nullptr;
    int index = 0;
    std::map<int64_t, transport::quic::StreamPtr> streams;
    std::map<int64_t, std::unique_ptr<StreamState>> states;
    AsyncMutex flush_mu;
    ~Conn() {
      if (h3) nghttp3_conn_del(h3);
    }
  };

  Task<void> Accepted(transport::quic::ConnectionPtr qc, int index) {
    auto conn = std::make_shared<Conn>();
    conn->server = this;
    conn->qc = qc;
    conn->index = index;
    co_await Serve(conn);
  }

  static int OnHeader(nghttp3_conn*, int64_t id, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t,
                      void* ud, void*) {
    auto* c = static_cast<Conn*>(ud);
    auto n = nghttp3_rcbuf_get_buf(name), v = nghttp3_rcbuf_get_buf(value);
    std::string ns(reinterpret_cast<const char*>(n.base), n.len), vs(reinterpret_cast<const char*>(v.base), v.len);
    auto& st = c->states[id];
    if (!st) st = std::make_unique<StreamState>();
    if (ns == ":path") st->req.path = vs;
    st->req.headers.emplace_back(ns, vs);
    return 0;
  }

  // Hands over the whole body at once, with the end flag set on the same call. A 100-byte body
  // gives one vector of 100 bytes and moves sent from 0 to 100; an empty body gives no vector,
  // just the end.
  static nghttp3_ssize ReadBody(nghttp3_conn*, int64_t id, nghttp3_vec* vec, size_t, uint32_t* flags, void* ud,
                                void*) {
    auto* c = static_cast<Conn*>(ud);
    StreamState& st = *c->states[id];
    *flags |= NGHTTP3_DATA_FLAG_EOF;
    if (st.sent == st.body.size()) return 0;
    vec[0].base = st.body.data() + st.sent;
    vec[0].len = st.body.size() - st.sent;
    st.sent = st.body.size();
    return 1;
  }

  static int OnEnd(nghttp3_conn* h3, int64_t id, void* ud, void*) {
    auto* c = static_cast<Conn*>(ud);
    auto& st = c->states[id];
    if (!st) st = std::make_unique<StreamState>();
    const transport::quic::ConnectionState state = c->qc->State();
    // Judged when the request ends, not when its first byte comes. Used0RTT alone is enough, so a
    // request that ends after the handshake still counts as early on such a connection.
    st->req.early = !state.HandshakeComplete || state.Used0RTT;
    st->req.conn = c->index;
    {
      std::lock_guard lk(c->server->mu_);
      c->server->requests_.push_back(st->req);
    }
    // Called with mu_ released, so a handler may itself call Requests(). It runs inside nghttp3's
    // parsing, so a slow handler holds up this connection's reads.
    Reply r = c->server->handler_(st->req);
    if (r.close_code) {
      c->qc->CloseWithError(*r.close_code, "");
      return 0;
    }
    if (r.silent) return 0;
    st->body = std::move(r.body);
    std::string status = std::to_string(r.status), ct = "application/dns-message";
    // The numbers 7 and 12 are the name lengths and must follow the names. Without the no-copy
    // flags nghttp3 copies names and values, so the local strings may go when this returns.
    nghttp3_nv nva[] = {
        {(uint8_t*)":status", (uint8_t*)status.data(), 7, status.size(), NGHTTP3_NV_FLAG_NONE},
        {(uint8_t*)"content-type", (uint8_t*)ct.data(), 12, ct.size(), NGHTTP3_NV_FLAG_NONE},
    };
    nghttp3_data_reader dr{ReadBody};
    return nghttp3_conn_submit_response(h3, id, nva, 2, &dr) == 0 ? 0 : NGHTTP3_ERR_CALLBACK_FAILURE;
  }

  // Writes out all that nghttp3 has ready, for any stream and not just the caller's. The lock is
  // held across the writes because each one can suspend: another Pump's Flush could otherwise send
  // later bytes of the same stream first.
  Task<void> Flush(std::shared_ptr<Conn> c) {
    AsyncMutex::Guard g = co_await c->flush_mu.ScopedLock();
    if (!g.Owns()) co_return;
    for (int pass = 0; pass < 4096; pass++) {
      int64_t sid = -1;
      int fin = 0;
      nghttp3_vec vec[16];
      nghttp3_ssize n = nghttp3_conn_writev_stream(c->h3, &sid, &fin, vec, 16);
      if (n < 0 || sid < 0) co_return;
      // Copied out of nghttp3's buffers, which is why the bytes can be reported as acknowledged
      // below before QUIC has delivered them.
      std::vector<uint8_t> bytes;
      for (nghttp3_ssize i = 0; i < n; i++) bytes.insert(bytes.end(), vec[i].base, vec[i].base + vec[i].len);
      // Needed even for zero bytes: a stream end with no data is reported this way, or nghttp3
      // would offer it again on the next pass.
      nghttp3_conn_add_write_offset(c->h3, sid, bytes.size());
      nghttp3_conn_add_ack_offset(c->h3, sid, bytes.size());
      if (bytes.empty() && !fin) co_return;
      auto s = c->streams[sid];
      if (!s) continue;
      if (!bytes.empty() && (co_await s->Write(bytes)).err) co_return;
      if (fin) (void)s->CloseWrite();
    }
  }

  Task<void> Pump(std::shared_ptr<Conn> c, transport::quic::StreamPtr s) {
    std::vector<uint8_t> buf(16 * 1024);
    for (;;) {
      IoResult r = co_await s->Read(buf);
      const bool fin = r.err.Is(ErrEOF);
      if (r.err && !fin) co_return;
      // The last bytes and the end can come in one read, so both are passed together; the end is
      // what makes nghttp3 call OnEnd.
      if (nghttp3_conn_read_stream(c->h3, s->StreamID(), buf.data(), r.n, fin ? 1 : 0) < 0) co_return;
      co_await Flush(c);
      if (fin) co_return;
    }
  }

  Task<void> Serve(std::shared_ptr<Conn> c) {
    // No callback takes request body data, so a POST's body is not recorded.
    nghttp3_callbacks cb{};
    cb.recv_header = OnHeader;
    cb.end_stream = OnEnd;
    nghttp3_settings settings;
    nghttp3_settings_default(&settings);
    if (nghttp3_conn_server_new(&c->h3, &cb, &settings, nullptr, c.get()) != 0) co_return;
    // HTTP/3 needs three one-way streams from the server: control, QPACK encoder and QPACK
    // decoder, in that order below. They go into streams so that Flush can find them by ID.
    int64_t ids[3];
    for (auto& id : ids) {
      auto s = c->qc->OpenUniStream();
      if (!s.ok()) co_return;
      id = (*s)->StreamID();
      c->streams[id] = *s;
    }
    nghttp3_conn_bind_control_stream(c->h3, ids[0]);
    nghttp3_conn_bind_qpack_streams(c->h3, ids[1], ids[2]);
    // Sends the server's SETTINGS before any client stream is read.
    co_await Flush(c);
    // A task of its own, since the client's control and QPACK streams must be read while the loop
    // below waits for requests.
    listener_.Tasks().SpawnFn(c->qc->GetExecutor(), [this, c]() -> Task<void> {
      for (;;) {
        auto s = co_await c->qc->AcceptUniStream(nullptr);
        if (!s.ok()) co_return;
        c->streams[(*s)->StreamID()] = *s;
        auto st = *s;
        listener_.Tasks().SpawnFn(c->qc->GetExecutor(), [this, c, st]() -> Task<void> { co_await Pump(c, st); });
      }
    });
    for (;;) {
      auto s = co_await c->qc->AcceptStream(nullptr);
      if (!s.ok()) co_return;
      c->streams[(*s)->StreamID()] = *s;
      auto st = *s;
      listener_.Tasks().SpawnFn(c->qc->GetExecutor(), [this, c, st]() -> Task<void> { co_await Pump(c, st); });
    }
  }

  // Declared before listener_, so the handler, lock and list exist before a connection can be
  // accepted.
  Handler handler_;
  std::mutex mu_;  // guards requests_
  std::vector<Request> requests_;
  QuicTestListener listener_;  // last: stopped first, while the rest is still there
};

}  // namespace core::test
