// The desktop executable under a virtual display (xvfb-run) with a session
// bus of its own (dbus-run-session), against the stand-in service: the
// window, the embedded front end painting, a second start raising the window,
// the tray menu as exported on the bus (its show item, the middle click),
// the page's update dialog opening an address and quitting through the page
// runtime, and the system proxy switched off on the way out.
#include <unistd.h>

#include <iostream>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/testing/netns.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"
#include "desktop/constant/config.h"
#include "desktop/constant/database.h"
#include "desktop/constant/proxy.h"
#include "tests/interop/core_e2e_support.h"
#include "fake_service.h"
#include "test_paths.h"

namespace desktop::test {
namespace {

// Runs inside the display and the bus. Prints key=value lines for the test
// to check; every wait is bounded.
constexpr const char* kDriver = R"SH(
set -u
start=$(date +%s%N)
./morvanex > first.out 2>&1 &
P=$!
W=
for i in $(seq 300); do
  W=$(xdotool search --onlyvisible --name '^Morvanex$' 2>/dev/null | head -1)
  [ -n "$W" ] && break
  sleep 0.1
done
echo "window=$W"
[ -n "$W" ] || { kill $P; wait $P; exit 0; }
info=$(xwininfo -id "$W")
w=$(echo "$info" | sed -n 's/^ *Width: *//p')
h=$(echo "$info" | sed -n 's/^ *Height: *//p')
x=$(echo "$info" | sed -n 's/^ *Absolute upper-left X: *//p')
y=$(echo "$info" | sed -n 's/^ *Absolute upper-left Y: *//p')
echo "width=$w"
echo "height=$h"
# The page has painted once the window holds more than its background.
colours=0
for i in $(seq 300); do
  import -window root shot.png 2>/dev/null
  colours=$(convert shot.png -crop "${w}x${h}+${x}+${y}" +repage -format %k info: 2>/dev/null || echo 0)
  [ "$colours" -gt 1 ] && break
  sleep 0.1
done
echo "paint_ms=$(( ($(date +%s%N) - start) / 1000000 ))"
echo "colours=$colours"
echo "corner=$(convert shot.png -format "%[hex:p{$((x + 2)),$((y + h - 3))}]" info:)"
# Hidden (unmapped) the window comes back with a second start.
xdotool windowunmap --sync "$W"
echo "unmapped=$(xwininfo -id "$W" | sed -n 's/^ *Map State: *//p')"
./morvanex > second.out 2>&1
echo "second_exit=$?"
state=
for i in $(seq 100); do
  state=$(xwininfo -id "$W" | sed -n 's/^ *Map State: *//p')
  [ "$state" = IsViewable ] && break
  sleep 0.1
done
echo "after_second=$state"
# The tray menu as the indicator exports it on the session bus.
menu=/org/ayatana/NotificationItem/morvanex/Menu
bus=
layout=
for n in $(gdbus call --session --dest org.freedesktop.DBus --object-path / \
             --method org.freedesktop.DBus.ListNames | grep -o "':1\.[0-9]*'" | tr -d "'"); do
  pid=$(gdbus call --session --dest org.freedesktop.DBus --object-path / \
          --method org.freedesktop.DBus.GetConnectionUnixProcessID "$n" 2>/dev/null | sed 's/.*uint32 \([0-9]*\).*/\1/')
  [ "$pid" = "$P" ] || continue
  layout=$(gdbus call --session --dest "$n" --object-path $menu --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]' 2>/dev/null) || continue
  bus=$n
  break
done
echo "layout=$layout"
item() { echo "$layout" | grep -o "<([0-9]*, {[^}]*<'$1'>" | sed 's/^<(\([0-9]*\),.*/\1/'; }
wait_mapped() {
  s=
  for i in $(seq 100); do
    s=$(xwininfo -id "$W" | sed -n 's/^ *Map State: *//p')
    [ "$s" = IsViewable ] && break
    sleep 0.1
  done
  echo "$s"
}
# Its show item, and a middle click on the icon, bring the window back.
xdotool windowunmap --sync "$W"
gdbus call --session --dest "$bus" --object-path $menu --method com.canonical.dbusmenu.Event -- \
  "$(item 显示主界面)" clicked '<0>' 0 > /dev/null
echo "after_show_item=$(wait_mapped)"
xdotool windowunmap --sync "$W"
gdbus call --session --dest "$bus" --object-path /org/ayatana/NotificationItem/morvanex \
  --method org.kde.StatusNotifierItem.SecondaryActivate -- 0 0 > /dev/null
echo "after_middle_click=$(wait_mapped)"
# The service published a newer version: the page's dialog offers the
# download, whose button opens the address (recorded by the test setting) and
# quits through the page's runtime.
button=
for i in $(seq 300); do
  import -window root shot.png 2>/dev/null
  button=$(convert shot.png -format "%[hex:p{$((x + 255)),$((y + 372))}]" info: 2>/dev/null)
  [ "$button" = 009EB6 ] && break
  sleep 0.1
done
echo "dialog_button=$button"
# The button's colour can show while the dialog still fades in and takes no
# click yet: click again until the address is recorded, then wait for the end.
for attempt in $(seq 10); do
  xdotool mousemove --window "$W" 255 372 click 1
  for i in $(seq 20); do [ -s opened.txt ] && break; sleep 0.1; done
  [ -s opened.txt ] && break
  kill -0 $P 2>/dev/null || break
done
for i in $(seq 200); do kill -0 $P 2>/dev/null || break; sleep 0.1; done
kill -0 $P 2>/dev/null && echo "page_quit=ignored" && kill -KILL $P
wait $P
echo "first_exit=$?"
)SH";

// Splits each line at its first '=', so a value may hold more of them. Lines without one are
// dropped, which lets stray program output mix with the driver's lines. A repeated key keeps its
// last value, so tests that expect several "child=" or "listen=" lines scan the raw output
// instead. The tests read the map with operator[], so a key the driver did not print compares as
// "".
std::map<std::string, std::string> Values(const std::string& out) {
  std::map<std::string, std::string> v;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line))
    if (auto eq = line.find('='); eq != std::string::npos) v[line.substr(0, eq)] = line.substr(eq + 1);
  return v;
}

