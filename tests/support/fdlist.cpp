// A stand-in outside tool that reports the descriptors it was started with, one "N target" line
// each (target as readlink shows it), leaving out only the one it reads /proc/self/fd through.
// Run as itself, it prints the list. Copied under a tool's name with the real tool beside it as
// NAME.real, it writes the list to NAME.fds.PID and then executes NAME.real with its arguments,
// so the program that started it works as before.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string Link(const std::string& path) {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink(path.c_str(), buf, PATH_MAX);
  return n < 0 ? std::string("?") : std::string(buf, static_cast<size_t>(n));
}

}  // namespace

int main(int, char** argv) {
  std::string list;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 125;
  const int own = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (std::atoi(e->d_name) == own) continue;
    list += std::string(e->d_name) + " " + Link(std::string("/proc/self/fd/") + e->d_name) + "\n";
  }
  ::closedir(d);

  const std::string self = Link("/proc/self/exe");
  const std::string real = self + ".real";
  if (::access(real.c_str(), X_OK) != 0) {
    std::fputs(list.c_str(), stdout);
    return 0;
  }
  const std::string out = self + ".fds." + std::to_string(::getpid());
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, list.data(), list.size()) != static_cast<ssize_t>(list.size())) return 125;
  ::close(fd);
  ::execv(real.c_str(), argv);
  return 126;
}
