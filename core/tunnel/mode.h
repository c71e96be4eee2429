// The tunnel's routing mode and its status, with their texts.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/error.h"

namespace YAML {
class Node;
class Emitter;
}  // namespace YAML

namespace core::tunnel {

// Configuration key `mode`. Values outside the table print "Unknown" and
// route like Rule.
enum class TunnelMode : int { Global = 0, Rule = 1, Direct = 2 };

// "global", "rule", "direct"; "Unknown" otherwise.
std::string_view String(TunnelMode m);
// Lower-cases the text and looks it up; a miss fails with "invalid mode".
Result<TunnelMode> ParseTunnelMode(std::string_view text);
// The text in quotes.
std::string ToJSON(TunnelMode m);
// A value that is not a text reads as the empty text (and fails).
Result<TunnelMode> TunnelModeFromJSON(std::string_view json);
Result<TunnelMode> TunnelModeFromYAML(const YAML::Node& node);
YAML::Emitter& operator<<(YAML::Emitter& out, TunnelMode m);

enum class TunnelStatus : int { Suspend = 0, Inner = 1, Running = 2 };

// "suspend", "inner", "running"; "Unknown" otherwise.
std::string_view String(TunnelStatus s);

// One status, read and written atomically.
class AtomicStatus {
 public:
  explicit AtomicStatus(TunnelStatus s = TunnelStatus::Suspend) : v_(static_cast<int32_t>(s)) {}
  void Store(TunnelStatus s) { v_.store(static_cast<int32_t>(s), std::memory_order_release); }
  TunnelStatus Load() const { return static_cast<TunnelStatus>(v_.load(std::memory_order_acquire)); }
  std::string_view String() const { return tunnel::String(Load()); }

 private:
  std::atomic<int32_t> v_;
};

}  // namespace core::tunnel
