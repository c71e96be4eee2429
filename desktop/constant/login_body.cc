/*
 * Turns login data into one sealed line of text. The pieces chain: EncodeBody gives the JSON,
 * DeriveIV the vector, and SealLoginBody takes both with the key, encrypts and then writes Base64.
 * The functions share no state, so equal inputs give equal output.
 */
#include "desktop/constant/login_body.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <memory>

namespace desktop::constant {

std::string EncodeBody(const BodyModel& body) {
  // ordered_json writes keys in the order they were put; the library's plain json would sort them.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  put("email", body.Email);
  put("device_id", body.DeviceID);
  put("password", body.Password);
  put("device_name", body.DeviceName);
  put("device_spec", body.DeviceSpec);
  put("device_os", body.DeviceOS);
  // Invalid UTF-8 is replaced rather than refused: the text is the user's own.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string DeriveIV(std::string_view seed) {
  std::string text(seed);
  unsigned char digest[EVP_MAX_MD_SIZE];
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 1000; ++i) {
    unsigned int n = 0;
    // The first round hashes the seed; each later one hashes the 32 hexadecimal characters of the
    // round before, not its 16 raw bytes.
    EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr);
    text.clear();
    for (unsigned int k = 0; k < n; ++k) {
      text += kHex[digest[k] >> 4];
      text += kHex[digest[k] & 15];
    }
  }
  return text.substr(0, 16);
}

Result<std::string> SealLoginBody(std::string_view key, std::string_view iv, std::string_view text) {
  if (key.size() != 32) return Error::New("login key must be 32 bytes");
  if (iv.size() != 16) return Error::New("login vector must be 16 bytes");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  // Padding adds 1 to 16 bytes: 16 bytes of text become 32 and 31 also become 32, so 16 spare
  // bytes suffice.
  std::string out(text.size() + 16, '\0');
  int n = 0, tail = 0;
  // OpenSSL's padding is PKCS#7.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1) {
    return Error::New("aes-256-cbc: encryption failed");
  }
  out.resize(static_cast<size_t>(n + tail));
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte: 32 bytes give 4 * 11 = 44
  // characters in a buffer of 45, and the returned 44 cuts the NUL off.
  std::string b64(4 * ((out.size() + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                            reinterpret_cast<const unsigned char*>(out.data()), static_cast<int>(out.size()));
  b64.resize(static_cast<size_t>(len));
  return b64;
}

}  // namespace desktop::constant
