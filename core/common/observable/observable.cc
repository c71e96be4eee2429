/*
 * Defines the error that Subscribe returns once a stream is closed.
 */
#include "core/common/observable/observable.h"

namespace core::observable {

const Error ErrObservableClosed = Error::New("observable is closed");

}  // namespace core::observable
