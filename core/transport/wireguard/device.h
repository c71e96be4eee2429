// A userspace WireGuard device: IP packets from its interface (TunDevice)
// are sealed for the peer whose allowed IPs hold their destination and sent
// through the Bind; datagrams from the bind are opened, checked against the
// sending peer's allowed IPs and written to the interface. Handshakes,
// cookies, key rotation and keep-alives run on the device's own timers,
// which sleep on its TimeSource.
//
// Threading: the device runs on one executor; Up, Close, Peers and IpcSet
// run there (IpcSet may also run before Up, from any one thread). With more
// than one worker group, transport messages are sealed and opened by worker
// tasks on other executors: each peer keeps its messages in one in-order
// queue per direction, any worker does the crypto of any element, and the
// device's executor takes elements off the head once they are done, so a
// peer's packets leave and arrive in the order they came. Every task of the
// device and its bind belongs to the device's TaskGroup, which Close cancels
// and joins.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/common/clock.h"
#include "core/common/context.h"
#include "core/common/error.h"
#include "core/common/netip.h"
#include "core/common/pool/buffer.h"
#include "core/common/runtime.h"
#include "core/common/sync.h"
#include "core/common/task_group.h"
#include "core/transport/wireguard/bind.h"
#include "core/transport/wireguard/noise.h"
#include "core/transport/wireguard/replay.h"
#include "core/transport/wireguard/tun.h"

namespace core::transport::wireguard {

// The protocol's time and count limits.
inline constexpr auto kRekeyAfterTime = std::chrono::seconds(120);
inline constexpr auto kRejectAfterTime = std::chrono::seconds(180);
inline constexpr auto kRekeyAttemptTime = std::chrono::seconds(90);
inline constexpr auto kRekeyTimeout = std::chrono::seconds(5);
inline constexpr auto kKeepaliveTimeout = std::chrono::seconds(10);
inline constexpr auto kCookieRefreshTime = std::chrono::seconds(120);
inline constexpr auto kHandshakeInitiationRate = std::chrono::milliseconds(20);
inline constexpr auto kRekeyTimeoutJitterMax = std::chrono::milliseconds(334);
inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
inline constexpr uint64_t kRejectAfterMessages = ~uint64_t{0} - (uint64_t{1} << 13);
inline constexpr size_t kMaxStagedPackets = 128;
// Transport messages of one peer in one direction between the device and the
// crypto workers; beyond it outgoing packets wait staged and incoming ones
// are dropped.
inline constexpr size_t kMaxQueuedElements = 1024;

// The device's log: each function takes a finished message. Keys never
// appear in it.
struct Logger {
  std::function<void(const std::string&)> debug;
  std::function<void(const std::string&)> error;
};

// What the device tells about one peer (what `wg show` shows).
struct PeerStatus {
  Key public_key{};
  std::optional<AddrPort> endpoint;
  std::vector<IPPrefix> allowed_ips;
  std::chrono::seconds persistent_keepalive{0};
  std::optional<TimeSource::WallTime> last_handshake;
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
  uint64_t handshakes = 0;  // completed, both roles
};

class Device : public std::enable_shared_from_this<Device> {
 public:
  struct Options {
    TimeSourcePtr clock = RealTime();
    // Handshake messages per second above which the device answers
    // handshakes without a valid mac2 with a cookie reply.
    size_t under_load_handshakes_per_second = 1024;
    // Where the crypto worker groups run (group i on the i-th, modulo the
    // count); empty: the default runtime's workers.
    std::vector<Executor> worker_executors;
  };

  // workers: the number of crypto worker groups, 0 for one per processor
  // the process may use. With one, messages are sealed and opened on ex
  // itself. The device's other tasks run on ex.
  static std::shared_ptr<Device> New(ContextPtr ctx, Executor ex, std::shared_ptr<TunDevice> tun,
                                     std::shared_ptr<Bind> bind, Logger logger, int workers, Options options);
  static std::shared_ptr<Device> New(ContextPtr ctx, Executor ex, std::shared_ptr<TunDevice> tun,
                                     std::shared_ptr<Bind> bind, Logger logger, int workers) {
    return New(std::move(ctx), std::move(ex), std::move(tun), std::move(bind), std::move(logger), workers, Options{});
  }
  ~Device();

  // Applies a configuration in the userspace configuration protocol's set
  // form: "key=value" lines (private_key, listen_port, fwmark, replace_peers,
  // public_key, remove, update_only, preshared_key, endpoint,
  // persistent_keepalive_interval, replace_allowed_ips, allowed_ip,
  // protocol_version). Keys are hexadecimal. Stops at the first bad line.
  Error IpcSet(std::string_view config);
  // Starts the device's tasks: endpoints given as host names are resolved
  // (proxy-server resolution), then the interface's and the bind's loops and
  // the timers run.
  Task<Error> Up();
  // Cancels and joins every task, closes the bind and the interface, wipes
  // the keys. Idempotent.
  Task<void> Close();

  std::vector<PeerStatus> Peers() const;
  // Packets dropped because a queue was full: staged packets waiting for
  // keys or for the workers, incoming messages beyond a peer's queue, and
  // messages the bind could not take fast enough.
  uint64_t Dropped() const { return dropped_; }
  // The number of crypto worker groups (0 resolved).
  int Workers() const { return workers_; }
  Key PublicKey() const { return public_key_; }
  const Executor& GetExecutor() const { return ex_; }

