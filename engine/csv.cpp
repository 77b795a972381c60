#include "engine/csv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/fs/fs.h"

namespace cord::engine {

CsvFile::CsvFile(std::string dir, std::string name, uint64_t maxBytes)
    : dir_(std::move(dir)), name_(std::move(name)), max_(maxBytes) {
  if (!dir_.empty() && dir_.back() != '/') dir_ += '/';
}

// A new file with its header and first rows, renamed over the name; the old one becomes NAME.1.
Result<void> CsvFile::Start(const std::string& header, const std::string& rows) {
  const std::string path = dir_ + name_, old = path + ".1";
  ::unlink(old.c_str());
  // Keeping the previous rows is a courtesy (there may be none); the new file is what matters.
  (void)::link(path.c_str(), old.c_str());
  if (auto w = fs::WriteFileAtomic(path, header + "\n" + rows); !w) return w;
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
  // One write of whole lines, so a reader never finds half a row.
  const ssize_t n = ::write(fd, rows.data(), rows.size());
  const int err = errno;
  ::close(fd);
  if (n < 0) return Fail(Error::Errno(err).Wrap("Failed to write " + path));
  if (static_cast<size_t>(n) != rows.size()) return Fail(Error::System("short write").Wrap("Failed to write " + path));
  return {};
}

}  // namespace cord::engine
