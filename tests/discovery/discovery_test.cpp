#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery/discovery.hpp"
#include "support/text/json.hpp"

using namespace quorbel::discovery;

namespace {

std::optional<Announcement> parse(const std::string& text) {
  return parse_announcement(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string repeat(const std::string& piece, int n, const std::string& sep) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? sep : "") + piece + std::to_string(i);
  return out;
}

}  // namespace

TEST(AnnouncementFormat, FieldsByWhatTheDeviceHas) {
  const std::vector<AdvertisedReceiver> two = {{"rx-1", "Kitchen"}, {"rx-2", "rx-2"}};
  struct Case {
    const char* what;
    std::vector<AdvertisedReceiver> receivers;
    std::optional<InputCapability> input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"nothing: three fields", {}, std::nullopt, "QUORBEL:ANNOUNCE|10.0.0.5|desk"},
      {"receivers only", two, std::nullopt, "QUORBEL:ANNOUNCE|10.0.0.5|desk|rx-1=Kitchen;rx-2=rx-2"},
      {"input only: empty receivers field", {}, InputCapability{"0123456789ABCDEF", {}},
       "QUORBEL:ANNOUNCE|10.0.0.5|desk||in=0123456789ABCDEF"},
      {"input with needs", two, InputCapability{"AB", {"consent", "input"}},
       "QUORBEL:ANNOUNCE|10.0.0.5|desk|rx-1=Kitchen;rx-2=rx-2|in=AB|need=consent,input"},
      {"invalid needs are not sent",
       {},
       InputCapability{"AB", {"Consent", "has space", std::string(33, 'a'), "", "ok_1", "fine_one", std::string(32, 'z')}},
       "QUORBEL:ANNOUNCE|10.0.0.5|desk||in=AB|need=fine_one," + std::string(32, 'z')},
      {"no need survives: no field 5", {}, InputCapability{"AB", {"BAD", "x y"}}, "QUORBEL:ANNOUNCE|10.0.0.5|desk||in=AB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(format_announcement("10.0.0.5", "desk", c.receivers, c.input), c.expected);
  }
}

TEST(AnnouncementFormat, SeparatorsInsideFieldsBecomeSpaces) {
  EXPECT_EQ(format_announcement("10.0.0.5", "  my|host;x=y \t", {{"a=b", " lab|el; "}}, InputCapability{" F|F ", {}}),
            "QUORBEL:ANNOUNCE|10.0.0.5|my host x y|a b=lab el|in=F F");
  // Control characters pass the writer (the reader drops them).
  EXPECT_EQ(sanitize_field("a\x01" "b"), "a\x01" "b");
}

TEST(AnnouncementParse, RoundTripOfWhatWeWrite) {
  const std::vector<AdvertisedReceiver> receivers = {{"rx-1a2b3c4d", "Living room"}, {"rx-2", "Desk \xC3\xA9"}};
  const InputCapability input{"0123456789ABCDEF", {"consent"}};
  auto text = format_announcement("192.168.1.20", "studio", receivers, input);
  auto a = parse(text);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, (Announcement{"studio", receivers, input}));
}

TEST(AnnouncementParse, RejectedDatagrams) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"two fields", "QUORBEL:ANNOUNCE|10.0.0.5"},
      {"lower-case magic", "quorbel:announce|10.0.0.5|desk"},
      {"other magic", "HELLO|10.0.0.5|desk"},
      {"magic with a space", "QUORBEL:ANNOUNCE |10.0.0.5|desk"},
      {"empty", ""},
      {"not UTF-8", "QUORBEL:ANNOUNCE|10.0.0.5|desk\xFF"},
      {"overlong UTF-8", "QUORBEL:ANNOUNCE|10.0.0.5|\xC0\xAF"},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(parse(text).has_value());
  }
}