  struct Peer;
  struct Keypair;
  struct Element;
  class WorkQueue;
  class Notifier;

 private:
  struct Private {};

 public:
  Device(Private, ContextPtr ctx, Executor ex, std::shared_ptr<TunDevice> tun, std::shared_ptr<Bind> bind,
         Logger logger, int workers, Options options);

 private:
  // Loops.
  Task<void> TunLoop();
  Task<void> ReceiveLoop();
  Task<void> TimerLoop();
  // Crypto workers take elements from a work queue; the completion loop
  // takes finished ones off each peer's queue heads in order.
  Task<void> CryptoWorker(WorkQueue& queue);
  Task<void> CompletionLoop();
  void StartWorkers();
  void TakeCompleted(Peer& peer);
  void TakeCompleted();
  bool Parallel() const { return workers_ > 1; }

  // Outgoing.
  void StagePacket(Peer& peer, pool::Buffer packet);
  void SendStaged(Peer& peer);
  void SendKeepalive(Peer& peer);
  void SendInitiation(Peer& peer, bool retry);
  void SendMessage(const std::shared_ptr<Peer>& peer, pool::Buffer msg, std::optional<AddrPort> to = {});
  Task<void> SendLoop();

  // Incoming.
  void HandleDatagram(pool::Buffer data, const std::optional<AddrPort>& from);
  void HandleInitiation(std::span<uint8_t> msg, const std::optional<AddrPort>& from);
  void HandleResponse(std::span<uint8_t> msg, const std::optional<AddrPort>& from);
  void HandleCookieReply(std::span<uint8_t> msg);
  void HandleTransport(pool::Buffer data, const std::optional<AddrPort>& from);
  // The rest of a transport message once opened with kp's key.
  void ReceiveOpened(Peer& peer, Keypair& kp, std::span<uint8_t> msg, const std::optional<AddrPort>& from);
  // mac1 and, under load, mac2; false when the message is dropped (a cookie
  // reply may have been sent).
  bool CheckMacs(std::span<uint8_t> msg, const std::optional<AddrPort>& from);
  bool UnderLoad();

  // Keys.
  uint32_t NewIndex();
  void FreeIndex(uint32_t index);
  void DropKeypair(std::unique_ptr<Keypair>& kp);
  void ZeroKeys(Peer& peer);
  void ClearQueues(Peer& peer);
  void UpdateEndpoint(Peer& peer, const std::optional<AddrPort>& from);

  // Timers.
  void Arm(std::optional<TimeSource::MonoTime>& timer, TimeSource::Duration after);
  void RunTimers(Peer& peer, TimeSource::MonoTime now);
  TimeSource::Duration Jitter();
  void OnDataSent(Peer& peer);
  void OnDataReceived(Peer& peer);
  void OnAuthenticatedSent(Peer& peer);
  void OnAuthenticatedReceived(Peer& peer);
  void OnTraversal(Peer& peer);
  void OnHandshakeComplete(Peer& peer);
  void OnSessionDerived(Peer& peer);

  Peer* PeerForDestination(std::span<const uint8_t> packet);
  Peer* PeerForSource(const IPAddr& ip);
  std::shared_ptr<Peer> FindPeer(const Key& public_key);
  std::shared_ptr<Peer> Shared(Peer* p);
  std::string Name(const Peer& peer) const;

  ContextPtr ctx_;
  Executor ex_;
  std::shared_ptr<TunDevice> tun_;
  std::shared_ptr<Bind> bind_;
  Logger logger_;
  int workers_;
  Options options_;
  TaskGroup tasks_{"wireguard device"};

  Key private_key_{};
  Key public_key_{};
  HashValue mac1_key_{};
  Key cookie_key_{};
  CookieGenerator cookies_;
  std::vector<std::shared_ptr<Peer>> peers_;
  std::vector<std::pair<IPPrefix, Peer*>> allowed_ips_;  // longest prefix first
  struct IndexEntry {
    Peer* peer;
    Keypair* keypair;  // null: the peer's handshake
  };
  std::unordered_map<uint32_t, IndexEntry> indices_;

  std::deque<TimeSource::MonoTime> recent_handshakes_;
  std::optional<TimeSource::MonoTime> under_load_until_;

  struct Outgoing {
    pool::Buffer msg;
    std::shared_ptr<Peer> peer;   // its endpoint, unless `to` is set
    std::optional<AddrPort> to;  // a reply to an address no peer has
  };
  std::deque<Outgoing> send_queue_;
  std::shared_ptr<Event> send_kick_ = std::make_shared<Event>();
  std::shared_ptr<Event> kick_ = std::make_shared<Event>();
  std::optional<TimeSource::MonoTime> sleeping_until_;

  std::unique_ptr<WorkQueue> encrypt_queue_, decrypt_queue_;
  std::unique_ptr<Notifier> completed_;
  // Removed peers whose queues still hold elements a worker may touch.
  std::vector<std::shared_ptr<Peer>> retired_;
  uint64_t next_keypair_id_ = 1;
  uint64_t dropped_ = 0;
  bool up_ = false;
  bool closed_ = false;
};

}  // namespace core::transport::wireguard
