// Small file-system helpers with error values: directories with their parents, whole-file
// reads, and whole-file writes that never leave a half-written file behind.
#pragma once

#include <sys/types.h>

#include <string>

#include "lib/error/error.h"

namespace cord::fs {

// Creates dir and any missing parents with mode (subject to the umask); an existing directory
// is fine, anything else in its place is ENOTDIR.
Result<void> MkdirAll(const std::string& dir, mode_t mode = 0755);

// The whole content of path.
Result<std::string> ReadFile(const std::string& path);

// Writes data to a temporary file beside path, syncs it and renames it over path, so readers
// see the old or the new content; the file gets exactly mode.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);

// WriteFileAtomic in its two steps, for callers that report them apart: Create makes the
// temporary file beside path ("open" failures), Commit gives it mode and data and renames it
// over path. A file never committed is removed.
class PendingFile {
 public:
  static Result<PendingFile> Create(const std::string& path);
  Result<void> Commit(std::string_view data, mode_t mode = 0644) &&;

  PendingFile(PendingFile&& o) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  ~PendingFile();

 private:
  PendingFile(int fd, std::string path, std::string tmp) : fd_(fd), path_(std::move(path)), tmp_(std::move(tmp)) {}
  int fd_ = -1;
  std::string path_, tmp_;
};

}  // namespace cord::fs
