// The application's window: a frameless web view over the embedded front
// end, the page bridge's transport into it, and the tray icon. The toolkit's
// headers stay in window_gtk.cc.
#pragma once

#include <memory>
#include <string>

#include "desktop/app/app.h"
#include "desktop/constant/paths.h"
#include "desktop/main/single_instance.h"

namespace desktop::main {

// The host transport the window injects before any page script runs: the
// global object window.morvanexHost with post(text), text being the JSON of
// one call {"id","method","args"}. Everything goes back by the page's own
// window.morvanexReceive(text): answers {"id","result"} / {"id","error"} and
// events {"name","value"}; the page defines it when its bridge starts.
inline constexpr std::string_view kHostObject = "morvanexHost";
inline constexpr std::string_view kReceiveFunction = "morvanexReceive";
// The script-message channel post() writes to.
inline constexpr std::string_view kMessageChannel = "morvanex";
// The scheme the embedded files are served under: morvanex://app/index.html.
inline constexpr std::string_view kScheme = "morvanex";

class Window {
 public:
  // instance may be null (running without the single-instance rule).
  Window(constant::Paths paths, SingleInstance* instance);
  // After the App it served: the page runtime stays valid (and silent) for
  // the App's own workers until then.
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Runs the window with app bound until it is quit: calls app.startup once
  // the window exists and app.shutdown when it has ended. An error of the
  // toolkit (no display) comes back as its text, else empty.
  std::string Run(app::App& app);

  struct State;

 private:
  constant::Paths paths_;
  SingleInstance* instance_;
  std::shared_ptr<State> state_;
};

}  // namespace desktop::main
