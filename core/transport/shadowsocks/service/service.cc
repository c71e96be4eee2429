/*
 * Turns accepted streams and received datagrams into decrypted connections and UDP flows, and
 * seals the replies. New fixes one kind of method, which selects the branch taken in
 * NewConnection, NewPacket and Seal. A datagram is opened in place, matched by key to a flow,
 * queued by Push and taken out by WaitReadFrom in a task running the handler; WriteTo answers
 * through the flow's socket. The service keeps its flows in a map while they hold it weakly. The
 * service's mutex guards that map, and each flow's mutex guards its queue, session and end state.
 */
#include "core/transport/shadowsocks/service/service.h"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/common/pool/pool.h"
#include "core/transport/shadowsocks/core/cipher.h"
#include "core/transport/shadowsocks/core/method.h"
#include "core/transport/shadowsocks/shadowaead/shadowaead.h"
#include "core/transport/shadowsocks/shadowaead_2022/shadowaead_2022.h"
#include "core/transport/socks5/socks5.h"

namespace core::transport::shadowsocks::service {

namespace s22 = shadowaead_2022;

const Error ErrUDPTimeout = Error::NewTimeout("udp flow timed out");

namespace {

constexpr const char* kProtocol = "shadowsocks";

const char* const kAeadMethods[] = {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                                    "xchacha20-ietf-poly1305"};

// Decides which ServiceImpl members are set: aead_ for kAead, s22_, salts_ and opener_ for k2022,
// none of them for kNone.
enum class Kind { kNone, kAead, k2022 };

bool Contains(const auto& names, std::string_view name) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Throws when the random source fails, so a session never starts with a predictable ID of 0.
uint64_t RandomU64() {
  uint64_t v = 0;
  if (RAND_bytes(reinterpret_cast<uint8_t*>(&v), sizeof v) != 1) throw std::runtime_error("secure random source failed");
  return v;
}

// The datagram destination as the flow reports it.
net::Addr ToNetAddr(const socks5::Addr& a) {
  if (a.Type() == socks5::kAtypDomainName) return net::Addr::Domain("udp", std::string(a.Host()), a.Port());
  // An address with no usable IP becomes an empty net::Addr, which NewPacket rejects through
  // IsValid.
  std::optional<AddrPort> ap = a.UDPAddr();
  return ap ? net::Addr::Udp(*ap) : net::Addr();
}

// The SOCKS form of a reply's source: an IP (IPv4-mapped as IPv4) or a name.
socks5::Addr ToSocks(const net::Addr& a) {
  const net::Addr& raw = a.RawAddr();
  if (raw.IsDomain()) return socks5::AddrFromHostPort(raw.Host(), raw.Port());
  if (raw.AddrPortValue().IsValid()) return socks5::AddrFromAddrPort(raw.AddrPortValue());
  return {};
}

// Declared early because Flow points back to it; the Flow methods that use its members are defined
// below the class.
class ServiceImpl;

// A 2022 flow's session: the client's session ID, the replay window and the
// server's side of the session.
struct Session {
  uint64_t client_id = 0;
  uint64_t server_id = 0;
  // Goes up by one for each reply sealed, starting at 0, so no two replies of a session share a
  // packet ID.
  uint64_t next_packet_id = 0;
  s22::ReplayWindow window;
  std::unique_ptr<s22::PacketCodec> codec;  // seals replies
};

// One UDP flow: the datagrams of one client (one sender, or one 2022
// session), read by the handler, and its replies.
class Flow final : public net::PacketConn, public std::enable_shared_from_this<Flow> {
 public:
  // Members are initialised in declaration order, so socket_ must stay ahead of ex_, and ex_ ahead
  // of wake_.
  Flow(std::weak_ptr<ServiceImpl> service, std::string key, net::PacketConnPtr socket, net::Addr client)
      : service_(std::move(service)),
        key_(std::move(key)),
        socket_(std::move(socket)),
        ex_(socket_->GetExecutor()),
        wake_(ex_),
        client_(std::move(client)) {
    // Starts the idle period at creation; with last_ left at 0 the first read could find the flow
    // already expired.
    Touch();
  }

  const std::string& Key() const { return key_; }

