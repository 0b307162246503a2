#include "support/text/json.hpp"

#include <locale.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

namespace quorbel::support::json {
namespace {

// The numbers of a document past the range of a double, by their place among all its
// numbers (in document order), with the sign of each.
struct Overflows {
  std::vector<std::pair<std::size_t, bool>> numbers;  // (index, negative)
  std::string text;  // the document with each of them written over as 0 and spaces
};

bool overflows_double(std::string_view token) {
  // A double's range ends near 1.8e308: only a long token or one with an exponent can
  // leave it.
  if (token.size() < 300 && token.find_first_of("eE") == std::string_view::npos) return false;
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string copy(token);
  char* end = nullptr;
  const double value = ::strtod_l(copy.c_str(), &end, c_locale);
  return end == copy.c_str() + copy.size() && std::isinf(value);
}

// The parser refuses such a number outright, failing the whole document; they are found
// beforehand, where the parser will meet them: outside strings, in runs of the characters
// a number is made of. Where that split differs from the parser's own, the document is
// malformed there and fails anyway.
Overflows find_overflows(std::string_view text) {
  Overflows out;
  std::size_t index = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && (std::string_view("0123456789+-.eE").find(text[i]) != std::string_view::npos)) ++i;
    if (overflows_double(text.substr(start, i - start))) {
      if (out.text.empty()) out.text = std::string(text);
      out.numbers.emplace_back(index, c == '-');
      // Same length, so the parser's positions in its messages stay those of the file.
      std::fill(out.text.begin() + static_cast<std::ptrdiff_t>(start), out.text.begin() + static_cast<std::ptrdiff_t>(i),
                ' ');
      out.text[start] = '0';
    }
    ++index;
  }
  return out;
}

// Builds the document like nlohmann's own DOM parser, but refuses a key that an object
// already holds (the default parser silently keeps the last one), and puts an infinity
// where find_overflows found a number past a double's range.
class StrictSax {
 public:
  StrictSax(Json& root, const DuplicateRule* last_wins, const Overflows& overflows)
      : root_(root), last_wins_(last_wins), overflows_(overflows) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return number(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return number(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return number(Json(v)); }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return false; }

  bool start_object(std::size_t) {
    enter();
    if (!put(Json::object())) return false;
    stack_.push_back(last_);
    keys_.emplace_back();
    last_wins_here_.push_back(last_wins_ != nullptr && (*last_wins_)(path_));
    return true;
  }
  bool key(std::string& k) {
    if (!keys_.back().insert(k).second && !last_wins_here_.back()) {
      error_ = "duplicate field `" + k + "`";
      return false;
    }
    pending_key_ = k;
    return true;
  }
  bool end_object() {
    leave();
    return true;
  }
  bool start_array(std::size_t) {
    enter();
    if (!put(Json::array())) return false;
    stack_.push_back(last_);
    keys_.emplace_back();
    last_wins_here_.push_back(false);
    return true;
  }
  bool end_array() {
    leave();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " prefix: the rest is the
    // readable part.
    if (auto pos = error_.find("] "); pos != std::string::npos) error_ = error_.substr(pos + 2);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool number(Json value) {
    const std::size_t index = numbers_++;
    if (next_overflow_ < overflows_.numbers.size() && overflows_.numbers[next_overflow_].first == index) {
      const bool negative = overflows_.numbers[next_overflow_++].second;
      return put(Json(negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity()));
    }
    return put(std::move(value));
  }

  // The path component of a container about to open: its key, or "[index]" in an array.
  void enter() {
    if (stack_.empty()) return;
    Json* parent = stack_.back();
    path_.push_back(parent->is_object() ? pending_key_ : "[" + std::to_string(parent->size()) + "]");
  }
  void leave() {
    stack_.pop_back();
    keys_.pop_back();
    last_wins_here_.pop_back();
    // One path component per open container below the root.
    if (!path_.empty() && path_.size() == stack_.size()) path_.pop_back();
  }

  bool put(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      last_ = &root_;
      return true;
    }
    Json* parent = stack_.back();
    if (parent->is_object()) {
      Json& slot = (*parent)[pending_key_];
      slot = std::move(value);
      last_ = &slot;
    } else {
      parent->push_back(std::move(value));
      last_ = &parent->back();
    }
    return true;
  }

  Json& root_;
  Json* last_ = nullptr;
  std::vector<Json*> stack_;
  std::vector<std::set<std::string>> keys_;
  std::vector<bool> last_wins_here_;
  std::vector<std::string> path_;
  const DuplicateRule* last_wins_;
  const Overflows& overflows_;
  std::size_t numbers_ = 0;
  std::size_t next_overflow_ = 0;
  std::string pending_key_;
  std::string error_;
};

}  // namespace

std::expected<Json, std::string> parse_strict(std::string_view text) { return parse_strict(text, DuplicateRule{}); }

std::expected<Json, std::string> parse_strict(std::string_view text, const DuplicateRule& last_wins) {
  Json root;
  const Overflows overflows = find_overflows(text);
  if (!overflows.numbers.empty()) text = overflows.text;
  StrictSax sax(root, last_wins ? &last_wins : nullptr, overflows);
  bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  if (!ok) {
    if (sax.error().empty()) return std::unexpected(std::string("invalid JSON"));
    return std::unexpected(sax.error());
  }
  return root;
}

namespace {

bool holds_infinity(const Json& value) {
  if (value.is_number_float()) return std::isinf(value.get<double>());
  if (!value.is_structured()) return false;
  return std::any_of(value.begin(), value.end(), [](const Json& item) { return holds_infinity(item); });
}

std::string dump(const Json& value, int indent) { return value.dump(indent, ' ', false, Json::error_handler_t::replace); }

// nlohmann's layout, but an infinity is written as the shortest number past a double's
// range (the library writes null, which no record reads back as a number).
void write_with_infinities(const Json& value, int indent, int level, std::string& out) {
  if (value.is_number_float() && std::isinf(value.get<double>())) {
    out += value.get<double>() > 0 ? "1e+309" : "-1e+309";
    return;
  }
  if (!value.is_structured() || value.empty()) {
    out += dump(value, indent);
    return;
  }
  const bool object = value.is_object();
  out += object ? '{' : '[';
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first) out += ',';
    first = false;
    if (indent >= 0) out += '\n' + std::string(static_cast<std::size_t>(indent * (level + 1)), ' ');
    if (object) {
      out += dump(Json(it.key()), -1);
      out += indent >= 0 ? ": " : ":";
    }
    write_with_infinities(*it, indent, level + 1, out);
  }
  if (indent >= 0) out += '\n' + std::string(static_cast<std::size_t>(indent * level), ' ');
  out += object ? '}' : ']';
}

std::string text_of(const Json& value, int indent) {
  if (!holds_infinity(value)) return dump(value, indent);
  std::string out;
  write_with_infinities(value, indent, 0, out);
  return out;
}

}  // namespace

std::string to_compact(const Json& value) { return text_of(value, -1); }

std::string to_pretty(const Json& value) { return text_of(value, 2); }

Json float_value(float value) {
  // Write the float's shortest text, then store the double that text denotes: the
  // writer's own shortest-double printing then gives back the same text.
  if (std::isinf(value)) return Json(std::copysign(1e39, value));
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, value);
  double d = std::strtod(std::string(buf, result.ptr).c_str(), nullptr);
  return Json(d);
}

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + to_compact(v) + "`";
    case Json::value_t::array: return "a sequence";
    case Json::value_t::object: return "a map";
    default: return "a value";
  }
}

}  // namespace quorbel::support::json
