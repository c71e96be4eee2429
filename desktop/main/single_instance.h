// One running application per user. The first process holds an abstract Unix
// socket named from the application's event name and the user's id; a later
// start connects to it, sends "show" and leaves. The holder counts one show
// per connection that says so, and hands them to whoever presents the window.
// Abstract names vanish with their process, so a crashed instance leaves
// nothing behind that would block the next start.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace desktop::main {

// The application's event name.
inline constexpr std::string_view kEventName = "Zntrlq\\4g2n5780-7l3h-8584-6mh3-giz7435y0bl7";

// The socket's abstract name for this user: the event name and the uid, or
// the test setting MORVANEX_INSTANCE_NAME when it is set (tests that start the
// real executable side by side give each run a name of its own).
std::string InstanceName();

class SingleInstance {
 public:
  enum class Role { kFirst, kSecond, kAlone };

  // Takes the name or, when another process holds it, signals that one.
  // kAlone: the socket could not be made (logged to standard error); the
  // application then runs without the single-instance rule.
  static std::unique_ptr<SingleInstance> Acquire(const std::string& name, Role* role);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // From now on each show is passed to fn (on the listening thread); the
  // shows that arrived before are passed at once, one call each.
  void OnShow(std::function<void()> fn);
  // Shows received so far.
  int Shows() const { return shows_.load(); }

 private:
  explicit SingleInstance(int fd);
  void Run();
  void Signal();

  int fd_;
  int stop_[2] = {-1, -1};
  std::atomic<int> shows_{0};
  std::mutex mu_;
  std::function<void()> on_show_;
  int pending_ = 0;
  std::thread thread_;
};

// The second start's part: connects to name and sends "show"; false when no
// process holds it.
bool SignalInstance(const std::string& name);

}  // namespace desktop::main
