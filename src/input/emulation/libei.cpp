#include "input/emulation/libei.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstring>
#include <future>
#include <random>
#include <system_error>
#include <thread>

#include "support/log.hpp"
#include "support/thread.hpp"

namespace quorbel::input::emulation::libei {

namespace {

const support::log::Logger& logger() {
  static const auto log = support::log::get("quorbel_lib::input::emulation::libei");
  return log;
}

std::string errno_text(int err) { return std::strerror(err); }

enum class ReadResult { Data, Again, Eof, Failed };

// Reads what the socket has into the client, with any descriptors passed along.
ReadResult read_socket(int fd, ei::Client& client, std::string& error) {
  std::array<std::uint8_t, 8192> buf;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)];
  iovec iov{buf.data(), buf.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n;
  do {
    n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadResult::Again;
    error = errno_text(errno);
    return ReadResult::Failed;
  }
  std::vector<int> fds;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int passed;
        std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        fds.push_back(passed);
      }
    }
  }
  if (n == 0) {
    for (int passed : fds) ::close(passed);
    return ReadResult::Eof;
  }
  auto received = client.receive(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)), fds);
  if (!received) {
    error = received.error();
    return ReadResult::Failed;
  }
  return ReadResult::Data;
}

// Writes what the socket takes now; the rest stays queued in the client for the next
// flush. False when the socket is broken.
bool flush(int fd, ei::Client& client) {
  while (!client.output().empty()) {
    auto out = client.output();
    ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    client.consumed(static_cast<std::size_t>(n));
  }
  return true;
}

std::uint64_t monotonic_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

std::string debug_form(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "\"";
  for (char c : *text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A server that hung up shows first as a failed write when we still had our half of the
// handshake to send: say so the way a read of its end would.
std::string handshake_write_error(int err) {
  if (err == EPIPE || err == ECONNRESET) return "EI handshake: unexpected EOF reading ei socket";
  return "EI handshake: " + errno_text(err);
}

}  // namespace


std::expected<Session, std::string> handshake(support::net::Fd socket) {
  int type = 0;
  socklen_t len = sizeof(type);
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
    return std::unexpected("EI socket: " + errno_text(errno));
  }
  if (type != SOCK_STREAM) return std::unexpected(std::string("EI socket: not a stream socket"));
  const int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0 ||
      ::fcntl(socket.get(), F_SETFD, FD_CLOEXEC) != 0) {
    return std::unexpected("EI socket: " + errno_text(errno));
  }
  Session session{nullptr, std::move(socket), ei::Client("Quorbel", ei::CONTEXT_SENDER)};
  const int fd = session.socket.get();
  while (!session.client.handshake_done()) {
    pollfd p{fd, POLLIN, 0};
    if (!session.client.output().empty()) p.events |= POLLOUT;
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("EI handshake: " + errno_text(errno));
    }
    if ((p.revents & POLLOUT) && !flush(fd, session.client)) return std::unexpected(handshake_write_error(errno));
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      std::string error;
      switch (read_socket(fd, session.client, error)) {
        case ReadResult::Eof:
          return std::unexpected(std::string("EI handshake: unexpected EOF reading ei socket"));
        case ReadResult::Failed:
          return std::unexpected("EI handshake: " + error);
        case ReadResult::Data:
        case ReadResult::Again:
          break;
      }
    }
    if (!flush(fd, session.client)) return std::unexpected(handshake_write_error(errno));
  }
  flush(fd, session.client);
  return session;
}

struct CommandSender::Wake {
  int fd = -1;
  ~Wake() {
    if (fd >= 0) ::close(fd);
  }
  void poke() const {
    const std::uint64_t one = 1;
    // A full counter still leaves the descriptor readable: nothing to retry.
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof(one));
  }
};

CommandSender::CommandSender(support::BasicLinkQueueSender<Cmd> sender, std::shared_ptr<Wake> wake)
    : sender_(std::move(sender)), wake_(std::move(wake)) {}

CommandSender::~CommandSender() {
  if (!wake_) return;
  // Let go of the queue first, so the woken loop already sees one sender fewer.
  sender_.reset();
  wake_->poke();
}

bool CommandSender::send(Cmd command) const {
  if (!sender_ || !sender_->send(std::move(command))) return false;
  wake_->poke();
  return true;
}

CommandQueue::CommandQueue() : wake_(std::make_shared<CommandSender::Wake>()) {
  wake_->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

CommandSender CommandQueue::sender() const { return CommandSender(receiver_.sender(), wake_); }

int CommandQueue::wake_fd() const { return wake_->fd; }

void CommandQueue::drain_wake() const {
  std::uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(wake_->fd, &count, sizeof(count));
}

void apply(ei::Client& client, const std::vector<Emulating>& devices, const Cmd& command) {
  const std::uint32_t serial = client.last_serial();
  const ei::Capability needed = std::visit(
      [](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cmd::Motion>) return ei::Capability::Pointer;
        if constexpr (std::is_same_v<T, cmd::Button>) return ei::Capability::Button;
        if constexpr (std::is_same_v<T, cmd::Scroll>) return ei::Capability::Scroll;
        return ei::Capability::Keyboard;
      },
      command);
  const Emulating* target = nullptr;
  std::uint64_t object = 0;
  for (const auto& entry : devices) {
    if (!entry.active) continue;
    if (auto sub = client.capability(entry.device, needed)) {
      target = &entry;
      object = *sub;
      break;
    }
  }
  if (target == nullptr) return;
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cmd::Motion>) {
          client.motion_relative(object, c.dx, c.dy);
        } else if constexpr (std::is_same_v<T, cmd::Button>) {
          client.button(object, c.code, c.pressed);
        } else if constexpr (std::is_same_v<T, cmd::Scroll>) {
          client.scroll_discrete(object, saturate_i32(c.dx), saturate_i32(-c.dy));
        } else {
          client.key(object, c.code, c.pressed);
        }
      },
      command);
  client.frame(target->device, serial, monotonic_us());
}

