#include "input/clipboard/sync.hpp"

#include <algorithm>
#include <random>
#include <system_error>

#include "input/clipboard/worker.hpp"
#include "support/log.hpp"
#include "support/text/utf8.hpp"
#include "support/thread.hpp"

namespace quorbel::input::clipboard {
namespace {

const support::log::Logger& logger() {
  static const auto logger = support::log::get("quorbel_lib::input::clipboard");
  return logger;
}

std::uint32_t random_u32() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<std::uint32_t>(generator());
}

}  // namespace

bool CommandChannel::send(Cmd cmd) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (receiver_closed_ || sender_closed_) return false;
  switch (cmd.kind) {
    case Cmd::Kind::Apply:
      // Only the newest complete content of a peer matters: what it sent before is
      // already out of date on that peer too.
      std::erase_if(queue_, [&](const Cmd& queued) { return queued.kind == Cmd::Kind::Apply && queued.peer == cmd.peer; });
      break;
    case Cmd::Kind::Check:
    case Cmd::Kind::PeersChanged:
      if (std::any_of(queue_.begin(), queue_.end(), [&](const Cmd& queued) { return queued.kind == cmd.kind; })) {
        return true;
      }
      break;
    case Cmd::Kind::Stop: break;
  }
  queue_.push_back(std::move(cmd));
  ready_.notify_one();
  return true;
}

std::size_t CommandChannel::queued() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

std::optional<Cmd> CommandChannel::receive(std::optional<std::chrono::milliseconds> timeout, bool& closed) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto ready = [&] { return !queue_.empty() || sender_closed_; };
  if (timeout) {
    if (!ready_.wait_for(lock, *timeout, ready)) return std::nullopt;
  } else {
    ready_.wait(lock, ready);
  }
  if (queue_.empty()) {
    closed = true;
    return std::nullopt;
  }
  Cmd cmd = std::move(queue_.front());
  queue_.pop_front();
  return cmd;
}

void CommandChannel::close_sender() {
  std::lock_guard<std::mutex> lock(mutex_);
  sender_closed_ = true;
  ready_.notify_all();
}

void CommandChannel::close_receiver() {
  std::lock_guard<std::mutex> lock(mutex_);
  receiver_closed_ = true;
  queue_.clear();
}

void Shared::command(Cmd cmd) {
  auto guard = commands.lock();
  if (!guard || !**guard) return;
  (void)(**guard)->send(std::move(cmd));
}

ClipboardSync::ClipboardSync(ClipboardBackendFactory factory)
    : shared(std::make_shared<Shared>()),
      factory_(std::make_shared<const ClipboardBackendFactory>(std::move(factory))) {
  shared->next_transfer_id.store(random_u32());
}

ClipboardSync::~ClipboardSync() { set_enabled(false); }

void ClipboardSync::set_enabled(bool on) {
  auto worker = worker_.lock();
  if (!worker) return;
  if (shared->enabled.exchange(on) == on) return;

  if (on) {
    auto channel = std::make_shared<CommandChannel>();
    channel->send(Cmd::peers_changed());
    std::shared_ptr<CommandChannel> previous;
    bool stored = false;
    if (auto commands = shared->commands.lock()) {
      previous = std::exchange(**commands, channel);
      stored = true;
    }
    if (previous) previous->close_sender();
    // Nobody can post to a channel that could not be stored: the worker takes its first
    // command and ends, as if switched off.
    struct CloseUnstored {
      CommandChannel& channel;
      bool stored;
      ~CloseUnstored() {
        if (!stored) channel.close_sender();
      }
    } close_unstored{*channel, stored};
    try {
      **worker = support::spawn("clipboard", logger(), "[CLIPBOARD]",
                                [shared = shared, factory = factory_, channel] { run(shared, *factory, channel); });
    } catch (const std::system_error& e) {
      // The service stays on without a worker; commands are discarded until it is
      // switched off and on again.
      logger()->debug("[CLIPBOARD] Could not start the worker: {}", e.what());
      channel->close_receiver();
    }
    return;
  }

  std::shared_ptr<CommandChannel> channel;
  if (auto commands = shared->commands.lock()) channel = **commands;
  if (channel) channel->request_stop();
  shared->command(Cmd::stop());
  if (auto commands = shared->commands.lock()) channel = std::exchange(**commands, nullptr);
  if (channel) channel->close_sender();
  if (auto thread = std::exchange(**worker, std::nullopt)) {
    if (thread->get_id() == std::this_thread::get_id()) {
      // Switched off from inside a peer callback: the worker ends after this command.
      thread->detach();
    } else if (thread->joinable()) {
      thread->join();
    }
  }
  if (auto transfers = shared->transfers.lock()) (*transfers)->clear();
  if (auto error = shared->error.lock()) (*error)->reset();
}

