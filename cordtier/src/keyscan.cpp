/*
 * Walks a JSON text once from front to back and notes where the value at a given path of member
 * names begins and ends, without building a tree. Value dispatches on the first character, and
 * Object and Array call back into it through Container, so the nesting of the text is the nesting
 * of the calls. All of them move one shared cursor, and a false from any of them ends the scan as
 * unsure. The whole text is checked even after a match, since a later error or repeated name can
 * still change the answer. A scanner object serves one run.
 */
#include "cordtier/src/keyscan.hpp"

#include <cmath>
#include <cstdlib>
#include <string>

namespace cordtier {
namespace {

// A strict scanner of RFC 8259 JSON: it accepts nothing the full parser would refuse, and
// refuses (kUnsure) whatever it is not certain of.
class Scanner {
 public:
  Scanner(std::string_view text, const std::vector<std::string_view>& path)
      : p_(text.data()), end_(text.data() + text.size()), path_(path) {}

  // The root is on the path but is not itself a target, so an empty path gives kAbsent. Text left
  // after the root value makes the result unsure. span is written on kFound alone and points into
  // the caller's text, which must outlive it.
  ScanResult Run(std::string_view& span) {
    if (!Value(true, 0, false)) return ScanResult::kUnsure;
    Blank();
    if (p_ != end_) return ScanResult::kUnsure;
    if (!found_) return ScanResult::kAbsent;
    span = std::string_view(begin_, static_cast<size_t>(stop_ - begin_));
    return ScanResult::kFound;
  }

 private:
  void Blank() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // on_path: this value is the one at path[0..level); target: it is the value asked for.
  bool Value(bool on_path, size_t level, bool target) {
    Blank();
    if (p_ == end_) return false;
    // Taken after the blanks, so the span has no white space around it.
    const char* start = p_;
    bool ok;
    switch (*p_) {
      case '{': ok = Object(on_path, level); break;
      case '[': ok = Array(); break;
      case '"': ok = String(nullptr); break;
      case 't': ok = Literal("true"); break;
      case 'f': ok = Literal("false"); break;
      case 'n': ok = Literal("null"); break;
      default: ok = Number(); break;
    }
    if (ok && target) {
      begin_ = start;
      stop_ = p_;
      found_ = true;
    }
    return ok;
  }

  // The elements of an object or list up to its closing character; each reads one element.
  template <class Each>
  bool Container(char close, Each each) {
    // Bounds the recursion: 512 open containers pass and the 513th is refused. The failing returns
    // leave depth_ raised, which does no harm because the scan ends there.
    if (++depth_ > kMaxJsonDepth) return false;
    ++p_;
    Blank();
    if (p_ < end_ && *p_ == close) {
      ++p_;
      --depth_;
      return true;
    }
    while (true) {
      if (!each()) return false;
      Blank();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        // After a comma another element must follow, so a trailing comma as in [1,] fails in
        // each().
        ++p_;
        continue;
      }
      if (*p_ != close) return false;
      ++p_;
      --depth_;
      return true;
    }
  }

  bool Object(bool on_path, size_t level) {
    std::string name;
    return Container('}', [&] {
      Blank();
      if (p_ == end_ || *p_ != '"') return false;
      // Names matter only on the path and above its end. Elsewhere, also inside the target, they
      // are checked but not stored, so they may hold escapes.
      const bool wanted = on_path && level < path_.size();
      if (!String(wanted ? &name : nullptr)) return false;
      Blank();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      const bool next = wanted && name == path_[level];
      // This applies at each level of the path: for a, b in {"a":{"b":1},"a":{}} the second "a"
      // drops the match and the result is kAbsent.
      if (next) found_ = false;  // a repeated name replaces what its earlier value held
      return Value(next, level + 1, next && level + 1 == path_.size());
    });
  }

  bool Array() {
    // Elements are off the path, so a path cannot lead through a list.
    return Container(']', [&] { return Value(false, 0, false); });
  }

  static bool Cont(unsigned char c, unsigned char lo = 0x80, unsigned char hi = 0xBF) { return c >= lo && c <= hi; }

  // name: receives the raw text when it holds no escapes (an escaped name is left unsure).
  bool String(std::string* name) {
    ++p_;
    const char* start = p_;
    bool escaped = false;
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (name) {
          // The comparison uses raw bytes, and an escaped spelling could equal the wanted name
          // without matching it.
          if (escaped) return false;
          name->assign(start, p_);
        }
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        escaped = true;
        if (!Escape()) return false;
        continue;
      }
      if (c < 0x80) {
        ++p_;
        continue;
      }
      if (!Utf8()) return false;
    }
    return false;
  }

  bool Hex4(unsigned& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = p_[i];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else return false;
    }
    p_ += 4;
    return true;
  }

  bool Escape() {
    ++p_;  // the backslash
    if (p_ == end_) return false;
    const char c = *p_++;
    if (c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't') return true;
    if (c != 'u') return false;
    unsigned u;
    if (!Hex4(u)) return false;
    if (u >= 0xDC00 && u <= 0xDFFF) return false;  // a low surrogate alone
    if (u < 0xD800 || u > 0xDBFF) return true;
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
    p_ += 2;
    unsigned low;
    return Hex4(low) && low >= 0xDC00 && low <= 0xDFFF;
  }

  // One well-formed UTF-8 sequence of two to four bytes.
  bool Utf8() {
    const auto* s = reinterpret_cast<const unsigned char*>(p_);
    const long left = end_ - p_;
    const unsigned char c = s[0];
    int n;
    bool ok;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
      ok = left >= 2 && Cont(s[1]);
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      // The second byte is narrowed to shut out overlong forms after E0 and surrogates after ED:
      // ED A0 80 would be U+D800. Further down, F0 and F4 are narrowed against overlong forms and
      // values above U+10FFFF.
      const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
      ok = left >= 3 && Cont(s[1], lo, hi) && Cont(s[2]);
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      const unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
      ok = left >= 4 && Cont(s[1], lo, hi) && Cont(s[2]) && Cont(s[3]);
    } else {
      return false;
    }
    if (ok) p_ += n;
    return ok;
  }

  bool Literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  static bool Digit(char c) { return c >= '0' && c <= '9'; }

  bool Number() {
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_ || !Digit(*p_)) return false;
    // Nothing may follow a leading zero but a fraction or exponent. For 01 this stops after the 0,
    // and the caller then fails on the 1.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && Digit(*p_)) ++p_;
    }
    bool plain = true;
    if (p_ < end_ && *p_ == '.') {
      plain = false;
      ++p_;
      if (p_ == end_ || !Digit(*p_)) return false;
      while (p_ < end_ && Digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      plain = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !Digit(*p_)) return false;
      while (p_ < end_ && Digit(*p_)) ++p_;
    }
    // Integers that fit 64 bits are exact; anything else is read as a double, which must be finite.
    if (plain && p_ - start <= 18) return true;
    // strtod needs a terminated string, which the text does not offer. 1e400 becomes infinite and
    // is refused.
    const std::string digits(start, p_);
    return std::isfinite(std::strtod(digits.c_str(), nullptr));
  }

  const char* p_;
  const char* end_;
  const std::vector<std::string_view>& path_;
  int depth_ = 0;
  bool found_ = false;
  const char* begin_ = nullptr;
  const char* stop_ = nullptr;
};

}  // namespace

ScanResult ScanForKey(std::string_view text, const std::vector<std::string_view>& path, std::string_view& span) {
  return Scanner(text, path).Run(span);
}

}  // namespace cordtier
