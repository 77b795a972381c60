/*
 * Reads two /proc tables of 8-byte records by position: the pagemap entry for an address lies at
 * address / 4096 * 8, the kpageflags word of a frame at frame * 8. Each object opens its file once
 * and closes it when destroyed, and since positioned reads keep no offset, calls may come in any
 * order. IsHugePage joins the two, taking entries already gathered through Pagemap and asking
 * PageFlags about the first frame only.
 */
#include "engine/kernel/pagemap.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

namespace cord::engine {

namespace {

constexpr uint64_t kKpfCompoundHead = 1ull << 15, kKpfThp = 1ull << 22;
constexpr uint64_t kPage = 4096;

}  // namespace

Result<Pagemap> Pagemap::Open(uint32_t pid, const std::string& proc) {
  const std::string path = fmt::format("{}/{}/pagemap", proc, pid);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Errno(errno).Wrap("Failed to open " + path));
  return Pagemap(fd);
}

Pagemap::~Pagemap() {
  if (fd_ >= 0) ::close(fd_);
}

void Pagemap::Read(uint64_t start, uint64_t end, std::vector<PageEntry>& out) const {
  static_assert(sizeof(PageEntry) == 8);
  for (uint64_t at = start; at < end;) {
    // One read takes at most 65536 entries, 512 KiB for 256 MiB of addresses. A remainder smaller
    // than a page gives n = 0, and the empty read then ends the loop.
    const uint64_t n = std::min<uint64_t>((end - at) / kPage, 65536);
    const size_t had = out.size();
    out.resize(had + n);
    const ssize_t got = ::pread(fd_, out.data() + had, n * 8, static_cast<off_t>(at / kPage * 8));
    out.resize(had + static_cast<size_t>(std::max<ssize_t>(got, 0)) / 8);
    if (got <= 0 || static_cast<uint64_t>(got) < n * 8) return;  // the mapping went away under the read
    at += n * kPage;
  }
}

PageEntry Pagemap::At(uint64_t addr) const {
  PageEntry e;
  if (::pread(fd_, &e.raw, 8, static_cast<off_t>(addr / kPage * 8)) != 8) e.raw = 0;
  return e;
}

PageFlags::PageFlags(const std::string& proc) : fd_(::open((proc + "/kpageflags").c_str(), O_RDONLY | O_CLOEXEC)) {}

PageFlags::~PageFlags() {
  if (fd_ >= 0) ::close(fd_);
}

bool PageFlags::HugeHead(uint64_t frame) const {
  if (fd_ < 0) return true;  // the frames already agreed; nothing more to ask
  uint64_t flags = 0;
  if (::pread(fd_, &flags, 8, static_cast<off_t>(frame * 8)) != 8) return false;
  return (flags & kKpfThp) && (flags & kKpfCompoundHead);
}

bool PageFlags::Huge(uint64_t frame) const {
  // Without kpageflags this says no where HugeHead says yes: a single frame number has no
  // neighbours to judge by.
  if (fd_ < 0) return false;
  uint64_t flags = 0;
  return ::pread(fd_, &flags, 8, static_cast<off_t>(frame * 8)) == 8 && (flags & kKpfThp);
}

bool IsHugePage(const PageEntry* first, uint64_t addr, const PageFlags& flags) {
  const PageEntry& head = first[0];
  const PageEntry& last = first[kHugePages - 1];
  const uint64_t frame = head.frame();
  if (!head.present() || frame == 0 || addr % (kHugePages * kPage) != 0 || frame % kHugePages != 0) return false;
  // With the head at frame 1024, the last entry must show frame 1535.
  if (!last.present() || last.frame() != frame + kHugePages - 1 || last.written() != head.written()) return false;
  return flags.HugeHead(frame);
}

}  // namespace cord::engine
