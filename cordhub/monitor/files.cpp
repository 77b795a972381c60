/*
 * Fills a uniquely named sibling file and renames it over the target, so a reader meets either the
 * old text or the new. A failure before the rename removes the sibling and leaves the target as it
 * was. Errors come back as a Result built from errno.
 */
#include "cordhub/monitor/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace cord::monitor {

Result<void> ReplaceFile(const std::string& path, std::string_view text, mode_t mode) {
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(Error::Errno(errno, "open " + path));
  auto fail = [&](int e, const std::string& what) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(Error::Errno(e, what + " " + tmp));
  };
  // mkostemp creates the file with mode 0600; fchmod ignores the umask, so the mode asked for is
  // set exactly.
  if (::fchmod(fd, mode) != 0) return fail(errno, "chmod");
  size_t off = 0;
  while (off < text.size()) {
    ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return fail(w < 0 ? errno : EIO, "write");
    off += static_cast<size_t>(w);
  }
  if (::close(fd) != 0) {
    // Kept before unlink, which may overwrite errno.
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::Errno(e, "close " + tmp));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::Errno(e, "rename " + path));
  }
  return {};
}

Result<void> MakeDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(Error::Errno(ec.value(), "mkdir " + dir));
  if (!std::filesystem::is_directory(dir, ec)) return Fail(Error::Errno(ENOTDIR, "mkdir " + dir));
  return {};
}

}  // namespace cord::monitor
