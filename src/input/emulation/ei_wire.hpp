#pragma once
// The client side of the EI protocol (emulated input between a program and the
// compositor's EIS server), as far as injection needs it: message framing, the
// handshake, the object table, and the seat and device events turned into plain records.
//
// Wire form: every message is a 16-byte header (object id u64, total length u32, opcode
// u32) and its arguments, all in the host's byte order; a string is its length with the
// NUL (u32, 0 for none), the bytes, the NUL and zero padding to 4 bytes; file descriptors
// travel beside the bytes (SCM_RIGHTS). An object's opcodes are the positions of its
// requests and of its events in the protocol's published order.
//
// One thread owns a client. Nothing here blocks: reads take what the socket has, writes
// keep what the socket would not take for the next flush.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorbel::input::emulation::ei {

constexpr std::size_t HEADER_SIZE = 16;
// A longer message is a broken or hostile peer: no event we read is near this size.
constexpr std::uint32_t MAX_MESSAGE = 64 * 1024;

// Context types of the handshake.
constexpr std::uint32_t CONTEXT_RECEIVER = 1;
constexpr std::uint32_t CONTEXT_SENDER = 2;

// One message's arguments, written in order.
class MessageWriter {
 public:
  MessageWriter(std::uint64_t object, std::uint32_t opcode);
  MessageWriter& u32(std::uint32_t v);
  MessageWriter& i32(std::int32_t v);
  MessageWriter& u64(std::uint64_t v);
  MessageWriter& f32(float v);
  MessageWriter& str(std::string_view s);
  // A string that may be absent (length 0 on the wire).
  MessageWriter& optstr(const std::optional<std::string>& s);
  // The finished message with its length filled in.
  std::vector<std::uint8_t> finish();

 private:
  std::vector<std::uint8_t> bytes_;
};

// Reads one message's arguments in order; each read fails once the message runs out.
class MessageReader {
 public:
  explicit MessageReader(std::span<const std::uint8_t> body) : body_(body) {}
  std::expected<std::uint32_t, std::string> u32();
  std::expected<std::int32_t, std::string> i32();
  std::expected<std::uint64_t, std::string> u64();
  std::expected<float, std::string> f32();
  std::expected<std::optional<std::string>, std::string> optstr();
  std::expected<std::string, std::string> str();

 private:
  std::expected<std::span<const std::uint8_t>, std::string> take(std::size_t n);
  std::span<const std::uint8_t> body_;
  std::size_t at_ = 0;
};

struct Message {
  std::uint64_t object = 0;
  std::uint32_t opcode = 0;
  std::vector<std::uint8_t> body;
};

// Splits a byte stream into messages. `next` gives the next whole message, nothing while
// one is incomplete, or an error for a header no peer may send (shorter than itself,
// longer than MAX_MESSAGE).
class Framer {
 public:
  void feed(std::span<const std::uint8_t> bytes);
  std::expected<std::optional<Message>, std::string> next();
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
};

// Interface names and the versions this client announces in the handshake.
struct InterfaceVersion {
  std::string_view name;
  std::uint32_t version;
};
std::span<const InterfaceVersion> client_interfaces();

// What the event loop acts on, decoded from the server's messages. Objects are named by
// their ids, which the server never reuses while they live.
namespace event {
struct SeatAdded {
  std::uint64_t seat;
  // The OR of the masks announced for pointer, keyboard, scroll and button.
  std::uint64_t bind_mask;
};
struct SeatRemoved {
  std::uint64_t seat;
};
struct DeviceAdded {
  std::uint64_t device;
};
struct DeviceRemoved {
  std::uint64_t device;
};
struct DevicePaused {
  std::uint64_t device;
};
struct DeviceResumed {
  std::uint64_t device;
  std::uint32_t serial;
};
struct Disconnected {
  std::optional<std::string> explanation;
};
}  // namespace event
using Event = std::variant<event::SeatAdded, event::SeatRemoved, event::DeviceAdded, event::DeviceRemoved,
                           event::DevicePaused, event::DeviceResumed, event::Disconnected>;

