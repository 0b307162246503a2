#include "input/common/keymap.hpp"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

#include "support/log.hpp"
#include "support/process.hpp"
#include "support/text/utf8.hpp"

namespace quorbel::input::keymap {

namespace {

namespace utf8 = support::utf8;

constexpr std::uint16_t TAB_KEY = 15;
constexpr std::uint16_t ENTER_KEY = 28;
// The highest XKB keycode looked at (Linux key code 255); the lowest real one is 8.
constexpr xkb_keycode_t MAX_KEYCODE = 263;
constexpr std::size_t MAX_MASKS = 8;

support::log::Logger logger() { return support::log::get("quorbel_lib::input::keymap"); }

// A whole file as bytes; nothing when it cannot be read.
std::optional<std::string> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

// A whole file as UTF-8 text; nothing when it cannot be read or is not UTF-8.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  auto text = read_bytes(path);
  if (!text || !utf8::is_valid(*text)) return std::nullopt;
  return text;
}

std::string_view trim_ascii(std::string_view text) {
  // White space in the Unicode sense; trimming stops at a byte that is not UTF-8 (only
  // the keyboard file may hold one).
  return utf8::trim(text);
}

// Only the first layout of a list counts, without surrounding white space.
std::string first_of_list(std::string_view value) {
  if (auto comma = value.find(','); comma != std::string_view::npos) value = value.substr(0, comma);
  return std::string(trim_ascii(value));
}

// The rest of the first line that, trimmed, starts with prefix, from the trimmed line.
std::optional<std::string_view> line_rest(std::string_view text, std::string_view prefix) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim_ascii(text.substr(pos, end - pos));
    if (line.starts_with(prefix)) return line.substr(prefix.size());
    pos = end + 1;
  }
  return std::nullopt;
}

// A raw pair as a source gave it; the caller applies the comma cut and the trimming.
struct Found {
  std::string layout;
  std::string variant;
};

std::optional<std::filesystem::path> config_dir(const EnvLookup& env) {
  if (auto xdg = env("XDG_CONFIG_HOME")) return std::filesystem::path(*xdg);
  if (auto home = env("HOME")) return std::filesystem::path(*home) / ".config";
  return std::nullopt;
}

std::optional<Found> from_env(const EnvLookup& env) {
  auto layout = env("XKB_DEFAULT_LAYOUT");
  if (!layout || layout->empty() || !utf8::is_valid(*layout)) return std::nullopt;
  auto variant = env("XKB_DEFAULT_VARIANT");
  if (!variant || !utf8::is_valid(*variant)) variant = std::string();
  return Found{*layout, *variant};
}

std::optional<Found> from_cosmic(const std::filesystem::path& dir) {
  auto text = read_text(dir / "cosmic" / "com.system76.CosmicComp" / "v1" / "xkb_config");
  if (!text) return std::nullopt;
  auto layout = quoted_value(*text, "layout");
  if (!layout) return std::nullopt;
  return Found{*layout, quoted_value(*text, "variant").value_or("")};
}

std::optional<Found> from_kde(const std::filesystem::path& dir) {
  auto text = read_text(dir / "kxkbrc");
  if (!text) return std::nullopt;
  auto layout = ini_value(*text, "LayoutList");
  if (!layout) return std::nullopt;
  return Found{*layout, ini_value(*text, "VariantList").value_or("")};
}

std::optional<std::string> program_output(const ProgramRunner& run, const std::vector<std::string>& argv) {
  if (!run) return std::nullopt;
  auto out = run(argv);
  if (!out) return std::nullopt;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(out->data());
  return utf8::decode_lossy({bytes, out->size()});
}

// Taken as it stands: gsettings values are neither cut at commas nor trimmed.
std::optional<Layout> from_gnome(const ProgramRunner& run) {
  auto text = program_output(run, {"gsettings", "get", "org.gnome.desktop.input-sources", "sources"});
  if (!text) return std::nullopt;
  constexpr std::string_view MARKER = "('xkb', '";
  auto start = text->find(MARKER);
  if (start == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(start + MARKER.size());
  if (auto next = rest.find(MARKER); next != std::string_view::npos) rest = rest.substr(0, next);
  if (auto quote = rest.find('\''); quote != std::string_view::npos) rest = rest.substr(0, quote);
  Layout out;
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    out.layout = std::string(rest.substr(0, plus));
    out.variant = std::string(rest.substr(plus + 1));
  } else {
    out.layout = std::string(rest);
  }
  return out;
}

