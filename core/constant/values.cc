/*
 * Defines the single no-support error object that the whole program shares.
 */
#include "core/constant/values.h"

namespace core::constant {

const Error ErrNotSupport = Error::New("no support");

}  // namespace core::constant
