#pragma once
// A scripted controlling device for tests of the controlled side: it opens the secure
// input link as initiator (through connect() to the input port, or over a private
// loopback pair) and then sends and reads InputMsg values one by one.
//
//   ScriptedHost host = ScriptedHost::dial("127.0.0.1", "Laptop");
//   EXPECT_EQ(host.next(), InputMsg(InputMsg::PairingPending{host.code()}));
//   host.send(InputMsg::Enter{});
//   host.ping();  // every earlier message has been handled once the pong is back

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "input/link/identity.hpp"
#include "input/link/protocol.hpp"
#include "input/link/secure.hpp"

namespace quorbel::testing {

// A fresh random identity.
input::Identity make_identity();

// Both ends of one link, handshaken over a loopback TCP connection on a free port.
struct LinkPair {
  input::EstablishedLink initiator;
  input::EstablishedLink responder;
};
std::expected<LinkPair, std::string> make_link_pair(const input::Identity& initiator, std::string_view initiator_name,
                                                    const input::Identity& responder,
                                                    std::string_view responder_name);

class ScriptedHost {
 public:
  ScriptedHost(input::Identity identity, input::EstablishedLink link)
      : identity_(std::move(identity)), link_(std::move(link)) {}

  // connect() as a controlling device would; throws with the error text on failure.
  static ScriptedHost dial(std::string_view address, std::string_view name,
                           input::Identity identity = make_identity());

  // The next message; throws with the link's error text when none comes.
  input::InputMsg next();
  // The next message or the link's error text.
  std::expected<input::InputMsg, std::string> try_next();
  // Sends; throws with the link's error text on failure.
  void send(const input::InputMsg& message);
  // Sends a ping and reads up to the pong, which it returns true for; false when the
  // link ended or another message came first (kept for next()).
  bool ping();
  void close() { link_.sender.close(); }

  std::string fingerprint() const { return identity_.fingerprint(); }
  std::uint32_t code() const { return link_.code; }
  const input::EstablishedLink& link() const { return link_; }

 private:
  input::Identity identity_;
  input::EstablishedLink link_;
  std::optional<input::InputMsg> held_;
};

}  // namespace quorbel::testing
