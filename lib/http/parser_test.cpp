/*
 * Runs the parser over requests written out as strings and checks the outcome of each. FeedAll
 * plays the connection: it holds bytes, offers them again with each new piece and drops what Feed
 * reports as used, so one table of cases can run under several piece sizes. The first test reads
 * good requests, the second calls Feed by hand to see where it stops, and the third lowers the
 * limits and expects a status for each refusal.
 */
#include "lib/http/parser.h"

#include <gtest/gtest.h>

#include <string>

namespace cord::http {
namespace {

struct Parsed {
  RequestParser p;
  size_t used = 0;
};

// Feeds the parser as a connection would: the bytes held so far, again with each new piece,
// until it stops taking them. piece: how many bytes arrive at a time (0: all at once).
Parsed FeedAll(const std::string& wire, size_t piece = 0, const ParseLimits& limits = {}) {
  Parsed r{RequestParser(limits)};
  std::string held;
  size_t at = 0;
  while (!r.p.Done() && !r.p.Failed()) {
    // Taken before new bytes are added, so the check at the end of the loop can tell whether this
    // round brought anything in.
    size_t before = held.size();
    if (at < wire.size()) {
      size_t n = piece == 0 ? wire.size() - at : std::min(piece, wire.size() - at);
      held += wire.substr(at, n);
      at += n;
    }
    size_t used = r.p.Feed(held);
    held.erase(0, used);
    r.used += used;
    // Without this, a wire that breaks off midway would loop forever. The round that adds the last
    // bytes does not stop here even if nothing was used, because held has grown; the round after
    // it does.
    if (used == 0 && held.size() == before && at == wire.size()) break;
  }
  return r;
}

TEST(RequestParser, ReadsRequestsWholeOrAByteAtATime) {
  const std::string chunked =
      "POST /v1/tiering/config HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5;name=value\r\nhello\r\n6\r\n world\r\n0\r\nTrailer-Field: yes\r\n\r\n";
  struct Case {
    std::string name, wire, method, target, body;
    int version;
    bool keep_alive;
    size_t fields;
  } cases[] = {
      {"plain GET", "GET /v1/ping HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/v1/ping", "", 11, true, 1},
      {"bare line feeds, an empty line first", "\r\nGET /a?b=1 HTTP/1.1\nHost: x\n\n", "GET", "/a?b=1", "", 11, true, 1},
      {"length body", "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "POST", "/p", "hello", 11, true, 1},
      {"same length twice", "POST /p HTTP/1.1\r\nContent-Length: 2, 2\r\nContent-Length: 2\r\n\r\nhi", "POST", "/p", "hi", 11,
       true, 2},
      {"chunked with extension and trailer", chunked, "POST", "/v1/tiering/config", "hello world", 11, true, 2},
      {"close asked", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", "GET", "/", "", 11, false, 1},
      {"HTTP/1.0 closes", "GET / HTTP/1.0\r\n\r\n", "GET", "/", "", 10, false, 0},
      {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "GET", "/", "", 10, true, 1},
  };
  for (const auto& c : cases) {
    // Pieces of 1 and 7 bytes cut line ends, chunk lines and chunk data in different places; the
    // result has to match that of 0, where everything comes at once.
    for (size_t piece : {size_t{0}, size_t{1}, size_t{7}}) {
      auto r = FeedAll(c.wire, piece);
      ASSERT_TRUE(r.p.Done()) << c.name << " piece " << piece << ": " << r.p.Error().reason;
      // Leading empty lines, chunk framing and trailers have to be counted as used too, though
      // they show up in neither Body() nor Fields().
      EXPECT_EQ(r.used, c.wire.size()) << c.name;
      EXPECT_EQ(r.p.Method(), c.method) << c.name;
      EXPECT_EQ(r.p.Target(), c.target) << c.name;
      EXPECT_EQ(r.p.Body(), c.body) << c.name;
      EXPECT_EQ(r.p.Version(), c.version) << c.name;
      EXPECT_EQ(r.p.KeepAlive(), c.keep_alive) << c.name;
      EXPECT_EQ(r.p.Fields().size(), c.fields) << c.name;
    }
  }
}

// It stops at the end of the header so a request can be judged before its body comes, and at
// the end of a request so the next one stays with the connection.
TEST(RequestParser, StopsAtTheHeaderAndAtTheEndOfTheRequest) {
  RequestParser p;
  std::string wire = "POST /p HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabcGET / HTTP/1.1\r\n\r\n";
  size_t header = wire.find("abc");
  // The body is already in wire, yet this call takes the header alone, and the next one must start
  // right after it.
  EXPECT_EQ(p.Feed(wire), header);
  EXPECT_TRUE(p.HeaderDone());
  EXPECT_FALSE(p.Done());
  EXPECT_TRUE(p.ExpectContinue());
  // The rest runs on into a second request; 3 bytes are taken, as Content-Length says.
  EXPECT_EQ(p.Feed(std::string_view(wire).substr(header)), 3u);
  EXPECT_TRUE(p.Done());
  EXPECT_EQ(p.Feed("more"), 0u) << "a finished request takes nothing more";
  EXPECT_FALSE(RequestParser().Started());
}

// Everything a client controls has a bound below anything that could hurt, with the status to
// answer and a reason for the log.
TEST(RequestParser, RefusesWhatIsTooLargeOrAmbiguous) {
  // The limits are small so that short wires break them, and far enough apart that a case meets
  // the bound it names: a request line of 114 bytes passes 64 but stays below 256.
  ParseLimits small;
  small.request_line = 64;
  small.header_bytes = 256;
  small.fields = 4;
  small.body = 100;
  small.chunk_line = 32;
  small.trailer_bytes = 40;
  const std::string get = "GET / HTTP/1.1\r\n";
  // In the case of chunks beyond the body limit, 40 is hex for 64, so a second chunk would make
  // 128 bytes against 100. The value with a NUL is built with an explicit length of 10, since a
  // plain literal would end at the NUL.
  struct Case {
    std::string name, wire;
    int status;
  } cases[] = {
      {"request line too long", "GET /" + std::string(100, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"request line never ends", "GET /" + std::string(100, 'a'), 414},
      {"header block too large", get + "A: " + std::string(300, 'b') + "\r\n\r\n", 431},
      {"header block never ends", get + "A: " + std::string(300, 'b'), 431},
      {"too many fields", get + "A: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\n\r\n", 431},
      {"too many fields, unfinished", get + "A: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\n", 431},
      {"NUL in a value", get + std::string("A: x\0y\r\n\r\n", 10), 400},
      {"bare CR in a value", get + "A: x\ry\r\n\r\n", 400},
      {"folded line", get + "A: x\r\n y\r\n\r\n", 400},
      {"blank before the colon", get + "A : x\r\n\r\n", 400},
      {"no colon", get + "A\r\n\r\n", 400},
      {"two blanks in the request line", "GET  / HTTP/1.1\r\n\r\n", 400},
      {"control in the target", std::string("GET /\x01 HTTP/1.1\r\n\r\n"), 400},
      {"other version", "GET / HTTP/2.0\r\n\r\n", 505},
      {"no version", "GET / FOO\r\n\r\n", 400},
      {"body too large", "POST / HTTP/1.1\r\nContent-Length: 101\r\n\r\n", 413},
      {"length overflows", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400},
      {"length not a number", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"length and chunked", "POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"chunked in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"chunked not last", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
      {"other coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"endless chunk extension", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;" + std::string(1000, 'x'), 400},
      {"chunk size out of range", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffff\r\n", 413},
      {"chunks beyond the body limit", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + std::string(64, 'a') +
                                           "\r\n40\r\n",
       413},
      {"chunk not followed by a line end", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n", 400},
      {"malformed chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"endless trailer", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: " + std::string(100, 'x'), 431},
  };
  for (const auto& c : cases) {
    // Pieces of 3 bytes exercise the checks on unfinished input: the overlong request line is
    // refused at 66 held bytes, the first multiple of 3 above 64, before its line end has come.
    for (size_t piece : {size_t{0}, size_t{3}}) {
      auto r = FeedAll(c.wire, piece, small);
      // Ends the test if the parser finished or is still waiting for more, as the status would
      // then still be its initial 0.
      ASSERT_TRUE(r.p.Failed()) << c.name << " piece " << piece;
      EXPECT_EQ(r.p.Error().status, c.status) << c.name << ": " << r.p.Error().reason;
      EXPECT_FALSE(r.p.Error().reason.empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace cord::http
