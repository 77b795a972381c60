// Checks requests against the operations, parameters and body schemas of an OpenAPI 3.0 document.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/error/error.h"
#include "lib/http/http.h"
#include "lib/json/json.h"

namespace cord::http {

struct ValidationFailure {
  int status;
  std::string message;  // first line only
};

class Validator {
 public:
  // doc: the parsed document; base: the servers entry used as path prefix ("/v1").
  static Result<Validator> Build(const json::Value& doc, std::string base);

  // Links the server's route table to the document: every route must be a documented operation
  // (same method and path) and every documented operation must have a route.
  Result<void> LinkRoutes(const std::vector<Operation>& routes);

  // nullopt when the request is valid. route: the index in the linked table of the operation
  // the router matched, so that the request is not matched again; body: where the decoded
  // JSON body is kept for the handler.
  std::optional<ValidationFailure> Validate(const Request& req, std::optional<size_t> route = std::nullopt,
                                            std::optional<json::Value>* body = nullptr) const;

  // Schema check of one value; the reason when it fails. Public for the tests and fuzzers.
  std::optional<std::string> CheckSchema(const json::Value& schema, const json::Value& value,
                                         const std::string& where) const;

 private:
  struct Param {
    std::string name;
    std::string in;  // "path" or "query"
    bool required = false;
    json::Value schema;
  };
  struct Op {
    std::string method;
    std::string path;                   // as in the document
    std::vector<std::string> segments;  // "{PID}" for a parameter
    std::vector<Param> params;
    bool has_body = false;
    bool body_required = false;
    std::vector<std::string> media_types;
    json::Value body_schema;
  };
  const json::Value& Resolve(const json::Value& schema) const;
  std::optional<std::string> CheckParam(const Param& p, const std::string& value) const;

  json::Value doc_;
  std::string base_;
  std::vector<Op> ops_;
  std::vector<size_t> by_route_;  // route index -> index in ops_
};

}  // namespace cord::http
