// Error values: a chain of messages with where each was added, the call stack where the
// error was made, and optionally a system error at the bottom.
#pragma once

#include <expected>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace cord {

class Error {
 public:
  // An error made by the program: records the stack at this point.
  static Error New(std::string message, std::source_location loc = std::source_location::current());
  // An error from the system or another library: its text sits at the bottom of the chain.
  static Error System(std::string text);
  static Error Errno(int err, std::string_view prefix = {});

  // Adds an outer message.
  Error Wrap(std::string message, std::source_location loc = std::source_location::current()) &&;
  Error Wrap(std::string message, std::source_location loc = std::source_location::current()) const&;

  // Messages outermost first joined by ": ", then the bottom text.
  std::string Short() const;
  // Each message on its line with a tab and its location, the origin's stack, then the bottom text.
  std::string Long() const;

  // The bottom system error's text ("" when the program made the error).
  const std::string& Bottom() const { return bottom_; }
  // The innermost message, or the bottom text (what a caller matches on).
  std::string Cause() const;
  int Errnum() const { return errnum_; }

 private:
  struct Msg {
    std::string text;
    std::source_location loc;
  };
  std::vector<Msg> chain_;  // outermost first
  std::shared_ptr<const std::vector<void*>> stack_;
  std::string bottom_;
  int errnum_ = 0;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message,
                                   std::source_location loc = std::source_location::current()) {
  return std::unexpected(Error::New(std::move(message), loc));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

// Unexpected of e wrapped with message.
inline std::unexpected<Error> Wrapf(Error e, std::string message,
                                    std::source_location loc = std::source_location::current()) {
  return std::unexpected(std::move(e).Wrap(std::move(message), loc));
}

// strerror text for errnum, thread-safe.
std::string ErrnoText(int errnum);

}  // namespace cord
