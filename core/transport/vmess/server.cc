/*
 * Accepts VMess connections: it identifies the user from the first 16 bytes, opens the request
 * header, refuses replays and hands the resulting stream or packet flow to the handler.
 * NewConnection tries the AEAD keys of the users first, then a table of precomputed legacy hashes
 * that Start builds and refreshLoop keeps moving with the clock. The user list is an immutable
 * snapshot replaced as a whole, so a connection keeps the one it began with. mu_ guards that
 * snapshot and the started and closed flags, while legacy_mu_ guards the table. Start works once
 * and not after Close, which has to be awaited to end the refresh task.
 */
#include "core/transport/vmess/server.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/common/utils/uuid.h"
#include "core/transport/vmess/client.h"
#include "core/transport/vmess/xudp.h"

namespace core::transport::vmess {

const Error ErrInvalidUser = Error::New("vmess: invalid user");
// Reported for AEAD requests alone. A legacy hash outside the window is simply not in the table
// and gives ErrInvalidUser.
const Error ErrAuthIDOutOfWindow = Error::New("vmess: auth ID out of the time window");
const Error ErrReplayedRequest = Error::New("vmess: replayed request");
const Error ErrServiceStarted = Error::New("vmess: service already started");
const Error ErrServiceClosed = Error::New("vmess: service closed");

namespace {

// Room for a whole AEAD header (its length field is 16 bits) and what a
// client sends with it.
constexpr size_t kHeaderBuf = 16 + 18 + 8 + 65535 + 16 + 4096;

uint64_t RandomU64() {
  uint64_t v = 0;
  if (RAND_bytes(reinterpret_cast<uint8_t*>(&v), sizeof v) != 1) throw std::runtime_error("random source failed");
  return v;
}

// The view does not own its bytes; ReplayFilter::Check makes its own string before storing one.
std::string_view KeyText(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The request's bytes as they arrive: need(n) reads until n are held.
struct HeaderReader {
  net::Conn& conn;
  std::vector<uint8_t> buf = std::vector<uint8_t>(4096);
  size_t have = 0;

  // May read beyond n; the surplus stays in buf and have counts it. It can also reallocate buf, so
  // spans into buf taken before a call must be made again after it.
  Task<Error> need(size_t n) {
    if (n > kHeaderBuf) co_return ErrBadRequestHeader;
    // Doubles the buffer up to kHeaderBuf, or takes n if that is more: with 4096 bytes held,
    // need(5000) grows it to 8192.
    if (buf.size() < n) buf.resize(std::max(n, std::min(kHeaderBuf, 2 * buf.size())));
    while (have < n) {
      IoResult r = co_await conn.Read(std::span<uint8_t>(buf.data() + have, buf.size() - have));
      have += r.n;
      // An error that arrives with enough bytes is ignored here. End of stream counts as
      // unexpected once something has been received; before that, plain ErrEOF is returned.
      if (r.err && have < n) {
        if (r.err.Is(ErrEOF) && have > 0) co_return ErrUnexpectedEOF;
        co_return r.err;
      }
    }
    co_return Error();
  }
};

// b must hold at least 16 bytes.
Key16 ToKey(std::span<const uint8_t> b) {
  Key16 k{};
  std::memcpy(k.data(), b.data(), 16);
  return k;
}

}  // namespace

size_t Service::Key16Hash::operator()(const Key16& k) const {
  // The keys are HMAC outputs: any 8 of their bytes are spread well.
  uint64_t v = 0;
  std::memcpy(&v, k.data(), sizeof v);
  return static_cast<size_t>(v);
}

// True when the key is new, in which case it is also recorded. Keys live in two generations: a
// rotation turns current_ into previous_ and drops the older set, so a key is forgotten at the
// second rotation after its arrival, at least two windows later.
bool Service::ReplayFilter::Check(std::string_view key, TimeSource::MonoTime now) {
  // Auth times may lie a window ahead of now and a window behind it: a key
  // stays at least two windows.
  std::lock_guard lock(mu_);
  if (now - rotated_ >= 2 * kAuthWindow) {
    previous_ = std::move(current_);
    current_.clear();
    rotated_ = now;
  }
  std::string k(key);
  if (previous_.count(k) != 0) return false;
  return current_.insert(std::move(k)).second;
}

std::shared_ptr<Service> Service::New(std::shared_ptr<ServerHandler> handler, ServiceOptions options) {
  return std::make_shared<Service>(Private{}, std::move(handler), std::move(options));
}

// users_ starts as an empty list, not null, so users() can be dereferenced before the first
// UpdateUsers. drain_bytes_ is drawn once per service, from 16 to 2063.
Service::Service(Private, std::shared_ptr<ServerHandler> handler, ServiceOptions options)
    : handler_(std::move(handler)),
      clock_(options.Clock ? std::move(options.Clock) : RealTime()),
      protection_(options.HeaderProtection),
      drain_bytes_(16 + RandomU64() % 2048),
      users_(std::make_shared<const Users>()) {}

Service::~Service() {
  // Close must have ended the refresh task; a service never started has none.
  tasks_.Cancel();
}

// Auth times are compared with this wall clock. The replay filters use the monotonic one, so
// setting the clock does not shorten how long keys are remembered.
int64_t Service::NowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
}

std::shared_ptr<const Service::Users> Service::users() const {
  std::lock_guard lock(mu_);
  return users_;
}

// Builds the whole list before publishing it, so an error in one entry leaves the current users
// untouched. An alterId of 0 leaves ids empty, which means no legacy hashes for that user.
Error Service::UpdateUsers(const std::vector<std::string>& names, const std::vector<std::string>& uuids,
                           const std::vector<int>& alterIds) {
  if (names.size() != uuids.size() || names.size() != alterIds.size()) {
    return Error::New("vmess: users: names, ids and alterIds differ in number");
  }
  auto next = std::make_shared<Users>();
  for (size_t i = 0; i < names.size(); ++i) {
    Result<utils::UUID> id = utils::UUID::FromString(uuids[i]);
    if (!id.ok()) return Error::Wrap("vmess: user " + names[i] + ": %w", id.error());
    if (alterIds[i] < 0) return Error::New("vmess: user " + names[i] + ": negative alterId");
    User u;
    u.name = names[i];
    u.cmdKey = CmdKey(id->Bytes());
    u.authIDKey = AuthIDKey(u.cmdKey);
    if (alterIds[i] > 0) {
      u.ids.push_back(id->Bytes());
      std::vector<Key16> alter = AlterIDs(id->Bytes(), alterIds[i]);
      u.ids.insert(u.ids.end(), alter.begin(), alter.end());
    }
    next->push_back(std::move(u));
  }
  std::shared_ptr<const Users> snapshot = std::move(next);
  bool started = false;
  {
    std::lock_guard lock(mu_);
    users_ = snapshot;
    // Read under the same lock that publishes the list: either this call sees the service started
    // and refreshes the table, or Start comes later and reads the new list.
    started = started_ && !closed_;
  }
  if (started) refreshLegacy(snapshot, NowSeconds());
  return Error();
}

Error Service::Start() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrServiceClosed;
    if (started_) return ErrServiceStarted;
    started_ = true;
  }
  // The first table is built before Start returns, which is why refreshLoop can begin with a
  // sleep.
  refreshLegacy(users(), NowSeconds());
  // The task holds a reference to the service, so the service lives at least as long as the task.
  tasks_.SpawnFn(NewConnectionExecutor(), [self = shared_from_this()]() -> Task<void> { co_await self->refreshLoop(); });
  return Error();
}

