/*
 * Turns text into typed values: integer parsers at the bottom, and above them a set of flags that
 * writes into variables owned by the caller. Registering a flag stores its default in the target
 * at once and keeps a setter that captures the target's address, so the targets must outlive the
 * use of the set. Parse splits argument words into names and values; both it and Set end in
 * SetFlag, which runs the setter, words a refusal and marks the flag as changed. Flags have to be
 * registered before parsing, since an unknown name is an error.
 */
#include "lib/config/flags.h"

#include <algorithm>

#include <fmt/format.h>

namespace cord::cli {

namespace {

std::unexpected<Error> NotInteger(std::string_view orig, std::string_view kind, NumberFault* fault) {
  if (fault) *fault = NumberFault::kSyntax;
  return Fail(fmt::format("{} is not {} integer", Quote(orig), kind));
}
std::unexpected<Error> TooLarge(std::string_view orig, std::string_view kind, int bits, NumberFault* fault) {
  if (fault) *fault = NumberFault::kRange;
  return Fail(fmt::format("{} does not fit {} {}-bit integer", Quote(orig), kind, bits));
}

// Reads s in the given base, while errors quote orig, the text as typed with its sign or prefix.
// Bad characters win over size: after an overflow the loop goes on checking, so a number far too
// long that ends in "x" is a syntax fault, not a range fault.
Result<uint64_t> ParseDigits(std::string_view orig, std::string_view s, int base, int bits, NumberFault* fault) {
  auto syntax = [&] { return NotInteger(orig, "an unsigned", fault); };
  auto range = [&] { return TooLarge(orig, "an unsigned", bits, fault); };
  if (s.empty()) return syntax();
  // Shifting a 64-bit value by 64 is undefined, so the full width is handled apart; 32 bits gives
  // 4294967295.
  uint64_t max = bits >= 64 ? UINT64_MAX : ((uint64_t{1} << bits) - 1);
  uint64_t v = 0;
  bool overflow = false;
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'z') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
      d = c - 'A' + 10;
    } else {
      return syntax();
    }
    if (d >= base) return syntax();
    if (overflow) continue;
    // Tested before multiplying, as v * base + d would wrap silently. In base 10,
    // 1844674407370955161 can still take a 5, which gives UINT64_MAX, but not a 6.
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      overflow = true;
      continue;
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (underscores) return syntax();  // digit separators are not accepted
  if (overflow || v > max) return range();
  return v;
}

// A lone "0" is too short for a prefix and reads as decimal zero. "017620" drops its first zero
// and is 8080 in octal; "08" is refused because 8 is no octal digit, and "0x" because no digits
// are left.
Result<uint64_t> ParseBase0(std::string_view orig, std::string_view s, int bits, NumberFault* fault) {
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x') return ParseDigits(orig, s.substr(2), 16, bits, fault);
    if (p == 'o') return ParseDigits(orig, s.substr(2), 8, bits, fault);
    if (p == 'b') return ParseDigits(orig, s.substr(2), 2, bits, fault);
    return ParseDigits(orig, s.substr(1), 8, bits, fault);
  }
  return ParseDigits(orig, s, 10, bits, fault);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so that UTF-8 bytes of 0x80 and above pass through unchanged; as signed chars they
  // would be negative and be caught by the 0x20 test.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

Result<uint64_t> ParseUint(std::string_view s, int bits, NumberFault* fault) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) return NotInteger(s, "an unsigned", fault);
  return ParseBase0(s, s, bits, fault);
}

// Parses the size without its sign in the full 64 bits, then holds it against the signed range:
// with 8 bits cutoff is 128, so "-128" passes and "128" does not. The inner error speaks of an
// unsigned integer, so only its fault is used and the message is made anew.
Result<int64_t> ParseInt(std::string_view s, int bits, NumberFault* fault) {
  bool neg = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  NumberFault why = NumberFault::kSyntax;
  auto u = ParseBase0(s, body, 64, &why);
  if (!u && why == NumberFault::kSyntax) return NotInteger(s, "an", fault);
  uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (!u || (!neg && *u >= cutoff) || (neg && *u > cutoff)) return TooLarge(s, "a signed", bits, fault);
  // Negated while still unsigned, where wrapping is defined; the size of INT64_MIN, 2^63, does not
  // fit a signed value.
  return neg ? static_cast<int64_t>(0 - *u) : static_cast<int64_t>(*u);
}

Result<uint64_t> ParseUintDecimal(std::string_view s, int bits) { return ParseDigits(s, s, 10, bits, nullptr); }

void FlagSet::String(std::string* target, std::string name, char shorthand, std::string def, std::string usage) {
  *target = def;
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->shorthand = shorthand;
  f->usage = std::move(usage);
  f->type_name = "string";
  f->default_text = def.empty() ? "" : Quote(def);
  f->set = [target](std::string_view v) -> Result<void> {
    *target = std::string(v);
    return {};
  };
  flags_.push_back(std::move(f));
}

namespace {

template <class T>
std::unique_ptr<Flag> UintFlag(T* target, std::string name, char shorthand, T def, std::string usage) {
  *target = def;
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->shorthand = shorthand;
  f->usage = std::move(usage);
  f->type_name = sizeof(T) == 4 ? "uint32" : "uint";
  f->default_text = std::to_string(def);
  f->set = [target](std::string_view v) -> Result<void> {
    // The width follows the target type, so the narrowing cast after the check cannot lose bits.
    auto n = ParseUint(v, sizeof(T) * 8);
    if (!n) return Fail(n.error());
    *target = static_cast<T>(*n);
    return {};
  };
  return f;
}

}  // namespace

