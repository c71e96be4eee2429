/*
 * Turns a few state flags into the list of menu items, and clicks into callbacks. Setters change
 * the flags under mu_, release it, then call Changed, which takes a snapshot under the lock and
 * hands it to the view. Callbacks and the view run with mu_ released, so they may call back into
 * the model. Connection switches queue on a one-thread pool; the other callbacks run on the
 * calling thread. State may be set before InitTray, but until then clicks are dropped and the list
 * is empty.
 */
#include "desktop/systray/tray.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

namespace desktop::systray {

namespace asio = boost::asio;

struct TrayModel::Worker {
  asio::thread_pool pool{1};
};

TrayModel::TrayModel() : worker_(std::make_unique<Worker>()) {}

// join without stop lets queued switches finish too, while the members they reach through
// UpdateStatus still exist.
TrayModel::~TrayModel() { worker_->pool.join(); }

void TrayModel::InitTray(WindowHooks window, int stored_mode, SwitchFn vpn_status, ModeFn mode) {
  ModeFn call_mode;
  {
    std::lock_guard lock(mu_);
    window_ = std::move(window);
    vpn_status_ = std::move(vpn_status);
    mode_ = std::move(mode);
    built_ = true;
    if (stored_mode == 1) {
      only_sys_proxy_ = true;
      // Copied for use after the unlock; it stays empty for other modes, so 0 or 5 calls nothing.
      call_mode = mode_;
    }
  }
  if (call_mode) call_mode(true);
  Changed();
}

void TrayModel::UpdateStatus(bool on) {
  {
    std::lock_guard lock(mu_);
    connected_ = on;
  }
  Changed();
}

void TrayModel::TrayStatus(bool enabled) {
  {
    std::lock_guard lock(mu_);
    enabled_ = enabled;
  }
  Changed();
}

void TrayModel::Click(ItemID id) {
  std::unique_lock lock(mu_);
  if (!built_) return;
  switch (id) {
    case ItemID::kConnect:
    case ItemID::kDisconnect: {
      if (!enabled_ || !vpn_status_) return;
      SwitchFn fn = vpn_status_;
      lock.unlock();
      // The task holds its own copy of the callback. connected_ isn't checked, so connect while
      // connected runs the switch again.
      asio::post(worker_->pool, [fn, on = id == ItemID::kConnect] { fn(on); });
      return;
    }
    case ItemID::kSysProxyOnly: {
      if (!enabled_ || connected_) return;
      only_sys_proxy_ = !only_sys_proxy_;
      const bool now = only_sys_proxy_;
      ModeFn fn = mode_;
      lock.unlock();
      if (fn) fn(now);
      Changed();
      return;
    }
    case ItemID::kShow: {
      auto fn = window_.Show;
      lock.unlock();
      if (fn) fn();
      return;
    }
    case ItemID::kQuit: {
      auto fn = window_.Quit;
      lock.unlock();
      if (fn) fn();
      return;
    }
    default:
      return;
  }
}

// The empty task gets its turn after the switches already queued. Called from inside a switch it
// would wait forever, as that switch holds the only thread.
void TrayModel::WaitIdle() { asio::post(worker_->pool, asio::use_future([] {})).get(); }

std::vector<Item> TrayModel::Items() const {
  std::lock_guard lock(mu_);
  return ItemsLocked();
}

// The caller must hold mu_, which isn't recursive; Items and Changed both do.
std::vector<Item> TrayModel::ItemsLocked() const {
  if (!built_) return {};
  const std::string address = fmt::format("{}:{}", "127.0.0.1", "15715");
  auto plain = [](ItemID id, std::string text, bool enabled) {
    Item i{id, std::move(text)};
    i.Enabled = enabled;
    return i;
  };
  auto separator = [](ItemID id) {
    Item i{id, ""};
    i.Separator = true;
    return i;
  };
  auto marked = [](ItemID id, std::string text, bool selected, bool enabled) {
    Item i{id, std::move(text)};
    i.Checkable = true;
    i.Mark = selected ? Marker::kSelected : Marker::kUnselected;
    i.Enabled = enabled;
    return i;
  };
  std::vector<Item> items;
  items.push_back(plain(ItemID::kTitle, "Lunqari", false));
  items.push_back(separator(ItemID::kSeparator1));
  items.push_back(plain(ItemID::kModeHeading, "模式选择", false));
  items.push_back(marked(ItemID::kConnect, "智能分流", connected_, enabled_));
  items.push_back(marked(ItemID::kDisconnect, "直连", !connected_, enabled_));
  items.push_back(separator(ItemID::kSeparator2));
  // Same condition as in Click, so a greyed item also ignores clicks.
  Item mode = marked(ItemID::kSysProxyOnly, "仅使用系统代理", only_sys_proxy_, enabled_ && !connected_);
  mode.Checked = only_sys_proxy_;
  items.push_back(mode);
  Item http = plain(ItemID::kHTTPAddress, "HTTP/HTTPS代理：" + address, false);
  // Hidden rather than left out, so the list has twelve entries in either mode.
  http.Visible = only_sys_proxy_;
  items.push_back(http);
  Item socks = plain(ItemID::kSOCKSAddress, "SOCKS5代理：" + address, false);
  socks.Visible = only_sys_proxy_;
  items.push_back(socks);
  items.push_back(separator(ItemID::kSeparator3));
  items.push_back(plain(ItemID::kShow, "显示主界面", true));
  items.push_back(plain(ItemID::kQuit, "退出", true));
  return items;
}

void TrayModel::AttachView(ViewFn view) {
  {
    std::lock_guard lock(mu_);
    view_ = std::move(view);
  }
  Changed();
}

void TrayModel::Changed() {
  std::vector<Item> items;
  ViewFn view;
  {
    std::lock_guard lock(mu_);
    if (!view_) return;
    view = view_;
    items = ItemsLocked();
  }
  view(items);
}

}  // namespace desktop::systray