// One item of an exported menu layout (GetLayout as gdbus prints it).
struct MenuItem {
  std::string label;
  // The defaults match the menu protocol, which leaves out a property that has its default value:
  // an item printed without "enabled" or "visible" is enabled and visible.
  bool separator = false;
  bool enabled = true;
  bool visible = true;
  std::string icon;  // the PNG's bytes as printed
};

// Takes one property's value out of the text between an item's braces, looking for the key in
// quotes followed by ": <". From 'label': <'直连'> it returns 直连 with the quotes stripped, and from
// 'enabled': <false> it returns false. An absent key gives "", which callers treat as the default.
std::string Prop(const std::string& props, const std::string& key) {
  const std::string k = "'" + key + "': <";
  size_t at = props.find(k);
  if (at == std::string::npos) return "";
  at += k.size();
  size_t end = props.find(">", at);
  // A byte array is closed by "]>". The added one moves the end past the bracket, so the value
  // keeps both of its brackets, as in [byte 0x89, 0x50].
  if (props.compare(at, 1, "[") == 0) end = props.find("]>", at) + 1;
  std::string v = props.substr(at, end - at);
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
  return v;
}

// Walks the printed layout as text. The root node has braces of its own, so the search starts at
// "[<(", where its list of children opens. Each round reads the next pair of braces as one item's
// properties, and items come out in menu order. A layout that is empty or has no children yields
// an empty vector, which the caller's size check then reports.
std::vector<MenuItem> MenuItems(const std::string& layout) {
  std::vector<MenuItem> items;
  size_t at = layout.find("[<(");
  while (at != std::string::npos) {
    const size_t open = layout.find('{', at);
    const size_t close = layout.find('}', open);
    if (open == std::string::npos || close == std::string::npos) break;
    const std::string props = layout.substr(open + 1, close - open - 1);
    MenuItem item;
    item.label = Prop(props, "label");
    // A separator is marked by its type and carries no label, so its label stays "". The expected
    // list in the window test relies on this.
    item.separator = Prop(props, "type") == "separator";
    item.enabled = Prop(props, "enabled") != "false";
    item.visible = Prop(props, "visible") != "false";
    item.icon = Prop(props, "icon-data");
    items.push_back(item);
    // Searching from the closing brace skips this item's own properties and lands on the next "<("
    // in the text. A nested submenu would therefore be flattened into the same list.
    at = layout.find("<(", close);
  }
  return items;
}

// The application's session is the test's own: no folder or bus of the
// session the tests run in.
constexpr const char* kOwnSession =
    "-u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_DATA_HOME -u XDG_STATE_HOME -u XDG_RUNTIME_DIR "
    "-u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY";

