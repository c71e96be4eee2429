// The VMess server side: a service holding a set of users that
// authenticates each accepted stream, decodes its request and hands it to a
// handler.
//
// Authentication. Every user may send the AEAD header: its auth ID must open
// under the user's key, carry a time within kAuthWindow of the service's
// clock and not have been seen before within twice that window. Users with
// an alterId above 0 may also send the legacy header: its first 16 bytes
// must be the HMAC-MD5 of one of the user's ids (the primary and its
// alternates) over a second within kAuthWindow of now. The service keeps
// those hashes in a table that a periodic task of its own moves along with
// the clock every kLegacyRefresh; a legacy request whose body key and IV were
// seen before within the window is refused as a replay.
//
// Requests. TCP: the stream becomes a connection to the request's
// destination. UDP: a flow whose datagrams are one chunk each, all to the
// request's destination, or, for the destination kPacketAddrMagicHost, each
// naming its own address in the packet-addr form. Mux: a connection to
// kMuxDestination (port 0), for the multiplexer above the service (Mux.Cool
// sub-connections and XUDP sessions). The handler gets the authenticated
// user's name with each.
//
// Header protection (on by default). When a stream fails authentication or
// its header does not decode, the service does not close it at once: it
// goes on reading and discarding what the client sends, up to an amount
// fixed for the service's lifetime or until kDrainTime has passed, and only
// then closes it, so that an active prober cannot tell from the moment the
// connection ends how far its bytes got. Switched off, a failed stream is
// closed as soon as the failure is known.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/common/clock.h"
#include "core/common/context.h"
#include "core/common/error.h"
#include "core/common/net/addr.h"
#include "core/common/net/conn.h"
#include "core/common/task_group.h"
#include "core/transport/vmess/vmess.h"

namespace core::transport::vmess {

inline constexpr std::chrono::seconds kAuthWindow{120};
inline constexpr std::chrono::seconds kLegacyRefresh{10};
// How long a client may take to send its request header.
inline constexpr std::chrono::seconds kHandshakeTimeout{10};
// The longest a failed stream is drained under header protection.
inline constexpr std::chrono::seconds kDrainTime{10};

extern const Error ErrInvalidUser;         // "vmess: invalid user"
extern const Error ErrAuthIDOutOfWindow;   // "vmess: auth ID out of the time window"
extern const Error ErrReplayedRequest;     // "vmess: replayed request"
extern const Error ErrServiceStarted;      // "vmess: service already started"
extern const Error ErrServiceClosed;       // "vmess: service closed"

// What the service tells the handler with each connection or flow.
struct ServerMetadata {
  std::string Protocol;   // the name NewConnection was given ("vmess")
  net::Addr Source;       // the client, as the caller reported it
  net::Addr Destination;  // the request's (a name or an IP with its port)
  std::string User;       // the authenticated user's name
};

class ServerHandler {
 public:
  virtual ~ServerHandler() = default;
  // Own conn from here on; return when done with it.
  virtual Task<Error> NewConnection(ContextPtr ctx, net::ConnPtr conn, ServerMetadata metadata) = 0;
  virtual Task<Error> NewPacketConnection(ContextPtr ctx, net::PacketConnPtr conn, ServerMetadata metadata) = 0;
};

struct ServiceOptions {
  // Auth times, the replay windows and the refresh ticks; null: the real one.
  TimeSourcePtr Clock;
  bool HeaderProtection = true;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  static std::shared_ptr<Service> New(std::shared_ptr<ServerHandler> handler, ServiceOptions options = {});
  ~Service();

  // Replaces the users: names, UUID texts and alterIds, three lists of the
  // same length. A text that is not a UUID, a negative alterId or lists of
  // different lengths fail and leave the users as they were.
  Error UpdateUsers(const std::vector<std::string>& names, const std::vector<std::string>& uuids,
                    const std::vector<int>& alterIds);
  // Builds the legacy table and starts its refresh task. Fails once started
  // or closed.
  Error Start();
  // Stops the refresh task and waits for it to end. Connections under way
  // are their callers'.
  Task<void> Close();

  // Serves one accepted stream: authenticates it, decodes the request and
  // returns the handler's result. On failure the stream is closed (under
  // header protection after draining it) and the failure returned.
  Task<Error> NewConnection(ContextPtr ctx, net::ConnPtr conn, net::Addr source, std::string protocol = "vmess");

  // The legacy auth hashes held now (tests).
  size_t LegacyHashes() const;

 private:
  struct Private {};

 public:
  Service(Private, std::shared_ptr<ServerHandler> handler, ServiceOptions options);

 private:
  struct User {
    std::string name;
    Key16 cmdKey{};
    Key16 authIDKey{};
    std::vector<Key16> ids;  // primary and alternates; empty without alterId
  };
  using Users = std::vector<User>;

  struct Key16Hash {
    size_t operator()(const Key16& k) const;
  };
  struct LegacyEntry {
    size_t user = 0;
    int64_t time = 0;
  };

  // Seen keys of two generations, each kept at least one window.
  class ReplayFilter {
   public:
    // False when key was seen within the window; records it otherwise.
    bool Check(std::string_view key, TimeSource::MonoTime now);

   private:
    std::mutex mu_;
    std::unordered_set<std::string> current_, previous_;
    TimeSource::MonoTime rotated_{};
  };

  int64_t NowSeconds() const;
  // Moves the legacy table to [now - window, now + window] of users.
  void refreshLegacy(const std::shared_ptr<const Users>& users, int64_t now);
  Task<void> refreshLoop();
  std::shared_ptr<const Users> users() const;
  Task<void> fail(net::ConnPtr conn);

  const std::shared_ptr<ServerHandler> handler_;
  const TimeSourcePtr clock_;
  const bool protection_;
  const size_t drain_bytes_;

  mutable std::mutex mu_;
  std::shared_ptr<const Users> users_;
  bool started_ = false, closed_ = false;

  mutable std::mutex legacy_mu_;
  std::shared_ptr<const Users> legacy_users_;  // the users the table holds
  std::unordered_map<Key16, LegacyEntry, Key16Hash> legacy_;
  int64_t legacy_from_ = 0, legacy_to_ = -1;

  ReplayFilter aead_ids_, legacy_sessions_;
  TaskGroup tasks_{"vmess service"};
};

}  // namespace core::transport::vmess
