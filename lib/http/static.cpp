/*
 * Turns a raw request path into a filled Response from one directory on disk. The path is decoded
 * and folded first, then matched against the file system to choose between a redirect, an index
 * page, a listing and a file, and last the conditional and range headers decide how much of the
 * file is sent. Status, headers and body are gathered in the Response, with file data read into
 * memory rather than streamed. The request methods are const and share only the root and the
 * system type table, both filled by the constructor.
 */
#include "lib/http/static.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "lib/http/path.h"

namespace cord::http {

namespace {

const std::map<std::string, std::string>& BuiltinTypes() {
  static const std::map<std::string, std::string> m = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  return m;
}

std::map<std::string, std::string> LoadMimeTypes(const std::string& file) {
  std::map<std::string, std::string> m;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string type, ext;
    if (!(ls >> type)) continue;
    if (type.rfind("text/", 0) == 0 && type.find("charset") == std::string::npos) type += "; charset=utf-8";
    while (ls >> ext) {
      if (ext[0] == '#') break;
      m.emplace("." + ext, type);
    }
  }
  return m;
}

// Only data is upper-cased, so sig must already be in upper case to match.
bool HasPrefixFold(std::string_view data, std::string_view sig) {
  if (data.size() < sig.size()) return false;
  for (size_t i = 0; i < sig.size(); i++) {
    if (std::toupper(static_cast<unsigned char>(data[i])) != sig[i]) return false;
  }
  return true;
}

std::optional<time_t> ParseHttpDate(std::string_view s) {
  struct tm tm {};
  std::string str(s);
  const char* formats[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"};
  for (const char* f : formats) {
    // A failed strptime may have filled some fields, so each format starts from a cleared struct.
    tm = {};
    const char* end = ::strptime(str.c_str(), f, &tm);
    // The whole string must be consumed, so trailing text rejects the date. timegm reads the
    // fields as UTC, whatever the local time zone is.
    if (end != nullptr && *end == '\0') return ::timegm(&tm);
  }
  return std::nullopt;
}

void Redirect(const Request& req, Response& res, std::string to) {
  if (!req.query.empty()) to += "?" + req.query;
  res.status = 301;
  res.Set("Location", to);
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Escapes a file name for use as a relative link: "a b?.txt" becomes "a%20b%3F.txt". The colon
// test below also holds for a name without a slash, because npos compares greater than any
// position.
std::string PathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::strchr("-_.~/!$&'()*+,;=:@", c) != nullptr) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  // A name with a colon in its first segment would read as a scheme.
  if (auto colon = out.find(':'); colon != std::string::npos && out.find('/') > colon) out = "./" + out;
  return out;
}

// path.Clean of a rooted path.
std::string CleanPath(std::string_view p) {
  // A ".." at the top has nothing to pop, so the result can't climb above "/": "/a/../../b/./c/"
  // gives "/b/c". The trailing slash is lost here, which is why ServeFile also receives the
  // uncleaned path.
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.emplace_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto& s : parts) out += "/" + s;
  return out.empty() ? "/" : out;
}

// A byte span already fitted to the file: start + length never exceeds its size.
struct Range {
  uint64_t start, length;
};

// Parses a Range header; nullopt when it is malformed or fails to overlap.
std::optional<std::vector<Range>> ParseRange(std::string_view h, uint64_t size, bool& overlap_fail) {
  // The flag lets the caller tell the two nullopt cases apart. One malformed part rejects the
  // whole header, while a part beyond the end is merely dropped if another overlaps: with size
  // 1000, "bytes=0-99,2000-" yields just {0, 100}.
  overlap_fail = false;
  if (h.rfind("bytes=", 0) != 0) return std::nullopt;
  std::vector<Range> out;
  bool any_overlap = false;
  std::string_view spec = h.substr(6);
  while (!spec.empty()) {
    auto comma = spec.find(',');
    std::string part(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
    part.erase(0, part.find_first_not_of(" \t"));
    // For an all-blank part the search returns npos, and npos + 1 wraps to 0, so the erase is
    // still valid and the part is skipped as empty.
    part.erase(part.find_last_not_of(" \t") + 1);
    if (part.empty()) continue;
    auto dash = part.find('-');
    if (dash == std::string::npos) return std::nullopt;
    std::string a = part.substr(0, dash), b = part.substr(dash + 1);
    auto num = [](const std::string& s, uint64_t& v) {
      // Signs and blanks are refused, and 19 digits always fit in 64 bits, so stoull can't throw.
      if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 19) return false;
      v = std::stoull(s);
      return true;
    };
    Range r{};
    // Suffix form, counting from the end: "-500" of 1000 bytes gives {500, 500}. A suffix longer
    // than the file is cut to the whole file.
    if (a.empty()) {
      uint64_t n;
      if (!num(b, n)) return std::nullopt;
      if (n == 0) continue;
      if (n > size) n = size;
      r = {size - n, n};
    } else {
      uint64_t s;
      if (!num(a, s)) return std::nullopt;
      if (s >= size) continue;  // does not overlap
      // An open end such as "500-" keeps this default. The header's end is inclusive, hence the +
      // 1 below: "900-2000" of 1000 bytes is cut to 999 and gives {900, 100}.
      uint64_t e = size - 1;
      if (!b.empty()) {
        if (!num(b, e) || e < s) return std::nullopt;
        if (e >= size) e = size - 1;
      }
      r = {s, e - s + 1};
    }
    any_overlap = true;
    out.push_back(r);
  }
  if (!any_overlap) {
    overlap_fail = true;
    return std::nullopt;
  }
  return out;
}

}  // namespace

