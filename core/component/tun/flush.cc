/*
 * Asks a look-up callback about three probe addresses in turn and stores the first usable answer
 * in dialer::DefaultInterface. Rejected answers are logged and skipped, and if none is usable the
 * stored name stays as it was.
 */
#include "core/component/tun/flush.h"

#include "core/component/dialer/dialer.h"
#include "core/component/iface/iface.h"
#include "core/log/log.h"

namespace core::tun {

void FlushDefaultInterface(bool auto_detect, std::string_view tun_name,
                           const std::function<std::string(const IPAddr&)>& default_interface_for) {
  if (!auto_detect) return;
  const IPAddr probes[] = {IPAddr::V4(0, 0, 0, 0), IPAddr::From16({}), IPAddr::V4(1, 1, 1, 1)};
  std::string found;
  for (const IPAddr& probe : probes) {
    std::string name = default_interface_for(probe);
    if (name == tun_name) {
      log::Warnln("[TUN] Auto detect interface by {} get same name with tun", probe.String());
      continue;
    }
    if (name.empty() || name == "<nil>") {
      log::Warnln("[TUN] Auto detect interface by {} get empty name.", probe.String());
      continue;
    }
    found = std::move(name);
    break;
  }
  if (found.empty()) return;
  const std::string old = dialer::DefaultInterface.Load();
  // An unchanged name returns before the log line and the cache flush, so repeated calls over a
  // stable route cost little more than the look-up.
  if (found == old) return;
  log::Warnln("[TUN] default interface changed by monitor, {} => {}", old, found);
  dialer::DefaultInterface.Store(found);
  iface::FlushCache();
}

}  // namespace core::tun
