#include "support/net/sockets.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace quorbel::support::net {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int Fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

namespace {

std::unexpected<std::string> last_error() { return std::unexpected(errno_text(errno)); }

std::unexpected<std::string> interrupted() { return std::unexpected(std::string("interrupted")); }

// The interrupt a stream's waits look at: none once it is retired.
const Interrupt* watched(const std::shared_ptr<Interrupt>& interrupt) {
  return interrupt && !interrupt->retired() ? interrupt.get() : nullptr;
}

std::expected<Wait, std::string> wait_for(int fd, short events, Millis timeout, const Interrupt* interrupt = nullptr) {
  if (interrupt != nullptr && interrupt->raised()) return interrupted();
  pollfd p[2] = {{fd, events, 0}, {interrupt != nullptr ? interrupt->fd() : -1, POLLIN, 0}};
  const nfds_t count = interrupt != nullptr ? 2 : 1;
  int ms = timeout.count() <= 0 ? -1 : static_cast<int>(timeout.count());
  for (;;) {
    int r = ::poll(p, count, ms);
    if (count == 2 && p[1].revents != 0) return interrupted();
    if (r > 0) return Wait::Ready;
    if (r == 0) return Wait::Timeout;
    if (errno != EINTR) return last_error();
  }
}

}  // namespace

std::expected<void, std::string> set_blocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected("blocking mode: " + errno_text(errno));
  }
  return {};
}

std::expected<void, std::string> set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected("non-blocking mode: " + errno_text(errno));
  }
  return {};
}

std::expected<Wait, std::string> wait_readable(int fd, Millis timeout) { return wait_for(fd, POLLIN, timeout); }
std::expected<Wait, std::string> wait_writable(int fd, Millis timeout) { return wait_for(fd, POLLOUT, timeout); }

std::optional<SocketAddr> SocketAddr::from_sockaddr(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return std::nullopt;
  SocketAddr out;
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    std::memcpy(&out.storage_, sa, sizeof(sockaddr_in));
    out.length_ = sizeof(sockaddr_in);
    return out;
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    std::memcpy(&out.storage_, sa, sizeof(sockaddr_in6));
    out.length_ = sizeof(sockaddr_in6);
    return out;
  }
  return std::nullopt;
}

std::optional<SocketAddr> SocketAddr::parse_ip(std::string_view ip, std::uint16_t port) {
  // The system parser stops at a NUL, so "127.0.0.1\0 evil" would pass with its tail.
  if (ip.find('\0') != std::string_view::npos) return std::nullopt;
  std::string text(ip);
  sockaddr_in v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    return from_sockaddr(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
  }
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    return from_sockaddr(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
  }
  return std::nullopt;
}

SocketAddr SocketAddr::ipv4_any(std::uint16_t port) { return *parse_ip("0.0.0.0", port); }
SocketAddr SocketAddr::ipv6_any(std::uint16_t port) { return *parse_ip("::", port); }

std::uint16_t SocketAddr::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  return 0;
}

std::string SocketAddr::ip_text() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, buf, sizeof buf);
  } else if (family() == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

std::string SocketAddr::to_string() const {
  if (family() == AF_INET6) return "[" + ip_text() + "]:" + std::to_string(port());
  return ip_text() + ":" + std::to_string(port());
}

bool SocketAddr::operator==(const SocketAddr& other) const {
  return length_ == other.length_ && std::memcmp(&storage_, &other.storage_, length_) == 0;
}

bool is_ip_literal(std::string_view text) { return SocketAddr::parse_ip(text, 0).has_value(); }

std::string host_port_text(std::string_view host, std::uint16_t port) {
  std::string out;
  const bool bracket = host.find(':') != std::string_view::npos && !host.starts_with('[');
  if (bracket) out.push_back('[');
  out.append(host);
  if (bracket) out.push_back(']');
  out.push_back(':');
  out.append(std::to_string(port));
  return out;
}

std::expected<SocketAddr, std::string> parse_socket_addr(std::string_view text) {
  const auto syntax = [] { return std::unexpected(std::string("invalid socket address syntax")); };
  std::string_view ip;
  std::string_view port_text;
  const bool bracketed = text.starts_with('[');
  if (bracketed) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return syntax();
    ip = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return syntax();
    ip = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size()) return syntax();
  auto addr = SocketAddr::parse_ip(ip, port);
  if (!addr || (addr->family() == AF_INET6) != bracketed) return syntax();
  return *addr;
}

