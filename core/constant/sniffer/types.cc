/*
 * Names sniffer kinds through views of string literals, which never expire.
 */
#include "core/constant/sniffer/types.h"

namespace core::constant::sniffer {

std::string_view String(Type t) {
  switch (t) {
    case Type::TLS: return "TLS";
    case Type::HTTP: return "HTTP";
  }
  return "Unknown";
}

}  // namespace core::constant::sniffer
