/*
 * Exercises the request validator, the parameter binders, duration text, document decoding, the
 * documentation page and static file serving by calling them directly, with no server or socket
 * between. Most tests are tables of inputs with the exact status or message wanted, so a reworded
 * error shows up as a failure here. Req builds the requests for both the validator tests and the
 * file tests. The validator tests take their document either from the source tree, with the route
 * table derived from it, or from small schemas built in place. The file tests run on a temporary
 * directory tree that is set up and removed around each of them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>

#include "lib/http/docs.h"
#include "lib/http/http.h"
#include "lib/http/static.h"
#include "lib/http/swagger.h"
#include "lib/http/validator.h"

namespace cord::http {
namespace {

namespace fs = std::filesystem;

// Reads the file anew on each call, so a caller gets a value of its own.
json::Value AgentDoc() {
  std::ifstream in(std::string(CORD_SOURCE_DIR) + "/api/cordhost.json");
  return json::Value::parse(in);
}

// Splits the target at the first '?' and leaves both halves percent-encoded:
// "/v1/wss/history?startTimestamp=0" gives the path "/v1/wss/history" and the query
// "startTimestamp=0". An empty ctype adds no header at all, rather than a Content-Type with an
// empty value.
Request Req(std::string method, std::string target, std::string ctype = "", std::string body = "") {
  Request r;
  r.method = std::move(method);
  // Copied, not moved, because the path and the query are still cut from target below.
  r.target = target;
  auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  if (!ctype.empty()) r.headers.emplace_back("Content-Type", ctype);
  r.body = std::move(body);
  return r;
}

// The agent's route table as the document lists it (handlers are not needed here).
std::vector<Operation> DocumentRoutes(const json::Value& doc) {
  // Each key below a path is taken for a method, so a path entry may hold nothing but operations
  // with an operationId; a shared "parameters" key there would break this loop.
  std::vector<Operation> routes;
  for (auto it = doc["paths"].begin(); it != doc["paths"].end(); ++it) {
    for (auto m = it->begin(); m != it->end(); ++m) {
      std::string method = m.key();
      // Document keys are lower case while routes use "GET" and "POST". The cast to unsigned char
      // is needed because toupper is undefined for negative char values.
      for (auto& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // The handler is an empty std::function, so these routes serve for linking only; calling one
      // would throw.
      routes.push_back({method, it.key(), (*m)["operationId"].get<std::string>(), {}});
    }
  }
  return routes;
}

// Linking is checked in both directions: the full table passes, a table short of one document
// operation fails, and so does one with an operation the document lacks. The same validator is
// linked again after a failure.
TEST(Validator, RoutesAndDocumentMustAgree) {
  auto v = Validator::Build(AgentDoc(), "/v1");
  ASSERT_TRUE(v) << v.error().Short();
  auto routes = DocumentRoutes(AgentDoc());
  ASSERT_TRUE(v->LinkRoutes(routes));
  auto missing = routes;
  // Dropping the last route leaves one operation of the document without a counterpart.
  missing.pop_back();
  auto r = v->LinkRoutes(missing);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Short().find("has no handler"), std::string::npos) << r.error().Short();
  auto extra = routes;
  extra.push_back({"GET", "/nothing", "Nothing", {}});
  r = v->LinkRoutes(extra);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Short(), "operation Nothing (GET /nothing) is not in the document");
}

// The validator checks less than the binders do: PID 4294967296 and -5 pass here, although
// BindPathUint refuses both at 32 bits in the Binding test. For signed 64-bit query values the
// edge is exact: 9223372036854775807 passes and the next integer is a 400.
TEST(Validator, AgentRequests) {
  auto v = Validator::Build(AgentDoc(), "/v1");
  ASSERT_TRUE(v) << v.error().Short();
  const auto routes = DocumentRoutes(AgentDoc());
  // Must come before the loop below, which hands Validate indexes into this same table.
  ASSERT_TRUE(v->LinkRoutes(routes));
  // An empty msg with a nonzero status marks a body that is not valid JSON; its text ends in the
  // decoder's reason, so just the prefix is compared.
  struct Case {
    Request req;
    int status;  // 0: valid
    std::string msg;
  } cases[] = {
      {Req("GET", "/v1/ping"), 0, ""},
      {Req("GET", "/v1/nothing"), 404, "no matching operation was found"},
      {Req("GET", "/v1/tiering/process/a%2Fb"), 404, "no matching operation was found"},
      {Req("POST", "/v1/tiering/process/abc"), 400,
       R"(parameter "PID" in path has an error: value abc: an invalid integer: not a number)"},
      {Req("POST", "/v1/tiering/process/4294967296"), 0, ""},
      {Req("POST", "/v1/tiering/process/-5"), 0, ""},
      {Req("POST", "/v1/tiering/process/0x10"), 0, ""},
      {Req("GET", "/v1/wss/history?startTimestamp=0"), 400,
       R"(parameter "endTimestamp" in query has an error: value is required but missing)"},
      {Req("GET", "/v1/wss/history?startTimestamp=0&endTimestamp=9223372036854775807"), 0, ""},
      {Req("GET", "/v1/wss/history?startTimestamp=0&endTimestamp=9223372036854775808"), 400,
       R"(parameter "endTimestamp" in query has an error: value 9223372036854775808: an invalid integer: beyond the signed 64-bit range)"},
      {Req("POST", "/v1/wss/processes/1234?duration=0"), 0, ""},
      {Req("POST", "/v1/wss/processes/1234"), 400,
       R"(parameter "duration" in query has an error: value is required but missing)"},
      {Req("POST", "/v1/tiering/config", "text/plain", "{}"), 400,
       R"(request body has an error: header Content-Type has unexpected value: "text/plain")"},
      {Req("POST", "/v1/tiering/config", "application/json; charset=utf-8", R"({"enable":true})"), 0, ""},
      {Req("POST", "/v1/tiering/config", "application/json", "{}"), 400,
       R"(request body has an error: doesn't match schema: property "enable" is missing)"},
      {Req("POST", "/v1/tiering/config", "application/json", ""), 400,
       "request body has an error: value is required but missing"},
      {Req("POST", "/v1/tiering/config", "application/json", R"({"enable":true,"policy":"fast"})"), 400,
       R"(request body has an error: doesn't match schema: Error at "/policy": value is not one of the allowed values ["bandwidth","latency","disabled"])"},
      {Req("POST", "/v1/tiering/config", "application/json", R"({"enable":true,"DRAMCXLRatio":1.5})"), 400,
       R"(request body has an error: doesn't match schema: Error at "/DRAMCXLRatio": number must be at most 1)"},
      {Req("POST", "/v1/tiering/config", "application/json", R"({"enable":"yes"})"), 400,
       R"(request body has an error: doesn't match schema: Error at "/enable": value must be a boolean)"},
      // The validator does not check unsigned formats: the decoder behind it does.
      {Req("POST", "/v1/tiering/config", "application/json", R"({"enable":true,"threshold":-1})"), 0, ""},
      {Req("POST", "/v1/tiering/config", "application/json", R"({"enable":tru)"), 400, ""},
      {Req("POST", "/v1/tiering/numa-balancing", "application/json", "{}"), 0, ""},
      {Req("POST", "/v1/tiering/numa-balancing", "application/json", R"({"numa-enabled":2})"), 400,
       R"(request body has an error: doesn't match schema: Error at "/numa-enabled": value is not one of the allowed values [0,1])"},
  };
  for (auto& c : cases) {
    // The result is set when the request is refused and empty when it is valid, hence the
    // EXPECT_FALSE for good requests.
    auto f = v->Validate(c.req);
    // Whatever route the router hands over, the answer is the same; a valid body is kept.
    for (size_t r = 0; r < routes.size(); r++) {
      // Fresh for each route, so a body kept for an earlier index cannot satisfy the comparison
      // below.
      std::optional<json::Value> body;
      // For most values of r this is the wrong route for the request; the outcome must still match
      // the call without an index.
      auto g = v->Validate(c.req, r, &body);
      // An ASSERT, since the messages of both results are read next and one of them would be empty
      // on a mismatch.
      ASSERT_EQ(bool(f), bool(g)) << c.req.target << " route " << r;
      if (f) {
        EXPECT_EQ(f->message, g->message) << c.req.target << " route " << r;
      }
      if (!g && !c.req.body.empty()) {
        // An empty optional compares unequal to a value, so this also fails when a valid body was
        // checked but not handed back.
        EXPECT_EQ(body, json::DecodeFirst(c.req.body).value()) << c.req.target;
      }
    }
    if (c.status == 0) {
      EXPECT_FALSE(f) << c.req.target << ": " << f->message;
      continue;
    }
    ASSERT_TRUE(f) << c.req.target;
    EXPECT_EQ(f->status, c.status) << c.req.target;
    if (!c.msg.empty()) {
      EXPECT_EQ(f->message, c.msg);
    } else {
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test.
      EXPECT_EQ(f->message.rfind("request body has an error: failed to decode request body: ", 0), 0u) << f->message;
    }
  }
}

// A document the validator cannot fully enforce is refused when it loads; the keywords it
// implements beyond the agent's requests (additionalProperties, signed formats) check bodies.
TEST(Validator, KeywordsAreImplementedOrRefused) {
  // Wraps a schema into a document with the single operation POST /x. The optional second schema
  // becomes a query parameter "n"; left at its empty default, the operation gets no parameters
  // key.
  auto doc = [](json::Value schema, json::Value param = json::Value::object()) {
    json::Value op = {{"requestBody", {{"content", {{"application/json", {{"schema", schema}}}}}}}};
    if (!param.empty()) op["parameters"] = json::Value::array({{{"name", "n"}, {"in", "query"}, {"schema", param}}});
    return json::Value{{"paths", {{"/x", {{"post", op}}}}},
                       {"components", {{"schemas", {{"Used", {{"type", "object"}}}}}}}};
  };
  // The refused keyword sits at the top of a body schema, inside a property, in a format, in a
  // parameter, and in a component schema that no operation uses, so the scan has to cover the
  // whole document. want is a fragment of the build error that names the spot or the keyword.
  struct Refused {
    json::Value doc;
    std::string want;
  } refused[] = {
      {doc({{"type", "string"}, {"pattern", "^a"}}), "uses the keyword \"pattern\""},
      {doc({{"type", "object"}, {"properties", {{"a", {{"type", "string"}, {"maxLength", 3}}}}}}),
       "/properties/a uses the keyword \"maxLength\""},
      {doc({{"type", "string"}, {"format", "email"}}), "uses the format \"email\""},
      {doc(json::Value::object(), {{"type", "integer"}, {"oneOf", json::Value::array()}}), "parameter \"n\""},
      {json::Value::parse(R"({"paths":{},"components":{"schemas":{"A":{"items":{"uniqueItems":true}}}}})"),
       "#/components/schemas/A/items uses the keyword \"uniqueItems\""},
  };
  for (auto& c : refused) {
    // The base URL is empty, so paths of the document match targets as they are; requests below go
    // to "/x" without "/v1".
    auto v = Validator::Build(c.doc, "");
    ASSERT_FALSE(v) << c.want;
    EXPECT_NE(v.error().Short().find(c.want), std::string::npos) << v.error().Short();
  }

  // Three rules meet in this schema: "small" is held to int32, "any" accepts whatever members it
  // gets, and a property not listed must be a string. So "extra":"s" passes and "extra":5 does
  // not. The int32 cases lie on the edge: 2147483647 is the largest value, while 2147483648 and
  // -2147483649 are each one step outside.
  auto v = Validator::Build(doc({{"type", "object"},
                                 {"description", "annotations pass"},
                                 {"properties", {{"small", {{"type", "integer"}, {"format", "int32"}}},
                                                 {"any", {{"type", "object"}, {"additionalProperties", true}}}}},
                                 {"additionalProperties", {{"type", "string"}}}}),
                            "");
  ASSERT_TRUE(v) << v.error().Short();
  struct Case {
    std::string body, msg;  // msg empty: valid
  } cases[] = {
      {R"({"small":2147483647,"any":{"k":1},"extra":"s"})", ""},
      {R"({"small":2147483648})", R"(Error at "/small": number must be an int32)"},
      {R"({"small":-2147483649})", R"(Error at "/small": number must be an int32)"},
      {R"({"extra":5})", R"(Error at "/extra": value must be a string)"},
  };
  for (auto& c : cases) {
    auto f = v->Validate(Req("POST", "/x", "application/json", c.body));
    if (c.msg.empty()) {
      EXPECT_FALSE(f) << c.body << ": " << f->message;
      continue;
    }
    ASSERT_TRUE(f) << c.body;
    EXPECT_EQ(f->message, "request body has an error: doesn't match schema: " + c.msg);
  }
  // With additionalProperties set to false the listed "a" still passes, but an unlisted "b" is
  // refused by name whatever its value.
  auto closed = Validator::Build(doc({{"type", "object"}, {"properties", {{"a", {{"type", "integer"}}}}},
                                      {"additionalProperties", false}}),
                                 "");
  ASSERT_TRUE(closed);
  EXPECT_FALSE(closed->Validate(Req("POST", "/x", "application/json", R"({"a":1})")));
  auto f = closed->Validate(Req("POST", "/x", "application/json", R"({"a":1,"b":2})"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->message, R"(request body has an error: doesn't match schema: property "b" is unsupported)");
}

// Covers what the binders accept and the exact text of each refusal, which reaches the client in
// the 400 answer.
TEST(Binding, PathAndQueryErrors) {
  EXPECT_EQ(*BindPathUint("PID", "4711", 32), 4711u);
  // Decoding comes before the number is read: %34 is '4' and %37 is '7', so the value is 47.
  EXPECT_EQ(*BindPathUint("PID", "%34%37", 32), 47u);
  // The binders run while this table is built; the loop only looks at the stored results. The two
  // overflow texts differ because 4294967296 is a readable number too big for 32 bits, whereas
  // 18446744073709551616 does not fit even the 64-bit integer it is read into. A query value that
  // is present but empty counts as not found.
  struct Case {
    Result<uint64_t> got;
    std::string err;
  } cases[] = {
      {BindPathUint("PID", "4294967296", 32),
       "Invalid format for parameter PID: error binding string parameter: value '4294967296' overflows destination of type: uint32"},
      {BindPathUint("PID", "-5", 32),
       R"(Invalid format for parameter PID: error binding string parameter: "-5" is not an unsigned integer)"},
      {BindPathUint("PID", "%zz", 32),
       R"(Invalid format for parameter PID: error unescaping path parameter 'PID': invalid URL escape "%zz")"},
      {BindPathUint("PID", "%", 32), R"(Invalid format for parameter PID: error unescaping path parameter 'PID': invalid URL escape "%")"},
      {BindPathUint("PID", "", 32), "Invalid format for parameter PID: parameter 'PID' is empty, can't bind its value"},
      {BindQueryUint("duration", "x=1", 64), "Query argument duration is required, but not found"},
      {BindQueryUint("duration", "duration=", 64), "Query argument duration is required, but not found"},
      {BindQueryUint("duration", "duration=1&duration=2", 64),
       "Invalid format for parameter duration: multiple values for single value parameter 'duration'"},
      {BindQueryUint("duration", "duration=18446744073709551616", 64),
       R"(Invalid format for parameter duration: error binding string parameter: "18446744073709551616" does not fit an unsigned 64-bit integer)"},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.got) << c.err;
    EXPECT_EQ(c.got.error().Short(), c.err);
    EXPECT_TRUE(c.got.error().Is(ErrorKind::kInvalidArgument)) << c.err;
  }
  // The largest 64-bit value, one below the number refused in the table, still binds.
  EXPECT_EQ(*BindQueryUint("duration", "duration=18446744073709551615", 64), UINT64_MAX);
}

// Trailing zeros are dropped, and minutes and hours appear only when reached: 62500000000 ns is
// 62.5 s, so "1m2.5s", and 3723 s is 3600 + 120 + 3, so "1h2m3s". Zero is written in seconds.
TEST(Duration, ShortestUnitNotation) {
  struct Case {
    int64_t ns;
    std::string want;
  } cases[] = {{0, "0s"},           {850, "850ns"},         {35200, "35.2µs"},       {1500000, "1.5ms"},
               {2003000000, "2.003s"}, {62500000000, "1m2.5s"}, {3723000000000, "1h2m3s"}, {1000, "1µs"}};
  for (auto& c : cases) EXPECT_EQ(FormatDuration(c.ns), c.want);
}

// Follows a document through its packing, gzip inside base64 cut into several strings, and back,
// then makes each stage fail in turn.
TEST(Swagger, DecodeAndRefs) {
  std::string doc = R"({"openapi":"3.0.0","paths":{},"components":{"schemas":{"A":{"$ref":"#/components/schemas/B"},"B":{}}}})";
  std::string enc = Base64Encode(*Gzip(doc));
  // Ten is not a multiple of four, so the cut falls inside a base64 group and the pieces have to
  // be joined before decoding. Both strings must outlive parts, which holds pointers into them.
  std::string half1 = enc.substr(0, 10), half2 = enc.substr(10);
  const char* parts[] = {half1.c_str(), half2.c_str()};
  auto bytes = DecodeSpec(parts, 2);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, doc);
  EXPECT_TRUE(GetSwagger(bytes));

  // '!' is outside the base64 alphabet, so the first stage fails.
  const char* bad64[] = {"!!!"};
  EXPECT_EQ(DecodeSpec(bad64, 1).error().Short().rfind("error base64 decoding spec: ", 0), 0u);
  // Valid base64 around bytes that are not gzip gets past the first stage and fails in the second.
  std::string notgz = Base64Encode("plain text");
  const char* badgz[] = {notgz.c_str()};
  EXPECT_EQ(DecodeSpec(badgz, 1).error().Short().rfind("error decompressing spec: ", 0), 0u);
  // A reference into another file cannot be resolved within the document, unlike the one from A to
  // B above, and the error repeats it as written.
  Result<std::string> ext = std::string(R"({"a":{"$ref":"other.json#/x"}})");
  EXPECT_EQ(GetSwagger(ext).error().Short(), "path not found: other.json#/x");
}

// The title holds the characters that matter in HTML and in a script string, among them a closing
// script tag.
TEST(DocsPage, EmbedsTheDocumentAsAScriptString) {
  json::Value doc = {{"info", {{"title", "</script><b>&'\"+"}}}};
  auto page = DocsPage(doc);
  ASSERT_TRUE(page);
  // An HTML parser ends a script element at the first closing tag, even inside a string literal,
  // so the raw text must not occur anywhere in the page.
  EXPECT_EQ(page->find("</script><b>"), std::string::npos);
  // The JSON text keeps its own escapes; the script string escapes them once more.
  EXPECT_NE(page->find(R"(\u0022title\u0022:\u0022\\u003c\/script\\u003e\\u003cb\\u003e\\u0026\u0027\\\u0022\u002b\u0022)"),
            std::string::npos)
      << *page;
  // The page's own title is not taken from info.title, which is set to something else here.
  EXPECT_NE(page->find("<title>OpenAPI Specification</title>"), std::string::npos);
  EXPECT_NE(page->find("src=\"rapidoc-min.js\""), std::string::npos);
  EXPECT_NE(page->find("id=\"thedoc\""), std::string::npos);
}

// Gives each test its own tree under /tmp, and Get to send a request straight to StaticFiles.
struct Frontend : testing::Test {
  fs::path base, root;  // root is served; base holds it and a file outside it
  void SetUp() override {
    char tmpl[] = "/tmp/cordfeXXXXXX";
    // mkdtemp writes the final name into its argument, so tmpl has to be a writable array and not
    // a string literal.
    base = ::mkdtemp(tmpl);
    root = base / "root";
    fs::create_directories(root / "sub/inner");
    std::ofstream(root / "hello.txt") << "hello, world\n";
    // With no extension to go by, the type of this file has to come from its content; the same
    // test expects text/html.
    std::ofstream(root / "noext") << "<html><body>x</body></html>";
    std::ofstream(root / "bin.dat") << std::string("\x01\x02\x03", 3);
    std::ofstream(root / "sub/index.html") << "<p>sub</p>";
    // The space in the name tests link escaping, and inner has no index.html, so a request for it
    // gets a listing.
    std::ofstream(root / "sub/inner/a b.txt") << "a";
    // The file really exists next to root, so a 404 for it means the path was held inside root,
    // not that there was nothing to find.
    std::ofstream(root.parent_path() / "secret-outside") << "no";
    // A fixed modification time, 2023-11-14 22:13:20 GMT, gives Last-Modified and the conditional
    // requests a known date. It is set after the file is written, since writing would move it.
    struct utimbuf t {1700000000, 1700000000};
    ::utime((root / "hello.txt").c_str(), &t);
  }
  void TearDown() override { fs::remove_all(base); }
  // Headers passed in replace the request's list. The raw path goes to Serve as it is, so ".." and
  // "%2e%2e" arrive there without being resolved first.
  Response Get(std::string target, Headers h = {}, std::string method = "GET") {
    Request r = Req(method, target);
    r.headers = std::move(h);
    Response res;
    StaticFiles(root.string()).Serve(r, res, r.path);
    return res;
  }
};

TEST_F(Frontend, PlainFileServerConventions) {
  auto f = Get("/hello.txt");
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, "hello, world\n");
  EXPECT_EQ(f.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(f.Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(Get("/noext").Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(Get("/bin.dat").Get("Content-Type"), "application/octet-stream");

  EXPECT_EQ(Get("/sub/").body, "<p>sub</p>");
  // The redirects are relative to the requested URL. A directory without its slash goes to "sub/",
  // an explicit index.html goes to "./" with its query kept, and a file with a stray slash goes up
  // one level to its plain name.
  auto redir = Get("/sub");
  EXPECT_EQ(redir.status, 301);
  EXPECT_EQ(redir.Get("Location"), "sub/");
  auto idx = Get("/sub/index.html?x=1");
  EXPECT_EQ(idx.status, 301);
  EXPECT_EQ(idx.Get("Location"), "./?x=1");
  EXPECT_EQ(Get("/hello.txt/").Get("Location"), "../hello.txt");
  auto list = Get("/sub/inner/");
  EXPECT_EQ(list.Get("Content-Type"), "text/html; charset=utf-8");
  // The link target is percent-encoded while the visible name keeps its space.
  EXPECT_NE(list.body.find("<a href=\"a%20b.txt\">a b.txt</a>"), std::string::npos) << list.body;

  auto missing = Get("/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  // Three ways to climb out of root: a plain "..", an encoded one, and a path that first enters
  // sub and then goes up twice.
  EXPECT_EQ(Get("/../secret-outside").status, 404);
  EXPECT_EQ(Get("/%2e%2e/secret-outside").status, 404);
  EXPECT_EQ(Get("/sub/../../secret-outside").status, 404);
}

// The numbers rest on hello.txt being 13 bytes long, line feed included, and on the modification
// time set in SetUp.
TEST_F(Frontend, RangesAndConditions) {
  // Both ends of a range are inclusive, so 0-4 is five bytes; "-6" asks for the last six.
  auto r = Get("/hello.txt", {{"Range", "bytes=0-4"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.Get("Content-Range"), "bytes 0-4/13");
  EXPECT_EQ(Get("/hello.txt", {{"Range", "bytes=-6"}}).body, "world\n");
  // A range that starts past the end is a 416, and its Content-Range gives only the size.
  auto bad = Get("/hello.txt", {{"Range", "bytes=100-"}});
  EXPECT_EQ(bad.status, 416);
  EXPECT_EQ(bad.Get("Content-Range"), "bytes */13");
  // Two separate ranges are answered as multipart; the comparison stops before the boundary's
  // value.
  auto multi = Get("/hello.txt", {{"Range", "bytes=0-1,3-4"}});
  EXPECT_EQ(multi.status, 206);
  EXPECT_EQ(multi.Get("Content-Type").rfind("multipart/byteranges; boundary=", 0), 0u);
  // A date equal to the modification time counts as not modified; one a day earlier gets the whole
  // file.
  EXPECT_EQ(Get("/hello.txt", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}}).status, 304);
  EXPECT_EQ(Get("/hello.txt", {{"If-Modified-Since", "Mon, 13 Nov 2023 22:13:20 GMT"}}).status, 200);
  // HEAD reports the length a GET would send but carries no body.
  auto head = Get("/hello.txt", {}, "HEAD");
  EXPECT_EQ(head.Get("Content-Length"), "13");
  EXPECT_TRUE(head.body.empty());
}

}  // namespace
}  // namespace cord::http
