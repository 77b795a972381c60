#include "cordhub/monitor/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "lib/log/log.h"

namespace cord::monitor {

namespace {

constexpr size_t kMaxLine = 64 * 1024;
constexpr std::string_view kPortInUse = "address already in use";
constexpr std::string_view kOperatorAdvice =
    " port is in use. Please modify /etc/quanfeld/cordhub.yml, and restart the service with "
    "'systemctl daemon-reload && systemctl restart cordhub'.";

std::string ArgList(const std::vector<std::string>& argv) {
  std::string s = "[";
  for (size_t i = 0; i < argv.size(); i++) {
    if (i) s += ' ';
    s += argv[i];
  }
  return s + "]";
}

std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return "status " + std::to_string(status);
}

Result<void> SignalSelf() {
  if (::kill(::getpid(), SIGTERM) != 0) {
    return Fail(Error::Errno(errno).Wrap("Failed to send SIGTERM to the current process"));
  }
  return {};
}

}  // namespace

bool IsUnrecoverable(const Error& e) {
  // Of a run's failures only the port conflict says that something else holds what the program
  // needs; starting it again cannot help.
  return e.Is(ErrorKind::kUnavailable);
}

// One start of the program. pid and reaped are guarded by State::mu, so a signal is never sent
// to a process ID that was already reaped (and maybe reused).
struct Run {
  pid_t pid = 0;
  bool reaped = false;
  std::optional<Result<void>> result;  // the one-slot mailbox
  std::atomic<bool> abandon{false};    // stop reading: the program was killed, a stray holds the pipe
  std::thread reader;
};

struct MonitoredProcess::State {
  std::string name;
  std::vector<std::string> argv;  // name first
  Options opts;
  int log_fd = -1;
  std::string log_path;
  log::LineWriter log_writer;  // on log_fd; a full disk costs lines, never the run

  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::shared_ptr<Run> run;  // current run
  std::optional<Result<void>> final_result;
  std::thread loop;
  bool closed = false;

  void Loop();
  void Read(const std::shared_ptr<Run>& run);
  Result<void> ReadRun(const std::shared_ptr<Run>& run);
  Result<pid_t> Start(int out_w);
  void Deliver(const std::shared_ptr<Run>& run, Result<void> r);
  void Reap(const std::shared_ptr<Run>& run);
  bool WaitReaped(const std::shared_ptr<Run>& run, std::chrono::milliseconds limit);
  void Finish(const std::shared_ptr<Run>& run);
  void Kill(const std::shared_ptr<Run>& run, int sig, bool group);
};

Result<std::unique_ptr<MonitoredProcess>> MonitoredProcess::New(std::optional<std::string> log_path, std::string name,
                                                                std::vector<std::string> args, Options opts) {
  auto st = std::make_shared<State>();
  if (!opts.signal_self) opts.signal_self = SignalSelf;
  st->opts = std::move(opts);
  st->name = name;
  st->argv.push_back(std::move(name));
  st->argv.insert(st->argv.end(), args.begin(), args.end());
  if (log_path) {
    st->log_fd = ::open(log_path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (st->log_fd < 0) return Fail(Error::Errno(errno).Wrap("Failed to create log file " + *log_path));
    st->log_path = *log_path;
    st->log_writer.Point(st->log_fd);
  }
  st->loop = std::thread([st] { st->Loop(); });
  return std::unique_ptr<MonitoredProcess>(new MonitoredProcess(st));
}

MonitoredProcess::MonitoredProcess(std::shared_ptr<State> st) : st_(std::move(st)) {}

MonitoredProcess::~MonitoredProcess() {
  if (!st_->closed) (void)Close();
  if (st_->log_fd >= 0) ::close(st_->log_fd);
}

Result<void> MonitoredProcess::Close() {
  {
    std::lock_guard lk(st_->mu);
    if (st_->closed) return {};
    st_->closed = true;
    st_->stopping = true;
  }
  st_->cv.notify_all();
  st_->loop.join();
  // After a port conflict the loop leaves the failed run alone; it must still end before we return.
  if (auto run = st_->run) {
    if (!st_->WaitReaped(run, st_->opts.stop_grace)) st_->Kill(run, SIGKILL, true);
    st_->Finish(run);
  }
  Result<void> res = std::move(*st_->final_result);
  if (!res) return res;
  if (st_->log_fd >= 0) {
    int fd = std::exchange(st_->log_fd, -1);
    if (::close(fd) != 0) return Fail(Error::Errno(errno, "close " + st_->log_path));
  }
  return {};
}

Result<void> MonitoredProcess::Signal(int sig) {
  std::lock_guard lk(st_->mu);
  const auto& run = st_->run;
  if (!run || run->pid == 0) return {};
  auto fail = [&](Error e) { return Fail(std::move(e).Wrap(fmt::format("Failed to send SIGHUP to process {}", run->pid))); };
  if (run->reaped) return fail(Error::System("process already finished"));
  if (::kill(run->pid, sig) != 0) return fail(Error::Errno(errno));
  return {};
}

std::optional<pid_t> MonitoredProcess::Pid() const {
  std::lock_guard lk(st_->mu);
  if (!st_->run || st_->run->pid == 0 || st_->run->reaped) return std::nullopt;
  return st_->run->pid;
}

void MonitoredProcess::State::Kill(const std::shared_ptr<Run>& r, int sig, bool group) {
  std::lock_guard lk(mu);
  if (r->pid == 0 || r->reaped) return;
  if (group) ::kill(-r->pid, sig);
  ::kill(r->pid, sig);
}

bool MonitoredProcess::State::WaitReaped(const std::shared_ptr<Run>& r, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu);
  return cv.wait_for(lk, limit, [&] { return r->pid == 0 || r->reaped; });
}

