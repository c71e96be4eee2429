/*
 * Builds the device identity from two text files, the host name and the settings. ReadDeviceID
 * fills the fields in turn and returns at the first required one it cannot get, so a caller sees
 * either a filled identity or an error. GetDeviceID runs it on the system's own files and turns an
 * error into a line on stderr and exit status 1.
 */
#include "desktop/constant/device.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "desktop/constant/settings.h"

namespace desktop::constant {
namespace {

using core::Error;
using core::Result;

Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New("open " + path + ": cannot read");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// isspace is undefined for negative values, which a plain char above 0x7f can be, hence the casts.
// The result views the caller's text and must not outlive it.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// KEY=value lines; values may be quoted ("..." with backslash escapes, or '...').
std::map<std::string, std::string> ParseOsRelease(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = TrimSpace(text.substr(0, nl));
    // Without a newline this was the last line; the empty view ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    size_t eq = line.find('=');
    if (line.empty() || line.front() == '#' || eq == std::string_view::npos) continue;
    std::string_view v = line.substr(eq + 1);
    std::string value;
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      char q = v.front();
      v = v.substr(1, v.size() - 2);
      for (size_t i = 0; i < v.size(); ++i) {
        // Inside double quotes a backslash is dropped and the character after it kept, so \" gives
        // a plain quote; a lone backslash at the end stays.
        if (q == '"' && v[i] == '\\' && i + 1 < v.size()) ++i;
        value += v[i];
      }
    } else {
      value = std::string(v);
    }
    out[std::string(line.substr(0, eq))] = value;
  }
  return out;
}

}  // namespace

Result<DeviceID> ReadDeviceID(const std::string& machine_id_file, const std::string& os_release_file) {
  DeviceID d;
  Result<std::string> id = ReadWholeFile(machine_id_file);
  if (!id) return id.error();
  std::string_view trimmed = TrimSpace(*id);
  while (!trimmed.empty() && (trimmed.front() == '{' || trimmed.front() == '}')) trimmed.remove_prefix(1);
  while (!trimmed.empty() && (trimmed.back() == '{' || trimmed.back() == '}')) trimmed.remove_suffix(1);
  if (trimmed.empty()) return Error::New(machine_id_file + ": no machine id");
  d.MachineID = std::string(trimmed);

  Result<std::string> os = ReadWholeFile(os_release_file);
  if (!os) return os.error();
  auto fields = ParseOsRelease(*os);
  // An empty NAME counts as missing, while an empty VERSION_ID below is accepted.
  if (auto it = fields.find("NAME"); it != fields.end() && !it->second.empty()) {
    d.ProductName = it->second;
  } else {
    return Error::New(os_release_file + ": no NAME");
  }
  if (auto it = fields.find("VERSION_ID"); it != fields.end()) d.DisplayVersion = it->second;

  // gethostname may leave a cut-off name unterminated; the zeroed array and the byte held back
  // keep host a valid C string.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return Error::New("no host name");
  d.HostName = host;
  d.Spec = CurrentSettings().DeviceSpec;
  return d;
}

DeviceID GetDeviceID() {
  Result<DeviceID> d = ReadDeviceID("/etc/machine-id", "/etc/os-release");
  if (!d) {
    std::fprintf(stderr, "%s\n", d.error().Message().c_str());
    std::exit(1);
  }
  return *d;
}

}  // namespace desktop::constant