StaticFiles::StaticFiles(std::string root) : root_(std::move(root)) {
  for (const char* f : {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types"}) {
    auto m = LoadMimeTypes(f);
    // emplace doesn't overwrite, so for a repeated extension the file earlier in the list wins.
    for (auto& [k, v] : m) system_types_.emplace(k, v);
  }
}

// Built-in types come before the system's, and within each table the exact spelling before the
// lower-case one: "A.PNG" misses on ".PNG" and then finds ".png". Only the last dot counts, so
// "x.tar.gz" is looked up as ".gz".
std::string StaticFiles::TypeByExtension(std::string_view name) const {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(name.substr(dot));
  auto lower = ext;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto& b = BuiltinTypes();
  if (auto it = b.find(ext); it != b.end()) return it->second;
  if (auto it = b.find(lower); it != b.end()) return it->second;
  if (auto it = system_types_.find(ext); it != system_types_.end()) return it->second;
  if (auto it = system_types_.find(lower); it != system_types_.end()) return it->second;
  return "";
}

std::string DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  // Leading white space is skipped for the markup tests only; the binary signatures below must
  // start at byte 0. strchr also matches its own terminator, so without the explicit '\0' test
  // zero bytes would count as white space.
  size_t ws = 0;
  while (ws < data.size() && std::strchr("\t\n\x0c\r ", data[ws]) != nullptr && data[ws] != '\0') ws++;
  std::string_view t = data.substr(ws);
  static const char* const kHtml[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV",
                                      "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (const char* sig : kHtml) {
    size_t n = std::strlen(sig);
    // The byte after the tag must end it, so "<body>" fails on "<B" and goes on to match "<BODY".
    if (HasPrefixFold(t, sig) && t.size() > n && (t[n] == ' ' || t[n] == '>')) return "text/html; charset=utf-8";
  }
  if (t.rfind("<?xml", 0) == 0) return "text/xml; charset=utf-8";
  if (data.rfind("%PDF-", 0) == 0) return "application/pdf";
  if (data.rfind("%!PS-Adobe-", 0) == 0) return "application/postscript";
  if (data.rfind("\xFE\xFF", 0) == 0) return "text/plain; charset=utf-16be";
  if (data.rfind("\xFF\xFE", 0) == 0) return "text/plain; charset=utf-16le";
  if (data.rfind("\xEF\xBB\xBF", 0) == 0) return "text/plain; charset=utf-8";
  if (data.rfind("GIF87a", 0) == 0 || data.rfind("GIF89a", 0) == 0) return "image/gif";
  if (data.rfind("\x89PNG\x0D\x0A\x1A\x0A", 0) == 0) return "image/png";
  if (data.rfind("\xFF\xD8\xFF", 0) == 0) return "image/jpeg";
  // Bytes 4 to 7 hold the chunk size, which varies, so they are not compared.
  if (data.size() >= 14 && data.rfind("RIFF", 0) == 0 && data.substr(8, 6) == "WEBPVP") return "image/webp";
  if (data.rfind("\x1F\x8B\x08", 0) == 0) return "application/x-gzip";
  if (data.rfind("PK\x03\x04", 0) == 0) return "application/zip";
  // The length is given because this signature starts with a zero byte, which would end a plain C
  // string at once.
  if (data.size() >= 4 && data.substr(0, 4) == std::string_view("\0asm", 4)) return "application/wasm";
  // Control bytes mark binary data, except tab, line feed, form feed, carriage return and escape.
  // Bytes from 0x80 up pass, and empty input falls through to plain text.
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

void StaticFiles::Serve(const Request& req, Response& res, std::string_view rel_path) const {
  auto decoded = PathUnescape(rel_path);
  // A path that fails to decode is used as it came. Cleaning runs on the decoded text, so dot
  // segments that appear only after decoding are folded too.
  std::string upath = decoded ? *decoded : std::string(rel_path);
  if (upath.empty() || upath[0] != '/') upath.insert(0, "/");
  // Gives the index page one address: "/docs/index.html" is sent to "/docs/". This happens before
  // any disk lookup, so it applies even if no such file exists.
  if (upath.size() >= 11 && upath.compare(upath.size() - 11, 11, "/index.html") == 0) {
    Redirect(req, res, "./");
    return;
  }
  std::string name = CleanPath(upath);
  // c_str() would stop at a zero byte, and the path opened would then differ from the name
  // checked.
  if (name.find('\0') != std::string::npos) {
    WriteError(res, 404, "404 page not found");
    return;
  }
  ServeFile(req, res, upath, name);
}

void StaticFiles::Error(Response& res, int err) const {
  if (err == ENOENT || err == ENOTDIR) {
    WriteError(res, 404, "404 page not found");
  } else if (err == EACCES || err == EPERM) {
    WriteError(res, 403, "403 Forbidden");
  } else {
    WriteError(res, 500, "500 Internal Server Error");
  }
}

// name locates the file on disk; url is consulted only for its trailing slash and is never empty,
// because Serve puts a slash in front.
void StaticFiles::ServeFile(const Request& req, Response& res, const std::string& url, const std::string& name) const {
  std::string full = root_ + name;
  struct stat st;
  // With an empty root, full would be an absolute path from the top of the file system, so this
  // case is answered as not found before stat runs.
  if (root_.empty() || ::stat(full.c_str(), &st) != 0) {
    Error(res, root_.empty() ? ENOENT : errno);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    // Without the final slash, a browser would resolve the relative links of an index page or
    // listing against the parent directory.
    if (url.back() != '/') {
      std::string base = name.substr(name.rfind('/') + 1);
      Redirect(req, res, base + "/");
      return;
    }
    std::string index = full + (full.back() == '/' ? "" : "/") + "index.html";
    struct stat ist;
    if (::stat(index.c_str(), &ist) == 0 && S_ISREG(ist.st_mode)) {
      ServeContent(req, res, index, "index.html", ist);
      return;
    }
    // A listing is dated by the directory's own modification time, which moves when entries are
    // added or removed, not when a listed file's content changes.
    if (NotModified(req, res, st)) return;
    res.Set("Last-Modified", HttpDate(st.st_mtime));
    DirList(req, res, full);
    return;
  }
  // A file has no trailing slash: "/docs/a.txt/" redirects to "../a.txt", which resolves to
  // "/docs/a.txt".
  if (url.back() == '/') {
    std::string base = name.substr(name.rfind('/') + 1);
    Redirect(req, res, "../" + base);
    return;
  }
  ServeContent(req, res, full, name.substr(name.rfind('/') + 1), st);
}

void StaticFiles::DirList(const Request&, Response& res, const std::string& dir) const {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    WriteError(res, 500, "Error reading directory");
    return;
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    // stat follows symbolic links, so a link to a directory also gets the slash. An entry whose
    // stat fails is still listed, without one.
    if (::stat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) n += "/";
    names.push_back(n);
  }
  ::closedir(d);
  // readdir promises no order. The sort is by byte value and includes the added slash.
  std::sort(names.begin(), names.end());
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  // The link is escaped twice, first as a URL and then as an HTML attribute: "a&b" passes
  // PathEscape unchanged and becomes "a&amp;b" in the markup.
  for (auto& n : names) body += "<a href=\"" + HtmlEscape(PathEscape(n)) + "\">" + HtmlEscape(n) + "</a>\n";
  body += "</pre>\n";
  res.status = 200;
  res.Set("Content-Type", "text/html; charset=utf-8");
  res.body = std::move(body);
}

