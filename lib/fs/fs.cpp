/*
 * Wraps POSIX file calls so that a failure comes back as an Error made from errno and the name of
 * the step. Whole-file writes go through PendingFile, which owns a descriptor and a temporary
 * name: Create fills both, Commit gives them up as its steps succeed, and the destructor closes
 * and unlinks what is still held.
 */
#include "lib/fs/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace cord::fs {

Result<void> MkdirAll(const std::string& dir, mode_t mode) {
  // "/a/b" gives the prefixes "", "/a" and "/a/b"; the empty one is skipped. A doubled or trailing
  // slash only repeats a mkdir that ends in EEXIST.
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    std::string cur = dir.substr(0, next);
    if (!cur.empty() && ::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST)
      return Fail(Error::Errno(errno, "mkdir " + cur));
    pos = next + 1;
  }
  // EEXIST is also what mkdir gives for a plain file, so the end result is checked here.
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return Fail(Error::Errno(errno, "mkdir " + dir));
  if (!S_ISDIR(st.st_mode)) return Fail(Error::Errno(ENOTDIR, "mkdir " + dir));
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Errno(errno, "open " + path));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so it is saved first.
      int err = errno;
      ::close(fd);
      return Fail(Error::Errno(err, "read " + path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<PendingFile> PendingFile::Create(const std::string& path) {
  // A unique name: two writers of one file never share a temporary file.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(Error::Errno(errno, "open " + path));
  return PendingFile(fd, path, std::move(tmp));
}

PendingFile::PendingFile(PendingFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)), tmp_(std::move(o.tmp_)) {
  // The source gives up descriptor and name, or its destructor would close and unlink what this
  // object now owns.
  o.fd_ = -1;
  o.tmp_.clear();
}

PendingFile::~PendingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

Result<void> PendingFile::Commit(std::string_view data, mode_t mode) && {
  auto fail = [&](const char* what) {
    int err = errno;
    return Fail(Error::Errno(err, std::string(what) + " " + tmp_));
  };
  if (::fchmod(fd_, mode) != 0) return fail("chmod");
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    off += static_cast<size_t>(n);
  }
  // The data is synced before the rename, so path never names content that has not been flushed.
  if (::fsync(fd_) != 0) return fail("fsync");
  int fd = fd_;
  // Cleared before close, so the destructor cannot close the number twice; tmp_ stays set, so a
  // failure from here on still removes the file.
  fd_ = -1;
  if (::close(fd) != 0) return fail("close");
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
    int err = errno;
    return Fail(Error::Errno(err, "rename " + tmp_ + " " + path_));
  }
  tmp_.clear();
  return {};
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto f = PendingFile::Create(path);
  if (!f) return Fail(std::move(f.error()));
  return std::move(*f).Commit(data, mode);
}

}  // namespace cord::fs
