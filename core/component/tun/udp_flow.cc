/*
 * Turns single UDP datagrams into long-lived packet connections. Input finds or creates a Flow
 * under the table lock, queues the datagram on it, and for a new flow starts two tasks: one runs
 * the handler, the other ends the flow once it has been idle too long. The handler takes datagrams
 * with WaitReadFrom and answers through Send, which builds IP packets and writes them straight to
 * the device. The table's lock and a flow's lock are never held together, so their order cannot
 * cause a deadlock.
 */
#include "core/component/tun/udp_flow.h"

#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/common/sync.h"

namespace core::tun {

const Error ErrUdpTimeout = Error::NewTimeout("udp flow timed out");

using packet::Endpoint;

namespace {

struct Key {
  Endpoint src, dst;  // dst left empty with endpoint-independent NAT
  bool operator==(const Key&) const = default;
};
struct KeyHash {
  size_t operator()(const Key& k) const {
    uint64_t h = 1469598103934665603ull;
    for (const auto* e : {&k.src, &k.dst}) {
      for (size_t i = 0; i < e->ip.len; ++i) h = (h ^ e->ip.b[i]) * 1099511628211ull;
      h = (h ^ e->port) * 1099511628211ull;
    }
    return size_t(h);
  }
};

net::Addr UdpAddr(const Endpoint& e) { return net::Addr::Udp(e.ToAddrPort()); }

class Flow;

}  // namespace

// mu guards flows and closed. options is written once by the table's constructor and then read
// without the lock, and dropped is atomic because Input also counts outside it.
struct UdpFlowTable::State {
  UdpFlowOptions options;
  mutable std::mutex mu;
  std::unordered_map<Key, std::shared_ptr<Flow>, KeyHash> flows;
  bool closed = false;
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint32_t> next_id{1};

  void End(const Key& key, const std::shared_ptr<Flow>& flow, const Error& why);
};

namespace {

int64_t Ticks(TimeSource::MonoTime t) { return t.time_since_epoch().count(); }

class Flow final : public net::PacketConn, public std::enable_shared_from_this<Flow> {
 public:
  // The table is held weakly: its map owns the flows, so a strong pointer back would form a cycle
  // and neither would be freed.
  Flow(std::weak_ptr<UdpFlowTable::State> table, const UdpFlowOptions& o, Key key, Endpoint src, Endpoint first_dst)
      : table_(std::move(table)),
        ex_(o.device->GetExecutor()),
        device_(o.device),
        mtu_(o.mtu),
        queue_cap_(o.queue),
        clock_(o.clock),
        timeout_(o.timeout),
        key_(key),
        src_(src),
        first_dst_(first_dst),
        wake_(ex_),
        last_(Ticks(o.clock->Monotonic())) {}

  const Key& FlowKey() const { return key_; }

  // From the device reader, on ex_.
  bool Push(std::span<const uint8_t> payload, const Endpoint& dst) {
    bool wake;
    {
      std::lock_guard lk(mu_);
      // A refused datagram returns before Touch, so it does not keep the flow alive; the caller
      // counts it as dropped.
      if (end_ || queue_.size() >= queue_cap_) return false;
      pool::Buffer b = pool::Buffer::NewPacket();
      if (payload.size() > b.FreeLen()) b = pool::Buffer::New(payload.size());
      b.Write(payload);
      queue_.push_back({std::move(b), dst});
      // Only a suspended read needs waking, and once: a burst of datagrams
      // then costs one wake-up, not one timer cancel each.
      wake = waiting_;
      waiting_ = false;
    }
    Touch();
    if (wake) wake_.cancel();
    return true;
  }

  // Ends the flow: reads fail with why once the queue is empty (at once
  // for anything but a time-out), writes fail. Any thread.
  void Finish(const Error& why) {
    {
      std::lock_guard lk(mu_);
      // The first reason wins: a later Finish, such as the one after the handler returns from a
      // time-out, changes nothing.
      if (end_) return;
      end_ = why;
      queue_.clear();
    }
    ended_.Set();
    // The timer is not thread-safe and Finish may run on any thread, so the cancel goes through
    // ex_; self keeps the flow alive until it has run.
    asio::post(ex_, [self = shared_from_this()] { self->wake_.cancel(); });
  }

  Event& Ended() { return ended_; }
  // Time left until the flow counts as idle.
  TimeSource::Duration IdleLeft() const {
    // With a 300 s time-out and the last traffic 299 s ago this leaves 1 s; zero or less means
    // expired.
    auto idle = clock_->Monotonic().time_since_epoch() - TimeSource::Duration(last_.load());
    return timeout_ - idle;
  }

