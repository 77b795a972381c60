/*
 * Checks requests against an OpenAPI document before a handler acts on them. Build copies the
 * document, refuses schema keywords it cannot enforce and flattens each path and method into an
 * Op; LinkRoutes then pairs the router's list with those Ops in both directions. Validate finds
 * the Op for a request, turns its parameters into JSON values and sends them and the decoded body
 * through CheckSchema, stopping at the first failure. LinkRoutes has to follow Build for route
 * numbers to be of use; without it, Validate searches the Ops itself.
 */
#include "lib/http/validator.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "lib/config/flags.h"
#include "lib/http/path.h"

namespace cord::http {

namespace {

// Every schema keyword the checker acts on, and the annotations that ask for no check. A document
// that uses anything else is refused when it loads, so no edit of it can drop a check unnoticed.
constexpr std::string_view kKeywords[] = {"$ref",    "type",     "format",   "enum",  "minimum",
                                          "maximum", "required", "properties", "items", "allOf",
                                          "nullable", "additionalProperties", "description", "example",
                                          "title",   "default"};
// Formats with their check: the signed ones by range here; the unsigned and floating-point ones
// name the destination type, whose range the binding and the body decoder behind us check.
constexpr std::string_view kFormats[] = {"int32",  "int64",  "uint8", "uint16", "uint32",
                                         "uint64", "float", "double"};

bool Listed(std::span<const std::string_view> list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Walks the nested schemas and extends where on the way, so that the message names the exact spot.
// A $ref is not followed: the component schemas get their own pass in Build, and circular
// references cannot trap the walk. A value that is not an object, such as additionalProperties set
// to true, has no keywords to check.
Result<void> CheckKeywords(const json::Value& s, const std::string& where) {
  if (!s.is_object()) return {};
  for (auto it = s.begin(); it != s.end(); ++it) {
    if (!Listed(kKeywords, it.key())) {
      return Fail(fmt::format("schema {} uses the keyword {}, which the validator does not implement", where,
                              cli::Quote(it.key())));
    }
  }
  if (s.contains("format") && (!s["format"].is_string() || !Listed(kFormats, s["format"].get<std::string>()))) {
    auto f = json::Encode(s["format"]);
    return Fail(fmt::format("schema {} uses the format {}, which the validator does not implement", where,
                            f ? *f : "?"));
  }
  if (s.contains("properties") && s["properties"].is_object()) {
    // The keys here are property names chosen by the document, not keywords, so only their values
    // are checked.
    for (auto p = s["properties"].begin(); p != s["properties"].end(); ++p) {
      if (auto r = CheckKeywords(*p, where + "/properties/" + p.key()); !r) return r;
    }
  }
  if (s.contains("items")) {
    if (auto r = CheckKeywords(s["items"], where + "/items"); !r) return r;
  }
  if (s.contains("additionalProperties")) {
    if (auto r = CheckKeywords(s["additionalProperties"], where + "/additionalProperties"); !r) return r;
  }
  if (s.contains("allOf") && s["allOf"].is_array()) {
    for (size_t i = 0; i < s["allOf"].size(); i++) {
      if (auto r = CheckKeywords(s["allOf"][i], fmt::format("{}/allOf/{}", where, i)); !r) return r;
    }
  }
  return {};
}

std::string Upper(std::string s) {
  // The cast matters because toupper is undefined for negative char values.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Compact(const json::Value& v) {
  auto s = json::Encode(v);
  return s ? *s : std::string("?");
}

}  // namespace

Result<Validator> Validator::Build(const json::Value& doc, std::string base) {
  Validator v;
  // The copy must be in place before parameters are read, because Resolve looks up references in
  // doc_ and not in the argument. The Ops below hold copies of their schemas, so returning the
  // Validator by value leaves no pointer into a moved document.
  v.doc_ = doc;
  v.base_ = std::move(base);
  const json::Value* paths = doc.contains("paths") ? &doc["paths"] : nullptr;
  if (paths == nullptr || !paths->is_object()) return Fail("the document has no paths");
  if (doc.contains("components") && doc["components"].contains("schemas") && doc["components"]["schemas"].is_object()) {
    const json::Value& schemas = doc["components"]["schemas"];
    for (auto it = schemas.begin(); it != schemas.end(); ++it) {
      if (auto r = CheckKeywords(*it, "#/components/schemas/" + it.key()); !r) return Fail(r.error());
    }
  }
  static const char* const kMethods[] = {"get", "put", "post", "delete", "options", "head", "patch", "trace"};
  for (auto it = paths->begin(); it != paths->end(); ++it) {
    const json::Value& item = *it;
    std::vector<Param> shared;
    // The lambda cannot return from Build, so it leaves the first refusal here and the code after
    // it checks.
    std::optional<Error> refused;
    auto read_params = [&](const json::Value& list, std::vector<Param>& out) {
      if (!list.is_array()) return;
      for (const auto& raw : list) {
        const json::Value& p = v.Resolve(raw);
        Param prm;
        prm.name = p.value("name", "");
        prm.in = p.value("in", "");
        prm.required = p.value("required", false);
        prm.schema = p.contains("schema") ? p["schema"] : json::Value::object();
        if (auto r = CheckKeywords(prm.schema, fmt::format("of parameter {} at {}", cli::Quote(prm.name), it.key()));
            !r && !refused) {
          refused = r.error();
        }
        // An operation's parameter replaces a path-level one of the same name and place.
        std::erase_if(out, [&](const Param& q) { return q.name == prm.name && q.in == prm.in; });
        out.push_back(std::move(prm));
      }
    };
    if (item.contains("parameters")) read_params(item["parameters"], shared);
    for (const char* m : kMethods) {
      if (!item.contains(m)) continue;
      const json::Value& op = item[m];
      Op o;
      o.method = Upper(m);
      o.path = it.key();
      for (auto seg : SplitPath(it.key())) o.segments.emplace_back(seg);
      // Each operation starts from its own copy, so a parameter it replaces does not change for
      // the next method on the same path.
      o.params = shared;
      if (op.contains("parameters")) read_params(op["parameters"], o.params);
      if (op.contains("requestBody")) {
        const json::Value& rb = v.Resolve(op["requestBody"]);
        o.has_body = true;
        o.body_required = rb.value("required", false);
        if (rb.contains("content") && rb["content"].is_object()) {
          for (auto c = rb["content"].begin(); c != rb["content"].end(); ++c) {
            o.media_types.push_back(c.key());
            // The other media types are accepted by name only. Their body_schema stays null, which
            // tells Validate to skip the schema check.
            if (c.key() == "application/json" && c->contains("schema")) {
              o.body_schema = (*c)["schema"];
              auto r = CheckKeywords(o.body_schema, fmt::format("of the {} {} body", o.method, it.key()));
              if (!r) return Fail(r.error());
            }
          }
        }
      }
      if (refused) return Fail(*refused);
      v.ops_.push_back(std::move(o));
    }
    // Reached with a refusal when the path-level parameters are bad and the path has none of the
    // known methods.
    if (refused) return Fail(*refused);
  }
  return v;
}

// The result refers either into doc_ or to the argument itself, so both must outlive its use. If a
// reference cannot be followed, the last value reached is returned.
const json::Value& Validator::Resolve(const json::Value& schema) const {
  const json::Value* s = &schema;
  // The limit of 32 steps ends a chain of references that leads back to itself.
  for (int depth = 0; depth < 32 && s->is_object() && s->contains("$ref"); depth++) {
    const json::Value& ref = (*s)["$ref"];
    if (!ref.is_string()) break;
    std::string r = ref.get<std::string>();
    if (r.rfind("#/", 0) != 0) break;
    try {
      s = &doc_.at(json::Value::json_pointer(r.substr(1)));
    } catch (const std::exception&) {
      break;
    }
  }
  return *s;
}

// Returns nothing when the value fits, or else the text of the first mismatch. Each level adds a
// key or an index to where, giving paths such as "/items/0/name"; at the top level it is empty and
// the reason stands alone.
std::optional<std::string> Validator::CheckSchema(const json::Value& raw, const json::Value& value,
                                                  const std::string& where) const {
  const json::Value& s = Resolve(raw);
  if (!s.is_object()) return std::nullopt;
  auto at = [&](std::string reason) {
    return where.empty() ? reason : fmt::format("Error at {}: {}", cli::Quote(where), reason);
  };
  if (s.contains("allOf") && s["allOf"].is_array()) {
    // Each part sees the same value at the same place, and does so before null is dealt with
    // below, so a null value has to pass the parts as well.
    for (const auto& sub : s["allOf"]) {
      if (auto r = CheckSchema(sub, value, where)) return r;
    }
  }
  if (value.is_null()) {
    // Without a type, null is as good as another value. Both outcomes return here, so the checks
    // below never see null.
    if (s.value("nullable", false) || !s.contains("type")) return std::nullopt;
    return at("Value is not nullable");
  }
  std::string type = s.contains("type") && s["type"].is_string() ? s["type"].get<std::string>() : "";
  if (type == "integer") {
    // A whole number written as a float counts as an integer: 3.0 passes and 3.5 does not. The
    // isfinite test keeps infinity out, which is equal to its own floor.
    bool integral = value.is_number_integer() || value.is_number_unsigned() ||
                    (value.is_number_float() && std::isfinite(value.get<double>()) &&
                     std::floor(value.get<double>()) == value.get<double>());
    if (!value.is_number()) return at("value must be an integer");
    if (!integral) return at("value must be an integer");
  } else if (type == "number") {
    if (!value.is_number()) return at("value must be a number");
  } else if (type == "string") {
    if (!value.is_string()) return at("value must be a string");
  } else if (type == "boolean") {
    if (!value.is_boolean()) return at("value must be a boolean");
  } else if (type == "array") {
    if (!value.is_array()) return at("value must be an array");
  } else if (type == "object") {
    if (!value.is_object()) return at("value must be an object");
  }
  if (value.is_number() && s.contains("format") && s["format"].is_string()) {
    const std::string f = s["format"].get<std::string>();
    if (f == "int32" || f == "int64") {
      double lo = f == "int32" ? -2147483648.0 : -9223372036854775808.0;
      double hi = f == "int32" ? 2147483647.0 : 9223372036854775807.0;
      // Unsigned values are tested first because is_number_integer holds for them too:
      // 18446744073709551615 read as int64_t would be -1 and would pass as an int32. Floats are
      // compared with -lo, exclusive, since 2^63 is exact as a double while 2^63 - 1 is not.
      bool fits = value.is_number_unsigned()  ? value.get<uint64_t>() <= static_cast<uint64_t>(hi)
                  : value.is_number_integer() ? value.get<int64_t>() >= lo && value.get<int64_t>() <= hi
                                              : value.get<double>() >= lo && value.get<double>() < -lo;
      if (!fits) return at("number must be an " + f);
    }
  }
  if (s.contains("enum") && s["enum"].is_array()) {
    bool found = false;
    for (const auto& e : s["enum"]) {
      if (e == value) found = true;
    }
    if (!found) return at("value is not one of the allowed values " + Compact(s["enum"]));
  }
  if (value.is_number()) {
    // Both bounds are inclusive and compared as doubles: with a minimum of 1, 0 fails and 1
    // passes.
    double d = value.get<double>();
    if (s.contains("minimum") && s["minimum"].is_number() && d < s["minimum"].get<double>()) {
      return at("number must be at least " + Compact(s["minimum"]));
    }
    if (s.contains("maximum") && s["maximum"].is_number() && d > s["maximum"].get<double>()) {
      return at("number must be at most " + Compact(s["maximum"]));
    }
  }
  if (value.is_object()) {
    if (s.contains("required") && s["required"].is_array()) {
      for (const auto& r : s["required"]) {
        // Only presence counts here. A member that is null is not missing; its own schema decides
        // whether null is allowed.
        if (r.is_string() && !value.contains(r.get<std::string>())) {
          return at(fmt::format("property {} is missing", cli::Quote(r.get<std::string>())));
        }
      }
    }
    if (s.contains("properties") && s["properties"].is_object()) {
      for (auto p = s["properties"].begin(); p != s["properties"].end(); ++p) {
        auto m = value.find(p.key());
        // An absent member is no error at this point, as the required list has already had its
        // say.
        if (m == value.end()) continue;
        if (auto r = CheckSchema(*p, *m, where + "/" + p.key())) return r;
      }
    }
    // Members the schema does not name: allowed unless additionalProperties says otherwise.
    if (s.contains("additionalProperties") && !(s["additionalProperties"].is_boolean() && s["additionalProperties"].get<bool>())) {
      const json::Value& extra = s["additionalProperties"];
      for (auto m = value.begin(); m != value.end(); ++m) {
        // Only this schema's own properties count as named, not those listed in its allOf parts.
        // For the rest, false refuses the first one found, while a schema is applied to each.
        if (s.contains("properties") && s["properties"].contains(m.key())) continue;
        if (extra.is_boolean()) return at(fmt::format("property {} is unsupported", cli::Quote(m.key())));
        if (auto r = CheckSchema(extra, *m, where + "/" + m.key())) return r;
      }
    }
  }
  if (value.is_array() && s.contains("items")) {
    for (size_t i = 0; i < value.size(); i++) {
      if (auto r = CheckSchema(s["items"], value[i], where + "/" + std::to_string(i))) return r;
    }
  }
  return std::nullopt;
}

// Converts the text to the JSON type its schema declares, so that CheckSchema can apply the same
// range and enum rules as for a body. "5" becomes the number 5 for an integer and stays the text
// "5" for a string or where no type is given.
std::optional<std::string> Validator::CheckParam(const Param& p, const std::string& value) const {
  const json::Value& s = Resolve(p.schema);
  std::string type = s.is_object() && s.contains("type") && s["type"].is_string() ? s["type"].get<std::string>() : "";
  json::Value v;
  if (type == "integer") {
    cli::NumberFault fault = cli::NumberFault::kSyntax;
    // The fault separates text that is no number from one too large for 64 signed bits, so the
    // client learns which it was.
    auto n = cli::ParseInt(value, 64, &fault);
    if (!n) {
      return fmt::format("value {}: an invalid integer: {}", value,
                         fault == cli::NumberFault::kRange ? "beyond the signed 64-bit range" : "not a number");
    }
    v = *n;
  } else if (type == "number") {
    char* end = nullptr;
    double d = std::strtod(value.c_str(), &end);
    // The parse has to reach the end of the text, so "1.5x" is refused. Empty text needs its own
    // test, because there the start and the end are the same.
    if (value.empty() || end != value.c_str() + value.size()) {
      return fmt::format("value {}: an invalid number: not a number", value);
    }
    v = d;
  } else if (type == "boolean") {
    if (value != "true" && value != "false") return fmt::format("value {}: an invalid boolean: neither true nor false", value);
    v = value == "true";
  } else {
    v = value;
  }
  return CheckSchema(p.schema, v, "");
}

// Position i of by_route_ belongs to position i of routes, so the route number given to Validate
// must count in this same list. Methods and path templates must match as text, character for
// character. A route without an operation, or an operation without a route, fails the call.
Result<void> Validator::LinkRoutes(const std::vector<Operation>& routes) {
  by_route_.clear();
  std::vector<bool> used(ops_.size(), false);
  for (const auto& r : routes) {
    size_t i = 0;
    while (i < ops_.size() && !(ops_[i].method == r.method && ops_[i].path == r.path)) i++;
    if (i == ops_.size()) return Fail(fmt::format("operation {} ({} {}) is not in the document", r.operation_id, r.method, r.path));
    used[i] = true;
    by_route_.push_back(i);
  }
  for (size_t i = 0; i < ops_.size(); i++) {
    if (!used[i]) return Fail(fmt::format("the document's operation {} {} has no handler", ops_[i].method, ops_[i].path));
  }
  return {};
}

// An empty result means the request passed. A failure carries 404 when no operation fits, and 400
// when a parameter or the body is wrong.
std::optional<ValidationFailure> Validator::Validate(const Request& req, std::optional<size_t> route,
                                                     std::optional<json::Value>* decoded) const {
  auto path = PathUnescape(req.path);
  std::string_view rest;
  // Both rest and segs are views into the decoded path, which therefore has to live until the end
  // of the function. A path that fails to decode leaves rest empty and ends as a 404.
  if (path && path->compare(0, base_.size(), base_) == 0) rest = std::string_view(*path).substr(base_.size());
  const Op* op = nullptr;
  std::vector<std::string_view> segs;
  // The slash test stops a base from matching half a segment: with base "/api", the path "/apix"
  // leaves "x" and is refused.
  if (path && !rest.empty() && rest[0] == '/') {
    segs = SplitPath(rest);
    // The router's match holds unless percent-decoding changed the path's shape (an escaped "/").
    if (route && *route < by_route_.size()) {
      const Op& o = ops_[by_route_[*route]];
      if (o.method == req.method && MatchTemplate(o.segments, segs)) op = &o;
    }
    // Runs only when the route gave no match. The first fitting operation in document order wins.
    for (size_t i = 0; op == nullptr && i < ops_.size(); i++) {
      if (ops_[i].method == req.method && MatchTemplate(ops_[i].segments, segs)) op = &ops_[i];
    }
  }
  if (op == nullptr) return ValidationFailure{404, "no matching operation was found"};

  // A query that cannot be parsed counts as having no values, so its required parameters are
  // reported as missing.
  auto query = ParseQuery(req.query);
  for (const auto& p : op->params) {
    std::optional<std::string> value;
    if (p.in == "path") {
      for (size_t i = 0; i < op->segments.size(); i++) {
        // One index serves both lists, which relies on a template matching only paths with the
        // same number of segments.
        if (op->segments[i] == "{" + p.name + "}") value = segs[i];
      }
    } else if (p.in == "query") {
      if (query) {
        for (auto& [k, v] : *query) {
          if (k == p.name) {
            // The first occurrence is the one checked; later ones of the same name are not looked
            // at.
            value = v;
            break;
          }
        }
      }
      // "?a=" counts as not sent, in line with BindQueryUint. A header sent with an empty value
      // still counts as present.
      if (value && value->empty()) value.reset();
    } else if (p.in == "header") {
      if (req.HasHeader(p.name)) value = std::string(req.Header(p.name));
    } else {
      continue;
    }
    std::string reason;
    if (!value) {
      if (!p.required) continue;
      reason = "value is required but missing";
    } else if (auto r = CheckParam(p, *value)) {
      reason = *r;
    } else {
      continue;
    }
    return ValidationFailure{400, fmt::format("parameter {} in {} has an error: {}", cli::Quote(p.name), p.in, reason)};
  }

  if (op->has_body) {
    auto fail = [](std::string reason) {
      return ValidationFailure{400, "request body has an error: " + reason};
    };
    if (req.body.empty()) {
      if (op->body_required) return fail("value is required but missing");
      // An optional body that was left out passes, and decoded is not touched.
      return std::nullopt;
    }
    std::string ct(req.Header("Content-Type"));
    // Parameters are cut off before comparing: "application/json; charset=utf-8" becomes
    // "application/json". Without a semicolon, find returns npos and the whole value is kept.
    std::string media = ct.substr(0, ct.find(';'));
    while (!media.empty() && media.back() == ' ') media.pop_back();
    while (!media.empty() && media.front() == ' ') media.erase(0, 1);
    bool known = false;
    for (const auto& m : op->media_types) {
      if (::strcasecmp(m.c_str(), media.c_str()) == 0) known = true;
    }
    // A body sent without a Content-Type normally ends here too, since its empty media type
    // matches none of the names listed.
    if (!known) return fail(fmt::format("header Content-Type has unexpected value: {}", cli::Quote(ct)));
    auto body = json::DecodeFirst(req.body);
    if (!body) return fail("failed to decode request body: " + body.error().Short());
    if (!op->body_schema.is_null()) {
      if (auto r = CheckSchema(op->body_schema, *body, "")) return fail("doesn't match schema: " + *r);
    }
    // Moving comes last because CheckSchema still reads the body above. The caller receives it
    // only after it has passed, and may give a null pointer if it does not want it.
    if (decoded) *decoded = std::move(*body);
  }
  return std::nullopt;
}

}  // namespace cord::http