// xvfb-run -a takes the first display number whose lock file is missing:
// two tests starting at the same moment could both pick it, so each starts
// its search at a number of its own.
std::string XvfbRun() {
  // Calls in one process start 50 numbers apart, and processes with neighbouring ids start 7
  // apart. With process id 1000 the first call gives 100 + 7000 % 800 = 700 and the second 100 +
  // 7050 % 800 = 750. The result stays between 100 and 899, and -a still moves on from there if
  // that display is taken.
  static int next = 0;
  return fmt::format("xvfb-run -a -n {}", 100 + (::getpid() * 7 + 50 * next++) % 800);
}

// Returns the whole file byte for byte, or "" if it cannot be opened. A log that was never written
// thus fails the checks that look for text in it and does not stop the test with an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The user the run-rights tests start the application as.
constexpr int kNobody = 65534;

// A folder the other user can enter, with the executable and a home of its.
std::string PrepareForNobody(const core::test::TempDir& dir) {
  // Sets the mode to 0755. The other user has to pass through this folder to reach "app" below it,
  // while the right to write in it stays with the owner.
  std::filesystem::permissions(dir.Path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                               std::filesystem::perms::group_exec |
                                               std::filesystem::perms::others_read |
                                               std::filesystem::perms::others_exec);
  const std::string app = dir.Path() + "/app";
  std::filesystem::create_directories(app + "/home");
  std::filesystem::copy_file(MORVANEX_EXE, app + "/morvanex");
  // Everything here was created by root. The application writes its proxy.log beside the
  // executable and its settings under the home, so the folder, the home and the executable all go
  // to the user it will run as.
  for (const auto& p : {app, app + "/home", app + "/morvanex"}) (void)!::chown(p.c_str(), kNobody, kNobody);
  return app;
}

// Without CAP_NET_ADMIN the start says so in the log; without a display the
// toolkit's error is logged and the application still ends normally, with
// the system proxy off.
TEST(DesktopRunRights, MissingCapabilityAndToolkitErrorAreLogged) {
  REQUIRE_ROOT("to start the application as another user without capabilities");
  REQUIRE_PEER("setpriv", "util-linux");
  core::test::TempDir dir;
  const std::string app = PrepareForNobody(dir);
  // Leaving user id 0 for another one makes the kernel clear the process's capabilities, which is
  // what the first log check depends on. Both display variables are removed so that the toolkit
  // finds nothing to open. If the application hangs, timeout ends it with 124, so the check for
  // exit code 0 covers that case too.
  core::test::CommandResult r = core::test::RunCommand(fmt::format(
      "cd '{0}' && setpriv --reuid={1} --regid={1} --clear-groups env -u DISPLAY -u WAYLAND_DISPLAY HOME='{0}/home' "
      "MORVANEX_INSTANCE_NAME='morvanex-rights-test-{2}' timeout 60 ./morvanex 2>&1",
      app, kNobody, ::getpid()));
  EXPECT_EQ(r.exit_code, 0) << r.out;
  const std::string log = ReadFile(app + "/proxy.log");
  EXPECT_NE(log.find("CAP_NET_ADMIN is missing"), std::string::npos) << log;
  EXPECT_NE(log.find("Error: cannot open display"), std::string::npos) << log;
  core::Result<constant::ProxyValues> proxy = constant::ReadProxyValues(app + "/home/.Morvanex/system-proxy.json");
  ASSERT_TRUE(proxy.ok());
  EXPECT_EQ(proxy->ProxyEnable, 0u);
}

// The documented launch: an ordinary user with CAP_NET_ADMIN raised as an
// ambient capability. The application keeps it, the web view's processes
// (sandboxed by bubblewrap, which refuses inherited capabilities) get none,
// the page paints, and SIGTERM quits like the quit item.
constexpr const char* kRightsDriver = R"SH(
set -u
chmod 644 "$XAUTHORITY"
setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=+net_admin --ambient-caps=+net_admin \
  env HOME="$PWD/home" dbus-run-session -- ./morvanex > run.out 2>&1 &
P=$!
A=
W=
for i in $(seq 300); do
  A=$(pgrep -P $P -x morvanex | head -1)
  W=$(xdotool search --onlyvisible --name '^Morvanex$' 2>/dev/null | head -1)
  [ -n "$A" ] && [ -n "$W" ] && break
  sleep 0.1
done
echo "window=$W"
colours=0
for i in $(seq 300); do
  [ -n "$W" ] || break
  import -window "$W" shot.png 2>/dev/null
  colours=$(convert shot.png -format %k info: 2>/dev/null || echo 0)
  [ "$colours" -gt 1 ] && break
  sleep 0.1
