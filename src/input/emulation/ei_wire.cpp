#include "input/emulation/ei_wire.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace quorbel::input::emulation::ei {

namespace {

// Opcodes in the protocol's published order. Requests we send:
constexpr std::uint32_t HANDSHAKE_VERSION_REQ = 0;
constexpr std::uint32_t HANDSHAKE_FINISH = 1;
constexpr std::uint32_t HANDSHAKE_CONTEXT_TYPE = 2;
constexpr std::uint32_t HANDSHAKE_NAME = 3;
constexpr std::uint32_t HANDSHAKE_INTERFACE_VERSION_REQ = 4;
constexpr std::uint32_t PINGPONG_DONE = 0;
constexpr std::uint32_t SEAT_BIND = 1;
constexpr std::uint32_t DEVICE_START_EMULATING = 1;
constexpr std::uint32_t DEVICE_FRAME = 3;
constexpr std::uint32_t DEVICE_READY = 4;  // from ei_device version 3
constexpr std::uint32_t POINTER_MOTION_RELATIVE = 1;
constexpr std::uint32_t BUTTON_BUTTON = 1;
constexpr std::uint32_t SCROLL_DISCRETE = 2;
constexpr std::uint32_t KEYBOARD_KEY = 1;

// Events we read:
constexpr std::uint32_t HANDSHAKE_VERSION_EV = 0;
constexpr std::uint32_t HANDSHAKE_INTERFACE_VERSION_EV = 1;
constexpr std::uint32_t HANDSHAKE_CONNECTION = 2;
constexpr std::uint32_t CONNECTION_DISCONNECTED = 0;
constexpr std::uint32_t CONNECTION_SEAT = 1;
constexpr std::uint32_t CONNECTION_INVALID_OBJECT = 2;
constexpr std::uint32_t CONNECTION_PING = 3;
constexpr std::uint32_t SEAT_DESTROYED = 0;
constexpr std::uint32_t SEAT_CAPABILITY = 2;
constexpr std::uint32_t SEAT_DONE = 3;
constexpr std::uint32_t SEAT_DEVICE = 4;
constexpr std::uint32_t DEVICE_DESTROYED = 0;
constexpr std::uint32_t DEVICE_INTERFACE = 5;
constexpr std::uint32_t DEVICE_DONE = 6;
constexpr std::uint32_t DEVICE_RESUMED = 7;
constexpr std::uint32_t DEVICE_PAUSED = 8;
constexpr std::uint32_t DEVICE_START_EMULATING_EV = 9;
constexpr std::uint32_t DEVICE_STOP_EMULATING_EV = 10;
constexpr std::uint32_t DEVICE_FRAME_EV = 11;
constexpr std::uint32_t SUB_DESTROYED = 0;
constexpr std::uint32_t KEYBOARD_KEYMAP = 1;
constexpr std::uint32_t KEYBOARD_MODIFIERS = 3;

constexpr std::array<InterfaceVersion, 12> CLIENT_INTERFACES = {{
    {"ei_connection", 1},
    {"ei_callback", 1},
    {"ei_pingpong", 1},
    {"ei_seat", 2},
    {"ei_device", 3},
    {"ei_pointer", 1},
    {"ei_pointer_absolute", 1},
    {"ei_scroll", 1},
    {"ei_button", 1},
    {"ei_keyboard", 1},
    {"ei_touchscreen", 2},
    {"ei_text", 1},
}};

template <typename T>
void append(std::vector<std::uint8_t>& out, T v) {
  std::uint8_t raw[sizeof(T)];
  std::memcpy(raw, &v, sizeof(T));
  out.insert(out.end(), raw, raw + sizeof(T));
}

template <typename T>
T load(std::span<const std::uint8_t> bytes) {
  T v;
  std::memcpy(&v, bytes.data(), sizeof(T));
  return v;
}

std::optional<Capability> capability_of(std::string_view interface) {
  if (interface == "ei_pointer") return Capability::Pointer;
  if (interface == "ei_button") return Capability::Button;
  if (interface == "ei_scroll") return Capability::Scroll;
  if (interface == "ei_keyboard") return Capability::Keyboard;
  return std::nullopt;
}

// Turns a failed argument read into the handler's failure.
#define EI_READ(var, expr)                                  \
  auto var##_read = (expr);                                 \
  if (!var##_read) return std::unexpected(var##_read.error()); \
  auto var = *var##_read

}  // namespace

std::span<const InterfaceVersion> client_interfaces() { return CLIENT_INTERFACES; }

MessageWriter::MessageWriter(std::uint64_t object, std::uint32_t opcode) {
  append(bytes_, object);
  append(bytes_, std::uint32_t{0});
  append(bytes_, opcode);
}
MessageWriter& MessageWriter::u32(std::uint32_t v) {
  append(bytes_, v);
  return *this;
}
MessageWriter& MessageWriter::i32(std::int32_t v) {
  append(bytes_, v);
  return *this;
}
MessageWriter& MessageWriter::u64(std::uint64_t v) {
  append(bytes_, v);
  return *this;
}
MessageWriter& MessageWriter::f32(float v) {
  append(bytes_, v);
  return *this;
}
MessageWriter& MessageWriter::str(std::string_view s) {
  const auto len = static_cast<std::uint32_t>(s.size() + 1);
  append(bytes_, len);
  bytes_.insert(bytes_.end(), s.begin(), s.end());
  bytes_.push_back(0);
  while (bytes_.size() % 4 != 0) bytes_.push_back(0);
  return *this;
}
MessageWriter& MessageWriter::optstr(const std::optional<std::string>& s) {
  if (!s) return u32(0);
  return str(*s);
}
std::vector<std::uint8_t> MessageWriter::finish() {
  const auto len = static_cast<std::uint32_t>(bytes_.size());
  std::memcpy(bytes_.data() + 8, &len, sizeof(len));
  return std::move(bytes_);
}

std::expected<std::span<const std::uint8_t>, std::string> MessageReader::take(std::size_t n) {
  if (body_.size() - at_ < n) return std::unexpected(std::string("message ends inside an argument"));
  auto out = body_.subspan(at_, n);
  at_ += n;
  return out;
}
std::expected<std::uint32_t, std::string> MessageReader::u32() {
  auto b = take(4);
  if (!b) return std::unexpected(b.error());
  return load<std::uint32_t>(*b);
}
std::expected<std::int32_t, std::string> MessageReader::i32() {
  auto b = take(4);
  if (!b) return std::unexpected(b.error());
  return load<std::int32_t>(*b);
}
std::expected<std::uint64_t, std::string> MessageReader::u64() {
  auto b = take(8);
  if (!b) return std::unexpected(b.error());
  return load<std::uint64_t>(*b);
}
std::expected<float, std::string> MessageReader::f32() {
  auto b = take(4);
  if (!b) return std::unexpected(b.error());
  return load<float>(*b);
}
std::expected<std::optional<std::string>, std::string> MessageReader::optstr() {
  auto len = u32();
  if (!len) return std::unexpected(len.error());
  if (*len == 0) return std::optional<std::string>{};
  const std::size_t padded = (static_cast<std::size_t>(*len) + 3) / 4 * 4;
  auto b = take(padded);
  if (!b) return std::unexpected(b.error());
  if ((*b)[*len - 1] != 0) return std::unexpected(std::string("string without its NUL"));
  return std::optional<std::string>(std::string(reinterpret_cast<const char*>(b->data()), *len - 1));
}
std::expected<std::string, std::string> MessageReader::str() {
  auto s = optstr();
  if (!s) return std::unexpected(s.error());
  return s->value_or(std::string());
}

void Framer::feed(std::span<const std::uint8_t> bytes) {
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::expected<std::optional<Message>, std::string> Framer::next() {
  if (buffered() < HEADER_SIZE) return std::optional<Message>{};
  const std::span<const std::uint8_t> head(buffer_.data() + start_, HEADER_SIZE);
  const auto length = load<std::uint32_t>(head.subspan(8, 4));
  if (length < HEADER_SIZE || length % 4 != 0 || length > MAX_MESSAGE) {
    return std::unexpected("invalid message length " + std::to_string(length));
  }
  if (buffered() < length) return std::optional<Message>{};
  Message m;
  m.object = load<std::uint64_t>(head.subspan(0, 8));
  m.opcode = load<std::uint32_t>(head.subspan(12, 4));
  m.body.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(start_ + HEADER_SIZE),
                buffer_.begin() + static_cast<std::ptrdiff_t>(start_ + length));
  start_ += length;
  // Keep the buffer from growing without end on a long-lived connection.
  if (start_ > 4 * MAX_MESSAGE) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  return std::optional<Message>(std::move(m));
}

Client::Client(std::string name, std::uint32_t context_type)
    : name_(std::move(name)), context_type_(context_type) {
  objects_[0] = Object{"ei_handshake", 1, 0};
}

std::uint32_t Client::version_of(std::string_view interface) const {
  auto ours = std::find_if(CLIENT_INTERFACES.begin(), CLIENT_INTERFACES.end(),
                           [&](const InterfaceVersion& v) { return v.name == interface; });
  auto theirs = server_versions_.find(interface);
  if (ours == CLIENT_INTERFACES.end() || theirs == server_versions_.end()) return 0;
  return std::min(ours->version, theirs->second);
}

std::optional<std::uint64_t> Client::capability(std::uint64_t device, Capability which) const {
  auto d = devices_.find(device);
  if (d == devices_.end()) return std::nullopt;
  auto c = d->second.capabilities.find(which);
  if (c == d->second.capabilities.end()) return std::nullopt;
  return c->second;
}

std::expected<void, std::string> Client::receive(std::span<const std::uint8_t> bytes, std::span<const int> fds) {
  // A keymap is the only descriptor a server passes us, and injection maps no keymap:
  // close every descriptor at once so none leaks, whatever message it rode with.
  for (int fd : fds) ::close(fd);
  framer_.feed(bytes);
  for (;;) {
    auto next = framer_.next();
    if (!next) return std::unexpected(next.error());
    if (!*next) return {};
    if (auto handled = handle(**next); !handled) return handled;
  }
}

std::optional<Event> Client::next_event() {
  if (events_.empty()) return std::nullopt;
  Event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::expected<void, std::string> Client::handle(const Message& message) {
  auto object = objects_.find(message.object);
  // Events for objects we no longer know (destroyed a moment ago, or never announced)
  // are skipped whole: their length is known from the header.
  if (object == objects_.end()) return {};
  MessageReader in(message.body);
  const std::string& interface = object->second.interface;
  if (interface == "ei_handshake") return handshake_event(message.opcode, in);
  if (interface == "ei_connection") return connection_event(message.opcode, in);
  if (interface == "ei_seat") return seat_event(message.object, message.opcode, in);
  if (interface == "ei_device") return device_event(message.object, message.opcode, in);
  return subinterface_event(message.object, message.opcode, in);
}

std::expected<void, std::string> Client::add_object(std::uint64_t id, std::string interface, std::uint32_t version,
                                                    std::uint64_t parent) {
  if (objects_.contains(id)) return std::unexpected("object id " + std::to_string(id) + " is already in use");
  objects_[id] = Object{std::move(interface), version, parent};
  return {};
}

void Client::remove_object(std::uint64_t id) {
  auto object = objects_.find(id);
  if (object == objects_.end()) return;
  const std::string interface = object->second.interface;
  const std::uint64_t parent = object->second.parent;
  objects_.erase(object);
  if (interface == "ei_seat") {
    seats_.erase(id);
    events_.push_back(event::SeatRemoved{id});
  } else if (interface == "ei_device") {
    auto device = devices_.find(id);
    if (device != devices_.end()) {
      for (auto& [cap, sub] : device->second.capabilities) objects_.erase(sub);
      const bool announced = device->second.done;
      devices_.erase(device);
      if (announced) events_.push_back(event::DeviceRemoved{id});
    }
  } else if (auto cap = capability_of(interface)) {
    auto device = devices_.find(parent);
    if (device != devices_.end()) device->second.capabilities.erase(*cap);
  }
}

void Client::send_handshake() {
  handshake_sent_ = true;
  send(MessageWriter(0, HANDSHAKE_VERSION_REQ).u32(1).finish());
  send(MessageWriter(0, HANDSHAKE_CONTEXT_TYPE).u32(context_type_).finish());
  send(MessageWriter(0, HANDSHAKE_NAME).str(name_).finish());
  for (const auto& v : CLIENT_INTERFACES) {
    send(MessageWriter(0, HANDSHAKE_INTERFACE_VERSION_REQ).str(v.name).u32(v.version).finish());
  }
  send(MessageWriter(0, HANDSHAKE_FINISH).finish());
}

std::expected<void, std::string> Client::handshake_event(std::uint32_t opcode, MessageReader& in) {
  switch (opcode) {
    case HANDSHAKE_VERSION_EV: {
      EI_READ(version, in.u32());
      if (version == 0) return std::unexpected(std::string("server offers handshake version 0"));
      if (!handshake_sent_) send_handshake();
      return {};
    }
    case HANDSHAKE_INTERFACE_VERSION_EV: {
      EI_READ(name, in.str());
      EI_READ(version, in.u32());
      server_versions_[name] = version;
      return {};
    }
    case HANDSHAKE_CONNECTION: {
      EI_READ(serial, in.u32());
      EI_READ(id, in.u64());
      EI_READ(version, in.u32());
      if (connection_) return std::unexpected(std::string("a second connection object"));
      if (auto added = add_object(id, "ei_connection", version, 0); !added) return added;
      last_serial_ = serial;
      connection_ = id;
      // The handshake object is gone once the connection exists.
      objects_.erase(0);
      return {};
    }
    default:
      return {};
  }
}

std::expected<void, std::string> Client::connection_event(std::uint32_t opcode, MessageReader& in) {
  switch (opcode) {
    case CONNECTION_DISCONNECTED: {
      EI_READ(serial, in.u32());
      EI_READ(reason, in.u32());
      EI_READ(explanation, in.optstr());
      (void)reason;
      last_serial_ = serial;
      events_.push_back(event::Disconnected{std::move(explanation)});
      return {};
    }
    case CONNECTION_SEAT: {
      EI_READ(id, in.u64());
      EI_READ(version, in.u32());
      if (auto added = add_object(id, "ei_seat", version, 0); !added) return added;
      seats_[id] = SeatState{};
      return {};
    }
    case CONNECTION_INVALID_OBJECT: {
      EI_READ(serial, in.u32());
      last_serial_ = serial;
      return {};
    }
    case CONNECTION_PING: {
      // Answered at once: a server may drop a client that leaves its pings unanswered.
      EI_READ(id, in.u64());
      EI_READ(version, in.u32());
      (void)version;
      send(MessageWriter(id, PINGPONG_DONE).u64(0).finish());
      return {};
    }
    default:
      return {};
  }
}

std::expected<void, std::string> Client::seat_event(std::uint64_t id, std::uint32_t opcode, MessageReader& in) {
  auto& seat = seats_[id];
  switch (opcode) {
    case SEAT_DESTROYED: {
      EI_READ(serial, in.u32());
      last_serial_ = serial;
      remove_object(id);
      return {};
    }
    case SEAT_CAPABILITY: {
      EI_READ(mask, in.u64());
      EI_READ(interface, in.str());
      seat.masks[interface] = mask;
      return {};
    }
    case SEAT_DONE: {
      std::uint64_t mask = 0;
      for (const char* name : {"ei_pointer", "ei_keyboard", "ei_scroll", "ei_button"}) {
        auto m = seat.masks.find(name);
        if (m != seat.masks.end()) mask |= m->second;
      }
      events_.push_back(event::SeatAdded{id, mask});
      return {};
    }
    case SEAT_DEVICE: {
      EI_READ(device, in.u64());
      EI_READ(version, in.u32());
      if (auto added = add_object(device, "ei_device", version, id); !added) return added;
      devices_[device] = DeviceState{};
      return {};
    }
    default:
      return {};
  }
}

std::expected<void, std::string> Client::device_event(std::uint64_t id, std::uint32_t opcode, MessageReader& in) {
  auto& device = devices_[id];
  switch (opcode) {
    case DEVICE_DESTROYED: {
      EI_READ(serial, in.u32());
      last_serial_ = serial;
      remove_object(id);
      return {};
    }
    case DEVICE_INTERFACE: {
      EI_READ(object, in.u64());
      EI_READ(interface, in.str());
      EI_READ(version, in.u32());
      auto cap = capability_of(interface);
      if (auto added = add_object(object, interface, version, id); !added) return added;
      if (cap) device.capabilities[*cap] = object;
      return {};
    }
    case DEVICE_DONE: {
      if (device.done) return {};
      device.done = true;
      if (objects_[id].version >= 3) send(MessageWriter(id, DEVICE_READY).finish());
      events_.push_back(event::DeviceAdded{id});
      return {};
    }
    case DEVICE_RESUMED: {
      EI_READ(serial, in.u32());
      last_serial_ = serial;
      events_.push_back(event::DeviceResumed{id, serial});
      return {};
    }
    case DEVICE_PAUSED: {
      EI_READ(serial, in.u32());
      last_serial_ = serial;
      events_.push_back(event::DevicePaused{id});
      return {};
    }
    case DEVICE_START_EMULATING_EV:
    case DEVICE_STOP_EMULATING_EV:
    case DEVICE_FRAME_EV: {
      EI_READ(serial, in.u32());
      last_serial_ = serial;
      return {};
    }
    default:
      return {};
  }
}

std::expected<void, std::string> Client::subinterface_event(std::uint64_t id, std::uint32_t opcode,
                                                            MessageReader& in) {
  const std::string interface = objects_[id].interface;
  if (opcode == SUB_DESTROYED) {
    EI_READ(serial, in.u32());
    last_serial_ = serial;
    remove_object(id);
    return {};
  }
  if (interface == "ei_keyboard" && opcode == KEYBOARD_MODIFIERS) {
    EI_READ(serial, in.u32());
    last_serial_ = serial;
    return {};
  }
  // The keymap's descriptor was closed on arrival; everything else is of no use here.
  (void)KEYBOARD_KEYMAP;
  return {};
}

void Client::send(std::vector<std::uint8_t> message) {
  if (out_start_ > 0 && out_start_ == out_.size()) {
    out_.clear();
    out_start_ = 0;
  }
  out_.insert(out_.end(), message.begin(), message.end());
}

std::span<const std::uint8_t> Client::output() const {
  return std::span<const std::uint8_t>(out_).subspan(out_start_);
}

void Client::consumed(std::size_t n) {
  out_start_ = std::min(out_.size(), out_start_ + n);
  if (out_start_ == out_.size()) {
    out_.clear();
    out_start_ = 0;
  }
}

void Client::bind(std::uint64_t seat, std::uint64_t mask) { send(MessageWriter(seat, SEAT_BIND).u64(mask).finish()); }

void Client::start_emulating(std::uint64_t device, std::uint32_t last_serial, std::uint32_t sequence) {
  send(MessageWriter(device, DEVICE_START_EMULATING).u32(last_serial).u32(sequence).finish());
}

void Client::frame(std::uint64_t device, std::uint32_t last_serial, std::uint64_t timestamp_us) {
  send(MessageWriter(device, DEVICE_FRAME).u32(last_serial).u64(timestamp_us).finish());
}

void Client::motion_relative(std::uint64_t pointer, float dx, float dy) {
  send(MessageWriter(pointer, POINTER_MOTION_RELATIVE).f32(dx).f32(dy).finish());
}

void Client::button(std::uint64_t button, std::uint32_t code, bool pressed) {
  send(MessageWriter(button, BUTTON_BUTTON).u32(code).u32(pressed ? 1 : 0).finish());
}

void Client::scroll_discrete(std::uint64_t scroll, std::int32_t x, std::int32_t y) {
  send(MessageWriter(scroll, SCROLL_DISCRETE).i32(x).i32(y).finish());
}

void Client::key(std::uint64_t keyboard, std::uint32_t code, bool pressed) {
  send(MessageWriter(keyboard, KEYBOARD_KEY).u32(code).u32(pressed ? 1 : 0).finish());
}

}  // namespace quorbel::input::emulation::ei
