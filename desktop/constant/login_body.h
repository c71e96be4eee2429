// The login request's body: JSON in a fixed key order, sealed with
// AES-256-CBC (PKCS#7 padding) under the service's key and a vector derived
// from a seed, written in Base64.
#pragma once

#include <string>
#include <string_view>

#include "core/common/error.h"

namespace desktop::constant {

using core::Error;
using core::Result;

struct BodyModel {
  std::string Email;
  std::string DeviceID;
  std::string Password;
  std::string DeviceName;
  std::string DeviceSpec;
  std::string DeviceOS;
};

// {"email","device_id","password","device_name","device_spec","device_os"}
// in this order, each left out when empty.
std::string EncodeBody(const BodyModel& body);

// The seed replaced 1000 times by its lower-case hexadecimal MD5 digest; the
// first 16 characters of the last one.
std::string DeriveIV(std::string_view seed);

// Base64 (standard, padded) of AES-256-CBC over text padded with PKCS#7
// (always at least one byte: a whole block when text fills its blocks).
// key is 32 bytes, iv 16.
Result<std::string> SealLoginBody(std::string_view key, std::string_view iv, std::string_view text);

}  // namespace desktop::constant
