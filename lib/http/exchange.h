// One connection's HTTP/1.1 exchange, apart from its transport: bytes from the client go in,
// each request is admitted as soon as its header is whole and answered once it is whole, and
// the answers come out as bytes to send, one at a time, so that a client that never reads holds
// nothing but its own connection. The server around it reads, writes and keeps the time; the
// fuzzer drives it from memory.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/http/dispatch.h"
#include "lib/http/http.h"
#include "lib/http/parser.h"

namespace cord::http {

class Exchange {
 public:
  Exchange(Dispatcher& d, std::string remote, std::string client, const ParseLimits& limits = {});

  enum class Want {
    kRead,   // give it more bytes
    kWrite,  // send Pending() first: nothing more is read or answered until it is out
    kClose,  // send Pending(), then close
  };
  // Goes as far as the bytes in hand allow.
  Want Advance();

  // Bytes from the client.
  void Received(std::string_view bytes);
  bool HasInput() const { return len_ > pos_; }

  // What is still to send: the head of an answer (or an interim 100 Continue) and its body.
  std::array<std::string_view, 2> Pending() const;
  bool HasPending() const { return sent_ < out_head_.size() + Body().size(); }
  void Sent(size_t n);
  // The size of the answer being sent, for its deadline.
  size_t AnswerBytes() const { return out_head_.size() + Body().size(); }

  enum class Phase {
    kIdle,    // no byte of a request yet
    kHeader,  // part of a header
    kBody,    // the header is whole, the body is coming
    kAnswer,  // an answer is being sent
  };
  Phase phase() const;
  // Has answered a request: waiting for the next one is what keep-alive is for.
  bool Served() const { return served_; }
  // A request is being admitted or answered right now (read from other threads).
  bool Answering() const { return answering_.load(std::memory_order_relaxed); }
  uint64_t BodyBytes() const { return parser_.BodyBytes(); }
  // Memory held for this client: input, body and the answer being sent.
  size_t Held() const;

  // From now on every answer closes the connection (the server is shutting down).
  void CloseAfterAnswer() { close_after_ = true; }
  // The server's own refusal of the request at hand, with one log line; the connection closes
  // once it is sent.
  void Refuse(int status, std::string_view reason);

 private:
  std::string_view Input() const { return std::string_view(in_.data() + pos_, len_ - pos_); }
  std::string_view Body() const { return body_shared_ ? std::string_view(*body_shared_) : std::string_view(body_); }
  void Consume(size_t n);
  void Queue(Response& res, bool head, bool close);
  Request Take();
  void Answer();
  void NextRequest();

  Dispatcher& dispatch_;
  std::string remote_;
  std::string client_;
  ParseLimits limits_;
  RequestParser parser_;
  std::string in_;  // holds len_ bytes, of which the first pos_ are used
  size_t len_ = 0, pos_ = 0;
  std::string out_head_;
  std::string body_;
  std::shared_ptr<const std::string> body_shared_;
  size_t sent_ = 0;
  bool ending_ = false;       // closes once the answer is out
  bool close_after_ = false;  // every answer closes
  bool served_ = false;
  std::atomic<bool> answering_{false};
  bool admitted_ = false;   // the request at hand passed its admission
  bool continued_ = false;  // 100 Continue sent for it
  Request head_;            // the request at hand once admitted
  std::chrono::steady_clock::time_point start_;
};

// A line of the server's own about a client (refusals, time-outs): at most ten a second for
// each status, the rest counted into the next one, so that a flood cannot fill the log.
void LogLimited(int status, const std::string& line);

}  // namespace cord::http
