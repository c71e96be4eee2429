// The proxy parser: one entry of a configuration's `proxies` list (or of a
// proxy provider's list) to a ready Proxy, by the entry's `type`.
#pragma once

#include <memory>

#include "core/adapter/proxy.h"
#include "core/common/structure/structure.h"

namespace core::adapter {

extern const Error ErrMissingType;  // "missing type"

// Decodes the entry into the option record of its type (presets first:
// vless gets the global client fingerprint), builds the adapter and wraps it
// in a Proxy. Types: "direct", "vless"; any other one fails with
// "unsupport proxy type: <type>". The entry is not changed. Any task may
// call it at any time.
Result<std::shared_ptr<Proxy>> ParseProxy(const cfg::Map& entry);

}  // namespace core::adapter
