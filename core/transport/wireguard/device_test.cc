// Two of our devices over an in-memory UDP network and in-memory interfaces,
// on a fake clock: handshake and data both ways, the timers, cookies under
// load, replays, reserved bytes, roaming, the source check and the
// configuration's set form.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/common/net/bind_packet_conn.h"
#include "core/component/resolver/resolver.h"
#include "core/testing/fake_clock.h"
#include "core/testing/fakes.h"
#include "core/transport/wireguard/device.h"
#include "tests/fixtures/wireguard/ip_packet.h"

namespace core::transport::wireguard {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;

// --- an in-memory UDP network ---

struct Datagram {
  AddrPort from, to;
  std::vector<uint8_t> bytes;
};

// Declared ahead because the socket holds a pointer to the network while the network's Open
// creates sockets; WriteTo is defined further down, once MemoryNet is complete.
class MemoryNet;

// One end of the in-memory network. Deliver puts datagrams into queue_ and ReadFrom takes them
// out, both under mu_, so sender and reader may be on different threads.
class MemorySocket final : public net::PacketConn {
 public:
  MemorySocket(std::shared_ptr<MemoryNet> net, AddrPort local, Executor ex)
      : net_(std::move(net)), local_(local), ex_(std::move(ex)) {}
  // Waits until a datagram is queued or the socket is closed. The queue is looked at before
  // closed_, so datagrams that arrived before Close are still read; after them every read returns
  // ErrClosed.
  Task<net::PacketResult> ReadFrom(std::span<uint8_t> p) override {
    std::pair<std::vector<uint8_t>, AddrPort> d;
    bool got = false, done = false;
    while (!done) {
      // The condition runs under mu_. A wake by Deliver or Close does not itself hand over a
      // datagram, so the loop goes round and runs the condition again until it sets done.
      if (!co_await waiters_.Wait(mu_, [&] {
            if (!queue_.empty()) {
              d = std::move(queue_.front());
              queue_.pop_front();
              got = done = true;
            } else if (closed_) {
              done = true;
            }
            return done;
          })) {
        // The wait was cancelled. With got still false the caller sees ErrClosed, the same as for
        // a closed socket.
        break;
      }
    }
    if (!got) co_return net::PacketResult{0, {}, ErrClosed};
    // As with a real UDP socket, a datagram longer than the buffer loses its tail, and the rest is
    // not kept for the next read.
    const size_t n = std::min(p.size(), d.first.size());
    std::copy_n(d.first.begin(), n, p.begin());
    co_return net::PacketResult{n, net::Addr::Udp(d.second), {}};
  }
  Task<IoResult> WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override;
  Error Close() override {
    // Declared before the lock, so it is destroyed after it: readers are resumed once mu_ is free
    // and can take it again at once.
    detail::Wakeups wake;
    std::lock_guard lock(mu_);
    closed_ = true;
    // Every waiting reader is woken, since each has to see closed_ for itself; waking one would
    // leave the others suspended.
    waiters_.TakeAll(wake);
    return {};
  }
  // Deadlines are accepted and ignored: a read on this socket ends by a datagram, by Close or by
  // cancellation.
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }
  net::Addr LocalAddr() const override { return net::Addr::Udp(local_); }
  Executor GetExecutor() const override { return ex_; }

  // Queues b as if it had come from the given address and wakes one reader. A closed socket drops
  // it without telling the sender, as UDP would.
  void Deliver(std::vector<uint8_t> b, AddrPort from) {
    detail::Wakeups wake;
    std::lock_guard lock(mu_);
    if (closed_) return;
    queue_.emplace_back(std::move(b), from);
    waiters_.TakeOne(wake);
  }
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  // The socket owns the network, while the network keeps weak pointers to its sockets, so the two
  // do not keep each other alive.
  std::shared_ptr<MemoryNet> net_;
  AddrPort local_;
  Executor ex_;
  std::mutex mu_;
  bool closed_ = false;
  std::deque<std::pair<std::vector<uint8_t>, AddrPort>> queue_;
  detail::WaiterList waiters_;
};

// Routes datagrams by the text of their destination address. The log and the socket table have no
// lock, so sends and Open calls must come from one executor; both fixtures give their two devices
// the same one.
class MemoryNet : public std::enable_shared_from_this<MemoryNet> {
 public:
  // Returns false to drop the datagram.
  std::function<bool(const Datagram&)> filter;
  std::vector<Datagram> log;  // every datagram sent, dropped or not

  // Logs first and filters second, so that a test can count messages that were lost: with a filter
  // that drops everything from A, its handshake attempts still show up in Count.
  void Send(Datagram d) {
    log.push_back(d);
    if (filter && !filter(d)) return;
    Inject(std::move(d));
  }
  // Delivers past the log and the filter, so a test can play back a datagram without changing what
  // Count returns. An address without a live socket swallows the datagram.
  void Inject(Datagram d) {
    auto it = sockets_.find(d.to.String());
    if (it == sockets_.end()) return;
    if (auto s = it->second.lock()) s->Deliver(std::move(d.bytes), d.from);
  }
  // A socket opened at an address already in the table takes over that address; the older one gets
  // nothing more.
  std::shared_ptr<MemorySocket> Open(AddrPort local, Executor ex) {
    auto s = std::make_shared<MemorySocket>(shared_from_this(), local, std::move(ex));
    sockets_[local.String()] = s;
    return s;
  }
  std::shared_ptr<MemorySocket> SocketAt(const AddrPort& a) { return sockets_[a.String()].lock(); }
  // Counts logged datagrams by sender and by message type, which is the first byte. A size of 0
  // matches any length; passing kKeepaliveSize picks out the transport messages that carry no
  // packet.
  size_t Count(const AddrPort& from, uint8_t type, size_t size = 0) const {
    size_t n = 0;
    for (const auto& d : log) {
      if (d.from == from && !d.bytes.empty() && d.bytes[0] == type && (size == 0 || d.bytes.size() == size)) n++;
    }
    return n;
  }

 private:
  std::map<std::string, std::weak_ptr<MemorySocket>> sockets_;
};