Task<void> Service::Close() {
  {
    std::lock_guard lock(mu_);
    // Set before the tasks are ended: from here Start is refused and UpdateUsers no longer
    // refreshes the table.
    closed_ = true;
  }
  co_await tasks_.Close();
}

Task<void> Service::refreshLoop() {
  for (;;) {
    co_await clock_->Sleep(kLegacyRefresh);
    refreshLegacy(users(), NowSeconds());
  }
}

// Makes the table cover the seconds from now - window to now + window, hashing just those not yet
// covered. With a window of 120, say, a pass at 1000 adds 880 to 1120; one at 1030 then erases
// times below 910 and adds 1121 to 1150.
void Service::refreshLegacy(const std::shared_ptr<const Users>& users, int64_t now) {
  const int64_t window = kAuthWindow.count();
  std::lock_guard lock(legacy_mu_);
  // Entries hold indexes into one particular snapshot, so another snapshot empties the table. An
  // end of -1 below a start of 0 marks it as covering nothing.
  if (users != legacy_users_) {
    legacy_.clear();
    legacy_users_ = users;
    legacy_from_ = 0;
    legacy_to_ = -1;
  }
  const int64_t from = now - window, to = now + window;
  // Seconds that fell out of the window go; the new ones come in.
  if (from > legacy_from_ && legacy_to_ >= legacy_from_) {
    for (auto it = legacy_.begin(); it != legacy_.end();) {
      it = it->second.time < from ? legacy_.erase(it) : std::next(it);
    }
  }
  const int64_t start = legacy_to_ >= legacy_from_ ? std::max(from, legacy_to_ + 1) : from;
  for (size_t u = 0; u < users->size(); ++u) {
    for (const Key16& id : (*users)[u].ids) {
      // If two users share an id, the later one in the list takes the entry.
      for (int64_t t = start; t <= to; ++t) legacy_[LegacyAuthHash(id, t)] = LegacyEntry{u, t};
    }
  }
  legacy_from_ = from;
  legacy_to_ = std::max(to, legacy_to_);
}