std::optional<std::string> ClipboardSync::error() {
  auto guard = shared->error.lock();
  if (!guard) return std::nullopt;
  return **guard;
}

void ClipboardSync::add_peer(std::string name, PeerSendCallback send) {
  if (auto peers = shared->peers.lock()) {
    auto& list = **peers;
    std::erase_if(list, [&](const auto& entry) { return entry.first == name; });
    list.emplace_back(std::move(name), std::move(send));
  }
  shared->command(Cmd::peers_changed());
}

void ClipboardSync::remove_peer(std::string_view name) {
  if (auto peers = shared->peers.lock()) {
    std::erase_if(**peers, [&](const auto& entry) { return entry.first == name; });
  }
  if (auto transfers = shared->transfers.lock()) {
    std::erase_if(**transfers, [&](const auto& entry) { return entry.first.first == name; });
  }
  shared->command(Cmd::peers_changed());
}

void ClipboardSync::on_chunk(std::string_view peer, std::uint32_t transfer_id, std::uint8_t kind,
                             std::uint32_t total, std::span<const std::uint8_t> data) {
  if (kind != KIND_TEXT && kind != KIND_IMAGE) return;
  if (!shared->enabled.load()) return;
  {
    auto peers = shared->peers.lock();
    if (!peers) return;
    const auto& list = **peers;
    if (std::none_of(list.begin(), list.end(), [&](const auto& entry) { return entry.first == peer; })) return;
  }
  if (total > (kind == KIND_IMAGE ? IMAGE_LIMIT : TEXT_LIMIT)) return;
  if (total == 0) {
    shared->command(Cmd::apply(Content::empty(), std::string(peer)));
    return;
  }

  std::optional<std::vector<std::uint8_t>> complete;
  {
    auto transfers = shared->transfers.lock();
    if (!transfers) return;
    auto& map = **transfers;
    TransferKey key{std::string(peer), transfer_id};
    auto& buffer = map[key];
    buffer.insert(buffer.end(), data.begin(), data.end());
    if (buffer.size() >= total) {
      complete = std::move(buffer);
      map.erase(key);
    } else {
      auto own = std::count_if(map.begin(), map.end(), [&](const auto& entry) { return entry.first.first == peer; });
      if (static_cast<std::size_t>(own) > MAX_PENDING) {
        // Keep only this peer's transfer in progress; other peers' transfers are theirs.
        std::erase_if(map, [&](const auto& entry) { return entry.first.first == peer && entry.first != key; });
      }
    }
  }
  if (!complete) return;

  std::string bytes(complete->begin(), complete->end());
  if (bytes.size() != total || (kind == KIND_TEXT && !support::utf8::is_valid(bytes))) {
    logger()->warn("[CLIPBOARD] Dropped a malformed transfer from {}", peer);
    return;
  }
  shared->command(Cmd::apply(kind == KIND_IMAGE ? Content::image(std::move(bytes)) : Content::text(std::move(bytes)),
                             std::string(peer)));
}

std::size_t ClipboardSync::pending_transfers() {
  auto transfers = shared->transfers.lock();
  if (!transfers) return 0;
  return (*transfers)->size();
}

std::size_t ClipboardSync::pending_transfers(std::string_view peer) {
  auto transfers = shared->transfers.lock();
  if (!transfers) return 0;
  const auto& map = **transfers;
  return static_cast<std::size_t>(
      std::count_if(map.begin(), map.end(), [&](const auto& entry) { return entry.first.first == peer; }));
}

}  // namespace quorbel::input::clipboard
