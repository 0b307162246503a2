#include "input/clipboard/worker.hpp"

#include "i18n/i18n.hpp"
#include "support/log.hpp"

namespace quorbel::input::clipboard {
namespace {

const support::log::Logger& logger() {
  static const auto logger = support::log::get("quorbel_lib::input::clipboard");
  return logger;
}

// The worker's memory of what the clipboard holds, for echo suppression.
struct LastHash {
  bool read = false;                 // false: nothing read since the peers appeared
  std::optional<std::uint64_t> hash;  // none: the clipboard was empty
};

class Worker {
 public:
  Worker(std::unique_ptr<ClipboardBackend> backend, std::shared_ptr<Shared> shared, CommandChannel& channel)
      : backend_(std::move(backend)), shared_(std::move(shared)), channel_(channel) {}

  // Serves the channel until Stop or until it closes.
  void serve() {
    auto& channel = channel_;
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
    auto read = backend_->read(rich || token.has_value());
    if (!read) {
      // The change stays unseen, so the next check reads again (a slow owner's first
      // answer, a program that held the clipboard a moment too long).
      logger()->debug("[CLIPBOARD] Can't read the clipboard: {}", read.error());
      return;
    }
    last_token_ = token;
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
        // Switching off waits for this thread: give up between chunks rather than after
        // the whole transfer has crept through a slow link.
        if (channel_.stop_requested()) return;
        if (!send(chunk)) break;
      }
      logger()->debug("[CLIPBOARD] Sent {} to {}", description, name);
    }
  }

  std::unique_ptr<ClipboardBackend> backend_;
  std::shared_ptr<Shared> shared_;
  CommandChannel& channel_;
  std::optional<std::uint64_t> last_token_;
  LastHash last_hash_;
  bool content_shared_ = false;
  bool content_applied_ = false;
  std::optional<std::chrono::system_clock::time_point> peers_since_;
  bool active_ = false;
};

}  // namespace

void run(const std::shared_ptr<Shared>& shared, const ClipboardBackendFactory& factory,
         const std::shared_ptr<CommandChannel>& channel) {
  // Whatever ends the worker, later commands are discarded rather than queued forever,
  // and the service no longer counts it as running.
  struct OnExit {
    Shared& shared;
    CommandChannel& channel;
    ~OnExit() {
      channel.close_receiver();
      shared.running.store(false);
    }
  } on_exit{*shared, *channel};
  shared->running.store(true);

  try {
    auto backend = factory();
    if (!backend) {
      logger()->warn("[CLIPBOARD] Sharing unavailable: {}", backend.error());
      if (auto guard = shared->error.lock()) **guard = backend.error();
      return;
    }
    // A read that waits for a slow program gives up once switching off asked to stop.
    (*backend)->set_stop_check([&channel = *channel] { return channel.stop_requested(); });
    Worker worker(std::move(*backend), shared, *channel);
    worker.serve();
  } catch (const std::exception& e) {
    // A fault here is a bug; the user must still see that sharing has stopped, where
    // the status already shows why the clipboard is unavailable.
    logger()->error("[CLIPBOARD] The clipboard worker failed: {}", e.what());
    if (auto guard = shared->error.lock()) {
      **guard = i18n::tr(fmt::format("Clipboard sharing stopped after an internal error: {}", e.what()),
                         fmt::format("O compartilhamento da área de transferência parou após um erro interno: {}",
                                     e.what()));
    }
  }
}

}  // namespace quorbel::input::clipboard
