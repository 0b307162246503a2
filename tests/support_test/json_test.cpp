#include "support/json.hpp"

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
