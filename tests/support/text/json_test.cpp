#include "support/text/json.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace json = quorbel::support::json;

namespace {

struct Inner {
  std::string name = "n";
  bool operator==(const Inner&) const = default;
  static constexpr auto json_fields() { return std::make_tuple(json::field("name", &Inner::name)); }
};

struct Rec {
  std::string id = "default";
  std::optional<std::string> label;
  std::uint16_t port = 7;
  float volume = 1.0f;
  bool flag = true;
  std::vector<Inner> items;
  static constexpr auto json_fields() {
    return std::make_tuple(json::field("id", &Rec::id), json::field("label", &Rec::label),
                           json::field("port", &Rec::port), json::field("volume", &Rec::volume),
                           json::field("flag", &Rec::flag), json::field("items", &Rec::items));
  }
};

}  // namespace

TEST(JsonRecord, ReadingTable) {
  struct Case {
    const char* text;
    bool ok;
    const char* id;
    std::optional<std::string> label;
    std::uint16_t port;
    const char* error_part;
  };
  const Case cases[] = {
      {"{}", true, "default", std::nullopt, 7, ""},
      {R"({"id":"a","unknown":[1,{"x":2}],"port":9})", true, "a", std::nullopt, 9, ""},
      {R"({"label":null})", true, "default", std::nullopt, 7, ""},
      {R"({"label":"L"})", true, "default", std::string("L"), 7, ""},
      {R"(["b","L",10])", true, "b", std::string("L"), 10, ""},
      {R"(["b",null,10,0.5,false,[],"extra"])", false, "", std::nullopt, 0, "invalid length 7"},
      {R"({"id":"a","id":"b"})", false, "", std::nullopt, 0, "duplicate field `id`"},
      {R"({"items":[{"name":"x","name":"y"}]})", false, "", std::nullopt, 0, "duplicate field `name`"},
      {R"({"port":70000})", false, "", std::nullopt, 0, "port: invalid value: integer `70000`, expected u16"},
      {R"({"port":-1})", false, "", std::nullopt, 0, "expected u16"},
      {R"({"port":1.5})", false, "", std::nullopt, 0, "expected u16"},
      {R"({"id":3})", false, "", std::nullopt, 0, "id: invalid type: integer `3`, expected a string"},
      {R"({"id":null})", false, "", std::nullopt, 0, "expected a string"},
      {R"({"id":"a"} x)", false, "", std::nullopt, 0, ""},
      {R"({"id":)", false, "", std::nullopt, 0, ""},
      {R"("text")", false, "", std::nullopt, 0, "expected a record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = json::read_text<Rec>(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
    if (c.ok) {
      EXPECT_EQ(r->id, c.id);
      EXPECT_EQ(r->label, c.label);
      EXPECT_EQ(r->port, c.port);
    } else {
      EXPECT_FALSE(r.error().empty());
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
  }
}

TEST(JsonRecord, NothingIsClampedWhileReading) {
  auto r = json::read_text<Rec>(R"({"volume": 7.5})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->volume, 7.5f);
}

// Past the float range a number reads as an infinity; what is written for it must read
// back as the same value, or a stored record would be unreadable the next time.
TEST(JsonRecord, FloatsPastTheFloatRangeReadAsInfinityAndWriteBack) {
  constexpr float max = std::numeric_limits<float>::max();
  constexpr float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* text;
    float value;
  };
  const Case cases[] = {
      {"3.4028235e38", max},   // the largest float, as it is written
      {"3.40282356e38", max},  // below the half step: rounds to the largest float
      {"3.4028236e38", inf},
      {"-1e39", -inf},
      {"1.1111111111111111e46", inf},
      {"1e300", inf},
      {"1e-50", 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = json::read_text<Rec>(std::string(R"({"volume":)") + c.text + "}");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->volume, c.value);
    const std::string written = json::to_compact(json::write(*r));
    auto again = json::read_text<Rec>(written);
    ASSERT_TRUE(again) << written << ": " << again.error();
    EXPECT_EQ(again->volume, c.value) << written;
  }
  EXPECT_EQ(json::to_compact(json::float_value(inf)), "1e+39");
  EXPECT_EQ(json::to_compact(json::float_value(-inf)), "-1e+39");
}

TEST(JsonRecord, WritesEveryKeyInFieldOrder) {
  Rec rec;
  rec.items = {Inner{}};
  EXPECT_EQ(json::to_compact(json::write(rec)),
            R"({"id":"default","label":null,"port":7,"volume":1.0,"flag":true,"items":[{"name":"n"}]})");
  EXPECT_EQ(json::to_pretty(json::write(Inner{})), "{\n  \"name\": \"n\"\n}");
}

TEST(JsonRecord, FloatsAsShortestSingleText) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {{0.1f, "0.1"},   {1.0f, "1.0"},       {0.0f, "0.0"},      {2.0f, "2.0"},
                        {0.75f, "0.75"}, {1.2f, "1.2"},       {-3.5f, "-3.5"},    {1e-7f, "1e-07"},
                        {100.0f, "100.0"}, {0.33333334f, "0.33333334"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = json::to_compact(json::float_value(c.value));
    EXPECT_EQ(text, c.text);
    auto back = json::read_text<float>(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.value);
  }
}

TEST(JsonRecord, RoundTripKeepsValues) {
  Rec rec;
  rec.id = "tx-0a1b2c3d";
  rec.label = "Kitchen \"mic\"\n";
  rec.port = 65535;
  rec.volume = 0.3f;
  rec.flag = false;
  auto back = json::read_text<Rec>(json::to_pretty(json::write(rec)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, rec.id);
  EXPECT_EQ(back->label, rec.label);
  EXPECT_EQ(back->port, rec.port);
  EXPECT_EQ(back->volume, rec.volume);
  EXPECT_EQ(back->flag, rec.flag);
}

// A number past a double's range is an infinity of its sign, wherever it stands, and the
// rest of the document reads as it would without it. Texts that only look like such a
// number (inside strings) and numbers that merely underflow stay what they were.
TEST(JsonParse, NumbersPastTheDoubleRangeReadAsInfinity) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const std::string huge_integer(400, '9');
  struct Case {
    std::string text;
    std::string expected;  // the document as read, written compact
  };
  const Case cases[] = {
      {"1e999", "1e+309"},
      {"-1e999", "-1e+309"},
      {"[1e999,2,-1.5E+400,3]", "[1e+309,2,-1e+309,3]"},
      {R"({"x":1e999,"y":-1e999,"z":1.0})", R"({"x":1e+309,"y":-1e+309,"z":1.0})"},
      {"[" + huge_integer + ",-" + huge_integer + "]", "[1e+309,-1e+309]"},
      {"[1e308,1.7976931348623157e308]", "[1e+308,1.7976931348623157e+308]"},
      {"[1e-999,-1e-999]", "[0.0,-0.0]"},
      {R"(["1e999","a\"1e999",1e999])", R"(["1e999","a\"1e999",1e+309])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    auto parsed = json::parse_strict(c.text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(json::to_compact(*parsed), c.expected);
  }
  auto object = json::parse_strict(R"({"x":1e999,"y":-1e999})");
  ASSERT_TRUE(object);
  EXPECT_EQ((*object)["x"].get<double>(), inf);
  EXPECT_EQ((*object)["y"].get<double>(), -inf);
  // Malformed text around such a number still fails, and says where as it did.
  auto bad = json::parse_strict("[1e999 x]");
  ASSERT_FALSE(bad);
  auto same_place = json::parse_strict("[0     x]");
  ASSERT_FALSE(same_place);
  EXPECT_EQ(bad.error(), same_place.error());
  EXPECT_FALSE(json::parse_strict("[1e999-1]"));
  EXPECT_FALSE(json::parse_strict(R"({"x":1e999,"x":1})"));
}

// An infinity is written as a number that reads back as one, in the layout of the rest
// (nlohmann's own writing, which puts null there).
TEST(JsonParse, InfinitiesAreWrittenInTheSameLayoutAndReadBack) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  json::Json doc = {{"a", json::Json::array({1.5, inf, json::Json::object()})},
                    {"b", {{"x", -inf}, {"y", json::Json::array()}}},
                    {"c", "text"}};
  json::Json finite = doc;
  finite["a"][1] = 1e300;
  finite["b"]["x"] = -1e300;
  auto with_stand_ins = [](std::string text) {
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"-1e+309", "-1e+300"}, {"1e+309", "1e+300"}}) {
      for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
      }
    }
    return text;
  };
  for (const bool pretty : {false, true}) {
    SCOPED_TRACE(pretty ? "pretty" : "compact");
    const std::string written = pretty ? json::to_pretty(doc) : json::to_compact(doc);
    EXPECT_EQ(with_stand_ins(written), pretty ? json::to_pretty(finite) : json::to_compact(finite));
    auto back = json::parse_strict(written);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, doc);
  }
}