done
echo "colours=$colours"
echo "app=$(grep -E '^Cap(Eff|Amb)' /proc/$A/status | tr -s '\t\n' '  ')"
for c in $(pgrep -P "$A"); do
  echo "child=$(cat /proc/$c/comm) $(sed -n 's/^CapEff:\t*//p' /proc/$c/status)"
done
kill -TERM "$A"
for i in $(seq 200); do kill -0 $P 2>/dev/null || break; sleep 0.1; done
kill -0 $P 2>/dev/null && echo "sigterm=ignored" && kill -KILL "$A"
wait $P
echo "exit=$?"
)SH";

// The driver stays root and starts the application as the other user, so it can still read the
// status of each process under /proc and send the signal. The test then judges the capability
// masks that the driver printed.
TEST(DesktopRunRights, AmbientCapabilityStaysWithTheApplicationNotItsWebView) {
  REQUIRE_ROOT("to start the application as another user with a raised capability");
  REQUIRE_PEER("setpriv", "util-linux");
  REQUIRE_PEER("xvfb-run", "xvfb");
  REQUIRE_PEER("dbus-run-session", "dbus-daemon");
  REQUIRE_PEER("xdotool");
  REQUIRE_PEER("import", "imagemagick");
  REQUIRE_ENV(std::filesystem::exists(SOURCE_ROOT "/frontend/dist/index.html"),
              "the built front end in frontend/dist (scripts/build-frontend)");
  core::test::TempDir dir;
  const std::string app = PrepareForNobody(dir);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // script before the shell reads it.
  std::ofstream(app + "/driver.sh") << kRightsDriver;
  (void)!::chown(app.c_str(), kNobody, kNobody);
  // The authority file is placed in the application's folder because the driver opens it for
  // reading to the other user, who needs it to connect to the display. The base address is on
  // loopback, so the application's service requests stay on this machine.
  core::test::CommandResult r = core::test::RunCommand(fmt::format(
      "cd '{0}' && env {3} MORVANEX_INSTANCE_NAME='morvanex-ambient-test-{1}' MORVANEX_BASE_URL=https://127.0.0.1:9/ "
      "timeout 120 {2} -f '{0}/Xauthority' -s '-screen 0 1024x768x24' sh driver.sh 2>&1",
      app, ::getpid(), XvfbRun(), kOwnSession));
  SCOPED_TRACE(r.out);
  // The driver sends the application's output to run.out, so it is missing from the command's own
  // output and is attached here for a failing run.
  SCOPED_TRACE(ReadFile(app + "/run.out"));
  std::map<std::string, std::string> v = Values(r.out);
  ASSERT_FALSE(v["window"].empty());
  // std::stoi throws on an empty string, so a missing count is read as 0 and fails the comparison
  // in the normal way.
  EXPECT_GT(std::stoi(v["colours"].empty() ? "0" : v["colours"]), 1);
  // Bit 12, printed as 1000 in hexadecimal, is CAP_NET_ADMIN: the application has it in effect and
  // nothing else. The empty ambient set is what keeps it from passing to programs the application
  // starts. The driver turns tabs and newlines into spaces, hence the space at the end.
  EXPECT_EQ(v["app"], "CapEff: 0000000000001000 CapAmb: 0000000000000000 ");
  bool web_process = false;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);) {
    if (line.rfind("child=", 0) != 0) continue;
    // A line reads "child=", the process name, a space and the 16 hexadecimal digits of its
    // effective set. The last 16 characters are therefore the mask, and they must all be zero. The
    // length test comes first so that substr cannot start before the line does.
    EXPECT_TRUE(line.size() > 16 && line.substr(line.size() - 16) == "0000000000000000") << line;
    web_process |= line.find("WebKit") != std::string::npos;
  }
  // Without a web view process among the children, the loop above could pass without having
  // checked the processes this test is about.
  EXPECT_TRUE(web_process);
  // The driver prints this key when the process is still there about 20 seconds after the signal,
  // so an absent key, read as "", means it ended by itself.
  EXPECT_EQ(v["sigterm"], "");
  EXPECT_EQ(v["exit"], "0");
  const std::string log = ReadFile(app + "/proxy.log");
  EXPECT_EQ(log.find("CAP_NET_ADMIN is missing"), std::string::npos) << log;
}

