#pragma once
// POSIX sockets behind small owning types. Every send uses MSG_NOSIGNAL so a peer that
// went away gives an error, never SIGPIPE. Blocking waits take a timeout so that the
// threads that wait can notice a stop request.

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorbel::support::net {

using Millis = std::chrono::milliseconds;
using Deadline = std::chrono::steady_clock::time_point;

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// An IPv4 or IPv6 socket address.
class SocketAddr {
 public:
  SocketAddr() = default;
  static std::optional<SocketAddr> from_sockaddr(const sockaddr* sa, socklen_t len);
  // An IP literal (IPv4 dotted or IPv6, without brackets) and a port; nothing for other text.
  static std::optional<SocketAddr> parse_ip(std::string_view ip, std::uint16_t port);
  static SocketAddr ipv4_any(std::uint16_t port);
  static SocketAddr ipv6_any(std::uint16_t port);

  const sockaddr* raw() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t length() const { return length_; }
  int family() const { return storage_.ss_family; }
  std::uint16_t port() const;
  // The address alone ("192.168.1.4", "fe80::1").
  std::string ip_text() const;
  // "address:port", an IPv6 address in square brackets.
  std::string to_string() const;
  bool operator==(const SocketAddr& other) const;

 private:
  sockaddr_storage storage_{};
  socklen_t length_ = 0;
};

// True when text is an IPv4 or IPv6 address literal.
bool is_ip_literal(std::string_view text);

// "host:port", with a bare IPv6 literal (a colon in it, no brackets yet) put in square
// brackets: "[fe80::1]:45680". Anything else is kept as it is.
std::string host_port_text(std::string_view host, std::uint16_t port);

// "ip:port" or "[ipv6]:port" as a numeric socket address; no name is ever looked up.
// Brackets hold IPv6 only, and IPv6 needs them; the port is decimal, 0 to 65535. The
// error is "invalid socket address syntax".
std::expected<SocketAddr, std::string> parse_socket_addr(std::string_view text);

// The system's text for errno.
std::string errno_text(int err);

// Clears (or sets) O_NONBLOCK; the error names the mode and the system's text.
std::expected<void, std::string> set_blocking(int fd);
std::expected<void, std::string> set_nonblocking(int fd);

// What a timed wait saw.
enum class Wait { Ready, Timeout };

// Waits until fd is readable (or writable); Timeout when the time passed first.
std::expected<Wait, std::string> wait_readable(int fd, Millis timeout);
std::expected<Wait, std::string> wait_writable(int fd, Millis timeout);

// Wakes the waits of the streams that watch it, from any thread, and fails them with
// "interrupted", without touching their sockets: a stream whose work was done before it
// noticed stays usable. Once retired it is no longer watched and raising it does nothing.
// Thread-safe.
class Interrupt {
 public:
  // Over an eventfd; the error is the system's text.
  static std::expected<std::shared_ptr<Interrupt>, std::string> create();
  // Wakes every watching wait, now and later; false when it was retired first.
  bool raise();
  // Watching streams ignore it from now on, also a raise that came before. Its descriptor
  // closes, so call it only while no wait of a watching stream runs: the thread that did
  // the interruptible work does, once that work is over.
  void retire();
  bool raised() const { return raised_.load(std::memory_order_acquire); }
  bool retired() const { return retired_.load(std::memory_order_acquire); }
  // For the waits: -1 once retired.
  int fd() const { return event_.get(); }

 private:
  explicit Interrupt(Fd event) : event_(std::move(event)) {}
  mutable std::mutex mutex_;  // raise against retire
  Fd event_;
  std::atomic<bool> raised_{false};
  std::atomic<bool> retired_{false};
};

class TcpStream {
 public:
  TcpStream() = default;
  explicit TcpStream(Fd fd) : fd_(std::move(fd)) {}

  // Connects with a time limit for the connection to be made.
  static std::expected<TcpStream, std::string> connect(const SocketAddr& addr, Millis timeout);

  int fd() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }

  // Reads exactly buf.size() bytes; fails when the whole buffer has not arrived within
  // timeout ("timed out"), on end of stream ("connection closed") or on a socket error.
  // A zero timeout waits without limit.
  std::expected<void, std::string> read_exact(std::span<std::uint8_t> buf, Millis timeout);
  // The same with a deadline shared by several reads (one message in parts); none waits
  // without limit.
  std::expected<void, std::string> read_exact_until(std::span<std::uint8_t> buf, std::optional<Deadline> deadline);
  // Reads what is there, up to buf.size(); 0 means the peer closed; Timeout when nothing
  // came in time.
  std::expected<std::size_t, std::string> read_some(std::span<std::uint8_t> buf, Millis timeout);
  // What has arrived and not been read yet, up to buf.size(), left for the next read;
  // 0 when nothing is there at the moment. Never waits.
  std::size_t peek(std::span<std::uint8_t> buf) const;
  // Writes all bytes, waiting at most timeout for room each time the socket is full.
  std::expected<void, std::string> write_all(std::span<const std::uint8_t> buf, Millis timeout);
  // Waits until something can be read (or the peer closed); Timeout when the time passed
  // first. Unlike wait_readable on fd(), an interrupt the stream watches ends it.
  std::expected<Wait, std::string> wait_readable(Millis timeout);

  // From now on every wait and read or write of this stream fails with "interrupted" once
  // interrupt is raised (until it is retired). Set it before the stream is shared.
  void watch(std::shared_ptr<Interrupt> interrupt) { interrupt_ = std::move(interrupt); }

  std::expected<void, std::string> set_nodelay(bool on);
  // TCP keep-alive: first probe after idle, then every interval, giving up after count.
  std::expected<void, std::string> set_keepalive(std::chrono::seconds idle, std::chrono::seconds interval,
                                                 int count);
  // How long sent data may stay unacknowledged, and how long keep-alive probes may go
  // unanswered, before the connection is given up (TCP_USER_TIMEOUT); 0 is the system's.
  std::expected<void, std::string> set_user_timeout(Millis timeout);
  // The peer's address; a stream from TcpListener::accept knows it without asking.
  std::expected<SocketAddr, std::string> peer_addr() const;
  std::expected<SocketAddr, std::string> local_addr() const;
  // Ends reading and writing; wakes any thread blocked on the socket.
  void shutdown_both();
  void close() { fd_.reset(); }
  // Closes with a reset instead of an orderly end: nothing of the connection lingers on
  // this side, and the peer's next read or write fails with ECONNRESET. For connections
  // turned away at once, in numbers.
  void close_with_reset();

 private:
  friend class TcpListener;
  Fd fd_;
  std::shared_ptr<Interrupt> interrupt_;
  std::optional<SocketAddr> peer_;
};

