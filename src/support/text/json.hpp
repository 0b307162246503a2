#pragma once
// Stored and wire records as JSON.
//
// Reading is lenient but strict about ambiguity: every key is optional and takes the
// record's default, unknown keys are skipped, a key given twice fails, an array of the
// values in field order is accepted too, and nothing is clamped. Writing emits every key
// in field order, an absent optional as null, and a 32-bit float as the shortest text that
// reads back to the same float (whole numbers keep ".0").
//
// A record opts in with a static member function listing its fields in order:
//   static constexpr auto json_fields() {
//     return std::make_tuple(json::field("id", &Rec::id), json::field("label", &Rec::label));
//   }
// A record may also name itself for error texts ("expected struct Rec"):
//   static constexpr const char* json_name() { return "Rec"; }
// Other types (enums with text forms) specialise json::Codec<T>.

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace quorbel::support::json {

using Json = nlohmann::ordered_json;

// Parses one JSON document; fails on a key given twice in one object, on trailing text
// and on malformed input, with a text that says where. A number past a double's range
// (1e999) is an infinity of its sign, not a failure of the whole document.
std::expected<Json, std::string> parse_strict(std::string_view text);

// Says of one object, given its path from the root (keys, and "[index]" for array
// elements; the root's path is empty), whether a key given twice there keeps its last
// value instead of failing.
using DuplicateRule = std::function<bool(const std::vector<std::string>& path)>;
std::expected<Json, std::string> parse_strict(std::string_view text, const DuplicateRule& last_wins);

// Compact (commands, wire records) and pretty (files: two-space indent, no final newline).
// An infinite double is written as 1e+309 (or -1e+309), which reads back as the same.
std::string to_compact(const Json& value);
std::string to_pretty(const Json& value);

// The smallest magnitude that rounds to a float infinity: the largest float plus half
// its step. A float read from JSON at or past it is an infinity.
inline constexpr double FLOAT_OVERFLOW = static_cast<double>(std::numeric_limits<float>::max()) + 0x1p103;

// The JSON number that prints as the shortest text of a 32-bit float. JSON has no
// infinity, so an infinite float is the shortest number that reads back as one (1e+39):
// writing null would make the record unreadable the next time.
Json float_value(float value);

// A short description of a value's type for error texts ("a string", "null" ...).
std::string describe(const Json& value);

template <typename R, typename M>
struct Field {
  const char* name;
  M R::* member;
};

template <typename R, typename M>
constexpr Field<R, M> field(const char* name, M R::* member) {
  return {name, member};
}

template <typename T>
struct Codec;  // read(const Json&) -> expected<T, string>; write(const T&) -> Json

template <typename T>
concept Record = requires { T::json_fields(); };

// What a failed read of a record says it expected.
template <typename R>
std::string record_name() {
  if constexpr (requires { R::json_name(); }) {
    return std::string("struct ") + R::json_name();
  } else {
    return "a record";
  }
}

template <typename T>
std::expected<T, std::string> read(const Json& value) {
  return Codec<T>::read(value);
}

template <typename T>
Json write(const T& value) {
  return Codec<T>::write(value);
}

// Parses text and reads a T from it.
template <typename T>
std::expected<T, std::string> read_text(std::string_view text) {
  auto parsed = parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  return read<T>(*parsed);
}

template <>
struct Codec<bool> {
  static std::expected<bool, std::string> read(const Json& v) {
    if (!v.is_boolean()) return std::unexpected("invalid type: " + describe(v) + ", expected a boolean");
    return v.get<bool>();
  }
  static Json write(bool v) { return v; }
};

template <>
struct Codec<std::string> {
  static std::expected<std::string, std::string> read(const Json& v) {
    if (!v.is_string()) return std::unexpected("invalid type: " + describe(v) + ", expected a string");
    return v.get<std::string>();
  }
  static Json write(const std::string& v) { return v; }
};

template <typename I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Codec<I> {
  static std::expected<I, std::string> read(const Json& v) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return static_cast<I>(u);
      return std::unexpected("invalid value: integer `" + std::to_string(u) + "`, expected " + name());
    }
    if (v.is_number_integer()) {
      auto s = v.get<std::int64_t>();
      if constexpr (std::is_signed_v<I>) {
        if (s >= std::numeric_limits<I>::min() && s <= std::numeric_limits<I>::max()) return static_cast<I>(s);
      } else {
        if (s >= 0 && static_cast<std::uint64_t>(s) <= std::numeric_limits<I>::max()) return static_cast<I>(s);
      }
      return std::unexpected("invalid value: integer `" + std::to_string(s) + "`, expected " + name());
    }
    return std::unexpected("invalid type: " + describe(v) + ", expected " + name());
  }
  static Json write(I v) { return v; }
  static std::string name() {
    return std::string(std::is_signed_v<I> ? "i" : "u") + std::to_string(sizeof(I) * 8);
  }
};

