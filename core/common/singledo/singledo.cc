/*
 * Defines the error value that Single of any type gives the waiters of an aborted run.
 */
#include "core/common/singledo/singledo.h"

namespace core::singledo {

const Error ErrRunAborted = Error::New("single-flight run aborted");

}  // namespace core::singledo
