/*
 * Drives TrayModel through a harness that logs each callback as text, then compares the log and
 * the items with what is expected. Connect and disconnect run on the model's worker thread, so
 * ClickAndWait returns only once the queued switch has run and its results can be checked. Calls
 * empties the log as it reads it, so a check covers just what happened since the previous one. The
 * cases are the first menu, clicks in different states, and state set before the menu or view
 * exists.
 */
#include "desktop/systray/tray.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace desktop::systray {
namespace {

// Records the callbacks; the switch reports success through UpdateStatus as
// the application does, unless told to fail.
struct Harness {
  TrayModel tray;
  std::mutex mu;
  std::vector<std::string> calls;
  // Atomic because the test thread sets it while the switch callback reads it on the worker.
  std::atomic<bool> switch_fails{false};

  void Init(int mode) {
    tray.InitTray(
        WindowHooks{[this] { Note("show"); }, [this] { Note("quit"); }}, mode,
        [this](bool on) {
          Note(on ? "switch on" : "switch off");
          // The model is unlocked while this callback runs, so UpdateStatus can take its lock from
          // here.
          if (!switch_fails) tray.UpdateStatus(on);
        },
        [this](bool only) { Note(only ? "mode sys" : "mode tun"); });
  }
  // Locks because notes come from both the test thread and the worker.
  void Note(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
  Item Get(ItemID id) {
    for (const Item& i : tray.Items())
      if (i.ID == id) return i;
    // ADD_FAILURE rather than an ASSERT macro, which can't be used in a function that returns a
    // value; the test goes on with a default Item.
    ADD_FAILURE() << "missing item";
    return {};
  }
  void ClickAndWait(ItemID id) {
    tray.Click(id);
    tray.WaitIdle();
  }
};

TEST(TrayModel, MenuAtStart) {
  struct Case {
    int stored_mode;
    bool sys_proxy;
    std::vector<std::string> calls;
  };
  // Only 1 turns the proxy mode on at start; 5 and 0 leave it off and call nothing.
  for (const Case& c : std::vector<Case>{{5, false, {}}, {0, false, {}}, {1, true, {"mode sys"}}}) {
    SCOPED_TRACE(c.stored_mode);
    Harness h;
    EXPECT_TRUE(h.tray.Items().empty());  // nothing to draw before the menu is built
    h.Init(c.stored_mode);
    EXPECT_EQ(h.Calls(), c.calls);
    const std::vector<Item> items = h.tray.Items();
    std::vector<std::string> texts;
    for (const Item& i : items) texts.push_back(i.Text);
    EXPECT_EQ(texts, (std::vector<std::string>{"Lunqari", "", "模式选择", "智能分流", "直连", "", "仅使用系统代理",
                                               "HTTP/HTTPS代理：127.0.0.1:15715", "SOCKS5代理：127.0.0.1:15715", "",
                                               "显示主界面", "退出"}));
    EXPECT_FALSE(h.Get(ItemID::kTitle).Enabled);
    EXPECT_FALSE(h.Get(ItemID::kModeHeading).Enabled);
    EXPECT_EQ(h.Get(ItemID::kConnect).Mark, Marker::kUnselected);
    EXPECT_EQ(h.Get(ItemID::kDisconnect).Mark, Marker::kSelected);
    // The connection items show their state by Mark alone; the mode item sets Checked as well.
    EXPECT_FALSE(h.Get(ItemID::kConnect).Checked);
    EXPECT_EQ(h.Get(ItemID::kSysProxyOnly).Checked, c.sys_proxy);
    EXPECT_EQ(h.Get(ItemID::kSysProxyOnly).Mark, c.sys_proxy ? Marker::kSelected : Marker::kUnselected);
    EXPECT_EQ(h.Get(ItemID::kHTTPAddress).Visible, c.sys_proxy);
    EXPECT_EQ(h.Get(ItemID::kSOCKSAddress).Visible, c.sys_proxy);
    EXPECT_TRUE(h.Get(ItemID::kSeparator2).Separator);
  }
}

TEST(TrayModel, ClicksAndStates) {
  Harness h;
  h.Init(5);

  // The mode item toggles the mode and the address items.
  h.ClickAndWait(ItemID::kSysProxyOnly);
  EXPECT_EQ(h.Calls(), std::vector<std::string>{"mode sys"});
  EXPECT_TRUE(h.Get(ItemID::kSysProxyOnly).Checked);
  EXPECT_TRUE(h.Get(ItemID::kHTTPAddress).Visible);
  // The second click flips the flag from true back to false, hence "mode tun".
  h.ClickAndWait(ItemID::kSysProxyOnly);
  EXPECT_EQ(h.Calls(), std::vector<std::string>{"mode tun"});
  EXPECT_FALSE(h.Get(ItemID::kSysProxyOnly).Checked);
  EXPECT_FALSE(h.Get(ItemID::kSOCKSAddress).Visible);

  // A failed switch leaves the marks.
  h.switch_fails = true;
  h.ClickAndWait(ItemID::kConnect);
  EXPECT_EQ(h.Calls(), std::vector<std::string>{"switch on"});
  EXPECT_EQ(h.Get(ItemID::kDisconnect).Mark, Marker::kSelected);
  h.switch_fails = false;

  // Connected: the mode item is disabled and ignores clicks; connect again
  // runs the switch again and the marks stay.
  h.ClickAndWait(ItemID::kConnect);
  EXPECT_EQ(h.Calls(), std::vector<std::string>{"switch on"});
  EXPECT_EQ(h.Get(ItemID::kConnect).Mark, Marker::kSelected);
  EXPECT_EQ(h.Get(ItemID::kDisconnect).Mark, Marker::kUnselected);
  EXPECT_FALSE(h.Get(ItemID::kSysProxyOnly).Enabled);
  h.ClickAndWait(ItemID::kSysProxyOnly);
  EXPECT_EQ(h.Calls(), std::vector<std::string>{});
  h.ClickAndWait(ItemID::kConnect);
  EXPECT_EQ(h.Calls(), std::vector<std::string>{"switch on"});
  EXPECT_EQ(h.Get(ItemID::kConnect).Mark, Marker::kSelected);

  // Disabled by the page while connected: disconnecting keeps the three
  // disabled; enabling brings the mode item back only when off.
  h.tray.TrayStatus(false);
  // This clears only the connected flag. enabled_ is still false, so the mode item's condition,
  // enabled_ && !connected_, stays false.
  h.tray.UpdateStatus(false);
  for (ItemID id : {ItemID::kConnect, ItemID::kDisconnect, ItemID::kSysProxyOnly}) EXPECT_FALSE(h.Get(id).Enabled);
  h.ClickAndWait(ItemID::kConnect);
  h.ClickAndWait(ItemID::kSysProxyOnly);
  EXPECT_EQ(h.Calls(), std::vector<std::string>{});
  // Show and quit always work.
  h.ClickAndWait(ItemID::kShow);
  h.ClickAndWait(ItemID::kQuit);
  EXPECT_EQ(h.Calls(), (std::vector<std::string>{"show", "quit"}));
  // Both halves of that condition now hold, so all three items come back.
  h.tray.TrayStatus(true);
  for (ItemID id : {ItemID::kConnect, ItemID::kDisconnect, ItemID::kSysProxyOnly}) EXPECT_TRUE(h.Get(id).Enabled);
}

TEST(TrayModel, StateBeforeTheMenuAndTheViewIsShownWhenTheyAppear) {
  Harness h;
  h.tray.TrayStatus(false);
  h.tray.UpdateStatus(true);
  h.tray.Click(ItemID::kConnect);  // no menu yet: nothing runs
  // Gives a wrongly queued switch time to show up in the log before the check.
  h.tray.WaitIdle();
  EXPECT_EQ(h.Calls(), std::vector<std::string>{});
  h.Init(5);
  EXPECT_FALSE(h.Get(ItemID::kConnect).Enabled);
  EXPECT_EQ(h.Get(ItemID::kConnect).Mark, Marker::kSelected);

  std::vector<std::vector<Item>> drawn;
  h.tray.AttachView([&](const std::vector<Item>& items) { drawn.push_back(items); });
  // ASSERT ends the test on a mismatch, since the next lines index drawn.
  ASSERT_EQ(drawn.size(), 1u);
  // Twelve counts the separators and the two hidden address items.
  EXPECT_EQ(drawn[0].size(), 12u);
  // Index 3 is connect, after the title, a separator and the heading.
  EXPECT_FALSE(drawn[0][3].Enabled);
  h.tray.TrayStatus(true);
  ASSERT_EQ(drawn.size(), 2u);
  EXPECT_TRUE(drawn[1][3].Enabled);
}

}  // namespace
}  // namespace desktop::systray
