/*
 * Switches the system proxy on or off by rewriting a small JSON file and then passing the change
 * on to GSettings. Both switches take the same path: read the current values, change some of them,
 * replace the file, and only then touch the desktop, so a failed write leaves the desktop as it
 * was. Failures come back as Error values, and the first one ends the work. Nothing is kept in
 * memory between calls; the file is the only state carried over.
 */
#include "desktop/constant/proxy.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "desktop/constant/paths.h"
#include "core/common/hostport.h"

namespace desktop::constant {
namespace {

// The error number is passed in by the caller because a later system call, such as the close on a
// failed read, may change errno.
Error SysError(const std::string& op, const std::string& path, int err) {
  return Error::New(op + " " + path + ": " + std::strerror(err));
}

// Replaces file by a new one holding text: a reader sees the old or the new
// file whole, never a part.
Error WriteFileAtomically(const std::string& file, const std::string& text) {
  // The temporary file sits beside the target because rename replaces a file in one step only
  // within one file system. mkstemp fills in the X's in place, so tmp holds the real name
  // afterwards, and it creates the file readable and writable by its owner only.
  std::string tmp = file + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return SysError("create", tmp, errno);
  Error err;
  // write may take fewer bytes than asked for, so the loop goes on from off. An interrupted call
  // sets no error and leaves off alone, which simply repeats it.
  for (size_t off = 0; off < text.size() && !err;) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno != EINTR) err = SysError("write", tmp, errno);
    if (n > 0) off += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the new name on an
  // empty or partial file.
  if (!err && ::fsync(fd) != 0) err = SysError("sync", tmp, errno);
  if (::close(fd) != 0 && !err) err = SysError("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), file.c_str()) != 0) err = SysError("rename", tmp, errno);
  // After a failure the target is untouched and only the temporary file has to go.
  if (err) ::unlink(tmp.c_str());
  return err;
}

// Absent values are left out of the file rather than written as null, so reading it back gives the
// same absent fields.
Error WriteProxyValues(const std::string& file, const ProxyValues& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (v.ProxyServer) j["ProxyServer"] = *v.ProxyServer;
  if (v.ProxyEnable) j["ProxyEnable"] = *v.ProxyEnable;
  if (v.ProxyOverride) j["ProxyOverride"] = *v.ProxyOverride;
  return WriteFileAtomically(file, j.dump(2) + "\n");
}

// The values to start from: those in the file, none when it is missing or
// does not hold our object (it is ours alone; there is nothing to keep).
ProxyValues CurrentProxyValues(const std::string& file) {
  Result<ProxyValues> v = ReadProxyValues(file);
  return v ? *v : ProxyValues{};
}

struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using SettingsPtr = std::unique_ptr<GSettings, ObjectUnref>;

// g_settings_new ends the process when a schema is not installed, so this check has to come before
// it. The lookup also searches the parent sources (TRUE) and returns a reference that must be
// given back.
bool HaveProxySchema() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();  // not ours to free
  if (source == nullptr) return false;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE);
  if (schema == nullptr) return false;
  g_settings_schema_unref(schema);
  return true;
}

Error SetOrFail(bool ok, const char* what) {
  return ok ? Error() : Error::New(std::string("gsettings: cannot set ") + what);
}

// Points the desktop's proxies at host:port (enable) or sets mode none.
Error ApplyDesktopProxy(bool enable, const std::string& host, int port) {
  // A desktop without the schema counts as success: the settings file is then the only place that
  // holds the change.
  if (!HaveProxySchema()) return Error();
  SettingsPtr proxy(g_settings_new("org.gnome.system.proxy"));
  Error err;
  if (enable) {
    for (const char* child : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https",
                              "org.gnome.system.proxy.socks"}) {
      SettingsPtr s(g_settings_new(child));
      if (!err) err = SetOrFail(g_settings_set_string(s.get(), "host", host.c_str()), child);
      if (!err) err = SetOrFail(g_settings_set_int(s.get(), "port", port), child);
    }
    std::vector<std::string> hosts = IgnoreHosts(kProxyOverride);
    std::vector<const char*> strv;
    for (const std::string& h : hosts) strv.push_back(h.c_str());
    // GSettings takes a null-terminated array. The pointers belong to the strings in hosts, which
    // must stay unchanged until the call returns.
    strv.push_back(nullptr);
    if (!err) err = SetOrFail(g_settings_set_strv(proxy.get(), "ignore-hosts", strv.data()), "ignore-hosts");
  }
  // The mode goes last, so programs that follow it do not switch to manual while the hosts and
  // ports are still the old ones. Switching off changes nothing but the mode.
  if (!err) err = SetOrFail(g_settings_set_string(proxy.get(), "mode", enable ? "manual" : "none"), "mode");
  g_settings_sync();  // wait until the backend has the values
  return err;
}

