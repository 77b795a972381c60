/*
 * Runs programs as child processes, talks HTTP to them over plain sockets and inspects the
 * descriptors they hold. A Process sends its child's output to temporary files and is polled until
 * a port answers or the child exits; Http and HttpAt then go through Request, which opens a Conn,
 * sends one request and has ReadResponse parse the answer. The descriptor helpers share the FdList
 * form, whether it comes from /proc or from the reports of the fdlist tool. Failures mostly come
 * back as empty or negative values and not as exceptions, so tests have to check results.
 */
#include "tests/support/support.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "lib/json/json.h"

extern char** environ;

namespace cord::test {

TempDir::TempDir() {
  // mkdtemp writes the generated name over the X's, so the template has to be a writable array.
  char tmpl[] = "/tmp/cordtestXXXXXX";
  path = ::mkdtemp(tmpl);
}
TempDir::~TempDir() { std::filesystem::remove_all(path); }
// The name may contain folders, as in "quanfeld/cxl_map.json"; missing ones are created. The
// stream is a temporary that closes at the end of its statement, so the text is in the file before
// the path is returned.
std::string TempDir::Write(const std::string& name, const std::string& text) const {
  std::string p = path + "/" + name;
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

// Returns only when the variable is already set. Otherwise the process replaces itself with the
// wrapper, passing its own executable and its original arguments, and whatever ran before this
// call is run again. A failed exec ends the process, so no test runs outside the namespace.
bool InCellNamespace() {
  if (std::getenv("CORD_CELL_NAMESPACE")) return true;
  std::vector<char*> argv{const_cast<char*>(CORD_CELL_WRAPPER)};
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  argv.push_back(self.data());
  std::string cmdline = ReadFile("/proc/self/cmdline");
  std::vector<std::string> args;
  // The arguments in cmdline each end in a NUL. Starting after the first one skips the program
  // name, which the path in self replaces: "t\0-a\0" gives just "-a".
  for (size_t pos = cmdline.find('\0') + 1; pos < cmdline.size(); pos = cmdline.find('\0', pos) + 1)
    args.push_back(cmdline.substr(pos, cmdline.find('\0', pos) - pos));
  // Pointers are taken only after args is complete, since a growing vector moves its strings and
  // would leave earlier pointers dangling.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(CORD_CELL_WRAPPER, argv.data());
  std::perror("execv " CORD_CELL_WRAPPER);
  std::_Exit(1);
}

// Reads to the end of the stream without asking for the size, so it also works on /proc files,
// which report a size of 0. A file that can't be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string BinDir() { return CORD_BIN_DIR; }

std::string FdListTool() { return CORD_FDLIST; }

// The tool is copied and not linked because it finds its name through /proc/self/exe, which would
// resolve a link to the tool's own path. The old ".real" is removed first, as create_symlink
// throws if the name exists.
void WrapWithFdList(const std::string& path, const std::string& real) {
  std::filesystem::copy_file(FdListTool(), path, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::remove(path + ".real");
  std::filesystem::create_symlink(real, path + ".real");
}

FdList ParseFdList(const std::string& text) {
  FdList out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first space only, so a target that contains spaces stays whole: "3 /tmp/a b"
    // gives descriptor 3 with "/tmp/a b".
    auto sp = line.find(' ');
    if (sp == std::string::npos) continue;
    out[std::atoi(line.substr(0, sp).c_str())] = line.substr(sp + 1);
  }
  return out;
}

// Each run leaves its own file, named after its PID, so the result has one list per run, in no
// particular order.
std::vector<FdList> FdListsOf(const std::string& path) {
  std::vector<FdList> out;
  const std::filesystem::path p(path);
  const std::string prefix = p.filename().string() + ".fds.";
  for (const auto& e : std::filesystem::directory_iterator(p.parent_path())) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(ParseFdList(ReadFile(e.path())));
  }
  return out;
}

// A PID of 0 stands for the calling process. The error codes keep a vanished process or descriptor
// from throwing: the first gives an empty list, the second an empty target.
FdList OpenFds(pid_t pid) {
  FdList out;
  std::error_code ec;
  const std::string dir = pid == 0 ? "/proc/self/fd" : "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code lec;
    out[std::atoi(e.path().filename().c_str())] = std::filesystem::read_symlink(e.path(), lec).string();
  }
  return out;
}

