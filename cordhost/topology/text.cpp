#include "topology/text.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "config/flags.h"

namespace cord::topology {

namespace {

// what: the syntax the text must have; range: the type it must fit.
std::unexpected<Error> Bad(std::string_view what, std::string_view range, std::string_view s, std::errc ec) {
  if (ec == std::errc::result_out_of_range) {
    return Fail(Error::System(fmt::format("{:?} does not fit {}", s, range)));
  }
  return Fail(Error::System(fmt::format("{:?} is not {}", s, what)));
}

}  // namespace

Result<uint64_t> ParseUint(std::string_view s, int bits) { return cli::ParseUintDecimal(s, bits); }

Result<int64_t> ParseInt(std::string_view s) {
  std::string_view d = s;
  if (!d.empty() && d[0] == '+') d.remove_prefix(1);
  if (d.empty() || d[0] == '+') return Bad("a decimal integer", "a signed 64-bit integer", s, std::errc::invalid_argument);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v, 10);
  if (ec == std::errc() && p != d.data() + d.size()) ec = std::errc::invalid_argument;
  if (ec != std::errc()) return Bad("a decimal integer", "a signed 64-bit integer", s, ec);
  return v;
}

Result<double> ParseDouble(std::string_view s) {
  std::string_view d = s;
  if (!d.empty() && d[0] == '+') d.remove_prefix(1);
  if (d.empty() || d[0] == '+') {
    return Bad("a decimal number", "a double-precision number", s, std::errc::invalid_argument);
  }
  double v = 0;
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v, std::chars_format::general);
  if (ec == std::errc() && p != d.data() + d.size()) ec = std::errc::invalid_argument;
  if (ec == std::errc() && !std::isfinite(v)) ec = std::errc::result_out_of_range;
  if (ec != std::errc()) return Bad("a decimal number", "a double-precision number", s, ec);
  return v;
}

Result<ProcStat> ParseProcStat(std::string_view text) {
  // The name in parentheses may hold blanks and parentheses; the fields follow the last ")".
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return Fail("no command name in stat");
  std::vector<std::string_view> f;
  std::string_view rest = text.substr(close + 1);
  while (!rest.empty()) {
    size_t b = rest.find_first_not_of(" \n");
    if (b == std::string_view::npos) break;
    rest = rest.substr(b);
    size_t e = rest.find_first_of(" \n");
    f.push_back(rest.substr(0, e));
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e);
  }
  // f[0] is field 3 (state); field n is f[n - 3].
  if (f.size() < 20) return Fail(fmt::format("stat has {} fields after the name", f.size()));
  ProcStat s;
  s.state = std::string(f[0]);
  auto ppid = ParseUint(f[1], 32);
  auto utime = ParseUint(f[11]);
  auto stime = ParseUint(f[12]);
  auto start = ParseUint(f[19]);
  for (auto* r : {&ppid, &utime, &stime, &start}) {
    if (!*r) return Fail(r->error());
  }
  s.ppid = static_cast<uint32_t>(*ppid);
  s.utime = *utime;
  s.stime = *stime;
  s.starttime = *start;
  return s;
}

}  // namespace cord::topology