  Task<net::PacketResult> ReadFrom(std::span<uint8_t> p) override {
    net::WaitReadResult r = co_await WaitReadFrom();
    if (r.err) co_return net::PacketResult{0, {}, r.err};
    size_t n = std::min(p.size(), r.buffer.Len());
    std::copy_n(r.buffer.Bytes().data(), n, p.data());
    co_return net::PacketResult{n, r.addr, {}};
  }

  Task<net::WaitReadResult> WaitReadFrom() override {
    for (;;) {
      {
        std::lock_guard lk(mu_);
        // Checked first, so a queued datagram is delivered even when the read deadline has already
        // passed.
        if (!queue_.empty()) {
          auto item = std::move(queue_.front());
          queue_.pop_front();
          co_return net::WaitReadResult{std::move(item.buffer), UdpAddr(item.dst), {}};
        }
        if (end_) co_return net::WaitReadResult{{}, {}, end_};
        if (read_deadline_ != net::Deadline{} && std::chrono::steady_clock::now() >= read_deadline_) {
          co_return net::WaitReadResult{{}, {}, ErrDeadlineExceeded};
        }
        wake_.expires_at(read_deadline_ == net::Deadline{} ? net::Deadline::max() : read_deadline_);
        // Set under the same lock as the queue check, so a datagram is either seen above or its
        // Push finds waiting_ true and cancels the timer.
        waiting_ = true;
      }
      // The result is ignored: expiry, new data, the end of the flow and a changed deadline all
      // lead back to the checks above.
      co_await wake_.async_wait(kTuple);
      {
        std::lock_guard lk(mu_);
        waiting_ = false;
      }
      // Tells a cancelled coroutine from a cancelled timer; without it, a cancelled read would
      // loop and wait again.
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return net::WaitReadResult{{}, {}, ErrClosed};
    }
  }

  Task<IoResult> WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override {
    co_return Send(p, addr);
  }
  // Writes never wait: sent from here, without the default's second frame.
  Task<Error> WritePacket(pool::Buffer b, const net::Addr& dest) override {
    co_return Send(b.Bytes(), dest).err;
  }

  IoResult Send(std::span<const uint8_t> p, const net::Addr& addr) {
    {
      std::lock_guard lk(mu_);
      if (end_) return {0, ErrClosed};
    }
    AddrPort from = addr.RawAddr().AddrPortValue();
    if (!from.IsValid()) return {0, Error::New("reply source is no IP address")};
    IPAddr ip = from.Addr();
    if (src_.ip.len == 4 && ip.Is4In6()) ip = ip.Unmap();
    if ((src_.ip.len == 4) != ip.Is4()) return {0, Error::New("reply source of another address family")};
    Endpoint reply_src{packet::IP::Of(ip), from.Port()};
    // Reused across calls to spare allocations. Send does not suspend, so no other coroutine on
    // this thread can get at it midway.
    thread_local std::vector<uint8_t> scratch;
    Error err;
    uint32_t id = next_id_++;
    bool ok = packet::BuildUdp(reply_src, src_, p, mtu_, id, scratch, [&](std::span<const uint8_t> pkt) {
      // Keeps the first failure; it does not stop the remaining fragments from being written.
      if (Error e = device_->WritePacketNow(pkt); e && !err) err = e;
    });
    if (!ok) return {0, Error::New("udp reply too large")};
    Touch();
    if (err) return {0, err};
    return {p.size(), {}};
  }

  Error Close() override {
    // Finish comes first so that the flow ends even if the table is gone; End then takes it out of
    // the map, and its own Finish is a no-op.
    Finish(ErrClosed);
    if (auto t = table_.lock()) t->End(key_, shared_from_this(), ErrClosed);
    return {};
  }

  Error SetReadDeadline(net::Deadline t) override {
    std::lock_guard lk(mu_);
    read_deadline_ = t;
    // A waiting read re-arms for the new deadline; one not started yet
    // takes it when it starts.
    if (waiting_) asio::post(ex_, [self = shared_from_this()] { self->wake_.cancel(); });
    return {};
  }
  Error SetWriteDeadline(net::Deadline) override { return {}; }  // writes never wait
  net::Addr LocalAddr() const override { return UdpAddr(first_dst_); }
  Executor GetExecutor() const override { return ex_; }

 private:
  struct Item {
    pool::Buffer buffer;
    Endpoint dst;
  };
  void Touch() { last_.store(Ticks(clock_->Monotonic())); }

  std::weak_ptr<UdpFlowTable::State> table_;
  Executor ex_;
  Device* device_;
  uint32_t mtu_;
  size_t queue_cap_;
  TimeSourcePtr clock_;
  TimeSource::Duration timeout_;
  Key key_;
  Endpoint src_;
  Endpoint first_dst_;
  asio::steady_timer wake_;
  std::atomic<int64_t> last_;
  std::atomic<uint32_t> next_id_{1};
  Event ended_;