// sockets is a lower bound, since the process may have a listener besides the connections. Files
// have to match the full path that /proc shows.
bool Holds(pid_t pid, size_t sockets, const std::vector<std::string>& files) {
  size_t n = 0;
  std::set<std::string> open;
  for (const auto& [fd, target] : OpenFds(pid)) {
    n += target.starts_with("socket:");
    open.insert(target);
  }
  for (const auto& f : files)
    if (!open.count(f)) return false;
  return n >= sockets;
}

// Shows what a child inherits from this process. No descriptors are closed for it, so one that is
// open here without close-on-exec turns up in the list. The pipe itself is close-on-exec, and only
// its copy on descriptor 1 stays open in the child.
FdList FdListOfAChild() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  const std::string tool = FdListTool();
  char* argv[] = {const_cast<char*>(tool.c_str()), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, tool.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  std::string text;
  char buf[4096];
  // The read ends only when no writer is left, which is why the parent's write end is closed
  // first. Waiting for the child comes after reading, as a child with a full pipe couldn't exit.
  for (ssize_t n; rc == 0 && (n = ::read(p[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  return ParseFdList(text);
}

std::vector<std::string> Beyond012(const FdList& fds) {
  std::vector<std::string> out;
  for (const auto& [fd, target] : fds)
    if (fd > 2) out.push_back(std::to_string(fd) + " " + target);
  return out;
}

// Descriptors 0 to 2 are skipped, as programs are meant to inherit them. An empty result means
// that all the others are close-on-exec.
std::vector<std::string> NotCloseOnExec(pid_t pid) {
  std::vector<std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir + "/fdinfo", ec)) {
    const std::string name = e.path().filename();
    int fd = std::atoi(name.c_str());
    if (fd <= 2) continue;
    // The "flags:" line holds the open flags in octal, O_CLOEXEC among them.
    std::istringstream info(ReadFile(e.path()));
    std::string key, flags;
    while (info >> key && key != "flags:") {
    }
    if (!(info >> flags)) continue;  // closed meanwhile
    // On Linux, for example, flags of 02000002 contain the bit 02000000 of O_CLOEXEC and are
    // passed over, while 02 alone is reported.
    if (std::stoul(flags, nullptr, 8) & O_CLOEXEC) continue;
    std::error_code lec;
    out.push_back(name + " " + std::filesystem::read_symlink(dir + "/fd/" + name, lec).string());
  }
  return out;
}

std::string SourceDir() { return CORD_SOURCE_DIR; }

// Cost 4 is the lowest that bcrypt takes, which keeps tests quick. With no random bytes given, the
// library draws the salt itself, so two calls with one password give different hashes. Any failure
// gives an empty string.
std::string BcryptHash(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt) == nullptr) return "";
  auto data = std::make_unique<crypt_data>();
  const char* h = crypt_rn(password.c_str(), salt, data.get(), sizeof(crypt_data));
  return h ? h : "";
}

int FreePort() {
  // Free on every address, IPv4 and IPv6, as the servers bind it: a port free on 127.0.0.1 alone
  // may still be held on 127.0.0.2 or ::1 by a client connection of an earlier test in TIME_WAIT,
  // and the server's wildcard bind then fails.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    // Turning IPV6_V6ONLY off makes the one socket cover IPv4 addresses as well. The port in the
    // address is left at 0, so the kernel picks a free one and getsockname reads it back.
    int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      ::close(fd);
      return ntohs(a.sin6_port);
    }
    ::close(fd);
  }
  // Reached when IPv6 is not available: the same steps over IPv4 alone.
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