// The driver performs the whole session and prints what it saw at each step. The checks come after
// it has ended, so they can also look at the files the application left behind.
TEST(DesktopWindow, ShowsThePageRaisesOnSecondStartDrawsTheTrayAndSwitchesTheProxyOffOnQuit) {
  REQUIRE_PEER("xvfb-run", "xvfb");
  REQUIRE_PEER("xauth");
  REQUIRE_PEER("dbus-run-session", "dbus-daemon");
  REQUIRE_PEER("xwininfo", "x11-utils");
  REQUIRE_PEER("xdotool");
  REQUIRE_PEER("import", "imagemagick");
  if (!HaveFakeServicePeers()) return;
  REQUIRE_ENV(std::filesystem::exists(SOURCE_ROOT "/frontend/dist/index.html"),
              "the built front end in frontend/dist (scripts/build-frontend)");
  FakeService service;
  ASSERT_TRUE(service.Ready());
  // Answered late, so the page paints before its dialog darkens it.
  service.SetScenario({{"version", {{"body", {{"v", "9.9.9"}}}, {"stall", 6}}}});

  // The executable in a folder of its own: its proxy.log and config go there.
  core::test::TempDir dir;
  std::filesystem::copy_file(MORVANEX_EXE, dir.Path() + "/morvanex");
  const std::string home = dir.Path() + "/home";
  ASSERT_TRUE(std::filesystem::create_directories(home + "/.Morvanex"));
  // Left on by an earlier run: quitting must switch it off.
  const std::string proxy_file = home + "/.Morvanex/system-proxy.json";
  // Written by hand: the settings call would also change this machine's
  // desktop proxy settings.
  std::ofstream(proxy_file) << R"({"ProxyServer": "http://127.0.0.1:15715", "ProxyEnable": 1, "ProxyOverride": ""})";
  // Makes sure the handwritten file is understood and really starts as on. Otherwise the check for
  // 0 at the end would prove nothing about quitting.
  ASSERT_EQ(constant::ReadProxyValues(proxy_file)->ProxyEnable, 1u);
  dir.Write("driver.sh", kDriver);

  // The web process runs under bubblewrap; only where this container
  // refuses its namespaces does the test switch WebKit's sandbox off.
  const bool sandbox = core::test::RunCommand("bwrap --unshare-all --dev-bind / / true 2>&1").exit_code == 0;
  // The commands nest: timeout bounds the display, the display holds the bus, and the bus holds
  // the driver. The driver starts the executable twice, and both starts inherit the same instance
  // name, while the process id in it keeps other test runs apart. HOME points into the temporary
  // folder, where the prepared proxy file lies.
  const std::string command = fmt::format(
      "cd '{}' && env {} HOME='{}' MORVANEX_BASE_URL='{}' MORVANEX_CA_FILE='{}' MORVANEX_LOGIN_KEY='{}' "
      "MORVANEX_IV_SEED='{}' MORVANEX_INSTANCE_NAME='morvanex-window-test-{}' MORVANEX_OPEN_URL_FILE='{}/opened.txt' {} "
      "timeout 150 {} -s '-screen 0 1024x768x24' dbus-run-session -- sh driver.sh 2>&1",
      dir.Path(), kOwnSession, home, service.BaseURL(), service.CAFile(), kFakeServiceKey, kFakeServiceSeed, ::getpid(),
      dir.Path(), sandbox ? "" : "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1", XvfbRun());
  core::test::CommandResult r = core::test::RunCommand(command);
  SCOPED_TRACE(r.out);
  SCOPED_TRACE(ReadFile(dir.Path() + "/first.out"));
  std::map<std::string, std::string> v = Values(r.out);

  // The driver gives up early when no window appears within its wait, and the later keys are then
  // absent. Stopping here reports that one cause and not a row of failures that follow from it.
  ASSERT_FALSE(v["window"].empty());
  EXPECT_EQ(v["width"], "400");
  EXPECT_EQ(v["height"], "629");
  EXPECT_GT(std::stoi(v["colours"].empty() ? "0" : v["colours"]), 1) << "the window shows only one colour";
  // The driver takes this pixel close to the window's lower left corner, 2 in from the left edge
  // and 3 up from the row just below the window. It is read before the delayed version answer can
  // bring up the dialog, which would change the colour.
  EXPECT_EQ(v["corner"], "171E23");
  // Shows that the window was really hidden. Without this, a window that never went away would
  // also pass the check after the second start.
  EXPECT_EQ(v["unmapped"], "IsUnMapped");
  EXPECT_EQ(v["second_exit"], "0");
  EXPECT_EQ(v["after_second"], "IsViewable");
  EXPECT_EQ(v["after_show_item"], "IsViewable");
  EXPECT_EQ(v["after_middle_click"], "IsViewable");
  EXPECT_EQ(v["dialog_button"], "009EB6");
  // Printed when the process outlives the wait after the clicks, at which point the driver kills
  // it. An empty value means that the page's own quit worked.
  EXPECT_EQ(v["page_quit"], "");
  const std::string urls = ReadFile(dir.Path() + "/opened.txt");
  EXPECT_NE(urls.find("software_download"), std::string::npos) << urls;
  // Exactly one line means one address was opened. The driver may click several times while the
  // dialog fades in, but it stops as soon as the file has content.
  EXPECT_EQ(std::count(urls.begin(), urls.end(), '\n'), 1) << urls;
  EXPECT_EQ(v["first_exit"], "0");

  // The tray menu draws the model: texts in order, the title and heading
  // disabled, the addresses hidden outside system-proxy-only mode, and the
  // markers (disconnected: "直连" selected, the other two unselected).
  std::vector<MenuItem> menu = MenuItems(v["layout"]);
  // An empty string stands for a separator. The numbered checks further down use positions in this
  // list: 0 and 2 are the title and heading, 7 and 8 the addresses, 10 and 11 the show and quit
  // items.
  const std::vector<std::string> labels = {"Lunqari", "", "模式选择", "智能分流", "直连", "", "仅使用系统代理",
                                           "HTTP/HTTPS代理：127.0.0.1:15715", "SOCKS5代理：127.0.0.1:15715", "",
                                           "显示主界面", "退出"};
  // Has to stop the test on a mismatch, because the code below indexes the menu by fixed positions
  // up to 11.
  ASSERT_EQ(menu.size(), labels.size()) << v["layout"];
  for (size_t i = 0; i < labels.size(); ++i) {
    EXPECT_EQ(menu[i].label, labels[i]) << i;
    EXPECT_EQ(menu[i].separator, labels[i].empty()) << i;
  }
  EXPECT_FALSE(menu[0].enabled);
  EXPECT_FALSE(menu[2].enabled);
  EXPECT_FALSE(menu[7].visible);
  EXPECT_FALSE(menu[8].visible);
  EXPECT_TRUE(menu[10].visible && menu[10].enabled);
  EXPECT_TRUE(menu[11].visible && menu[11].enabled);
  // The markers are compared with each other and not with known images. Both must first be
  // present, since two missing icons would be equal empty strings. Items 3 and 6 share the
  // unselected marker, and item 4 has to differ from them.
  EXPECT_FALSE(menu[3].icon.empty());
  EXPECT_FALSE(menu[4].icon.empty());
  EXPECT_NE(menu[3].icon, menu[4].icon);
  EXPECT_EQ(menu[3].icon, menu[6].icon);
  EXPECT_TRUE(menu[10].icon.empty());
  EXPECT_EQ(ReadFile(dir.Path() + "/second.out"), "");
  // Printed for information and not checked, as the time depends on the machine.
  std::cout << "start to first paint: " << v["paint_ms"] << " ms\n";

  // The page's start asked the application, which asked the service.
  bool version_asked = false;
  for (const auto& entry : service.Journal()) version_asked |= entry["path"] == "/app/pc_version";
  EXPECT_TRUE(version_asked);

  const std::string log = ReadFile(dir.Path() + "/proxy.log");
  // Searching backwards from position 0 can match only at the very start, so this requires the
  // version line to be the first thing in the log.
  EXPECT_EQ(log.rfind("Morvanex for win version: 1.4.2\n", 0), 0u) << log;
  EXPECT_TRUE(std::filesystem::is_directory(home + "/.Morvanex/config"));
  core::Result<constant::ProxyValues> proxy = constant::ReadProxyValues(proxy_file);
  ASSERT_TRUE(proxy.ok());
  EXPECT_EQ(proxy->ProxyEnable, 0u);
}

