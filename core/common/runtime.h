// The io thread pool, task spawning and the blocking-work pool.
//
// N workers each run their own io_context. A new connection takes its worker
// from NewConnectionExecutor() and keeps every socket it opens on that worker,
// so its state needs no lock and no strand. Blocking work (getaddrinfo, /proc
// scans, large file reads) runs on a separate pool and is awaited.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace core {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <class T = void>
using Task = asio::awaitable<T>;
// Completion token that hands back the error code instead of throwing it.
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

class Runtime {
 public:
  // workers: number of io threads; blocking_threads: size of the blocking pool.
  Runtime(size_t workers, size_t blocking_threads);
  ~Runtime();  // stops every worker and joins the threads
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process-wide runtime: one worker per processor this process may use
  // (UsableProcessors, cpus.h) and a blocking pool of 16 threads. Started on
  // first use, never destroyed, so tasks still running at exit do not race
  // static destructors.
  static Runtime& Default();

  // Round-robin choice of a worker for a new connection.
  Executor NextExecutor();
  Executor Worker(size_t index) const;
  size_t WorkerCount() const;
  Executor BlockingExecutor();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The worker of the default runtime that a new connection lives on.
Executor NewConnectionExecutor();

// The executor of the runtime worker that runs the calling thread; empty on
// any other thread (main, the blocking pool, a test's own io_context).
std::optional<Executor> CurrentWorker();

// Reports an exception that escaped a spawned task. The log component replaces
// the default (a line on standard error) with an error log line.
using UnhandledReporter = void (*)(const std::string& what);
void SetUnhandledReporter(UnhandledReporter reporter);
void ReportUnhandled(std::exception_ptr e);

// An error line from below the log component (a task group destroyed too
// early in a release build). The log component replaces the default (a line
// on standard error) with an error log line.
using ErrorLogger = void (*)(const std::string& line);
void SetErrorLogger(ErrorLogger logger);
void LogError(const std::string& line);

namespace detail {
// Keeps fn alive in this frame while the coroutine it returns runs (what
// co_spawn does with a function).
template <class F>
Task<void> CallFn(F fn) {
  co_await fn();
}
}  // namespace detail

// Starts task on ex in the process-wide group (ProcessTasks() in
// task_group.h): for work allowed to outlive its starter. A component's own
// tasks go into the TaskGroup it owns instead. An exception that escapes the
// task is reported and swallowed: a spawned task never takes the process down.
void Spawn(const Executor& ex, Task<void> task);
// Same, for a coroutine function called with no arguments on ex.
template <class F>
void SpawnFn(const Executor& ex, F&& fn) {
  Spawn(ex, detail::CallFn<std::decay_t<F>>(std::forward<F>(fn)));
}

// Runs fn on the blocking pool and resumes the caller on its own executor
// with fn's result. An exception thrown by fn is rethrown in the caller.
// fn cannot be interrupted: a caller cancelled meanwhile (its task group
// closing) waits for it, and its next await throws as usual. The
// cancellation is not passed to the pool: asio 1.81 would deliver it on
// another pool thread and, for a coroutine that ends without a context
// switch, throw it out of the pool's thread, which ends the process.
template <class F>
Task<std::invoke_result_t<F>> RunBlocking(F fn) {
  // Not a coroutine itself: g++ 12 destroys a coroutine's by-value lambda
  // parameter twice once it has been moved from.
  using R = std::invoke_result_t<F>;
  return asio::co_spawn(
      Runtime::Default().BlockingExecutor(),
      [fn = std::move(fn)]() mutable -> Task<R> { co_return fn(); },
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

// Runs task on ex and blocks the calling thread until it ends; rethrows what
// escapes it. For tests, benchmarks and the embedding interface only: never
// call it from an io thread.
template <class T>
T BlockOn(const Executor& ex, Task<T> task) {
  return asio::co_spawn(ex, std::move(task), asio::use_future).get();
}
// Same, on a worker of the default runtime.
template <class T>
T BlockOn(Task<T> task) {
  return BlockOn(Runtime::Default().NextExecutor(), std::move(task));
}

}  // namespace core
