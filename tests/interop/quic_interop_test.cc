// The QUIC layer against Debian's ngtcp2 example peers on 127.0.0.1:
// gtlsserver serving a directory over HTTP/3 (our client speaks HTTP/3
// through libnghttp3) and gtlsclient against our listener.
#include <gtest/gtest.h>
#include <nghttp3/nghttp3.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "core/common/net/udp_conn.h"
#include "core/common/sync.h"
#include "core/common/task_group.h"
#include "core/component/tls/test_certs.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"
#include "core/transport/quic/quic.h"

namespace core::transport::quic {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using udp = asio::ip::udp;

// Port 0 gives each call a fresh socket on a port the system picks, so repeated dials never share
// one.
net::PacketConnPtr Udp(const Executor& ex) {
  udp::socket s(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return net::UdpConn::New(std::move(s));
}

net::Addr Loopback(uint16_t port) { return net::Addr::Udp(AddrPort(IPAddr::V4(127, 0, 0, 1), port)); }

// The order of the members matters: chain and key are initialized by writing through dir and pki,
// so both must come before them. The object has to live as long as a peer that reads these paths,
// because dir owns the directory.
struct Files {
  core::test::TempDir dir;
  tls::test::TestPKI pki = tls::test::MakePKI();
  std::string chain = dir.Write("chain.pem", pki.ChainPEM());
  std::string key = dir.Write("key.pem", pki.leaf.key_pem);
};

std::shared_ptr<tls::Config> ClientTls(const Files& f) {
  auto pool = tls::CertPool::New();
  EXPECT_FALSE(pool->Append(std::span(reinterpret_cast<const uint8_t*>(f.pki.root.cert_pem.data()),
                                      f.pki.root.cert_pem.size())));
  auto c = std::make_shared<tls::Config>();
  c->RootCAs = pool;
  c->ServerName = "localhost";
  c->NextProtos = {"h3"};
  return c;
}

// Our listener's side: the test PKI's leaf, ALPN h3.
std::shared_ptr<tls::Config> ServerTls(const Files& f) {
  auto c = std::make_shared<tls::Config>();
  auto kp = tls::X509KeyPair(f.pki.ChainPEM(), f.pki.leaf.key_pem);
  EXPECT_TRUE(kp.ok());
  // With a bad key pair the failure is already recorded, and the configuration goes back without a
  // certificate.
  if (kp.ok()) c->Certificates.push_back(*kp);
  c->NextProtos = {"h3"};
  return c;
}

// One HTTP/3 GET over a QUIC connection, driven on the connection's executor.
class H3Get {
 public:
  explicit H3Get(ConnectionPtr conn) : conn_(std::move(conn)) {}
  // h3_ is still null when Run was never called or its setup failed.
  ~H3Get() {
    if (h3_) nghttp3_conn_del(h3_);
  }

  // Opens the streams, submits the request, starts the readers and waits for the response to end
  // or for limit to pass. The strings are taken by value so that the coroutine's frame owns them
  // across suspensions. Use an object for one GET only: h3_, done_ and body aren't reset.
  Task<Error> Run(std::string authority, std::string path, std::chrono::seconds limit) {
    nghttp3_callbacks cb{};
    // nghttp3 takes plain function pointers, so these lambdas can't capture. The object comes back
    // through ud, the last argument given to nghttp3_conn_client_new. Returning 0 tells nghttp3 to
    // go on.
    cb.recv_data = [](nghttp3_conn*, int64_t, const uint8_t* data, size_t len, void* ud, void*) {
      auto* self = static_cast<H3Get*>(ud);
      self->body.insert(self->body.end(), data, data + len);
      return 0;
    };
    cb.recv_header = [](nghttp3_conn*, int64_t, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t, void* ud,
                        void*) {
      auto n = nghttp3_rcbuf_get_buf(name);
      auto v = nghttp3_rcbuf_get_buf(value);
      // Only the status is kept; the other response headers are passed over.
      if (std::string_view(reinterpret_cast<const char*>(n.base), n.len) == ":status") {
        static_cast<H3Get*>(ud)->status.assign(reinterpret_cast<const char*>(v.base), v.len);
      }
      return 0;
    };
    // Runs when the response stream has ended and wakes Run.
    cb.end_stream = [](nghttp3_conn*, int64_t, void* ud, void*) {
      static_cast<H3Get*>(ud)->done_.Set();
      return 0;
    };
    nghttp3_settings settings;
    nghttp3_settings_default(&settings);
    if (nghttp3_conn_client_new(&h3_, &cb, &settings, nullptr, this) != 0) co_return Error::New("nghttp3 setup");
    // Control and QPACK streams, then the request.
    int64_t ids[3];
    // On a fresh connection QUIC numbers a client's unidirectional streams 2, 6 and 10, and the
    // first request stream 0. Each goes into streams_ because nghttp3 knows streams only by number
    // and Flush has to find the object again.
    for (auto& id : ids) {
      auto s = conn_->OpenUniStream();
      if (!s.ok()) co_return s.error();
      id = (*s)->StreamID();
      streams_[id] = *s;
    }
    // nghttp3 needs these bound before a request is submitted, as the request's headers go through
    // the QPACK encoder. ids[1] is the encoder stream and ids[2] the decoder stream.
    nghttp3_conn_bind_control_stream(h3_, ids[0]);
    nghttp3_conn_bind_qpack_streams(h3_, ids[1], ids[2]);
    auto req = conn_->OpenStream();
    if (!req.ok()) co_return req.error();
    int64_t rid = (*req)->StreamID();
    streams_[rid] = *req;
    // The result only points at the name and value, so both must live until the submit call. The
    // casts are there because the struct's pointers aren't const. With no flags set, nghttp3 makes
    // its own copies on submission.
    auto nv = [](const char* n, const std::string& v) {
      return nghttp3_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n)),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), strlen(n), v.size(),
                        NGHTTP3_NV_FLAG_NONE};
    };
    // Named variables, since nv keeps pointers into the strings: a temporary built from the
    // literal would be gone before the request is submitted.
    std::string get = "GET", https = "https";
    nghttp3_nv hdrs[] = {nv(":method", get), nv(":scheme", https), nv(":authority", authority), nv(":path", path)};
    // The null data reader means the request has no body, so its stream ends after the headers.
    if (nghttp3_conn_submit_request(h3_, rid, hdrs, 4, nullptr, nullptr) != 0) co_return Error::New("submit");
    Error e = co_await Flush();
    if (e) co_return e;
    // Readers of the response stream and of the server's own streams.
    TaskGroup& readers = readers_;
    // The readers use this object through this, which is why Run cancels and joins them before it
    // returns.
    readers.SpawnFn(conn_->GetExecutor(), [this, rid]() -> Task<void> { co_await Pump(streams_[rid]); });
    // Reads the streams that the server opens, such as its control and QPACK streams, with one
    // reader for each. The loop ends at the first failed accept, which includes the cancellation
    // below.
    readers.SpawnFn(conn_->GetExecutor(), [this]() -> Task<void> {
      for (;;) {
        auto s = co_await conn_->AcceptUniStream(nullptr);
        if (!s.ok()) co_return;
        StreamPtr st = *s;
        streams_[st->StreamID()] = st;
        readers_.SpawnFn(conn_->GetExecutor(), [this, st]() -> Task<void> { co_await Pump(st); });
      }
    });
    asio::steady_timer timer(conn_->GetExecutor(), limit);
    // The || operator resumes when either side finishes and cancels the other. Index 0 is done_,
    // so any other index means that the time ran out.
    auto which = co_await (done_.Wait() || timer.async_wait(asio::use_awaitable));
    readers.Cancel();
    co_await readers.Join();
    if (which.index() != 0) co_return Error::New("HTTP/3 GET did not finish in time");
    // done_ is set for a parse error as well as for a complete response; err_ tells the two apart
    // and is empty on success.
    co_return err_;
  }

  std::vector<uint8_t> body;
  std::string status;

 private:
  // Feeds one stream's bytes to nghttp3 until it ends.
  Task<void> Pump(StreamPtr s) {
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      IoResult r = co_await s->Read(buf);
      // The end of the stream isn't treated as a failure: the bytes that came with it, possibly
      // none, still go to nghttp3 together with the fin flag, without which end_stream would never
      // run. Other errors end this reader.
      bool fin = r.err.Is(ErrEOF);
      if (r.err && !fin) co_return;
      if (!h3_) co_return;
      auto n = nghttp3_conn_read_stream(h3_, s->StreamID(), buf.data(), r.n, fin ? 1 : 0);
      if (n < 0) {
        err_ = Error::New(std::string("nghttp3: ") + nghttp3_strerror(static_cast<int>(n)));
        // Wakes Run at once, so a protocol error is reported without waiting for the time limit.
        done_.Set();
        co_return;
      }
      // Input can give nghttp3 something to send, such as QPACK decoder instructions, so its
      // output is written after each read.
      Error e = co_await Flush();
      if (e || fin) co_return;
    }
  }

  // Writes what nghttp3 has to send. Our streams copy the bytes, so they
  // count as acknowledged at once for nghttp3's buffers.
  Task<Error> Flush() {
    // Each round takes the pending bytes of one stream, in up to 16 pieces. sid stays -1 when
    // nothing is left to send, which is the normal way out.
    for (;;) {
      int64_t sid = -1;
      int fin = 0;
      nghttp3_vec vec[16];
      auto n = nghttp3_conn_writev_stream(h3_, &sid, &fin, vec, 16);
      if (n < 0) co_return Error::New("nghttp3 write");
      if (sid < 0) co_return Error();
      StreamPtr s = streams_[sid];
      size_t total = 0;
      for (nghttp3_ssize i = 0; i < n; i++) {
        IoResult w = co_await s->Write(std::span<const uint8_t>(vec[i].base, vec[i].len));
        if (w.err) co_return w.err;
        total += vec[i].len;
      }
      if (fin) (void)s->CloseWrite();  // FIN after the queued bytes
      // Without the new write offset nghttp3 would offer the same bytes again in the next round.
      // The call is also needed when total is 0 and fin is set, as it records that the end of the
      // stream was taken.
      nghttp3_conn_add_write_offset(h3_, sid, total);
      nghttp3_conn_add_ack_offset(h3_, sid, total);
      // No bytes and no end of stream means no progress, so this stops the loop from spinning.
      if (total == 0 && !fin) co_return Error();
    }
  }

  ConnectionPtr conn_;
  nghttp3_conn* h3_ = nullptr;
  // Holds each stream by its number, both ours and those the server opened, and keeps them alive
  // for the object's lifetime.
  std::map<int64_t, StreamPtr> streams_;
  Event done_;
  Error err_;
  TaskGroup readers_;  // stream readers; ended before Run returns
};

