/*
 * Runs one io_context per worker thread and hands out their executors in turn, next to a separate
 * pool for blocking work. Each thread notes its io_context in a thread-local before running it,
 * and CurrentWorker later turns that note back into an executor. Shutdown stops all the loops
 * first and joins the threads afterwards. The two report hooks are atomic function pointers, so
 * they can be swapped while other threads report.
 */
#include "core/common/runtime.h"

#include "core/common/cpus.h"

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

namespace core {

namespace {
// Set once by each worker thread before it runs its io_context.
thread_local const asio::io_context* current_worker = nullptr;
}  // namespace

struct Runtime::Impl {
  struct Worker {
    asio::io_context io{1};
    // Keeps run() from returning while the worker is idle. It is declared after io because it is
    // built from io's executor.
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread;
  };
  // Held by pointer so that each io_context keeps its address when the vector grows; the threads
  // hold raw pointers to them.
  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<size_t> next{0};
  asio::thread_pool blocking;

  explicit Impl(size_t blocking_threads) : blocking(blocking_threads) {}
};

Runtime::Runtime(size_t workers, size_t blocking_threads) : impl_(std::make_unique<Impl>(blocking_threads)) {
  // NextExecutor and Worker take an index modulo the worker count, so zero workers would divide by
  // zero.
  if (workers == 0) workers = 1;
  for (size_t i = 0; i < workers; ++i) {
    auto w = std::make_unique<Impl::Worker>();
    auto* io = &w->io;
    w->thread = std::thread([io] {
      current_worker = io;
      io->run();
    });
    impl_->workers.push_back(std::move(w));
  }
}

Runtime::~Runtime() {
  // Every loop is told to stop before the first join, so the workers wind down together. stop()
  // makes run() return without draining the queued handlers.
  for (auto& w : impl_->workers) {
    w->guard.reset();
    w->io.stop();
  }
  for (auto& w : impl_->workers) {
    if (w->thread.joinable()) w->thread.join();
  }
  impl_->blocking.stop();
  impl_->blocking.join();
}

Runtime& Runtime::Default() {
  static Runtime* runtime = [] {
    return new Runtime(UsableProcessors(), 16);
  }();
  return *runtime;
}

Executor Runtime::NextExecutor() {
  // The counter orders no other memory, so relaxed is enough. With 4 workers, successive calls get
  // 0, 1, 2, 3, 0.
  size_t i = impl_->next.fetch_add(1, std::memory_order_relaxed) % impl_->workers.size();
  return impl_->workers[i]->io.get_executor();
}

Executor Runtime::Worker(size_t index) const { return impl_->workers[index % impl_->workers.size()]->io.get_executor(); }

size_t Runtime::WorkerCount() const { return impl_->workers.size(); }

Executor Runtime::BlockingExecutor() { return impl_->blocking.get_executor(); }

Executor NewConnectionExecutor() { return Runtime::Default().NextExecutor(); }

std::optional<Executor> CurrentWorker() {
  // The io_context outlives every handler its thread runs, so the executor is
  // valid for as long as the caller runs on this thread.
  if (!current_worker) return std::nullopt;
  // get_executor() is a non-const member, and the io_context behind the const pointer was not
  // created const.
  return const_cast<asio::io_context*>(current_worker)->get_executor();
}

namespace {
void DefaultReporter(const std::string& what) { std::fprintf(stderr, "unhandled exception in task: %s\n", what.c_str()); }
std::atomic<UnhandledReporter> g_reporter{&DefaultReporter};
void DefaultErrorLogger(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }
std::atomic<ErrorLogger> g_error_logger{&DefaultErrorLogger};
}  // namespace

// Null brings back the default, so LogError can call the pointer without a check.
void SetErrorLogger(ErrorLogger logger) { g_error_logger.store(logger ? logger : &DefaultErrorLogger); }
void LogError(const std::string& line) { g_error_logger.load()(line); }

void SetUnhandledReporter(UnhandledReporter reporter) { g_reporter.store(reporter ? reporter : &DefaultReporter); }

void ReportUnhandled(std::exception_ptr e) {
  if (!e) return;
  std::string what;
  try {
    // Rethrowing is how the type and message behind an exception_ptr are reached.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
    what = "unknown exception";
  }
  g_reporter.load()(what);
}

}  // namespace core
