// ClientHello messages built field by field, for the sniffer's tests,
// benchmark and fuzz seeds.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace core::sniffer::testdata {

inline void Put16(std::string& out, size_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

// A server_name extension body with the given (name type, name) entries.
inline std::string SNIBody(const std::vector<std::pair<uint8_t, std::string>>& names) {
  std::string list;
  for (const auto& [type, name] : names) {
    list.push_back(static_cast<char>(type));
    Put16(list, name.size());
    list += name;
  }
  std::string body;
  Put16(body, list.size());
  return body + list;
}

inline std::string Extension(uint16_t type, const std::string& body) {
  std::string out;
  Put16(out, type);
  Put16(out, body.size());
  return out + body;
}

// A handshake message: header, version, random, session id, two cipher
// suites, one compression method, then the extensions as given.
inline std::string Hello(const std::string& extensions, size_t session_len = 32) {
  std::string m = {1, 0, 0, 0, 3, 3};
  m += std::string(32, 'r');
  m.push_back(static_cast<char>(session_len));
  m += std::string(session_len, 's');
  Put16(m, 4);
  m += std::string("\x13\x01\x13\x02", 4);
  m += std::string("\x01\x00", 2);
  Put16(m, extensions.size());
  return m + extensions;
}

// A hello with a supported_groups extension before the server name, as
// browsers order them.
inline std::string HelloWithName(const std::string& name) {
  return Hello(Extension(10, std::string("\x00\x02\x00\x1d", 4)) + Extension(0, SNIBody({{0, name}})));
}

inline std::string Record(const std::string& handshake) {
  std::string r = {22, 3, 1};
  Put16(r, handshake.size());
  return r + handshake;
}

}  // namespace core::sniffer::testdata
