#include "support/pools.hpp"

#include <algorithm>
#include <atomic>

#include "support/log.hpp"
#include "support/thread.hpp"

namespace quorbel::support {

namespace {

const log::Logger& logger() {
  static const log::Logger l = log::get("quorbel_lib::support::pools");
  return l;
}

// Which pool the calling thread belongs to, so callers can tell where they run.
thread_local const void* current_pool = nullptr;

void cancel_all(std::deque<PoolTask> tasks) {
  for (auto& task : tasks) {
    if (task.cancel) {
      try {
        task.cancel(task_cancelled_text(task.id));
      } catch (const std::exception& e) {
        logger()->error("[POOL] Cancelling task {} failed: {}", task.id, e.what());
      }
    }
  }
}

void work(const std::shared_ptr<TaskQueue>& queue, const void* pool) {
  current_pool = pool;
  PoolTask task;
  while (queue->pop(task)) {
    run_guarded(logger(), "[POOL]", task.run);
    task = PoolTask{};
  }
}

}  // namespace

std::string task_failed_text(std::uint64_t id, const std::string& message) {
  return "task " + std::to_string(id) + " failed: " + message;
}

std::string task_cancelled_text(std::uint64_t id) { return "task " + std::to_string(id) + " cancelled"; }

std::uint64_t next_task_id() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool TaskQueue::push(PoolTask task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return false;
    tasks_.push_back(std::move(task));
  }
  ready_.notify_one();
  return true;
}

bool TaskQueue::pop(PoolTask& out) {
  std::unique_lock<std::mutex> lock(mutex_);
  ++idle_;
  ready_.wait(lock, [&] { return stopped_ || !tasks_.empty(); });
  --idle_;
  if (stopped_) return false;
  out = std::move(tasks_.front());
  tasks_.pop_front();
  return true;
}

std::deque<PoolTask> TaskQueue::stop() {
  std::deque<PoolTask> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    left.swap(tasks_);
  }
  ready_.notify_all();
  return left;
}

std::size_t TaskQueue::idle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Queued tasks will take idle threads first.
  return idle_ > tasks_.size() ? idle_ - tasks_.size() : 0;
}

bool TaskQueue::stopped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopped_;
}

AsyncPool::AsyncPool(std::size_t threads) : count_(std::max<std::size_t>(threads, 1)) {
  threads_.reserve(count_);
  for (std::size_t i = 0; i < count_; ++i) {
    threads_.emplace_back([queue = queue_, this] {
      set_thread_name("async-pool");
      work(queue, this);
    });
  }
}

AsyncPool::~AsyncPool() { stop(); }

std::uint64_t AsyncPool::post(std::function<void()> task, std::function<void(std::string)> cancelled) {
  const std::uint64_t id = next_task_id();
  PoolTask entry{id, std::move(task), std::move(cancelled)};
  auto cancel = entry.cancel;
  if (!queue_->push(std::move(entry))) {
    if (cancel) cancel(task_cancelled_text(id));
  }
  return id;
}

void AsyncPool::stop() {
  std::lock_guard<std::mutex> lock(stop_mutex_);
  cancel_all(queue_->stop());
  for (auto& thread : threads_) {
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    else if (thread.joinable()) thread.detach();
  }
  threads_.clear();
}

bool AsyncPool::on_pool_thread() const { return current_pool == this; }

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(std::max<std::size_t>(max_threads, 1)) {}

BlockingPool::~BlockingPool() { stop(); }

std::uint64_t BlockingPool::enqueue(std::uint64_t id, std::function<void()> run,
                                    std::function<void(std::string)> cancel) {
  std::lock_guard<std::mutex> lock(threads_mutex_);
  PoolTask entry{id, std::move(run), std::move(cancel)};
  auto cancel_copy = entry.cancel;
  if (!queue_->push(std::move(entry))) {
    if (cancel_copy) cancel_copy(task_cancelled_text(id));
    return id;
  }
  // The task just queued needs a free thread; grow when none is idle.
  if (queue_->idle() == 0 && threads_.size() < max_threads_) {
    threads_.emplace_back([queue = queue_, this] {
      set_thread_name("blocking-pool");
      work(queue, this);
    });
  }
  return id;
}

void BlockingPool::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(threads_mutex_);
    cancel_all(queue_->stop());
    threads.swap(threads_);
  }
  for (auto& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) thread.detach();
    else thread.join();
  }
}

std::size_t BlockingPool::threads() const {
  std::lock_guard<std::mutex> lock(threads_mutex_);
  return threads_.size();
}

bool BlockingPool::on_pool_thread() const { return current_pool == this; }

}  // namespace quorbel::support
