/*
 * Reads exposition text line by line into families, stopping at the first malformed line with an
 * error that names it. Parser::Run gives a Cursor one line at a time and sends it to Comment or
 * SampleLine. Both reach their family through an index by name, and FamilyOf may place a sample in
 * the summary or histogram it belongs to. That choice uses the type known so far, so a TYPE line
 * has to come before its samples. Families that end up without samples are dropped from the
 * result.
 */
#include "lib/metrics/parse.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "lib/config/flags.h"

namespace cord::metrics {

namespace {

bool NameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; }
bool NameChar(char c) { return NameStart(c) || (c >= '0' && c <= '9'); }
bool LabelStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool LabelChar(char c) { return LabelStart(c) || (c >= '0' && c <= '9'); }
bool Blank(char c) { return c == ' ' || c == '\t'; }

// The lead byte gives the sequence length n, with 0 for a stray continuation byte or an impossible
// lead, and the following bytes add six bits apiece. For c3 a9, n is 2 and cp goes from 3 to (3 <<
// 6) | 0x29 = 0xe9.
bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    for (size_t k = 1; k < n; k++) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Smallest code point that needs n bytes. It rejects overlong forms: c0 80 decodes to 0, below
    // the 0x80 required for two bytes. Surrogates and values above 0x10ffff are refused too.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n;
  }
  return true;
}

// One line being read; errors carry the line number.
struct Cursor {
  std::string_view s;
  size_t pos = 0;
  size_t line = 0;

  bool End() const { return pos >= s.size(); }
  // Returns '\0' at the end, so callers can compare with '{' or '=' without checking End() first.
  char Peek() const { return End() ? '\0' : s[pos]; }
  void SkipBlanks() {
    while (!End() && Blank(s[pos])) pos++;
  }
  std::unexpected<Error> Fail(std::string_view what) const {
    return std::unexpected(Error::New(fmt::format("text format parsing error in line {}: {}", line, what)));
  }
  std::string_view Token() {
    size_t b = pos;
    while (!End() && !Blank(s[pos])) pos++;
    return s.substr(b, pos - b);
  }
  // Returns an empty view and leaves pos alone if the first character does not fit, so the caller
  // can still read the offending token for its message.
  std::string_view Name(bool (*start)(char), bool (*rest)(char)) {
    if (End() || !start(s[pos])) return {};
    size_t b = pos++;
    while (!End() && rest(s[pos])) pos++;
    return s.substr(b, pos - b);
  }
};

// Float syntax as the format allows it: decimal and exponent forms, NaN and Inf with a sign.
std::optional<double> ParseValue(std::string_view t) {
  // Refuses hexadecimal floats and digit separators before any number is read.
  if (t.empty() || t.find_first_of("pP_xX") != std::string_view::npos) return std::nullopt;
  bool neg = false;
  std::string_view body = t;
  // The sign is taken off by hand because from_chars does not accept a leading plus.
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  std::string lower(body);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "inf" || lower == "infinity") {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  // A second sign must be stopped here: in "+-1" the rest is "-1", which from_chars would accept.
  if (body.empty() || !(std::isdigit(static_cast<unsigned char>(body[0])) || body[0] == '.')) return std::nullopt;
  double d = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), d, std::chars_format::general);
  // The whole token has to be used and the value has to fit: "1.5abc" leaves a rest and "1e400" is
  // out of range, so both are refused.
  if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return std::nullopt;
  return neg ? -d : d;
}

// Escapes in help texts (\\ and \n) and label values (also \").
Result<std::string> Unescape(Cursor& c, std::string_view text, bool quotes) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // Steps onto the escaped character; a lone backslash at the end has none.
    if (++i == text.size()) return c.Fail("invalid escape sequence at end of text");
    switch (text[i]) {
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case '"':
        if (quotes) {
          out += '"';
          break;
        }
        // Help text has no escape for a quote, so \" there is reported as an unknown escape.
        [[fallthrough]];
      default: return c.Fail(fmt::format("invalid escape sequence '\\{}'", text[i]));
    }
  }
  return out;
}