// Connected from the tray in system-proxy-only mode, in a network namespace
// of its own: the application listens on the core's ports and nothing else.
constexpr const char* kConnectedDriver = R"SH(
set -u
./morvanex > first.out 2>&1 &
P=$!
W=
for i in $(seq 300); do
  W=$(xdotool search --onlyvisible --name '^Morvanex$' 2>/dev/null | head -1)
  [ -n "$W" ] && break
  sleep 0.1
done
echo "window=$W"
menu=/org/ayatana/NotificationItem/morvanex/Menu
bus=
layout=
for i in $(seq 100); do
  for n in $(gdbus call --session --dest org.freedesktop.DBus --object-path / \
               --method org.freedesktop.DBus.ListNames | grep -o "':1\.[0-9]*'" | tr -d "'"); do
    pid=$(gdbus call --session --dest org.freedesktop.DBus --object-path / \
            --method org.freedesktop.DBus.GetConnectionUnixProcessID "$n" 2>/dev/null | sed 's/.*uint32 \([0-9]*\).*/\1/')
    [ "$pid" = "$P" ] || continue
    layout=$(gdbus call --session --dest "$n" --object-path $menu --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]' 2>/dev/null) || continue
    bus=$n
    break
  done
  [ -n "$bus" ] && break
  sleep 0.1
