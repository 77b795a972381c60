/*
 * Converts text to numbers and refuses text that is not a number from end to end. ParseUint hands
 * over to the flag parser; ParseInt and ParseDouble drop one leading plus, call from_chars and
 * send failures through Bad, which words a range error differently from a syntax error.
 */
#include "cordhost/topology/text.h"

#include <cerrno>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "lib/config/flags.h"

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
  // from_chars takes a leading minus but no plus, so one plus is removed here: "+7" gives 7.
  if (!d.empty() && d[0] == '+') d.remove_prefix(1);
  if (d.empty() || d[0] == '+') return Bad("a decimal integer", "a signed 64-bit integer", s, std::errc::invalid_argument);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v, 10);
  // from_chars stops at the first character that does not fit and still reports success: "12ab"
  // gives 12 with p at "a". Comparing p with the end turns that into a syntax error.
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
  // from_chars reads "inf" and "nan" without an error, so they are caught here and reported as out
  // of range.
  if (ec == std::errc() && !std::isfinite(v)) ec = std::errc::result_out_of_range;
  if (ec != std::errc()) return Bad("a decimal number", "a double-precision number", s, ec);
  return v;
}


}  // namespace cord::topology