// When this returns true the 304 is complete and the caller must return without adding a body.
// Both times are in whole seconds, and equal ones count as unmodified.
bool StaticFiles::NotModified(const Request& req, Response& res, const struct stat& st) const {
  if (req.method != "GET" && req.method != "HEAD") return false;
  // If-None-Match takes precedence over If-Modified-Since, so the date is ignored when both are
  // sent.
  if (req.HasHeader("If-None-Match")) return false;  // no entity tags here
  auto since = ParseHttpDate(req.Header("If-Modified-Since"));
  if (!since || st.st_mtime > *since) return false;
  res.status = 304;
  res.Set("Last-Modified", HttpDate(st.st_mtime));
  return true;
}

void StaticFiles::ServeContent(const Request& req, Response& res, const std::string& path, const std::string& name,
                               const struct stat& st) const {
  // Both preconditions are settled before the file is opened, this one first. A date that doesn't
  // parse is ignored.
  if (auto ius = ParseHttpDate(req.Header("If-Unmodified-Since")); ius && st.st_mtime > *ius) {
    res.status = 412;
    return;
  }
  if (NotModified(req, res, st)) return;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Error(res, errno);
    return;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  // pread takes its own offset, so reading the head for type detection doesn't disturb later
  // reads. Short reads are continued and interrupted ones retried; at an error or early end, out
  // is cut to the bytes obtained.
  auto read_at = [&](uint64_t off, uint64_t len, std::string& out) {
    out.resize(len);
    uint64_t got = 0;
    while (got < len) {
      ssize_t n = ::pread(fd, out.data() + got, len - got, static_cast<off_t>(off + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<uint64_t>(n);
    }
    out.resize(got);
  };
  std::string ctype = TypeByExtension(name);
  if (ctype.empty()) {
    std::string head;
    read_at(0, std::min<uint64_t>(512, size), head);
    ctype = DetectContentType(head);
  }
  res.Set("Accept-Ranges", "bytes");
  res.Set("Last-Modified", HttpDate(st.st_mtime));
  res.Set("Content-Type", ctype);

  std::string_view range = req.Header("Range");
  // If-Range keeps the range only if the file hasn't changed since the given date. An entity tag
  // doesn't parse as a date, so it leads to the whole file.
  if (!range.empty() && req.HasHeader("If-Range")) {
    auto d = ParseHttpDate(req.Header("If-Range"));
    if (!d || st.st_mtime > *d) range = {};
  }
  if (!range.empty() && (req.method == "GET" || req.method == "HEAD")) {
    bool overlap_fail = false;
    auto ranges = ParseRange(range, size, overlap_fail);
    if (!ranges) {
      ::close(fd);
      // The headers set above describe the file, not the error page, so they are dropped first.
      res.headers.clear();
      if (overlap_fail) res.Set("Content-Range", fmt::format("bytes */{}", size));
      WriteError(res, 416, overlap_fail ? "invalid range: failed to overlap" : "invalid range");
      return;
    }
    uint64_t total = 0;
    for (auto& r : *ranges) total += r.length;
    // A single range is answered partially; several ranges that cover more than the file are
    // answered whole, as is allowed.
    if (ranges->size() == 1) {
      auto r = (*ranges)[0];
      res.status = 206;
      // The last position is inclusive: start 500 and length 500 of 1000 bytes gives "bytes
      // 500-999/1000".
      res.Set("Content-Range", fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size));
      if (req.method != "HEAD") read_at(r.start, r.length, res.body);
      res.Set("Content-Length", std::to_string(r.length));
      ::close(fd);
      return;
    }
    // Overlapping ranges count twice in the total: 0-599 and 400-999 of 1000 bytes make 1200 and
    // get the full answer below. This keeps a request from multiplying the data sent.
    if (total <= size) {
      std::string boundary = fmt::format("{:016x}{:016x}", static_cast<uint64_t>(st.st_mtime) ^ size,
                                         static_cast<uint64_t>(::random()));
      std::string body;
      for (auto& r : *ranges) {
        body += "--" + boundary + "\r\nContent-Range: " +
                fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size) +
                "\r\nContent-Type: " + ctype + "\r\n\r\n";
        std::string part;
        read_at(r.start, r.length, part);
        body += part + "\r\n";
      }
      body += "--" + boundary + "--\r\n";
      res.status = 206;
      res.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
      // The body is assembled even for HEAD, because its length includes the part headers and
      // boundaries. The size must be taken before the move below.
      res.Set("Content-Length", std::to_string(body.size()));
      if (req.method != "HEAD") res.body = std::move(body);
      ::close(fd);
      return;
    }
  }
  // Reached without a usable range, or when several ranges add up to more than the file.
  res.status = 200;
  res.Set("Content-Length", std::to_string(size));
  if (req.method != "HEAD") read_at(0, size, res.body);
  ::close(fd);
}

}  // namespace cord::http
