// The page bridge, whatever carries it: calls from the page are JSON objects
// {"id", "method", "args"} answered by {"id", "result"} or {"id", "error"};
// events to the page are {"name", "value"}.
//
// The methods are App's bound methods and, under "runtime.", the page
// runtime's calls. A call that names no method or brings arguments of the
// wrong number or type is rejected; App's methods themselves never fail.
// Calls run on the bridge's own workers, several at once, never on the
// window's main loop nor on an io worker of the core: a login may wait for
// the service up to its time limit and a switch for the core's parse.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/app/app.h"
#include "desktop/app/runtime.h"

namespace desktop::app {

class Bridge {
 public:
  using ReplyFn = std::function<void(nlohmann::json)>;

  Bridge(App& app, PageRuntime& runtime, size_t workers = 4);
  // Waits for the calls under way.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Answers through reply on one of the bridge's workers.
  void Call(nlohmann::json call, ReplyFn reply);
  // Answers on the calling thread.
  nlohmann::json Dispatch(const nlohmann::json& call);

  // An event as the page receives it.
  static nlohmann::json Event(std::string_view name, nlohmann::json value);
  // The method names the page may call.
  std::vector<std::string> Methods() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace desktop::app
