/*
 * Splits the address with the core helper, then parses the port; the first error is returned
 * unchanged and no partial result escapes.
 */
#include "core/transport/hysteria/utils/utils.h"

#include "core/common/hostport.h"

namespace core::transport::hysteria::utils {

Result<HostPort> SplitHostPort(std::string_view address) {
  auto split = core::SplitHostPort(address);
  if (!split.ok()) return split.error();
  auto port = ParsePort(split->second);
  if (!port.ok()) return port.error();
  return HostPort{std::move(split->first), *port};
}

}  // namespace core::transport::hysteria::utils