std::expected<void, std::string> set_int_option(int fd, int level, int name, int value, const char* what) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
    return std::unexpected(std::string(what) + ": " + errno_text(errno));
  }
  return {};
}

namespace {

std::expected<SocketAddr, std::string> name_of(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
               : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (r != 0) return last_error();
  auto addr = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  if (!addr) return std::unexpected(std::string("unsupported address family"));
  return *addr;
}

}  // namespace

std::expected<TcpStream, std::string> TcpStream::connect(const SocketAddr& addr, Millis timeout) {
  Fd fd(::socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return last_error();
  if (::connect(fd.get(), addr.raw(), addr.length()) != 0) {
    if (errno != EINPROGRESS) return last_error();
    auto waited = wait_writable(fd.get(), timeout);
    if (!waited) return std::unexpected(waited.error());
    if (*waited == Wait::Timeout) return std::unexpected(std::string("connection timed out"));
    int err = 0;
    socklen_t len = sizeof err;
    // A failed query would otherwise read as "connected" with err still 0.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return last_error();
    if (err != 0) return std::unexpected(errno_text(err));
  }
  // Back to blocking: reads and writes use poll for their limits.
  if (auto r = set_blocking(fd.get()); !r) return std::unexpected(r.error());
  return TcpStream(std::move(fd));
}

std::expected<std::shared_ptr<Interrupt>, std::string> Interrupt::create() {
  Fd event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!event.valid()) return last_error();
  return std::shared_ptr<Interrupt>(new Interrupt(std::move(event)));
}

bool Interrupt::raise() {
  std::lock_guard lock(mutex_);
  if (retired_.load()) return false;
  raised_.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
  // Only a full counter can fail, and a full counter wakes the waits as well.
  [[maybe_unused]] auto written = ::write(event_.get(), &one, sizeof one);
  return true;
}

void Interrupt::retire() {
  std::lock_guard lock(mutex_);
  retired_.store(true, std::memory_order_release);
  event_.reset();
}

std::expected<Wait, std::string> TcpStream::wait_readable(Millis timeout) {
  return wait_for(fd_.get(), POLLIN, timeout, watched(interrupt_));
}

std::expected<std::size_t, std::string> TcpStream::read_some(std::span<std::uint8_t> buf, Millis timeout) {
  auto waited = wait_readable(timeout);
  if (!waited) return std::unexpected(waited.error());
  if (*waited == Wait::Timeout) return std::unexpected(std::string("timed out"));
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(std::string("timed out"));
    return last_error();
  }
}

std::size_t TcpStream::peek(std::span<std::uint8_t> buf) const {
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return 0;
  }
}

std::expected<void, std::string> TcpStream::read_exact(std::span<std::uint8_t> buf, Millis timeout) {
  if (timeout.count() <= 0) return read_exact_until(buf, std::nullopt);
  return read_exact_until(buf, std::chrono::steady_clock::now() + timeout);
}

std::expected<void, std::string> TcpStream::read_exact_until(std::span<std::uint8_t> buf,
                                                             std::optional<Deadline> deadline) {
  std::size_t got = 0;
  while (got < buf.size()) {
    // The limit is for the whole buffer: a peer that trickles bytes in must not stretch
    // it by starting the clock again with each byte.
    Millis left{0};
    if (deadline) {
      auto now = std::chrono::steady_clock::now();
      if (now >= *deadline) return std::unexpected(std::string("timed out"));
      left = std::chrono::ceil<Millis>(*deadline - now);
    }
    auto n = read_some(buf.subspan(got), left);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(std::string("connection closed"));
    got += *n;
  }
  return {};
}

std::expected<void, std::string> TcpStream::write_all(std::span<const std::uint8_t> buf, Millis timeout) {
  const Interrupt* interrupt = watched(interrupt_);
  if (interrupt != nullptr && interrupt->raised()) return interrupted();
  std::size_t sent = 0;
  while (sent < buf.size()) {
    ssize_t n = ::send(fd_.get(), buf.data() + sent, buf.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto waited = wait_for(fd_.get(), POLLOUT, timeout, interrupt);
      if (!waited) return std::unexpected(waited.error());
      if (*waited == Wait::Timeout) return std::unexpected(std::string("timed out"));
      continue;
    }
    return last_error();
  }
  return {};
}

std::expected<void, std::string> TcpStream::set_nodelay(bool on) {
  return set_int_option(fd_.get(), IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0, "TCP_NODELAY");
}