// Ends a run for good: kills what is left of it and joins its reader.
void MonitoredProcess::State::Finish(const std::shared_ptr<Run>& r) {
  if (!WaitReaped(r, opts.stop_grace + std::chrono::seconds(1))) {
    Kill(r, SIGKILL, true);
    WaitReaped(r, std::chrono::seconds(5));
  }
  r->abandon = true;
  if (r->reader.joinable()) r->reader.join();
}

void MonitoredProcess::State::Loop() {
  for (;;) {
    auto r = std::make_shared<Run>();
    {
      std::lock_guard lk(mu);
      run = r;
    }
    r->reader = std::thread([this, r] { Read(r); });

    std::unique_lock lk(mu);
    // A stop is taken once the run has started (or failed to), so the program it started is signalled.
    cv.wait(lk, [&] { return r->result.has_value() || (stopping && r->pid != 0); });
    if (stopping) {
      lk.unlock();
      log::Printf("Shutting down process monitor for {}", name);
      Result<void> res;
      {
        std::lock_guard g(mu);
        if (r->pid != 0 && !r->reaped && ::kill(r->pid, SIGTERM) != 0) {
          res = Fail(Error::Errno(errno).Wrap(fmt::format("Failed to send SIGTERM to process {}", r->pid)));
        }
      }
      // A manager restarted right away must not meet this program still holding its port.
      if (!WaitReaped(r, opts.stop_grace)) Kill(r, SIGKILL, true);
      Finish(r);
      std::lock_guard g(mu);
      final_result = std::move(res);
      return;
    }
    Result<void> res = std::move(*r->result);
    lk.unlock();
    if (!res) {
      log::Line(res.error().Long());
      if (IsUnrecoverable(res.error())) {
        Result<void> sent = opts.signal_self();
        std::lock_guard g(mu);
        final_result = sent ? std::move(res) : std::move(sent);
        return;
      }
    }
    Finish(r);
    std::this_thread::sleep_for(opts.restart_pause);
    log::Printf("Restarting {}", ArgList(argv));
  }
}

void MonitoredProcess::State::Deliver(const std::shared_ptr<Run>& r, Result<void> res) {
  {
    std::lock_guard lk(mu);
    if (r->result) return;
    r->result = std::move(res);
  }
  cv.notify_all();
}

// Waits for the program's exit and reaps it under the lock, so Kill never hits a reused ID.
void MonitoredProcess::State::Reap(const std::shared_ptr<Run>& r) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(r->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  int status = 0;
  {
    std::lock_guard lk(mu);
    while (::waitpid(r->pid, &status, 0) < 0 && errno == EINTR) {
    }
    r->reaped = true;
  }
  cv.notify_all();
  if (!r->result && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    Deliver(r, Fail(Error::System(ExitText(status)).Wrap("Failed to execute command " + ArgList(argv))));
  }
  Deliver(r, {});
}

void MonitoredProcess::State::Read(const std::shared_ptr<Run>& r) {
  Result<void> res = ReadRun(r);
  if (!res) Deliver(r, std::move(res));
}