void FlagSet::Uint32(uint32_t* target, std::string name, char shorthand, uint32_t def, std::string usage) {
  flags_.push_back(UintFlag(target, std::move(name), shorthand, def, std::move(usage)));
}

void FlagSet::Uint64(uint64_t* target, std::string name, char shorthand, uint64_t def, std::string usage) {
  flags_.push_back(UintFlag(target, std::move(name), shorthand, def, std::move(usage)));
}

void FlagSet::Bool(bool* target, std::string name, char shorthand, std::string usage) {
  *target = false;
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->shorthand = shorthand;
  f->usage = std::move(usage);
  f->is_switch = true;
  f->set = [target](std::string_view v) -> Result<void> {
    static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
    static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
    for (auto t : kTrue) {
      if (v == t) {
        *target = true;
        return {};
      }
    }
    for (auto t : kFalse) {
      if (v == t) {
        *target = false;
        return {};
      }
    }
    return Fail(fmt::format("{} is not a boolean", Quote(v)));
  };
  flags_.push_back(std::move(f));
}

// The flag still parses as before and only the help text leaves it out. An unknown name is
// ignored.
void FlagSet::Hide(std::string_view name) {
  if (Flag* f = Lookup(name)) f->hidden = true;
}

// The pointer stays good when more flags are added, since the vector moves only its unique_ptrs
// and not the flags.
Flag* FlagSet::Lookup(std::string_view name) {
  for (auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

std::vector<Flag*> FlagSet::Sorted() const {
  std::vector<Flag*> out;
  for (auto& f : flags_) out.push_back(f.get());
  std::sort(out.begin(), out.end(), [](Flag* a, Flag* b) { return a->name < b->name; });
  return out;
}

Result<void> FlagSet::SetFlag(Flag& f, std::string_view value) {
  if (auto r = f.set(value); !r) {
    std::string flagname = f.shorthand ? fmt::format("-{}, --{}", f.shorthand, f.name) : "--" + f.name;
    return Fail(fmt::format("invalid argument {} for {} flag: {}", Quote(value), Quote(flagname), r.error().Short()));
  }
  // Reached only when the setter took the value; a refused one leaves both the target and this
  // mark as they were.
  f.changed = true;
  return {};
}

Result<void> FlagSet::Set(std::string_view name, std::string_view value) {
  Flag* f = Lookup(name);
  if (f == nullptr) return Fail(fmt::format("no such flag -{}", name));
  return SetFlag(*f, value);
}

// Works from left to right and stops at the first error, so flags set before it keep their new
// values. A lone "-" counts as positional.
Result<std::vector<std::string>> FlagSet::Parse(const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (a.size() >= 2 && a[0] == '-' && a[1] == '-') {
      std::string body = a.substr(2);
      std::string name = body;
      std::string value;
      // Kept apart from value so that "--log-dir=" sets an empty string instead of taking the next
      // argument.
      bool has_value = false;
      if (auto eq = body.find('='); eq != std::string::npos) {
        name = body.substr(0, eq);
        value = body.substr(eq + 1);
        has_value = true;
      }
      Flag* f = Lookup(name);
      if (f == nullptr) return Fail(fmt::format("unknown flag: --{}", name));
      if (!has_value) {
        // A switch does not take the next word: "--help false" turns help on and leaves "false"
        // positional, while "--help=false" turns it off. Other flags take the next word even when
        // it starts with "-", so "--port -1" reaches the number parser.
        if (f->is_switch) {
          value = "true";
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          return Fail(fmt::format("flag needs an argument: --{}", name));
        }
      }
      if (auto r = SetFlag(*f, value); !r) return Fail(r.error());
      continue;
    }
    if (a.size() >= 2 && a[0] == '-') {
      // A run of short flags; a value flag takes the rest of the word or the next argument.
      for (size_t k = 1; k < a.size(); k++) {
        char c = a[k];
        Flag* f = nullptr;
        for (auto& fl : flags_) {
          if (fl->shorthand == c) f = fl.get();
        }
        if (f == nullptr) return Fail(fmt::format("unknown shorthand flag: '{}' in {}", c, a));
        std::string value;
        if (f->is_switch) {
          value = "true";
          if (k + 1 < a.size() && a[k + 1] == '=') {
            value = a.substr(k + 2);
            k = a.size();
          }
        } else if (k + 1 < a.size()) {
          // "-p9001" and "-p=9001" both give 9001, as one leading "=" is dropped. Moving k to the
          // end stops the run, or the digits would be looked up as flags.
          value = a.substr(k + 1);
          if (!value.empty() && value[0] == '=') value.erase(0, 1);
          k = a.size();
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          return Fail(fmt::format("flag needs an argument: '{}' in -{}", c, c));
        }
        if (auto r = SetFlag(*f, value); !r) return Fail(r.error());
      }
      continue;
    }
    positional.push_back(a);
  }
  return positional;
}

std::string FlagSet::Usages() const {
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (Flag* f : Sorted()) {
    if (f->hidden) continue;
    std::string left = f->shorthand ? fmt::format("  -{}, --{}", f->shorthand, f->name) : "      --" + f->name;
    if (!f->type_name.empty()) left += " " + f->type_name;
    std::string right = f->usage;
    if (!f->default_text.empty()) right += " (default " + f->default_text + ")";
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  for (auto& [l, r] : lines) {
    out += l;
    // Needs the final width, hence the second loop. If the widest left part has 22 characters, one
    // of 12 gets 10 + 3 spaces.
    out.append(width - l.size() + 3, ' ');
    out += r;
    out += '\n';
  }
  return out;
}

}  // namespace cord::cli