// Dials until the peer answers (it binds its socket a moment after starting).
Result<ConnectionPtr> DialPeer(const Executor& ex, uint16_t port, std::shared_ptr<tls::Config> tls,
                               std::shared_ptr<SessionCache> sessions = nullptr) {
  Result<ConnectionPtr> c = Error::New("not dialed");
  for (int i = 0; i < 20; i++) {
    Config cfg;
    cfg.SessionCache = sessions;
    // Short, so that a packet sent before the peer has bound its socket costs one second and not
    // the whole test. Twenty tries make the limit about 20 s.
    cfg.HandshakeIdleTimeout = 1s;
    // The stream window of 8 MiB is smaller than the 10 MiB file, so the big download can finish
    // only if the window is extended on the way.
    cfg.InitialStreamReceiveWindow = 8 << 20;
    cfg.InitialConnectionReceiveWindow = 16 << 20;
    // The values are passed as parameters, not captured: parameters are copied into the
    // coroutine's frame, while captures live in the lambda object. A new socket is used for each
    // try.
    c = BlockOn(ex, [](Executor ex, uint16_t port, std::shared_ptr<tls::Config> tls,
                       Config cfg) -> Task<Result<ConnectionPtr>> {
      co_return co_await Dial(Context::Background(), Udp(ex), Loopback(port), tls, cfg);
    }(ex, port, tls, cfg));
    // Only a handshake timeout is worth another try. Any other error, such as a rejected
    // certificate, goes back at once.
    if (c.ok() || !c.error().Is(ErrHandshakeTimeout)) break;
  }
  return c;
}