namespace {
// Creates the file and keeps only its name. Spawn opens it without O_CREAT, so it has to exist
// beforehand.
std::string TempName(const char* tag) {
  char tmpl[64];
  std::snprintf(tmpl, sizeof tmpl, "/tmp/cordproc-%s-XXXXXX", tag);
  int fd = ::mkstemp(tmpl);
  ::close(fd);
  return tmpl;
}

// Returns -1 if the program can't be started. posix_spawn doesn't search PATH, so argv[0] has to
// be a path.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd,
            const std::string& out, const std::string& err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_TRUNC, 0644);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  // As a service manager starts it: what the test runner left open is not the program's.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::vector<std::string> envs;
  for (char** e = environ; *e; e++) {
    std::string kv(*e);
    // Settings in the environment of the test run must not reach the program, so these are
    // dropped, and a test passes the ones it wants through env.
    bool drop = kv.rfind("CORDHOST_", 0) == 0 || kv.rfind("CORDHUB_", 0) == 0 || kv.rfind("AGENT_", 0) == 0 || kv.rfind("PORT=", 0) == 0 ||
                kv.rfind("LOG_DIR=", 0) == 0;
    for (auto& x : env) {
      // Compares the names with their "=" included, so an entry "PORT=1" replaces PORT but leaves
      // PORTAL alone. Dropping the inherited one avoids having the same variable twice.
      if (kv.substr(0, kv.find('=') + 1) == x.substr(0, x.find('=') + 1)) drop = true;
    }
    if (!drop) envs.push_back(kv);
  }
  envs.insert(envs.end(), env.begin(), env.end());
  // The arrays point into envs and argv, so they are filled only when envs no longer grows.
  std::vector<char*> ep, ap;
  for (auto& e : envs) ep.push_back(e.data());
  ep.push_back(nullptr);
  for (auto& a : argv) ap.push_back(const_cast<char*>(a.c_str()));
  ap.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, ap.data(), ep.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}
}  // namespace

Process::Process(std::vector<std::string> argv, std::vector<std::string> env, std::string cwd)
    : out_(TempName("out")), err_(TempName("err")) {
  pid_ = Spawn(argv, env, cwd, out_, err_);
}

// A negative status_ means that the exit was not collected yet. Once it was, the PID may belong to
// another process and must not be killed. The output files go too, so Out() and Err() have to be
// read before this.
Process::~Process() {
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::unlink(out_.c_str());
  ::unlink(err_.c_str());
}

// Tries to connect every 20 ms, and gives up early if the child exits, so a program that fails at
// startup doesn't cost the whole limit.
bool Process::WaitPort(int port, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    Conn c(port);
    if (c.ok()) return true;
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // waitpid reports an exit only once, so the status is kept for Wait. A signal is counted
      // from 128 up: ending by SIGTERM, which is 15, gives 143.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A program that could not be started has no PID: signalling or waiting for -1 would reach
// every process on the machine.
void Process::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

// Gives the exit status, or -1 if the program never started or had to be killed at the limit. A
// status collected earlier, here or in WaitPort, is returned at once.
int Process::Wait(std::chrono::milliseconds limit) {
  if (status_ >= 0) return status_;
  if (pid_ <= 0) return -1;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // Any value from 0 up marks the child as reaped, which keeps the destructor from signalling its
  // PID again.
  status_ = 999;
  return -1;
}

std::string Process::Out() const { return ReadFile(out_); }
std::string Process::Err() const { return ReadFile(err_); }

// The output is read while p still exists, since its destructor deletes the files. As they are
// files and not pipes, a program with much output can't block on a full pipe.
Ran RunToEnd(std::vector<std::string> argv, std::vector<std::string> env) {
  Process p(std::move(argv), std::move(env));
  int st = p.Wait();
  return {st, p.Out(), p.Err()};
}

Conn::Conn(int port, const std::string& from, const std::string& to) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!from.empty()) {
    // The source port stays 0 for the kernel to choose; only the address is fixed, which lets a
    // test appear as a client from, say, 127.0.0.2.
    sockaddr_in src{};
    src.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from.c_str(), &src.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, to.c_str(), &a.sin_addr) != 1 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}
Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

void Conn::Send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // One send may take only part of the bytes, so the loop goes on from off. MSG_NOSIGNAL turns a
    // closed peer into an error return, where SIGPIPE would end the test process.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Opens four connections: three that were answered and stay open, and one whose request lacks the
