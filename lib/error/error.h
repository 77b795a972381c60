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

// What a failure means, for callers that decide by it; the texts are for people. A kind is set
// only where that meaning is known (the layer that looked and found nothing, the start that read
// a setting) and kept through wrapping; it is never derived from a system error number, whose
// meaning depends on the call: a caller that decides about a system call reads Errnum().
enum class ErrorKind {
  kInternal,          // anything not named below
  kNotFound,          // the thing the caller named does not exist
  kAlreadyExists,     // the thing the caller would add is there already
  kInvalidArgument,   // a value from the caller that is refused
  kUnavailable,       // a resource or program the work needs is held elsewhere or not running
  kDeadlineExceeded,  // the work did not end in the time it was given
  kInvalidSetting,    // a setting from a file or the environment that its flag refused
};

// The kind's name for log lines and tests ("not found").
std::string_view KindName(ErrorKind kind);

class Error {
 public:
  // An error made by the program: records the stack at this point.
  static Error New(std::string message, std::source_location loc = std::source_location::current());
  static Error New(ErrorKind kind, std::string message, std::source_location loc = std::source_location::current());
  // An error from the system or another library: its text sits at the bottom of the chain, with
  // the system error number that it reports, if any.
  static Error System(std::string text, ErrorKind kind = ErrorKind::kInternal, int errnum = 0);
  // A system error: its number stays readable through Errnum(); the kind is internal.
  static Error Errno(int err, std::string_view prefix = {});

  // Adds an outer message; the kind stays.
  Error Wrap(std::string message, std::source_location loc = std::source_location::current()) &&;
  Error Wrap(std::string message, std::source_location loc = std::source_location::current()) const&;
  // Adds an outer message that says what the failure means here, replacing the kind.
  Error Wrap(ErrorKind kind, std::string message, std::source_location loc = std::source_location::current()) &&;
  // Says what the failure means here without another message.
  Error WithKind(ErrorKind kind) &&;

  // Messages outermost first joined by ": ", then the bottom text.
  std::string Short() const;
  // Each message on its line with a tab and its location, the origin's stack, then the bottom text.
  std::string Long() const;

  ErrorKind Kind() const { return kind_; }
  bool Is(ErrorKind kind) const { return kind_ == kind; }
  // The system error number at the bottom, 0 when there is none.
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
  ErrorKind kind_ = ErrorKind::kInternal;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message,
                                   std::source_location loc = std::source_location::current()) {
  return std::unexpected(Error::New(std::move(message), loc));
}
inline std::unexpected<Error> Fail(ErrorKind kind, std::string message,
                                   std::source_location loc = std::source_location::current()) {
  return std::unexpected(Error::New(kind, std::move(message), loc));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

// Unexpected of e wrapped with message.
inline std::unexpected<Error> Wrapf(Error e, std::string message,
                                    std::source_location loc = std::source_location::current()) {
  return std::unexpected(std::move(e).Wrap(std::move(message), loc));
}

inline std::unexpected<Error> Wrapf(Error e, ErrorKind kind, std::string message,
                                    std::source_location loc = std::source_location::current()) {
  return std::unexpected(std::move(e).Wrap(kind, std::move(message), loc));
}

// strerror text for errnum, thread-safe.
std::string ErrnoText(int errnum);

}  // namespace cord
