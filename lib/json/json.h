// JSON as the wire wants it: members in byte order of their names, "<", ">" and "&" escaped,
// invalid UTF-8 replaced, numbers in their shortest round-trip form.
#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <string_view>

#include "lib/error/error.h"

namespace cord::json {

using Value = nlohmann::json;  // std::map objects: sorted keys

// Compact encoding without a trailing line feed; fails on a non-finite number.
Result<std::string> Encode(const Value& v);
Result<void> EncodeTo(std::string& out, const Value& v);
void EncodeString(std::string& out, std::string_view s);
// Shortest form of a double / float; fails for non-finite values.
Result<std::string> FormatDouble(double d);
Result<std::string> FormatFloat(float f);

// A float value kept as the double that prints as the float's shortest form, so that the
// float 0.1 is written "0.1" and not "0.10000000149011612".
double FloatAsDouble(float f);

// Arrays and objects nest at most this deep in what Decode and DecodeFirst take.
inline constexpr int kMaxDepth = 64;

// Decodes text, which must hold exactly one JSON value.
Result<Value> Decode(std::string_view text);
// Decodes the first JSON value of text; whatever follows it is ignored.
Result<Value> DecodeFirst(std::string_view text);

// The member of obj named key exactly or, failing that, regardless of case.
const Value* Member(const Value& obj, std::string_view key);

// v as T when it is of T's kind and within T's range: true/false for bool, a string for text,
// a whole number for an integer type, any number for a floating type (a float must not
// overflow); nullopt otherwise. Every decoder of the wire records reads scalars through this.
template <class T>
std::optional<T> As(const Value& v) {
  if constexpr (std::is_same_v<T, bool>) {
    if (v.is_boolean()) return v.get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_string()) return v.get<std::string>();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (v.is_number()) {
      double d = v.get<double>();
      if (std::fabs(d) <= std::numeric_limits<T>::max()) return static_cast<T>(d);
    }
  } else {
    static_assert(std::is_integral_v<T>);
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
    } else if (v.is_number_integer()) {
      int64_t i = v.get<int64_t>();
      bool fits = i < 0 ? std::is_signed_v<T> && i >= static_cast<int64_t>(std::numeric_limits<T>::min())
                        : static_cast<uint64_t>(i) <= static_cast<uint64_t>(std::numeric_limits<T>::max());
      if (fits) return static_cast<T>(i);
    }
  }
  return std::nullopt;
}

// What a decoded value is, for messages: "the number -1", "a string", "a list", "null", ...
std::string Describe(const Value& v);
// "<what>: expected <expected>, found <Describe(v)>"; what may be empty.
std::string Mismatch(std::string_view what, std::string_view expected, const Value& v);
// How a C++ member type reads in those messages: "an unsigned 32-bit integer", "text", ...
template <class T>
constexpr std::string_view Expected() {
  if constexpr (std::is_same_v<T, bool>) return "true or false";
  else if constexpr (std::is_same_v<T, uint8_t>) return "an unsigned 8-bit integer";
  else if constexpr (std::is_same_v<T, uint16_t>) return "an unsigned 16-bit integer";
  else if constexpr (std::is_same_v<T, uint32_t>) return "an unsigned 32-bit integer";
  else if constexpr (std::is_same_v<T, uint64_t>) return "an unsigned 64-bit integer";
  else if constexpr (std::is_same_v<T, int32_t>) return "a signed 32-bit integer";
  else if constexpr (std::is_same_v<T, int64_t>) return "a signed 64-bit integer";
  else if constexpr (std::is_same_v<T, float>) return "a number within single precision";
  else if constexpr (std::is_same_v<T, double>) return "a number";
  else if constexpr (std::is_same_v<T, std::string>) return "text";
  else return "a value of another kind";
}

}  // namespace cord::json
