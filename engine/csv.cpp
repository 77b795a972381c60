#include "csv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace cord::engine {

CsvFile::CsvFile(std::string dir, std::string name, uint64_t maxBytes)
    : dir_(std::move(dir)), name_(std::move(name)), max_(maxBytes) {
  if (!dir_.empty() && dir_.back() != '/') dir_ += '/';
}

namespace {

Result<void> WriteAll(int fd, const std::string& text, const std::string& path) {
  const ssize_t n = ::write(fd, text.data(), text.size());
  if (n < 0) return Fail(Error::Errno(errno).Wrap("Failed to write " + path));
  if (static_cast<size_t>(n) != text.size()) return Fail(Error::System("short write").Wrap("Failed to write " + path));
  return {};
}

}  // namespace

// A new file with its header and first rows, renamed over the name; the old one becomes NAME.1.
Result<void> CsvFile::Start(const std::string& header, const std::string& rows) {
  const std::string path = dir_ + name_, tmp = dir_ + "." + name_ + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Error::Errno(errno).Wrap("Failed to create " + tmp));
  auto w = WriteAll(fd, header + "\n" + rows, tmp);
  ::close(fd);
  if (!w) {
    ::unlink(tmp.c_str());
    return w;
  }
  const std::string old = path + ".1";
  ::unlink(old.c_str());
  if (::link(path.c_str(), old.c_str()) != 0 && errno != ENOENT) {
    // Keeping the previous rows is a courtesy; the new file is what matters.
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::Errno(err).Wrap("Failed to rename " + tmp + " to " + path));
  }
  header_ = header;
  return {};
}

Result<void> CsvFile::Append(const std::string& header, const std::string& rows) {
  if (rows.empty()) return {};
  const std::string path = dir_ + name_;
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return Fail(Error::Errno(errno).Wrap("Failed to open " + path));
    return Start(header, rows);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(Error::Errno(err).Wrap("Failed to stat " + path));
  }
  if (header_ != header && st.st_size > 0) {
    // A file left by an earlier run: keep it only when its header is the same.
    std::string first(header.size() + 1, '\0');
    if (::pread(fd, first.data(), first.size(), 0) == static_cast<ssize_t>(first.size()) && first == header + "\n") {
      header_ = header;
    }
  }
  if (st.st_size == 0 || header_ != header || static_cast<uint64_t>(st.st_size) + rows.size() > max_) {
    ::close(fd);
    return Start(header, rows);
  }
  auto w = WriteAll(fd, rows, path);
  ::close(fd);
  return w;
}

}  // namespace cord::engine
