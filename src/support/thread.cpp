#include "support/thread.hpp"

#include <pthread.h>
#include <sched.h>

#include <cstring>

namespace quorbel::support {

void set_thread_name(std::string_view name) {
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

bool run_guarded(const log::Logger& logger, std::string_view tag, const std::function<void()>& body) {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    logger->error("{} Thread failed: {}", tag, e.what());
  } catch (...) {
    logger->error("{} Thread failed with an unknown exception", tag);
  }
  return false;
}

std::expected<void, std::string> request_real_time(int priority) {
  sched_param param{};
  param.sched_priority = priority;
  const int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  return {};
}

std::thread spawn(std::string name, log::Logger logger, std::string tag, std::function<void()> body) {
  return std::thread([name = std::move(name), logger = std::move(logger), tag = std::move(tag),
                      body = std::move(body)] {
    if (!name.empty()) set_thread_name(name);
    run_guarded(logger, tag, body);
  });
}

}  // namespace quorbel::support