std::optional<Found> from_localectl(const ProgramRunner& run) {
  auto text = program_output(run, {"localectl", "status"});
  if (!text) return std::nullopt;
  auto layout = line_rest(*text, "X11 Layout:");
  if (!layout) return std::nullopt;
  auto variant = line_rest(*text, "X11 Variant:");
  return Found{std::string(trim_ascii(*layout)), variant ? std::string(trim_ascii(*variant)) : std::string()};
}

std::string strip_equals_quotes(std::string_view value) {
  auto is_strip = [](char c) { return c == '=' || c == '"'; };
  while (!value.empty() && is_strip(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_strip(value.back())) value.remove_suffix(1);
  return std::string(value);
}

// Read as bytes: the file is shell text in the system's old encoding, and a Latin-1
// comment must not hide the layout line (white space is trimmed only where it is valid
// text, which the ASCII lines that count are).
std::optional<Found> from_keyboard_file(const std::filesystem::path& path) {
  auto text = read_bytes(path);
  if (!text) return std::nullopt;
  auto layout = line_rest(*text, "XKBLAYOUT");
  if (!layout) return std::nullopt;
  auto variant = line_rest(*text, "XKBVARIANT");
  return Found{strip_equals_quotes(*layout), variant ? strip_equals_quotes(*variant) : std::string()};
}

std::optional<Layout> accept(std::optional<Found> found) {
  if (!found || found->layout.empty()) return std::nullopt;
  return Layout{first_of_list(found->layout), first_of_list(found->variant)};
}

xkb_mod_mask_t mask_of(xkb_keymap* keymap, const char* name) {
  xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap, name);
  return index < 32 ? (xkb_mod_mask_t{1} << index) : 0;
}

int bit_count(xkb_mod_mask_t mask) { return __builtin_popcount(mask); }

// The key whose press alone makes exactly the modifiers of mask effective and whose
// release leaves none behind (no lock, no latch): preferred when it does so, else the
// lowest such Linux code; none when no key of the keymap does.
std::optional<std::uint16_t> modifier_key(xkb_keymap* keymap, xkb_mod_mask_t mask, std::uint16_t preferred) {
  if (mask == 0) return std::nullopt;
  auto sets_only = [&](xkb_keycode_t kc) {
    std::unique_ptr<xkb_state, decltype(&xkb_state_unref)> state(xkb_state_new(keymap), &xkb_state_unref);
    if (!state) return false;
    xkb_state_update_key(state.get(), kc, XKB_KEY_DOWN);
    const bool sets = xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_EFFECTIVE) == mask;
    xkb_state_update_key(state.get(), kc, XKB_KEY_UP);
    return sets && xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_EFFECTIVE) == 0 &&
           xkb_state_serialize_layout(state.get(), XKB_STATE_LAYOUT_EFFECTIVE) == 0;
  };
  const xkb_keycode_t min = std::max<xkb_keycode_t>(xkb_keymap_min_keycode(keymap), 8);
  const xkb_keycode_t max = std::min(xkb_keymap_max_keycode(keymap), MAX_KEYCODE);
  const xkb_keycode_t wanted = xkb_keycode_t{preferred} + 8;
  if (wanted >= min && wanted <= max && sets_only(wanted)) return preferred;
  for (xkb_keycode_t kc = min; kc <= max; ++kc) {
    if (sets_only(kc)) return static_cast<std::uint16_t>(kc - 8);
  }
  return std::nullopt;
}

