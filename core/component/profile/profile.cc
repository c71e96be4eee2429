/*
 * Holds the single definition behind the header's extern switch, initially true.
 */
#include "core/component/profile/profile.h"

namespace core::profile {

atomic::Bool StoreSelected{true};

}  // namespace core::profile
