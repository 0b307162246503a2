// The control link's keep-alive on a poor link: links set up by the real handshake
// between two namespaces, through a relay that drops a share of the packets each way.
// Once the sender-information frame is through, a control link carries nothing but the
// keep-alive probes and their answers, so what is tested here is the probing alone: it
// must hold a link that loses packets, and still give up a peer that vanished.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/link/control_link.hpp"
#include "audio/link/handshake.hpp"
#include "fixtures/common/captured_log.hpp"
#include "fixtures/common/eventually.hpp"
#include "fixtures/env/lossy_link.hpp"

using namespace quorbel::audio;
namespace net = quorbel::support::net;
using namespace std::chrono_literals;
using quorbel::testing::CapturedLog;
using quorbel::testing::LossyLink;
using Clock = std::chrono::steady_clock;

namespace {

const std::string RECEIVER_ID = "rx-lossy";

struct LinkEnds {
  net::TcpStream sender;
  net::TcpStream receiver;
};

// `count` sessions from host 1 (sender) to host 0 (receiver) through the real handshake,
// each with its sender-information frame read, while the link still loses nothing.
std::vector<LinkEnds> sessions_over(const LossyLink& link, int count) {
  std::vector<LinkEnds> out;
  std::vector<net::TcpStream> accepted;
  auto listener = std::async(std::launch::async, [&] {
    link.enter(0);
    auto bound = net::TcpListener::bind(*net::SocketAddr::parse_ip(LossyLink::ip(0), HANDSHAKE_TCP_PORT));
    if (!bound) return;
    for (int i = 0; i < count; ++i) {
      auto stream = bound->accept(5s);
      if (!stream || !*stream) return;
      auto session = accept_handshake(std::move(**stream), {}, {RECEIVER_ID});
      if (!session) return;
      if (!read_sender_info(session->stream, session->cipher)) return;
      accepted.push_back(std::move(session->stream));
    }
  });
  std::vector<SenderSession> dialled;
  link.spawn_in(1, [&] {
        for (int i = 0; i < count; ++i) {
          std::optional<SenderSession> session;
          // The listener may not be bound yet.
          quorbel::testing::eventually([&] {
            auto r = try_handshake(LossyLink::ip(0), RECEIVER_ID);
            if (r) session.emplace(std::move(*r));
            return session.has_value();
          });
          if (!session) return;
          if (!send_sender_info(session->stream, session->cipher, {"tx-0000000" + std::to_string(i % 10), "Mic"})) return;
          dialled.push_back(std::move(*session));
        }
      }).join();
  listener.get();
  for (std::size_t i = 0; i < dialled.size() && i < accepted.size(); ++i) {
    out.push_back({std::move(dialled[i].stream), std::move(accepted[i])});
  }
  return out;
}

// Watches one end of a control link on a thread of its own, noting when the watch ended.
struct Watch {
  std::atomic<bool> stop{false}, running{true};
  std::future<bool> ended;
  std::atomic<Clock::rep> ended_at{0};

  explicit Watch(net::TcpStream stream) {
    ended = std::async(std::launch::async, [this, s = std::move(stream)]() mutable {
      bool peer_ended = watch_control_link(std::move(s), stop, running);
      ended_at = Clock::now().time_since_epoch().count();
      return peer_ended;
    });
  }
  // A test that failed half way does not wait for the link to end by itself.
  ~Watch() { stop = true; }
  bool done() const { return ended.wait_for(0s) == std::future_status::ready; }
  Clock::duration since(Clock::time_point start) const {
    return Clock::time_point(Clock::duration(ended_at.load())) - start;
  }
};

}  // namespace

