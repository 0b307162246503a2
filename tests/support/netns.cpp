#include "support/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

namespace quorbel::testing {

int run_command(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) ::dup2(devnull, STDOUT_FILENO);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (pid < 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {
std::atomic<int> next_lab{0};
}

std::expected<std::unique_ptr<NetnsLab>, std::string> NetnsLab::create(int devices) {
  if (::geteuid() != 0) return std::unexpected(std::string("network namespaces need root"));
  if (run_command({"ip", "-V"}) != 0) return std::unexpected(std::string("iproute2 (ip) is not installed"));
  std::unique_ptr<NetnsLab> lab(new NetnsLab());
  lab->lab_ = (::getpid() * 7 + next_lab.fetch_add(1)) % 250 + 1;
  std::string tag = std::to_string(::getpid()) + "-" + std::to_string(lab->lab_);
  lab->bridge_ns_ = "qbt-br-" + tag;
  auto must = [&](const std::vector<std::string>& argv) -> bool { return run_command(argv) == 0; };
  if (!must({"ip", "netns", "add", lab->bridge_ns_})) {
    return std::unexpected(std::string("cannot create a network namespace (ip netns add failed)"));
  }
  bool ok = must({"ip", "-n", lab->bridge_ns_, "link", "add", "br0", "type", "bridge"}) &&
            must({"ip", "-n", lab->bridge_ns_, "link", "set", "br0", "up"}) &&
            must({"ip", "-n", lab->bridge_ns_, "link", "set", "lo", "up"});
  for (int i = 0; ok && i < devices; ++i) {
    std::string ns = "qbt-" + tag + "-" + std::to_string(i);
    lab->names_.push_back(ns);
    std::string port = "p" + std::to_string(i);
    ok = must({"ip", "netns", "add", ns}) &&
         must({"ip", "-n", lab->bridge_ns_, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", ns}) &&
         must({"ip", "-n", lab->bridge_ns_, "link", "set", port, "master", "br0"}) &&
         must({"ip", "-n", lab->bridge_ns_, "link", "set", port, "up"}) &&
         must({"ip", "-n", ns, "link", "set", "lo", "up"}) &&
         must({"ip", "-n", ns, "addr", "add", lab->ip(i) + "/24", "dev", "eth0"}) &&
         must({"ip", "-n", ns, "link", "set", "eth0", "up"}) &&
         must({"ip", "-n", ns, "route", "add", "224.0.0.0/4", "dev", "eth0"});
  }
  if (!ok) return std::unexpected(std::string("cannot build the namespace network (ip failed)"));
  return lab;
}

NetnsLab::~NetnsLab() {
  for (const auto& ns : names_) run_command({"ip", "netns", "del", ns});
  if (!bridge_ns_.empty()) run_command({"ip", "netns", "del", bridge_ns_});
}

std::string NetnsLab::ip(int device) const {
  return "10.201." + std::to_string(lab_) + "." + std::to_string(device + 1);
}

void NetnsLab::enter(int device) const {
  std::string path = "/run/netns/" + name(device);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  int r = ::setns(fd, CLONE_NEWNET);
  ::close(fd);
  if (r != 0) throw std::runtime_error("setns failed for " + path);
}

std::thread NetnsLab::spawn_in(int device, std::function<void()> body) const {
  return std::thread([this, device, body = std::move(body)] {
    enter(device);
    body();
  });
}

std::vector<std::string> NetnsLab::exec_prefix(int device) const { return {"ip", "netns", "exec", name(device)}; }

void NetnsLab::set_link(int device, bool up) const {
  run_command({"ip", "-n", name(device), "link", "set", "eth0", up ? "up" : "down"});
}

void NetnsLab::set_address(int device, bool present) const {
  run_command({"ip", "-n", name(device), "addr", present ? "add" : "del", ip(device) + "/24", "dev", "eth0"});
  if (present) run_command({"ip", "-n", name(device), "route", "replace", "224.0.0.0/4", "dev", "eth0"});
}

std::optional<std::string> NetnsLab::add_address(int device, int host) const {
  std::string ip = "10.201." + std::to_string(lab_) + "." + std::to_string(host);
  if (run_command({"ip", "-n", name(device), "addr", "add", ip + "/24", "dev", "eth0"}) != 0) return std::nullopt;
  return ip;
}

}  // namespace quorbel::testing