void run(Session& session, CommandQueue& commands) {
  ei::Client& client = session.client;
  const int sock = session.socket.get();
  std::vector<Emulating> devices;
  std::uint32_t sequence = 0;
  bool stream_ended = false;
  bool commands_waiting = true;  // look once at the start: commands may predate the loop
  std::minstd_rand coin(std::random_device{}());

  // One event: true to go on, false to leave the loop.
  auto handle_event = [&](const ei::Event& e) {
    bool go_on = true;
    std::visit(
        [&](const auto& ev) {
          using T = std::decay_t<decltype(ev)>;
          if constexpr (std::is_same_v<T, ei::event::Disconnected>) {
            logger()->warn("[INPUT] libei disconnected: {}", debug_form(ev.explanation));
            go_on = false;
          } else if constexpr (std::is_same_v<T, ei::event::SeatAdded>) {
            client.bind(ev.seat, ev.bind_mask);
          } else if constexpr (std::is_same_v<T, ei::event::DeviceAdded>) {
            devices.push_back(Emulating{ev.device, false});
          } else if constexpr (std::is_same_v<T, ei::event::DeviceRemoved>) {
            std::erase_if(devices, [&](const Emulating& d) { return d.device == ev.device; });
          } else if constexpr (std::is_same_v<T, ei::event::DevicePaused>) {
            for (auto& d : devices) {
              if (d.device == ev.device) {
                d.active = false;
                break;
              }
            }
          } else if constexpr (std::is_same_v<T, ei::event::DeviceResumed>) {
            for (auto& d : devices) {
              if (d.device == ev.device) {
                client.start_emulating(d.device, ev.serial, sequence++);
                d.active = true;
                break;
              }
            }
          }
        },
        e);
    return go_on;
  };

  for (;;) {
    if (!client.has_event() && !stream_ended) {
      pollfd fds[2] = {{sock, POLLIN, 0}, {commands.wake_fd(), POLLIN, 0}};
      if (!client.output().empty()) fds[0].events |= POLLOUT;
      // With nothing known to be waiting, sleep until either side wakes us; the bound only
      // guards against a missed wake-up.
      if (::poll(fds, 2, commands_waiting ? 0 : 1000) < 0 && errno != EINTR) {
        logger()->warn("[INPUT] libei connection ended");
        return;
      }
      if (fds[0].revents & POLLOUT) flush(sock, client);
      if (fds[1].revents & POLLIN) {
        commands.drain_wake();
        commands_waiting = true;
      }
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        std::string error;
        const ReadResult r = read_socket(sock, client, error);
        if (r == ReadResult::Eof || r == ReadResult::Failed) stream_ended = true;
      }
    }
    // Each turn takes one item, from the event stream or the command queue, in an order
    // chosen at random so that neither a chatty server nor a flood of commands starves
    // the other.
    const bool events_first = (coin() & 1) != 0;
    for (int pass = 0; pass < 2; ++pass) {
      if ((pass == 0) == events_first) {
        if (auto event = client.next_event()) {
          if (!handle_event(*event)) return;
          flush(sock, client);
          break;
        }
        if (stream_ended) {
          logger()->warn("[INPUT] libei connection ended");
          return;
        }
      } else if (commands_waiting) {
        auto got = commands.receiver().try_recv();
        if (got.status == support::BasicLinkQueueReceiver<Cmd>::Status::Item) {
          apply(client, devices, *got.item);
          flush(sock, client);
          break;
        }
        if (got.status == support::BasicLinkQueueReceiver<Cmd>::Status::Disconnected) return;
        commands_waiting = false;
      }
    }
  }
}

std::expected<std::unique_ptr<LibeiEmulator>, std::string> LibeiEmulator::connect(
    SessionOpener open, std::chrono::milliseconds setup_bound, const LookupSource& lookup) {
  auto queue = std::make_shared<CommandQueue>();
  auto sender = std::make_optional(queue->sender());
  auto setup = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto outcome = setup->get_future();
  try {
    std::thread([queue, setup = std::move(setup), open = std::move(open)]() mutable {
      support::set_thread_name("input-libei");
      support::run_guarded(logger(), "[INPUT]", [&] {
        auto session = open();
        if (!session) {
          setup->set_value(std::unexpected(session.error()));
          return;
        }
        setup->set_value({});
        setup.reset();
        run(*session, *queue);
      });
    }).detach();
  } catch (const std::system_error& e) {
    // The portal path's failure (the thread limit, say): the factory goes on to the next.
    return std::unexpected(e.code().message());
  }
  // A thread that ended without a word (its body threw before reporting) counts as no answer.
  if (auto result = await_setup(outcome, setup_bound, NO_ANSWER, NO_ANSWER); !result) {
    return std::unexpected(result.error());
  }
  return std::make_unique<LibeiEmulator>(std::move(*sender), lookup());
}

}  // namespace quorbel::input::emulation::libei
