// Layout detection over a table of sources (environment, COSMIC and KDE files, gsettings,
// localectl, the keyboard file) with their cut and trim rules; chords on the real xkb
// data of two layouts; typing through a recording key operation.

#include "input/common/keymap.hpp"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include <fstream>
#include <map>
#include <memory>

#include "fixtures/common/captured_log.hpp"
#include "fixtures/common/temp_dir.hpp"

namespace quorbel::testing {
namespace {

namespace keymap = input::keymap;
using keymap::Chord;
using keymap::KeyLookup;
using keymap::Layout;

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// One machine's worth of sources: a configuration directory, program outputs and a
// keyboard file, all in a temporary directory.
struct Machine {
  TempDir dir{"quorbel-keymap"};
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> outputs;  // by program name; absent: cannot start
  std::vector<std::string> ran;

  std::filesystem::path config() const { return dir / "config"; }
  void cosmic(const std::string& text) {
    write_file(config() / "cosmic" / "com.system76.CosmicComp" / "v1" / "xkb_config", text);
  }
  void kde(const std::string& text) { write_file(config() / "kxkbrc", text); }
  void keyboard(const std::string& text) { write_file(dir / "keyboard", text); }

  keymap::LayoutSources sources() {
    keymap::LayoutSources s;
    s.env = [this](const char* name) -> std::optional<std::string> {
      auto found = env.find(name);
      if (found == env.end()) return std::nullopt;
      return found->second;
    };
    s.run = [this](const std::vector<std::string>& argv) -> std::expected<std::string, std::string> {
      std::string line;
      for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
      ran.push_back(line);
      auto found = outputs.find(argv.at(0));
      if (found == outputs.end()) return std::unexpected(std::string("No such file or directory"));
      return found->second;
    };
    s.keyboard_file = dir / "keyboard";
    return s;
  }
};

struct DetectCase {
  const char* what;
  std::function<void(Machine&)> setup;
  Layout expected;
};

TEST(KeymapDetect, SourcesInOrderWithTheirCutAndTrimRules) {
  auto with_config = [](Machine& m) { m.env["XDG_CONFIG_HOME"] = m.config().string(); };
  const std::vector<DetectCase> cases = {
      {"environment list and variant with a comma",
       [](Machine& m) {
         m.env["XKB_DEFAULT_LAYOUT"] = "de,us";
         m.env["XKB_DEFAULT_VARIANT"] = "nodeadkeys,";
       },
       {"de", "nodeadkeys"}},
      {"environment trimmed, variant not UTF-8",
       [](Machine& m) {
         m.env["XKB_DEFAULT_LAYOUT"] = " fr ";
         m.env["XKB_DEFAULT_VARIANT"] = "\xff";
       },
       {"fr", ""}},
      {"empty environment value falls through to the files",
       [&](Machine& m) {
         m.env["XKB_DEFAULT_LAYOUT"] = "";
         with_config(m);
         m.kde("[Layout]\nLayoutList=ch\n");
       },
       {"ch", ""}},
      {"environment not UTF-8 is ignored",
       [](Machine& m) {
         m.env["XKB_DEFAULT_LAYOUT"] = "\xc3";
         m.keyboard("XKBLAYOUT=pl\n");
       },
       {"pl", ""}},
      {"COSMIC quoted values",
       [&](Machine& m) {
         with_config(m);
         m.cosmic("(\n    rules: \"\",\n    layout:  \"fr\",\n    variant: \"\",\n)\n");
       },
       {"fr", ""}},
      {"COSMIC empty layout skips the file",
       [&](Machine& m) {
         with_config(m);
         m.cosmic("(layout: \"\", variant: \"x\")");
         m.kde("LayoutList = se , us\nVariantList= nodeadkeys\n");
       },
       {"se", "nodeadkeys"}},
      {"COSMIC layout without a closing quote skips the file",
       [&](Machine& m) {
         with_config(m);
         m.cosmic("(layout: \"fr");
         m.keyboard("XKBLAYOUT=it\n");
       },
       {"it", ""}},
      {"KDE from HOME/.config, CRLF lines, first match wins",
       [](Machine& m) {
         m.env["HOME"] = m.dir.path().string();
         write_file(m.dir / ".config" / "kxkbrc",
                    "[Layout]\r\nDisplayNames=\r\nLayoutList=br,us\r\nLayoutList=xx\r\nVariantList=abnt2\r\n");
       },
       {"br", "abnt2"}},
      {"XDG_CONFIG_HOME wins over HOME",
       [](Machine& m) {
         m.env["HOME"] = m.dir.path().string();
         m.env["XDG_CONFIG_HOME"] = m.config().string();
         write_file(m.dir / ".config" / "kxkbrc", "LayoutList=no\n");
         m.keyboard("XKBLAYOUT=fi\n");
       },
       {"fi", ""}},
      {"gsettings: first xkb source with its variant",
       [](Machine& m) {
         m.outputs["gsettings"] = "[('xkb', 'de+nodeadkeys'), ('xkb', 'us')]\n";
       },
       {"de", "nodeadkeys"}},
      {"gsettings: an ibus source first",
       [](Machine& m) { m.outputs["gsettings"] = "[('ibus', 'mozc-jp'), ('xkb', 'jp')]\n"; },
       {"jp", ""}},
      {"gsettings: empty list, then localectl",
       [](Machine& m) {
         m.outputs["gsettings"] = "@a(ss) []\n";
         m.outputs["localectl"] =
             "   System Locale: LANG=en_US.UTF-8\n       X11 Layout: gb,us\n      X11 Variant: extd\n";
       },
       {"gb", "extd"}},
      {"keyboard file with a Latin-1 comment",
       [](Machine& m) { m.keyboard("# Configura\xe7\xe3o do teclado\nXKBMODEL=\"abnt2\"\nXKBLAYOUT=\"br\"\n"); },
       {"br", ""}},
      {"localectl without a layout line, then the keyboard file",
       [](Machine& m) {
         m.outputs["localectl"] = "   System Locale: LANG=C\n";
         m.keyboard("# comment\nXKBMODEL=\"pc105\"\nXKBLAYOUT=\"us,ru\"\nXKBVARIANT=\"\"\n");
       },
       {"us", ""}},
      {"keyboard file variant",
       [](Machine& m) { m.keyboard("  XKBLAYOUT=\"de\"\n  XKBVARIANT=\"nodeadkeys\"\n"); },
       {"de", "nodeadkeys"}},
      {"nothing anywhere", [](Machine&) {}, {"us", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Machine m;
    c.setup(m);
    EXPECT_EQ(keymap::detect_layout(m.sources()), c.expected);
  }
}

TEST(KeymapDetect, ProgramsRunWithTheirArgumentsOnlyWhenEarlierSourcesGiveNothing) {
  Machine m;
  keymap::detect_layout(m.sources());
  EXPECT_EQ(m.ran, (std::vector<std::string>{"gsettings get org.gnome.desktop.input-sources sources",
                                             "localectl status"}));
  Machine early;
  early.env["XKB_DEFAULT_LAYOUT"] = "us";
  keymap::detect_layout(early.sources());
  EXPECT_TRUE(early.ran.empty());
}

TEST(KeymapValues, QuotedAndIniValues) {
  EXPECT_EQ(keymap::quoted_value("a layout: \"x\"", "layout"), "x");
  EXPECT_EQ(keymap::quoted_value("xlayout:\t\n \"y\" layout: \"z\"", "layout"), "y") << "plain substring search";
  EXPECT_EQ(keymap::quoted_value("layout: fr", "layout"), std::nullopt);
  EXPECT_EQ(keymap::quoted_value("layout: \"fr", "layout"), std::nullopt);
  EXPECT_EQ(keymap::quoted_value("layout : \"fr\"", "layout"), std::nullopt);
  EXPECT_EQ(keymap::quoted_value("layout: \"a\\\"b\"", "layout"), "a\\") << "no escapes";
  EXPECT_EQ(keymap::ini_value("[S]\nKey = a = b \n", "Key"), "a = b");
  EXPECT_EQ(keymap::ini_value("Keys=1\nKey\nKey=2", "Key"), "2");
  EXPECT_EQ(keymap::ini_value("Other=1", "Key"), std::nullopt);
}

TEST(KeyLookup, UncompilableLayoutWarnsAndUsesUs) {
  CapturedLog log;
  Machine m;
  m.env["XKB_DEFAULT_LAYOUT"] = "no-such-layout-here";
  m.env["XKB_DEFAULT_VARIANT"] = "odd";
  auto lookup = KeyLookup::create(m.sources());
  ASSERT_TRUE(lookup);
  EXPECT_EQ(log.count("[INPUT] Couldn't compile XKB layout no-such-layout-here(odd); using us"), 1u);
  EXPECT_EQ(lookup->chord(U'a'), (Chord{{}, 30}));
  EXPECT_EQ(KeyLookup::for_layout("no-such-layout-here", ""), std::nullopt);
}

TEST(KeyLookup, ChordsOfUsAndDe) {
  auto us = KeyLookup::for_layout("us", "");
  ASSERT_TRUE(us);
  EXPECT_EQ(us->chord(U'A'), (Chord{{42}, 30}));
  EXPECT_EQ(us->chord(U'a'), (Chord{{}, 30}));
  EXPECT_EQ(us->chord(U'@'), (Chord{{42}, 3}));
  EXPECT_EQ(us->chord(U'1'), (Chord{{}, 2})) << "the main row, not the keypad";
  EXPECT_EQ(us->chord(U'\t'), (Chord{{}, 15}));
  EXPECT_EQ(us->chord(U'\n'), (Chord{{}, 28}));
  EXPECT_EQ(us->chord(U'\r'), (Chord{{}, 28}));
  EXPECT_EQ(us->chord(U'\x7f'), std::nullopt);
  EXPECT_EQ(us->chord(U'ß'), std::nullopt);
  EXPECT_NE(us->keymap_text().find("xkb_keymap"), std::string::npos);

  auto de = KeyLookup::for_layout("de", "");
  ASSERT_TRUE(de);
  EXPECT_EQ(de->chord(U'z'), (Chord{{}, 21}));
  EXPECT_EQ(de->chord(U'y'), (Chord{{}, 44}));
  EXPECT_EQ(de->chord(U'@'), (Chord{{100}, 16}));
  EXPECT_EQ(de->chord(U'ß'), (Chord{{}, 12}));
  EXPECT_EQ(de->chord(U'€'), (Chord{{100}, 18}));
}

// The character a chord types: its modifiers held, then its key pressed, on a state of
// the keymap text the lookup hands a compositor. Nothing when the key gives no single
// character there.
std::optional<char32_t> typed_on(xkb_keymap* keymap, const Chord& chord) {
  std::unique_ptr<xkb_state, decltype(&xkb_state_unref)> state(xkb_state_new(keymap), &xkb_state_unref);
  for (auto m : chord.mods) xkb_state_update_key(state.get(), m + 8, XKB_KEY_DOWN);
  const xkb_keysym_t* syms = nullptr;
  const int count = xkb_state_key_get_syms(state.get(), chord.key + 8, &syms);
  if (count != 1) return std::nullopt;
  return static_cast<char32_t>(xkb_keysym_to_utf32(syms[0]));
}

std::string utf8(char32_t c) {
  char buffer[8] = {};
  xkb_keysym_t sym = xkb_utf32_to_keysym(static_cast<std::uint32_t>(c));
  if (xkb_keysym_to_utf8(sym, buffer, sizeof buffer) <= 0) return "?";
  return buffer;
}

// Right alt is the level-3 shift in de, fr and br, but plain Alt in us, jp, th, ru, kr,
// cn and dvorak, and the level-5 shift in neo: each chord must use the key that really
// gives level 3 in its own keymap.
TEST(KeyLookup, EveryChordTypesItsCharacterOnItsOwnKeymap) {
  const std::vector<std::pair<std::string, std::string>> layouts = {
      {"us", ""}, {"de", ""}, {"fr", ""}, {"jp", ""},     {"th", ""}, {"ru", ""},
      {"us", "dvorak"}, {"de", "neo"}, {"br", ""}, {"kr", ""}, {"cn", ""}};
  std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS),
                                                                      &xkb_context_unref);
  ASSERT_TRUE(context);
  for (const auto& [layout, variant] : layouts) {
    SCOPED_TRACE(layout + "(" + variant + ")");
    auto lookup = KeyLookup::for_layout(layout, variant);
    ASSERT_TRUE(lookup);
    std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap(
        xkb_keymap_new_from_string(context.get(), lookup->keymap_text().c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                   XKB_KEYMAP_COMPILE_NO_FLAGS),
        &xkb_keymap_unref);
    ASSERT_TRUE(keymap);
    std::size_t wrong = 0, level3 = 0;
    for (const auto& [character, chord] : lookup->chords()) {
      if (chord.mods.size() == 2 || (chord.mods.size() == 1 && chord.mods[0] != keymap::SHIFT_KEY)) ++level3;
      auto got = typed_on(keymap.get(), chord);
      if (got == character) continue;
      if (++wrong <= 5) {
        ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(character) << " " << utf8(character)
                      << " types " << (got ? utf8(*got) : std::string("nothing"));
      }
    }
    EXPECT_EQ(wrong, 0u) << "of " << lookup->size() << " chords";
    EXPECT_GT(level3, 0u) << "level 3 is reachable in every one of these layouts";
  }

  // Where right alt is the level-3 shift it stays the key held; elsewhere another key is.
  EXPECT_EQ(KeyLookup::for_layout("de", "")->chord(U'@'), (Chord{{100}, 16}));
  auto us = KeyLookup::for_layout("us", "");
  ASSERT_TRUE(us->chord(U'¦'));
  EXPECT_NE(us->chord(U'¦')->mods.front(), keymap::LEVEL3_KEY);
  auto ru = KeyLookup::for_layout("ru", "");
  ASSERT_TRUE(ru->chord(U'₽'));
  EXPECT_EQ(ru->chord(U'₽')->key, 9) << "the 8 key";
}

struct Typed {
  std::vector<std::pair<std::uint16_t, bool>> steps;
  std::optional<std::size_t> fail_at;  // the step that fails
  keymap::KeyOperation op() {
    return [this](std::uint16_t code, bool pressed) -> std::expected<void, std::string> {
      steps.emplace_back(code, pressed);
      if (fail_at && steps.size() == *fail_at + 1) return std::unexpected(std::string("device gone"));
      return {};
    };
  }
};

TEST(KeymapTypeText, ChordsInOrderSkippingUntypeables) {
  CapturedLog log;
  auto us = KeyLookup::for_layout("us", "");
  Typed t;
  ASSERT_TRUE(keymap::type_text(us, "aB\x01\t\r\n", t.op()));
  using S = std::vector<std::pair<std::uint16_t, bool>>;
  EXPECT_EQ(t.steps, (S{{30, true}, {30, false},                              // a
                        {42, true}, {48, true}, {48, false}, {42, false},     // B
                        {15, true}, {15, false},                              // tab
                        {28, true}, {28, false}, {28, true}, {28, false}}));  // \r \n
  EXPECT_EQ(log.count("[INPUT] A character can't be typed with this layout"), 1u);

  Typed de_t;
  ASSERT_TRUE(keymap::type_text(KeyLookup::for_layout("de", ""), "@", de_t.op()));
  EXPECT_EQ(de_t.steps, (S{{100, true}, {16, true}, {16, false}, {100, false}}));

  Typed empty;
  EXPECT_TRUE(keymap::type_text(us, "", empty.op()));
  EXPECT_TRUE(empty.steps.empty());
}

TEST(KeymapTypeText, FailingStepEndsTyping) {
  auto us = KeyLookup::for_layout("us", "");
  Typed t;
  t.fail_at = 1;  // the key press of "A" (after shift went down)
  auto typed = keymap::type_text(us, "Ab", t.op());
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error(), "device gone");
  EXPECT_EQ(t.steps, (std::vector<std::pair<std::uint16_t, bool>>{{42, true}, {30, true}}));

  Typed none;
  typed = keymap::type_text(std::nullopt, "a", none.op());
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error(), "No keyboard layout available to type text");
  EXPECT_TRUE(none.steps.empty());
}

}  // namespace
}  // namespace quorbel::testing
