// Helpers for end-to-end tests: temporary directories, running a server program, raw HTTP.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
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

// A raw connection to 127.0.0.1:port, from the loopback address from when one is given.
class Conn {
 public:
  explicit Conn(int port, const std::string& from = "");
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

// One request on a fresh connection.
HttpResponse Http(int port, const std::string& method, const std::string& target, const std::string& body = "",
                  const std::map<std::string, std::string>& headers = {});

std::string BinDir();
// A bcrypt hash of password at the lowest cost, for web configurations in tests.
std::string BcryptHash(const std::string& password);
// The top of the source tree (scripts the tests share with operators).
std::string SourceDir();

}  // namespace cord::test
