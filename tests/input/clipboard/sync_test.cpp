#include "input/clipboard/sync.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "fixtures/common/captured_log.hpp"
#include "fixtures/fakes/fake_clipboard.hpp"
#include "linked_sync.hpp"

using namespace std::chrono_literals;
using quorbel::input::clipboard::ClipboardChunk;
using quorbel::input::clipboard::ClipboardSync;
using quorbel::input::clipboard::Cmd;
using quorbel::input::clipboard::Content;
using quorbel::testing::CapturedLog;
using quorbel::testing::FakeClipboard;
using quorbel::testing::fake_clipboard_factory;
using quorbel::testing::Linked;
using quorbel::testing::PeerInbox;
using quorbel::testing::bytes_of;
namespace clipboard = quorbel::input::clipboard;

TEST(ClipboardSyncReassembly, Table) {
  struct Feed {
    std::string peer;
    std::uint32_t id;
    std::uint8_t kind;
    std::uint32_t total;
    std::string data;
  };
  struct Case {
    const char* name;
    std::vector<Feed> feeds;
    std::vector<Content> written;
    std::size_t pending;
    std::size_t malformed;
  };
  const std::string big(65537, 'b');
  const std::string t = "target:a";
  const Case cases[] = {
      {"three chunks complete on the third",
       {{t, 1, 0, 65537, big.substr(0, 32768)}, {t, 1, 0, 65537, big.substr(32768, 32768)}, {t, 1, 0, 65537, "b"}},
       {Content::text(big)}, 0, 0},
      {"total 0 posts empty content at once, whatever its data",
       {{"host:1", 1, 0, 1, "x"}, {t, 2, 0, 0, "ignored"}}, {Content::text("x"), Content::empty()}, 0, 0},
      {"a chunk beyond the total discards the transfer", {{t, 1, 0, 5, "abcdef"}}, {}, 0, 1},
      {"overflow on a later chunk", {{t, 1, 0, 5, "abc"}, {t, 1, 0, 5, "def"}}, {}, 0, 1},
      {"text that is not UTF-8", {{t, 1, 0, 2, "\xff\xfe"}}, {}, 0, 1},
      {"image bytes are passed on unseen", {{t, 1, 1, 2, "\xff\xfe"}}, {Content::image("\xff\xfe")}, 0, 0},
      {"text total at the limit is kept", {{t, 1, 0, clipboard::TEXT_LIMIT, "0123456789"}}, {}, 1, 0},
      {"image total at the limit is kept", {{t, 1, 1, clipboard::IMAGE_LIMIT, "0123456789"}}, {}, 1, 0},
      {"text one over the limit is dropped", {{t, 1, 0, clipboard::TEXT_LIMIT + 1, "0123456789"}}, {}, 0, 0},
      {"image one over the limit is dropped", {{t, 1, 1, clipboard::IMAGE_LIMIT + 1, "0123456789"}}, {}, 0, 0},
      {"text limit applies to a text chunk of an image transfer",
       {{t, 1, 1, clipboard::TEXT_LIMIT + 2, "ab"}, {t, 1, 0, clipboard::TEXT_LIMIT + 2, "cd"}}, {}, 1, 0},
      {"unknown kind", {{t, 1, 2, 1, "x"}}, {}, 0, 0},
      {"unknown peer", {{"host:9", 1, 0, 1, "x"}}, {}, 0, 0},
      {"peer names compare exactly", {{"Target:a", 1, 0, 1, "x"}, {"target:a ", 1, 0, 1, "y"}}, {}, 0, 0},
      {"the completing chunk's kind decides how bytes are read",
       {{t, 1, 1, 4, "ab"}, {t, 1, 0, 4, "cd"}}, {Content::text("abcd")}, 0, 0},
      {"the completing chunk's total decides completion", {{t, 1, 0, 9, "abc"}, {t, 1, 0, 5, "de"}},
       {Content::text("abcde")}, 0, 0},
      {"a transfer is keyed by peer and id",
       {{t, 5, 0, 4, "ab"}, {"host:1", 5, 0, 4, "wx"}, {t, 5, 0, 4, "cd"}, {"host:1", 5, 0, 4, "yz"}},
       {Content::text("abcd"), Content::text("wxyz")}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Linked linked;
    CapturedLog log;
    for (const auto& f : c.feeds) linked.feed(f.peer, f.id, f.kind, f.total, f.data);
    EXPECT_EQ(linked.sync->pending_transfers(), c.pending);
    linked.settle("marker");
    auto writes = linked.desktop->writes();
    writes.pop_back();
    EXPECT_EQ(writes, c.written);
    EXPECT_EQ(log.count("[CLIPBOARD] Dropped a malformed transfer from target:a"), c.malformed);
  }
}

TEST(ClipboardSyncReassembly, AtMostFourTransfersWaitPerPeer) {
  Linked linked;
  const std::string t = "target:a";
  for (std::uint32_t id = 1; id <= 3; ++id) linked.feed(t, id, 0, 10, "a");
  EXPECT_EQ(linked.sync->pending_transfers(), 3u);
  linked.feed("host:1", 4, 0, 10, "a");
  linked.feed(t, 4, 0, 10, "a");
  EXPECT_EQ(linked.sync->pending_transfers(t), 4u) << "a fourth is kept";
  // Completing one or a clear discards nothing.
  linked.feed(t, 9, 0, 0, "");
  linked.feed(t, 10, 0, 1, "z");
  EXPECT_EQ(linked.sync->pending_transfers(t), 4u);
  ASSERT_TRUE(linked.desktop->wait_last_write(Content::text("z")));
  // A fifth that does not complete leaves only itself of that peer's, and the other
  // peer's transfer stays.
  linked.feed(t, 5, 0, 10, "a");
  EXPECT_EQ(linked.sync->pending_transfers(t), 1u);
  EXPECT_EQ(linked.sync->pending_transfers("host:1"), 1u);
  // Transfer 5 goes on; transfer 1 restarts from nothing and stays incomplete.
  linked.feed(t, 5, 0, 10, "bcdefghij");
  linked.feed(t, 1, 0, 10, "bcdefghij");
  EXPECT_EQ(linked.sync->pending_transfers(t), 1u);
  linked.feed("host:1", 4, 0, 10, "BCDEFGHIJ");
  linked.settle("marker");
  auto writes = linked.desktop->writes();
  EXPECT_EQ(writes, (std::vector<Content>{Content::text("z"), Content::text("abcdefghij"), Content::text("aBCDEFGHIJ"),
                                          Content::text("marker")}));
}

TEST(ClipboardSyncReassembly, RemovedPeerLosesItsPendingTransfersOnly) {
  Linked linked;
  linked.feed("target:a", 1, 0, 10, "a");
  linked.feed("host:1", 1, 0, 10, "a");
  linked.sync->remove_peer("target:a");
  EXPECT_EQ(linked.sync->pending_transfers(), 1u);
  linked.feed("target:a", 1, 0, 10, "bcdefghij");
  EXPECT_EQ(linked.sync->pending_transfers(), 1u) << "chunks of a removed peer are dropped";
  linked.sync->remove_peer("never-added");
  EXPECT_EQ(linked.sync->pending_transfers(), 1u);
}

TEST(ClipboardSyncReassembly, NothingIsKeptWhileOff) {
  Linked linked;
  linked.feed("target:a", 1, 0, 4, "ab");
  ASSERT_EQ(linked.sync->pending_transfers(), 1u);
  linked.sync->set_enabled(false);
  EXPECT_EQ(linked.sync->pending_transfers(), 0u) << "a half-received transfer is gone";
  linked.feed("target:a", 2, 0, 4, "ab");
  linked.feed("target:a", 3, 0, 0, "");
  EXPECT_EQ(linked.sync->pending_transfers(), 0u);
  linked.sync->set_enabled(true);
  // The rest of the interrupted transfer starts a new buffer that never completes.
  linked.feed("target:a", 1, 0, 4, "cd");
  EXPECT_EQ(linked.sync->pending_transfers(), 1u);
  linked.settle("after");
  EXPECT_EQ(linked.desktop->writes(), (std::vector<Content>{Content::text("after")}));
}

TEST(ClipboardSyncLifecycle, OneWorkerNamedClipboardPerSwitchOn) {
  auto desktop = std::make_shared<FakeClipboard>();
  auto sync = std::make_shared<ClipboardSync>(fake_clipboard_factory(desktop));
  sync->set_enabled(false);
  EXPECT_EQ(desktop->opens(), 0) << "off while off does nothing";
  sync->set_enabled(true);
  sync->set_enabled(true);
  ASSERT_TRUE(desktop->wait_opens(1));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(desktop->opens(), 1);
  EXPECT_EQ(desktop->open_threads(), (std::vector<std::string>{"clipboard"}));
  EXPECT_EQ(desktop->live_backends(), 1);
  sync->set_enabled(false);
  EXPECT_EQ(desktop->live_backends(), 0) << "switching off waits for the worker";
  sync->set_enabled(true);
  ASSERT_TRUE(desktop->wait_opens(2));
  // Releasing the last handle switches the service off.
  sync.reset();
  EXPECT_EQ(desktop->live_backends(), 0);
}

TEST(ClipboardSyncLifecycle, UnavailableClipboardIsReportedUntilSwitchedOff) {
  auto desktop = std::make_shared<FakeClipboard>();
  desktop->fail_open("No clipboard on this desktop");
  auto sync = std::make_shared<ClipboardSync>(fake_clipboard_factory(desktop));
  PeerInbox peer;
  sync->add_peer("target:a", peer.callback());
  CapturedLog log;
  EXPECT_FALSE(sync->error());
  sync->set_enabled(true);
  for (int i = 0; i < 200 && !sync->error(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sync->error(), "No clipboard on this desktop");
  EXPECT_EQ(log.count("[CLIPBOARD] Sharing unavailable: No clipboard on this desktop"), 1u);

  sync->set_enabled(true);
  EXPECT_EQ(desktop->opens(), 1) << "on again does not retry";
  // Still on: chunks are reassembled, their content discarded, commands too.
  auto data = bytes_of("ab");
  sync->on_chunk("target:a", 1, 0, 4, data);
  EXPECT_EQ(sync->pending_transfers(), 1u);
  sync->on_chunk("target:a", 1, 0, 4, data);
  sync->shared->command(Cmd::check());
  EXPECT_EQ(sync->pending_transfers(), 0u);

  sync->set_enabled(false);
  EXPECT_FALSE(sync->error());
  desktop->fail_open(std::nullopt);
  sync->set_enabled(true);
  ASSERT_TRUE(desktop->wait_opens(2));
  EXPECT_TRUE(desktop->wait_reads(1)) << "the new worker looks at the clipboard";
  EXPECT_FALSE(sync->error());
}

TEST(ClipboardSyncLifecycle, PeerReplacedByNameMovesToTheEnd) {
  Linked linked;
  PeerInbox replacement;
  linked.sync->add_peer("target:a", replacement.callback());
  auto peers = linked.sync->shared->peers.snapshot_or_default();
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers[0].first, "host:1");
  EXPECT_EQ(peers[1].first, "host:marker");
  EXPECT_EQ(peers[2].first, "target:a");
  linked.desktop->copy(Content::text("new"));
  ASSERT_TRUE(replacement.wait_chunks(1));
  EXPECT_TRUE(linked.target.chunks().empty()) << "the replaced callback is not called";
}

// A lock whose holder failed never stops the service: each operation skips the step
// that needs it, and switching on and off still ends the worker.
TEST(ClipboardSyncPoisoned, EveryOperationSkipsThePoisonedStep) {
  {
    Linked linked;
    linked.sync->shared->transfers.poison_for_test();
    linked.feed("target:a", 1, 0, 4, "ab");
    EXPECT_EQ(linked.sync->pending_transfers(), 0u);
    linked.feed("target:a", 2, 0, 0, "");  // a clear needs no transfer buffer
    linked.sync->remove_peer("host:1");
    linked.feed("target:a", 3, 0, 1, "x");  // dropped: the buffer cannot be had
    linked.sync->shared->error.poison_for_test();
    EXPECT_FALSE(linked.sync->error());
    linked.sync->set_enabled(false);  // clearing transfers and error is skipped
    EXPECT_EQ(linked.desktop->live_backends(), 0);
  }
  {
    Linked linked;
    linked.sync->shared->peers.poison_for_test();
    PeerInbox late;
    linked.sync->add_peer("target:b", late.callback());
    linked.feed("target:a", 1, 0, 1, "x");
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(linked.desktop->writes().empty()) << "no peer can be confirmed: chunks are dropped";
    linked.sync->set_enabled(false);
  }
  {
    // Without a place for the command channel the worker takes its first command and
    // ends; switching off does not wait forever.
    auto desktop = std::make_shared<FakeClipboard>();
    auto sync = std::make_shared<ClipboardSync>(fake_clipboard_factory(desktop));
    sync->shared->commands.poison_for_test();
    sync->set_enabled(true);
    ASSERT_TRUE(desktop->wait_opens(1));
    for (int i = 0; i < 200 && desktop->live_backends() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(desktop->live_backends(), 0);
    sync->shared->command(Cmd::check());
    sync->set_enabled(false);
    sync->set_enabled(true);
    ASSERT_TRUE(desktop->wait_opens(2));
  }
}

// Switching off must not wait for a large transfer to creep through a slow link: the
// worker gives up between chunks once the switch-off is asked.
TEST(ClipboardSyncBounds, SwitchingOffCutsATransferShortBetweenChunks) {
  auto desktop = std::make_shared<FakeClipboard>();
  auto sync = std::make_shared<ClipboardSync>(fake_clipboard_factory(desktop));
  std::atomic<int> sent{0};
  sync->add_peer("target:slow", [&](const ClipboardChunk&) {
    ++sent;
    std::this_thread::sleep_for(100ms);  // a link that takes its time with every chunk
    return true;
  });
  sync->set_enabled(true);
  ASSERT_TRUE(desktop->wait_reads(1));
  desktop->copy(Content::text(std::string(clipboard::TEXT_LIMIT, 's')));  // 32 chunks, 3.2 s
  for (int i = 0; i < 500 && sent.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(sent.load(), 0);
  auto started = std::chrono::steady_clock::now();
  sync->set_enabled(false);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(sent.load(), 10) << "the transfer went on after the switch-off";
  EXPECT_LT(took, 1500ms);
  EXPECT_EQ(desktop->live_backends(), 0);
}

// While the worker is busy, what peers queue is bounded: only each peer's newest
// complete content waits, and repeated checks fold into one.
TEST(ClipboardSyncBounds, OnlyEachPeersNewestContentWaits) {
  // Declared before the service, so they outlive its worker.
  std::mutex gate_mutex;
  std::condition_variable gate_changed;
  bool open = false, entered = false;
  Linked linked;
  linked.sync->add_peer("target:gate", [&](const ClipboardChunk&) {
    std::unique_lock lock(gate_mutex);
    entered = true;
    gate_changed.notify_all();
    gate_changed.wait_for(lock, 10s, [&] { return open; });
    return true;
  });
  linked.desktop->copy(Content::text("local"));
  {
    std::unique_lock lock(gate_mutex);
    ASSERT_TRUE(gate_changed.wait_for(lock, 5s, [&] { return entered; })) << "the worker is sending";
  }
  for (int i = 0; i < 50; ++i) {
    auto text = fmt::format("host-{}", i);
    linked.feed("host:1", 100 + i, clipboard::KIND_TEXT, static_cast<std::uint32_t>(text.size()), text);
    linked.sync->shared->command(Cmd::check());
  }
  linked.feed("target:a", 7, clipboard::KIND_TEXT, 8, "target-a");
  std::size_t queued = 0;
  if (auto commands = linked.sync->shared->commands.lock()) queued = (**commands)->queued();
  EXPECT_LE(queued, 4u) << "one content per peer, one check, one peer change";
  {
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate_changed.notify_all();
  ASSERT_TRUE(linked.desktop->wait_last_write(Content::text("target-a")));
  EXPECT_EQ(linked.desktop->writes(), (std::vector<Content>{Content::text("host-49"), Content::text("target-a")}));
}

// One peer starting transfers it never finishes loses only its own older ones.
TEST(ClipboardSyncBounds, APeerCannotEvictAnotherPeersTransfers) {
  Linked linked;
  linked.feed("host:1", 1, 0, 10, "h");
  for (std::uint32_t id = 1; id <= 21; ++id) linked.feed("target:a", id, 0, 10, "t");
  EXPECT_EQ(linked.sync->pending_transfers("host:1"), 1u);
  EXPECT_EQ(linked.sync->pending_transfers("target:a"), 1u) << "only its newest is left";
  linked.feed("host:1", 1, 0, 10, "ost-done!");
  ASSERT_TRUE(linked.desktop->wait_last_write(Content::text("host-done!")));
}

// A worker that dies by a fault is not left looking alive: the status shows why and the
// service no longer counts it as running; switching off and on starts a new one.
TEST(ClipboardSyncLifecycle, WorkerKilledByAFaultReportsIt) {
  Linked linked;
  CapturedLog log;
  ASSERT_TRUE(linked.sync->running());
  linked.desktop->throw_on_read("injected fault");
  linked.sync->shared->command(Cmd::check());
  for (int i = 0; i < 500 && linked.sync->running(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(linked.sync->running());
  auto error = linked.sync->error();
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("injected fault"), std::string::npos) << *error;
  EXPECT_EQ(log.count("[CLIPBOARD] The clipboard worker failed: injected fault"), 1u);
  EXPECT_EQ(linked.desktop->live_backends(), 0);

  linked.desktop->throw_on_read(std::nullopt);
  linked.sync->set_enabled(false);
  EXPECT_FALSE(linked.sync->error());
  linked.sync->set_enabled(true);
  ASSERT_TRUE(linked.desktop->wait_opens(2));
  for (int i = 0; i < 500 && !linked.sync->running(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(linked.sync->running());
}
