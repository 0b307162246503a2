#include "host_peer.hpp"

#include <future>
#include <stdexcept>

#include "support/net.hpp"

namespace quorbel::testing {

namespace net = support::net;
using input::InputMsg;

input::Identity make_identity() {
  auto pair = crypto::noise::generate_keypair();
  if (!pair) throw std::runtime_error("no key pair: " + pair.error());
  return input::Identity{pair->private_key, pair->public_key};
}

std::expected<LinkPair, std::string> make_link_pair(const input::Identity& initiator, std::string_view initiator_name,
                                                    const input::Identity& responder,
                                                    std::string_view responder_name) {
  auto listener = net::TcpListener::bind(*net::SocketAddr::parse_ip("127.0.0.1", 0));
  if (!listener) return std::unexpected("listen: " + listener.error());
  auto local = listener->local_addr();
  if (!local) return std::unexpected("local address: " + local.error());
  auto dialled = net::TcpStream::connect(*local, std::chrono::seconds(2));
  if (!dialled) return std::unexpected("dial: " + dialled.error());
  auto accepted = listener->accept(std::chrono::seconds(2));
  if (!accepted || !accepted->has_value()) return std::unexpected(std::string("nothing to accept"));
  auto answer = std::async(std::launch::async, [&] {
    return input::handshake(std::move(**accepted), responder.private_key, responder_name, false);
  });
  auto opened = input::handshake(std::move(*dialled), initiator.private_key, initiator_name, true);
  auto answered = answer.get();
  if (!opened) return std::unexpected("initiator: " + opened.error().message);
  if (!answered) return std::unexpected("responder: " + answered.error().message);
  return LinkPair{std::move(*opened), std::move(*answered)};
}

ScriptedHost ScriptedHost::dial(std::string_view address, std::string_view name, input::Identity identity) {
  auto link = input::connect(address, identity, name);
  if (!link) throw std::runtime_error("connect: " + link.error());
  return ScriptedHost(std::move(identity), std::move(*link));
}

std::expected<InputMsg, std::string> ScriptedHost::try_next() {
  if (held_) {
    InputMsg out = std::move(*held_);
    held_.reset();
    return out;
  }
  return link_.receiver.recv();
}

InputMsg ScriptedHost::next() {
  auto message = try_next();
  if (!message) throw std::runtime_error("no message: " + message.error());
  return std::move(*message);
}

void ScriptedHost::send(const InputMsg& message) {
  auto sent = link_.sender.send(message);
  if (!sent) throw std::runtime_error("send: " + sent.error());
}

bool ScriptedHost::ping() {
  if (held_) return false;
  if (!link_.sender.send(InputMsg::Ping{})) return false;
  auto message = link_.receiver.recv();
  if (!message) return false;
  if (message->is<InputMsg::Pong>()) return true;
  held_ = std::move(*message);
  return false;
}

}  // namespace quorbel::testing
