/*
 * Runs one connection as a state machine over byte buffers. Received adds input, Advance parses,
 * admits and answers until it needs more bytes or has output waiting, and Sent counts off what has
 * gone out. Each request passes from the parser through Take and Admit, then, once its body is
 * whole, through Answer to Queue, which lays out the bytes to send. While output waits nothing
 * more is parsed, so pipelined requests stay in in_ and are answered in order. Once Queue has set
 * ending_, no further request is taken.
 */
#include "lib/http/exchange.h"

#include <strings.h>

#include <charconv>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/http/path.h"
#include "lib/log/log.h"

namespace cord::http {

namespace {

using Clock = std::chrono::steady_clock;

// A body up to this size goes out in the buffer of its head: one write, and one TLS record.
constexpr size_t kJoinBody = 16 << 10;
// Buffers kept between requests beyond this are handed back.
constexpr size_t kKeepInput = 4 << 10;

// The view is of the thread's own text, which a call in a later second rewrites, so it must be
// used before then.
std::string_view HttpDateNow() {
  // Formatted once per second per thread.
  thread_local time_t last = 0;
  time_t t = ::time(nullptr);
  thread_local std::string text;
  if (t != last) {
    text = HttpDate(t);
    last = t;
  }
  return text;
}

// Header keys go out in canonical form ("content-type" -> "Content-Type"), ordered by it. The
// form is computed a character at a time, so neither ordering nor writing copies a key.
char CanonicalAt(std::string_view k, size_t i) {
  char c = k[i];
  bool upper = i == 0 || k[i - 1] == '-';
  if (upper && c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  if (!upper && c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  return c;
}

// Compares keys as they will be written, so "content-type" and "Content-Type" are equal. When one
// key is the start of the other the shorter comes first: "Accept" before "Accept-Encoding".
bool CanonicalLess(std::string_view a, std::string_view b) {
  for (size_t i = 0, n = std::min(a.size(), b.size()); i < n; i++) {
    char x = CanonicalAt(a, i), y = CanonicalAt(b, i);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  return a.size() < b.size();
}

void AppendHead(std::string& out, const Response& res, bool close, std::string_view body) {
  // The header list is built in a buffer of the thread, reused by every answer.
  thread_local std::vector<std::pair<std::string_view, std::string_view>> hs;
  // The entries are views into res, into len and into the date text, so they mean nothing after
  // this call and are dropped before the next use.
  hs.clear();
  out += "HTTP/1.1 ";
  char num[24];
  auto [nend, nerr] = std::to_chars(num, num + sizeof num, static_cast<unsigned>(res.status));
  out.append(num, nend);
  out += ' ';
  out += StatusText(res.status);
  out += "\r\n";
  bool has_len = false;
  for (const auto& [k, v] : res.headers) {
    hs.emplace_back(k, v);
    // A length the handler set itself is kept, whatever the case of its key, and no second one is
    // added.
    has_len |= ::strcasecmp(k.c_str(), "Content-Length") == 0;
  }
  const bool bodyless = res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
  // Declared outside the block below because hs keeps a view of it until the headers are written.
  char len[24];
  if (!has_len && !bodyless) {
    auto [end, err] = std::to_chars(len, len + sizeof len, body.size());
    hs.emplace_back("Content-Length", std::string_view(len, end));
  }
  hs.emplace_back("Date", HttpDateNow());
  if (close) hs.emplace_back("Connection", "close");
  // A stable insertion sort: a handful of headers, and no buffer to allocate.
  for (size_t i = 1; i < hs.size(); i++) {
    // Swaps only when strictly less, so headers with the same key, such as several Set-Cookie,
    // keep their order.
    for (size_t j = i; j > 0 && CanonicalLess(hs[j].first, hs[j - 1].first); j--) std::swap(hs[j], hs[j - 1]);
  }
  for (auto& [k, v] : hs) {
    for (size_t i = 0; i < k.size(); i++) out += CanonicalAt(k, i);
    out += ": ";
    // Header values never carry line breaks onto the wire.
    for (char c : v) out += (c == '\r' || c == '\n') ? ' ' : c;
    out += "\r\n";
  }
  out += "\r\n";
}

}  // namespace

void LogLimited(int status, const std::string& line) {
  constexpr int kPerSecond = 10;
  struct Burst {
    Clock::time_point start{};
    int lines = 0;
    uint64_t held = 0;
  };
  static std::mutex mu;
  static std::map<int, Burst> bursts;
  std::string text;
  {
    // The counts are shared by every thread that logs. The lock ends before log::Line, so a slow
    // log does not hold up other callers here.
    std::lock_guard lock(mu);
    Burst& b = bursts[status];
    auto now = Clock::now();
    if (now - b.start >= std::chrono::seconds(1)) {
      b.start = now;
      b.lines = 0;
    }
    if (b.lines == kPerSecond) {
      b.held++;
      return;
    }
    b.lines++;
    // With 25 lines in one second ten are logged and 15 held; the first line after that second
    // carries "15 more like it" and the count starts again.
    text = b.held == 0 ? line : fmt::format("{} ({} more like it before, not logged)", line, b.held);
    b.held = 0;
  }
  log::Line(text);
}

Exchange::Exchange(Dispatcher& d, std::string remote, std::string client, const ParseLimits& limits)
    : dispatch_(d), remote_(std::move(remote)), client_(std::move(client)), limits_(limits), parser_(limits) {}

void Exchange::Received(std::string_view bytes) {
  // in_.size() is the room and len_ the fill. Used bytes are reclaimed before the buffer grows:
  // with room for 100, pos_ 60 and len_ 90, another 30 bytes first move the unused 30 to the front
  // and then fit without growing. Either step makes earlier views from Input() stale.
  if (pos_ > 0 && len_ + bytes.size() > in_.size()) {
    std::memmove(in_.data(), in_.data() + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
  }
  if (len_ + bytes.size() > in_.size()) in_.resize(std::max(len_ + bytes.size(), in_.size() * 2));
  std::memcpy(in_.data() + len_, bytes.data(), bytes.size());
  len_ += bytes.size();
}

void Exchange::Consume(size_t n) {
  pos_ += n;
  // With everything used, filling starts at the front again and nothing has to be moved.
  if (pos_ == len_) pos_ = len_ = 0;
}

std::array<std::string_view, 2> Exchange::Pending() const {
  std::string_view head = out_head_, body = Body();
  // sent_ counts through head and body as one run: with a head of 200 bytes and sent_ at 300, the
  // head is empty and the body starts at its byte 100.
  if (sent_ >= head.size()) return {std::string_view(), body.substr(sent_ - head.size())};
  return {head.substr(sent_), body};
}

void Exchange::Sent(size_t n) {
  sent_ += n;
  // After a partial send the buffers stay as they are, since Pending still points into them.
  if (sent_ < out_head_.size() + Body().size()) return;
  sent_ = 0;
  out_head_.clear();
  // Swapping with an empty string gives the memory back, where clear may keep the capacity.
  if (body_.capacity() > kKeepInput) std::string().swap(body_);
  body_.clear();
  body_shared_.reset();
}

Exchange::Phase Exchange::phase() const {
  // Output is tested first: once an answer is queued the parser has already been reset and would
  // look idle.
  if (HasPending()) return Phase::kAnswer;
  if (!parser_.HeaderDone()) return parser_.Started() || HasInput() ? Phase::kHeader : Phase::kIdle;
  return Phase::kBody;
}

size_t Exchange::Held() const {
  // body_shared_ is not counted, as its text is not held for this client alone.
  return in_.capacity() + out_head_.capacity() + body_.capacity() + parser_.BodyCapacity();
}

Exchange::Want Exchange::Advance() {
  for (;;) {
    // Each continue below comes back here, so whatever was just queued goes out before more input
    // is looked at.
    if (HasPending()) return ending_ ? Want::kClose : Want::kWrite;
    if (ending_) return Want::kClose;
    if (!parser_.HeaderDone()) {
      Consume(parser_.Feed(Input()));
      if (parser_.Failed()) {
        Refuse(parser_.Error().status, parser_.Error().reason);
        continue;
      }
      if (!parser_.HeaderDone()) return Want::kRead;
    }
    if (!admitted_) {
      start_ = Clock::now();
      // Take moves the header fields out of the parser, so it may run only once for each request;
      // admitted_ and NextRequest see to that.
      head_ = Take();
      Response res;
      bool ok = true;
      // A target such as "*" has no path to route and gets a 400 without reaching the login check.
      if (head_.path.empty() || head_.path[0] != '/') {
        res.status = 400;
        res.Set("Content-Type", "text/plain; charset=utf-8");
        res.body = "400 Bad Request";
        ok = false;
      } else {
        // Relaxed order is enough for a bare flag: other threads read no further data on the
        // strength of it.
        answering_.store(true, std::memory_order_relaxed);
        ok = dispatch_.Admit(head_, client_, res);
        answering_.store(false, std::memory_order_relaxed);
      }
      if (!ok) {
        // A body not read yet would be taken for the next request: the connection ends instead.
        const bool close = !parser_.Done() || !parser_.KeepAlive() || close_after_ || res.status == 400;
        const bool head = head_.method == "HEAD";
        const size_t bytes = head ? 0 : res.Body().size();
        Queue(res, head, close);
        dispatch_.LogRequest(head_, res, bytes,
                             std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_).count());
        NextRequest();
        continue;
      }
      admitted_ = true;
      // The interim answer waits for admission, so a client that is refused is not invited to send
      // its body. It is left out when the body is already here.
      if (!parser_.Done() && parser_.ExpectContinue() && !continued_) {
        continued_ = true;
        out_head_ = "HTTP/1.1 100 Continue\r\n\r\n";
        continue;
      }
    }
    if (!parser_.Done()) {
      Consume(parser_.Feed(Input()));
      if (parser_.Failed()) {
        Refuse(parser_.Error().status, parser_.Error().reason);
        continue;
      }
      if (!parser_.Done()) return Want::kRead;
    }
    Answer();
  }
}

Request Exchange::Take() {
  Request req;
  req.method = parser_.Method();
  req.target = parser_.Target();
  req.proto = parser_.Version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  req.remote = remote_;
  req.headers = std::move(parser_.Fields());
  std::string_view t = req.target;
  if (t.rfind("http://", 0) == 0 || t.rfind("https://", 0) == 0) {
    auto p = t.find('/', t.find("//") + 2);
    t = p == std::string_view::npos ? std::string_view("/") : t.substr(p);
  }
  auto q = t.find('?');
  req.path = std::string(t.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(t.substr(q + 1));
  return req;
}

void Exchange::Answer() {
  Request req = std::move(head_);
  req.body = std::move(parser_.Body());
  Response res;
  answering_.store(true, std::memory_order_relaxed);
  dispatch_.Handle(req, res);
  answering_.store(false, std::memory_order_relaxed);
  const bool head = req.method == "HEAD";
  // Counted before Queue, which may move the body out of res.
  const size_t bytes = head || res.status == 204 || res.status == 304 ? 0 : res.Body().size();
  Queue(res, head, !parser_.KeepAlive() || close_after_);
  dispatch_.LogRequest(req, res, bytes,
                       std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_).count());
  served_ = true;
  // Comes last because the reset replaces the parser, whose KeepAlive is still read above.
  NextRequest();
}

void Exchange::NextRequest() {
  parser_ = RequestParser(limits_);
  admitted_ = false;
  continued_ = false;
  head_ = Request{};
  // Leftover bytes may be the start of the next pipelined request, so the buffer is given back
  // only when it is empty.
  if (!HasInput() && in_.capacity() > kKeepInput) {
    std::string().swap(in_);
    pos_ = len_ = 0;
  }
}

void Exchange::Queue(Response& res, bool head, bool close) {
  ending_ = close;
  const bool bodyless = head || res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
  std::string_view body = res.Body();
  out_head_.clear();
  // Must run before the moves below, because body is a view into res. It gets the real body even
  // for HEAD, so Content-Length tells the size that a GET would have.
  AppendHead(out_head_, res, close, body);
  sent_ = 0;
  if (bodyless || body.empty()) return;
  if (body.size() <= kJoinBody) {
    out_head_.append(body);
  } else if (res.shared_body) {
    // Takes a reference instead of a copy, which also keeps the text alive until the last byte is
    // sent.
    body_shared_ = std::move(res.shared_body);
  } else {
    body_ = std::move(res.body);
  }
}

void Exchange::Refuse(int status, std::string_view reason) {
  Response res;
  WriteError(res, status, fmt::format("{} {}", status, StatusText(status)));
  if (status == 429 || status == 503) res.Set("Retry-After", "1");
  // Closes in every case, since after a refusal it is not known where a next request would begin.
  // The reason goes to the log only; the client sees the status and its standard text.
  Queue(res, false, true);
  LogLimited(status, fmt::format("Refused a request from {}: {} ({})", remote_, reason, status));
}

}  // namespace cord::http
