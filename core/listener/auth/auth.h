// The process-wide accounts of the HTTP, SOCKS and mixed listeners. The
// configuration replaces them as a whole on every apply; listeners read the
// slot at each authentication, so a new list holds from the next one on.
#pragma once

#include "core/component/auth/auth.h"

namespace core::listener::auth {

// Null (everybody passes) until set. Any thread.
core::auth::AuthenticatorPtr DefaultAuthenticator();
void SetAuthenticator(core::auth::AuthenticatorPtr authenticator);

}  // namespace core::listener::auth
