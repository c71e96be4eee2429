// Client fingerprints: the names of the browser ClientHello presets that the
// browser-imitating TLS client can send, the "random" choice made once per
// process, and the process-wide default name.
#pragma once

#include <string>
#include <string_view>

#include "core/component/tls/config.h"
#include "core/component/tls/uclient/engine.h"
#include "core/component/tls/uclient/presets.h"

namespace core::tls {

// A preset of the browser-imitating client.
using UClientHelloID = uclient::ClientHelloID;

// The preset for a name, or null. "none" gives null silently; "random" gives
// the preset rolled once per process; a name of the table ("chrome",
// "firefox", "safari", "ios", "android", "edge", "360", "qq", "randomized";
// exact case) gives its preset; anything else logs a warning and gives null.
// Any name but "none" makes the rolled choice first if none was made yet.
// The returned preset lives for the process.
const UClientHelloID* GetFingerprint(std::string_view name);

// A weighted random choice: chrome 6, safari 3, ios 2, firefox 1 (of 12).
// Logs the chosen name at debug level.
const UClientHelloID* RollFingerprint();

// The process-wide default client fingerprint name, empty at start.
std::string DefaultClientFingerprint();
void SetDefaultClientFingerprint(std::string name);
// What the configuration loader does with `global-client-fingerprint`: an
// empty value changes nothing, another one is set and logged at debug level.
void SetGlobalClientFingerprint(std::string_view name);

// The browser-imitating client's settings taken from a standard
// configuration: server name, verification switch, root pool and the
// verification callback (which sees the raw chain).
uclient::Config UClientConfig(const Config& config);

}  // namespace core::tls