// families_, seen_help_ and seen_type_ grow together and share one index, which index_ maps from
// the family name. Run moves the families out at the end, so a Parser serves one text.
class Parser {
 public:
  Result<std::vector<ParsedFamily>> Run(std::string_view text) {
    Cursor c{text, 0, 0};
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string_view::npos) nl = text.size();
      c.s = text.substr(start, nl - start);
      c.pos = 0;
      // Counted before the blank check, so blank lines count and the first line is 1.
      c.line++;
      // Without a final line feed nl is text.size(), so start passes the end and the loop stops
      // after this line.
      start = nl + 1;
      c.SkipBlanks();
      if (c.End()) continue;
      Result<void> r = c.Peek() == '#' ? Comment(c) : SampleLine(c);
      if (!r) return std::unexpected(r.error());
    }
    std::vector<ParsedFamily> out;
    for (auto& f : families_) {
      if (!f.samples.empty()) out.push_back(std::move(f));
    }
    return out;
  }

 private:
  // Finds the family or adds an untyped one. The reference points into families_, so a later call
  // that adds a family may invalidate it; callers finish with it before calling again.
  ParsedFamily& Get(std::string_view name) {
    auto it = index_.find(std::string(name));
    if (it != index_.end()) return families_[it->second];
    index_.emplace(std::string(name), families_.size());
    families_.push_back(ParsedFamily{std::string(name), "", "untyped", {}});
    seen_help_.push_back(false);
    seen_type_.push_back(false);
    return families_.back();
  }
  // f must be an element of families_ itself, as Get returns it; a copy would give a meaningless
  // index.
  size_t IndexOf(const ParsedFamily& f) const { return static_cast<size_t>(&f - families_.data()); }

  Result<void> Comment(Cursor& c) {
    c.pos++;
    c.SkipBlanks();
    std::string_view keyword = c.Token();
    if (keyword != "HELP" && keyword != "TYPE") return {};  // a plain comment
    c.SkipBlanks();
    std::string_view name = c.Name(NameStart, NameChar);
    // The name must end at a blank or at the end of the line, so "# TYPE a-b gauge" is an error
    // and does not declare a.
    if (name.empty() || (!c.End() && !Blank(c.Peek()))) return c.Fail("invalid metric name in comment");
    ParsedFamily& f = Get(name);
    size_t i = IndexOf(f);
    c.SkipBlanks();
    std::string_view rest = c.s.substr(c.pos);
    if (keyword == "HELP") {
      if (seen_help_[i]) return c.Fail(fmt::format("second HELP line for metric name {}", cli::Quote(name)));
      // Kept apart from f.help because an empty help text also counts as a HELP line.
      seen_help_[i] = true;
      auto help = Unescape(c, rest, false);
      if (!help) return std::unexpected(help.error());
      f.help = std::move(*help);
      return {};
    }
    // A HELP line may have created the family already, but stored samples rule out a TYPE: they
    // were assigned under the old type.
    if (seen_type_[i] || !f.samples.empty()) {
      return c.Fail(fmt::format("second TYPE line for metric name {}, or TYPE reported after samples", cli::Quote(name)));
    }
    while (!rest.empty() && Blank(rest.back())) rest.remove_suffix(1);
    std::string type(rest);
    for (auto& ch : type) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (type != "counter" && type != "gauge" && type != "histogram" && type != "summary" && type != "untyped") {
      return c.Fail(fmt::format("unknown metric type {}", cli::Quote(rest)));
    }
    seen_type_[i] = true;
    f.type = std::move(type);
    return {};
  }

  // The family a sample name belongs to: its own, or the summary or histogram it is a part of.
  ParsedFamily& FamilyOf(std::string_view name) {
    // With "# TYPE rpc summary" read before, rpc_sum and rpc_count join rpc, while rpc_bucket
    // would get a family of its own. Without such a declared base, a name like disk_count is an
    // ordinary family.
    for (std::string_view suffix : {"_sum", "_count", "_bucket"}) {
      if (name.size() > suffix.size() && name.ends_with(suffix)) {
        auto it = index_.find(std::string(name.substr(0, name.size() - suffix.size())));
        if (it != index_.end()) {
          const std::string& t = families_[it->second].type;
          if (t == "histogram" || (t == "summary" && suffix != "_bucket")) return families_[it->second];
        }
      }
    }
    return Get(name);
  }

  Result<void> SampleLine(Cursor& c) {
    std::string_view name = c.Name(NameStart, NameChar);
    if (name.empty()) return c.Fail(fmt::format("invalid metric name {}", cli::Quote(c.Token())));
    ParsedSample s;
    s.name = std::string(name);
    if (c.Peek() == '{') {
      c.pos++;
      for (;;) {
        c.SkipBlanks();
        // Tested before a label name is read, so both {} and a trailing comma as in {a="1",} are
        // accepted.
        if (c.Peek() == '}') {
          c.pos++;
          break;
        }
        std::string_view label = c.Name(LabelStart, LabelChar);
        if (label.empty()) return c.Fail(fmt::format("invalid label name for metric {}", cli::Quote(name)));
        c.SkipBlanks();
        if (c.Peek() != '=') return c.Fail(fmt::format("expected '=' after label name, found {}", cli::Quote(c.s.substr(c.pos, 1))));
        c.pos++;
        c.SkipBlanks();
        if (c.Peek() != '"') return c.Fail(fmt::format("expected '\"' at start of label value, found {}", cli::Quote(c.s.substr(c.pos, 1))));
        // The scan steps over the character after a backslash, so an escaped quote does not end
        // the value. A backslash at the end of the line takes pos beyond the text, which End()
        // still reports as the end.
        size_t b = ++c.pos;
        while (!c.End() && c.s[c.pos] != '"') c.pos += c.s[c.pos] == '\\' ? 2 : 1;
        if (c.End()) return c.Fail("unterminated label value");
        auto value = Unescape(c, c.s.substr(b, c.pos - b), true);
        if (!value) return std::unexpected(value.error());
        c.pos++;
        // Checked after unescaping, on the bytes that will be stored.
        if (!ValidUtf8(*value)) return c.Fail(fmt::format("invalid label value {}", cli::Quote(*value)));
        for (const auto& [n, v] : s.labels) {
          if (n == label) return c.Fail(fmt::format("duplicate label names for metric {}", cli::Quote(name)));
        }
        s.labels.emplace_back(std::string(label), std::move(*value));
        c.SkipBlanks();
        if (c.Peek() == ',') {
          c.pos++;
        } else if (c.Peek() != '}') {
          return c.Fail(fmt::format("unexpected end of label value {}", cli::Quote(s.labels.back().second)));
        }
      }
    }
    if (!c.End() && !Blank(c.Peek())) {
      // Goes back to the start of the line so that the message quotes the whole token: "ab-c 1"
      // reports "ab-c" and not just the "-c" where reading stopped.
      c.pos = 0;
      c.SkipBlanks();
      return c.Fail(fmt::format("invalid metric name {}", cli::Quote(c.Token())));
    }
    c.SkipBlanks();
    if (c.End()) return c.Fail(fmt::format("expected value after metric {}", cli::Quote(name)));
    std::string_view vt = c.Token();
    auto v = ParseValue(vt);
    if (!v) return c.Fail(fmt::format("expected float as value, got {}", cli::Quote(vt)));
    s.value = *v;
    c.SkipBlanks();
    if (!c.End()) {
      std::string_view ts = c.Token();
      int64_t t = 0;
      auto r = std::from_chars(ts.data(), ts.data() + ts.size(), t);
      // "1.5" reads as 1 with ".5" left over, so the end pointer is checked as well as the error
      // code.
      if (r.ec != std::errc() || r.ptr != ts.data() + ts.size()) {
        return c.Fail(fmt::format("expected integer as timestamp, got {}", cli::Quote(ts)));
      }
      s.timestamp_ms = t;
      c.SkipBlanks();
      if (!c.End()) return c.Fail(fmt::format("spurious string after timestamp: {}", cli::Quote(c.s.substr(c.pos))));
    }
    // Stored once the whole line has been accepted. The sample keeps its full name even if its
    // family has a shorter one.
    FamilyOf(name).samples.push_back(std::move(s));
    return {};
  }

  std::vector<ParsedFamily> families_;
  std::vector<bool> seen_help_, seen_type_;
  std::map<std::string, size_t> index_;
};

}  // namespace

const std::string* ParsedSample::Label(std::string_view n) const {
  for (const auto& [k, v] : labels) {
    if (k == n) return &v;
  }
  return nullptr;
}

// A fresh Parser per call, so no family or seen flag carries over from another text.
Result<std::vector<ParsedFamily>> ParseText(std::string_view text) { return Parser().Run(text); }

const ParsedFamily* Find(const std::vector<ParsedFamily>& families, std::string_view name) {
  for (const auto& f : families) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace cord::metrics