template <>
struct Codec<float> {
  static std::expected<float, std::string> read(const Json& v) {
    if (!v.is_number()) return std::unexpected("invalid type: " + describe(v) + ", expected f32");
    // Rounded to the nearest float; a magnitude past the float range is an infinity
    // (said outright: the plain conversion of such a double is undefined).
    const double d = v.get<double>();
    if (std::fabs(d) >= FLOAT_OVERFLOW) return std::copysign(std::numeric_limits<float>::infinity(), d);
    return static_cast<float>(d);
  }
  static Json write(float v) { return float_value(v); }
};

template <>
struct Codec<double> {
  static std::expected<double, std::string> read(const Json& v) {
    if (!v.is_number()) return std::unexpected("invalid type: " + describe(v) + ", expected f64");
    return v.get<double>();
  }
  static Json write(double v) { return v; }
};

template <typename T>
struct Codec<std::optional<T>> {
  static std::expected<std::optional<T>, std::string> read(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto inner = Codec<T>::read(v);
    if (!inner) return std::unexpected(inner.error());
    return std::optional<T>(std::move(*inner));
  }
  static Json write(const std::optional<T>& v) { return v ? Codec<T>::write(*v) : Json(nullptr); }
};

template <typename T>
struct Codec<std::vector<T>> {
  static std::expected<std::vector<T>, std::string> read(const Json& v) {
    if (!v.is_array()) return std::unexpected("invalid type: " + describe(v) + ", expected a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      auto item = Codec<T>::read(v[i]);
      if (!item) return std::unexpected("[" + std::to_string(i) + "]: " + item.error());
      out.push_back(std::move(*item));
    }
    return out;
  }
  static Json write(const std::vector<T>& v) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(Codec<T>::write(item));
    return out;
  }
};

template <Record R>
struct Codec<R> {
  static std::expected<R, std::string> read(const Json& v) {
    R out{};
    std::string error;
    constexpr auto fields = R::json_fields();
    constexpr size_t count = std::tuple_size_v<decltype(fields)>;
    if (v.is_object()) {
      std::apply(
          [&](const auto&... f) {
            ((error.empty() ? read_field(v, f, out, error) : void()), ...);
          },
          fields);
    } else if (v.is_array()) {
      if (v.size() > count) {
        return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected at most " +
                               std::to_string(count) + " elements");
      }
      size_t index = 0;
      std::apply(
          [&](const auto&... f) {
            ((error.empty() && index < v.size() ? read_element(v[index], f, out, error) : void(), ++index), ...);
          },
          fields);
    } else {
      return std::unexpected("invalid type: " + describe(v) + ", expected " + record_name<R>());
    }
    if (!error.empty()) return std::unexpected(error);
    return out;
  }

  static Json write(const R& value) {
    Json out = Json::object();
    std::apply([&](const auto&... f) { ((out[f.name] = json::write(value.*(f.member))), ...); },
               R::json_fields());
    return out;
  }

 private:
  template <typename F>
  static void read_field(const Json& object, const F& f, R& out, std::string& error) {
    auto it = object.find(f.name);
    if (it == object.end()) return;
    read_element(*it, f, out, error);
  }

  template <typename F>
  static void read_element(const Json& v, const F& f, R& out, std::string& error) {
    using M = std::remove_cvref_t<decltype(out.*(f.member))>;
    auto parsed = Codec<M>::read(v);
    if (!parsed) {
      error = std::string(f.name) + ": " + parsed.error();
      return;
    }
    out.*(f.member) = std::move(*parsed);
  }
};

}  // namespace quorbel::support::json
