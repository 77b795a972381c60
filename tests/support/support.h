// Helpers for end-to-end tests: temporary directories, running a server program, raw HTTP.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace cord::test {

struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
  std::string Write(const std::string& name, const std::string& text) const;
};

std::string ReadFile(const std::string& path);

// Starts this test program again through cell-namespace.sh (private network and mount
// namespaces, empty tmpfs over the agent's and manager's fixed directories) unless it already
// runs there, so that no test touches the machine's own /etc, /var/lib or /var/log places.
// Call it from a namespace-scope initialiser, before any test runs; it returns true inside.
bool InCellNamespace();
// A TCP port that was free a moment ago.
int FreePort();

// A program started in the background with its standard output and error going to files.
class Process {
 public:
  Process(std::vector<std::string> argv, std::vector<std::string> env = {}, std::string cwd = "");
  ~Process();
  // Waits until the port accepts connections or the program ends; false when it never did.
  bool WaitPort(int port, std::chrono::milliseconds limit = std::chrono::seconds(10));
  void Signal(int sig);
  // Exit status (or 128+signal); waits up to limit, then kills it and returns -1.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::string Out() const;
  std::string Err() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string out_, err_;
};

// Runs a program to its end and returns {status, stdout, stderr}.
struct Ran {
  int status;
  std::string out, err;
};
Ran RunToEnd(std::vector<std::string> argv, std::vector<std::string> env = {});

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool closed = false;  // the server closed the connection after it
};

// Reads one response from buf, calling more to add to it (false: nothing more comes, and the
// response is as far as it got); a response without a length runs to the end.
HttpResponse ReadResponse(std::string& buf, bool head, const std::function<bool(HttpResponse&)>& more);

// A raw connection to 127.0.0.1:port (or the IPv4 address to), from the address from when one
// is given.
class Conn {
 public:
  explicit Conn(int port, const std::string& from = "", const std::string& to = "127.0.0.1");
  ~Conn();
  bool ok() const { return fd_ >= 0; }
  void Send(const std::string& bytes);
  // Reads one response (Content-Length or close delimited); status 0 when nothing came.
  HttpResponse Read(bool head = false);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string buf_;
};

// Client connections a server holds: three kept alive after an answer, one with its request
// half sent.
std::vector<std::unique_ptr<Conn>> HoldConnections(int port);

// One request on a fresh connection.
HttpResponse Http(int port, const std::string& method, const std::string& target, const std::string& body = "",
                  const std::map<std::string, std::string>& headers = {});
// The same to another local IPv4 address; status 0 when it refuses the connection.
HttpResponse HttpAt(const std::string& address, int port, const std::string& method, const std::string& target,
                    const std::map<std::string, std::string>& headers = {});

// The stand-in tool (fdlist.cpp) that reports the descriptors it was started with: run as
// itself it prints "N target" lines; copied to a tool's path by WrapWithFdList it records them
// in PATH.fds.PID and executes PATH.real (a link to real), so the tool still does its work.
std::string FdListTool();
void WrapWithFdList(const std::string& path, const std::string& real);
using FdList = std::map<int, std::string>;  // descriptor -> readlink text
FdList ParseFdList(const std::string& text);
// The lists the stand-in at path recorded, one per run.
std::vector<FdList> FdListsOf(const std::string& path);
// The descriptors a process holds (0: this one), as /proc/PID/fd shows them.
FdList OpenFds(pid_t pid = 0);
// Whether pid holds at least `sockets` sockets and a descriptor on each of files.
bool Holds(pid_t pid, size_t sockets, const std::vector<std::string>& files);
// What a program started from this process with nothing closed for it (as system(3) or a
// library's own spawning would start it) is given.
FdList FdListOfAChild();
// "N target" for each descriptor above standard error.
std::vector<std::string> Beyond012(const FdList& fds);
// "N target" for each descriptor above standard error of a running process that a program it
// started would inherit (no close-on-exec), read from /proc/PID/fdinfo.
std::vector<std::string> NotCloseOnExec(pid_t pid);

std::string BinDir();
// A bcrypt hash of password at the lowest cost, for web configurations in tests.
std::string BcryptHash(const std::string& password);
// The top of the source tree (scripts the tests share with operators).
std::string SourceDir();

// Runs fn in a child process (for changes that must not reach the test program: capabilities,
// mounts) and returns what fn returned; the test fails when the child records a failure or does
// not end with status 0. The child is a fresh run of this program up to this call (the death
// tests' "threadsafe" style), not a fork, which would inherit the log without the writer thread
// an earlier test may have started, and wait for it for ever.
std::string InFreshChild(const std::function<std::string()>& fn);

// The capability sets (CapEff, CapPrm, CapInh, CapBnd, CapAmb, as masks) and NoNewPrivs of a
// /proc/PID/status text.
std::map<std::string, uint64_t> CapStatus(const std::string& statusText);

// Answers of a running server, checked against its API document (api/NAME.json) by
// tests/api/check-answers.mjs: every operation asked, statuses, media types and bodies as the
// document says.
class DocumentedAnswers {
 public:
  // path: the operation's path as the document names it ("/hosts/{ID}"); target: what is asked
  // below /v1 ("/hosts/1"); a body goes as JSON.
  struct Ask {
    std::string method, path, target;
    std::string body{};
  };
  // Asks each of the server on port and keeps the answers.
  void AskAll(int port, const std::vector<Ask>& asks);
  // The statuses of the answers kept.
  const std::set<int>& statuses() const { return statuses_; }
  // The checker's output; the test fails when it finds a disagreement.
  std::string Check(const std::string& document) const;

 private:
  std::vector<std::string> answers_;  // JSON objects
  std::set<int> statuses_;
};

}  // namespace cord::test
