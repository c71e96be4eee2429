#include "desktop/constant/proxy.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "core/testing/gsettings.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"

namespace desktop::constant {
namespace {

[[maybe_unused]] const bool kSandboxed = core::test::SandboxGSettings();

const std::string kServer = "http://127.0.0.1:15715";

ProxyValues Read(const std::string& file) {
  Result<ProxyValues> v = ReadProxyValues(file);
  EXPECT_TRUE(v) << v.error().Message();
  return v ? *v : ProxyValues{};
}

TEST(SystemProxy, StoredValuesThroughEnableAndDisable) {
  core::test::TempDir dir;
  const std::string file = dir.Path() + "/system-proxy.json";

  // Disable on a fresh store creates ProxyEnable 0 and nothing else.
  EXPECT_FALSE(DisableProxyIn(file));
  ProxyValues v = Read(file);
  EXPECT_EQ(v.ProxyEnable, 0u);
  EXPECT_FALSE(v.ProxyServer);
  EXPECT_FALSE(v.ProxyOverride);

  EXPECT_FALSE(EnableProxyIn(file, kServer));
  v = Read(file);
  EXPECT_EQ(v.ProxyServer, kServer);
  EXPECT_EQ(v.ProxyEnable, 1u);
  EXPECT_EQ(v.ProxyOverride, std::string(kProxyOverride));
  EXPECT_EQ(kProxyOverride.size(), 174u);

  // Disable leaves the server and the bypass list.
  EXPECT_FALSE(DisableProxyIn(file));
  v = Read(file);
  EXPECT_EQ(v.ProxyServer, kServer);
  EXPECT_EQ(v.ProxyEnable, 0u);
  EXPECT_EQ(v.ProxyOverride, std::string(kProxyOverride));

  // Enable overwrites a bypass list of the user's own.
  std::ofstream(file) << R"({"ProxyServer":"http://10.0.0.1:3128","ProxyEnable":0,"ProxyOverride":"mine.lan"})";
  EXPECT_FALSE(EnableProxyIn(file, kServer));
  v = Read(file);
  EXPECT_EQ(v.ProxyServer, kServer);
  EXPECT_EQ(v.ProxyOverride, std::string(kProxyOverride));

  // The file is the owner's only (written through a private temporary file).
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST(SystemProxy, DamagedStoreIsReplacedAndBadServerReported) {
  core::test::TempDir dir;
  const std::string file = dir.Path() + "/system-proxy.json";
  std::ofstream(file) << "{ not json";
  EXPECT_FALSE(ReadProxyValues(file));
  EXPECT_FALSE(DisableProxyIn(file));
  EXPECT_EQ(Read(file).ProxyEnable, 0u);

  // A server text without a port is stored as given (like the three values
  // of the registry) but cannot be applied to the desktop.
  Error err = EnableProxyIn(file, "http://127.0.0.1");
  EXPECT_TRUE(err);
  EXPECT_EQ(Read(file).ProxyServer, "http://127.0.0.1");

  // A folder that is not there fails and writes nothing.
  EXPECT_TRUE(DisableProxyIn(dir.Path() + "/missing/system-proxy.json"));
}

TEST(SystemProxy, IgnoreHostsInTheDesktopsForm) {
  std::vector<std::string> hosts = IgnoreHosts(kProxyOverride);
  ASSERT_EQ(hosts.size(), 20u);
  EXPECT_EQ(hosts[0], "localhost");
  EXPECT_EQ(hosts[1], "127.0.0.0/8");
  EXPECT_EQ(hosts[2], "10.0.0.0/8");
  EXPECT_EQ(hosts[3], "172.16.0.0/16");
  EXPECT_EQ(hosts[18], "172.31.0.0/16");
  EXPECT_EQ(hosts[19], "192.168.0.0/16");
  // Anything but whole octets stays as written.
  EXPECT_EQ(IgnoreHosts("*.local;192.168.1.*;300.*;1.2.3.4.*;01.*;;a.*"),
            (std::vector<std::string>{"*.local", "192.168.1.0/24", "300.*", "1.2.3.4.*", "01.*", "a.*"}));
}

std::string GSettingsGet(const std::string& schema, const std::string& key) {
  std::string out = core::test::RunCommand("gsettings get " + schema + " " + key + " 2>&1").out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool HaveProxySchema() {
  struct stat st {};
  return ::stat("/usr/share/glib-2.0/schemas/org.gnome.system.proxy.gschema.xml", &st) == 0;
}

// The desktop's settings as another program reads them (the gsettings tool,
// through the same key-file backend).
TEST(SystemProxy, AppliedToGSettings) {
  REQUIRE_PEER("gsettings", "libglib2.0-bin");
  REQUIRE_ENV(HaveProxySchema(), "the org.gnome.system.proxy schema (gsettings-desktop-schemas)");
  core::test::TempDir dir;
  const std::string file = dir.Path() + "/system-proxy.json";

  ASSERT_FALSE(EnableProxyIn(file, kServer));
  EXPECT_EQ(GSettingsGet("org.gnome.system.proxy", "mode"), "'manual'");
  for (const char* child : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https",
                            "org.gnome.system.proxy.socks"}) {
    SCOPED_TRACE(child);
    EXPECT_EQ(GSettingsGet(child, "host"), "'127.0.0.1'");
    EXPECT_EQ(GSettingsGet(child, "port"), "15715");
  }
  std::string ignore = GSettingsGet("org.gnome.system.proxy", "ignore-hosts");
  EXPECT_EQ(ignore.rfind("['localhost', '127.0.0.0/8', '10.0.0.0/8', '172.16.0.0/16', ", 0), 0u) << ignore;

  ASSERT_FALSE(DisableProxyIn(file));
  EXPECT_EQ(GSettingsGet("org.gnome.system.proxy", "mode"), "'none'");
  // Like the stored server, the hosts stay for the next switch on.
  EXPECT_EQ(GSettingsGet("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
}

}  // namespace
}  // namespace desktop::constant
