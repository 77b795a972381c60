// An engine CSV file as the control library reads it: a header line, then rows appended whole
// lines at a time by one write each. When the file would pass its size limit, or its header
// changes, a new file takes its name at once (a rename, so readers never find it missing) and
// the previous one is kept as NAME.1, which readers skip; the folder holds at most two files
// per name.
#pragma once

#include <cstdint>
#include <string>

#include "lib/error/error.h"

namespace cord::engine {

class CsvFile {
 public:
  CsvFile(std::string dir, std::string name, uint64_t maxBytes);
  // rows: whole lines, each ending in a line feed. Nothing is written when rows is empty.
  Result<void> Append(const std::string& header, const std::string& rows);
  std::string path() const { return dir_ + name_; }

 private:
  Result<void> Start(const std::string& header, const std::string& rows);

  std::string dir_, name_;
  uint64_t max_;
  std::string header_;  // the header the file is known to have
};

}  // namespace cord::engine
