/*
 * Serves the commands of one QUIC connection for a TUIC version 5 server. TCP requests arrive on
 * streams; packets arrive on one-way streams or as datagrams, and both kinds of packet meet in
 * HandlePacket. Relaying waits on one event, authCh_, which is set once, by the first of a token
 * decision or the timeout. What passes is given to the HandleTcpFn and HandleUdpFn callbacks of
 * the option. The state shared by these concurrent calls is the set of atomic flags and the fields
 * under mu_.
 */
#include "core/transport/tuic/v5/server.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "core/common/sync.h"
#include "core/transport/tuic/v5/packet_conn.h"
#include "core/transport/tuic/v5/protocol.h"

namespace core::transport::tuic::v5 {

const Error ErrUnsupportedAddress = Error::New("tuic: unsupported address type");

namespace {

// Compares without an early exit, so the time taken tells nothing about
// where a guessed token went wrong.
bool TokensEqual(const std::array<uint8_t, 32>& a, const std::array<uint8_t, 32>& b) {
  uint8_t diff = 0;
  // Differences are only ever OR-ed in, so one differing bit, such as 0x0f against 0x0e, leaves
  // diff non-zero to the end.
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

// State of one UDP association. The flag has its own shared pointer because the packet connections
// hold it too, and they can outlive the map entry that Dissociate removes.
struct serverUDPInput {
  std::shared_ptr<std::atomic<bool>> writeClosed = std::make_shared<std::atomic<bool>>(false);
};

class serverUDPPacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  serverUDPPacket(std::shared_ptr<QuicStreamPacketConn> pc, Packet packet, net::Addr rAddr, net::Addr inAddr)
      : pc_(std::move(pc)), packet_(std::move(packet)), rAddr_(std::move(rAddr)), inAddr_(std::move(inAddr)) {}

  std::span<const uint8_t> Data() const override { return packet_.DATA; }
  // Swapping with an empty vector releases the storage, which clear() would keep. Spans obtained
  // from Data() are invalid afterwards.
  void Drop() override { std::vector<uint8_t>().swap(packet_.DATA); }
  // Gives the address that stands for the client's association; the local side of the QUIC
  // connection comes from InAddr.
  net::Addr LocalAddr() const override { return rAddr_; }
  Task<IoResult> WriteBack(std::span<const uint8_t> b, net::Addr from) override {
    // A local copy keeps the connection alive through the await even if this packet object is
    // destroyed meanwhile.
    std::shared_ptr<QuicStreamPacketConn> pc = pc_;
    IoResult r = co_await pc->WriteTo(b, from);
    co_return r;
  }
  net::Addr InAddr() const override { return inAddr_; }

 private:
  std::shared_ptr<QuicStreamPacketConn> pc_;
  Packet packet_;
  net::Addr rAddr_;
  net::Addr inAddr_;
};

class serverHandler final : public ServerHandler {
 public:
  serverHandler(std::shared_ptr<const ServerOption> option, quic::ConnectionPtr conn, utils::UUID uuid,
                TimeSourcePtr clock)
      : opt_(std::move(option)), quicConn_(std::move(conn)), uuid_(uuid), clock_(clock), defragger_(clock) {}

  bool AuthOk() const override { return authOk_.load(); }

  void HandleTimeout() override {
    // Whoever swaps the flag first decides. If a token has already been judged, the timer does
    // nothing.
    if (authOnce_.exchange(true)) return;
    quicConn_->CloseWithError(CloseCodeAuthenticationTimeout, std::string(kAuthenticationTimeout));
    authOk_ = false;
    // Set last, so that woken waiters already see the final authOk_.
    authCh_.Set();
  }

  Task<Error> HandleStream(std::shared_ptr<net::BufferedConn> conn) override {
    // Read before waiting, because QUIC streams are independent and a request may arrive ahead of
    // the token.
    auto c = co_await ReadConnect(*conn);
    if (!c.ok()) {
      (void)conn->Close();  // a malformed request ends the stream
      co_return c.error();
    }
    co_await authCh_.Wait();
    if (!authOk_) co_return conn->Close();
    socks5::Addr target = c->ADDR.SocksAddr();
    if (target.Empty()) {
      (void)conn->Close();  // nowhere to relay to
      co_return ErrUnsupportedAddress;
    }
    adapter::inbound::Additions additions{adapter::inbound::WithInUser(AuthUUID())};
    net::ConnPtr relayed = conn;
    Error err = co_await opt_->HandleTcpFn(relayed, target, additions);
    if (err) (void)conn->Close();  // the listener did not take it
    co_return err;
  }

  Task<Error> HandleUniStream(std::shared_ptr<net::BufferedConn> reader) override {
    auto head = co_await ReadCommandHead(*reader);
    if (!head.ok()) co_return head.error();
    switch (head->TYPE) {
      case CommandType::Authenticate: {
        auto a = co_await ReadAuthenticateWithHead(*head, *reader);
        if (!a.ok()) co_return a.error();
        // Inside the class this name means the member function, not the command type, which is why
        // its parameter is spelled v5::Authenticate.
        co_return Authenticate(*a);
      }
      case CommandType::Packet: {
        auto p = co_await ReadPacketWithHead(*head, *reader);
        if (!p.ok()) co_return p.error();
        Error err = co_await HandlePacket(*p, UdpRelayMode::QUIC);
        co_return err;
      }
      case CommandType::Dissociate: {
        auto d = co_await ReadDissociateWithHead(*head, *reader);
        if (!d.ok()) co_return d.error();
        std::shared_ptr<serverUDPInput> input;
        {
          std::lock_guard lk(mu_);
          auto it = udpInputMap_.find(d->ASSOC_ID);
          if (it != udpInputMap_.end()) {
            input = it->second;
            // Erasing the entry lets a later packet with the same id start a new association with
            // a fresh, open flag.
            udpInputMap_.erase(it);
          }
        }
        // Stops replies through each packet connection that shares the flag. It is set outside the
        // lock, on the copy taken above.
        if (input) input->writeClosed->store(true);
        co_return Error();
      }
      // Other commands, heartbeats included, are ignored without an error.
      default:
        co_return Error();
    }
  }

