/*
 * Serves one client's QUIC connection for TUIC version 4. Connect streams, Packet commands and
 * datagrams wait on a shared event until authentication is decided, once, by the first of an
 * Authenticate command, the timeout or the connection's end; unless it succeeded they go no
 * further. Streams then go to the TCP callback behind a wrapper that holds its writes back until
 * the Response is out. UDP packets from either path meet in one method, which finds the
 * association's shared flag and wraps the packet so that replies go back over QUIC. Dissociate
 * sets that flag to stop them.
 */
#include "core/transport/tuic/v4/server.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "core/common/net/wrapper.h"
#include "core/common/sync.h"
#include "core/transport/tuic/v4/packet_conn.h"
#include "core/transport/tuic/v4/protocol.h"

namespace core::transport::tuic::v4 {

namespace {

// Compares every configured token in full, without an early exit, so the
// time taken tells nothing about which token or byte a guess got wrong.
bool TokenAccepted(const std::vector<std::array<uint8_t, 32>>& tokens, const std::array<uint8_t, 32>& got) {
  uint8_t found = 0;
  for (const auto& t : tokens) {
    uint8_t diff = 0;
    // XOR leaves 0 only for equal bytes and OR keeps any difference: 0x0f against 0x0d gives 2, so
    // diff cannot return to 0 for this token.
    for (size_t i = 0; i < t.size(); i++) diff |= static_cast<uint8_t>(t[i] ^ got[i]);
    found |= static_cast<uint8_t>(diff == 0);
  }
  return found != 0;
}

// One UDP association. The flag has its own shared pointer because reply connections copy it and
// must still see a Dissociate after the map entry is gone.
struct serverUDPInput {
  std::shared_ptr<std::atomic<bool>> writeClosed = std::make_shared<std::atomic<bool>>(false);
};

class serverUDPPacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  serverUDPPacket(std::shared_ptr<QuicStreamPacketConn> pc, Packet packet, net::Addr rAddr, net::Addr inAddr)
      : pc_(std::move(pc)), packet_(std::move(packet)), rAddr_(std::move(rAddr)), inAddr_(std::move(inAddr)) {}

  std::span<const uint8_t> Data() const override { return packet_.DATA; }
  void Drop() override { std::vector<uint8_t>().swap(packet_.DATA); }
  net::Addr LocalAddr() const override { return rAddr_; }
  Task<IoResult> WriteBack(std::span<const uint8_t> b, net::Addr from) override {
    // The copy in the coroutine's frame keeps the connection alive across the await even if the
    // packet object goes away.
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

// The relay as the listener gets it: its writes wait until the Response is
// on the stream, so the client always reads the Response first.
class responseFirstConn final : public net::WrapperConn {
 public:
  explicit responseFirstConn(net::ConnPtr up) : WrapperConnOf(std::move(up)) {}

  Task<IoResult> Write(std::span<const uint8_t> p) override {
    // The TCP callback must not wait for a write on this connection before it returns: Answered()
    // runs only after that, so both would wait forever.
    co_await answered_.Wait();
    co_return co_await up_->Write(p);
  }
  Task<Error> WriteBuffer(pool::Buffer b) override {
    co_await answered_.Wait();
    co_return co_await up_->WriteBuffer(std::move(b));
  }
  bool ReaderReplaceable() const override { return true; }
  // Going around the wrapper earlier would skip the wait and could put relay data ahead of the
  // Response; reads have no such order to keep.
  bool WriterReplaceable() const override { return answered_.IsSet(); }

  void Answered() { answered_.Set(); }

 private:
  Event answered_;
};

class serverHandler final : public ServerHandlerV4 {
 public:
  serverHandler(std::shared_ptr<const ServerOption> option, quic::ConnectionPtr conn, utils::UUID uuid)
      : opt_(std::move(option)), quicConn_(std::move(conn)), uuid_(uuid) {}

  bool AuthOk() const override { return authOk_.load(); }

  void HandleTimeout() override {
    // exchange returns the old value, so exactly one of the three deciders sees false and goes on.
    if (authOnce_.exchange(true)) return;
    quicConn_->CloseWithError(CloseCodeAuthenticationTimeout, std::string(kAuthenticationTimeout));
    // Store the result before setting the event: woken commands read authOk_ at once.
    authOk_ = false;
    authCh_.Set();
  }

  void HandleConnectionEnd() override {
    if (authOnce_.exchange(true)) return;
    authOk_ = false;
    authCh_.Set();
  }

  Task<Error> HandleStream(std::shared_ptr<net::BufferedConn> conn) override {
    auto c = co_await ReadConnect(*conn);
    if (!c.ok()) {
      (void)conn->Close();  // a malformed request ends the stream
      co_return c.error();
    }
    // The request may arrive before the Authenticate command, as they travel on separate streams
    // with no order between them.
    co_await authCh_.Wait();
    if (!authOk_) co_return conn->Close();
    socks5::Addr target = c->ADDR.SocksAddr();
    auto relay = std::make_shared<responseFirstConn>(conn);
    Error err;
    if (target.Empty()) {
      err = v5::ErrUnsupportedAddress;  // nowhere to relay to: answered as a failure
    } else {
      net::ConnPtr relayed = relay;
      err = co_await opt_->HandleTcpFn(relayed, target, adapter::inbound::Additions{});
    }
    pool::Buffer b = Encode(err ? NewResponseFailed() : NewResponseSucceed());
    // Written to conn itself: through the relay it would wait for the very event that is set after
    // it.
    IoResult w = co_await conn->Write(b.Bytes());
    // Set even when the write failed, or the relay's pending writes would never wake.
    relay->Answered();
    if (w.err) {
      (void)conn->Close();
      co_return w.err;
    }
    if (err) (void)conn->Close();  // the listener did not take it
    co_return Error();
  }

  Task<Error> HandleUniStream(std::shared_ptr<net::BufferedConn> reader) override {
    auto head = co_await ReadCommandHead(*reader);
    if (!head.ok()) co_return head.error();
    switch (head->TYPE) {
      case CommandType::Authenticate: {
        auto a = co_await ReadAuthenticateWithHead(*head, *reader);
        // A command that could not be read ends here undecided, so a later one or the timeout can
        // still decide.
        if (!a.ok()) co_return a.error();
        const bool ok = TokenAccepted(opt_->Tokens, a->TKN);
        if (authOnce_.exchange(true)) co_return Error();  // decided before: nothing changes
        if (!ok) quicConn_->CloseWithError(CloseCodeAuthenticationFailed, std::string(kAuthenticationFailed));
        authOk_ = ok;
        authCh_.Set();
        co_return Error();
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
            udpInputMap_.erase(it);
          }
        }
        // Replies already under way hold the same flag, so it reaches them though the entry is
        // erased.
        if (input) input->writeClosed->store(true);
        co_return Error();
      }
      default:
        co_return Error();  // heartbeats and the rest
    }
  }

