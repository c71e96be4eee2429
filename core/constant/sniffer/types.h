// Kinds of protocol sniffers. A value outside the table prints "Unknown".
#pragma once

#include <string_view>

namespace core::constant::sniffer {

enum class Type : int { TLS = 0, HTTP = 1 };

std::string_view String(Type t);

}  // namespace core::constant::sniffer
