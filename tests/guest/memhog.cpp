// A process with a known memory shape for the guest tests: it maps SIZE MiB, writes every page,
// prints "ready" and the mapping's address, and then either sleeps or, with HOT MiB given, keeps
// writing the first HOT MiB (one byte per page) so that those pages stay hot and the rest go cold;
// with "read" it reads them instead and never writes again, as a cache or an index is used;
// with "mixed" it reads the first half of them and writes the second. "moving" moves the hot set
// on by its own size every 10 s, round the mapping, as a workload's focus shifts.
//   cord_memhog SIZE [HOT [busy|huge|thp|read|mixed|moving]...]
// By default it writes every 100 ms and sleeps between; "busy" writes without pause, as a busy
// process runs (the kernel's NUMA scanner only visits tasks that run). "huge" asks for
// transparent huge pages (madvise), "thp" leaves them to the kernel's own setting (Debian's:
// always); otherwise the mapping has base pages only. A busy one also
// has a second, sleeping thread, as most busy processes do: the kernel's NUMA scanner skips the
// pages of a single-threaded process that already sit on the node it runs on.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: cord_memhog SIZE_MIB [HOT_MIB [busy|huge|thp|read|mixed|moving]...]\n");
    return 2;
  }
  const size_t mib = std::strtoul(argv[1], nullptr, 10), hot = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0;
  bool busy = false, huge = false, thp = false, read = false, mixed = false, moving = false;
  for (int i = 3; i < argc; i++) {
    busy |= std::strcmp(argv[i], "busy") == 0;
    huge |= std::strcmp(argv[i], "huge") == 0;
    thp |= std::strcmp(argv[i], "thp") == 0;
    read |= std::strcmp(argv[i], "read") == 0;
    mixed |= std::strcmp(argv[i], "mixed") == 0;
    moving |= std::strcmp(argv[i], "moving") == 0;
  }
  const size_t size = mib << 20, page = static_cast<size_t>(sysconf(_SC_PAGESIZE)), align = 2u << 20;
  // Aligned to 2 MiB, so that huge pages cover the mapping from its start.
  auto* raw = static_cast<char*>(mmap(nullptr, size + align, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (raw == MAP_FAILED || hot > mib) {
    std::perror("cord_memhog");
    return 1;
  }
  auto* p = reinterpret_cast<volatile char*>((reinterpret_cast<uintptr_t>(raw) + align - 1) / align * align);
  if (!thp) madvise(const_cast<char*>(p), size, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
  for (size_t i = 0; i < size; i += page) p[i] = 1;
  if (busy) std::thread([] { pause(); }).detach();
  std::printf("ready %p\n", const_cast<char*>(p));
  std::fflush(stdout);
  unsigned sum = 0;
  const auto start = std::chrono::steady_clock::now();
  for (unsigned n = 2;; n++) {
    if (hot == 0) {
      pause();
      continue;
    }
    size_t from = 0;
    if (moving) {
      const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
      from = (static_cast<size_t>(s / 10) * hot) % (mib - hot + 1) << 20;
    }
    const size_t half = from + (mixed ? (hot << 19) : 0), end = from + (hot << 20);
    if (read || mixed) {
      for (size_t i = from; i < (mixed ? half : end); i += page) sum += static_cast<unsigned char>(p[i]);
    }
    if (!read) {
      for (size_t i = mixed ? half : from; i < end; i += page) p[i] = static_cast<char>(n);
    }
    if (!busy) usleep(100 * 1000);
    if (sum == 1) std::printf("%u\n", sum);  // keeps the reads
  }
}
