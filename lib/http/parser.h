// An incremental HTTP/1.1 request parser with a bound on everything a client controls: the
// request line, the header block and its number of fields, the body, chunk lines with their
// extensions, and trailers. It never throws; a request it cannot take ends in an error that
// carries the status to answer with and a reason for the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cord::http {

struct ParseLimits {
  size_t request_line = 8 << 10;   // 414 beyond
  size_t header_bytes = 64 << 10;  // request line and fields together; 431 beyond
  size_t fields = 100;             // 431 beyond
  uint64_t body = 1 << 20;         // 413 beyond
  size_t chunk_line = 4 << 10;     // a chunk's size with its extensions; 400 beyond
  size_t trailer_bytes = 8 << 10;  // 431 beyond
};

struct ParseError {
  int status;          // 400, 413, 414, 431, 501 or 505
  std::string reason;  // for the log: "header block larger than 65536 bytes"
};

class RequestParser {
 public:
  explicit RequestParser(const ParseLimits& limits = {}) : limits_(limits) {}

  // Takes bytes from the front of data and returns how many it used. It stops once the header
  // block is whole (so the request can be judged before its body is read) and once the request
  // is whole; bytes after it belong to the next request and are left.
  size_t Feed(std::string_view data);

  // Any byte of a request has come (empty lines before a request do not count).
  bool Started() const { return seen_; }
  bool HeaderDone() const { return state_ >= State::kBody; }
  bool Done() const { return state_ == State::kDone; }
  bool Failed() const { return state_ == State::kFailed; }
  const ParseError& Error() const { return error_; }
  // Body bytes taken so far.
  uint64_t BodyBytes() const { return body_.size(); }
  // The request's declared length when it has one.
  std::optional<uint64_t> ContentLength() const { return content_length_; }
  bool Chunked() const { return chunked_; }

  // The request, once its header block is whole.
  const std::string& Method() const { return method_; }
  const std::string& Target() const { return target_; }
  int Version() const { return version_; }  // 10 or 11
  std::vector<std::pair<std::string, std::string>>& Fields() { return fields_; }
  bool KeepAlive() const { return keep_alive_; }
  bool ExpectContinue() const { return expect_continue_; }
  std::string& Body() { return body_; }
  size_t BodyCapacity() const { return body_.capacity(); }

 private:
  enum class State { kStart, kHeader, kBody, kChunkLine, kChunkData, kChunkEnd, kTrailer, kDone, kFailed };
  size_t Fail(int status, std::string reason, size_t used);
  bool ParseHeader(std::string_view block);
  size_t FeedChunked(std::string_view data);

  ParseLimits limits_;
  State state_ = State::kStart;
  ParseError error_{0, {}};
  bool seen_ = false;
  // Of the header block, while it comes: bytes already searched for its end, where the current
  // line and the request line begin, and the field lines seen.
  size_t scanned_ = 0;
  size_t line_start_ = 0;
  size_t request_start_ = 0;
  size_t lines_ = 0;
  std::string method_, target_;
  int version_ = 11;
  std::vector<std::pair<std::string, std::string>> fields_;
  bool keep_alive_ = true;
  bool expect_continue_ = false;
  std::optional<uint64_t> content_length_;
  bool chunked_ = false;
  uint64_t chunk_left_ = 0;
  size_t trailer_ = 0;  // trailer bytes so far
  std::string body_;
};

}  // namespace cord::http
