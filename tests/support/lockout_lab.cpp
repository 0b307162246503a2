#include "support/lockout_lab.hpp"

#include <future>

#include "audio/handshake.hpp"
#include "audio/handshake_listener.hpp"
#include "input/link/secure.hpp"

namespace quorbel::testing {

namespace {

constexpr const char* ENDPOINT = "rx-0000beef";
constexpr int CROWD_ADDRESSES = 16;

// What a real peer opens with: the input link's preamble and first frame (message 1, an
// ephemeral key), and the audio handshake's hello.
std::vector<std::uint8_t> opening(LockoutLab::Listener which) {
  std::vector<std::uint8_t> out;
  if (which == LockoutLab::Listener::Input) {
    out.assign(input::PREAMBLE.begin(), input::PREAMBLE.end());
    out.push_back(0x00);
    out.push_back(0x20);
    out.resize(out.size() + 32, 0x5a);
  } else {
    out.assign(audio::HANDSHAKE_MAGIC.begin(), audio::HANDSHAKE_MAGIC.end());
    out.push_back(1);
    out.push_back(3);
    out.resize(audio::HELLO_LEN, 0);
  }
  return out;
}

}  // namespace

std::expected<std::unique_ptr<LockoutLab>, std::string> LockoutLab::create() {
  auto lab = NetnsLab::create(3);
  if (!lab) return std::unexpected(lab.error());
  std::unique_ptr<LockoutLab> out(new LockoutLab());
  out->lab_ = std::move(*lab);
  for (int i = 0; i < CROWD_ADDRESSES; ++i) {
    auto ip = out->lab_->add_address(2, 100 + i);
    if (!ip) return std::unexpected(std::string("cannot add an address to the crowd's namespace"));
    out->crowd_ips_.push_back(*ip);
  }
  out->rig_ = std::make_unique<ReceiverRig>();
  out->rig_->install_emulator();
  out->rig_->trust(out->trusted_.fingerprint(), "Trusted");
  out->receiver_ = std::make_unique<input::InputReceiver>(out->rig_->shared);
  std::string error;
  out->lab_
      ->spawn_in(0,
                 [&] {
                   out->receiver_->start();
                   if (auto e = out->receiver_->listen_error()) error = *e;
                   auto streams = std::make_shared<audio::StreamIdSet>();
                   auto ids = std::make_shared<audio::EndpointIdSet>();
                   ids->lock().value()->insert(ENDPOINT);
                   auto listener = audio::spawn_handshake_listener(
                       out->audio_running_, streams, ids,
                       [](std::uint32_t, audio::SessionCipher, support::net::TcpStream, std::string, std::string) {});
                   if (!listener) {
                     error = listener.error();
                   } else {
                     out->audio_listener_ = std::move(*listener);
                   }
                 })
      .join();
  if (!error.empty()) return std::unexpected(error);
  return out;
}

LockoutLab::~LockoutLab() {
  audio_running_->store(false);
  if (audio_listener_.joinable()) audio_listener_.join();
  if (receiver_) receiver_->stop();
  receiver_.reset();
  rig_.reset();
}

std::unique_ptr<HostileCrowd> LockoutLab::crowd(Listener which, int addresses, int connections,
                                                 Hostility how) const {
  std::vector<std::string> from(crowd_ips_.begin(), crowd_ips_.begin() + std::clamp(addresses, 1, CROWD_ADDRESSES));
  std::unique_ptr<HostileCrowd> out;
  lab_->spawn_in(2,
                 [&] {
                   out = std::make_unique<HostileCrowd>(
                       from, lab_->ip(0), which == Listener::Input ? input::INPUT_PORT : audio::HANDSHAKE_TCP_PORT,
                       connections, how, opening(which));
                 })
      .join();
  return out;
}

std::optional<std::chrono::milliseconds> LockoutLab::get_in(Listener which, std::chrono::milliseconds limit) const {
  std::optional<std::chrono::milliseconds> took;
  lab_->spawn_in(1,
                 [&] {
                   const auto start = std::chrono::steady_clock::now();
                   const auto end = start + limit;
                   while (std::chrono::steady_clock::now() < end) {
                     bool in = false;
                     if (which == Listener::Input) {
                       auto link = input::connect(lab_->ip(0), trusted_, "Trusted");
                       if (link) {
                         auto answer = link->receiver.recv();
                         in = answer && answer->is<input::InputMsg::PairingAccepted>();
                         link->sender.close();
                       }
                     } else {
                       in = audio::try_handshake(lab_->ip(0), ENDPOINT).has_value();
                     }
                     if (in) {
                       took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                    start);
                       return;
                     }
                   }
                 })
      .join();
  return took;
}

}  // namespace quorbel::testing
