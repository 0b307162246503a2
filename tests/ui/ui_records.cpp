// Writes one sample of every backend record the web UI reads, through the program's own
// writers, as one JSON object on standard output. The UI's fake backend builds its answers
// from these samples, so a field renamed on either side fails the UI tests.
#include <cstdio>
#include <string>

#include "audio/pulse/devices.hpp"
#include "audio/receiver/receiver_config.hpp"
#include "audio/sender/sender_manager.hpp"
#include "discovery/discovery.hpp"
#include "input/input_service.hpp"
#include "support/text/json.hpp"
#include "audio/pulse/virtual_audio.hpp"

namespace json = quorbel::support::json;
using namespace quorbel;

int main() {
  audio::SenderEndpointInfo sender;
  sender.id = "tx-0000000a";
  sender.label = "Sender 1";
  sender.channels = audio::ChannelMode::Auto;

  audio::ReceiverEndpointInfo receiver;
  receiver.id = "rx-0000000b";
  receiver.label = "Receiver 1";
  audio::InboundStreamInfo inbound;
  inbound.peer_ip = "192.168.1.20";
  inbound.sender_id = "tx-0000000c";
  inbound.sender_label = "Desk";
  receiver.inbound_streams.push_back(inbound);

  audio::AudioDevice device{"pulse:alsa_input.sample", "Sample input", false};

  audio::VirtualMicStatus mic;

  discovery::NetworkDevice peer;
  peer.ip = "192.168.1.20";
  peer.hostname = "desk";
  peer.last_seen = 1'700'000'000'000;
  peer.receivers.push_back({"rx-0000000d", "Speakers"});
  peer.input = discovery::InputCapability{"0123456789ABCDEF", {"input"}};

  input::InputStatus status;
  status.fingerprint = "FEDCBA9876543210";
  status.device_name = "this-host";
  input::InputTarget target;
  target.id = "kvm-0000000e";
  target.name = "desk";
  target.ip = "192.168.1.20";
  status.settings.targets.push_back(target);
  status.settings.trusted_hosts.push_back({"0123456789ABCDEF", "desk"});
  input::TargetStatus link;
  link.id = target.id;
  link.name = target.name;
  link.ip = target.ip;
  status.controller.targets.push_back(link);
  status.receiver.hosts.push_back({"desk", "0123456789ABCDEF", false, 123456});
  status.receiver.pending.push_back({7, "laptop", "00112233445566AA", 654321});

  json::Json out = json::Json::object();
  out["sender"] = json::write(static_cast<const audio::SenderEndpointInfo&>(sender));
  out["receiver"] = json::write(receiver);
  out["audio_device"] = json::write(device);
  out["virtual_mic_status"] = json::write(mic);
  out["network_device"] = json::write(peer);
  out["input_status"] = json::Json::parse(input::to_json(status));
  const std::string text = json::to_compact(out);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