size_t Service::LegacyHashes() const {
  std::lock_guard lock(legacy_mu_);
  return legacy_.size();
}

// Closes a refused connection. With protection on, it first reads and discards up to drain_bytes_
// bytes, stopping earlier on a read error or after kDrainTime. The handshake deadline is cleared
// so that it does not cut this short.
Task<void> Service::fail(net::ConnPtr conn) {
  if (protection_) {
    using namespace asio::experimental::awaitable_operators;
    (void)conn->SetReadDeadline({});
    auto drain = [](net::ConnPtr c, size_t left) -> Task<void> {
      std::vector<uint8_t> buf(std::min<size_t>(left, 4096));
      while (left > 0) {
        IoResult r = co_await c->Read(std::span<uint8_t>(buf.data(), std::min(left, buf.size())));
        left -= std::min(left, r.n);
        if (r.err) co_return;
      }
    };
    (void)co_await (drain(conn, drain_bytes_) || clock_->Sleep(kDrainTime));
  }
  (void)conn->Close();  // refused: the failure is what the caller reports
}

Task<Error> Service::NewConnection(ContextPtr ctx, net::ConnPtr conn, net::Addr source, std::string protocol) {
  (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + kHandshakeTimeout);
  HeaderReader in{*conn};
  // user points into this snapshot, so it must be held until the function ends even if UpdateUsers
  // replaces the list meanwhile.
  std::shared_ptr<const Users> users = this->users();
  Error err;
  const User* user = nullptr;
  bool aead = false;
  std::unique_ptr<CFBStream> header_stream;  // legacy
  size_t header_at = 16, header_len = 0;
  std::vector<uint8_t> plain;

  if ((err = co_await in.need(16))) {
    (void)conn->Close();  // nothing to protect: the client sent too little to probe with
    co_return err;
  }
  const Key16 authID = ToKey(std::span<const uint8_t>(in.buf.data(), 16));
  int64_t auth_time = 0;
  // The auth ID names no user, so each key is tried in turn until one opens it. Once one does,
  // later failures do not fall back to the legacy path.
  for (const User& u : *users) {
    if (std::optional<int64_t> t = OpenAuthIDWithKey(u.authIDKey, authID)) {
      user = &u;
      auth_time = *t;
      aead = true;
      break;
    }
  }
  if (aead) {
    const int64_t now = NowSeconds();
    // Both ends of the window are accepted. This comes before the replay check, so ids outside the
    // window never enter the filter.
    if (auth_time < now - kAuthWindow.count() || auth_time > now + kAuthWindow.count()) {
      err = ErrAuthIDOutOfWindow;
    } else if (!aead_ids_.Check(KeyText(authID), clock_->Monotonic())) {
      err = ErrReplayedRequest;
    } else if (!(err = co_await in.need(16 + 18 + 8))) {
      // The 16-byte auth ID and 18-byte sealed length put the nonce at 34 and the sealed header at
      // 42.
      std::span<const uint8_t, 8> nonce(in.buf.data() + 34, 8);
      Result<uint16_t> len =
          OpenAEADHeaderLength(user->cmdKey, authID, std::span<const uint8_t>(in.buf.data() + 16, 18), nonce);
      if (!len.ok()) {
        // The sealed header is 16 bytes longer than the length it states: for 45, 103 bytes are
        // needed in all and header_len is 61.
        err = len.error();
      } else if (!(err = co_await in.need(42 + size_t{*len} + 16))) {
        header_at = 42;
        header_len = size_t{*len} + 16;
        // The nonce span is made again because the last need may have moved the buffer.
        Result<std::vector<uint8_t>> h = OpenAEADHeader(user->cmdKey, authID, std::span<const uint8_t, 8>(in.buf.data() + 34, 8),
                                                        std::span<const uint8_t>(in.buf.data() + 42, header_len));
        if (h.ok()) {
          plain = std::move(*h);
        } else {
          err = h.error();
        }
      }
    }
  } else {
    std::optional<LegacyEntry> hit;
    {
      std::lock_guard lock(legacy_mu_);
      // The entry's index fits the snapshot the table was built from. If the list was replaced in
      // between, the lookup is skipped and the request is refused.
      if (legacy_users_ == users) {
        if (auto it = legacy_.find(authID); it != legacy_.end()) hit = it->second;
      }
    }
    if (!hit) {
      err = ErrInvalidUser;
    } else {
      user = &(*users)[hit->user];
      header_stream = LegacyHeaderStream(user->cmdKey, hit->time);
      // The header's length shows only as it is decrypted.
      for (;;) {
        // The needed size is asked again as more plaintext appears. If the answers were 38 and
        // then 50, the second pass would decrypt bytes 38 to 49, found at 54 to 65 in the buffer;
        // the stream keeps its state, so no byte may be passed twice.
        Result<size_t> need = RequestHeaderNeed(plain);
        if (!need.ok()) {
          err = need.error();
          break;
        }
        if (*need == plain.size()) break;
        if ((err = co_await in.need(16 + *need))) break;
        const size_t old = plain.size();
        plain.insert(plain.end(), in.buf.begin() + static_cast<ptrdiff_t>(16 + old),
                     in.buf.begin() + static_cast<ptrdiff_t>(16 + *need));
        header_stream->Apply(plain.data() + old, plain.size() - old);
      }
      header_len = plain.size();
    }
  }
  Result<RequestHeader> req = ErrBadRequestHeader;
  if (!err) {
    req = DecodeRequestHeader(plain);
    if (!req.ok()) err = req.error();
  }
  // A legacy auth hash depends on id and second alone, so separate requests may share one. The
  // body key and IV from the decoded header identify the session instead.
  if (!err && !aead) {
    std::array<uint8_t, 32> session{};
    std::memcpy(session.data(), req->BodyKey.data(), 16);
    std::memcpy(session.data() + 16, req->BodyIV.data(), 16);
    if (!legacy_sessions_.Check(KeyText(session), clock_->Monotonic())) err = ErrReplayedRequest;
  }
  if (err) {
    co_await fail(conn);
    co_return err;
  }
  (void)conn->SetReadDeadline({});

  Conn::ServerSide side;
  side.request = std::move(*req);
  side.aead = aead;
  const Key16 respKey = ResponseBodyKey(side.request.BodyKey, aead);
  const Key16 respIV = ResponseBodyKey(side.request.BodyIV, aead);
  if (aead) {
    side.response = SealAEADResponseHeader(respKey, respIV, side.request.ResponseHeader);
  } else {
    // The stream that seals the response head is handed on in side, so its cipher state goes along
    // with it.
    side.respStream = std::make_unique<CFBStream>(respKey, respIV, true);
    side.response = SealLegacyResponseHeader(*side.respStream, side.request.ResponseHeader);
  }
  const size_t used = header_at + header_len;
  // Payload that came with the header. The span points into in.buf, which lives in this coroutine
  // until the handler has returned.
  side.leftover = std::span<const uint8_t>(in.buf.data() + used, in.have - used);
  // Command and destination are taken out before side is moved into the Conn.
  const uint8_t command = side.request.Command;
  const Destination dst = side.request.Dst;
  auto stream = std::make_shared<Conn>(conn, std::move(side));

  ServerMetadata md;
  md.Protocol = std::move(protocol);
  md.Source = std::move(source);
  md.User = user->name;
  if (command == kCommandMux) {
    md.Destination = net::Addr::Domain("tcp", std::string(kMuxDestination), 0);
    Error e = co_await handler_->NewConnection(std::move(ctx), std::move(stream), std::move(md));
    co_return e;
  }
  if (command == kCommandTCP) {
    md.Destination = dst.ToAddr("tcp");
    Error e = co_await handler_->NewConnection(std::move(ctx), std::move(stream), std::move(md));
    co_return e;
  }
  // Whatever is neither Mux nor TCP is served as packets. The magic host is no real target; it
  // selects a wrapper in which PacketAddrConn sits on top of the flow.
  md.Destination = dst.ToAddr("udp");
  net::PacketConnPtr flow = std::make_shared<PacketConn>(stream, md.Destination);
  if (md.Destination.IsDomain() && md.Destination.Host() == kPacketAddrMagicHost) {
    flow = std::make_shared<PacketAddrConn>(std::move(flow));
  }
  Error e = co_await handler_->NewPacketConnection(std::move(ctx), std::move(flow), std::move(md));
  co_return e;
}

}  // namespace core::transport::vmess
