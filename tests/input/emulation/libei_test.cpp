// Injection over EI against a scripted server on a socket pair. The server side here
// builds and reads its bytes by hand, so a mistake in the client's framing shows.
#include "input/emulation/libei.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "fixtures/common/captured_log.hpp"
#include "fixtures/common/eventually.hpp"
#include "fixtures/common/scoped_env.hpp"
#include "fixtures/env/xvfb.hpp"  // ScopedEnv

namespace quorbel::input::emulation {
namespace {

using namespace std::chrono_literals;

// --- the server's side of the wire --------------------------------------------------

struct Bytes {
  std::vector<std::uint8_t> b;
  Bytes& u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes& u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes& str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size() + 1));
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
    while (b.size() % 4) b.push_back(0);
    return *this;
  }
};

// A message: header then arguments.
std::vector<std::uint8_t> msg(std::uint64_t object, std::uint32_t opcode, const Bytes& args = {}) {
  Bytes m;
  m.u64(object).u32(static_cast<std::uint32_t>(16 + args.b.size())).u32(opcode);
  m.b.insert(m.b.end(), args.b.begin(), args.b.end());
  return m.b;
}

// One request as the server reads it.
struct Request {
  std::uint64_t object;
  std::uint32_t opcode;
  std::vector<std::uint8_t> args;
  std::uint32_t arg_u32(std::size_t at) const {
    std::uint32_t v;
    std::memcpy(&v, args.data() + at, 4);
    return v;
  }
  std::int32_t arg_i32(std::size_t at) const { return static_cast<std::int32_t>(arg_u32(at)); }
  float arg_f32(std::size_t at) const {
    float v;
    std::memcpy(&v, args.data() + at, 4);
    return v;
  }
  std::uint64_t arg_u64(std::size_t at) const {
    std::uint64_t v;
    std::memcpy(&v, args.data() + at, 8);
    return v;
  }
};

constexpr std::uint64_t CONN = 0xff00000000000001ull;
constexpr std::uint64_t SEAT = 0xff00000000000002ull;
constexpr std::uint64_t DEV_A = 0xff00000000000010ull;  // pointer + button + scroll
constexpr std::uint64_t PTR_A = 0xff00000000000011ull;
constexpr std::uint64_t BTN_A = 0xff00000000000012ull;
constexpr std::uint64_t SCR_A = 0xff00000000000013ull;
constexpr std::uint64_t DEV_B = 0xff00000000000020ull;  // keyboard
constexpr std::uint64_t KBD_B = 0xff00000000000021ull;

class Server {
 public:
  explicit Server(int fd) : fd_(fd) {}
  ~Server() { ::close(fd_); }

  void send(const std::vector<std::uint8_t>& m) { ASSERT_EQ(::write(fd_, m.data(), m.size()), (ssize_t)m.size()); }

  // Everything a handshake needs from the server, sent at once: the client answers the
  // version event and completes on the connection event.
  void handshake(std::uint32_t device_version = 2) {
    send(msg(0, 0, Bytes().u32(1)));
    for (auto [name, version] : std::initializer_list<std::pair<const char*, std::uint32_t>>{
             {"ei_connection", 1}, {"ei_callback", 1}, {"ei_pingpong", 1}, {"ei_seat", 1},
             {"ei_device", device_version}, {"ei_pointer", 1}, {"ei_button", 1}, {"ei_scroll", 1},
             {"ei_keyboard", 1}}) {
      send(msg(0, 1, Bytes().str(name).u32(version)));
    }
    send(msg(0, 2, Bytes().u32(100).u64(CONN).u32(1)));
  }

  // A seat with the four capabilities and two devices, both announced.
  void seat_and_devices() {
    send(msg(CONN, 1, Bytes().u64(SEAT).u32(1)));
    send(msg(SEAT, 2, Bytes().u64(0x2).str("ei_pointer")));
    send(msg(SEAT, 2, Bytes().u64(0x4).str("ei_keyboard")));
    send(msg(SEAT, 2, Bytes().u64(0x8).str("ei_touchscreen")));
    send(msg(SEAT, 2, Bytes().u64(0x10).str("ei_scroll")));
    send(msg(SEAT, 2, Bytes().u64(0x20).str("ei_button")));
    send(msg(SEAT, 3));
    device(DEV_A, {{PTR_A, "ei_pointer"}, {BTN_A, "ei_button"}, {SCR_A, "ei_scroll"}});
    device(DEV_B, {{KBD_B, "ei_keyboard"}});
  }

  void device(std::uint64_t id, std::initializer_list<std::pair<std::uint64_t, const char*>> interfaces) {
    send(msg(SEAT, 4, Bytes().u64(id).u32(2)));
    send(msg(id, 1, Bytes().str("virtual")));
    for (auto [object, name] : interfaces) send(msg(id, 5, Bytes().u64(object).str(name).u32(1)));
    send(msg(id, 6));
  }