// Whether holding the chord's modifiers puts its key at level in layout 0. The state is
// left as it was found (nothing held).
bool reaches(xkb_state* state, const Chord& chord, xkb_level_index_t level) {
  const xkb_keycode_t kc = xkb_keycode_t{chord.key} + 8;
  for (auto m : chord.mods) {
    if (m == chord.key) return false;
  }
  for (auto m : chord.mods) xkb_state_update_key(state, xkb_keycode_t{m} + 8, XKB_KEY_DOWN);
  const bool reached = xkb_state_key_get_layout(state, kc) == 0 && xkb_state_key_get_level(state, kc, 0) == level;
  for (auto m = chord.mods.rbegin(); m != chord.mods.rend(); ++m) {
    xkb_state_update_key(state, xkb_keycode_t{*m} + 8, XKB_KEY_UP);
  }
  return reached;
}

bool is_typeable(std::uint32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  return c <= 0x10FFFF;
}

}  // namespace

LayoutSources LayoutSources::system() {
  LayoutSources sources;
  sources.env = process_env();
  sources.run = [](const std::vector<std::string>& argv) -> std::expected<std::string, std::string> {
    auto result = support::run_process(argv, std::chrono::seconds(5));
    if (!result) return std::unexpected(result.error());
    return std::move(result->out);
  };
  return sources;
}

std::optional<std::string> quoted_value(std::string_view text, std::string_view key) {
  std::string needle = std::string(key) + ":";
  auto at = text.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t pos = at + needle.size();
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r' ||
                               text[pos] == '\f' || text[pos] == '\v')) {
    ++pos;
  }
  if (pos >= text.size() || text[pos] != '"') return std::nullopt;
  auto close = text.find('"', pos + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(pos + 1, close - pos - 1));
}

std::optional<std::string> ini_value(std::string_view text, std::string_view key) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    pos = end + 1;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim_ascii(line.substr(0, eq)) == key) return std::string(trim_ascii(line.substr(eq + 1)));
  }
  return std::nullopt;
}

Layout detect_layout(const LayoutSources& sources) {
  const EnvLookup env = sources.env ? sources.env : EnvLookup([](const char*) { return std::optional<std::string>(); });
  if (auto found = accept(from_env(env))) return *found;
  if (auto dir = config_dir(env)) {
    if (auto found = accept(from_cosmic(*dir))) return *found;
    if (auto found = accept(from_kde(*dir))) return *found;
  }
  if (auto gnome = from_gnome(sources.run); gnome && !gnome->layout.empty()) return *gnome;
  if (auto found = accept(from_localectl(sources.run))) return *found;
  if (auto found = accept(from_keyboard_file(sources.keyboard_file))) return *found;
  return Layout{"us", ""};
}

std::optional<KeyLookup> KeyLookup::create(const LayoutSources& sources) {
  Layout layout = detect_layout(sources);
  if (auto lookup = for_layout(layout.layout, layout.variant)) return lookup;
  logger()->warn("[INPUT] Couldn't compile XKB layout {}({}); using us", layout.layout, layout.variant);
  return for_layout("us", "");
}

