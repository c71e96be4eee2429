// Network monitors over one rtnetlink socket: the network-update monitor
// reads link, address and route changes and tells its listeners; the
// default-interface monitor on top of it follows the interface of the
// main table's default route and calls back with an event number whenever
// it changes.
//
// The read loop is a task of the network monitor's own group on the
// executor given to Start; listeners and callbacks run there. Start and
// register callbacks before Start; Close ends the loop (after it returns
// no callback runs).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/netip.h"
#include "core/common/runtime.h"
#include "core/common/task_group.h"

namespace core::tun {

class NetworkUpdateMonitor {
 public:
  using ErrorSink = std::function<void(const Error&)>;
  explicit NetworkUpdateMonitor(ErrorSink errors);
  ~NetworkUpdateMonitor();
  NetworkUpdateMonitor(const NetworkUpdateMonitor&) = delete;
  NetworkUpdateMonitor& operator=(const NetworkUpdateMonitor&) = delete;

  // Called once per batch of changes read together.
  void RegisterListener(std::function<void()> listener);
  // Passes e to the error sink.
  void ReportError(const Error& e);
  Error Start(const Executor& ex);
  Task<Error> Close();

 private:
  struct State;
  std::shared_ptr<State> state_;
  TaskGroup tasks_{"network update monitor"};
};

class DefaultInterfaceMonitor {
 public:
  // The callback's failure goes to the network monitor's error sink.
  using Callback = std::function<Error(int event)>;
  // override_android_vpn has no meaning on Linux; kept for the callers.
  DefaultInterfaceMonitor(NetworkUpdateMonitor& network, bool override_android_vpn);
  ~DefaultInterfaceMonitor();
  DefaultInterfaceMonitor(const DefaultInterfaceMonitor&) = delete;
  DefaultInterfaceMonitor& operator=(const DefaultInterfaceMonitor&) = delete;

  void RegisterCallback(Callback callback);
  // Reads the current default interface and starts following changes.
  Error Start();
  Error Close();

  // The interface of the main table's best route towards address ("" when
  // there is none); the adapter's own table is never consulted.
  std::string DefaultInterfaceFor(const IPAddr& address) const;
  // The interface of the IPv4 default route, else of the IPv6 one.
  std::string DefaultInterfaceName() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace core::tun