  void resume(std::uint64_t device, std::uint32_t serial) { send(msg(device, 7, Bytes().u32(serial))); }
  void pause(std::uint64_t device, std::uint32_t serial) { send(msg(device, 8, Bytes().u32(serial))); }

  // The next request within the time limit.
  std::optional<Request> next(std::chrono::milliseconds timeout = 2000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (buf_.size() >= 16) {
        std::uint32_t len;
        std::memcpy(&len, buf_.data() + 8, 4);
        if (buf_.size() >= len) {
          Request r;
          std::memcpy(&r.object, buf_.data(), 8);
          std::memcpy(&r.opcode, buf_.data() + 12, 4);
          r.args.assign(buf_.begin() + 16, buf_.begin() + len);
          buf_.erase(buf_.begin(), buf_.begin() + len);
          return r;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      std::uint8_t chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof(chunk));
      if (n <= 0) return std::nullopt;
      buf_.insert(buf_.end(), chunk, chunk + n);
    }
  }

  // Waits until the client has handled every event sent before: it answers pings in
  // order with its other events, so the pong comes after them.
  void barrier() {
    const std::uint64_t id = 0xff00000000001000ull + ++pings_;
    send(msg(CONN, 3, Bytes().u64(id).u32(1)));
    auto pong = next();
    ASSERT_TRUE(pong);
    ASSERT_EQ(pong->object, id) << "a request arrived before the pong";
  }

  // Skips the handshake's requests (through finish, opcode 1 on object 0).
  void skip_handshake() {
    while (auto r = next()) {
      if (r->object == 0 && r->opcode == 1) return;
    }
    ADD_FAILURE() << "no finish request";
  }

  int fd() const { return fd_; }

 private:
  int fd_;
  std::uint64_t pings_ = 0;
  std::vector<std::uint8_t> buf_;
};

struct Pair {
  int client = -1;
  int server = -1;
};
Pair socket_pair(int type = SOCK_STREAM) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds), 0);
  return {fds[0], fds[1]};
}

std::unique_ptr<libei::LibeiEmulator> connect_on(int client_fd) {
  auto emulator = libei::LibeiEmulator::connect([client_fd] { return libei::handshake(support::net::Fd(client_fd)); }, 5s);
  EXPECT_TRUE(emulator) << (emulator ? "" : emulator.error());
  return emulator ? std::move(*emulator) : nullptr;
}

// --- tests ---------------------------------------------------------------------------

TEST(EiHandshake, ClientAnnouncesItselfInOrderByteForByte) {
  auto [c, s] = socket_pair();
  Server server(s);
  std::thread t([&] { server.handshake(); });
  auto session = libei::handshake(support::net::Fd(c));
  t.join();
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(session->client.last_serial(), 100u);
  EXPECT_EQ(session->client.version_of("ei_device"), 2u);
  EXPECT_EQ(session->client.version_of("ei_text"), 0u);  // the server did not offer it

  // What the protocol text asks of a sending client called "Quorbel", as the server reads it.
  std::vector<std::uint8_t> expected;
  auto add = [&](const std::vector<std::uint8_t>& m) { expected.insert(expected.end(), m.begin(), m.end()); };
  add(msg(0, 0, Bytes().u32(1)));                       // handshake_version 1
  add(msg(0, 2, Bytes().u32(2)));                       // context_type sender
  add(msg(0, 3, Bytes().str("Quorbel")));               // name
  for (auto [name, version] : std::initializer_list<std::pair<const char*, std::uint32_t>>{
           {"ei_connection", 1}, {"ei_callback", 1}, {"ei_pingpong", 1}, {"ei_seat", 2}, {"ei_device", 3},
           {"ei_pointer", 1}, {"ei_pointer_absolute", 1}, {"ei_scroll", 1}, {"ei_button", 1},
           {"ei_keyboard", 1}, {"ei_touchscreen", 2}, {"ei_text", 1}}) {
    add(msg(0, 4, Bytes().str(name).u32(version)));     // interface_version
  }
  add(msg(0, 1));                                       // finish
  std::vector<std::uint8_t> got(expected.size() + 64);
  pollfd p{s, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 1000), 1);
  ssize_t n = ::recv(s, got.data(), got.size(), MSG_DONTWAIT);
  ASSERT_EQ(n, (ssize_t)expected.size());
  got.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(got, expected);
}

