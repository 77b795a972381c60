/*
 * Writes and reads JSON on top of nlohmann's Value, with its own rules for escapes, number forms
 * and nesting depth. Encode starts the recursive EncodeTo, which appends to a single string and
 * hands text to EncodeString and fractions to FormatDouble; a number that is not finite fails the
 * whole encoding. Decode and DecodeFirst share DecodeBounded, which runs the parser's events
 * through BoundedBuilder so that depth is checked while the value is built. The remaining
 * functions look up members and word type errors for callers. Nothing is kept between calls.
 */
#include "lib/json/json.h"

#include <charconv>
#include <cmath>
#include <fmt/format.h>

namespace cord::json {

namespace {

const char kHex[] = "0123456789abcdef";

void AppendU(std::string& out, unsigned c) {
  out += "\\u";
  out += kHex[(c >> 12) & 0xf];
  out += kHex[(c >> 8) & 0xf];
  out += kHex[(c >> 4) & 0xf];
  out += kHex[c & 0xf];
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t Utf8Len(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  unsigned cp;
  if (c < 0x80) return 1;
  // 0xc0 and 0xc1 could only start overlong forms of ASCII, and 0x80 to 0xbf are continuation
  // bytes; neither may lead a sequence.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this also keeps the loop below within s.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: e2 80 a8 goes from 0x2 to 0x80 to 0x2028.
    cp = (cp << 6) | (d & 0x3f);
  }
  // Refuses what the lead byte alone lets through: overlong forms, the surrogates d800 to dfff,
  // and code points above 10ffff.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff))) {
    return 0;
  }
  return n;
}

// Writes v with exponent rules: plain digits unless the magnitude is below 1e-6 or at least 1e21,
// then exponent form with at least two exponent digits dropped to the minimum.
template <class F>
Result<std::string> FormatFloating(F v, F small, F large) {
  // JSON has no form for NaN or the infinities, so they are an error rather than null.
  if (!std::isfinite(v)) {
    std::string t = std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
    return Fail("json: unsupported value: " + t);
  }
  char buf[64];
  F a = std::fabs(v);
  std::to_chars_result r;
  // Zero is kept out of the exponent form, since it is below every small limit.
  if (a != 0 && (a < small || a >= large)) {
    // to_chars without a precision writes the shortest digits that read back as the same F, which
    // is why float and double have separate instances: 0.1f gives 0.1.
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // e-07 -> e-7
    size_t n = s.size();
    // Only a negative exponent with a leading zero is shortened: 1e-07 becomes 1e-7, while 1e-10
    // and 1e+21 stay.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace

Result<std::string> FormatDouble(double d) { return FormatFloating<double>(d, 1e-6, 1e21); }
Result<std::string> FormatFloat(float f) { return FormatFloating<float>(f, 1e-6f, 1e21f); }

// Goes through the shortest decimal text, so 0.1f becomes the double 0.1 and not
// 0.10000000149011612 as a plain cast would give. Values that are not finite are cast directly.
double FloatAsDouble(float f) {
  if (!std::isfinite(f)) return static_cast<double>(f);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

// Appends a quoted string that is valid UTF-8 whatever s holds. '<', '>' and '&' are escaped so
// that the text can stand inside HTML.
void EncodeString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&': AppendU(out, c); break;
        default:
          if (c < 0x20) {
            AppendU(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    size_t n = Utf8Len(s, i);
    // Only one byte is skipped, so that a valid character right after a bad byte is kept; a
    // sequence cut after two bytes gives two replacement marks.
    if (n == 0) {
      out += "\\ufffd";
      i++;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals.
    if (n == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
      // The third byte is 0xa8 or 0xa9, and its lowest bit selects 0x2028 or 0x2029.
      AppendU(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

// Recurses once per level of nesting. On failure out keeps what was written so far, so the caller
// must discard it, as Encode does.
Result<void> EncodeTo(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: out += "null"; break;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Value::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
    case Value::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case Value::value_t::number_float: {
      auto s = FormatDouble(v.get<double>());
      if (!s) return Fail(s.error());
      out += *s;
      break;
    }
    case Value::value_t::string: EncodeString(out, v.get_ref<const std::string&>()); break;
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (auto r = EncodeTo(out, e); !r) return r;
      }
      out += ']';
      break;
    }
    case Value::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        EncodeString(out, it.key());
        out += ':';
        if (auto r = EncodeTo(out, it.value()); !r) return r;
      }
      out += '}';
      break;
    }
    case Value::value_t::binary:
    case Value::value_t::discarded: out += "null"; break;
  }
  return {};
}

Result<std::string> Encode(const Value& v) {
  std::string out;
  if (auto r = EncodeTo(out, v); !r) return Fail(r.error());
  return out;
}

namespace {

// The parser's message without its "[json.exception.parse_error.101] " tag.
std::unexpected<Error> ParseFailure(const Value::exception& e) {
  std::string what = e.what();
  auto p = what.find("] ");
  return Fail(Error::System(p == std::string::npos ? what : what.substr(p + 2)));
}

}  // namespace

namespace {

// The document builder with a bound on nesting: a client's body nested without end would
// otherwise cost memory and, in every recursive walk of the value, stack.
class BoundedBuilder {
 public:
  // true makes the inner builder throw on parse errors, so syntax errors reach DecodeBounded as
  // exceptions and a depth refusal comes back as false.
  explicit BoundedBuilder(Value& out) : dom_(out, true) {}
  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Value::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Value::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Value::number_float_t v, const Value::string_t& s) { return dom_.number_float(v, s); }
  bool string(Value::string_t& v) { return dom_.string(v); }
  bool binary(Value::binary_t& v) { return dom_.binary(v); }
  // Depth is counted before the container is created, so the one that goes too deep is never added
  // to the value.
  bool start_object(std::size_t n) { return Deeper() && dom_.start_object(n); }
  bool key(Value::string_t& v) { return dom_.key(v); }
  bool end_object() {
    depth_--;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return Deeper() && dom_.start_array(n); }
  bool end_array() {
    depth_--;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t pos, const std::string& token, const Exception& e) {
    return dom_.parse_error(pos, token, e);
  }
  bool too_deep() const { return too_deep_; }

 private:
  // Arrays and objects share the count, which the end events lower again: siblings do not add up,
  // only open levels do. Exactly kMaxDepth levels pass.
  bool Deeper() {
    if (++depth_ <= kMaxDepth) return true;
    too_deep_ = true;
    return false;
  }
  nlohmann::detail::json_sax_dom_parser<Value> dom_;
  int depth_ = 0;
  bool too_deep_ = false;
};

// strict: the text must hold the one value and nothing after it.
Result<Value> DecodeBounded(std::string_view text, bool strict) {
  Value v;
  BoundedBuilder b(v);
  try {
    if (!Value::sax_parse(text.begin(), text.end(), &b, nlohmann::detail::input_format_t::json, strict)) {
      // Both causes return false, so the flag tells the depth limit apart from another stop.
      if (b.too_deep()) return Fail(Error::System(fmt::format("nesting deeper than {} levels", kMaxDepth)));
      return Fail(Error::System("syntax error"));
    }
  } catch (const Value::exception& e) {  // syntax errors, and numbers out of range
    return ParseFailure(e);
  }
  return v;
}

}  // namespace

Result<Value> Decode(std::string_view text) { return DecodeBounded(text, true); }

// Text after the first value is not looked at: "{} x" gives an empty object here and an error in
// Decode.
Result<Value> DecodeFirst(std::string_view text) { return DecodeBounded(text, false); }

// An exact name wins over one that differs in case: for "Name", {"name":1,"Name":2} gives 2.
// Otherwise the first match in iteration order is taken. Returns null when nothing matches or obj
// is not an object. The pointer leads into obj and must not outlive it.
const Value* Member(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    const std::string& k = i.key();
    if (k.size() != key.size()) continue;
    bool eq = true;
    for (size_t n = 0; n < k.size() && eq; n++) {
      eq = std::tolower(static_cast<unsigned char>(k[n])) == std::tolower(static_cast<unsigned char>(key[n]));
    }
    if (eq) return &*i;
  }
  return nullptr;
}

// Numbers and booleans are shown by value, but strings, lists and objects only by kind, which
// keeps their contents out of error messages.
std::string Describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "the number " + v.dump();
    case Value::value_t::string: return "a string";
    case Value::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Value::value_t::array: return "a list";
    case Value::value_t::object: return "an object";
    default: return "null";
  }
}

// For "port", "a string" and 5 this gives "port: expected a string, found the number 5"; an empty
// what drops the prefix.
std::string Mismatch(std::string_view what, std::string_view expected, const Value& v) {
  std::string out;
  if (!what.empty()) out.append(what).append(": ");
  return out.append("expected ").append(expected).append(", found ").append(Describe(v));
}

}  // namespace cord::json
