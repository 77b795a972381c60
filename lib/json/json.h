// JSON as the wire wants it: members in byte order of their names, "<", ">" and "&" escaped,
// invalid UTF-8 replaced, numbers in their shortest round-trip form.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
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

// Decodes the first JSON value of text; whatever follows it is ignored.
Result<Value> DecodeFirst(std::string_view text);

// The member of obj named key exactly or, failing that, regardless of case.
const Value* Member(const Value& obj, std::string_view key);

}  // namespace cord::json