// The next connection at our listener, waiting at most 10 s.
Result<ConnectionPtr> AcceptOne(const Executor& ex, ListenerPtr listener) {
  return BlockOn(ex, [](ListenerPtr l) -> Task<Result<ConnectionPtr>> {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    auto r = co_await l->Accept(ctx);
    // Releases the timeout as soon as Accept has returned, whatever its result.
    cancel();
    co_return r;
  }(std::move(listener)));
}

TEST(QuicInterop, Http3GetOfTenMebibytesFromGtlsserver) {
  REQUIRE_PEER("gtlsserver");
  Files f;
  std::string docs = f.dir.Path() + "/htdocs";
  std::filesystem::create_directory(docs);
  std::vector<uint8_t> file(10 << 20);
  // Each byte depends on its position, so missing or swapped pieces show up in the comparison. The
  // first values are 0, 187 and 119: for i = 1, 2654435761 >> 13 is 324027, whose low byte is 187.
  for (size_t i = 0; i < file.size(); i++) file[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  {
    // The block closes the stream, so the whole file is on disk before the server starts.
    std::ofstream out(docs + "/big.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  }
  uint16_t port = core::test::FreeUdpPort();
  core::test::Peer server({"gtlsserver", "-q", "-d", docs, "127.0.0.1", std::to_string(port), f.key, f.chain},
                          f.dir.Path());
  // Shows only that the process started, not that its socket is bound; DialPeer's retries cover
  // the gap.
  ASSERT_TRUE(server.Started());
  Executor ex = Runtime::Default().Worker(0);
  auto c = DialPeer(ex, port, ClientTls(f));
  ASSERT_TRUE(c.ok()) << c.error().Message() << "\n" << server.Output();
  ConnectionPtr conn = *c;
  EXPECT_EQ(conn->State().NegotiatedProtocol, "h3");
  H3Get get(conn);
  Error e = BlockOn(ex, get.Run("localhost:" + std::to_string(port), "/big.bin", 60s));
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(get.status, "200");
  EXPECT_EQ(get.body.size(), file.size());
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print megabytes; the size check above
  // gives a readable number for a short body.
  EXPECT_TRUE(get.body == file);
  conn->CloseWithError(0x100, "");  // H3_NO_ERROR
}

TEST(QuicInterop, GtlsclientHandshakesWithOurListener) {
  REQUIRE_PEER("gtlsclient");
  Files f;
  Executor ex = Runtime::Default().Worker(0);
  auto l = Listen(Udp(ex), ServerTls(f), Config{});
  ASSERT_TRUE(l.ok()) << l.error().Message();
  ListenerPtr listener = *l;
  // The socket was bound to port 0, so the client has to be given the port read back from the
  // listener.
  uint16_t port = listener->Addr().Port();
  // It sends its HTTP/3 request; our side only checks the handshake.
  core::test::Peer client({"gtlsclient", "-q", "--exit-on-all-streams-close", "--timeout=5s", "localhost",
                           std::to_string(port), "https://localhost:" + std::to_string(port) + "/"},
                          f.dir.Path());
  ASSERT_TRUE(client.Started());
  auto accepted = AcceptOne(ex, listener);
  ASSERT_TRUE(accepted.ok()) << accepted.error().Message() << "\n" << client.Output();
  ConnectionPtr conn = *accepted;
  // The state is read on the executor that the connection runs on, not on the test's thread.
  ConnectionState st = BlockOn(ex, [](ConnectionPtr c) -> Task<ConnectionState> { co_return c->State(); }(conn));
  EXPECT_TRUE(st.HandshakeComplete);
  EXPECT_EQ(st.NegotiatedProtocol, "h3");
  // This is the name the client sent in its TLS handshake, taken from its command line.
  EXPECT_EQ(st.ServerName, "localhost");
  conn->CloseWithError(0x100, "done");
  (void)listener->Close();  // teardown
}

// Resumed with a ticket from gtlsserver, our early dial sends its HTTP/3
// request as 0-RTT data, which the peer takes and answers.
TEST(QuicInterop, ZeroRttGetFromGtlsserver) {
  REQUIRE_PEER("gtlsserver");
  Files f;
  std::string docs = f.dir.Path() + "/htdocs";
  std::filesystem::create_directory(docs);
  const std::string text = "early bytes\n";
  f.dir.Write("htdocs/small.txt", text);
  uint16_t port = core::test::FreeUdpPort();
  core::test::Peer server({"gtlsserver", "-q", "-d", docs, "127.0.0.1", std::to_string(port), f.key, f.chain},
                          f.dir.Path());
  ASSERT_TRUE(server.Started());
  Executor ex = Runtime::Default().Worker(0);
  // Shared by both dials: the first connection leaves its ticket here and the second finds it.
  // Each dial has its own TLS configuration, so the cache is the only link between them.
  auto sessions = NewLRUSessionCache(4);
  std::string authority = "localhost:" + std::to_string(port);
  {
    auto c = DialPeer(ex, port, ClientTls(f), sessions);
    ASSERT_TRUE(c.ok()) << c.error().Message() << "\n" << server.Output();
    H3Get get(*c);  // the ticket arrives meanwhile
    Error e = BlockOn(ex, get.Run(authority, "/small.txt", 10s));
    ASSERT_FALSE(e) << e.Message();
    (*c)->CloseWithError(0x100, "");  // H3_NO_ERROR
  }
  Config cfg;
  cfg.SessionCache = sessions;
  bool before_handshake = false;
  auto c = BlockOn(ex, [](Executor ex, uint16_t port, std::shared_ptr<tls::Config> tls, Config cfg,
                          bool* before) -> Task<Result<ConnectionPtr>> {
    auto r = co_await DialEarly(Context::Background(), Udp(ex), Loopback(port), tls, cfg);
    // Sampled inside the same coroutine right after the dial returns. By the time BlockOn has
    // handed the result to the test's thread, the handshake might already be complete.
    if (r.ok()) *before = !(*r)->State().HandshakeComplete;
    co_return r;
  }(ex, port, ClientTls(f), cfg, &before_handshake));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ConnectionPtr conn = *c;
  EXPECT_TRUE(before_handshake) << "a ticket was kept, so the dial returns before the handshake";
  H3Get get(conn);
  Error e = BlockOn(ex, get.Run(authority, "/small.txt", 10s));
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(get.status, "200");
  EXPECT_EQ(std::string(get.body.begin(), get.body.end()), text);
  // Asked after the GET, when the server has answered. before_handshake shows only that the dial
  // returned early; this shows that the early data was accepted.
  EXPECT_TRUE(BlockOn(ex, [](ConnectionPtr c) -> Task<bool> { co_return c->State().Used0RTT; }(conn)));
  conn->CloseWithError(0x100, "");  // H3_NO_ERROR
}

// gtlsclient keeps the ticket and transport parameters our listener gave it
// and comes back with 0-RTT data, which the listener takes.
TEST(QuicInterop, GtlsclientResumesWithZeroRttAtOurListener) {
  REQUIRE_PEER("gtlsclient");
  Files f;
  Executor ex = Runtime::Default().Worker(0);
  auto l = Listen(Udp(ex), ServerTls(f), Config{});
  ASSERT_TRUE(l.ok()) << l.error().Message();
  // Created once, outside the loop, so that the second run comes back to the listener that issued
  // the ticket.
  ListenerPtr listener = *l;
  uint16_t port = listener->Addr().Port();
  // Both files start out missing. The first run writes them and the second reads them, which is
  // what makes it a resumption.
  std::string session = f.dir.Path() + "/session.pem", params = f.dir.Path() + "/params.txt";
  std::vector<bool> used;
  for (int run = 0; run < 2; run++) {
    core::test::Peer client({"gtlsclient", "-q", "--exit-on-all-streams-close", "--timeout=5s",
                             "--session-file=" + session, "--tp-file=" + params, "localhost", std::to_string(port),
                             "https://localhost:" + std::to_string(port) + "/"},
                            f.dir.Path());
    ASSERT_TRUE(client.Started());
    auto accepted = AcceptOne(ex, listener);
    ASSERT_TRUE(accepted.ok()) << accepted.error().Message() << "\n" << client.Output();
    ConnectionPtr conn = *accepted;
    used.push_back(BlockOn(ex, [](ConnectionPtr c) -> Task<bool> { co_return c->State().Used0RTT; }(conn)));
    // The ticket follows the handshake: wait until the peer has written it.
    for (int i = 0; i < 200 && !std::filesystem::exists(session); i++) std::this_thread::sleep_for(10ms);
    // The loop above waits up to 2 s (200 times 10 ms). In the second run the file is already
    // there, so it passes at once.
    ASSERT_TRUE(std::filesystem::exists(session)) << client.Output();
    conn->CloseWithError(0x100, "done");
    // Waits up to 5 s for the client to exit after the close. Starting the next run earlier could
    // let it read files that are still being written.
    for (int i = 0; i < 500 && client.Running(); i++) std::this_thread::sleep_for(10ms);  // its files are complete
  }
  // The first run has no ticket and needs a full handshake; the second must have used 0-RTT.
  EXPECT_EQ(used, (std::vector<bool>{false, true}));
  (void)listener->Close();  // teardown
}

}  // namespace
}  // namespace core::transport::quic
