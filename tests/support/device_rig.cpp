#include "support/device_rig.hpp"

namespace quorbel::testing {

DeviceThread::DeviceThread(const NetnsLab& lab, int device) : thread_(lab.spawn_in(device, [this] { loop(); })) {}

DeviceThread::~DeviceThread() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void DeviceThread::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  changed_.notify_all();
}

void DeviceThread::loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return done_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

std::expected<std::unique_ptr<DeviceRig>, std::string> DeviceRig::create(int devices, int with_threads) {
  auto lab = NetnsLab::create(devices);
  if (!lab) return std::unexpected(lab.error());
  std::unique_ptr<DeviceRig> rig(new DeviceRig());
  rig->lab_ = std::move(*lab);
  if (with_threads < 0 || with_threads > devices) with_threads = devices;
  for (int i = 0; i < with_threads; ++i) rig->threads_.push_back(std::make_unique<DeviceThread>(*rig->lab_, i));
  return rig;
}

void DeviceRig::own(int index, std::shared_ptr<void> object) { made_.emplace_back(index, std::move(object)); }

DeviceRig::~DeviceRig() {
  // Last made first, each on its own device's thread: a controller goes before the
  // receiver it is linked to, and the services' threads end in their namespace.
  while (!made_.empty()) {
    auto [index, object] = std::move(made_.back());
    made_.pop_back();
    device(index).run([&object] { object.reset(); });
  }
  threads_.clear();
  lab_.reset();
}

}  // namespace quorbel::testing
