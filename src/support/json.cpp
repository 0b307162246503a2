#include "support/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>
#include <vector>

namespace quorbel::support::json {
namespace {

// Builds the document like nlohmann's own DOM parser, but refuses a key that an object
// already holds (the default parser silently keeps the last one).
class StrictSax {
 public:
  StrictSax(Json& root, const DuplicateRule* last_wins) : root_(root), last_wins_(last_wins) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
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
  std::string pending_key_;
  std::string error_;
};

}  // namespace

std::expected<Json, std::string> parse_strict(std::string_view text) { return parse_strict(text, DuplicateRule{}); }

std::expected<Json, std::string> parse_strict(std::string_view text, const DuplicateRule& last_wins) {
  Json root;
  StrictSax sax(root, last_wins ? &last_wins : nullptr);
  bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  if (!ok) {
    if (sax.error().empty()) return std::unexpected(std::string("invalid JSON"));
    return std::unexpected(sax.error());
  }
  return root;
}

std::string to_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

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
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::array: return "a sequence";
    case Json::value_t::object: return "a map";
    default: return "a value";
  }
}

}  // namespace quorbel::support::json
