// The clipboard worker through the service that runs it: what it sends and when, what it
// writes, and how it keeps content from echoing between devices.
#include <gtest/gtest.h>

#include <thread>

#include "fixtures/common/captured_log.hpp"
#include "fixtures/fakes/fake_clipboard.hpp"
#include "input/clipboard/sync.hpp"
#include "linked_sync.hpp"

using namespace std::chrono_literals;
using quorbel::input::clipboard::ClipboardSync;
using quorbel::input::clipboard::Cmd;
using quorbel::input::clipboard::Content;
using quorbel::testing::CapturedLog;
using quorbel::testing::FakeClipboard;
using quorbel::testing::fake_clipboard_factory;
using quorbel::testing::Linked;
using quorbel::testing::PeerInbox;
namespace clipboard = quorbel::input::clipboard;

TEST(ClipboardWorker, SendsChangesNotWhatWasThereWhenPeersLinked) {
  auto desktop = std::make_shared<FakeClipboard>();
  desktop->copy(Content::text("old"));
  auto sync = std::make_shared<ClipboardSync>(fake_clipboard_factory(desktop));
  sync->shared->next_transfer_id.store(0xFFFFFFFFu);
  sync->set_enabled(true);
  PeerInbox a, b;
  sync->add_peer("target:a", a.callback());
  ASSERT_TRUE(desktop->wait_reads(1));
  EXPECT_EQ(desktop->reads(), (std::vector<bool>{true}));
  std::string long_text(70000, 'q');
  desktop->copy(Content::text(long_text));
  ASSERT_TRUE(a.wait_chunks(3));
  auto sent = a.chunks();
  EXPECT_EQ(sent.size(), 3u);
  for (const auto& c : sent) EXPECT_EQ(c.transfer_id, 0xFFFFFFFFu);
  EXPECT_EQ(a.contents(), (std::vector<Content>{Content::text(long_text)}));

  // A second peer gets nothing of what is already there; the next change goes to both,
  // under the next transfer id (wrapped).
  sync->add_peer("host:2", b.callback());
  desktop->copy(Content::text("next"));
  ASSERT_TRUE(b.wait_chunks(1));
  ASSERT_TRUE(a.wait_chunks(4));
  EXPECT_EQ(b.contents(), (std::vector<Content>{Content::text("next")}));
  EXPECT_EQ(a.chunks().back().transfer_id, 0u);
  sync->set_enabled(false);
}

TEST(ClipboardWorker, AppliedContentGoesOnToOtherPeersWithoutEcho) {
  Linked linked;
  linked.feed("target:a", 1, 0, 5, "hello");
  ASSERT_TRUE(linked.desktop->wait_writes(1));
  ASSERT_TRUE(linked.host.wait_chunks(1));
  EXPECT_EQ(linked.host.contents(), (std::vector<Content>{Content::text("hello")}));
  // Let a few polls read it back: nothing more is sent to anyone.
  auto reads = linked.desktop->reads().size();
  ASSERT_TRUE(linked.desktop->wait_reads(reads + 2, 20s));
  EXPECT_TRUE(linked.target.chunks().empty());
  EXPECT_EQ(linked.host.chunks().size(), 1u);

  // The same content again is not written again.
  linked.feed("host:1", 1, 0, 5, "hello");
  linked.settle("m");
  EXPECT_EQ(linked.desktop->writes(), (std::vector<Content>{Content::text("hello"), Content::text("m")}));
}

TEST(ClipboardWorker, ClearFromAPeerRemovesOnlyPeerContent) {
  Linked linked;
  linked.desktop->copy(Content::text("mine"));
  ASSERT_TRUE(linked.target.wait_chunks(1));
  linked.feed("target:a", 1, 0, 0, "");
  linked.settle("from-peer");  // also writes "from-peer" from host:marker
  EXPECT_EQ(linked.desktop->writes(), (std::vector<Content>{Content::text("from-peer")}))
      << "locally copied content is not cleared";
  linked.feed("target:a", 2, 0, 0, "");
  ASSERT_TRUE(linked.desktop->wait_writes(2));
  EXPECT_EQ(linked.desktop->writes().back(), Content::empty());
  EXPECT_EQ(linked.desktop->content(), Content::empty());
}

TEST(ClipboardWorker, LocalClearIsSentOnlyAfterSharedContent) {
  Linked linked;
  // Only a rich read sees an empty clipboard; with a watch every changed look is rich.
  linked.desktop->set_watch(true);
  linked.desktop->copy(Content::text("shared"));
  ASSERT_TRUE(linked.target.wait_chunks(1));
  linked.desktop->copy(Content::empty());
  ASSERT_TRUE(linked.target.wait_chunks(2));
  EXPECT_EQ(linked.target.contents(), (std::vector<Content>{Content::text("shared"), Content::empty()}));
}

// A read that fails once (an owner slow to answer its first request) is tried again at
// the next look: the change it missed is not taken as seen, although the change token
// has not moved since.
TEST(ClipboardWorker, AFailedReadIsTriedAgainAtTheNextLook) {
  Linked linked;
  linked.desktop->set_watch(true);
  linked.desktop->fail_reads("the program holding the clipboard did not answer");
  linked.desktop->copy(Content::text("copied once"));
  // A read that began after the copy, and failed.
  const auto reads = linked.desktop->reads().size();
  ASSERT_TRUE(linked.desktop->wait_reads(reads + 1)) << "the change was never read";
  linked.desktop->fail_reads(std::nullopt);
  ASSERT_TRUE(linked.target.wait_chunks(1, clipboard::POLL_INTERVAL * 4))
      << "nothing was sent after the failed read";
  EXPECT_EQ(linked.target.contents(), (std::vector<Content>{Content::text("copied once")}));
}

TEST(ClipboardWorker, ImagesWithoutAWatchWaitForACheck) {
  auto desktop = std::make_shared<FakeClipboard>();
  auto sync = std::make_shared<ClipboardSync>(fake_clipboard_factory(desktop));
  sync->set_enabled(true);
  ASSERT_TRUE(desktop->wait_opens(1));
  sync->shared->command(Cmd::check());
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(desktop->reads().empty()) << "no peers: a check is ignored";

  PeerInbox peer;
  sync->add_peer("target:a", peer.callback());
  ASSERT_TRUE(desktop->wait_reads(1));
  desktop->copy(Content::image("PNGDATA"));
  ASSERT_TRUE(desktop->wait_reads(3));  // plain polls see no text
  EXPECT_TRUE(peer.chunks().empty());
  sync->shared->command(Cmd::check());
  ASSERT_TRUE(peer.wait_chunks(1));
  EXPECT_EQ(peer.contents(), (std::vector<Content>{Content::image("PNGDATA")}));
  sync->set_enabled(false);
}

TEST(ClipboardWorker, OversizedContentIsNotShared) {
  Linked linked;
  CapturedLog log;
  linked.desktop->copy(Content::text(std::string(clipboard::TEXT_LIMIT + 1, 't')));
  for (int i = 0; i < 300 && log.count("[CLIPBOARD] Not sharing") == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(log.count("[CLIPBOARD] Not sharing 1048577 bytes of text (limit 1024 KiB)"), 1u);
  EXPECT_TRUE(linked.target.chunks().empty());
}

TEST(ClipboardWorker, RefusingPeerGetsNoFurtherChunksOfThatTransfer) {
  Linked linked;
  linked.target.refuse();
  linked.desktop->copy(Content::text(std::string(70000, 'r')));
  ASSERT_TRUE(linked.host.wait_chunks(3));
  EXPECT_EQ(linked.target.chunks().size(), 1u);
}
