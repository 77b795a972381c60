/*
 * Holds what HTTP handlers share: header lookup, response writing, error replies, command-line
 * settings, and the decoding of path and query text into numbers. Binding runs in layers: the raw
 * text is unescaped, one value is picked, and BindUint checks its digits and range; a failure
 * comes back as an Error that BindError can turn into a reply. Answers are built in a Response by
 * WriteJSON or WriteText, and the error handlers overwrite its body when something fails. Header
 * names are compared without regard to case.
 */
#include <fmt/format.h>
#include <charconv>
#include <strings.h>

#include "lib/config/flags.h"
#include "lib/http/handlers.h"
#include "lib/http/http.h"
#include "lib/log/log.h"

namespace cord::http {

// The first header of that name wins. An absent header and one with an empty value both give an
// empty view; HasHeader tells them apart.
std::string_view Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Equal lengths are required first, because comparing only k.size() characters would let a
    // stored "Host" match a request for "Hostname".
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return {};
}

bool Request::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return true;
  }
  return false;
}

// An existing header keeps its place and the spelling of its name and only the value changes, so
// setting a name twice does not send it twice. The error writers count on this to replace a
// Content-Type set earlier.
void Response::Set(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (::strcasecmp(k.c_str(), name.c_str()) == 0) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::string_view Response::Get(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return {};
}

void WriteError(Response& res, int status, std::string_view message) {
  res.status = status;
  res.Set("Content-Type", "text/plain; charset=utf-8");
  res.Set("X-Content-Type-Options", "nosniff");
  res.body.assign(message);
  res.body += '\n';
}

// A body that was already decoded is used when body points to one. Otherwise the request text is
// parsed on the first call and kept in decoded_, so later calls return the same object. The
// pointer then refers into this Context and must not outlive it. A failed parse is not remembered.
Result<const json::Value*> Context::DecodedBody() const {
  if (body) return body;
  if (!decoded_) {
    auto v = json::DecodeFirst(request.body);
    if (!v) return Fail(std::move(v.error()));
    decoded_ = std::move(*v);
  }
  return &*decoded_;
}

void WriteJSON(Response& res, int status, const json::Value& v) {
  // The status and content type go first, as a streaming encoder would have sent them.
  res.status = status;
  res.Set("Content-Type", "application/json");
  // Encoding goes into a local string, so a failure halfway leaves no partial JSON in the
  // response. ResponseErrorHandler then finds the JSON content type set above and keeps the status
  // as well.
  std::string body;
  if (auto r = json::EncodeTo(body, v); !r) {
    ResponseErrorHandler(res, r.error());
    return;
  }
  body += '\n';
  res.body = std::move(body);
}

void WriteText(Response& res, int status, std::string text) {
  res.status = status;
  res.Set("Content-Type", "text/plain");
  res.body = std::move(text);
}

void RequestErrorHandler(Response& res, const Error& err) {
  // The client's mistake, not the program's: one line, no locations or stack, so that a client
  // cannot fill the log with stacks by sending bad bodies.
  log::Line(err.Short());
  WriteError(res, 400, err.Short());
}

void ResponseErrorHandler(Response& res, const Error& err) {
  // The log gets the long form of the error, while the client sees only the short one.
  log::Line(err.Long());
  if (!res.Get("Content-Type").empty() && res.Get("Content-Type") == "application/json") {
    // The status and content type were already sent: the error text follows as the body.
    res.body = err.Short() + "\n";
    return;
  }
  WriteError(res, 500, err.Short());
}

// Answers like RequestErrorHandler, but writes nothing to the log.
void BindError(Response& res, const Error& err) { WriteError(res, 400, err.Short()); }

// The flag set is given pointers to the fields of limits, so limits must stay in place until the
// command line has been parsed.
void LimitFlags(cli::FlagSet& flags, Limits& limits) {
  flags.Uint32(&limits.max_conns_per_client, "max-conns-per-client", 0, kDefaultMaxConnsPerClient,
               "most connections one client address may hold open (0: no limit)");
  flags.Hide("max-conns-per-client");
  flags.Uint32(&limits.max_conns, "max-conns", 0, 0, "most connections open at once (0: from the descriptor limit)");
  flags.Uint32(&limits.read_header_timeout, "read-header-timeout", 0, 60, "seconds a client has to send a header");
  flags.Uint32(&limits.read_timeout, "read-timeout", 0, 60, "seconds a client has to send a body");
  flags.Uint32(&limits.write_timeout, "write-timeout", 0, 60, "seconds a client has to take an answer");
  flags.Uint32(&limits.idle_timeout, "idle-timeout", 0, 600, "seconds an idle keep-alive connection is kept");
  flags.Uint32(&limits.shutdown_timeout, "shutdown-timeout", 0, 10,
               "seconds requests in progress may take to finish at a shutdown");
  // A flag added above stays visible unless its name is put into this list too.
  for (const char* name : {"max-conns", "read-header-timeout", "read-timeout", "write-timeout", "idle-timeout",
                           "shutdown-timeout"}) {
    flags.Hide(name);
  }
}

void SecurityFlags(cli::FlagSet& flags, Security& security) {
  flags.String(&security.web_config_file, "web.config.file", 0, "",
               "path to a web configuration file that turns on TLS and logins");
  flags.Hide("web.config.file");
}

Error RequiredParamError(std::string_view name) {
  return Error::New(ErrorKind::kInvalidArgument, fmt::format("Query argument {} is required, but not found", name));
}

// Wraps a copy of the cause, so the caller's error stays as it was.
Error InvalidParamFormatError(std::string_view name, const Error& cause) {
  return Error(cause).Wrap(ErrorKind::kInvalidArgument, fmt::format("Invalid format for parameter {}", name));
}

namespace {

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Paths and queries differ only in the plus sign: "a+b" stays as it is in a path and becomes "a b"
// in a query.
Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // Two characters must follow the percent sign. In "a%4" the sign is at 1 and the size is 3,
      // so the escape is cut short and the message quotes just "%4".
      if (i + 2 >= s.size()) {
        std::string bad(s.substr(i, std::min<size_t>(3, s.size() - i)));
        return Fail(Error::System(fmt::format("invalid URL escape {}", cli::Quote(bad))));
      }
      int h = Unhex(s[i + 1]), l = Unhex(s[i + 2]);
      if (h < 0 || l < 0) {
        return Fail(Error::System(fmt::format("invalid URL escape {}", cli::Quote(s.substr(i, 3)))));
      }
      // "%2F" gives 2 * 16 + 15 = 47, a slash. The index moves on by two here and by one more in
      // the loop header.
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

// Pairs keep their order and repeated keys stay separate, which lets BindQueryUint notice
// duplicates. "a" and "a=" both give an empty value, and "a=b=c" splits at the first equals sign
// into "a" and "b=c". One bad part fails the whole query.
Result<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    // Tested before unescaping, so a semicolon written as "%3B" is still accepted as data.
    if (part.find(';') != std::string_view::npos) return Fail(Error::System("invalid semicolon separator in query"));
    auto eq = part.find('=');
    auto k = QueryUnescape(part.substr(0, eq));
    if (!k) return Fail(k.error());
    std::string v;
    if (eq != std::string_view::npos) {
      auto vv = QueryUnescape(part.substr(eq + 1));
      if (!vv) return Fail(vv.error());
      v = std::move(*vv);
    }
    out.emplace_back(std::move(*k), std::move(v));
  }
  return out;
}