// Reports the whole length as written even when the filter drops the datagram or nobody listens:
// the sender learns of a loss by the missing answer, as over UDP.
Task<IoResult> MemorySocket::WriteTo(std::span<const uint8_t> p, const net::Addr& addr) {
  if (Closed()) co_return IoResult{0, ErrClosed};
  net_->Send({local_, addr.AddrPortValue(), std::vector<uint8_t>(p.begin(), p.end())});
  co_return IoResult{p.size(), {}};
}

// Opens sockets on the network at the next of its addresses.
class MemoryDialer final : public net::Dialer {
 public:
  MemoryDialer(std::shared_ptr<MemoryNet> net, std::vector<AddrPort> addresses)
      : net_(std::move(net)), addresses_(std::move(addresses)) {}
  Task<Result<net::ConnPtr>> DialContext(ContextPtr, std::string network, std::string address) override {
    // Refused before Next is called, so a failed dial uses up none of the addresses.
    if (fail) co_return Error::New("dial refused");
    EXPECT_EQ(network, "udp");
    auto remote = AddrPort::Parse(address);
    if (!remote.ok()) co_return remote.error();
    // The socket belongs to the executor of the dialing coroutine, which is the one its reads are
    // expected on.
    auto s = net_->Open(Next(), co_await asio::this_coro::executor);
    co_return net::ConnPtr(net::NewBindPacketConn(s, net::Addr::Udp(*remote)));
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr, std::string network, std::string address,
                                                AddrPort) override {
    if (fail) co_return Error::New("listen refused");
    EXPECT_EQ(network, "udp");
    EXPECT_EQ(address, "");
    co_return net::PacketConnPtr(net_->Open(Next(), co_await asio::this_coro::executor));
  }
  AddrPort Current() const { return addresses_[std::min(used_, addresses_.size()) - 1]; }
  bool fail = false;

 private:
  // Hands out the addresses in order and then repeats the last. With two of them the calls give
  // index 0, then 1, then min(2, 1) = 1 again, so a reopened socket moves to the second address
  // and stays there.
  AddrPort Next() { return addresses_[std::min(used_++, addresses_.size() - 1)]; }
  std::shared_ptr<MemoryNet> net_;
  std::vector<AddrPort> addresses_;
  size_t used_ = 0;
};

// Keeps the text of each reported error in order, so tests can wait for a report and compare its
// wording.
class RecordingHandler final : public ErrorHandler {
 public:
  void NewError(ContextPtr, Error err) override { errors.push_back(err.Message()); }
  std::vector<std::string> errors;
};

// --- keys and packets ---

Key KeyOf(uint8_t seed) {
  Key k{};
  // Byte i is seed * 7 + i, cut to eight bits: seed 1 gives 7, 8, 9 and so on, seed 2 gives 14,
  // 15, 16. The keys are fixed, so each run uses the same ones.
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed * 7 + i);
  return k;
}

