#include "receiver_rig.hpp"

#include <stdexcept>

namespace quorbel::testing {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

support::Instant SessionClock::now() const {
  reads_.fetch_add(1);
  return support::Instant{} + std::chrono::hours(1) + support::Duration(offset_.load());
}

bool SessionClock::wait_reads(int count, std::chrono::milliseconds timeout) const {
  return eventually([&] { return reads_.load() >= count; }, timeout);
}

ReceiverRig::ReceiverRig()
    : clock(std::make_shared<SessionClock>()),
      store(std::make_shared<input::SettingsStore>(dir.path(), input::InputSettings{})),
      desktop(std::make_shared<FakeClipboard>()),
      clipboard(std::make_shared<clipboard::ClipboardSync>(fake_clipboard_factory(desktop))),
      cell(std::make_shared<discovery::AdvertisedInput>()),
      record(std::make_shared<EmulatorRecord>()),
      factory(record),
      identity(make_identity()),
      shared(std::make_shared<input::RxShared>(identity, "This Desk", store, clipboard, cell, factory.factory(),
                                               clock)) {}

ReceiverRig::~ReceiverRig() {
  end_sessions();
  wait_idle();
  clipboard->set_enabled(false);
}

void ReceiverRig::install_emulator() {
  shared->install_emulator(std::make_unique<RecordingEmulator>(record));
}

ScriptedHost ReceiverRig::attach(std::string_view name, input::Identity host_identity, std::string address) {
  auto pair = make_link_pair(host_identity, name, identity, shared->device_name);
  if (!pair) throw std::runtime_error(pair.error());
  shared->running.store(true);
  sessions_.emplace_back([shared = shared, link = std::move(pair->responder), address = std::move(address)]() mutable {
    input::serve(shared, std::move(link), std::move(address));
  });
  return ScriptedHost(std::move(host_identity), std::move(pair->initiator));
}

void ReceiverRig::trust(std::string fingerprint, std::string name) {
  store->update([&](input::InputSettings& s) {
    s.trusted_hosts.push_back(input::TrustedHost{std::move(fingerprint), std::move(name)});
  });
}

bool ReceiverRig::decide(std::uint64_t request_id, bool approve) { return record_decision(*shared, request_id, approve); }

bool record_decision(input::RxShared& shared, std::uint64_t request_id, bool approve) {
  auto pending = shared.pending.lock();
  if (!pending) return false;
  auto found = pending->get().find(request_id);
  if (found == pending->get().end()) return false;
  found->second.decision = approve ? input::DECISION_APPROVE : input::DECISION_DECLINE;
  return true;
}

void ReceiverRig::end_sessions() {
  if (auto conns = shared->conns.lock()) {
    for (const auto& [id, conn] : conns->get()) conn.sender.close();
  }
  for (auto& t : sessions_) {
    if (t.joinable()) t.join();
  }
  sessions_.clear();
}

bool ReceiverRig::wait_idle(std::chrono::milliseconds timeout) {
  return eventually([&] { return shared->open.load() == 0 && !shared->backend_starting.load(); }, timeout);
}

}  // namespace quorbel::testing