// 36 sessions for 100 s at each loss are an hour of streaming at 10 % and one at 20 %.
// With the probing of old (3 probes 2 s apart) a session lasted about 7 minutes at 10 %
// and about a minute at 20 %, so this loses several at 10 % and nearly all at 20 %.
TEST(LossyControlLink, KeepAliveHoldsSessionsThroughLoss) {
  constexpr int SESSIONS = 36;
  constexpr auto SOAK = 100s;
  const double losses[] = {0.10, 0.20};

  std::vector<std::unique_ptr<LossyLink>> links;
  for (std::size_t i = 0; i < std::size(losses); ++i) {
    auto link = LossyLink::create();
    if (!link) GTEST_SKIP() << link.error();
    links.push_back(std::move(*link));
  }
  std::vector<std::vector<std::unique_ptr<Watch>>> watches(std::size(losses));
  for (std::size_t i = 0; i < std::size(losses); ++i) {
    auto ends = sessions_over(*links[i], SESSIONS);
    ASSERT_EQ(ends.size(), static_cast<std::size_t>(SESSIONS)) << "sessions were not set up over the clean link";
    for (auto& e : ends) {
      watches[i].push_back(std::make_unique<Watch>(std::move(e.sender)));
      watches[i].push_back(std::make_unique<Watch>(std::move(e.receiver)));
    }
  }
  std::vector<std::array<LossyLink::Counts, 2>> before(std::size(losses));
  for (std::size_t i = 0; i < std::size(losses); ++i) before[i] = {links[i]->counts(0), links[i]->counts(1)};
  const auto start = Clock::now();
  for (std::size_t i = 0; i < std::size(losses); ++i) {
    links[i]->set_loss(losses[i]);
    links[i]->set_delay(30ms, 10ms);  // a busy radio link
  }
  std::this_thread::sleep_for(SOAK);

  for (std::size_t i = 0; i < std::size(losses); ++i) {
    // A session is lost when either end gives up: the other end then learns it from the
    // reset, or gives up in turn. Streaming time counts up to the first give-up.
    int lost = 0;
    double streamed = 0;
    std::string when;
    for (std::size_t s = 0; s < watches[i].size(); s += 2) {
      double ended = std::chrono::duration<double>(SOAK).count();
      for (std::size_t e = s; e < s + 2; ++e) {
        const auto& w = *watches[i][e];
        if (w.done()) ended = std::min(ended, std::chrono::duration<double>(w.since(start)).count());
      }
      streamed += ended;
      if (ended < std::chrono::duration<double>(SOAK).count()) {
        ++lost;
        when += " " + std::to_string(static_cast<int>(ended)) + " s";
      }
    }
    std::printf("%.0f %% loss: %d of %d sessions lost in %.0f s of streaming%s\n", losses[i] * 100, lost, SESSIONS,
                streamed, lost ? (", one per " + std::to_string(static_cast<int>(streamed / lost)) + " s").c_str() : "");
    EXPECT_EQ(lost, 0) << lost << " of " << SESSIONS << " sessions at " << losses[i] * 100
                       << " % loss were given up, after" << when;
    // The relay really lost that share of what was sent while the sessions were watched.
    for (int from = 0; from < 2; ++from) {
      auto c = links[i]->counts(from);
      c.passed -= before[i][from].passed;
      c.dropped -= before[i][from].dropped;
      const double total = static_cast<double>(c.passed + c.dropped);
      std::printf("%.0f %% loss, from host %d: %llu packets passed, %llu dropped\n", losses[i] * 100, from,
                  static_cast<unsigned long long>(c.passed), static_cast<unsigned long long>(c.dropped));
      EXPECT_GT(total, SESSIONS * 20.0) << "too few packets crossed the link for the probing to be tested";
      EXPECT_NEAR(static_cast<double>(c.dropped) / total, losses[i], 0.04);
    }
  }
  for (auto& per_loss : watches) {
    for (auto& w : per_loss) w->stop = true;
    for (auto& w : per_loss) {
      ASSERT_EQ(w->ended.wait_for(5s), std::future_status::ready);
      w->ended.get();
    }
  }
}

// A peer that vanishes leaves its link silent: an idle link is given up by the probes,
// and one with data in flight, where no probe is sent, by the limit on unacknowledged data
// (without it the system retries for about 15 minutes). Both within 30 s of the last
// answer; both rows run side by side.
TEST(LossyControlLink, VanishedPeerIsNoticedWithinTheBound) {
  auto made = LossyLink::create();
  if (!made) GTEST_SKIP() << made.error();
  auto& link = **made;
  CapturedLog log("quorbel_lib::audio::crypto=debug");
  struct Row {
    const char* name;
    bool data_in_flight;
  };
  const Row rows[] = {{"idle link", false}, {"data in flight", true}};
  auto ends = sessions_over(link, static_cast<int>(std::size(rows)));
  ASSERT_EQ(ends.size(), std::size(rows));

  link.set_loss(1.0);
  const auto start = Clock::now();
  std::vector<std::unique_ptr<Watch>> sender_watches, receiver_watches;
  for (std::size_t r = 0; r < std::size(rows); ++r) {
    if (rows[r].data_in_flight) {
      const std::uint8_t bytes[] = {1, 2, 3};
      ASSERT_TRUE(ends[r].sender.write_all(bytes, 1s));
    }
    sender_watches.push_back(std::make_unique<Watch>(std::move(ends[r].sender)));
    receiver_watches.push_back(std::make_unique<Watch>(std::move(ends[r].receiver)));
  }
  for (std::size_t r = 0; r < std::size(rows); ++r) {
    SCOPED_TRACE(rows[r].name);
    for (auto* w : {sender_watches[r].get(), receiver_watches[r].get()}) {
      // The bound only catches a hang; the time the link took is checked below.
      ASSERT_EQ(w->ended.wait_for(90s), std::future_status::ready) << "the vanished peer was never noticed";
      EXPECT_TRUE(w->ended.get());
      const double took = std::chrono::duration<double>(w->since(start)).count();
      std::printf("%s: given up after %.1f s\n", rows[r].name, took);
      EXPECT_LE(took, 36.0) << "the vanished peer was noticed late";
    }
  }
  EXPECT_TRUE(log.has("[HANDSHAKE] Control link error: Connection timed out (os error 110) (TimedOut)"));
}