std::optional<KeyLookup> KeyLookup::for_layout(std::string_view layout, std::string_view variant) {
  std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS),
                                                                      &xkb_context_unref);
  if (!context) return std::nullopt;
  // The library takes C strings; an embedded NUL would silently cut the name.
  if (layout.find('\0') != std::string_view::npos || variant.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string layout_name(layout);
  const std::string variant_name(variant);
  xkb_rule_names names{};
  names.rules = "";
  names.model = "";
  names.layout = layout_name.c_str();
  names.variant = variant_name.c_str();
  names.options = nullptr;
  std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap(
      xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS), &xkb_keymap_unref);
  if (!keymap) return std::nullopt;

  const xkb_mod_mask_t shift = mask_of(keymap.get(), XKB_MOD_NAME_SHIFT);
  const xkb_mod_mask_t mod5 = mask_of(keymap.get(), "Mod5");
  // A modifier counts only where pressing a key of this keymap sets it: right alt is the
  // level-3 shift in some layouts and plain Alt in many others.
  const auto level3 = modifier_key(keymap.get(), mod5, LEVEL3_KEY);
  const auto shift_key = modifier_key(keymap.get(), shift, SHIFT_KEY);
  const xkb_mod_mask_t allowed = (level3 ? mod5 : 0) | (shift_key ? shift : 0);

  std::unique_ptr<xkb_state, decltype(&xkb_state_unref)> state(xkb_state_new(keymap.get()), &xkb_state_unref);
  if (!state) return std::nullopt;

  KeyLookup out;
  const xkb_keycode_t min = xkb_keymap_min_keycode(keymap.get());
  const xkb_keycode_t max = std::min(xkb_keymap_max_keycode(keymap.get()), MAX_KEYCODE);
  for (xkb_keycode_t kc = std::max<xkb_keycode_t>(min, 8); kc <= max; ++kc) {
    const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap.get(), kc, 0);
    for (xkb_level_index_t level = 0; level < levels; ++level) {
      xkb_mod_mask_t masks[MAX_MASKS];
      const std::size_t count =
          std::min(xkb_keymap_key_get_mods_for_level(keymap.get(), kc, 0, level, masks, MAX_MASKS), MAX_MASKS);
      // The usable masks, fewest bits first (ties in the library's order).
      std::vector<xkb_mod_mask_t> usable;
      for (std::size_t i = 0; i < count; ++i) {
        if ((masks[i] & ~allowed) == 0) usable.push_back(masks[i]);
      }
      std::stable_sort(usable.begin(), usable.end(),
                       [](xkb_mod_mask_t a, xkb_mod_mask_t b) { return bit_count(a) < bit_count(b); });
      std::optional<Chord> chosen;
      for (xkb_mod_mask_t mask : usable) {
        Chord chord;
        if (mod5 != 0 && (mask & mod5) != 0) chord.mods.push_back(*level3);
        if (shift != 0 && (mask & shift) != 0) chord.mods.push_back(*shift_key);
        chord.key = static_cast<std::uint16_t>(kc - 8);
        // Taken only when pressing it really reaches this level.
        if (reaches(state.get(), chord, level)) {
          chosen = std::move(chord);
          break;
        }
      }
      if (!chosen) continue;

      const xkb_keysym_t* syms = nullptr;
      const int nsyms = xkb_keymap_key_get_syms_by_level(keymap.get(), kc, 0, level, &syms);
      for (int s = 0; s < nsyms; ++s) {
        const std::uint32_t c = xkb_keysym_to_utf32(syms[s]);
        if (!is_typeable(c)) continue;
        auto [it, inserted] = out.chords_.try_emplace(static_cast<char32_t>(c), *chosen);
        if (!inserted && chosen->mods.size() < it->second.mods.size()) it->second = *chosen;
      }
    }
  }

  char* text = xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1);
  if (text != nullptr) {
    out.keymap_text_ = text;
    std::free(text);
  }
  return out;
}

std::optional<Chord> KeyLookup::chord(char32_t character) const {
  if (character == U'\t') return Chord{{}, TAB_KEY};
  if (character == U'\n' || character == U'\r') return Chord{{}, ENTER_KEY};
  auto found = chords_.find(character);
  if (found == chords_.end()) return std::nullopt;
  return found->second;
}

std::expected<void, std::string> type_text(const std::optional<KeyLookup>& lookup, std::string_view text,
                                           const KeyOperation& key) {
  if (!lookup) return std::unexpected(std::string("No keyboard layout available to type text"));
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::optional<Chord> chord;
    if (auto c = utf8::decode_first(text.substr(pos))) {
      pos += c->length;
      chord = lookup->chord(c->code);
    } else {
      // Not UTF-8 from here: that byte stands for a character no layout has.
      ++pos;
    }
    if (!chord) {
      logger()->debug("[INPUT] A character can't be typed with this layout");
      continue;
    }
    for (auto m : chord->mods) {
      if (auto r = key(m, true); !r) return r;
    }
    if (auto r = key(chord->key, true); !r) return r;
    if (auto r = key(chord->key, false); !r) return r;
    for (auto m = chord->mods.rbegin(); m != chord->mods.rend(); ++m) {
      if (auto r = key(*m, false); !r) return r;
    }
  }
  return {};
}

}  // namespace quorbel::input::keymap
