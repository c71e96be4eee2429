// The tray menu as data: its items with texts, markers, enabled and visible
// states, and what a click does. A view (the notification-area icon) draws
// Items() and forwards clicks; the model works without one, and a view that
// attaches late draws the state set before it existed.
//
// A click on connect or disconnect runs the connection switch on the model's
// own worker thread, one at a time: the view's main loop is shared with the
// window and must never wait for the core. The marks follow successful
// switches only, through UpdateStatus from whoever completed the switch.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace desktop::systray {

enum class Marker { kNone, kSelected, kUnselected };

enum class ItemID {
  kTitle,
  kSeparator1,
  kModeHeading,
  kConnect,
  kDisconnect,
  kSeparator2,
  kSysProxyOnly,
  kHTTPAddress,
  kSOCKSAddress,
  kSeparator3,
  kShow,
  kQuit,
};

struct Item {
  ItemID ID;
  std::string Text;  // empty for a separator
  bool Separator = false;
  bool Checkable = false;
  bool Checked = false;
  Marker Mark = Marker::kNone;
  bool Enabled = true;
  bool Visible = true;
};

// What the tray asks of the window.
struct WindowHooks {
  std::function<void()> Show;
  std::function<void()> Quit;
};

class TrayModel {
 public:
  using SwitchFn = std::function<void(bool on)>;
  using ModeFn = std::function<void(bool only_sys_proxy)>;
  using ViewFn = std::function<void(const std::vector<Item>&)>;

  TrayModel();
  // Waits for a running switch to end.
  ~TrayModel();
  TrayModel(const TrayModel&) = delete;
  TrayModel& operator=(const TrayModel&) = delete;

  // Stores the hooks and callbacks and builds the menu; with stored mode 1
  // the mode item is checked, the addresses shown and mode(true) called.
  void InitTray(WindowHooks window, int stored_mode, SwitchFn vpn_status, ModeFn mode);
  // Shows the connection state after a successful switch.
  void UpdateStatus(bool on);
  // Enables or disables connect, disconnect and the mode item together.
  void TrayStatus(bool enabled);

  // A click on an item (disabled and plain items do nothing).
  void Click(ItemID id);
  // Blocks until the switches clicked so far have run.
  void WaitIdle();

  // The menu as it should be drawn now; empty before InitTray.
  std::vector<Item> Items() const;
  // The view is called with the current items at once and after each change.
  void AttachView(ViewFn view);

 private:
  struct Worker;
  std::vector<Item> ItemsLocked() const;
  void Changed();

  mutable std::mutex mu_;
  bool built_ = false;
  bool connected_ = false;
  bool enabled_ = true;
  bool only_sys_proxy_ = false;
  WindowHooks window_;
  SwitchFn vpn_status_;
  ModeFn mode_;
  ViewFn view_;
  std::unique_ptr<Worker> worker_;
};

}  // namespace desktop::systray