// Sub-interfaces of a device that injection sends on.
enum class Capability { Pointer, Button, Scroll, Keyboard };

// The protocol state of one connection: handshake, objects, and the requests we send.
// Bytes in and out go through `receive` and `take_output`, so the same code runs on a
// socket and in tests and the fuzzer.
class Client {
 public:
  // The client name and context type it announces.
  explicit Client(std::string name = "Quorbel", std::uint32_t context_type = CONTEXT_SENDER);

  // Takes bytes (and descriptors the peer passed, which are closed: we map no keymap)
  // and handles every whole message. Events for the loop are queued for `next_event`;
  // a protocol error (bad framing, a message that does not read) fails, and the
  // connection should then be given up.
  std::expected<void, std::string> receive(std::span<const std::uint8_t> bytes, std::span<const int> fds = {});
  std::optional<Event> next_event();
  bool has_event() const { return !events_.empty(); }

  bool handshake_done() const { return connection_.has_value(); }
  // The serial of the last event that carried one; 0 before any.
  std::uint32_t last_serial() const { return last_serial_; }
  // The negotiated version of an interface (the lower of ours and the server's), 0 when
  // the server did not announce it.
  std::uint32_t version_of(std::string_view interface) const;

  // The sub-interface object of a device, when the device offers it.
  std::optional<std::uint64_t> capability(std::uint64_t device, Capability which) const;

  // Requests; each appends one message to the output.
  void bind(std::uint64_t seat, std::uint64_t mask);
  void start_emulating(std::uint64_t device, std::uint32_t last_serial, std::uint32_t sequence);
  void frame(std::uint64_t device, std::uint32_t last_serial, std::uint64_t timestamp_us);
  void motion_relative(std::uint64_t pointer, float dx, float dy);
  void button(std::uint64_t button, std::uint32_t code, bool pressed);
  void scroll_discrete(std::uint64_t scroll, std::int32_t x, std::int32_t y);
  void key(std::uint64_t keyboard, std::uint32_t code, bool pressed);

  // Bytes waiting to be written; `consumed` drops what a write took.
  std::span<const std::uint8_t> output() const;
  void consumed(std::size_t n);

 private:
  struct Object {
    std::string interface;
    std::uint32_t version = 1;
    std::uint64_t parent = 0;  // the device of a sub-interface, the seat of a device
  };
  struct SeatState {
    std::map<std::string, std::uint64_t> masks;
  };
  struct DeviceState {
    bool done = false;
    std::map<Capability, std::uint64_t> capabilities;
  };

  std::expected<void, std::string> handle(const Message& message);
  std::expected<void, std::string> handshake_event(std::uint32_t opcode, MessageReader& in);
  std::expected<void, std::string> connection_event(std::uint32_t opcode, MessageReader& in);
  std::expected<void, std::string> seat_event(std::uint64_t id, std::uint32_t opcode, MessageReader& in);
  std::expected<void, std::string> device_event(std::uint64_t id, std::uint32_t opcode, MessageReader& in);
  std::expected<void, std::string> subinterface_event(std::uint64_t id, std::uint32_t opcode, MessageReader& in);
  std::expected<void, std::string> add_object(std::uint64_t id, std::string interface, std::uint32_t version,
                                              std::uint64_t parent);
  void remove_object(std::uint64_t id);
  void send(std::vector<std::uint8_t> message);
  void send_handshake();

  std::string name_;
  std::uint32_t context_type_;
  bool handshake_sent_ = false;
  std::map<std::string, std::uint32_t, std::less<>> server_versions_;
  std::optional<std::uint64_t> connection_;
  std::uint32_t last_serial_ = 0;
  std::map<std::uint64_t, Object> objects_;
  std::map<std::uint64_t, SeatState> seats_;
  std::map<std::uint64_t, DeviceState> devices_;
  Framer framer_;
  std::deque<Event> events_;
  std::vector<std::uint8_t> out_;
  std::size_t out_start_ = 0;
};

}  // namespace quorbel::input::emulation::ei