// closing empty line, so the server is still waiting for the rest of it. They close when the
// returned vector is destroyed.
std::vector<std::unique_ptr<Conn>> HoldConnections(int port) {
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 3; i++) {
    held.push_back(std::make_unique<Conn>(port));
    held.back()->Send("GET /v1/ping HTTP/1.1\r\nHost: x\r\n\r\n");
    held.back()->Read();
  }
  held.push_back(std::make_unique<Conn>(port));
  held.back()->Send("GET /v1/ping HTTP/1.1\r\nHost: x\r\n");
  return held;
}

// Works on buf, which more() extends; more() returns false when nothing further comes. Bytes after
// the response stay in buf for the next call on the same connection. If the headers never
// complete, the status is left unset, and a body that breaks off is returned as far as it came.
HttpResponse ReadResponse(std::string& buf, bool head, const std::function<bool(HttpResponse&)>& more) {
  HttpResponse r;
  auto fill = [&]() { return more(r); };
  size_t hend;
  while ((hend = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return r;
  }
  std::istringstream hs(buf.substr(0, hend));
  std::string line;
  std::getline(hs, line);
  // In "HTTP/1.1 200 OK" the code is the three characters from offset 9.
  if (line.size() > 12) r.status = std::atoi(line.substr(9, 3).c_str());
  while (std::getline(hs, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto c = line.find(':');
    if (c == std::string::npos) continue;
    std::string k = line.substr(0, c);
    // Header names are stored in lower case, so callers look up "content-type" however the server
    // writes it. When a name is repeated, the last value stays.
    for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string v = line.substr(c + 1);
    v.erase(0, v.find_first_not_of(' '));
    r.headers[k] = v;
  }
  buf.erase(0, hend + 4);
  // These responses have no body even if they carry a Content-Length, so waiting for one would run
  // into the timeout.
  bool nobody = head || r.status == 204 || r.status == 304 || r.status / 100 == 1;
  if (!nobody && r.headers.count("content-length")) {
    size_t len = std::stoul(r.headers["content-length"]);
    while (buf.size() < len) {
      if (!fill()) break;
    }
    r.body = buf.substr(0, len);
    buf.erase(0, std::min(len, buf.size()));
  } else if (!nobody && r.headers["transfer-encoding"] == "chunked") {
    // Size line, data, CRLF; a zero size (and its trailer's empty line) ends the body.
    for (;;) {
      size_t eol;
      while ((eol = buf.find("\r\n")) == std::string::npos)
        if (!fill()) return r;
      // For "5\r\nhello\r\n", eol is 1 and size 5: the loop below waits for 1+2+5+2 = 10 bytes,
      // the body gains the five from offset 3, and all 10 are removed. The size is hexadecimal,
      // and stoul stops at a ";" before any chunk extension.
      size_t size = std::stoul(buf.substr(0, eol), nullptr, 16);
      if (size == 0) {
        while (buf.find("\r\n", eol + 2) == std::string::npos && buf.size() < eol + 4)
          if (!fill()) break;
        buf.erase(0, std::min(buf.size(), eol + 4));
        break;
      }
      while (buf.size() < eol + 2 + size + 2)
        if (!fill()) return r;
      r.body += buf.substr(eol + 2, size);
      buf.erase(0, eol + 2 + size + 2);
    }
  } else if (!nobody) {
    // With neither a length nor chunks, the body lasts until the server closes the connection.
    while (fill()) {
    }
    r.body = buf;
    buf.clear();
  }
  return r;
}

HttpResponse Conn::Read(bool head) {
  // The response is still being built while this runs, so closed is set through into and not
  // through r. A timeout of 15 seconds leaves closed unset, which tells a silent server from one
  // that hung up.
  HttpResponse r = ReadResponse(buf_, head, [&](HttpResponse& into) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 15000) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      into.closed = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  });
  if (r.status == 0) return r;
  if (r.headers["connection"] == "close") {
    // The server promised to close: confirm it.
    pollfd p{fd_, POLLIN, 0};
    char tmp[1];
    // recv returning 0 is the end of the stream. If a byte arrives instead, or nothing within 5
    // seconds, closed keeps the value it had.
    if (::poll(&p, 1, 5000) > 0 && ::recv(fd_, tmp, 1, 0) == 0) r.closed = true;
  }
  return r;
}