class TcpListener {
 public:
  // Binds with SO_REUSEADDR (a restart does not wait out TIME_WAIT) and listens. The
  // socket is non-blocking: accept waits with its own limit.
  static std::expected<TcpListener, std::string> bind(const SocketAddr& addr, int backlog = 128);

  int fd() const { return fd_.get(); }
  // A connection (in blocking mode, its peer address known), nothing when none arrived
  // within timeout, or an error. One that is waiting already is taken without a wait.
  std::expected<std::optional<TcpStream>, std::string> accept(Millis timeout);
  std::expected<SocketAddr, std::string> local_addr() const;

 private:
  Fd fd_;
};

class UdpSocket {
 public:
  // An unbound socket of the given family (AF_INET or AF_INET6), for sending.
  static std::expected<UdpSocket, std::string> open(int family);
  // Bound to addr, without address reuse.
  static std::expected<UdpSocket, std::string> bind(const SocketAddr& addr);

  int fd() const { return fd_.get(); }
  // Binds a socket made by open(), for options that must be set before binding.
  std::expected<void, std::string> bind_to(const SocketAddr& addr);
  std::expected<std::size_t, std::string> send_to(std::span<const std::uint8_t> data, const SocketAddr& to);
  struct Received {
    std::size_t size;
    SocketAddr from;
  };
  // One datagram (cut to buf.size()), nothing on timeout.
  std::expected<std::optional<Received>, std::string> recv_from(std::span<std::uint8_t> buf, Millis timeout);
  std::expected<SocketAddr, std::string> local_addr() const;

 private:
  Fd fd_;
};

// setsockopt with an int value; the error names the option.
std::expected<void, std::string> set_int_option(int fd, int level, int name, int value, const char* what);

}  // namespace quorbel::support::net
