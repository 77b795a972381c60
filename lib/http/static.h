// A plain file server over one directory: index.html, directory lists, redirects of
// .../index.html, content types by extension or first bytes, conditional and range requests.
#pragma once

#include <sys/stat.h>

#include <map>
#include <string>
#include <string_view>

#include "lib/http/http.h"

namespace cord::http {

class StaticFiles {
 public:
  // root: the directory served (it may be missing: every request is then 404).
  explicit StaticFiles(std::string root);

  // rel_path: the request path (raw), taken relative to root; nothing above root is reachable.
  void Serve(const Request& req, Response& res, std::string_view rel_path) const;
  // Content type by file name extension ("" when unknown).
  std::string TypeByExtension(std::string_view name) const;

 private:
  void ServeFile(const Request& req, Response& res, const std::string& url, const std::string& name) const;
  void ServeContent(const Request& req, Response& res, const std::string& path, const std::string& name,
                    const struct stat& st) const;
  void DirList(const Request& req, Response& res, const std::string& dir) const;
  bool NotModified(const Request& req, Response& res, const struct stat& st) const;
  void Error(Response& res, int err) const;

  std::string root_;
  std::map<std::string, std::string> system_types_;
};

// Content type from the first bytes of a file.
std::string DetectContentType(std::string_view data);

}  // namespace cord::http