namespace {

// Uses a new connection for each request and asks the server to close it. If connecting fails, the
// result is an empty response.
HttpResponse Request(const std::string& address, int port, const std::string& method, const std::string& target,
                     const std::string& body, const std::map<std::string, std::string>& headers) {
  Conn c(port, "", address);
  if (!c.ok()) return {};
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + address + ":" + std::to_string(port) + "\r\n";
  for (auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // A POST states its length even when it is 0, so the server knows that no body follows.
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "Connection: close\r\n\r\n" + body;
  c.Send(req);
  return c.Read(method == "HEAD");
}

}  // namespace

HttpResponse Http(int port, const std::string& method, const std::string& target, const std::string& body,
                  const std::map<std::string, std::string>& headers) {
  return Request("127.0.0.1", port, method, target, body, headers);
}

HttpResponse HttpAt(const std::string& address, int port, const std::string& method, const std::string& target,
                    const std::map<std::string, std::string>& headers) {
  return Request(address, port, method, target, "", headers);
}

// The threadsafe style starts the test binary again and runs this test up to the EXPECT_EXIT,
// where fn runs in the new process. The text comes back through a file whose name is built from
// the test's name, so parent and child arrive at the same path. Failed expectations inside fn make
// the child exit with 1, which fails the parent as well.
std::string InFreshChild(const std::function<std::string()>& fn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string path = ::testing::TempDir() + "child-" + test->test_suite_name() + "-" + test->name() + ".out";
  std::remove(path.c_str());
  EXPECT_EXIT(
      {
        const std::string out = fn();
        std::ofstream(path) << out;
        std::fflush(stdout);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::remove(path.c_str());
  return text.str();
}

// Takes text in the form of /proc/PID/status. The Cap lines are hexadecimal and NoNewPrivs is
// decimal, so "CapEff:" followed by 0000000000000400 gives 1024.
std::map<std::string, uint64_t> CapStatus(const std::string& statusText) {
  std::map<std::string, uint64_t> out;
  std::istringstream in(statusText);
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    if (key.rfind("Cap", 0) == 0) out[key] = std::strtoull(line.c_str() + colon + 1, nullptr, 16);
    if (key == "NoNewPrivs") out[key] = std::strtoull(line.c_str() + colon + 1, nullptr, 10);
  }
  return out;
}

void DocumentedAnswers::AskAll(int port, const std::vector<Ask>& asks) {
  for (const Ask& a : asks) {
    std::map<std::string, std::string> headers;
    if (!a.body.empty()) headers["Content-Type"] = "application/json";
    // The request goes to target, while the record below keeps path, so the two can differ. A
    // request that gets no answer is recorded as well.
    const HttpResponse r = Http(port, a.method, "/v1" + a.target, a.body, headers);
    statuses_.insert(r.status);
    auto type = r.headers.find("content-type");
    answers_.push_back(json::Value{{"method", a.method},
                                   {"path", a.path},
                                   {"status", r.status},
                                   {"type", type == r.headers.end() ? "" : type->second},
                                   {"body", r.body}}
                           .dump());
  }
}

// Writes the collected answers as one JSON array and lets the Node script compare them with the
// document. The folder d has to last until the script has ended. A nonzero exit fails the test,
// with the script's output as the message.
std::string DocumentedAnswers::Check(const std::string& document) const {
  TempDir d;
  std::string list = "[";
  for (size_t i = 0; i < answers_.size(); i++) list += (i ? ",\n" : "") + answers_[i];
  const std::string file = d.Write("answers.json", list + "]\n");
  Ran r = RunToEnd({"/usr/bin/env", "node", SourceDir() + "/tests/api/check-answers.mjs",
                    SourceDir() + "/api/" + document + ".json", file});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return r.out + r.err;
}

}  // namespace cord::test