std::expected<void, std::string> TcpStream::set_keepalive(std::chrono::seconds idle, std::chrono::seconds interval,
                                                          int count) {
  if (auto r = set_int_option(fd_.get(), SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"); !r) return r;
  if (auto r = set_int_option(fd_.get(), IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(idle.count()), "TCP_KEEPIDLE");
      !r)
    return r;
  if (auto r = set_int_option(fd_.get(), IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(interval.count()),
                              "TCP_KEEPINTVL");
      !r)
    return r;
  return set_int_option(fd_.get(), IPPROTO_TCP, TCP_KEEPCNT, count, "TCP_KEEPCNT");
}

std::expected<void, std::string> TcpStream::set_user_timeout(Millis timeout) {
  return set_int_option(fd_.get(), IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(timeout.count()),
                        "TCP_USER_TIMEOUT");
}

std::expected<SocketAddr, std::string> TcpStream::peer_addr() const {
  if (peer_) return *peer_;
  return name_of(fd_.get(), true);
}
std::expected<SocketAddr, std::string> TcpStream::local_addr() const { return name_of(fd_.get(), false); }

void TcpStream::shutdown_both() {
  if (fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
}

void TcpStream::close_with_reset() {
  if (!fd_.valid()) return;
  const linger abort{1, 0};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  fd_.reset();
}

std::expected<TcpListener, std::string> TcpListener::bind(const SocketAddr& addr, int backlog) {
  TcpListener out;
  out.fd_.reset(::socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!out.fd_.valid()) return last_error();
  if (auto r = set_int_option(out.fd_.get(), SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR"); !r) {
    return std::unexpected(r.error());
  }
  if (::bind(out.fd_.get(), addr.raw(), addr.length()) != 0) return last_error();
  if (::listen(out.fd_.get(), backlog) != 0) return last_error();
  return out;
}

std::expected<std::optional<TcpStream>, std::string> TcpListener::accept(Millis timeout) {
  // A listener under a crowd has connections waiting: each is taken at once, with its
  // address, in one call. Linux gives the new socket none of the listener's flags, so it
  // starts blocking.
  for (bool waited = false;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd >= 0) {
      TcpStream out{Fd(fd)};
      out.peer_ = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
      return std::optional<TcpStream>(std::move(out));
    }
    if (errno == EINTR) continue;
    // A connection that went away before it was taken; the next one may be there.
    if (errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return last_error();
    if (waited) return std::optional<TcpStream>{};
    auto ready = wait_readable(fd_.get(), timeout);
    if (!ready) return std::unexpected(ready.error());
    if (*ready == Wait::Timeout) return std::optional<TcpStream>{};
    waited = true;
  }
}

std::expected<SocketAddr, std::string> TcpListener::local_addr() const { return name_of(fd_.get(), false); }

std::expected<UdpSocket, std::string> UdpSocket::open(int family) {
  UdpSocket out;
  out.fd_.reset(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!out.fd_.valid()) return last_error();
  return out;
}

std::expected<UdpSocket, std::string> UdpSocket::bind(const SocketAddr& addr) {
  auto out = open(addr.family());
  if (!out) return out;
  if (::bind(out->fd_.get(), addr.raw(), addr.length()) != 0) return last_error();
  return out;
}

std::expected<void, std::string> UdpSocket::bind_to(const SocketAddr& addr) {
  if (::bind(fd_.get(), addr.raw(), addr.length()) != 0) return last_error();
  return {};
}

std::expected<std::size_t, std::string> UdpSocket::send_to(std::span<const std::uint8_t> data, const SocketAddr& to) {
  for (;;) {
    ssize_t n = ::sendto(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL, to.raw(), to.length());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

std::expected<std::optional<UdpSocket::Received>, std::string> UdpSocket::recv_from(std::span<std::uint8_t> buf,
                                                                                    Millis timeout) {
  auto waited = wait_readable(fd_.get(), timeout);
  if (!waited) return std::unexpected(waited.error());
  if (*waited == Wait::Timeout) return std::optional<Received>{};
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  for (;;) {
    ssize_t n = ::recvfrom(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n >= 0) {
      auto from = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
      return std::optional<Received>(Received{static_cast<std::size_t>(n), from.value_or(SocketAddr{})});
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Received>{};
    return last_error();
  }
}

std::expected<SocketAddr, std::string> UdpSocket::local_addr() const { return name_of(fd_.get(), false); }

}  // namespace quorbel::support::net
