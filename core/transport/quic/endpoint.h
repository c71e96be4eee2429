// The endpoint: one packet connection shared by the connections on it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/common/sync.h"
#include "core/common/task_group.h"
#include "core/transport/quic/engine.h"

namespace core::transport::quic::detail {

// Demultiplexes the datagrams of one packet connection to its connections by
// destination connection ID; new Initial packets go to the listener. The
// public Transport handle is this object under an owning handle.
//
// Reading and sending go through the packet connection's batched
// operations first (a plain UDP socket, and layers over it that pass batches
// through: recvmmsg, sendmmsg with runs of equal-size packets as one
// segmented message unless the environment switch or a refusal by the
// kernel turned offload off); what they do not move goes one datagram at a
// time through WaitReadFrom and WriteTo.
class EndpointImpl final : public Transport, public std::enable_shared_from_this<EndpointImpl> {
 public:
  EndpointImpl(net::PacketConnPtr pc, TransportOptions options);
  void Start();
  Task<Error> Send(std::span<const uint8_t> pkt, const net::Addr& to);
  // Sends every packet of the batch (best effort, as each packet is) and
  // clears it.
  Task<void> SendBatch(TxBatch& batch, const net::Addr& to);
  TxCounters Counters() const {
    TxCounters c = tx_counters_;
    c.gso = gso_;
    return c;
  }
  // On the executor, as everything below unless said otherwise.
  void Register(std::string cid, const std::shared_ptr<ConnImpl>& conn);
  void Unregister(const std::string& cid);
  // Stateless reset tokens the peers gave our connections.
  void AddResetToken(std::string token, const std::shared_ptr<ConnImpl>& conn);
  void RemoveResetToken(const std::string& token);
  // A connection started; it ended (after its last packet went out).
  void ConnStarted(const std::shared_ptr<ConnImpl>& conn);
  void ConnDone(ConnImpl* conn);
  // Owners (the transport handle, listener handles), from any thread: the
  // endpoint stays up while one of them or a connection holds it.
  void Hold() { holders_++; }
  void Release();
  // False once the endpoint is closing or closed.
  bool Open() const { return !close_requested_ && !down_; }
  const Executor& GetExecutor() const { return ex_; }
  // Where the endpoint's connections run their tasks.
  TaskGroup& Tasks() { return tasks_; }
  const net::PacketConnPtr& Packet() const { return pc_; }
  const StatelessResetKey& ResetKey() const { return reset_key_; }
  // The listener (under listener_mu_: set from any thread, read on the executor).
  std::shared_ptr<ListenerImpl> GetListener() const;
  Error SetListener(const std::shared_ptr<ListenerImpl>& l);
  void ClearListener(const ListenerImpl* l);

  // Transport (any thread).
  Task<Result<ConnectionPtr>> Dial(ContextPtr ctx, net::Addr remote, std::shared_ptr<const tls::Config> tls,
                                   Config config) override;
  Task<Result<ConnectionPtr>> DialEarly(ContextPtr ctx, net::Addr remote, std::shared_ptr<const tls::Config> tls,
                                        Config config) override;
  Result<ListenerPtr> Listen(std::shared_ptr<const tls::Config> tls, Config config) override;
  Result<ListenerPtr> ListenEarly(std::shared_ptr<const tls::Config> tls, Config config) override;
  void SetSingleUse(bool single_use) override;
  Error Close() override;
  net::Addr LocalAddr() const override { return pc_->LocalAddr(); }

  // Makes a listener on this endpoint; closes_endpoint: its Close closes the endpoint.
  Result<ListenerPtr> MakeListener(std::shared_ptr<const tls::Config> tls, Config config, bool early,
                                   bool closes_endpoint);

 private:
  Task<void> ReadLoop();
  // Reads and routes the datagrams already queued (up to kDrainPerRound)
  // by batched reads, without waiting; returns how many.
  size_t DrainNative();
  static constexpr size_t kDrainBatch = 16;
  static constexpr size_t kDrainPerRound = 64;
  void Route(std::span<const uint8_t> data, const net::Addr& from);
  // Sends the batch's packets by batched writes without waiting; returns
  // how many went (the rest: the socket is full or refused them, or the
  // packet connection has no batched write).
  size_t SendNative(const TxBatch& batch, const net::Addr& to);
  void SendStatelessReset(std::span<const uint8_t> data, const uint8_t* dcid, size_t dcidlen, const net::Addr& from);
  void SendDetached(std::vector<uint8_t> pkt, const net::Addr& to);
  void CloseOnExecutor();
  // Shuts down once no connection is left and nothing keeps it up.
  void MaybeShutdown();

  net::PacketConnPtr pc_;
  Executor ex_;
  bool owns_pc_;
  std::atomic<bool> single_use_;
  StatelessResetKey reset_key_{};
  std::atomic<int> holders_{0};
  // The read loop, the connections' send loops and the packets sent on
  // their own: cancelled at shutdown (even on a borrowed socket). Nobody
  // closes an endpoint at process exit, so the group hangs below the process
  // group, whose end reaches it.
  TaskGroup tasks_{"quic endpoint", ProcessTasks()};
  std::atomic<bool> close_requested_{false};
  std::atomic<bool> down_{false};
  bool had_conn_ = false;
  bool gso_ = false;  // segmentation offload (on unless switched off or refused)
  TxCounters tx_counters_;
  std::unordered_map<ConnImpl*, std::weak_ptr<ConnImpl>> conns_;  // started, not yet done
  std::unordered_map<std::string, std::weak_ptr<ConnImpl>> cids_;
  std::unordered_map<std::string, std::weak_ptr<ConnImpl>> reset_tokens_;
  mutable std::mutex listener_mu_;
  std::weak_ptr<ListenerImpl> listener_;
  // Stateless resets: a token bucket refilled with the time.
  double reset_budget_;
  std::chrono::steady_clock::time_point reset_refill_;
  AsyncMutex write_mu_;
};

}  // namespace core::transport::quic::detail
