/*
 * Keeps user names and passwords in a hash map for lookups and the names in a separate list for
 * Users. Both are filled in the constructor and then just read by the const methods, which is why
 * no lock is needed.
 */
#include "core/component/auth/auth.h"

#include <openssl/crypto.h>

#include <unordered_map>

namespace core::auth {
namespace {

class MemoryAuthenticator final : public Authenticator {
 public:
  explicit MemoryAuthenticator(const std::vector<AuthUser>& users) {
    storage_.reserve(96);
    for (const auto& u : users) {
      auto [it, inserted] = storage_.insert_or_assign(u.User, u.Pass);
      // A repeated name replaces the password but is not listed again, so names keep the order of
      // their first entry.
      if (inserted) usernames_.push_back(u.User);
    }
  }

  std::vector<std::string> Users() const override { return usernames_; }

  bool Verify(std::string_view user, std::string_view pass) const override {
    auto it = storage_.find(std::string(user));
    if (it == storage_.end()) return false;
    const std::string& want = it->second;
    // Constant time in the password's bytes, so a timing probe learns nothing
    // beyond its length.
    if (want.size() != pass.size()) return false;
    // Reads want.size() bytes from both sides, so it relies on the length check above.
    return CRYPTO_memcmp(want.data(), pass.data(), want.size()) == 0;
  }

 private:
  std::unordered_map<std::string, std::string> storage_;
  std::vector<std::string> usernames_;
};

}  // namespace

AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users) {
  if (users.empty()) return nullptr;
  return std::make_shared<MemoryAuthenticator>(users);
}

}  // namespace core::auth
