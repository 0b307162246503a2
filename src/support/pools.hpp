#pragma once
// The two worker pools behind the commands that must not run on the UI thread.
//
// The async pool has a fixed number of threads and runs short tasks: reading arguments,
// checks, sending replies. Work that can wait (the sound server, an external program, a
// thread join, a socket) goes to the blocking pool, which grows a thread whenever none is
// idle. An async task hands its body over with `BlockingPool::submit` and is resumed by a
// continuation posted back to the async pool, so no async thread ever waits for a body.
//
// Every task has a number. A body that throws, or a task that is still queued when its
// pool stops, is reported to its continuation as a text naming that number, "failed" or
// "cancelled", and the message: "task 7 failed: boom", "task 7 cancelled".

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorbel::support {

// The text of a task that ended without a value.
std::string task_failed_text(std::uint64_t id, const std::string& message);
std::string task_cancelled_text(std::uint64_t id);

// One queued unit of work: `run` on a pool thread, or `cancel` (with the cancellation
// text) when the pool stops before it ran. Exactly one of the two is called.
struct PoolTask {
  std::uint64_t id = 0;
  std::function<void()> run;
  std::function<void(std::string)> cancel;
};

// Shared queue machinery of both pools.
class TaskQueue {
 public:
  TaskQueue() = default;
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // False once stopped (the task is then cancelled at once by the caller).
  bool push(PoolTask task);
  // Blocks until a task or stop; none after stop.
  bool pop(PoolTask& out);
  // Stops accepting, wakes every waiter and hands back what was still queued.
  std::deque<PoolTask> stop();
  std::size_t idle() const;
  bool stopped() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<PoolTask> tasks_;
  std::size_t idle_ = 0;
  bool stopped_ = false;
};

std::uint64_t next_task_id();

class AsyncPool {
 public:
  explicit AsyncPool(std::size_t threads);
  // Stops: queued tasks are cancelled, running ones finish, threads are joined.
  ~AsyncPool();
  AsyncPool(const AsyncPool&) = delete;
  AsyncPool& operator=(const AsyncPool&) = delete;

  // Queues a task; `cancelled` gets the cancellation text when the pool stops first (or
  // has stopped). An exception escaping `task` is logged; the thread goes on. Returns
  // the task's number.
  std::uint64_t post(std::function<void()> task, std::function<void(std::string)> cancelled = {});
  void stop();
  std::size_t size() const { return count_; }
  // True on one of this pool's threads.
  bool on_pool_thread() const;

 private:
  std::size_t count_;
  std::shared_ptr<TaskQueue> queue_ = std::make_shared<TaskQueue>();
  std::vector<std::thread> threads_;
  std::mutex stop_mutex_;
};

class BlockingPool {
 public:
  // Grows up to max_threads threads (then tasks queue until one is free).
  explicit BlockingPool(std::size_t max_threads = 512);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs body on a blocking thread, then posts `then` with the body's value (or the
  // failure text) to `resume`. When resume has stopped, `then` runs on the blocking
  // thread instead, so the continuation is never lost.
  template <typename T>
  std::uint64_t submit(std::function<T()> body, AsyncPool& resume,
                       std::function<void(std::expected<T, std::string>)> then);

  void stop();
  std::size_t threads() const;
  bool on_pool_thread() const;

 private:
  std::uint64_t enqueue(std::uint64_t id, std::function<void()> run, std::function<void(std::string)> cancel);
  std::size_t max_threads_;
  std::shared_ptr<TaskQueue> queue_ = std::make_shared<TaskQueue>();
  mutable std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
};

template <typename T>
std::uint64_t BlockingPool::submit(std::function<T()> body, AsyncPool& resume,
                                   std::function<void(std::expected<T, std::string>)> then) {
  const std::uint64_t id = next_task_id();
  // Both paths deliver exactly once; the shared holder keeps `then` alive for either.
  auto deliver = std::make_shared<std::function<void(std::expected<T, std::string>)>>(std::move(then));
  auto hand_back = [&resume, deliver](std::expected<T, std::string> outcome) {
    auto result = std::make_shared<std::expected<T, std::string>>(std::move(outcome));
    resume.post([deliver, result] { (*deliver)(std::move(*result)); },
                [deliver, result](std::string) { (*deliver)(std::move(*result)); });
  };
  auto run = [id, body = std::move(body), hand_back]() mutable {
    std::expected<T, std::string> outcome = std::unexpected(std::string());
    try {
      outcome = body();
    } catch (const std::exception& e) {
      outcome = std::unexpected(task_failed_text(id, e.what()));
    } catch (...) {
      outcome = std::unexpected(task_failed_text(id, "unknown exception"));
    }
    hand_back(std::move(outcome));
  };
  auto cancel = [hand_back](std::string text) { hand_back(std::unexpected(std::move(text))); };
  return enqueue(id, std::move(run), std::move(cancel));
}

}  // namespace quorbel::support
