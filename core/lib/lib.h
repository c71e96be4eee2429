// The interface through which the desktop application drives the core:
// InitConfig once at process start, StartProxy with a configuration text
// (FailedListeners then tells which listeners did not open), UpdateConfig to
// replace the proxies of the running core; the last call is
// hub::executor::Shutdown. No call raises an error: failures are logged and
// at most a false result is returned. Callers are the application's own
// threads, never an io thread of the core's runtime (UpdateConfig blocks).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/raw.h"

namespace core::lib {

// The log goes to "proxy.log" beside the executable (truncated) and the
// core's home directory becomes "config" beside it. When the executable's
// path is unknown, the log stays on standard output and the home directory
// keeps its default.
void InitConfig();
// The same with dir in place of the executable's directory (the test and
// benchmark runner's data directory).
void InitConfigIn(const std::string& dir);

// Makes the file (created 0666 or truncated) the process's standard output
// and the log's destination for the rest of the process; false, with an
// error line, when it cannot be opened.
bool SetLogFile(const std::string& path);

// Decodes and parses text on the caller's thread and starts applying it on
// a task of its own (the GeoIP preparation on another); true when parsing
// succeeded. Returns before anything is applied.
bool StartProxy(std::string_view text);

// After a successful StartProxy: waits (at most timeout) until its apply
// has started every listener the configuration asks for or found that it
// cannot, and returns the error line of each one that is not listening, the
// line the log got (empty: all listen). nullopt when the start has not got
// that far within timeout, or no start succeeded.
std::optional<std::vector<std::string>> FailedListeners(std::chrono::milliseconds timeout);

// Decodes and parses text, then replaces only the proxies, groups and proxy
// providers; returns after the providers have been initialised.
bool UpdateConfig(std::string_view text);

// Removes the policy rules a TUN adapter of this process added (they
// outlive the process, unlike the adapter and its routes). The embedder calls
// it before the process leaves, also when it leaves without Shutdown or
// through _Exit; harmless when no adapter was opened. false, with an error
// line, when a rule could not be removed.
bool CleanupBeforeExit();

// Sets the geodata mode (unless already on) and download URLs from rawCfg and
// makes sure the GeoIP data is present; blocks while it downloads.
bool initGeoIP(const std::shared_ptr<config::RawConfig>& rawCfg);

}  // namespace core::lib
