// Test helper: a path in a box. Wraps a packet connection, drops a share of
// the datagrams written and delays the rest (reads pass through), with a
// fixed seed so a failure repeats. Stands in for a lossy, slow link where no
// kernel network emulation is available.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "core/common/net/wrapper.h"
#include "core/common/runtime.h"

namespace core::transport::quic {

class LossyPacketConn final : public net::WrapperPacketConn, public std::enable_shared_from_this<LossyPacketConn> {
 public:
  LossyPacketConn(net::PacketConnPtr up, double loss, std::chrono::milliseconds delay, uint32_t seed)
      : net::WrapperPacketConn(std::move(up)), loss_(loss), delay_(delay), rng_(seed), timer_(GetExecutor()) {}
  bool ReaderReplaceable() const override { return true; }

  Task<IoResult> WriteTo(std::span<const uint8_t> p, const net::Addr& to) override {
    if (std::uniform_real_distribution<double>(0, 1)(rng_) < loss_) co_return IoResult{p.size(), {}};
    queue_.push_back({std::chrono::steady_clock::now() + delay_, std::vector<uint8_t>(p.begin(), p.end()), to});
    if (!pumping_) {
      pumping_ = true;
      SpawnFn(GetExecutor(), [self = shared_from_this()]() -> Task<void> { co_await self->Pump(); });
    }
    co_return IoResult{p.size(), {}};
  }
  Error Close() override {
    closed_ = true;
    return net::WrapperPacketConn::Close();
  }

  // A wrapper for a test's packet connection factory: loss share, one-way
  // delay, seed.
  static auto Wrap(double loss, std::chrono::milliseconds delay, uint32_t seed) {
    return [=](net::PacketConnPtr pc) -> net::PacketConnPtr {
      return std::make_shared<LossyPacketConn>(std::move(pc), loss, delay, seed);
    };
  }

 private:
  struct Item {
    std::chrono::steady_clock::time_point at;
    std::vector<uint8_t> data;
    net::Addr to;
  };
  Task<void> Pump() {
    while (!queue_.empty() && !closed_) {
      timer_.expires_at(queue_.front().at);
      auto [ec] = co_await timer_.async_wait(kTuple);
      (void)ec;  // only the time matters
      while (!queue_.empty() && queue_.front().at <= std::chrono::steady_clock::now() && !closed_) {
        Item it = std::move(queue_.front());
        queue_.pop_front();
        IoResult r = co_await Upstream()->WriteTo(it.data, it.to);
        (void)r;  // as lossy as the path it stands for
      }
    }
    pumping_ = false;
  }

  double loss_;
  std::chrono::milliseconds delay_;
  std::mt19937 rng_;
  asio::steady_timer timer_;
  std::deque<Item> queue_;
  bool pumping_ = false;
  std::atomic<bool> closed_{false};
};

}  // namespace core::transport::quic
