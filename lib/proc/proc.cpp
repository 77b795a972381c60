/*
 * Starts a program with posix_spawn, collects its two output streams through pipes, and reaps it
 * once reading is over. The setup steps build file actions, signal attributes, arguments and
 * environment, which must stay alive until the spawn call returns. A single poll loop then serves
 * both pipes and the deadline together, and a time-out kills the child's process group before the
 * final wait. The executable's directory is found separately, through /proc.
 */
#include "lib/proc/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace cord::proc {

namespace {

// Closes its descriptor on every return path. -1 means nothing is held, so code that closes the
// descriptor by hand must also store -1, or the number would be closed twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<Output> Run(const std::vector<std::string>& argv, const Options& opts) {
  if (argv.empty()) return Fail("no program given");
  int outp[2], errp[2];
  if (::pipe2(outp, O_CLOEXEC) != 0) return Fail(Error::Errno(errno, "pipe"));
  if (::pipe2(errp, O_CLOEXEC) != 0) {
    // The close calls below may overwrite errno, so it is saved first.
    int e = errno;
    ::close(outp[0]);
    ::close(outp[1]);
    return Fail(Error::Errno(e, "pipe"));
  }
  Fd out_r{outp[0]}, err_r{errp[0]};
  Fd out_w{outp[1]}, err_w{errp[1]};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The copies made by dup2 do not inherit close-on-exec, so 1 and 2 survive the exec while the
  // original pipe ends do not.
  posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
  // The directory changes in the child only, before the exec, so a relative argv[0] with a slash
  // is resolved from opts.cwd.
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
  // The servers' other descriptors (client connections, log, database) are close-on-exec, but one
  // opened without it by a library, or inherited, must not reach the tool either.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&fa, 3); rc != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return Fail(Error::Errno(rc, "fork/exec " + argv[0]));
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The servers block SIGINT/SIGTERM for their signal watcher; children get the defaults back.
  sigset_t none, dflt;
  sigemptyset(&none);
  sigemptyset(&dflt);
  sigaddset(&dflt, SIGINT);
  sigaddset(&dflt, SIGTERM);
  // An ignored signal stays ignored across exec; with the default back, a tool writing to a closed
  // pipe is ended by SIGPIPE.
  sigaddset(&dflt, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &dflt);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child leader of a new group numbered like its pid, which is what lets
  // kill(-pid) below reach its descendants and spare this process.
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envs;
  std::vector<char*> envp;
  char** env = environ;
  if (!opts.extra_env.empty()) {
    for (char** e = environ; *e; e++) {
      std::string_view kv(*e);
      bool overridden = false;
      for (auto& x : opts.extra_env) {
        auto eq = x.find('=');
        // The comparison includes the "=": for "CORD_X=1" the first 7 characters, "CORD_X=", must
        // match, so an inherited CORD_XY is kept.
        if (kv.substr(0, eq + 1) == std::string_view(x).substr(0, eq + 1)) overridden = true;
      }
      if (!overridden) envs.emplace_back(kv);
    }
    envs.insert(envs.end(), opts.extra_env.begin(), opts.extra_env.end());
    // Pointers are taken only once envs is complete, since growing the vector could move the
    // strings.
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid;
  int rc = argv[0].find('/') != std::string::npos
               ? ::posix_spawn(&pid, argv[0].c_str(), &fa, &attr, args.data(), env)
               : ::posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, args.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(Error::Errno(rc, "fork/exec " + argv[0]));
  ::close(out_w.fd);
  // While this process held a write end, the reads below would never see end of file.
  out_w.fd = -1;
  ::close(err_w.fd);
  err_w.fd = -1;

  Output res;
  auto deadline = opts.timeout ? std::chrono::steady_clock::now() + *opts.timeout
                               : std::chrono::steady_clock::time_point::max();
  char buf[65536];
  bool killed = false;
  // Both pipes are drained together, because a child blocked on one full pipe would never finish
  // the other. A stream leaves the loop when its descriptor becomes -1.
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    pollfd p[2];
    int n = 0;
    if (out_r.fd >= 0) p[n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) p[n++] = {err_r.fd, POLLIN, 0};
    int wait_ms = killed ? 1000 : -1;  // after a kill, stop reading if a stray holder keeps the pipes
    if (opts.timeout && !killed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The wait is recomputed each round, so output or a signal does not extend the deadline: 200
      // ms with 150 gone leaves 50.
      wait_ms = left.count() < 0 ? 0 : static_cast<int>(std::min<long>(left.count(), INT_MAX));
    }
    int pr = ::poll(p, static_cast<nfds_t>(n), wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A second time-out after the kill means some process outside the group still holds a pipe;
    // what was read so far is kept.
    if (pr == 0 && killed) break;
    if (pr == 0) {
      // Time is up: end the whole process group so grandchildren cannot hold the pipes open.
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      // Reading goes on after the kill to collect output already in the pipes.
      killed = true;
      res.timed_out = true;
      continue;
    }
    for (int i = 0; i < n; i++) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      bool is_out = out_r.fd == p[i].fd;
      ssize_t r = ::read(p[i].fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      // End of file and a read error both end this stream; the other one continues.
      if (r <= 0) {
        ::close(p[i].fd);
        (is_out ? out_r.fd : err_r.fd) = -1;
        continue;
      }
      std::string& dst = is_out ? res.out : res.err;
      // With max_output 10 and 8 bytes kept, a read of 5 adds 2. Reading continues past the limit
      // so the child does not block.
      size_t room = opts.max_output > dst.size() ? opts.max_output - dst.size() : 0;
      dst.append(buf, std::min(room, static_cast<size_t>(r)));
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(Error::Errno(errno, "wait " + argv[0]));
  }
  // A child ended by a signal leaves exit_code at -1.
  if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) res.term_signal = WTERMSIG(status);
  return res;
}

Result<std::string> SelfDir() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return Fail(Error::Errno(errno, "readlink /proc/self/exe"));
  // readlink writes no terminator; the buffer's extra byte leaves room for it.
  buf[n] = 0;
  char real[PATH_MAX + 1];
  if (::realpath(buf, real) == nullptr) return Fail(Error::Errno(errno, std::string("realpath ") + buf));
  std::string p(real);
  auto slash = p.rfind('/');
  // "/usr/bin/tool" gives "/usr/bin"; a program directly in the root gives "/" instead of an empty
  // string.
  return slash == 0 ? std::string("/") : p.substr(0, slash);
}

}  // namespace cord::proc