done
item() { echo "$layout" | grep -o "<([0-9]*, {[^}]*<'$1'>" | sed 's/^<(\([0-9]*\),.*/\1/'; }
click() {
  gdbus call --session --dest "$bus" --object-path $menu --method com.canonical.dbusmenu.Event -- \
    "$(item "$1")" clicked '<0>' 0 > /dev/null
}
click 智能分流
open=no
for i in $(seq 300); do
  bash -c 'echo > /dev/tcp/127.0.0.1/15715' 2>/dev/null && open=yes && break
  sleep 0.1
done
echo "mixed_open=$open"
echo "proxy_on=$(tr -d '\n ' < home/.Morvanex/system-proxy.json)"
echo "via_balance=$(curl -s --noproxy '' --max-time 20 -o /dev/null -w '%{http_code}' -x http://127.0.0.1:15715 "$WEB_URL")"
# Every listening socket of the application (its own process, not the web
# view's).
ss -Hlntup | grep "pid=$P," | awk '{print "listen=" $1 " " $5}'
click 退出
for i in $(seq 200); do kill -0 $P 2>/dev/null || break; sleep 0.1; done
kill -0 $P 2>/dev/null && echo "quit=ignored" && kill -KILL $P
wait $P
echo "exit=$?"
)SH";

// Shared by the parent test, which hands it to the child run, and by the child test, which uses it
// to tell whether it was started that way.
constexpr char kNamespaceEnv[] = "MORVANEX_WINDOW_NAMESPACE_CHILD";

// Checks the requirements and then runs the child test below in a new network namespace. The child
// is picked by its full name, so renaming that test means changing the string here too.
TEST(DesktopWindow, ConnectedFromTheTrayListensOnlyOnTheCorePorts) {
  REQUIRE_ROOT("to give the application's fixed ports a network namespace of their own");
  REQUIRE_PEER("xvfb-run", "xvfb");
  REQUIRE_PEER("xauth");
  REQUIRE_PEER("dbus-run-session", "dbus-daemon");
  REQUIRE_PEER("xdotool");
  REQUIRE_PEER("ss", "iproute2");
  REQUIRE_PEER("nginx");
  if (!HaveFakeServicePeers()) return;
  REQUIRE_ENV(std::filesystem::exists(SOURCE_ROOT "/frontend/dist/index.html"),
              "the built front end in frontend/dist (scripts/build-frontend)");
  core::test::RunChildTests(CLONE_NEWNET, "DesktopWindowNamespaceChild.RunByConnectedFromTheTray", kNamespaceEnv);
}