  std::mutex mu_;
  std::deque<Item> queue_;
  Error end_;
  net::Deadline read_deadline_{};
  bool waiting_ = false;  // a read is suspended on wake_
};

}  // namespace

void UdpFlowTable::State::End(const Key& key, const std::shared_ptr<Flow>& flow, const Error& why) {
  {
    std::lock_guard lk(mu);
    auto it = flows.find(key);
    // A new flow may already sit under this key, so only the same object is erased; a late End
    // from a timed-out flow leaves its successor in place.
    if (it != flows.end() && it->second == flow) flows.erase(it);
  }
  flow->Finish(why);
}

UdpFlowOptions UdpFlowOptions::From(const StackOptions& o, size_t queue, size_t max_flows, TaskGroup* tasks) {
  UdpFlowOptions u;
  u.device = o.Tun;
  u.mtu = o.MTU;
  u.endpoint_independent = o.EndpointIndependentNat;
  if (o.UDPTimeout > 0) u.timeout = std::chrono::seconds(o.UDPTimeout);
  u.queue = queue;
  u.max_flows = max_flows;
  u.clock = o.Clock;
  u.handler = o.Handler;
  u.context = o.Context;
  u.tasks = tasks;
  return u;
}

UdpFlowTable::UdpFlowTable(UdpFlowOptions options) : state_(std::make_shared<State>()) {
  if (!options.clock) options.clock = RealTime();
  if (!options.context) options.context = Context::Background();
  state_->options = std::move(options);
}

UdpFlowTable::~UdpFlowTable() { CloseAll(); }

void UdpFlowTable::Input(const Endpoint& src, const Endpoint& dst, std::span<const uint8_t> payload) {
  const UdpFlowOptions& o = state_->options;
  Key key{src, o.endpoint_independent ? Endpoint{} : dst};
  std::shared_ptr<Flow> flow;
  bool created = false;
  {
    std::lock_guard lk(state_->mu);
    if (state_->closed) return;
    auto it = state_->flows.find(key);
    if (it != state_->flows.end()) {
      flow = it->second;
    } else {
      if (state_->flows.size() >= o.max_flows) {
        state_->dropped++;
        return;
      }
      flow = std::make_shared<Flow>(state_, o, key, src, dst);
      state_->flows.emplace(key, flow);
      created = true;
    }
  }
  // Pushed before the handler starts, so its first read finds the datagram waiting.
  if (!flow->Push(payload, dst)) state_->dropped++;
  if (!created) return;

  const Executor ex = o.device->GetExecutor();
  Metadata md{"", UdpAddr(src), UdpAddr(dst)};
  std::weak_ptr<State> weak = state_;
  o.tasks->SpawnFn(ex, [handler = o.handler, ctx = o.context, flow, md, weak]() -> Task<void> {
    Error e = co_await handler->NewPacketConnection(ctx, flow, md);
    if (e) handler->NewError(ctx, e);
    // Ending the flow here, even if the handler did not close it, frees its table slot and stops
    // the idle task.
    if (auto s = weak.lock()) s->End(flow->FlowKey(), flow, ErrClosed);
    else flow->Finish(ErrClosed);
  });
  o.tasks->SpawnFn(ex, [flow, weak, clock = o.clock]() -> Task<void> {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
      auto left = flow->IdleLeft();
      if (left <= TimeSource::Duration::zero()) {
        if (auto s = weak.lock()) s->End(flow->FlowKey(), flow, ErrUdpTimeout);
        co_return;
      }
      // Whichever finishes first cancels the other. Traffic does not wake this sleep; the loop
      // works out anew what is left. With a 300 s time-out and a datagram at 299 s, it wakes at
      // 300 s and sleeps another 299 s.
      co_await (clock->Sleep(left) || flow->Ended().Wait());
      if (flow->Ended().IsSet()) co_return;
    }
  });
}

void UdpFlowTable::CloseAll() {
  std::unordered_map<Key, std::shared_ptr<Flow>, KeyHash> flows;
  {
    std::lock_guard lk(state_->mu);
    state_->closed = true;
    // Taken out under the lock and finished without it, since Finish takes each flow's own lock. A
    // second call, as from the destructor, finds an empty map.
    flows.swap(state_->flows);
  }
  for (auto& [key, flow] : flows) flow->Finish(ErrClosed);
}

size_t UdpFlowTable::Size() const {
  std::lock_guard lk(state_->mu);
  return state_->flows.size();
}

uint64_t UdpFlowTable::Dropped() const { return state_->dropped.load(); }

}  // namespace core::tun