  Task<Error> HandleMessage(std::span<const uint8_t> message) override {
    auto p = ParsePacket(message);
    if (!p.ok()) co_return p.error();
    Error err = co_await HandlePacket(*p, UdpRelayMode::NATIVE);
    co_return err;
  }

 private:
  // p is the caller's, who awaits this; its data is moved on.
  Task<Error> HandlePacket(Packet& p, UdpRelayMode mode) {
    co_await authCh_.Wait();
    if (!authOk_) co_return Error();  // dropped
    const uint32_t assoc = p.ASSOC_ID;
    std::shared_ptr<serverUDPInput> input;
    {
      // The lock covers only the lookup and ends before the await below; an unknown id yields an
      // empty slot that is filled here.
      std::lock_guard lk(mu_);
      auto& slot = udpInputMap_[assoc];
      if (!slot) slot = std::make_shared<serverUDPInput>();
      input = slot;
    }
    if (input->writeClosed->load()) co_return Error();  // dissociated: dropped
    socks5::Addr target = p.ADDR.SocksAddr();
    if (target.Empty()) co_return v5::ErrUnsupportedAddress;
    QuicStreamPacketConn::Options o;
    o.connId = assoc;
    o.quicConn = quicConn_;
    o.udpRelayMode = mode;
    o.maxUdpRelayPacketSize = opt_->MaxUdpRelayPacketSize;
    o.writeClosed = input->writeClosed;
    // Association 7 is named tuic-, the connection's uuid, then -7, which tells apart associations
    // sharing one remote address.
    net::Addr rAddr =
        net::NewCustomAddr("tuic", fmt::format("tuic-{}-{}", uuid_.String(), assoc), quicConn_->RemoteAddr());
    std::shared_ptr<constant::UDPPacket> packet = std::make_shared<serverUDPPacket>(
        NewQuicStreamPacketConn(std::move(o)), std::move(p), std::move(rAddr), quicConn_->LocalAddr());
    Error err = co_await opt_->HandleUdpFn(target, packet, adapter::inbound::Additions{});
    co_return err;
  }

  std::shared_ptr<const ServerOption> opt_;
  quic::ConnectionPtr quicConn_;
  utils::UUID uuid_;
  Event authCh_;
  std::atomic<bool> authOk_{false};
  std::atomic<bool> authOnce_{false};
  // Guards udpInputMap_ alone; the authentication flags are atomic.
  std::mutex mu_;
  std::unordered_map<uint32_t, std::shared_ptr<serverUDPInput>> udpInputMap_;
};

}  // namespace

std::shared_ptr<ServerHandlerV4> NewServerHandler(std::shared_ptr<const ServerOption> option,
                                                  quic::ConnectionPtr conn, utils::UUID uuid) {
  return std::make_shared<serverHandler>(std::move(option), std::move(conn), uuid);
}

}  // namespace core::transport::tuic::v4