std::string Hex(const Key& k) {
  static const char* d = "0123456789abcdef";
  std::string s;
  // High half first, as the configuration form expects: the byte 0x1f becomes "1f".
  for (uint8_t c : k) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

const AddrPort kAddrA = *AddrPort::Parse("192.0.2.1:40000");
// The second address of A's dialer, used once A's first socket has failed.
const AddrPort kAddrA2 = *AddrPort::Parse("192.0.2.11:40001");
const AddrPort kAddrB = *AddrPort::Parse("192.0.2.2:51820");
// Addresses inside the tunnel. They decide which peer a packet goes to and whether its source is
// allowed, and have nothing to do with the socket addresses above.
const std::array<uint8_t, 4> kTunA{10, 7, 0, 1}, kTunB{10, 7, 0, 2};

std::vector<uint8_t> AtoB(const std::string& payload) { return test::wg::Ipv4Udp(kTunA, kTunB, 1000, 2000, payload); }
std::vector<uint8_t> BtoA(const std::string& payload) { return test::wg::Ipv4Udp(kTunB, kTunA, 2000, 1000, payload); }

// One device: interface, bind, dialer, log.
struct Node {
  std::shared_ptr<PacketPipe> tun = std::make_shared<PacketPipe>();
  std::shared_ptr<MemoryDialer> dialer;
  std::shared_ptr<RecordingHandler> errors = std::make_shared<RecordingHandler>();
  std::shared_ptr<Bind> bind;
  std::shared_ptr<Device> device;
  std::vector<std::string> log;

  // Takes every packet waiting at the interface, so each one is returned once. Callers that wait
  // for several must collect the results over repeated calls.
  std::vector<std::string> Delivered() {
    std::vector<std::string> out;
    while (auto b = tun->Delivered().TryPop()) out.push_back(test::wg::UdpPayload(b->Bytes()));
    return out;
  }
};

// What differs between test pairs. The defaults give a pair in which A knows B's address and B has
// to learn A's from the handshake.
struct PairSetup {
  bool a_connect = true;        // A dials B; otherwise A sends from an unconnected socket
  std::string psk;              // hex, both sides
  Reserved a_reserved{};        // A's default reserved bytes
  // Set, it is registered for B's address and takes the place of a_reserved there.
  std::optional<Reserved> a_reserved_for_b;
  // Seconds; 0 leaves the line out of A's configuration.
  int a_keepalive = 0;
  // Handshakes per second that B accepts before it asks for cookies; 0 makes it count as loaded
  // from the first one.
  size_t b_under_load = 1024;
  bool b_knows_a_endpoint = false;
  std::string b_allowed_for_a = "10.7.0.1/32";
  std::string a_endpoint = kAddrB.String();
  // False makes Start keep A's error from Up in up_error_ for the test to check, where it would
  // otherwise fail the test.
  bool expect_up = true;
};

// Builds a setup in one expression from the defaults and the fields that f changes, so that it can
// be written inside Start's argument or in a table of cases.
template <class F>
PairSetup S(F f) {
  PairSetup s;
  f(s);
  return s;
}

// Both devices, their network and the fake clock live on one io_context that runs only inside the
// helpers below, so between two calls nothing moves and a test can look at any state without a
// lock.
class TwoDevices : public ::testing::Test {
 public:
  // Builds the network, binds and devices, configures both sides and brings them up. A test may
  // call it again after TearDown and after assigning fresh Nodes; the fake clock keeps its time
  // across such rounds, so cases must measure from where they start.
  void Start(const PairSetup& s = {}) {
    net_ = std::make_shared<MemoryNet>();
    a_.dialer = std::make_shared<MemoryDialer>(net_, std::vector<AddrPort>{kAddrA, kAddrA2});
    b_.dialer = std::make_shared<MemoryDialer>(net_, std::vector<AddrPort>{kAddrB});
    a_.bind = std::make_shared<Bind>(Context::Background(), a_.errors, a_.dialer, s.a_connect, kAddrB.String(),
                                     s.a_reserved);
    if (s.a_reserved_for_b) a_.bind->SetReservedForEndpoint(kAddrB.String(), *s.a_reserved_for_b);
    b_.bind = std::make_shared<Bind>(Context::Background(), b_.errors, b_.dialer, false, "", Reserved{});
    auto make = [&](Node& n, size_t under_load) {
      Device::Options o;
      o.clock = clock_;
      o.under_load_handshakes_per_second = under_load;
      // Every worker group on the test's one thread: the fake clock still
      // sees each step, and the in-order queues still carry every message.
      o.worker_executors = {ctx_.get_executor()};
      // The log functions refer to the Node itself, which is a member of the fixture and stays at
      // its place even when a fresh Node is assigned to it.
      n.device = Device::New(Context::Background(), ctx_.get_executor(), n.tun, n.bind,
                             Logger{[&n](const std::string& m) { n.log.push_back(m); },
                                    [&n](const std::string& m) { n.log.push_back("ERROR " + m); }},
                             workers_, o);
    };
    make(a_, 1024);
    make(b_, s.b_under_load);
    const Key a_priv = KeyOf(1), b_priv = KeyOf(2);
    // A allows the whole /24 for B while B allows a single address for A. A test can therefore
    // send from a source that A passes on and B has to refuse.
    std::string a_conf = "private_key=" + Hex(a_priv) + "\npublic_key=" + Hex(PublicKey(b_priv)) +
                         "\nendpoint=" + s.a_endpoint + "\nallowed_ip=10.7.0.0/24";
    std::string b_conf = "private_key=" + Hex(b_priv) + "\nlisten_port=51820\npublic_key=" + Hex(PublicKey(a_priv)) +
                         "\nallowed_ip=" + s.b_allowed_for_a;
    // Lines after public_key belong to that peer, so endpoint, preshared_key and the keep-alive
    // interval can simply be appended to the end.
    if (s.b_knows_a_endpoint) b_conf += "\nendpoint=" + kAddrA.String();
    if (!s.psk.empty()) {
      a_conf += "\npreshared_key=" + s.psk;
      b_conf += "\npreshared_key=" + s.psk;
    }
    if (s.a_keepalive) a_conf += "\npersistent_keepalive_interval=" + std::to_string(s.a_keepalive);
    ASSERT_FALSE(a_.device->IpcSet(a_conf));
    ASSERT_FALSE(b_.device->IpcSet(b_conf));
    // Remembered in the same hexadecimal form as in the configuration, so TearDown can search the
    // logs for them.
    secrets_ = {Hex(a_priv), Hex(b_priv)};
    if (!s.psk.empty()) secrets_.push_back(s.psk);
    Run([&]() -> Task<void> {
      // B is up before A starts, so whatever A sends first finds its peer running.
      EXPECT_FALSE(co_await b_.device->Up());
      Error e = co_await a_.device->Up();
      if (s.expect_up) {
        EXPECT_FALSE(e) << e.Message();
      } else {
        // Stays empty when A came up after all, so the test's search for an error text then fails.
        up_error_ = e ? e.Message() : "";
      }
    });
  }

  // Called by gtest and also by hand between rounds. The checks for a device let it run on a
  // fixture that was never started or was already reset.
  void TearDown() override {
    if (HasFailure() && a_.device) {
      for (auto& l : a_.log) fprintf(stderr, "A: %s\n", l.c_str());
      for (auto& l : b_.log) fprintf(stderr, "B: %s\n", l.c_str());
      // The log holds dropped datagrams too, so the dump shows what was sent and not what arrived.
      for (auto& d : net_->log) {
        fprintf(stderr, "%s -> %s type %d size %zu\n", d.from.String().c_str(), d.to.String().c_str(), d.bytes[0],
                d.bytes.size());
      }
    }
    if (a_.device) {
      // Close joins the device's tasks and needs the io_context running, so it has to be done
      // here, before the Nodes are replaced or destroyed.
      Run([&]() -> Task<void> {
        co_await a_.device->Close();
        co_await b_.device->Close();
      });
      for (const Node* n : {&a_, &b_}) {
        for (const auto& line : n->log) {
          // Holds the logger to its promise: neither private key nor the pre-shared key may appear
          // in any line of either device.
          for (const auto& secret : secrets_) EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
      }
    }
  }

  // Runs f to its end without moving the fake clock. A coroutine that needs a timer to fire would
  // be left waiting and fails the check on done. It must finish within this call, since it refers
  // to f and done on this stack.
  template <class F>
  void Run(F f) {
    bool done = false;
    asio::co_spawn(ctx_, [&]() -> Task<void> {
      co_await f();
      done = true;
    }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    test::RunUntilIdle(ctx_);
    ASSERT_TRUE(done);
  }
  // Runs on the fake clock until pred holds or `limit` of fake time passed.
  bool RunUntil(const std::function<bool()>& pred, TimeSource::Duration limit = 30s) {
    // pred is called again and again and may have effects of its own, such as draining an
    // interface into a vector. The limit counts fake time, so reaching it costs little real time.
    const auto end = clock_->Monotonic() + limit;
    bool held = false;
    test::RunWithClock(ctx_, *clock_, [&] {
      held = pred();
      return held || clock_->Monotonic() >= end;
    });
    return held;
  }
  // Moves the fake clock forward by d, firing every timer on the way.
  void Advance(TimeSource::Duration d) {
    // Steps from one sleep to the next instead of jumping, so that a timer armed by an earlier one
    // starts at the right moment. With sleeps due at 5 s and 10 s, Advance(9s) stops at 5 s, runs
    // what is ready, then moves the last 4 s. A sleep due exactly at the end still fires.
    const auto end = clock_->Monotonic() + d;
    test::RunUntilIdle(ctx_);
    while (auto next = clock_->NextSleep()) {
      // The next sleep lies beyond the end, so it is left pending for a later call.
      if (clock_->Monotonic() + *next > end) break;
      clock_->AdvanceToNext();
      test::RunUntilIdle(ctx_);
    }
    clock_->Advance(end - clock_->Monotonic());
    test::RunUntilIdle(ctx_);
  }
  // Returns a reference into status_, which the next call for either node replaces; read the field
  // at once and do not keep the reference. Each device here has one peer, hence index 0.
  const PeerStatus& PeerOf(Node& n) {
    status_ = n.device->Peers();
    return status_.at(0);
  }
  // A sends one packet and B gets it.
  void Exchange(const std::string& text) {
    // The first call on a fresh pair also drives the handshake, as the packet waits for keys.
    a_.tun->Inject(AtoB(text));
    std::vector<std::string> got;
    ASSERT_TRUE(RunUntil([&] {
      for (auto& s : b_.Delivered()) got.push_back(s);
      return !got.empty();
    }));
    // Exact equality also catches strays: a packet that slipped through earlier would be collected
    // along with this one and fail the comparison. The tests on dropped packets rely on it.
    EXPECT_EQ(got, std::vector<std::string>{text});
  }

  // Start reads it, so it must be set earlier; the parameterised fixture does so in SetUp.
  int workers_ = 1;
  // Declared before the nodes so that it is destroyed after them: devices and sockets hold its
  // executor.
  asio::io_context ctx_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<MemoryNet> net_;
  Node a_, b_;
  std::vector<std::string> secrets_;
  std::vector<PeerStatus> status_;
  std::string up_error_;
};

// The strong cases run with the crypto inline (one worker group) and with
// several groups, whose in-order queues must change nothing on the wire.
class TwoDevicesWorkers : public TwoDevices, public ::testing::WithParamInterface<int> {
 public:
  void SetUp() override { workers_ = GetParam(); }
};
// The names end in workers1 and workers4, so one mode can be chosen with a test filter.
INSTANTIATE_TEST_SUITE_P(Workers, TwoDevicesWorkers, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& p) { return "workers" + std::to_string(p.param); });

TEST_P(TwoDevicesWorkers, HandshakeThenDataBothWays) {
  for (const std::string& psk : std::vector<std::string>{"", std::string(64, 'e')}) {
    SCOPED_TRACE(psk.empty() ? "without pre-shared key" : "with pre-shared key");
    Start(S([&](PairSetup& s) { s.psk = psk; }));
    // Both packets arrive before there are any keys, so they are staged while one handshake runs
    // and must then leave in the order they came.
    a_.tun->Inject(AtoB("first"));
    a_.tun->Inject(AtoB("second"));
    std::vector<std::string> got;
    ASSERT_TRUE(RunUntil([&] {
      for (auto& s : b_.Delivered()) got.push_back(s);
      return got.size() == 2;
    }));
    EXPECT_EQ(got, (std::vector<std::string>{"first", "second"}));

    b_.tun->Inject(BtoA("reply"));
    std::vector<std::string> back;
    ASSERT_TRUE(RunUntil([&] {
      for (auto& s : a_.Delivered()) back.push_back(s);
      return !back.empty();
    }));
    EXPECT_EQ(back, std::vector<std::string>{"reply"});
    EXPECT_EQ(PeerOf(a_).handshakes, 1u);
    EXPECT_EQ(PeerOf(b_).handshakes, 1u);
    // B's configuration names no endpoint for A, so the address can only have come from the
    // handshake.
    EXPECT_EQ(PeerOf(b_).endpoint, kAddrA) << "the responder learns the initiator's address";
    EXPECT_TRUE(a_.errors->errors.empty());
    // Every message on the wire is a whole WireGuard message, padded to 16.
    for (const auto& d : net_->log) {
      if (d.bytes[0] == kMessageTransport) {
        // kKeepaliveSize is the length of a message with an empty payload, so the difference is
        // the padded packet. "first" makes 20 + 8 + 5 = 33 bytes of IP packet, which is padded to
        // 48.
        EXPECT_EQ((d.bytes.size() - kKeepaliveSize) % 16, 0u);
      }
    }
    // Ends this round by hand so that the next one begins with new devices and no keys.
    TearDown();
    a_ = Node{};
    b_ = Node{};
    ctx_.restart();
  }
}

TEST_P(TwoDevicesWorkers, PacketsOutsideTheAllowedIpsAreDropped) {
  Start(S([](PairSetup& s) { s.b_allowed_for_a = "10.7.0.1/32"; }));
  // Brings up the keys first, so the two bad packets below are judged by the address checks and do
  // not merely wait for a handshake.
  Exchange("allowed");
  // A source B does not allow for A, and a destination A has no peer for.
  a_.tun->Inject(test::wg::Ipv4Udp({10, 7, 0, 9}, kTunB, 1, 2, "spoofed"));
  a_.tun->Inject(test::wg::Ipv4Udp(kTunA, {10, 8, 0, 2}, 1, 2, "nowhere"));
  // Packets keep their order, so a spoofed one that got through would arrive before this one and
  // break the comparison in Exchange.
  Exchange("allowed again");
  EXPECT_TRUE(b_.Delivered().empty());
}

// The timer rules, each from a fresh pair on the fake clock.
TEST_P(TwoDevicesWorkers, TimerRules) {
  struct Case {
    const char* name;
    PairSetup setup;
    // Gets the fixture as an argument because the table is built without access to a particular
    // pair.
    std::function<void(TwoDevices&)> run;
  };
  const Case cases[] = {
      {"passive keep-alive ten seconds after data that got no answer", {},
       [](TwoDevices& t) {
         t.Exchange("ping");
         // Counted from here, so the check does not depend on how many empty messages the
         // handshake itself caused.
         const size_t before = t.net_->Count(kAddrB, kMessageTransport, kKeepaliveSize);
         // One second short of kKeepaliveTimeout; the step of 2 s below goes past it.
         t.Advance(9s);
         EXPECT_EQ(t.net_->Count(kAddrB, kMessageTransport, kKeepaliveSize), before);
         t.Advance(2s);
         EXPECT_EQ(t.net_->Count(kAddrB, kMessageTransport, kKeepaliveSize), before + 1);
       }},
      {"persistent keep-alive every interval while idle", S([](PairSetup& s) { s.a_keepalive = 25; }),
       [](TwoDevices& t) {
         // No packet is injected: the persistent keep-alive alone has to bring up the session.
         ASSERT_TRUE(t.RunUntil([&] { return t.PeerOf(t.a_).handshakes == 1; }));
         const size_t before = t.net_->Count(kAddrA, kMessageTransport, kKeepaliveSize);
         // With an interval of 25 s the keep-alives fall at 25, 50, 75 and 100 s, which makes four
         // within 101 s.
         t.Advance(101s);
         EXPECT_EQ(t.net_->Count(kAddrA, kMessageTransport, kKeepaliveSize), before + 4);
       }},
      {"rekey after two minutes on the next send", {},
       [](TwoDevices& t) {
         t.Exchange("one");
         // Past the 120 s after which a send asks for new keys, but short of the 180 s at which
         // the old ones are refused, so "two" can still travel under the old keys.
         t.Advance(121s);
         t.Exchange("two");
         t.Exchange("three");
         ASSERT_TRUE(t.RunUntil([&] { return t.PeerOf(t.a_).handshakes == 2; }));
         t.Exchange("after the new keys");
         // One initiation at the start and one for the rekey: the sends that follow while it is
         // under way must not start further ones.
         EXPECT_EQ(t.net_->Count(kAddrA, kMessageInitiation), 2u);
       }},
      {"retries every five seconds, gives up after twenty attempts", {},
       [](TwoDevices& t) {
         t.net_->filter = [](const Datagram& d) { return d.from != kAddrA; };  // A's messages are lost
         t.a_.tun->Inject(AtoB("lost"));
         // Twenty attempts at 5 s and at most 334 ms of jitter each take less than 107 s, so 200 s
         // leave room for extra ones to show.
         t.Advance(200s);
         EXPECT_EQ(t.net_->Count(kAddrA, kMessageInitiation), 20u);
         // A second stretch without new packets shows that the device has stopped and not just
         // paused.
         t.Advance(200s);
         EXPECT_EQ(t.net_->Count(kAddrA, kMessageInitiation), 20u);
         bool gave_up = false;
         for (const auto& l : t.a_.log) gave_up |= l.find("after 20 attempts, giving up") != std::string::npos;
         EXPECT_TRUE(gave_up);
       }},
      {"new handshake when data gets no answer for fifteen seconds", {},
       [](TwoDevices& t) {
         t.Exchange("seen");
         t.Advance(11s);  // B's passive keep-alive is out of the way
         t.net_->filter = [](const Datagram& d) { return d.from != kAddrB; };  // B falls silent
         const size_t before = t.net_->Count(kAddrA, kMessageInitiation);
         t.a_.tun->Inject(AtoB("unanswered"));
         // The wait is kKeepaliveTimeout plus kRekeyTimeout, 15 s, with up to 334 ms of jitter.
         // After 14 s nothing may have been sent; after 16 s the first initiation has gone out and
         // its retry is not yet due.
         t.Advance(14s);
         EXPECT_EQ(t.net_->Count(kAddrA, kMessageInitiation), before);
         t.Advance(2s);
         EXPECT_EQ(t.net_->Count(kAddrA, kMessageInitiation), before + 1);
       }},
      {"keys are not used after three minutes and wiped after nine", {},
       [](TwoDevices& t) {
         t.Exchange("early");
         // Nothing arrives from here on, so no handshake can replace the keys while they age.
         t.net_->filter = [](const Datagram&) { return false; };
         t.Advance(181s);
         const size_t before = t.net_->Count(kAddrA, kMessageTransport);
         t.a_.tun->Inject(AtoB("late"));
         // The packet may start a handshake but must not be sealed: the count of transport
         // messages stays the same.
         t.Advance(1s);
         EXPECT_EQ(t.net_->Count(kAddrA, kMessageTransport), before) << "expired keys sealed a packet";
         // 181 + 1 + 400 = 582 s since the keys were made, beyond three times the 180 s reject
         // time, 540 s.
         t.Advance(400s);
         bool wiped = false;
         for (const auto& l : t.a_.log) wiped |= l.find("Removing all keys") != std::string::npos;
         EXPECT_TRUE(wiped);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.setup);
    c.run(*this);
    TearDown();
    a_ = Node{};
    b_ = Node{};
  }
}

TEST_P(TwoDevicesWorkers, CookieReplyUnderLoadThenHandshakeWithMac2) {
  Start(S([](PairSetup& s) { s.b_under_load = 0; }));  // every handshake counts as load
  a_.tun->Inject(AtoB("through the cookie"));
  std::vector<std::string> got;
  ASSERT_TRUE(RunUntil([&] {
    for (auto& s : b_.Delivered()) got.push_back(s);
    return !got.empty();
  }));
  EXPECT_EQ(got, std::vector<std::string>{"through the cookie"});
  // One cookie reply is enough: A keeps the cookie and proves its address with the next attempt,
  // which the 30 s of RunUntil leave time for.
  EXPECT_EQ(net_->Count(kAddrB, kMessageCookieReply), 1u);
  EXPECT_EQ(net_->Count(kAddrA, kMessageInitiation), 2u) << "the second initiation carries mac2";
  // The accepted initiation's mac2 is the cookie's MAC, not zeros.
  const auto& second = [&]() -> const Datagram& {
    // Ends up at A's latest initiation, the one B accepted.
    const Datagram* last = nullptr;
    for (const auto& d : net_->log) {
      if (d.from == kAddrA && d.bytes[0] == kMessageInitiation) last = &d;
    }
    return *last;
  }();
  // mac2 is the last field of the message and is all zeros when the sender has no cookie.
  EXPECT_FALSE(IsZero(std::span(second.bytes).last(kMacSize)));
}

TEST_P(TwoDevicesWorkers, ReplayedAndAlteredDatagramsAreDropped) {
  Start();
  Exchange("once");
  const Datagram* data = nullptr;
  for (const auto& d : net_->log) {
    // The size check skips empty messages, so the copy holds a real packet whose second delivery
    // would be visible at B's interface.
    if (d.from == kAddrA && d.bytes[0] == kMessageTransport && d.bytes.size() > kKeepaliveSize) data = &d;
  }
  ASSERT_NE(data, nullptr);
  // Copied because the log grows with each later send, which may move its elements and leave the
  // pointer dangling.
  Datagram replay = *data;
  Datagram altered = *data;
  // Byte 20 lies in the sealed part, after the 16 bytes of header, so the tag must fail.
  altered.bytes[20] ^= 1;
  Datagram shifted = *data;
  // The counter starts at byte 8, after the type, the reserved bytes and the receiver's index.
  shifted.bytes[8] ^= 1;  // another counter: the tag no longer matches
  for (const Datagram* d : {&replay, &altered, &shifted}) net_->Inject(*d);
  Exchange("twice");  // later data still flows, and nothing else came through
  EXPECT_TRUE(b_.Delivered().empty());
}

// A burst both ways at once: every packet arrives in the order it was sent
// or is counted as dropped.
TEST_P(TwoDevicesWorkers, BurstKeepsItsOrderEachWay) {
  Start();
  // Keys exist before the burst, so its packets go to the crypto queues and are not held back for
  // a handshake.
  Exchange("keys");
  // More than kMaxQueuedElements and kMaxStagedPackets together hold (1024 + 128), so the full
  // queues are exercised too. All packets are injected before the devices run.
  constexpr int kBurst = 3000;
  for (int i = 0; i < kBurst; ++i) {
    a_.tun->Inject(AtoB("a" + std::to_string(i)));
    b_.tun->Inject(BtoA("b" + std::to_string(i)));
  }
  std::vector<int> at_a, at_b;
  auto collect = [](Node& n, char tag, std::vector<int>& out) {
    for (auto& s : n.Delivered()) {
      ASSERT_EQ(s[0], tag) << s;
      out.push_back(std::stoi(s.substr(1)));
    }
  };
  ASSERT_TRUE(RunUntil([&] {
    collect(b_, 'a', at_b);
    collect(a_, 'b', at_a);
    const uint64_t dropped = a_.device->Dropped() + b_.device->Dropped();
    // Each of the 6000 packets must be accounted for as delivered or dropped; one lost without
    // being counted keeps this false until the limit.
    return at_a.size() + at_b.size() + dropped == 2 * kBurst;
  }, 1s)) << at_a.size() << " and " << at_b.size() << " delivered";
  for (const auto* got : {&at_a, &at_b}) {
    EXPECT_TRUE(std::is_sorted(got->begin(), got->end()));
    // is_sorted accepts equal neighbours, so duplicates need their own check.
    EXPECT_EQ(std::adjacent_find(got->begin(), got->end()), got->end()) << "a packet came twice";
  }
  // What was dropped went for want of room, not lost on the way.
  EXPECT_GE(at_a.size() + at_b.size(), 2 * kMaxStagedPackets);
}

TEST_F(TwoDevices, ReservedBytesOnTheWireZeroedOnReceipt) {
  // The default and the bytes registered for B differ, which shows which of the two A's bind used.
  Start(S([](PairSetup& s) { s.a_reserved = {1, 2, 3}; s.a_reserved_for_b = Reserved{0xa1, 0xb2, 0xc3}; }));
  Exchange("reserved");
  b_.tun->Inject(BtoA("back"));
  ASSERT_TRUE(RunUntil([&] { return !a_.Delivered().empty(); }));
  size_t from_a = 0;
  for (const auto& d : net_->log) {
    if (d.from == kAddrA) {
      from_a++;
      EXPECT_EQ((std::vector<uint8_t>(d.bytes.begin() + 1, d.bytes.begin() + 4)),
                (std::vector<uint8_t>{0xa1, 0xb2, 0xc3}));
    } else {
      EXPECT_EQ((std::vector<uint8_t>(d.bytes.begin() + 1, d.bytes.begin() + 4)), (std::vector<uint8_t>{0, 0, 0}));
    }
  }
  // At least an initiation and a data message, so the loop above has looked at both kinds.
  EXPECT_GE(from_a, 2u);
}

TEST_F(TwoDevices, DefaultReservedBytesForAnUnregisteredEndpoint) {
  Start(S([](PairSetup& s) { s.a_connect = false; s.a_reserved = {4, 5, 6}; }));
  Exchange("defaults");
  for (const auto& d : net_->log) {
    if (d.from == kAddrA) {
      // Packs the three bytes into one number, 4 + 1280 + 393216 = 394500. Each byte is below 256,
      // so the sums agree only when all three bytes do.
      EXPECT_EQ(d.bytes[1] + d.bytes[2] * 256 + d.bytes[3] * 65536, 4 + 5 * 256 + 6 * 65536);
    }
  }
}

TEST_P(TwoDevicesWorkers, RoamingAfterTheSocketFailed) {
  Start(S([](PairSetup& s) { s.a_connect = false; }));
  Exchange("from the first address");
  EXPECT_EQ(PeerOf(b_).endpoint, kAddrA);
  // A's socket fails: the bind reports it, and the next send opens a new one
  // at another address.
  (void)net_->SocketAt(kAddrA)->Close();
  // Waits for the report before sending again, so the old socket is known to be gone and the next
  // packet has to open another.
  ASSERT_TRUE(RunUntil([&] { return !a_.errors->errors.empty(); }));
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(a_.errors->errors[0].rfind("read packet: ", 0), 0u) << a_.errors->errors[0];
  Exchange("from the second address");
  // The dialer gave out its second address, and B moved the endpoint on hearing from the peer
  // there, with no change to its configuration.
  EXPECT_EQ(PeerOf(b_).endpoint, kAddrA2);
  b_.tun->Inject(BtoA("to the new address"));
  std::vector<std::string> got;
  ASSERT_TRUE(RunUntil([&] {
    for (auto& s : a_.Delivered()) got.push_back(s);
    return !got.empty();
  }));
  EXPECT_EQ(got, std::vector<std::string>{"to the new address"});
}

// Without a connected path each endpoint is sent to by address: names are
// resolved (as proxy servers are) when the device starts.
TEST_F(TwoDevices, EndpointNamesResolvedAtStart) {
  // Both slots: a failed proxy-server lookup is retried with the default one.
  const auto saved = resolver::ProxyServerHostResolver.Load();
  // Both slots are shared by the whole process, so they are saved here and put back below;
  // otherwise later tests would resolve against the fake names.
  const auto saved_default = resolver::DefaultResolver.Load();
  const auto names = std::make_shared<test::StaticResolver>(
      test::StaticResolver::Names{{"peer.test", {IPAddr::V4(192, 0, 2, 2)}}}, Error::New("no such host"));
  resolver::ProxyServerHostResolver.Store(names);
  resolver::DefaultResolver.Store(names);
  Start(S([](PairSetup& s) {
    s.a_connect = false;
    s.a_endpoint = "peer.test:51820";
  }));
  Exchange("by name");
  EXPECT_EQ(PeerOf(a_).endpoint, kAddrB);
  // Closes the first pair while the fake resolver stays in place for the second, whose name it
  // does not know.
  TearDown();
  a_ = Node{};
  b_ = Node{};
  Start(S([](PairSetup& s) {
    s.a_connect = false;
    s.a_endpoint = "unknown.test:51820";
    s.expect_up = false;
  }));
  // Put back before the check. A failed ASSERT inside Start returns from Start alone, so this
  // point is still reached.
  resolver::ProxyServerHostResolver.Store(saved);
  resolver::DefaultResolver.Store(saved_default);
  EXPECT_NE(up_error_.find("resolve endpoint unknown.test:51820: "), std::string::npos) << up_error_;
}

TEST_F(TwoDevices, ConnectFailureIsReported) {
  net_ = std::make_shared<MemoryNet>();
  Start();
  // The device must be closed before its Node is replaced, as the rest of the test uses a bare
  // bind without a device.
  Run([&]() -> Task<void> { co_await a_.device->Close(); });
  a_ = Node{};
  a_.dialer = std::make_shared<MemoryDialer>(net_, std::vector<AddrPort>{kAddrA});
  a_.dialer->fail = true;
  a_.bind = std::make_shared<Bind>(Context::Background(), a_.errors, a_.dialer, true, kAddrB.String(), Reserved{});
  std::vector<uint8_t> msg(kKeepaliveSize, 0);
  Run([&]() -> Task<void> {
    const Endpoint to{kAddrB.String(), kAddrB};
    // Sends straight through the bind: the dial happens on the first send, so the refusal reaches
    // both the caller and the error handler.
    Error e = co_await a_.bind->Send(msg, to);
    EXPECT_TRUE(e);
  });
  ASSERT_EQ(a_.errors->errors.size(), 1u);
  EXPECT_EQ(a_.errors->errors[0], "connect to server: dial refused");
  a_.bind->Close();
  // TearDown skips everything when a_.device is null, B included. Closing the same device twice
  // does no harm because Close is idempotent.
  a_.device = b_.device;  // TearDown closes b_ (and this alias) only
}

// Two devices on one worker of the runtime with their crypto on all of its
// workers and the real clock: the messages of a burst are sealed and opened
// on many threads at once.
class ThreadedDevices : public ::testing::Test {
 public:
  // More than one, so messages take the queues to the workers. No Options are passed, which leaves
  // the real clock and the runtime's own workers.
  static constexpr int kWorkers = 8;

  void SetUp() override {
    net_ = std::make_shared<MemoryNet>();
    a_.dialer = std::make_shared<MemoryDialer>(net_, std::vector<AddrPort>{kAddrA});
    b_.dialer = std::make_shared<MemoryDialer>(net_, std::vector<AddrPort>{kAddrB});
    a_.bind = std::make_shared<Bind>(Context::Background(), a_.errors, a_.dialer, true, kAddrB.String(), Reserved{});
    b_.bind = std::make_shared<Bind>(Context::Background(), b_.errors, b_.dialer, false, "", Reserved{});
    for (Node* n : {&a_, &b_}) {
      // Both devices share ex_, so the network's log and socket table, which have no lock, are
      // used from one executor.
      n->device = Device::New(Context::Background(), ex_, n->tun, n->bind,
                              Logger{[n](const std::string& m) { n->log.push_back(m); },
                                     [n](const std::string& m) { n->log.push_back("ERROR " + m); }},
                              kWorkers);
    }
    const Key a_priv = KeyOf(1), b_priv = KeyOf(2);
    ASSERT_FALSE(a_.device->IpcSet("private_key=" + Hex(a_priv) + "\npublic_key=" + Hex(PublicKey(b_priv)) +
                                   "\nendpoint=" + kAddrB.String() + "\nallowed_ip=10.7.0.0/24"));
    ASSERT_FALSE(b_.device->IpcSet("private_key=" + Hex(b_priv) + "\npublic_key=" + Hex(PublicKey(a_priv)) +
                                   "\nallowed_ip=10.7.0.1/32"));
    // The devices are passed as parameters and not captured: parameters are copied into the
    // coroutine, while captures would live in the temporary lambda.
    BlockOn(ex_, [](std::shared_ptr<Device> a, std::shared_ptr<Device> b) -> Task<void> {
      EXPECT_FALSE(co_await b->Up());
      EXPECT_FALSE(co_await a->Up());
    }(a_.device, b_.device));
    // Completes the handshake before any burst; otherwise its packets would be staged, where there
    // is room for 128 only.
    a_.tun->Inject(AtoB("keys"));
    ASSERT_EQ(Collect(b_, 1), std::vector<std::string>{"keys"});
  }

  void TearDown() override { Close(); }

  void Close() {
    // A test may have closed the devices already; TearDown then finds nothing left to do.
    if (!a_.device) return;
    BlockOn(ex_, [](std::shared_ptr<Device> a, std::shared_ptr<Device> b) -> Task<void> {
      co_await a->Close();
      co_await b->Close();
    }(a_.device, b_.device));
    a_.device.reset();
    b_.device.reset();
  }

  // The first n packets the node's interface gets; fewer when they do not
  // come within a minute.
  static std::vector<std::string> Collect(Node& node, size_t n) {
    std::vector<std::string> got;
    // Other threads deliver the packets, so this polls on real time. The deadline turns a lost
    // packet into a short result, which the caller's comparison reports, instead of a hang.
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
      auto b = node.tun->Delivered().TryPop();
      if (!b) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      got.push_back(test::wg::UdpPayload(b->Bytes()));
    }
    return got;
  }

  Executor ex_ = Runtime::Default().Worker(0);
  std::shared_ptr<MemoryNet> net_;
  Node a_, b_;
};

TEST_F(ThreadedDevices, BurstsKeepTheirOrderEachWay) {
  // Within the queues' room nothing is dropped: every packet arrives, in order.
  constexpr int kBurst = 500;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::string> to_b, to_a;
    for (int i = 0; i < kBurst; ++i) {
      // The payload grows with i, from 0 to 499 extra bytes in a burst of 500, so messages take
      // different times to seal and a later one may be done before an earlier one.
      to_b.push_back("a" + std::to_string(round) + "." + std::to_string(i) + std::string(i % 1300, 'x'));
      to_a.push_back("b" + std::to_string(round) + "." + std::to_string(i));
      a_.tun->Inject(AtoB(to_b.back()));
      b_.tun->Inject(BtoA(to_a.back()));
    }
    // Both directions are drained before the next round begins, so at most 500 packets are under
    // way each way, below the 1024 a queue holds.
    EXPECT_EQ(Collect(b_, kBurst), to_b);
    EXPECT_EQ(Collect(a_, kBurst), to_a);
  }
  // The counter is a plain integer that belongs to the device's executor, so it is read there and
  // not from the test's thread.
  const auto dropped = BlockOn(ex_, [](std::shared_ptr<Device> a, std::shared_ptr<Device> b) -> Task<uint64_t> {
    co_return a->Dropped() + b->Dropped();
  }(a_.device, b_.device));
  EXPECT_EQ(dropped, 0u);
}

TEST_F(ThreadedDevices, CloseWithPacketsInFlight) {
  // Far more than a queue holds, so there is work left at every stage when Close begins.
  for (int i = 0; i < 3000; ++i) {
    a_.tun->Inject(AtoB("a" + std::to_string(i) + std::string(1000, 'x')));
    b_.tun->Inject(BtoA("b" + std::to_string(i)));
  }
  // Let the crypto get going, then close under it: Close returns once every
  // worker has ended, and what the queues still held is released (the
  // sanitizer builds check that no worker touches it afterwards).
  ASSERT_EQ(Collect(b_, 10).size(), 10u);
  Close();
}

TEST(DeviceConfig, SetFormErrors) {
  asio::io_context ctx;
  // The device is configured but not brought up, so the bind can do without a dialer and the
  // io_context is not run.
  auto dev = Device::New(Context::Background(), ctx.get_executor(), std::make_shared<PacketPipe>(),
                         std::make_shared<Bind>(Context::Background(), std::make_shared<RecordingHandler>(), nullptr,
                                                true, "", Reserved{}),
                         Logger{}, 0);
  const std::string key(64, 'a');
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {"private_key=" + key + "\npublic_key=" + std::string(64, 'b') +
           "\nendpoint=[2001:db8::1]:51820\npreshared_key=" + key +
           "\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\npersistent_keepalive_interval=25",
       ""},
      {"private_key=abc", "invalid private_key"},
      {"private_key=" + std::string(63, 'a') + "g", "invalid private_key"},
      {"bogus=1", "invalid device key \"bogus\""},
      {"no equals sign", "invalid configuration line \"no equals sign\": no '='"},
      {"public_key=" + key + "\nendpoint=example.com", "invalid endpoint: address example.com: missing port in address"},
      {"public_key=" + key + "\nallowed_ip=10.0.0.0/33", ""},  // filled below from the parser
      {"public_key=" + key + "\npersistent_keepalive_interval=65536",
       "invalid persistent_keepalive_interval \"65536\""},
      {"public_key=" + key + "\nflavour=vanilla", "invalid peer key \"flavour\""},
  };
  cases[6].error = "invalid allowed_ip: " + IPPrefix::Parse("10.0.0.0/33").error().Message();
  // One device takes all the texts in turn, and lines before a bad one may already have taken
  // effect. The peer of the first case is therefore still there for the checks below.
  for (const auto& c : cases) {
    Error e = dev->IpcSet(c.text);
    EXPECT_EQ(e ? e.Message() : "", c.error) << c.text;
  }
  const auto peers = dev->Peers();
  // At least one, because the failing cases name a peer of their own as well; the one from the
  // accepted case comes first.
  ASSERT_GE(peers.size(), 1u);
  EXPECT_EQ(peers[0].allowed_ips.size(), 2u);
  EXPECT_EQ(peers[0].persistent_keepalive, 25s);
  EXPECT_EQ(peers[0].endpoint, AddrPort::Parse("[2001:db8::1]:51820").value());
  // A prefix moves to the peer that takes it last; replace_peers empties the table.
  ASSERT_FALSE(dev->IpcSet("public_key=" + std::string(64, 'c') + "\nallowed_ip=0.0.0.0/0"));
  for (const auto& p : dev->Peers()) {
    // Peers are told apart by the first byte of their key: 64 times 'b' in hexadecimal is 0xbb in
    // every byte. The peer left by the failing cases is passed over.
    if (p.public_key[0] == 0xbb) {
      EXPECT_EQ(p.allowed_ips, std::vector<IPPrefix>{*IPPrefix::Parse("::/0")});
    } else if (p.public_key[0] == 0xcc) {
      EXPECT_EQ(p.allowed_ips, std::vector<IPPrefix>{*IPPrefix::Parse("0.0.0.0/0")});
    }
  }
  ASSERT_FALSE(dev->IpcSet("replace_peers=true"));
  EXPECT_TRUE(dev->Peers().empty());
}

}  // namespace
}  // namespace core::transport::wireguard