  // Takes no lock, so it must run before the flow is put in the service's map, where other threads
  // can find it.
  void InitSession(uint64_t client_id, s22::CipherPtr cipher) {
    session_.emplace();
    session_->client_id = client_id;
    session_->server_id = RandomU64();
    session_->codec = std::make_unique<s22::PacketCodec>(std::move(cipher));
  }
  // The packet ID was not seen (and is recent enough): the client's address
  // is taken from it.
  bool AcceptPacket(uint64_t packet_id, const net::Addr& from) {
    std::lock_guard lk(mu_);
    // The window is checked before the address changes, so a replayed datagram cannot redirect the
    // replies. Needs InitSession first, as session_ is dereferenced.
    if (!session_->window.Accept(packet_id)) return false;
    client_ = from;
    return true;
  }

  // From the socket's reader, on ex_: false when the flow ended or its queue
  // is full (the datagram is dropped).
  bool Push(pool::Buffer payload, net::Addr dst, size_t cap) {
    {
      std::lock_guard lk(mu_);
      if (end_ || queue_.size() >= cap) return false;
      queue_.push_back({std::move(payload), std::move(dst)});
    }
    Touch();
    // Cancelling directly is fine on ex_. With no read waiting it does nothing, and the next read
    // looks at the queue before it sleeps.
    wake_.cancel();
    return true;
  }

  // Reads fail with why once the queue is drained (a close at once). Any
  // thread.
  void Finish(const Error& why) {
    {
      std::lock_guard lk(mu_);
      // The first reason stays: a flow that timed out keeps its timeout error when End later
      // passes ErrClosed.
      if (end_) return;
      end_ = why;
      queue_.clear();
    }
    // The timer must not be touched from another thread, so the cancel is posted to ex_; self
    // keeps the flow alive until it runs.
    asio::post(ex_, [self = shared_from_this()] { self->wake_.cancel(); });
  }

  Task<net::WaitReadResult> WaitReadFrom() override;
  Task<net::PacketResult> ReadFrom(std::span<uint8_t> p) override {
    net::WaitReadResult r = co_await WaitReadFrom();
    if (r.err) co_return net::PacketResult{0, {}, r.err};
    // A payload longer than p is cut and the rest lost: 1500 bytes read into a 1000-byte span give
    // 1000.
    const size_t n = std::min(p.size(), r.buffer.Len());
    std::memcpy(p.data(), r.buffer.Bytes().data(), n);
    co_return net::PacketResult{n, r.addr, {}};
  }
  Task<IoResult> WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override;

  Error Close() override;
  Error SetReadDeadline(net::Deadline t) override {
    std::lock_guard lk(mu_);
    read_deadline_ = t;
    // Wakes a sleeping read so that it computes its expiry again; without this it would sleep
    // until the old one.
    if (waiting_) asio::post(ex_, [self = shared_from_this()] { self->wake_.cancel(); });
    return {};
  }
  Error SetWriteDeadline(net::Deadline) override { return {}; }  // replies never wait for room
  net::Addr LocalAddr() const override { return socket_->LocalAddr(); }
  Executor GetExecutor() const override { return ex_; }

 private:
  struct Item {
    pool::Buffer buffer;
    net::Addr dst;
  };
  void Touch() { last_.store(std::chrono::steady_clock::now().time_since_epoch().count()); }
  std::chrono::steady_clock::time_point Last() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_.load()));
  }

  // Weak because the service's map holds the flows; a strong pointer here would form a cycle.
  std::weak_ptr<ServiceImpl> service_;
  const std::string key_;
  const net::PacketConnPtr socket_;
  const Executor ex_;
  asio::steady_timer wake_;
  // Atomic so that Touch needs no lock, whether called by Push or by WriteTo.
  std::atomic<int64_t> last_{0};

  std::mutex mu_;
  net::Addr client_;
  std::optional<Session> session_;
  std::deque<Item> queue_;
  Error end_;
  net::Deadline read_deadline_{};
  bool waiting_ = false;
};

class ServiceImpl final : public Service, public std::enable_shared_from_this<ServiceImpl> {
 public:
  ServiceImpl(Kind kind, Options options) : kind_(kind), options_(std::move(options)) {}

  Kind kind_;
  Options options_;
  std::shared_ptr<const AeadCipher> aead_;
  s22::CipherPtr s22_;
  std::unique_ptr<s22::SaltFilter> salts_;
  // Separate from mu_, so opening a datagram does not hold up flow lookups.
  std::mutex open_mu_;
  std::unique_ptr<s22::PacketCodec> opener_;  // under open_mu_

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Flow>> flows_;
  bool closed_ = false;

