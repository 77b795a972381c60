/*
 * Builds error values and turns them into text. An error made by New starts with a message and a
 * call stack, while one from System or Errno has only a bottom text and no stack; Wrap then puts
 * messages in front of either. Short joins the messages and the bottom text on one line, and Long
 * adds source locations and the stack frames.
 */
#include "lib/error/error.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace cord {

namespace {

// Keeps at most 48 frames, the innermost ones. The result is const and shared, so copies of an
// error point at one stack.
std::shared_ptr<const std::vector<void*>> CaptureStack() {
  void* frames[48];
  int n = ::backtrace(frames, 48);
  // Skip this function and Error::New.
  int skip = n > 2 ? 2 : 0;
  return std::make_shared<const std::vector<void*>>(frames + skip, frames + n);
}

std::string Demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  // Copied first, because __cxa_demangle allocates its result with malloc and it has to be freed
  // here.
  std::string s(out);
  std::free(out);
  return s;
}

std::string FrameText(void* addr) {
  // Zeroed, so that dli_fname is null when dladdr finds nothing and the bare address is returned.
  Dl_info info{};
  if (::dladdr(addr, &info) != 0 && info.dli_sname != nullptr) {
    return Demangle(info.dli_sname);
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%p", addr);
  if (info.dli_fname != nullptr) return std::string(info.dli_fname) + " " + buf;
  return buf;
}

}  // namespace

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* s = ::strerror_r(errnum, buf, sizeof buf);
  // A copy, since s may point at the C library's own text, which must not be edited.
  std::string text(s);
  // The system's messages read in lower case after a colon, as other tools print them.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error Error::New(std::string message, std::source_location loc) {
  Error e;
  e.chain_.push_back({std::move(message), loc});
  e.stack_ = CaptureStack();
  return e;
}

// Calling the other New from here could add a stack frame, and CaptureStack drops just two.
Error Error::New(ErrorKind kind, std::string message, std::source_location loc) {
  Error e;
  e.chain_.push_back({std::move(message), loc});
  e.stack_ = CaptureStack();
  e.kind_ = kind;
  return e;
}

Error Error::System(std::string text, ErrorKind kind, int errnum) {
  Error e;
  e.bottom_ = std::move(text);
  e.kind_ = kind;
  e.errnum_ = errnum;
  return e;
}

std::string_view KindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kInternal: return "internal";
    case ErrorKind::kNotFound: return "not found";
    case ErrorKind::kAlreadyExists: return "already exists";
    case ErrorKind::kInvalidArgument: return "invalid argument";
    case ErrorKind::kUnavailable: return "unavailable";
    case ErrorKind::kDeadlineExceeded: return "deadline exceeded";
    case ErrorKind::kInvalidSetting: return "invalid setting";
  }
  return "internal";
}

Error Error::Errno(int err, std::string_view prefix) {
  Error e;
  e.errnum_ = err;
  e.bottom_ = prefix.empty() ? ErrnoText(err) : std::string(prefix) + ": " + ErrnoText(err);
  return e;
}

Error Error::Wrap(std::string message, std::source_location loc) && {
  chain_.insert(chain_.begin(), Msg{std::move(message), loc});
  return std::move(*this);
}

// Passes loc on; otherwise the default argument would record this line instead of the caller's.
Error Error::Wrap(ErrorKind kind, std::string message, std::source_location loc) && {
  kind_ = kind;
  return std::move(*this).Wrap(std::move(message), loc);
}

Error Error::WithKind(ErrorKind kind) && {
  kind_ = kind;
  return std::move(*this);
}

Error Error::Wrap(std::string message, std::source_location loc) const& {
  Error copy = *this;
  return std::move(copy).Wrap(std::move(message), loc);
}

std::string Error::Short() const {
  std::string out;
  for (const auto& m : chain_) {
    if (!out.empty()) out += ": ";
    out += m.text;
  }
  if (!bottom_.empty()) {
    if (!out.empty()) out += ": ";
    out += bottom_;
  }
  return out;
}

std::string Error::Long() const {
  std::string out;
  for (const auto& m : chain_) {
    out += m.text;
    out += "\n\t";
    out += m.loc.function_name();
    out += "\n\t\t";
    out += m.loc.file_name();
    out += ':';
    out += std::to_string(m.loc.line());
    out += '\n';
  }
  if (stack_) {
    for (void* f : *stack_) {
      out += '\t';
      out += FrameText(f);
      out += '\n';
    }
  }
  // Either way the text ends without the newline that closes each earlier line: the bottom text
  // adds none, and without one the last newline is removed.
  if (!bottom_.empty()) {
    out += bottom_;
  } else if (!out.empty()) {
    out.pop_back();
  }
  return out;
}

}  // namespace cord
