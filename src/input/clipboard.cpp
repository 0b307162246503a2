#include "input/clipboard.hpp"

#include <sodium.h>

#include <random>
#include <system_error>

#include "support/log.hpp"
#include "support/thread.hpp"
#include "support/utf8.hpp"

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

// The worker's memory of what the clipboard holds, for echo suppression.
struct LastHash {
  bool read = false;                 // false: nothing read since the peers appeared
  std::optional<std::uint64_t> hash;  // none: the clipboard was empty
};

class Worker {
 public:
  Worker(std::unique_ptr<ClipboardBackend> backend, std::shared_ptr<Shared> shared)
      : backend_(std::move(backend)), shared_(std::move(shared)) {}

  // Serves the channel until Stop or until it closes.
  void serve(CommandChannel& channel) {
    for (;;) {
      bool closed = false;
      auto timeout = active_ ? std::optional(POLL_INTERVAL) : std::nullopt;
      auto cmd = channel.receive(timeout, closed);
      if (closed) return;
      if (!cmd) {
        check(false);
        continue;
      }
      switch (cmd->kind) {
        case Cmd::Kind::Check:
          if (active_) check(true);
          break;
        case Cmd::Kind::PeersChanged: peers_changed(); break;
        case Cmd::Kind::Apply: apply(cmd->content, cmd->peer); break;
        case Cmd::Kind::Stop: return;
      }
    }
  }

 private:
  PeerList peers() {
    auto guard = shared_->peers.lock();
    if (!guard) return {};
    return **guard;
  }

  void peers_changed() {
    bool any = false;
    {
      auto guard = shared_->peers.lock();
      any = guard && !(*guard)->empty();
    }
    if (!any) {
      active_ = false;
    } else if (!active_) {
      last_hash_ = LastHash{};
      peers_since_ = std::chrono::system_clock::now();
      check(true);
      active_ = true;
    }
  }

  void check(bool rich) {
    auto token = backend_->change_token();
    if (!rich && token && last_token_ && *token == *last_token_) return;
    last_token_ = token;
    auto read = backend_->read(rich || token.has_value());
    if (!read) {
      logger()->debug("[CLIPBOARD] Can't read the clipboard: {}", read.error());
      return;
    }
    if (!*read) return;  // the image written here last
    const Content& content = **read;
    if (content.size() > content.limit()) {
      logger()->info("[CLIPBOARD] Not sharing {} (limit {} KiB)", content.describe(), content.limit() / 1024);
      return;
    }
    auto h = content.hash();
    if (!last_hash_.read) {
      last_hash_ = LastHash{true, h};
      content_shared_ = false;
      content_applied_ = false;
      if (h) {
        // Content already there when the peers appeared is sent only when it is known
        // to have been copied since.
        auto copied = backend_->copied_at();
        if (copied && peers_since_ && *copied >= *peers_since_) {
          content_shared_ = true;
          broadcast(content, std::nullopt);
        }
      }
      return;
    }
    if (h) {
      if (last_hash_.hash == h) return;
      last_hash_.hash = h;
      content_shared_ = true;
      content_applied_ = false;
      broadcast(content, std::nullopt);
      return;
    }
    if (!last_hash_.hash) return;
    last_hash_.hash.reset();
    content_applied_ = false;
    // A clear goes on only when what it removed had been shared.
    if (content_shared_) broadcast(Content::empty(), std::nullopt);
  }

  void apply(const Content& content, const std::string& peer) {
    auto h = content.hash();
    bool write = false;
    if (h) {
      write = !last_hash_.read || !last_hash_.hash || *last_hash_.hash != *h;
    } else {
      // A clear removes only content that a peer wrote here.
      write = last_hash_.read && last_hash_.hash && content_applied_;
    }
    if (!write) return;
    auto written = backend_->write(content);
    if (!written) {
      logger()->warn("[CLIPBOARD] Can't set the clipboard: {}", written.error());
      return;
    }
    last_token_ = backend_->change_token();
    last_hash_ = LastHash{true, h};
    content_shared_ = true;
    content_applied_ = true;
    logger()->info("[CLIPBOARD] Got {} from {}", content.describe(), peer);
    broadcast(content, peer);
  }

