/*
 * Builds the control hooks that configure a fresh socket and chains them onto a dial or listen
 * record. Interface binding resolves the name first, then adds a hook holding the index and name;
 * marks and address reuse add theirs directly. Whatever is added, the record keeps one callable,
 * which runs the hooks in the order they were added.
 */
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/component/dialer/bind.h"
#include "core/component/iface/iface.h"

namespace core::dialer {

namespace {

// Reads errno when called, so call it straight after the failing system call, before anything else
// can overwrite the value.
Error Errno() { return Error::FromCode(std::error_code(errno, std::system_category())); }

}  // namespace

ControlFn bindControl(int ifindex, std::string ifname) {
  return [ifindex, ifname](const ContextPtr&, const std::string& network, const std::string& address,
                           int fd) -> Error {
    auto ap = AddrPort::Parse(address);
    // Loopback, link-local and the like never leave through the interface.
    if (ap.ok() && !ap->Addr().IsGlobalUnicast()) return {};
    Error err;
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &ifindex, sizeof(ifindex)) != 0) {
      // Saved first, because the fallback setsockopt below may change errno.
      const int code = errno;
      err = Error::FromCode(std::error_code(code, std::system_category()));
      // Kernels before 5.0 know only the by-name option.
      if (code == ENOPROTOOPT && setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifname.c_str(),
                                             static_cast<socklen_t>(ifname.size())) == 0) {
        err = Error();
      }
    }
    if (!err) return {};
    // The label's last character picks the prefix, so "udp4" gives "bind4: ...". A label ending in
    // neither digit drops the error and the socket goes on unbound.
    if (network.ends_with('4')) return Error::Wrap("bind4: %w", err);
    if (network.ends_with('6')) return Error::Wrap("bind6: %w", err);
    return {};
  };
}

// The record is written only after the lookup resumes, so it must outlive the whole task.
Task<Error> bindIfaceToDialer(std::string ifaceName, SysDialer* dialer) {
  auto ifc = co_await iface::ResolveInterface(ifaceName);
  if (!ifc.ok()) co_return ifc.error();
  addControlToDialer(dialer, bindControl((*ifc)->Index, (*ifc)->Name));
  co_return Error();
}

Task<Error> bindIfaceToListenConfig(std::string ifaceName, ListenConfig* lc) {
  auto ifc = co_await iface::ResolveInterface(ifaceName);
  if (!ifc.ok()) co_return ifc.error();
  addControlToListenConfig(lc, bindControl((*ifc)->Index, (*ifc)->Name));
  co_return Error();
}

namespace {
// Each call wraps the earlier chain as prev: adding A, B, C gives ((A, B), C). If B fails, the
// inner pair returns its error and C never runs.
ControlFn Chain(ControlFn prev, ControlFn hook) {
  if (!prev) return hook;
  return [prev = std::move(prev), hook = std::move(hook)](const ContextPtr& ctx, const std::string& network,
                                                          const std::string& address, int fd) -> Error {
    if (Error e = prev(ctx, network, address, fd)) return e;
    return hook(ctx, network, address, fd);
  };
}

ControlFn MarkHook(int32_t mark) {
  return [mark](const ContextPtr&, const std::string&, const std::string&, int fd) -> Error {
    if (setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof(mark)) != 0) {
      return Error::Wrap("set routing mark: %w", Errno());
    }
    return {};
  };
}
}  // namespace

// The old hook is moved into the chain and the result stored back, so the record must not be in
// use by a dial meanwhile.
void addControlToDialer(SysDialer* d, ControlFn hook) { d->Control = Chain(std::move(d->Control), std::move(hook)); }

void addControlToListenConfig(ListenConfig* lc, ControlFn hook) {
  lc->Control = Chain(std::move(lc->Control), std::move(hook));
}

void addrReuseToListenConfig(ListenConfig* lc) {
  addControlToListenConfig(lc, [](const ContextPtr&, const std::string&, const std::string&, int fd) -> Error {
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    return {};
  });
}

void bindMarkToDialer(int32_t mark, SysDialer* d) { addControlToDialer(d, MarkHook(mark)); }
void bindMarkToListenConfig(int32_t mark, ListenConfig* lc) { addControlToListenConfig(lc, MarkHook(mark)); }

}  // namespace core::dialer
