// Path templates of operations ("/tiering/process/{PID}") and the splitting both the router
// and the validator use, so the two agree on what a route is.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace cord::http {

// "/a/b/" -> {"a", "b", ""}; the leading slash is dropped.
std::vector<std::string_view> SplitPath(std::string_view path);

// Matches request segments against template segments ("{name}" matches any non-empty
// segment); on a match, params (if given) holds the parameter segments in path order.
bool MatchTemplate(const std::vector<std::string>& tmpl, const std::vector<std::string_view>& segs,
                   std::vector<std::string>* params = nullptr);

// "Tue, 14 Nov 2023 22:13:20 GMT"
std::string HttpDate(std::time_t t);

}  // namespace cord::http
