// What the frame does with a whole request, apart from any connection: the login at the entry,
// the documentation page and static files, the check against the API document, the operation's
// handler, and the request log line.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.h"
#include "lib/http/http.h"
#include "lib/http/static.h"
#include "lib/http/validator.h"
#include "lib/http/webconfig.h"

namespace cord::http {

class Dispatcher {
 public:
  // Loads the API document, builds the validator and the documentation page, and takes the
  // front end from frontend_dir. logins may be null (no login asked).
  static Result<std::unique_ptr<Dispatcher>> Build(const Api& api, std::string frontend_dir,
                                                   std::unique_ptr<Logins> logins, bool tls);

  // Called once the header is whole, before any body is read: false when the request is
  // answered here (a login that is missing, wrong, throttled or waits too long).
  bool Admit(const Request& req, std::string_view client, Response& res);
  // Answers a whole request. Nothing it calls can end the connection's code: an exception
  // from a handler is a 500 like any handler error.
  void Handle(Request& req, Response& res);
  // The request log line; bytes: body bytes sent.
  void LogRequest(const Request& req, const Response& res, size_t bytes, int64_t nanos);

 private:
  Dispatcher(const Api& api, Validator validator, std::string docs, std::string frontend,
             std::unique_ptr<Logins> logins, bool tls);
  void Route(Request& req, Response& res);
  // The index of the matching route, or the number of routes.
  size_t Match(const Request& req, std::vector<std::string>& params) const;

  struct RouteEntry {
    const Operation* op;
    std::vector<std::string> segments;
  };
  const Api& api_;
  Validator validator_;
  std::shared_ptr<const std::string> docs_;
  StaticFiles files_;
  std::vector<RouteEntry> routes_;
  std::unique_ptr<Logins> logins_;
  std::string scheme_;
  bool color_ = false;
};

}  // namespace cord::http
