#pragma once
// Everything the controlled side needs, made of test parts: a settings store in a fresh
// configuration directory, a clipboard service on a fake desktop clipboard, an
// AdvertisedInput cell, a recording emulator factory and the shared receiver state.
// attach() runs one host session (serve) on its own thread over a loopback link and
// hands back the host's end; the rig ends every session and waits for the receiver's
// detached threads before it goes.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_clipboard.hpp"
#include "host_peer.hpp"
#include "input/receiver/receiver.hpp"
#include "recording_emulator.hpp"
#include "support/clock.hpp"
#include "temp_dir.hpp"

namespace quorbel::testing {

// Polls until the condition holds; false when it still does not after timeout.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The session's clock for tests: it moves only when told, and counts its reads. A
// waiting session reads the clock once when it admits the host and once per message it
// gets, so a test knows when a message has been fully looked at.
class SessionClock final : public support::Clock {
 public:
  support::Instant now() const override;
  void advance(support::Duration d) { offset_.fetch_add(d.count()); }
  int reads() const { return reads_.load(); }
  // Waits until the clock has been read at least count times.
  bool wait_reads(int count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  std::atomic<support::Duration::rep> offset_{0};
  mutable std::atomic<int> reads_{0};
};

// Records the local user's answer to a waiting pairing request, as the input service
// does; false when the request is gone or the table's lock is broken.
bool record_decision(input::RxShared& shared, std::uint64_t request_id, bool approve);

class ReceiverRig {
 public:
  ReceiverRig();
  ~ReceiverRig();
  ReceiverRig(const ReceiverRig&) = delete;
  ReceiverRig& operator=(const ReceiverRig&) = delete;

  // Puts a recording emulator in place, as a finished start-up would.
  void install_emulator();
  // Starts serve on a thread of its own over a fresh loopback link, as if the host dialled
  // from address. Sets running, as a started receiver would.
  ScriptedHost attach(std::string_view name, input::Identity identity = make_identity(),
                      std::string address = "127.0.0.1");
  // Adds a trusted host through the store.
  void trust(std::string fingerprint, std::string name);
  // Records the local user's decision as the input service does; false when the request
  // is gone.
  bool decide(std::uint64_t request_id, bool approve);
  // Closes every host link and waits for the sessions started by attach().
  void end_sessions();
  // Waits until no connection is open and no backend start-up runs.
  bool wait_idle(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  TempDir dir;
  std::shared_ptr<SessionClock> clock;
  std::shared_ptr<input::SettingsStore> store;
  std::shared_ptr<FakeClipboard> desktop;
  std::shared_ptr<clipboard::ClipboardSync> clipboard;
  discovery::AdvertisedInputCell cell;
  std::shared_ptr<EmulatorRecord> record;
  RecordingEmulatorFactory factory;
  input::Identity identity;
  std::shared_ptr<input::RxShared> shared;

 private:
  std::vector<std::thread> sessions_;
};

}  // namespace quorbel::testing