  Task<Error> HandleMessage(std::span<const uint8_t> message) override {
    size_t used = 0;
    auto head = ParseCommandHead(message, &used);
    if (!head.ok()) co_return head.error();
    if (head->TYPE != CommandType::Packet) co_return Error();  // heartbeats and the rest
    // The used count is 2 here, the size of the head, so only the body is passed on.
    auto p = ParsePacketWithHead(*head, message.subspan(used));
    if (!p.ok()) co_return p.error();
    Error err = co_await HandlePacket(*p, UdpRelayMode::NATIVE);
    co_return err;
  }

 private:
  std::string AuthUUID() const {
    std::lock_guard lk(mu_);
    return authUUID_;
  }

  // Judges a token once. An unknown user goes the same way as a wrong token: ok stays false and
  // the connection is closed.
  Error Authenticate(const v5::Authenticate& a) {
    bool ok = false;
    auto user = opt_->Users.find(a.UUID);
    if (user != opt_->Users.end()) {
      auto token = GenToken(*quicConn_, a.UUID, user->second);
      // Returns before authOnce_ is touched, so a later token or the timeout can still decide.
      if (!token.ok()) return token.error();  // undecided
      ok = TokensEqual(*token, a.TOKEN);
    }
    if (authOnce_.exchange(true)) return Error();  // decided before: nothing changes
    if (!ok) quicConn_->CloseWithError(CloseCodeAuthenticationFailed, std::string(kAuthenticationFailed));
    authOk_ = ok;
    {
      std::lock_guard lk(mu_);
      // Written before the event is set, since handlers read it through AuthUUID as soon as they
      // wake.
      authUUID_ = ok ? utils::UUID(a.UUID).String() : utils::UUID().String();
    }
    authCh_.Set();
    return Error();
  }

  // p is the caller's, who awaits this; its data is moved on.
  Task<Error> HandlePacket(Packet& p, UdpRelayMode mode) {
    // Packets may overtake the token, so they are held here until the decision.
    co_await authCh_.Wait();
    if (!authOk_) co_return Error();  // dropped
    const uint16_t assoc = p.ASSOC_ID;
    std::shared_ptr<serverUDPInput> input;
    {
      std::lock_guard lk(mu_);
      auto& slot = udpInputMap_[assoc];
      // The first packet of an association creates its entry, and later ones share it.
      if (!slot) slot = std::make_shared<serverUDPInput>();
      input = slot;
    }
    // A Dissociate can run between leaving the lock and this point, and it sets the flag on the
    // same object.
    if (input->writeClosed->load()) co_return Error();  // dissociated: dropped
    // Association in the high half, packet id in the low half: association 7 and packet 9 give
    // 0x00070009, so equal packet ids in two associations do not mix.
    const uint32_t key = uint32_t{assoc} << 16 | p.PKT_ID;
    std::optional<Packet> whole = defragger_.Feed(key, std::move(p));
    // Other fragments are still to come.
    if (!whole) co_return Error();
    socks5::Addr target = whole->ADDR.SocksAddr();
    if (target.Empty()) co_return ErrUnsupportedAddress;
    QuicStreamPacketConn::Options o;
    o.connId = assoc;
    o.quicConn = quicConn_;
    // Replies go back the way the packet came, by stream or by datagram.
    o.udpRelayMode = mode;
    o.maxUdpRelayPacketSize = opt_->MaxUdpRelayPacketSize;
    // Each packet gets its own connection object, but all those of one association share this
    // flag.
    o.writeClosed = input->writeClosed;
    o.clock = clock_;
    net::Addr rAddr =
        net::NewCustomAddr("tuic", fmt::format("tuic-{}-{}", uuid_.String(), assoc), quicConn_->RemoteAddr());
    std::shared_ptr<constant::UDPPacket> packet = std::make_shared<serverUDPPacket>(
        NewQuicStreamPacketConn(std::move(o)), std::move(*whole), std::move(rAddr), quicConn_->LocalAddr());
    adapter::inbound::Additions additions{adapter::inbound::WithInUser(AuthUUID())};
    Error err = co_await opt_->HandleUdpFn(target, packet, additions);
    co_return err;
  }

  std::shared_ptr<const ServerOption> opt_;
  quic::ConnectionPtr quicConn_;
  utils::UUID uuid_;
  TimeSourcePtr clock_;
  Event authCh_;
  std::atomic<bool> authOk_{false};
  std::atomic<bool> authOnce_{false};
  // Guards authUUID_ and udpInputMap_. It is released before each await, and is mutable so that
  // the const AuthUUID can lock it.
  mutable std::mutex mu_;
  std::string authUUID_;
  std::unordered_map<uint16_t, std::shared_ptr<serverUDPInput>> udpInputMap_;
  // Partial packets of every association of the connection, keyed by
  // association and packet id: one bound for the whole connection.
  deFragger defragger_;
};

}  // namespace

ServerHandlerPtr NewServerHandler(std::shared_ptr<const ServerOption> option, quic::ConnectionPtr conn,
                                  utils::UUID uuid, TimeSourcePtr clock) {
  return std::make_shared<serverHandler>(std::move(option), std::move(conn), uuid, std::move(clock));
}

}  // namespace core::transport::tuic::v5
