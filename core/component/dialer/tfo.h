// Lazy TCP Fast Open: a connection object returned before any packet leaves.
// The first Write dials, and its bytes travel with the connection request.
//
// One writer at a time; Close from any task. A Read that arrives before the
// first Write waits until the dial succeeded, or until the dial's context
// ends (Close ends it too): then it fails with ErrUnexpectedEOF. Deadlines set
// before the dial are not remembered. A failed dial leaves the connection
// undialed, so the next Write dials again.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "core/common/context.h"
#include "core/common/net/conn.h"
#include "core/common/sync.h"
#include "core/component/dialer/bind.h"

namespace core::dialer {

class tfoConn final : public net::Conn {
 public:
  using DialFn = std::function<Task<Result<net::ConnPtr>>(ContextPtr ctx, std::span<const uint8_t> early)>;

  tfoConn(Executor ex, ContextPtr ctx, CancelFunc cancel, DialFn dialFn);
  ~tfoConn() override;

  Task<IoResult> Read(std::span<uint8_t> p) override;
  Task<IoResult> Write(std::span<const uint8_t> p) override;
  Error Close() override;
  bool SupportsCloseWrite() const override;
  Error CloseWrite() override;
  Error SetDeadline(net::Deadline t) override;
  Error SetReadDeadline(net::Deadline t) override;
  Error SetWriteDeadline(net::Deadline t) override;
  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override;
  Executor GetExecutor() const override { return ex_; }

  // Dials with early as the first bytes; on success the connection is ready.
  Task<Error> Dial(std::span<const uint8_t> early);

  net::ConnPtr Upstream() const override { return Real(); }
  std::optional<bool> NeedHandshake() const override { return !Real(); }
  bool NeedAdditionalReadDeadline() const { return !Real(); }
  bool ReaderReplaceable() const override { return Real() != nullptr; }
  bool WriterReplaceable() const override { return Real() != nullptr; }

 private:
  net::ConnPtr Real() const {
    std::lock_guard lk(mu_);
    return conn_;
  }

  Executor ex_;
  mutable std::mutex mu_;  // guards conn_ (Close may run on another thread)
  net::ConnPtr conn_;
  std::atomic<bool> closed_{false};
  Event dialed_;
  CancelFunc cancel_;
  ContextPtr ctx_;
  DialFn dialFn_;
};

// A tfoConn that dials network/address with a copy of d, Fast Open on, under
// a child of ctx. Returns at once; never fails.
net::ConnPtr dialTFO(Executor ex, ContextPtr ctx, SysDialer d, std::string network, std::string address);

}  // namespace core::dialer