TEST(DesktopWindowNamespaceChild, RunByConnectedFromTheTray) {
  if (!core::test::IsChild(kNamespaceEnv)) GTEST_SKIP() << "runs only inside the namespace made by its parent test";
  // A new network namespace starts with its loopback interface down, and the web server, the
  // service and the application's ports all live on 127.0.0.1.
  ASSERT_EQ(core::test::RunCommand("ip link set lo up").exit_code, 0);
  // The executable in a folder of its own, with the core's home ("config"
  // beside it) holding the geodata and fresh rule sets.
  core::test::TempDir dir;
  if (!core::test::e2e::MakeHome(dir)) return;
  std::filesystem::copy_file(MORVANEX_EXE, dir.Path() + "/morvanex");
  core::test::e2e::Nginx web(dir);
  ASSERT_TRUE(web.Ready());
  core::test::e2e::VisionServer server;
  FakeService service;
  ASSERT_TRUE(service.Ready());
  const std::string health = web.URL("127.0.0.1", "/generate_204");
  const std::string rules = service.URL("ruleset");
  // Written before the application starts, so it finds the rule sets in place. The same health and
  // rule addresses are handed to it through the environment further down, and the two must agree.
  core::test::e2e::WriteRuleSets(constant::GetConfig({}, true, {health, rules}));
  const nlohmann::json entry = {{"host", "127.0.0.1"},
                                {"port", server.Port()},
                                {"publicKey", server.public_key},
                                {"servername", "example.com"},
                                {"uuid", std::string(core::test::e2e::kUUID)}};
  // The same list goes into the stored login and into the service's login answer, so the
  // application is given this server whichever of the two it uses.
  const nlohmann::json servers = {{"us", nlohmann::json::array({entry})}};

  // A stored login in system-proxy-only mode, as an earlier run leaves it.
  const std::string home = dir.Path() + "/home";
  std::filesystem::create_directories(home + "/.Morvanex");
  {
    // The inner block closes the database and drops its handle before the application is started
    // on the same folder.
    core::Result<std::unique_ptr<constant::DataBase>> db = constant::DataBase::Open(home + "/.Morvanex/config");
    ASSERT_TRUE(db.ok()) << db.error().Message();
    (*db)->SetLoginStatus(0);
    (*db)->SetUserStatus(1);
    (*db)->SetEmail("user@example.com");
    (*db)->SetExpiredDate("2027-01-31");
    (*db)->SetConfig(servers.dump());
    (*db)->SetRegion("US");
    (*db)->SetVPNMode(1);
    (*db)->Close();
  }
  service.SetScenario({{"login",
                        {{"body",
                          {{"login_status", 0},
                           {"user_status", 1},
                           {"user",
                            {{"email", "user@example.com"},
                             {"expired_date", "2027-01-31"},
                             {"traffic", {{"conf2", servers}}}}}}}}}});
  dir.Write("driver.sh", kConnectedDriver);

  const bool sandbox = core::test::RunCommand("bwrap --unshare-all --dev-bind / / true 2>&1").exit_code == 0;
  // The memory backend keeps changes to the desktop's proxy settings inside the process, so
  // switching the system proxy on does not touch the settings of the user running the tests.
  // WEB_URL is for the driver, which fetches it through the application's port.
  const core::test::CommandResult r = core::test::RunCommand(fmt::format(
      "cd '{}' && env {} HOME='{}' GSETTINGS_BACKEND=memory MORVANEX_BASE_URL='{}' MORVANEX_CA_FILE='{}' "
      "MORVANEX_LOGIN_KEY='{}' MORVANEX_IV_SEED='{}' MORVANEX_HEALTH_URL='{}' MORVANEX_RULE_LIST_URL='{}' "
      "MORVANEX_INSTANCE_NAME='morvanex-connected-test-{}' WEB_URL='{}' {} "
      "timeout 150 {} -s '-screen 0 1024x768x24' dbus-run-session -- sh driver.sh 2>&1",
      dir.Path(), kOwnSession, home, service.BaseURL(), service.CAFile(), kFakeServiceKey, kFakeServiceSeed, health,
      rules, ::getpid(), web.URL("localhost"), sandbox ? "" : "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1", XvfbRun()));
  SCOPED_TRACE(r.out);
  SCOPED_TRACE(ReadFile(dir.Path() + "/proxy.log"));
  std::map<std::string, std::string> v = Values(r.out);
  ASSERT_FALSE(v["window"].empty());
  EXPECT_EQ(v["mixed_open"], "yes");
  // The driver removes spaces and newlines from the file before printing it, so the text searched
  // for has no space after the colon.
  EXPECT_NE(v["proxy_on"].find(R"("ProxyEnable":1)"), std::string::npos) << v["proxy_on"];
  EXPECT_EQ(v["via_balance"], "200");
  // A status of 200 alone could also come from a direct connection, as the web server is on the
  // same loopback interface. The session count shows that the proxy server was used.
  EXPECT_GT(server.stats.sessions, 0);

  // The core's mixed port (TCP, and UDP for SOCKS) and DNS listener,
  // nothing else.
  std::set<std::string> listening;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);)
    if (line.rfind("listen=", 0) == 0) listening.insert(line.substr(7));
  // These are the permitted sockets. The TCP mixed port is required by the next check, while the
  // other three may be absent without failing the test; anything outside the set fails it.
  const std::set<std::string> core_ports = {"tcp 127.0.0.1:15715", "udp 127.0.0.1:15715", "tcp 127.0.0.1:1053",
                                             "udp 127.0.0.1:1053"};
  EXPECT_TRUE(listening.count("tcp 127.0.0.1:15715")) << r.out;
  for (const std::string& l : listening) EXPECT_TRUE(core_ports.count(l)) << "also listens on " << l;

  // Quitting from the tray switches the system proxy off.
  EXPECT_EQ(v["quit"], "");
  EXPECT_EQ(v["exit"], "0");
  core::Result<constant::ProxyValues> proxy = constant::ReadProxyValues(home + "/.Morvanex/system-proxy.json");
  ASSERT_TRUE(proxy.ok());
  EXPECT_EQ(proxy->ProxyEnable, 0u);
}

}  // namespace
}  // namespace desktop::test