namespace {

// An unsigned decimal that must fit bits, as both kinds of parameter are bound.
Result<uint64_t> BindUint(std::string_view name, const std::string& value, int bits) {
  // Parsing at full width first lets a number that is too large for a narrower type get a message
  // naming that type.
  auto n = cli::ParseUintDecimal(value, 64);
  if (!n) {
    return Fail(InvalidParamFormatError(name, Error::System(n.error().Short()).Wrap("error binding string parameter")));
  }
  // For 8 bits the limit is 256 - 1 = 255. A width of 64 must skip this test, since shifting a
  // 64-bit value by 64 is undefined.
  if (bits < 64 && *n > ((uint64_t{1} << bits) - 1)) {
    return Fail(InvalidParamFormatError(
        name, Error::New(fmt::format("value '{}' overflows destination of type: uint{}", value, bits))
                  .Wrap("error binding string parameter")));
  }
  return *n;
}

}  // namespace

Result<uint64_t> BindPathUint(std::string_view name, std::string_view raw, int bits) {
  auto decoded = PathUnescape(raw);
  if (!decoded) {
    return Fail(InvalidParamFormatError(
        name, decoded.error().Wrap(fmt::format("error unescaping path parameter '{}'", name))));
  }
  if (decoded->empty()) {
    return Fail(InvalidParamFormatError(name, Error::New(fmt::format("parameter '{}' is empty, can't bind its value", name))));
  }
  return BindUint(name, *decoded, bits);
}

