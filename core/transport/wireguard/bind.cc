/*
 * Opens, shares and replaces the one UDP path that Send and Receive use. Open publishes a path in
 * path_ and sets the opened_ event; Drop takes a failed path away and puts a fresh event in its
 * place, on which Receive waits until a later Send has opened a new path. close_mu_ guards the
 * path and its event, and opening_ lets one caller dial at a time. Close ends it all: it takes the
 * path, closes it and wakes the waiting receiver.
 */
#include "core/transport/wireguard/bind.h"

#include "core/common/hostport.h"
#include "core/common/net/addr.h"

namespace core::transport::wireguard {

Bind::Bind(ContextPtr ctx, std::shared_ptr<ErrorHandler> handler, std::shared_ptr<net::Dialer> dialer, bool connect,
           std::string connect_address, Reserved reserved)
    : ctx_(std::move(ctx)),
      handler_(std::move(handler)),
      dialer_(std::move(dialer)),
      connect_(connect),
      connect_address_(std::move(connect_address)),
      reserved_(reserved) {}

Bind::~Bind() { Close(); }

void Bind::SetReservedForEndpoint(const std::string& endpoint, Reserved reserved) {
  reserved_by_endpoint_[endpoint] = reserved;
}

// Looks under the configured text first, then under the current address, and falls back to the
// default bytes.
const Reserved& Bind::ReservedFor(const Endpoint& to) const {
  if (auto it = reserved_by_endpoint_.find(to.text); it != reserved_by_endpoint_.end()) return it->second;
  if (to.addr) {
    if (auto it = reserved_by_endpoint_.find(to.addr->String()); it != reserved_by_endpoint_.end()) return it->second;
  }
  return reserved_;
}

Task<Result<std::shared_ptr<Bind::Path>>> Bind::Open() {
  {
    std::lock_guard lock(close_mu_);
    if (path_) co_return path_;
  }
  auto guard = co_await opening_.ScopedLock();
  if (!guard.Owns()) co_return Error::New("operation canceled");
  {
    // Another caller may have opened the path while this one waited for opening_.
    std::lock_guard lock(close_mu_);
    if (path_) co_return path_;
  }
  if (closed_) co_return ErrClosed;
  auto path = std::make_shared<Path>();
  Error err;
  if (connect_) {
    auto c = co_await dialer_->DialContext(ctx_, "udp", connect_address_);
    if (c.ok()) {
      path->conn = std::move(*c);
      const net::Addr remote = path->conn->RemoteAddr();
      if (remote.AddrPortValue().IsValid()) path->remote = remote.AddrPortValue();
    } else {
      err = c.error();
    }
  } else {
    auto p = co_await dialer_->ListenPacket(ctx_, "udp", "", AddrPort(IPAddr::ParseOrUnset("0.0.0.0"), 0));
    if (p.ok()) {
      path->pc = std::move(*p);
    } else {
      err = p.error();
    }
  }
  if (err) {
    handler_->NewError(ctx_, Error::Wrap("connect to server: %w", err));
    co_return err;
  }
  std::shared_ptr<Event> opened;
  {
    std::lock_guard lock(close_mu_);
    // Close may have run during the dial, when there was no path for it to close. The new socket
    // is closed here, or it would outlive the bind.
    if (closed_) {
      if (path->conn) (void)path->conn->Close();
      if (path->pc) (void)path->pc->Close();
      co_return ErrClosed;
    }
    // Counts published paths only, so a failed first dial leaves generation_ at 0.
    path->generation = ++generation_;
    path_ = path;
    opened = opened_;
  }
  opened->Set();
  co_return path;
}

void Bind::Drop(const std::shared_ptr<Path>& path) {
  {
    std::lock_guard lock(close_mu_);
    // Send and Receive can both fail on one path. The second to arrive must not close the path
    // opened since.
    if (path_ != path) return;
    path_.reset();
    // The old event stays set, so waiting on it would return at once.
    opened_ = std::make_shared<Event>();
  }
  if (path->conn) (void)path->conn->Close();
  if (path->pc) (void)path->pc->Close();
}

Task<Error> Bind::Send(std::span<uint8_t> msg, const Endpoint& to) {
  // Written before the path is opened, so msg is changed even when sending fails.
  if (msg.size() > 3) {
    const Reserved& r = ReservedFor(to);
    msg[1] = r[0];
    msg[2] = r[1];
    msg[3] = r[2];
  }
  auto path = co_await Open();
  if (!path.ok()) co_return path.error();
  Error err;
  if ((*path)->conn) {
    err = (co_await (*path)->conn->Write(msg)).err;
  } else {
    // Returns without Drop: the socket is fine, and other endpoints can go on using it.
    if (!to.addr) co_return Error::New("endpoint " + to.text + " has no address");
    err = (co_await (*path)->pc->WriteTo(msg, net::Addr::Udp(*to.addr))).err;
  }
  if (err) Drop(*path);
  co_return err;
}

Task<Result<Bind::Received>> Bind::Receive() {
  for (;;) {
    if (closed_) co_return ErrClosed;
    std::shared_ptr<Path> path;
    std::shared_ptr<Event> opened;
    {
      // Path and event are read under one lock. If the path is missing, this is the event the next
      // Open will set, so no wakeup is lost.
      std::lock_guard lock(close_mu_);
      path = path_;
      opened = opened_;
    }
    if (!path) {
      // The first receive opens the path; later ones wait for a send to.
      if (generation_ == 0) {
        auto p = co_await Open();
        // When opening fails, Open has already told the handler, and the code goes on to wait.
        if (p.ok()) continue;
      }
      if (!co_await opened->Wait()) co_return Error::New("operation canceled");
      continue;
    }
    Received r;
    Error err;
    if (path->conn) {
      r.data = pool::Buffer::NewPacket();
      err = co_await path->conn->ReadBuffer(r.data);
      r.from = path->remote;
    } else {
      auto w = co_await path->pc->WaitReadFrom();
      err = w.err;
      r.data = std::move(w.buffer);
      if (w.addr.AddrPortValue().IsValid()) r.from = w.addr.AddrPortValue();
    }
    if (err) {
      // Closing the bind makes a pending read fail, which isn't worth reporting.
      if (closed_) co_return ErrClosed;
      handler_->NewError(ctx_, Error::Wrap("read packet: %w", err));
      Drop(path);
      // Try again at once only if the path was never opened before this one.
      continue;
    }
    if (r.data.IsNull()) continue;
    auto bytes = r.data.Bytes();
    if (bytes.size() > 3) bytes[1] = bytes[2] = bytes[3] = 0;
    co_return r;
  }
}

void Bind::Close() {
  std::shared_ptr<Path> path;
  std::shared_ptr<Event> opened;
  {
    std::lock_guard lock(close_mu_);
    // Only the first call does the work, so the destructor can follow an explicit Close.
    if (closed_.exchange(true)) return;
    path = std::move(path_);
    opened = opened_;
  }
  if (path) {
    if (path->conn) (void)path->conn->Close();
    if (path->pc) (void)path->pc->Close();
  }
  // Wakes a receiver waiting for a path, which then sees closed_ and returns ErrClosed.
  opened->Set();
}

}  // namespace core::transport::wireguard