  Task<Error> NewConnection(ContextPtr ctx, net::ConnPtr conn, Metadata metadata) override {
    net::ConnPtr stream;
    socks5::Addr target;
    if (kind_ == Kind::k2022) {
      auto sc = std::make_shared<s22::ServerConn>(conn, s22_);
      // One salt filter serves all connections, so a salt repeated on another connection is caught
      // as well.
      Result<socks5::Addr> dst = co_await sc->Handshake(salts_.get());
      if (!dst.ok()) co_return dst.error();
      stream = std::move(sc);
      target = *dst;
    } else {
      // With no cipher the target is read straight from conn; with AEAD it is the first thing in
      // the decrypted stream.
      stream = kind_ == Kind::kAead ? aead_->StreamConn(conn) : conn;
      Result<socks5::Addr> dst = co_await socks5::ReadAddr(*stream);
      if (!dst.ok()) co_return dst.error();
      target = *dst;
    }
    metadata.Protocol = kProtocol;
    metadata.Destination = target;
    co_return co_await options_.handler->NewConnection(std::move(ctx), std::move(stream), std::move(metadata));
  }

  Error NewPacket(ContextPtr ctx, net::PacketConnPtr socket, pool::Buffer buffer, net::Addr source) override {
    std::string key;
    std::optional<s22::PacketCodec::Opened> opened;
    std::span<uint8_t> data = buffer.Bytes();
    switch (kind_) {
      case Kind::kNone: key = source.String(); break;
      case Kind::kAead: {
        const size_t salt = aead_->SaltSize();
        // Must come before the subspan below, which is undefined for an offset past the end.
        if (data.size() < salt) return shadowaead::ErrShortPacket;
        // The plaintext is written over the ciphertext, just behind the salt. With a 32-byte salt
        // and a 16-byte tag, a 100-byte datagram leaves 52 bytes, which Advance and Truncate then
        // frame.
        Result<std::span<uint8_t>> plain = shadowaead::Unpack(data.subspan(salt), data, *aead_->Method());
        if (!plain.ok()) return plain.error();
        buffer.Advance(salt);
        buffer.Truncate(plain->size());
        key = source.String();
        break;
      }
      case Kind::k2022: {
        Result<s22::PacketCodec::Opened> o = [&] {
          std::lock_guard lk(open_mu_);
          return opener_->Open(data);
        }();
        if (!o.ok()) return o.error();
        // Refuses datagrams of the server's own direction, such as a reply sent back to it.
        if (o->header.type != s22::HeaderTypeClient) return s22::ErrBadHeaderType;
        if (!s22_->TimestampOK(o->header.timestamp)) return s22::ErrBadTimestamp;
        buffer.Advance(o->body_offset);
        buffer.Truncate(o->body_size);
        // The key is the ID's raw bytes, not the sender, so a session keeps its flow when the
        // client's address changes.
        key.assign(reinterpret_cast<const char*>(&o->header.session_id), sizeof o->header.session_id);
        opened = *o;
        break;
      }
    }
    const socks5::Addr dst = socks5::SplitAddr(buffer.Bytes());
    if (dst.Empty()) return Error::New("invalid destination in datagram");
    const net::Addr to = ToNetAddr(dst);
    if (!to.IsValid()) return Error::New("invalid destination in datagram");

    std::shared_ptr<Flow> flow;
    bool created = false;
    {
      // Lookup, limit and insertion share one lock, so two datagrams with the same key cannot
      // create two flows, and none is added after Close has emptied the map.
      std::lock_guard lk(mu_);
      if (closed_) return ErrClosed;
      auto it = flows_.find(key);
      if (it != flows_.end()) {
        flow = it->second;
      } else {
        // Only new keys meet this limit; existing flows carry on when the map is full.
        if (flows_.size() >= options_.max_flows) return Error::New("too many udp flows");
        flow = std::make_shared<Flow>(weak_from_this(), key, socket, source);
        if (opened) flow->InitSession(opened->header.session_id, s22_);
        flows_.emplace(key, flow);
        created = true;
      }
    }
    // Runs for a new flow's first datagram too, which records its packet ID. The ID counts as used
    // even if Push then drops the datagram.
    if (opened && !flow->AcceptPacket(opened->header.packet_id, source)) return s22::ErrPacketReplayed;
    buffer.Advance(dst.Size());
    // Queued before the handler starts, so its first read finds the datagram. A new flow goes on
    // even if this fails, so that the task below can take it out of the map. For an existing flow,
    // one that has ended gives the same error as a full queue.
    if (!flow->Push(std::move(buffer), to, options_.flow_queue)) {
      if (!created) return Error::New("udp flow queue full");
    }
    if (created) {
      Metadata md{kProtocol, source, dst};
      // The captures keep the service and the flow alive until the handler returns.
      options_.tasks->SpawnFn(socket->GetExecutor(),
                              [handler = options_.handler, ctx, flow, md, self = shared_from_this()]() -> Task<void> {
                                Error e = co_await handler->NewPacketConnection(ctx, flow, md);
                                if (e) handler->NewError(ctx, e);
                                self->End(flow, ErrClosed);
                              });
    }
    return Error();
  }

