// Test doubles of the application's surroundings: a core that records its
// calls, a service that answers from a script and a page host that records
// what reaches it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/app/app.h"

namespace desktop::app::test {

// Core that logs a call before handling it and counts how many calls are inside at once. Calls may
// come from several threads, so the one mutex guards all of its state. To freeze a start midway, a
// test calls Hold, triggers the start on another thread, waits in WaitHeld and then calls Release.
class RecordingCore final : public Core {
 public:
  bool StartProxy(std::string_view text) override {
    Enter("start");
    std::unique_lock lock(mu_);
    texts_.emplace_back(text);
    // Read before the wait below, so a SetAccept made while this start is held changes later
    // starts, not this one.
    const bool ok = accept_;
    if (hold_) {
      held_ = true;
      cv_.notify_all();
      // The wait gives up the mutex, so other calls can enter meanwhile and raise max_active_.
      // After 10 seconds the start goes on by itself, so a test that never calls Release doesn't
      // hang here.
      cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !hold_; });
    }
    --active_;
    return ok;
  }
  bool UpdateConfig(std::string_view text) override {
    Enter("update");
    std::lock_guard lock(mu_);
    texts_.emplace_back(text);
    --active_;
    return true;
  }
  void Shutdown() override {
    Enter("shutdown");
    std::lock_guard lock(mu_);
    --active_;
  }

  void SetAccept(bool ok) {
    std::lock_guard lock(mu_);
    accept_ = ok;
  }
  // The next start waits in the core until Release.
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
    // Reset, so that WaitHeld isn't satisfied by a start held earlier.
    held_ = false;
  }
  // False when no start reached the hold within 10 seconds.
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> Texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }
  // 2 or more means that calls into the core overlapped. Clear leaves this maximum as it is.
  int MaxActive() {
    std::lock_guard lock(mu_);
    return max_active_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
    texts_.clear();
  }

 private:
  // Locks the mutex itself, so callers must enter before taking their own lock: std::mutex isn't
  // recursive. Callers lower active_ again on their way out.
  void Enter(const char* call) {
    std::lock_guard lock(mu_);
    calls_.emplace_back(call);
    max_active_ = std::max(max_active_, ++active_);
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::vector<std::string> texts_;
  bool accept_ = true;
  bool hold_ = false;
  bool held_ = false;
  int active_ = 0;
  int max_active_ = 0;
};

// Uses up the scripted answers in the order given, one per login. The request is recorded first,
// so failed logins show up in Requests too.
class ScriptedService final : public Service {
 public:
  struct Request {
    std::string Email, Password;
    bool Automatic;
  };
  // The next login answers with the decoded JSON text, or with err when the
  // text is empty.
  void Answer(std::string json) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(json));
  }
  void SetNewerVersion(bool newer) { newer_ = newer; }

  Result<constant::LoginModel> Login(const std::string& email, const std::string& password,
                                     bool automatic) override {
    std::string json;
    {
      std::lock_guard lock(mu_);
      requests_.push_back({email, password, automatic});
      if (answers_.empty()) return core::Error::New("no scripted answer");
      json = std::move(answers_.front());
      answers_.pop_front();
    }
    // A planned failure, told apart by its message from a script that has run out.
    if (json.empty()) return core::Error::New("connection refused");
    return constant::DecodeLoginModel(json);
  }
  bool CheckVersion() override { return !newer_; }

  std::vector<Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::deque<std::string> answers_;
  std::vector<Request> requests_;
  std::atomic<bool> newer_{false};
};

class RecordingPage final : public PageRuntime {
 public:
  void Hide() override { Note("hide"); }
  void Show() override { Note("show"); }
  void Minimise() override { Note("minimise"); }
  void Drag() override { Note("drag"); }
  void Quit() override { Note("quit"); }
  void OpenURL(const std::string& url) override { Note("open " + url); }
  void LogPrint(std::string_view text) override { Note("print " + std::string(text)); }
  void LogDebug(std::string_view text) override { Note("debug " + std::string(text)); }
  // Events are kept apart from the notes, with their JSON values, so an emitted event never
  // appears in Notes.
  void Emit(std::string_view name, const nlohmann::json& value) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(name), value);
  }

  std::vector<std::string> Notes() {
    std::lock_guard lock(mu_);
    return notes_;
  }
  std::vector<std::pair<std::string, nlohmann::json>> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    notes_.clear();
    events_.clear();
  }

 private:
  void Note(std::string s) {
    std::lock_guard lock(mu_);
    notes_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> notes_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

}  // namespace desktop::app::test
