/*
 * Reads one request from bytes that arrive in pieces of any size, as a state machine driven by
 * Feed. Feed looks for the end of the header block, ParseHeader then checks and stores the whole
 * block and picks the next state from the framing fields, and later calls gather the body by its
 * declared length or through FeedChunked. The caller must drop as many bytes as each call returns
 * and offer the rest again with whatever follows. Errors go through Fail, after which Feed takes
 * nothing more; nothing resets a parser, so the next request needs a new one.
 */
#include "lib/http/parser.h"

#include <fmt/format.h>

#include <strings.h>

namespace cord::http {

namespace {

bool IsTchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTchar(c)) return false;
  }
  return true;
}

// Field values may hold visible characters, blanks and obs-text, never control characters.
bool IsFieldValue(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls fn with each element of a comma-separated field value, blanks trimmed, empty ones left out.
template <class Fn>
void EachListItem(std::string_view v, Fn fn) {
  while (!v.empty()) {
    size_t comma = v.find(',');
    std::string_view item = TrimBlanks(v.substr(0, comma));
    if (!item.empty()) fn(item);
    // The last item has to end the loop here, because npos + 1 wraps to 0 and would remove nothing
    // from v.
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
}

bool Iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// One line of data starting at from, without its line end; npos in *next when no line end
// has come yet.
std::string_view LineAt(std::string_view data, size_t from, size_t* next) {
  size_t nl = data.find('\n', from);
  // An unfinished line and an empty one both return an empty view; *next is what tells them apart.
  if (nl == std::string_view::npos) {
    *next = std::string_view::npos;
    return {};
  }
  *next = nl + 1;
  std::string_view line = data.substr(from, nl - from);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

// Hands used back so that Feed and FeedChunked can fail and report the bytes taken in one
// statement; ParseHeader ignores it and returns false. kFailed sorts after kBody, so HeaderDone()
// is true after a failure too, and callers have to check Failed() as well.
size_t RequestParser::Fail(int status, std::string reason, size_t used) {
  state_ = State::kFailed;
  error_ = {status, std::move(reason)};
  return used;
}

size_t RequestParser::Feed(std::string_view data) {
  switch (state_) {
    case State::kDone:
    case State::kFailed:
      return 0;
    case State::kStart:
    case State::kHeader: {
      // Nothing is taken until the header block is whole; the caller keeps the bytes and hands
      // them in again with more, and the search goes on where it stopped.
      seen_ = seen_ || !data.empty();
      // Both offsets count from the front of data, so until the header ends each call must begin
      // with the same bytes. In return a byte is searched once, however small the pieces are.
      size_t start = line_start_;
      size_t i = scanned_;
      for (; i < data.size(); i++) {
        if (data[i] != '\n') continue;
        size_t len = i - start;
        // len > 0 keeps data[i - 1] inside the current line; on an empty line it would be the byte
        // before it.
        if (len > 0 && data[i - 1] == '\r') len--;
        if (state_ == State::kStart) {
          if (len == 0) {
            // Empty lines before a request are passed over, within the request line's bound.
            if (i + 1 > limits_.request_line) return Fail(400, "too many empty lines before the request", 0);
            request_start_ = i + 1;
            start = i + 1;
            continue;
          }
          if (len > limits_.request_line) {
            return Fail(414, fmt::format("request line longer than {} bytes", limits_.request_line), 0);
          }
          state_ = State::kHeader;
          start = i + 1;
          continue;
        }
        if (len == 0) {
          // Counted from the front of data, so empty lines before the request use up part of this
          // bound. A block that comes whole in one piece returns from here and does not reach the
          // check after the loop.
          if (i + 1 > limits_.header_bytes) {
            return Fail(431, fmt::format("header block larger than {} bytes", limits_.header_bytes), 0);
          }
          if (!ParseHeader(data.substr(request_start_, i + 1 - request_start_))) return 0;
          return i + 1;
        }
        if (++lines_ > limits_.fields) {
          return Fail(431, fmt::format("more than {} header fields", limits_.fields), 0);
        }
        start = i + 1;
      }
      scanned_ = i;
      line_start_ = start;
      // A line with no end yet has to be bounded too, or the caller would go on holding bytes for
      // it.
      if (state_ == State::kStart && data.size() - start > limits_.request_line) {
        return Fail(414, fmt::format("request line longer than {} bytes", limits_.request_line), 0);
      }
      if (data.size() > limits_.header_bytes) {
        return Fail(431, fmt::format("header block larger than {} bytes", limits_.header_bytes), 0);
      }
      return 0;
    }
    case State::kBody: {
      // The size of body_ is the record of progress, so the body must not be changed through
      // Body() before Done(). With 5 bytes declared and 3 stored, a piece of 10 gives up 2 and
      // leaves 8 for the next request.
      const uint64_t left = *content_length_ - body_.size();
      const size_t take = static_cast<size_t>(std::min<uint64_t>(left, data.size()));
      body_.append(data.data(), take);
      if (body_.size() == *content_length_) state_ = State::kDone;
      return take;
    }
    default:
      return FeedChunked(data);
  }
}

// Expects a block that begins at the request line and ends with its empty line, which is what
// stops the field loop. Framing is decided after that loop, so the order of the fields does not
// matter. On false, Fail has already set the state and error; on true, state_ says how Feed goes
// on.
bool RequestParser::ParseHeader(std::string_view block) {
  size_t next = 0;
  std::string_view line = LineAt(block, 0, &next);
  // method SP request-target SP HTTP-version
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    Fail(400, "malformed request line", 0);
    return false;
  }
  std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                   version = line.substr(sp2 + 1);
  if (!IsToken(method)) {
    Fail(400, "malformed method", 0);
    return false;
  }
  if (target.empty()) {
    Fail(400, "empty request target", 0);
    return false;
  }
  for (unsigned char c : target) {
    if (c <= 0x20 || c >= 0x7f) {
      Fail(400, "malformed request target", 0);
      return false;
    }
  }
  if (version == "HTTP/1.1") {
    version_ = 11;
  } else if (version == "HTTP/1.0") {
    version_ = 10;
  } else if (version.size() == 8 && version.starts_with("HTTP/") && version[5] >= '0' && version[5] <= '9' &&
             version[6] == '.' && version[7] >= '0' && version[7] <= '9') {
    Fail(505, fmt::format("HTTP version {} is not served", version), 0);
    return false;
  } else {
    Fail(400, "malformed HTTP version", 0);
    return false;
  }
  // Copied, since block views the caller's buffer, which may drop these bytes once Feed returns.
  method_.assign(method);
  target_.assign(target);

  bool close = false, keep = false, te = false, te_chunked_last = false, te_other = false;
  std::string_view length;
  fields_.clear();
  for (;;) {
    line = LineAt(block, next, &next);
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      Fail(400, "folded header line", 0);
      return false;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
      Fail(400, "malformed header field", 0);
      return false;
    }
    std::string_view name = line.substr(0, colon), value = TrimBlanks(line.substr(colon + 1));
    if (!IsFieldValue(value)) {
      Fail(400, fmt::format("control character in header field {}", name), 0);
      return false;
    }
    if (Iequals(name, "Content-Length")) {
      bool bad = false;
      EachListItem(value, [&](std::string_view item) {
        // Repeats must agree as text: 2, 2 passes, but 5 and 05 conflict although the number is
        // the same. The view stays valid through ParseHeader because it points into block.
        if (!length.empty() && item != length) bad = true;
        length = item;
      });
      if (bad || length.empty()) {
        Fail(400, "conflicting Content-Length", 0);
        return false;
      }
    } else if (Iequals(name, "Transfer-Encoding")) {
      te = true;
      EachListItem(value, [&](std::string_view item) {
        if (te_chunked_last) te_other = true;  // chunked applied twice, or before another coding
        // The flags carry over between items and between repeated fields. For "gzip, chunked" both
        // end up true and the answer is 501; for "chunked, gzip" te_chunked_last ends up false and
        // the answer is 400.
        te_chunked_last = Iequals(item, "chunked");
        if (!te_chunked_last) te_other = true;
      });
    } else if (Iequals(name, "Connection")) {
      EachListItem(value, [&](std::string_view item) {
        if (Iequals(item, "close")) close = true;
        if (Iequals(item, "keep-alive")) keep = true;
      });
    } else if (Iequals(name, "Expect")) {
      expect_continue_ = Iequals(value, "100-continue");
    }
    fields_.emplace_back(std::string(name), std::string(value));
  }
  keep_alive_ = !close && (version_ == 11 || keep);

  if (te) {
    // Both framings, or a coding this server does not speak, could be read differently by a
    // proxy in front of it; such a request is refused rather than guessed at.
    if (version_ == 10) {
      Fail(400, "Transfer-Encoding in an HTTP/1.0 request", 0);
      return false;
    }
    if (!length.empty()) {
      Fail(400, "both Content-Length and Transfer-Encoding", 0);
      return false;
    }
    if (!te_chunked_last) {
      Fail(400, "chunked is not the last transfer coding", 0);
      return false;
    }
    if (te_other) {
      Fail(501, "transfer coding not implemented", 0);
      return false;
    }
    chunked_ = true;
    state_ = State::kChunkLine;
    return true;
  }
  if (!length.empty()) {
    uint64_t n = 0;
    for (char c : length) {
      // Checked before multiplying, so that n * 10 plus a digit of up to 9 still fits in 64 bits.
      // A sign is refused like any other non-digit.
      if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) {
        Fail(400, "malformed Content-Length", 0);
        return false;
      }
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    // Comes before reserve, so a declared length cannot ask for more memory than the limit allows.
    if (n > limits_.body) {
      Fail(413, fmt::format("body of {} bytes, more than {}", n, limits_.body), 0);
      return false;
    }
    content_length_ = n;
    body_.reserve(static_cast<size_t>(n));
  }
  // An absent length and a length of 0 both mean no body, so the request is done with its header;
  // ContentLength() still tells the two apart.
  state_ = content_length_.value_or(0) > 0 ? State::kBody : State::kDone;
  return true;
}

// Works through as many chunks and trailer lines as data holds. A line still without its end is
// not consumed and has to be offered again from its first byte, while chunk data is taken in
// pieces of any size.
size_t RequestParser::FeedChunked(std::string_view data) {
  size_t used = 0;
  while (used < data.size()) {
    switch (state_) {
      case State::kChunkLine: {
        size_t next = 0;
        std::string_view line = LineAt(data, used, &next);
        if (next == std::string_view::npos) {
          if (data.size() - used > limits_.chunk_line) {
            return Fail(400, fmt::format("chunk line longer than {} bytes", limits_.chunk_line), used);
          }
          return used;
        }
        if (next - used > limits_.chunk_line) {
          return Fail(400, fmt::format("chunk line longer than {} bytes", limits_.chunk_line), used);
        }
        uint64_t size = 0;
        size_t digits = 0;
        for (; digits < line.size(); digits++) {
          char c = line[digits];
          int v = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10 : -1;
          if (v < 0) break;
          // The top four bits must be free before the shift: sixteen f digits just fit, a
          // seventeenth is refused.
          if (size > (UINT64_MAX >> 4)) return Fail(413, "chunk size out of range", used);
          size = size << 4 | static_cast<uint64_t>(v);
        }
        std::string_view ext = line.substr(digits);
        if (digits == 0 || (!ext.empty() && ext.front() != ';' && ext.front() != ' ' && ext.front() != '\t') ||
            !IsFieldValue(ext)) {
          return Fail(400, "malformed chunk line", used);
        }
        // Each chunk passes this test before its bytes are added, so the subtraction does not
        // wrap, whereas adding size to the stored length could. With a limit of 100 and 64 bytes
        // stored, a chunk line of 40, hex for 64, exceeds the 36 left.
        if (size > limits_.body - body_.size()) {
          return Fail(413, fmt::format("body more than {} bytes", limits_.body), used);
        }
        used = next;
        chunk_left_ = size;
        state_ = size == 0 ? State::kTrailer : State::kChunkData;
        break;
      }
      case State::kChunkData: {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(chunk_left_, data.size() - used));
        body_.append(data.data() + used, take);
        used += take;
        chunk_left_ -= take;
        if (chunk_left_ == 0) state_ = State::kChunkEnd;
        break;
      }
      case State::kChunkEnd: {
        if (data[used] == '\n') {
          used += 1;
        } else if (data[used] == '\r') {
          // A carriage return at the very end of data is left unused, since the byte that must
          // follow it cannot be looked at yet.
          if (used + 1 == data.size()) return used;
          if (data[used + 1] != '\n') return Fail(400, "chunk not followed by a line end", used);
          used += 2;
        } else {
          return Fail(400, "chunk not followed by a line end", used);
        }
        state_ = State::kChunkLine;
        break;
      }
      case State::kTrailer: {
        size_t next = 0;
        std::string_view line = LineAt(data, used, &next);
        // A line is added to trailer_ only after it fits in room, so this does not wrap. Line ends
        // and the closing empty line count as well.
        const size_t room = limits_.trailer_bytes - trailer_;
        if (next == std::string_view::npos) {
          if (data.size() - used > room) {
            return Fail(431, fmt::format("trailer larger than {} bytes", limits_.trailer_bytes), used);
          }
          return used;
        }
        if (next - used > room) {
          return Fail(431, fmt::format("trailer larger than {} bytes", limits_.trailer_bytes), used);
        }
        trailer_ += next - used;
        used = next;
        if (line.empty()) {
          state_ = State::kDone;
          return used;
        }
        // Trailer fields are read and let go: nothing here needs them.
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || !IsToken(line.substr(0, colon)) ||
            !IsFieldValue(line.substr(colon + 1))) {
          return Fail(400, "malformed trailer field", used);
        }
        break;
      }
      default:
        return used;
    }
  }
  return used;
}

}  // namespace cord::http
