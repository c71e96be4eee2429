#include "core/common/net/wrapper.h"

namespace core::net {

template class WrapperConnOf<Conn>;

}  // namespace core::net