// "http://127.0.0.1:15715" -> host and port.
Result<std::pair<std::string, int>> ProxyHostPort(std::string_view server) {
  std::string_view rest = server;
  if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  auto hp = core::SplitHostPort(rest);
  if (!hp) return Error::Wrap("invalid proxy server: %w", hp.error());
  Result<uint16_t> port = core::ParsePort(hp->second);
  if (!port || *port == 0 || hp->first.empty()) {
    return Error::New("invalid proxy server: " + std::string(server));
  }
  return std::pair<std::string, int>(hp->first, *port);
}

}  // namespace

Result<ProxyValues> ReadProxyValues(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is the normal state before the first switch, so it gives empty values and no
    // error.
    if (errno == ENOENT) return ProxyValues{};
    return SysError("open", file, errno);
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return SysError("read", file, err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // With exceptions turned off, text that does not parse becomes a discarded value. That is no
  // object either, so the next check catches both cases, an empty file included.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return Error::New("system proxy settings " + file + ": not a JSON object");
  ProxyValues v;
  if (auto it = j.find("ProxyServer"); it != j.end() && it->is_string()) v.ProxyServer = it->get<std::string>();
  // The parser stores whole numbers from zero up as unsigned, so -1 or 1.0 leaves the field
  // absent. The range is checked at 64 bits, before the value is narrowed. A member of the wrong
  // type is skipped, not reported.
  if (auto it = j.find("ProxyEnable"); it != j.end() && it->is_number_unsigned() &&
                                       it->get<uint64_t>() <= UINT32_MAX) {
    v.ProxyEnable = it->get<uint32_t>();
  }
  if (auto it = j.find("ProxyOverride"); it != j.end() && it->is_string()) {
    v.ProxyOverride = it->get<std::string>();
  }
  return v;
}

std::vector<std::string> IgnoreHosts(std::string_view bypass) {
  std::vector<std::string> out;
  while (!bypass.empty()) {
    size_t semi = bypass.find(';');
    // Without a further semicolon semi is npos, and substr then takes the whole rest as the last
    // entry.
    std::string_view entry = bypass.substr(0, semi);
    bypass = semi == std::string_view::npos ? std::string_view() : bypass.substr(semi + 1);
    if (entry.empty()) continue;
    // Up to three whole octets followed by ".*".
    std::string cidr;
    if (entry.size() > 2 && entry.substr(entry.size() - 2) == ".*") {
      std::string_view head = entry.substr(0, entry.size() - 2);
      int octets = 0;
      bool numeric = true;
      std::string addr;
      while (numeric && !head.empty()) {
        size_t dot = head.find('.');
        std::string_view o = head.substr(0, dot);
        head = dot == std::string_view::npos ? std::string_view() : head.substr(dot + 1);
        Result<uint16_t> n = core::ParsePort(o);
        // ParsePort serves as the number parser here, and the other tests narrow its result to an
        // octet: at most three digits, at most 255, and no leading zero, so "300" and "01" are
        // refused.
        numeric = !o.empty() && o.size() <= 3 && n && *n <= 255 && (o.size() == 1 || o[0] != '0');
        if (numeric) {
          addr += std::to_string(*n) + ".";
          ++octets;
        }
      }
      if (numeric && octets >= 1 && octets <= 3) {
        for (int i = octets; i < 4; ++i) addr += "0.";
        addr.pop_back();
        cidr = addr + "/" + std::to_string(octets * 8);
      }
    }
    out.push_back(cidr.empty() ? std::string(entry) : cidr);
  }
  return out;
}

// The values are stored before the server text is parsed, so a text without a port stays in the
// file although the call returns an error and the desktop is not changed.
Error EnableProxyIn(const std::string& file, std::string_view server) {
  ProxyValues v = CurrentProxyValues(file);
  v.ProxyServer = std::string(server);
  v.ProxyEnable = 1;
  v.ProxyOverride = std::string(kProxyOverride);
  if (Error err = WriteProxyValues(file, v)) return err;
  auto hp = ProxyHostPort(server);
  if (!hp) return hp.error();
  return ApplyDesktopProxy(true, hp->first, hp->second);
}

// Starting from the stored values keeps the server and the bypass list for the next time. From a
// missing or damaged file only ProxyEnable 0 is written.
Error DisableProxyIn(const std::string& file) {
  ProxyValues v = CurrentProxyValues(file);
  v.ProxyEnable = 0;
  if (Error err = WriteProxyValues(file, v)) return err;
  return ApplyDesktopProxy(false, {}, 0);
}

Error EnableProxy(std::string_view server) { return EnableProxyIn(DataPaths().SystemProxyFile(), server); }

Error DisableProxy() { return DisableProxyIn(DataPaths().SystemProxyFile()); }

}  // namespace desktop::constant