TEST(EiHandshake, FailuresName) {
  {
    auto [c, s] = socket_pair();
    Server server(s);
    server.send(msg(0, 0, Bytes().u32(1)));
    ::shutdown(s, SHUT_WR);  // hangs up before the connection event
    auto session = libei::handshake(support::net::Fd(c));
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), "EI handshake: unexpected EOF reading ei socket");
  }
  {
    auto [c, s] = socket_pair(SOCK_DGRAM);
    ::close(s);
    auto session = libei::handshake(support::net::Fd(c));
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().rfind("EI socket: ", 0), 0u) << session.error();
  }
  {
    auto [c, s] = socket_pair();
    Server server(s);
    server.send(msg(0, 0, Bytes().u32(1)));
    // A header that claims less than itself: no peer sends that.
    server.send(Bytes().u64(0).u32(8).u32(0).b);
    auto session = libei::handshake(support::net::Fd(c));
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().rfind("EI handshake: invalid message length", 0), 0u) << session.error();
  }
}

class EiSession : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [c, s] = socket_pair();
    server = std::make_unique<Server>(s);
    server->handshake();
    emulator = connect_on(c);
    ASSERT_TRUE(emulator);
    server->skip_handshake();
  }
  // Seat, both devices, both resumed (A first: its start carries sequence 0).
  void ready() {
    server->seat_and_devices();
    auto bind = server->next();
    ASSERT_TRUE(bind);
    EXPECT_EQ(bind->object, SEAT);
    EXPECT_EQ(bind->opcode, 1u);
    EXPECT_EQ(bind->arg_u64(0), 0x2u | 0x4u | 0x10u | 0x20u) << "touchscreen is not bound";
    server->resume(DEV_A, 201);
    expect_start(DEV_A, 201, 0);
    server->resume(DEV_B, 202);
    expect_start(DEV_B, 202, 1);
  }
  void expect_start(std::uint64_t device, std::uint32_t serial, std::uint32_t sequence) {
    auto r = server->next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->object, device);
    EXPECT_EQ(r->opcode, 1u);
    EXPECT_EQ(r->arg_u32(0), serial);
    EXPECT_EQ(r->arg_u32(4), sequence);
  }
  // One request on `object` with `opcode`, then a frame on `device` with the last serial.
  Request expect_with_frame(std::uint64_t object, std::uint32_t opcode, std::uint64_t device, std::uint32_t serial) {
    auto r = server->next();
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->object, object);
    EXPECT_EQ(r->opcode, opcode);
    auto f = server->next();
    EXPECT_TRUE(f);
    if (f) {
      EXPECT_EQ(f->object, device);
      EXPECT_EQ(f->opcode, 3u);
      EXPECT_EQ(f->arg_u32(0), serial);
      EXPECT_GT(f->arg_u64(4), 0u);
    }
    return *r;
  }

  std::unique_ptr<Server> server;
  std::unique_ptr<libei::LibeiEmulator> emulator;
};

TEST_F(EiSession, CommandsGoToTheFirstActiveDeviceWithTheInterface) {
  EXPECT_EQ(emulator->name(), "RemoteDesktop portal (libei)");
  // Before any device is resumed a key is accepted and goes nowhere.
  ASSERT_TRUE(emulator->key(30, true));
  ready();

  ASSERT_TRUE(emulator->key(30, true));
  auto key = expect_with_frame(KBD_B, 1, DEV_B, 202);
  EXPECT_EQ(key.arg_u32(0), 30u);
  EXPECT_EQ(key.arg_u32(4), 1u);

  ASSERT_TRUE(emulator->motion(1.5f, -2.25f));
  auto motion = expect_with_frame(PTR_A, 1, DEV_A, 202);
  EXPECT_EQ(motion.arg_f32(0), 1.5f);
  EXPECT_EQ(motion.arg_f32(4), -2.25f);

  ASSERT_TRUE(emulator->button(272, false));
  auto button = expect_with_frame(BTN_A, 1, DEV_A, 202);
  EXPECT_EQ(button.arg_u32(0), 272u);
  EXPECT_EQ(button.arg_u32(4), 0u);

  struct ScrollCase {
    float dx, dy;
    std::int32_t x, y;
  };
  for (auto c : {ScrollCase{0, 120, 0, -120}, ScrollCase{30.7f, -0.9f, 30, 0}, ScrollCase{0.4f, 0.4f, 0, 0}}) {
    ASSERT_TRUE(emulator->scroll(c.dx, c.dy));
    auto scroll = expect_with_frame(SCR_A, 2, DEV_A, 202);
    EXPECT_EQ(scroll.arg_i32(0), c.x) << c.dx;
    EXPECT_EQ(scroll.arg_i32(4), c.y) << c.dy;
  }
  EXPECT_FALSE(server->next(100ms)) << "the key queued before resume was dropped, nothing else is sent";
}

