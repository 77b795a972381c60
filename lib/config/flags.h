// Command-line flags with long and short names. Values from the environment and configuration
// files go through the same Set path, so they are parsed exactly as if typed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.h"

namespace cord::cli {

struct Flag {
  std::string name;
  char shorthand = 0;
  std::string usage;
  std::string type_name;  // "string", "uint32", "" for switches
  std::string default_text;
  bool is_switch = false;
  bool hidden = false;
  bool changed = false;
  // Parses text into the target; the error is the parser's reason.
  std::function<Result<void>(std::string_view)> set;
};

class FlagSet {
 public:
  void String(std::string* target, std::string name, char shorthand, std::string def, std::string usage);
  void Uint32(uint32_t* target, std::string name, char shorthand, uint32_t def, std::string usage);
  void Uint64(uint64_t* target, std::string name, char shorthand, uint64_t def, std::string usage);
  void Bool(bool* target, std::string name, char shorthand, std::string usage);
  void Hide(std::string_view name);

  // Parses args (without the program name); returns the positional arguments.
  Result<std::vector<std::string>> Parse(const std::vector<std::string>& args);

  // Applies text to the flag as if typed: "invalid argument %q for %q flag: %v" on rejection.
  Result<void> Set(std::string_view name, std::string_view value);

  Flag* Lookup(std::string_view name);
  // Flags in order of name.
  std::vector<Flag*> Sorted() const;
  // The flag list of the help text, one line per visible flag, aligned.
  std::string Usages() const;

 private:
  Result<void> SetFlag(Flag& f, std::string_view value);
  std::vector<std::unique_ptr<Flag>> flags_;
};

// Why a number was refused: not a number at all, or beyond the type's range.
enum class NumberFault { kSyntax, kRange };

// Integer with an optional base prefix (0x, 0o, 0b, a leading 0 for octal, else decimal).
// The error text is the parser's reason in plain words, e.g. `"abc" is not an unsigned integer`.
Result<uint64_t> ParseUint(std::string_view s, int bits, NumberFault* fault = nullptr);
Result<int64_t> ParseInt(std::string_view s, int bits, NumberFault* fault = nullptr);
// Plain decimal digits only (no sign or prefix), as the parameter binder and the readers of
// system files parse.
Result<uint64_t> ParseUintDecimal(std::string_view s, int bits);

// s in double quotes, with backslash escapes for quotes, backslashes and control bytes.
std::string Quote(std::string_view s);

}  // namespace cord::cli
