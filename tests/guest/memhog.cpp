// A process with a known memory shape for the guest tests: it maps SIZE MiB, writes every page,
// prints "ready" and the mapping's address, and then either sleeps or, with HOT MiB given, keeps writing the first HOT MiB
// (one byte per page every 100 ms) so that those pages stay hot and the rest go cold.
//   cord_memhog SIZE [HOT]
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: cord_memhog SIZE_MIB [HOT_MIB]\n");
    return 2;
  }
  const size_t mib = std::strtoul(argv[1], nullptr, 10), hot = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0;
  const size_t size = mib << 20, page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  auto* p = static_cast<volatile char*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (p == MAP_FAILED || hot > mib) {
    std::perror("cord_memhog");
    return 1;
  }
  // Base pages only, so that page counts and placements are exact.
  madvise(const_cast<char*>(p), size, MADV_NOHUGEPAGE);
  for (size_t i = 0; i < size; i += page) p[i] = 1;
  std::printf("ready %p\n", const_cast<char*>(p));
  std::fflush(stdout);
  for (unsigned n = 2;; n++) {
    if (hot == 0) {
      pause();
      continue;
    }
    for (size_t i = 0; i < (hot << 20); i += page) p[i] = static_cast<char>(n);
    usleep(100 * 1000);
  }
}
