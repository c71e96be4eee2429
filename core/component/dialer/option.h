// The dial option record and the option type, apart from the rest of the
// dialer so that the core interfaces, which pass options through to it, can
// include them cheaply.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/common/clock.h"
#include "core/common/context.h"
#include "core/common/error.h"
#include "core/common/net/conn.h"
#include "core/common/runtime.h"

namespace core::resolver {
class Resolver;  // component/resolver/resolver.h
}  // namespace core::resolver

namespace core::dialer {

// Replaces the system socket for each single attempt.
class NetDialer {
 public:
  virtual ~NetDialer() = default;
  virtual Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) = 0;
};
using NetDialerPtr = std::shared_ptr<NetDialer>;

// The dial option record.
struct option {
  std::string interfaceName;
  bool addrReuse = false;
  int32_t routingMark = 0;
  int network = 0;  // 0 both families, 4 IPv4 only, 6 IPv6 only
  int prefer = 0;   // 0 none, 4 or 6: the family that wins the race
  bool tfo = false;
  bool mpTcp = false;  // stored; multipath TCP is not used
  std::shared_ptr<resolver::Resolver> resolver;
  NetDialerPtr netDialer;
  TimeSourcePtr clock;  // the preference tick's clock; null: the real one
};

// A dial option: a function that changes one field of a fresh option record.
// Options are applied in order, so a later one of the same kind wins.
using Option = std::function<void(option&)>;

}  // namespace core::dialer
