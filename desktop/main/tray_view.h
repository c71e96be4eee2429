// The tray icon (an application indicator) drawing the tray's model: its
// menu items with their markers as item images, disabled and hidden items.
// Made, used and destroyed on the window's main loop thread; the model may
// change from any thread.
//
// The indicator reports no left or right clicks on the icon itself: any
// click opens the menu (whose "show" item shows the window), and a middle
// click shows the window directly.
#pragma once

#include <memory>

#include "desktop/systray/tray.h"

namespace desktop::main {

class TrayView {
 public:
  TrayView();
  // Detaches from the model (no more drawing) and removes the icon.
  ~TrayView();
  TrayView(const TrayView&) = delete;
  TrayView& operator=(const TrayView&) = delete;

  // Draws model now and after each of its changes; clicks go to it.
  void Attach(systray::TrayModel& model);
  void Detach();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  systray::TrayModel* model_ = nullptr;
};

}  // namespace desktop::main
