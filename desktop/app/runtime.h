// What the page's host offers the application: the window's own calls, the
// toolkit's logs and the events to the page. The window implements it over
// its web view; tests implement it by recording.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace desktop::app {

class PageRuntime {
 public:
  virtual ~PageRuntime() = default;
  virtual void Hide() = 0;
  virtual void Show() = 0;
  virtual void Minimise() = 0;
  virtual void Drag() = 0;
  virtual void Quit() = 0;
  virtual void OpenURL(const std::string& url) = 0;
  virtual void LogPrint(std::string_view text) = 0;
  virtual void LogDebug(std::string_view text) = 0;
  // An event {name, value} to the page's listeners.
  virtual void Emit(std::string_view name, const nlohmann::json& value) = 0;
};

}  // namespace desktop::app
