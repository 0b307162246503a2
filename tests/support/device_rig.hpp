#pragma once
// Devices of a two-device test, each in a network namespace of its own (a NetnsLab), each
// with one thread inside its namespace that runs every call into that device's services,
// one at a time, as the shell's command thread would. Sockets and threads the services
// make then live in that namespace too, and so do programs started from that thread.
//
// Objects made with `make` are built on their device's thread and destroyed there, the
// last made first, when the rig ends, before the threads and the namespaces go:
//   auto rig = DeviceRig::create(2);
//   if (!rig) GTEST_SKIP() << rig.error();
//   Receiver* rx = (*rig)->make<Receiver>(1, ...);
//   (*rig)->device(0).run([&] { ... });

#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/netns.hpp"

namespace quorbel::testing {

// One thread inside a device's namespace, running the tasks it is given in order.
class DeviceThread {
 public:
  DeviceThread(const NetnsLab& lab, int device);
  // Runs what is queued, then ends the thread.
  ~DeviceThread();
  DeviceThread(const DeviceThread&) = delete;
  DeviceThread& operator=(const DeviceThread&) = delete;

  // Runs body on the device's thread and hands back its result (or its exception).
  template <typename F>
  auto run(F body) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(body));
    auto result = task->get_future();
    post([task] { (*task)(); });
    return result.get();
  }

 private:
  void post(std::function<void()> task);
  void loop();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  bool done_ = false;
  std::thread thread_;  // last, so that it starts once the rest is ready
};

class DeviceRig {
 public:
  // A lab of `devices` namespaces; the first `with_threads` of them (all by default) get
  // a device thread, the others are addresses where nothing listens. Fails with the
  // lab's reason (not root, no iproute2) so that tests can skip.
  static std::expected<std::unique_ptr<DeviceRig>, std::string> create(int devices, int with_threads = -1);
  ~DeviceRig();
  DeviceRig(const DeviceRig&) = delete;
  DeviceRig& operator=(const DeviceRig&) = delete;

  const NetnsLab& lab() const { return *lab_; }
  std::string ip(int device) const { return lab_->ip(device); }
  DeviceThread& device(int index) { return *threads_.at(static_cast<std::size_t>(index)); }

  // Builds a T on the device's thread; the rig owns it and destroys it there.
  template <typename T, typename... Args>
  T* make(int index, Args&&... args) {
    std::unique_ptr<T> made = device(index).run([&] { return std::make_unique<T>(std::forward<Args>(args)...); });
    T* raw = made.get();
    own(index, std::shared_ptr<void>(std::move(made)));
    return raw;
  }

 private:
  DeviceRig() = default;
  void own(int index, std::shared_ptr<void> object);

  std::unique_ptr<NetnsLab> lab_;
  std::vector<std::unique_ptr<DeviceThread>> threads_;
  std::vector<std::pair<int, std::shared_ptr<void>>> made_;
};

}  // namespace quorbel::testing