  void End(const std::shared_ptr<Flow>& flow, const Error& why) {
    {
      std::lock_guard lk(mu_);
      auto it = flows_.find(flow->Key());
      // Compares the pointer as well as the key: after a flow closes, a new one may take its key
      // before the old task gets here, and it must stay.
      if (it != flows_.end() && it->second == flow) flows_.erase(it);
    }
    flow->Finish(why);
  }

  void Close() override {
    std::unordered_map<std::string, std::shared_ptr<Flow>> flows;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      // Swapped out so that Finish runs without mu_ held; a later End finds no entry and only
      // finishes its flow.
      flows.swap(flows_);
    }
    for (auto& [key, flow] : flows) flow->Finish(ErrClosed);
  }

  size_t Flows() const override {
    std::lock_guard lk(mu_);
    return flows_.size();
  }

  // The sealed reply datagram of body (the SOCKS-form source, then the
  // payload) for a flow; s is the flow's 2022 session (under its lock).
  Result<pool::Buffer> Seal(std::span<const uint8_t> body, Session* s) {
    switch (kind_) {
      case Kind::kNone: return pool::Buffer::Of(body);
      case Kind::kAead: {
        // Room for salt, body and tag: 32 + 100 + 16 gives 148 bytes.
        pool::Buffer out = pool::Buffer::New(aead_->SaltSize() + body.size() + shadowaead::kTagSize);
        Result<std::span<uint8_t>> packed = shadowaead::Pack(out.FreeBytes(), body, *aead_->Method());
        if (!packed.ok()) return packed.error();
        out.Extend(packed->size());
        return out;
      }
      case Kind::k2022: {
        s22::PacketHeader h;
        h.session_id = s->server_id;
        h.packet_id = s->next_packet_id++;
        h.type = s22::HeaderTypeServer;
        h.timestamp = s22_->UnixNow();
        h.client_session_id = s->client_id;
        pool::Buffer out = pool::Buffer::New(s->codec->Overhead(h.type, 0) + body.size());
        Result<std::span<uint8_t>> sealed = s->codec->Seal(h, body, out.FreeBytes());
        if (!sealed.ok()) return sealed.error();
        out.Extend(sealed->size());
        return out;
      }
    }
    return Error::New("unknown method");
  }
};

// Each pass checks the queue, the end, the deadline and the idle time in that order, then sleeps
// until the nearest expiry. Any wake-up just leads to another pass.
Task<net::WaitReadResult> Flow::WaitReadFrom() {
  std::chrono::steady_clock::duration timeout = kUDPTimeout;
  if (auto s = service_.lock()) timeout = s->options_.udp_timeout;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lk(mu_);
      if (!queue_.empty()) {
        Item item = std::move(queue_.front());
        queue_.pop_front();
        co_return net::WaitReadResult{std::move(item.buffer), std::move(item.dst), {}};
      }
      if (end_) co_return net::WaitReadResult{{}, {}, end_};
      if (read_deadline_ != net::Deadline{} && now >= read_deadline_) {
        // Leaves end_ unset, so reads work again once the deadline is moved; an idle time-out ends
        // the flow for good.
        co_return net::WaitReadResult{{}, {}, ErrDeadlineExceeded};
      }
      // Worked out afresh on each pass because replies move it without waking the timer. With a
      // 300 s time-out and a reply at 200 s, the timer fires at 300 s, finds the end now at 500 s
      // and sleeps again.
      const auto idle_end = Last() + timeout;
      if (now >= idle_end) {
        end_ = ErrUDPTimeout;
        co_return net::WaitReadResult{{}, {}, end_};
      }
      wake_.expires_at(read_deadline_ == net::Deadline{} ? idle_end : std::min(idle_end, read_deadline_));
      // Set under the same lock as the expiry, so a deadline changed after this point sees a
      // waiting read and wakes it.
      waiting_ = true;
    }
    co_await wake_.async_wait(kTuple);
    {
      std::lock_guard lk(mu_);
      waiting_ = false;
    }
    // Tells a cancelled coroutine from a mere wake_.cancel(), which leaves this state alone;
    // otherwise the loop would go on after cancellation.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return net::WaitReadResult{{}, {}, ErrClosed};
  }
}

