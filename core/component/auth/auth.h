// The user store against which the SOCKS4, SOCKS5 and HTTP inbound listeners
// check credentials. Built once from the configuration and never changed
// afterwards, so any number of listener tasks may call Verify at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace core::auth {

struct AuthUser {
  std::string User;
  std::string Pass;
};

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // Every distinct user name once.
  virtual std::vector<std::string> Users() const = 0;
  // True exactly when the user exists and its password equals pass byte for
  // byte (an empty password is compared like any other).
  virtual bool Verify(std::string_view user, std::string_view pass) const = 0;
};

using AuthenticatorPtr = std::shared_ptr<const Authenticator>;

// Null for an empty list (no authentication). A later entry for the same
// user replaces an earlier one.
AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users);

}  // namespace core::auth