TEST(AnnouncementParse, FieldRules) {
  struct Case {
    const char* what;
    std::string text;
    Announcement expected;
  };
  const std::vector<Case> cases = {
      {"three fields", "QUORBEL:ANNOUNCE|x|desk", {"desk", {}, std::nullopt}},
      {"field 1 is not used", "QUORBEL:ANNOUNCE|not an address|desk", {"desk", {}, std::nullopt}},
      {"empty host name", "QUORBEL:ANNOUNCE|x|  ", {"", {}, std::nullopt}},
      {"receivers table",
       "QUORBEL:ANNOUNCE|x|h|rx-1=Kitchen;rx-2=;=Lost;plain",
       {"h", {{"rx-1", "Kitchen"}, {"rx-2", "rx-2"}}, std::nullopt}},
      {"first = splits", "QUORBEL:ANNOUNCE|x|h|a=b=c", {"h", {{"a", "b=c"}}, std::nullopt}},
      {"cleaned id and label", "QUORBEL:ANNOUNCE|x|h| r\x01x = \x7F\xC2\x85 ", {"h", {{"rx", "rx"}}, std::nullopt}},
      {"input only", "QUORBEL:ANNOUNCE|x|h||in=abc", {"h", {}, InputCapability{"ABC", {}}}},
      {"fingerprint trimmed", "QUORBEL:ANNOUNCE|x|h||in= 0a1b \t", {"h", {}, InputCapability{"0A1B", {}}}},
      {"64 digits", "QUORBEL:ANNOUNCE|x|h||in=" + std::string(64, 'f'), {"h", {}, InputCapability{std::string(64, 'F'), {}}}},
      {"65 digits: no capability, needs not read",
       "QUORBEL:ANNOUNCE|x|h||in=" + std::string(65, 'f') + "|need=input",
       {"h", {}, std::nullopt}},
      {"letter G", "QUORBEL:ANNOUNCE|x|h||in=ABCG|need=input", {"h", {}, std::nullopt}},
      {"empty fingerprint", "QUORBEL:ANNOUNCE|x|h||in=", {"h", {}, std::nullopt}},
      {"inner space", "QUORBEL:ANNOUNCE|x|h||in=AB CD", {"h", {}, std::nullopt}},
      {"wrong key", "QUORBEL:ANNOUNCE|x|h||fp=AB|need=input", {"h", {}, std::nullopt}},
      {"needs", "QUORBEL:ANNOUNCE|x|h||in=AB|need=consent,input", {"h", {}, InputCapability{"AB", {"consent", "input"}}}},
      {"bad needs skipped, untrimmed",
       "QUORBEL:ANNOUNCE|x|h||in=AB|need=input ,Consent,,ok_," + std::string(33, 'q'),
       {"h", {}, InputCapability{"AB", {"ok_"}}}},
      {"need field without key", "QUORBEL:ANNOUNCE|x|h||in=AB|input", {"h", {}, InputCapability{"AB", {}}}},
      {"seven fields read as six",
       "QUORBEL:ANNOUNCE|x|h|r=R|in=AB|need=input|extra=1",
       {"h", {{"r", "R"}}, InputCapability{"AB", {"input"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = parse(c.text);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(*a, c.expected);
  }
}

TEST(AnnouncementParse, Limits) {
  // 40 valid receivers: the first 32; skipped entries do not count towards the limit.
  auto forty = parse("QUORBEL:ANNOUNCE|x|h|;bad;=x;" + repeat("rx=", 40, ";"));
  ASSERT_TRUE(forty.has_value());
  ASSERT_EQ(forty->receivers.size(), 32u);
  EXPECT_EQ(forty->receivers.front().label, "0");
  EXPECT_EQ(forty->receivers.back().label, "31");

  auto needs = parse("QUORBEL:ANNOUNCE|x|h||in=AB|need=a,b,c,d,e,f,g,h,i,j");
  ASSERT_TRUE(needs.has_value() && needs->input.has_value());
  EXPECT_EQ(needs->input->needs, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"}));

  // Only the first 8192 bytes of a datagram are read.
  std::string big = "QUORBEL:ANNOUNCE|x|h|" + std::string(8192, 'p') + "=tail";
  auto cut = parse(big);
  ASSERT_TRUE(cut.has_value());
  EXPECT_TRUE(cut->receivers.empty());  // the "=" lies past the cut
}

TEST(CleanText, CharacterRules) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(100, 'a'), std::string(64, 'a')},
      {"ab\x01\x1F\x7F" "cd", "abcd"},                     // removed, not replaced
      {"a\xC2\x80\xC2\x9F" "b\xC2\xA0", "ab"},             // C1 controls dropped; NBSP trimmed
      {"  \t spaced \xE3\x80\x80", "spaced"},              // ideographic space is white space
      {"\xC3\xA9" + std::string(70, 'x'), "\xC3\xA9" + std::string(63, 'x')},  // characters, not bytes
      {std::string(60, '\x01') + std::string(64, 'k'), std::string(64, 'k')},  // counted after dropping
      {std::string(63, 'a') + "  b", std::string(63, 'a')},  // cut first, then trimmed
      {"", ""},
      {"\x01\x02", ""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(clean_text(in), out) << "input of " << in.size() << " bytes";
  }
}

TEST(NetworkDeviceRecord, JsonInFieldOrder) {
  NetworkDevice d{"10.0.0.7", "desk", 1700000000123ull, {{"rx-1", "Kitchen"}}, InputCapability{"AB", {"input"}}};
  EXPECT_EQ(quorbel::support::json::to_compact(quorbel::support::json::write(d)),
            R"({"ip":"10.0.0.7","hostname":"desk","last_seen":1700000000123,)"
            R"("receivers":[{"id":"rx-1","label":"Kitchen"}],"input":{"fingerprint":"AB","needs":["input"]}})");
  d.input.reset();
  EXPECT_NE(quorbel::support::json::to_compact(quorbel::support::json::write(d)).find(R"("input":null)"),
            std::string::npos);
}

TEST(DeviceTable, UpdatesAppendsCapsAndPrunes) {
  std::vector<NetworkDevice> table;
  const std::uint64_t t0 = 1'000'000;
  EXPECT_EQ(record_announcement(table, "10.0.0.1", {"one", {}, std::nullopt}, t0), Recorded::Added);
  EXPECT_EQ(record_announcement(table, "10.0.0.2", {"two", {}, std::nullopt}, t0 + 10), Recorded::Added);
  EXPECT_EQ(record_announcement(table, "10.0.0.1", {"uno", {{"r", "R"}}, InputCapability{"AB", {}}}, t0 + 20),
            Recorded::Updated);
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].hostname, "uno");  // first-heard order is kept
  EXPECT_EQ(table[0].last_seen, t0 + 20);
  EXPECT_EQ(table[0].receivers.size(), 1u);

  // Freshness: 4999 ms old is shown, 5000 ms is not; a future last_seen is age 0.
  EXPECT_EQ(fresh_devices(table, t0 + 10 + 4999).size(), 2u);
  EXPECT_EQ(fresh_devices(table, t0 + 10 + 5000).size(), 1u);
  EXPECT_EQ(fresh_devices(table, t0 - 60'000).size(), 2u);

  // Fill to 64; a 65th waits until an entry ages out and it announces again.
  for (int i = 3; i <= 64; ++i) {
    EXPECT_EQ(record_announcement(table, "10.0.1." + std::to_string(i), {"d", {}, std::nullopt}, t0 + 1000),
              Recorded::Added);
  }
  EXPECT_EQ(table.size(), 64u);
  EXPECT_EQ(record_announcement(table, "10.0.9.9", {"late", {}, std::nullopt}, t0 + 1000), Recorded::Full);
  EXPECT_EQ(record_announcement(table, "10.0.0.1", {"uno", {}, std::nullopt}, t0 + 1000), Recorded::Updated);
  // At t0+5010 device 2 (last seen t0+10) is 5000 ms old and is pruned by the next handling.
  EXPECT_EQ(record_announcement(table, "10.0.9.9", {"late", {}, std::nullopt}, t0 + 5010), Recorded::Full);
  EXPECT_EQ(table.size(), 63u);
  EXPECT_EQ(record_announcement(table, "10.0.9.9", {"late", {}, std::nullopt}, t0 + 5011), Recorded::Added);
  EXPECT_EQ(table.back().hostname, "late");
  EXPECT_EQ(table.front().ip, "10.0.0.1");
}