Task<IoResult> Flow::WriteTo(std::span<const uint8_t> p, const net::Addr& addr) {
  const socks5::Addr from = ToSocks(addr);
  if (from.Empty()) co_return IoResult{0, Error::New("address is invalid")};
  std::shared_ptr<ServiceImpl> service = service_.lock();
  if (!service) co_return IoResult{0, ErrClosed};
  pool::Buffer body = pool::Buffer::New(from.Size() + p.size());
  body.Write(from.Bytes());
  body.Write(p);
  Result<pool::Buffer> sealed;
  net::Addr client;
  {
    std::lock_guard lk(mu_);
    // A flow that ended by idling may still send replies; one ended for another reason may not.
    if (end_ && !end_.Is(ErrUDPTimeout)) co_return IoResult{0, ErrClosed};
    // Sealing and copying the address share the lock that AcceptPacket takes; the send comes after
    // it, as a mutex must not be held across co_await.
    sealed = service->Seal(body.Bytes(), session_ ? &*session_ : nullptr);
    client = client_;
  }
  if (!sealed.ok()) co_return IoResult{0, sealed.error()};
  IoResult w = co_await socket_->WriteTo(sealed->Bytes(), client);
  if (w.err) co_return IoResult{0, w.err};
  Touch();
  // Reports the payload's size, without the address and sealing overhead.
  co_return IoResult{p.size(), {}};
}

Error Flow::Close() {
  if (auto s = service_.lock()) {
    // Goes through the service so that the flow also leaves the map and frees its key.
    s->End(shared_from_this(), ErrClosed);
  } else {
    Finish(ErrClosed);
  }
  return {};
}

}  // namespace

// Names match exactly, including case. Both pointers are checked here because NewConnection and
// NewPacket use them unchecked.
Result<ServicePtr> New(std::string_view method, std::string_view password, Options options) {
  if (!options.handler) return Error::New("shadowsocks service without handler");
  if (!options.tasks) return Error::New("shadowsocks service without task group");
  if (method == "none") return ServicePtr(std::make_shared<ServiceImpl>(Kind::kNone, std::move(options)));
  if (Contains(kAeadMethods, method)) {
    Result<CipherPtr> c = PickCipher(method, {}, password);
    if (!c.ok()) return c.error();
    // The service needs SaltSize and Method for datagrams, hence the narrower type.
    auto aead = std::dynamic_pointer_cast<const AeadCipher>(*c);
    if (!aead) return UnknownMethodError(method);
    auto s = std::make_shared<ServiceImpl>(Kind::kAead, std::move(options));
    s->aead_ = std::move(aead);
    return ServicePtr(std::move(s));
  }
  if (Contains(s22::MethodNames(), method)) {
    Result<s22::CipherPtr> c = s22::Cipher::New(method, password, options.clock);
    if (!c.ok()) return c.error();
    auto s = std::make_shared<ServiceImpl>(Kind::k2022, std::move(options));
    s->s22_ = *c;
    // Shares the cipher's clock, so salts expire by the same time that timestamps are checked
    // against.
    s->salts_ = std::make_unique<s22::SaltFilter>((*c)->Clock());
    // Opens datagrams of all sessions; each flow has its own codec for replies.
    s->opener_ = std::make_unique<s22::PacketCodec>(*c);
    return ServicePtr(std::move(s));
  }
  return UnknownMethodError(method);
}

}  // namespace core::transport::shadowsocks::service