  void broadcast(const Content& content, const std::optional<std::string>& leave_out) {
    auto list = peers();
    std::uint32_t id = shared_->next_transfer_id.fetch_add(1);
    auto messages = chunks(content, id);
    auto description = content.describe();
    for (const auto& [name, send] : list) {
      if (leave_out && name == *leave_out) continue;
      for (const auto& chunk : messages) {
        if (!send(chunk)) break;
      }
      logger()->debug("[CLIPBOARD] Sent {} to {}", description, name);
    }
  }

  std::unique_ptr<ClipboardBackend> backend_;
  std::shared_ptr<Shared> shared_;
  std::optional<std::uint64_t> last_token_;
  LastHash last_hash_;
  bool content_shared_ = false;
  bool content_applied_ = false;
  std::optional<std::chrono::system_clock::time_point> peers_since_;
  bool active_ = false;
};

}  // namespace

std::optional<std::uint64_t> Content::hash() const {
  if (kind == Kind::Empty || bytes.empty()) return std::nullopt;
  if (sodium_init() < 0) return std::nullopt;
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, sizeof(std::uint64_t));
  unsigned char prefix[9];
  prefix[0] = kind == Kind::Image ? 1 : 0;
  std::uint64_t length = bytes.size();
  for (int i = 0; i < 8; ++i) prefix[1 + i] = static_cast<unsigned char>(length >> (8 * i));
  crypto_generichash_update(&state, prefix, sizeof prefix);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  unsigned char out[sizeof(std::uint64_t)];
  crypto_generichash_final(&state, out, sizeof out);
  std::uint64_t h = 0;
  for (int i = 0; i < 8; ++i) h |= static_cast<std::uint64_t>(out[i]) << (8 * i);
  return h;
}

std::string Content::describe() const {
  switch (kind) {
    case Kind::Text: return fmt::format("{} bytes of text", bytes.size());
    case Kind::Image: return fmt::format("a {} KiB image", bytes.size() / 1024);
    case Kind::Empty: break;
  }
  return "an empty clipboard";
}

std::vector<ClipboardChunk> chunks(const Content& content, std::uint32_t transfer_id) {
  std::vector<ClipboardChunk> out;
  const auto total = static_cast<std::uint32_t>(content.size());
  if (content.size() == 0) {
    out.push_back(ClipboardChunk{transfer_id, content.wire_kind(), 0, {}});
    return out;
  }
  const auto* data = reinterpret_cast<const std::uint8_t*>(content.bytes.data());
  for (std::size_t offset = 0; offset < content.size(); offset += CHUNK_DATA) {
    std::size_t n = std::min(CHUNK_DATA, content.size() - offset);
    out.push_back(ClipboardChunk{transfer_id, content.wire_kind(), total, {data + offset, data + offset + n}});
  }
  return out;
}

bool CommandChannel::send(Cmd cmd) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (receiver_closed_ || sender_closed_) return false;
  queue_.push_back(std::move(cmd));
  ready_.notify_one();
  return true;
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

void run(const std::shared_ptr<Shared>& shared, const ClipboardBackendFactory& factory,
         const std::shared_ptr<CommandChannel>& channel) {
  // Whatever ends the worker, later commands are discarded rather than queued forever.
  struct CloseOnExit {
    CommandChannel& channel;
    ~CloseOnExit() { channel.close_receiver(); }
  } close_on_exit{*channel};

  auto backend = factory();
  if (!backend) {
    logger()->warn("[CLIPBOARD] Sharing unavailable: {}", backend.error());
    if (auto guard = shared->error.lock()) **guard = backend.error();
    return;
  }
  Worker worker(std::move(*backend), shared);
  worker.serve(*channel);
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

  shared->command(Cmd::stop());
  std::shared_ptr<CommandChannel> channel;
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
    } else if (map.size() > MAX_PENDING) {
      // Keep only the transfer in progress: at most MAX_PENDING ever wait.
      std::erase_if(map, [&](const auto& entry) { return entry.first != key; });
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

}  // namespace quorbel::input::clipboard