// Takes the first captured parameter, still escaped. With none captured, the empty view ends in
// the "is empty" error of BindPathUint.
Result<uint64_t> PathUint(const std::vector<std::string>& params, std::string_view name, int bits) {
  return BindPathUint(name, params.empty() ? std::string_view() : std::string_view(params[0]), bits);
}

Result<uint64_t> BindQueryUint(std::string_view name, std::string_view raw_query, int bits) {
  auto q = ParseQuery(raw_query);
  std::vector<std::string> values;
  // A query that cannot be parsed leaves values empty, so the caller is told that the argument is
  // missing. So is one who sends "name=" with nothing after it.
  if (q) {
    for (auto& [k, v] : *q) {
      if (k == name) values.push_back(v);
    }
  }
  if (values.empty() || values[0].empty()) return Fail(RequiredParamError(name));
  if (values.size() > 1) {
    return Fail(InvalidParamFormatError(
        name, Error::New(fmt::format("multiple values for single value parameter '{}'", name))));
  }
  return BindUint(name, values[0], bits);
}

void AppendDuration(std::string& out, int64_t d) {
  // Mirrors the conventional duration notation: the largest unit below a second, or
  // h/m/s with a fractional second.
  if (d == 0) {
    out += "0s";
    return;
  }
  if (d < 0) out += '-';
  // Negating the smallest int64_t would overflow. Adding 1 first gives 2^63 - 1 after the
  // negation, and the last 1 is added back as unsigned.
  uint64_t u = d < 0 ? static_cast<uint64_t>(-(d + 1)) + 1 : static_cast<uint64_t>(d);
  auto number = [&out](uint64_t v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
  };
  // v / 10^prec with trailing zeros of the fraction dropped.
  auto frac = [&](uint64_t v, int prec) {
    uint64_t p = 1;
    for (int i = 0; i < prec; i++) p *= 10;
    number(v / p);
    uint64_t f = v % p;
    if (f == 0) return;
    char digits[20];
    // Digits are filled in from the right so that leading zeros survive: 1050 with prec 3 is 1 and
    // 50, the digits become "050", and the result is "1.05".
    for (int i = prec - 1; i >= 0; i--, f /= 10) digits[i] = static_cast<char>('0' + f % 10);
    int len = prec;
    while (len > 0 && digits[len - 1] == '0') len--;
    out += '.';
    out.append(digits, static_cast<size_t>(len));
  };
  if (u < 1000000000ULL) {
    if (u < 1000) {
      number(u);
      out += "ns";
    } else if (u < 1000000) {
      frac(u, 3);
      out += "µs";
    } else {
      frac(u, 6);
      out += "ms";
    }
    return;
  }
  uint64_t secs = u / 1000000000ULL;
  uint64_t nanos = u % 1000000000ULL;
  uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
  if (h > 0) {
    number(h);
    out += 'h';
  }
  // Minutes appear once there are hours, even when they are zero: 3600 seconds print as "1h0m0s",
  // and 90.5 seconds as "1m30.5s".
  if (h > 0 || m > 0) {
    number(m);
    out += 'm';
  }
  frac(s * 1000000000ULL + nanos, 9);
  out += 's';
}

std::string FormatDuration(int64_t d) {
  std::string out;
  AppendDuration(out, d);
  return out;
}

// Codes outside this table give an empty string, which the caller has to expect.
std::string StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

}  // namespace cord::http
