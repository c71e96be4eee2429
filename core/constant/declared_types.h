// Types that the core interfaces name but that components above this one
// define. The interfaces only pass them around (by value in declarations, by
// shared_ptr or by reference), so a declaration is all this layer needs; the
// component that owns each type includes its full definition.
//
// Each owner must define its type with the kind declared here (a class, a
// class template with one type parameter), or the build breaks at once.
#pragma once

#include <functional>

namespace core::utils {
// A 16-byte UUID (common/utils).
class UUID;
// A list of closed ranges of T; empty stands for every value (common/utils).
template <class T>
class IntRanges;
}  // namespace core::utils

namespace core::dialer {
// The dial option record (component/dialer).
struct option;
// A dial option: a function that changes one field of a fresh option record.
// Options are applied in order, so a later one of the same kind wins. The
// dialer repeats this exact alias (a repeated alias of the same type is legal).
using Option = std::function<void(option&)>;
}  // namespace core::dialer

namespace core::transport::socks5 {
// A destination in SOCKS5 address form (transport/socks5).
class Addr;
}  // namespace core::transport::socks5

namespace core::geodata::router {
// A compiled GeoSite domain matcher (component/geodata/router).
class DomainMatcher;
}  // namespace core::geodata::router
