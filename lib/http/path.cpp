/*
 * Splits paths at slashes, compares the segments with route templates and formats times as HTTP
 * dates. SplitPath returns views, so the path must outlive its segments.
 */
#include "lib/http/path.h"

#include <algorithm>

namespace cord::http {

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = path.empty() || path[0] != '/' ? 0 : 1;
  out.reserve(static_cast<size_t>(std::count(path.begin() + static_cast<long>(i), path.end(), '/')) + 1);
  // The bound includes path.size(), so a path ending in a slash gets its last, empty segment; an
  // empty path and "/" both give one empty segment.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool MatchTemplate(const std::vector<std::string>& tmpl, const std::vector<std::string_view>& segs,
                   std::vector<std::string>* params) {
  if (tmpl.size() != segs.size()) return false;
  // A later mismatch can leave params partly filled, so use them only when the result is true.
  if (params) params->clear();
  for (size_t i = 0; i < segs.size(); i++) {
    const std::string& t = tmpl[i];
    if (t.size() > 2 && t.front() == '{' && t.back() == '}') {
      if (segs[i].empty()) return false;
      if (params) params->emplace_back(segs[i]);
    } else if (t != segs[i]) {
      return false;
    }
  }
  return true;
}

std::string HttpDate(std::time_t t) {
  struct tm tm;
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

}  // namespace cord::http
