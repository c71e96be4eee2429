/*
 * Holds one authenticator pointer in an atomic slot: a store swaps the whole pointer, and each
 * load returns whichever was stored last.
 */
#include "core/listener/auth/auth.h"

#include "core/common/atomic/typed_value.h"

namespace core::listener::auth {

namespace {
atomic::TypedValue<core::auth::AuthenticatorPtr> g_authenticator;
}  // namespace

core::auth::AuthenticatorPtr DefaultAuthenticator() { return g_authenticator.Load(); }

void SetAuthenticator(core::auth::AuthenticatorPtr authenticator) { g_authenticator.Store(std::move(authenticator)); }

}  // namespace core::listener::auth