TEST_F(EiSession, PausedDevicesAreSkippedAndSequenceNumbersAreShared) {
  ready();
  server->pause(DEV_B, 300);
  server->barrier();
  ASSERT_TRUE(emulator->key(30, true));  // no active keyboard: dropped
  EXPECT_FALSE(server->next(300ms)) << "a key for a paused keyboard went out";
  server->resume(DEV_B, 301);
  expect_start(DEV_B, 301, 2);
  server->pause(DEV_B, 302);
  server->resume(DEV_B, 303);
  expect_start(DEV_B, 303, 3);
  // A device that was never announced is not started.
  server->resume(0xff000000000000ffull, 304);
  // A removed device takes its interfaces with it.
  server->send(msg(DEV_A, 0, Bytes().u32(305)));
  server->barrier();
  ASSERT_TRUE(emulator->motion(1, 1));
  EXPECT_FALSE(server->next(300ms)) << "motion without a pointer went out";
  ASSERT_TRUE(emulator->key(31, true));
  auto key = expect_with_frame(KBD_B, 1, DEV_B, 305);
  EXPECT_EQ(key.arg_u32(0), 31u);
  EXPECT_FALSE(server->next(100ms));
}

TEST_F(EiSession, PingsAreAnsweredAndUnknownEventsSkipped) {
  server->send(msg(CONN, 7, Bytes().u32(1).u32(2)));              // an opcode we don't know
  server->send(msg(0xff000000000000aaull, 0, Bytes().u32(9)));    // an object we don't know
  server->send(msg(CONN, 3, Bytes().u64(0xff00000000000100ull).u32(1)));
  auto pong = server->next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->object, 0xff00000000000100ull);
  EXPECT_EQ(pong->opcode, 0u);
  EXPECT_EQ(pong->arg_u64(0), 0u);
}

TEST_F(EiSession, TypedTextIsOneKeyAndFramePerStep) {
  testing::ScopedEnv layout("XKB_DEFAULT_LAYOUT", std::string("us"));
  // The lookup is made after set-up from the layout in force: reconnect under "us".
  auto [c, s] = socket_pair();
  server = std::make_unique<Server>(s);
  server->handshake();
  emulator = connect_on(c);
  ASSERT_TRUE(emulator);
  server->skip_handshake();
  ready();
  ASSERT_TRUE(emulator->text("A"));
  for (auto [code, pressed] : std::initializer_list<std::pair<std::uint32_t, std::uint32_t>>{
           {42, 1}, {30, 1}, {30, 0}, {42, 0}}) {
    auto key = expect_with_frame(KBD_B, 1, DEV_B, 202);
    EXPECT_EQ(key.arg_u32(0), code);
    EXPECT_EQ(key.arg_u32(4), pressed);
  }
}

TEST_F(EiSession, DisconnectIsLoggedQuotedAndLaterOperationsFail) {
  testing::CapturedLog log;
  server->send(msg(CONN, 0, Bytes().u32(400).u32(1).str("bye \"now\"")));
  Status result;
  testing::eventually([&] { return !(result = emulator->key(30, true)); }, 2s, 10ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the libei connection closed");
  EXPECT_EQ(log.count("[INPUT] libei disconnected: \"bye \\\"now\\\"\""), 1u);
  auto typed = emulator->text("a");
  ASSERT_FALSE(typed);
}

TEST_F(EiSession, SocketEndIsLoggedAndDroppingTheEmulatorEndsQuietly) {
  {
    testing::CapturedLog log;
    ::shutdown(server->fd(), SHUT_RDWR);
    EXPECT_EQ(log.wait_count("[INPUT] libei connection ended", 1, 2000ms), 1u);
  }
  // A second session dropped by its owner: the loop ends and logs nothing.
  auto [c, s] = socket_pair();
  Server other(s);
  other.handshake();
  auto second = connect_on(c);
  ASSERT_TRUE(second);
  testing::CapturedLog log;
  second.reset();
  // The thread closes its end of the socket once it has left the loop.
  std::uint8_t byte;
  pollfd p{s, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    if (::poll(&p, 1, 100) == 1 && ::recv(s, &byte, 1, MSG_DONTWAIT) == 0) closed = true;
  }
  EXPECT_TRUE(closed);
  EXPECT_FALSE(log.has("libei"));
}

TEST(EiConnect, SetUpOutcomes) {
  auto failed = libei::LibeiEmulator::connect([] { return std::expected<libei::Session, std::string>(
                                                        std::unexpected(std::string("start: nope"))); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "start: nope");

  auto threw = libei::LibeiEmulator::connect([]() -> std::expected<libei::Session, std::string> {
    throw std::runtime_error("boom");
  });
  ASSERT_FALSE(threw);
  EXPECT_EQ(threw.error(), "the remote desktop portal didn't answer");

  auto silent = libei::LibeiEmulator::connect(
      []() -> std::expected<libei::Session, std::string> {
        std::this_thread::sleep_for(500ms);
        return std::unexpected(std::string("late"));
      },
      50ms);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "the remote desktop portal didn't answer");
}

}  // namespace
}  // namespace quorbel::input::emulation