Result<pid_t> MonitoredProcess::State::Start(int out_w) {
  // Everything the child needs is prepared before fork: between fork and exec only
  // async-signal-safe calls.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const bool search = name.find('/') == std::string::npos;
  int execp[2];
  if (::pipe2(execp, O_CLOEXEC) != 0) return Fail(Error::Errno(errno, "pipe"));
  const pid_t parent = ::getpid();
  const bool ignore_hup = opts.sighup_ignored_at_start.value_or(false);
  const long max_fd = ::sysconf(_SC_OPEN_MAX);
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(execp[0]);
    ::close(execp[1]);
    return Fail(Error::Errno(e, "fork/exec " + name));
  }
  if (pid == 0) {
    ::close(execp[0]);
    ::setpgid(0, 0);
    // Ends with the thread that started it, so a manager killed outright leaves no orphan on its ports.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(s, SIG_DFL);
    if (ignore_hup) ::signal(SIGHUP, SIG_IGN);
    int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0 && in != 0) {
      ::dup2(in, 0);
      ::close(in);
    }
    ::dup2(out_w, 1);
    ::dup2(out_w, 2);
    // The program gets 0-2 and nothing else of the manager: a descriptor another thread opened
    // without close-on-exec (or one the manager inherited) is marked here. execp[1] is
    // close-on-exec already and still reports a failed exec.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (long fd = 3; fd < max_fd; fd++) {
        if (fd != execp[1]) ::close(static_cast<int>(fd));
      }
    }
    if (search)
      ::execvp(args[0], args.data());
    else
      ::execv(args[0], args.data());
    int e = errno;
    (void)!::write(execp[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(execp[1]);
  int e = 0;
  ssize_t n;
  while ((n = ::read(execp[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  ::close(execp[0]);
  if (n == static_cast<ssize_t>(sizeof e)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Fail(Error::Errno(e, "fork/exec " + name));
  }
  return pid;
}

Result<void> MonitoredProcess::State::ReadRun(const std::shared_ptr<Run>& r) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    return Fail(Error::Errno(errno).Wrap("Failed to pipe stdout of " + ArgList(argv)));
  }
  auto started = Start(p[1]);
  ::close(p[1]);
  if (!started) {
    ::close(p[0]);
    return Fail(std::move(started.error()).Wrap("Failed to start command " + ArgList(argv)));
  }
  {
    std::lock_guard lk(mu);
    r->pid = *started;
  }
  cv.notify_all();
  const int fd = p[0];

  std::string buf, lines;
  std::optional<Error> read_err;
  bool conflict = false;
  char chunk[16384];
  auto line_done = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (log_fd >= 0) {
      lines += line;
      lines += '\n';
    }
    if (!conflict && line.find(kPortInUse) != std::string_view::npos) {
      conflict = true;
      Deliver(r, Fail(ErrorKind::kUnavailable, name + std::string(kOperatorAdvice)));
    }
  };
  // The lines of one read in one write.
  auto copy_lines = [&] {
    if (lines.empty()) return;
    log_writer.Write(lines);
    lines.clear();
  };
  for (;;) {
    pollfd pf{fd, POLLIN, 0};
    int pr = ::poll(&pf, 1, 200);
    if (pr < 0 && errno == EINTR) continue;
    if (pr == 0) {
      if (r->abandon) break;
      continue;
    }
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read_err = Error::Errno(errno, "read");
      break;
    }
    if (n == 0) {
      if (!buf.empty()) line_done(buf);
      copy_lines();
      break;
    }
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      // A line over the limit fails even when its end came in the same read.
      if (nl - start >= kMaxLine) {
        read_err = Error::System("token too long");
        break;
      }
      line_done(std::string_view(buf).substr(start, nl - start));
    }
    copy_lines();
    if (read_err) break;
    buf.erase(0, start);
    if (buf.size() >= kMaxLine) {
      read_err = Error::System("token too long");
      break;
    }
  }
  ::close(fd);
  if (read_err) {
    // Stop the program before the next run starts, or both would meet on one port.
    read_err = std::move(*read_err).Wrap("Failed to read command output of " + ArgList(argv));
    Deliver(r, Fail(std::move(*read_err)));
    Kill(r, SIGTERM, false);
    std::thread killer([this, r] {
      if (!WaitReaped(r, opts.stop_grace)) Kill(r, SIGKILL, true);
    });
    Reap(r);
    killer.join();
    return {};
  }
  Reap(r);
  return {};
}

}  // namespace cord::monitor
