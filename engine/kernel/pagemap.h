// A process's page tables as /proc/PID/pagemap shows them (one 64-bit entry per base page:
// present, mapped by this process alone, written since the last clear, and the frame number when
// the reader may see it), and a frame's kind as /proc/kpageflags tells it (the head of a
// transparent huge page).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/error/error.h"

namespace cord::engine {

struct PageEntry {
  uint64_t raw = 0;
  bool present() const { return raw >> 63 & 1; }
  bool exclusive() const { return raw >> 56 & 1; }
  bool written() const { return raw >> 55 & 1; }  // soft-dirty
  uint64_t frame() const { return raw & ((1ull << 55) - 1); }
};

// Base pages in a transparent huge page, and its size.
inline constexpr uint64_t kHugePages = 512;

class Pagemap {
 public:
  static Result<Pagemap> Open(uint32_t pid, const std::string& proc = "/proc");
  Pagemap(Pagemap&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Pagemap& operator=(Pagemap&&) = delete;
  ~Pagemap();

  // The entries of the base pages in [start, end), appended to out; fewer when the mapping went
  // away under the read.
  void Read(uint64_t start, uint64_t end, std::vector<PageEntry>& out) const;
  // The entry of the base page at addr (zero when it cannot be read).
  PageEntry At(uint64_t addr) const;

 private:
  explicit Pagemap(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Whether frames head transparent huge pages. Without access to /proc/kpageflags it answers
// from the frame numbers alone (aligned, and the last of the 512 following the first).
class PageFlags {
 public:
  explicit PageFlags(const std::string& proc = "/proc");
  PageFlags(PageFlags&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  PageFlags(const PageFlags&) = delete;
  PageFlags& operator=(const PageFlags&) = delete;
  ~PageFlags();
  bool HugeHead(uint64_t frame) const;
  // Part of a transparent huge page (head or tail).
  bool Huge(uint64_t frame) const;

 private:
  int fd_ = -1;
};

// Whether the 512 entries from first on are one transparent huge page: aligned frames, present,
// the last one where the first one says, and the flags agree. All of them are read; only the
// first and the last are looked at, so a huge page costs one look per 2 MiB.
bool IsHugePage(const PageEntry* first, uint64_t addr, const PageFlags& flags);

}  // namespace cord::engine
