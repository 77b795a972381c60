#include "topology/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace cord::topology {

namespace {

std::unexpected<Error> Bad(std::string_view fn, std::string_view s, std::errc ec) {
  return Fail(Error::System(fmt::format("strconv.{}: parsing \"{}\": {}", fn, s,
                                        ec == std::errc::result_out_of_range ? "value out of range"
                                                                             : "invalid syntax")));
}

}  // namespace

Result<uint64_t> ParseUint(std::string_view s, int bits) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (s.empty() || s[0] == '-' || s[0] == '+') return Bad("ParseUint", s, std::errc::invalid_argument);
  if (ec == std::errc() && p != s.data() + s.size()) ec = std::errc::invalid_argument;
  if (ec == std::errc() && bits < 64 && v >> bits != 0) ec = std::errc::result_out_of_range;
  if (ec != std::errc()) return Bad("ParseUint", s, ec);
  return v;
}

Result<int64_t> ParseInt(std::string_view s) {
  std::string_view d = s;
  if (!d.empty() && d[0] == '+') d.remove_prefix(1);
  if (d.empty() || d[0] == '+') return Bad("ParseInt", s, std::errc::invalid_argument);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v, 10);
  if (ec == std::errc() && p != d.data() + d.size()) ec = std::errc::invalid_argument;
  if (ec != std::errc()) return Bad("ParseInt", s, ec);
  return v;
}

Result<double> ParseDouble(std::string_view s) {
  std::string_view d = s;
  if (!d.empty() && d[0] == '+') d.remove_prefix(1);
  if (d.empty() || d[0] == '+') {
    return Bad("ParseFloat", s, std::errc::invalid_argument);
  }
  double v = 0;
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v, std::chars_format::general);
  if (ec == std::errc() && p != d.data() + d.size()) ec = std::errc::invalid_argument;
  if (ec == std::errc() && !std::isfinite(v)) ec = std::errc::result_out_of_range;
  if (ec != std::errc()) return Bad("ParseFloat", s, ec);
  return v;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Errno(errno, "open " + path));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Fail(Error::Errno(e, "read " + path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace cord::topology
