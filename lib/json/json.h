// JSON as the wire wants it: members in byte order of their names, "<", ">" and "&" escaped,
// invalid UTF-8 replaced, numbers in their shortest round-trip form.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <type_traits>
#include <string_view>

#include "error/error.h"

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

// Decodes text, which must hold exactly one JSON value.
Result<Value> Decode(std::string_view text);
// Decodes the first JSON value of text; whatever follows it is ignored.
Result<Value> DecodeFirst(std::string_view text);

// The member of obj named key exactly or, failing that, regardless of case.
const Value* Member(const Value& obj, std::string_view key);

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
