#include "config/command.h"

#include <unistd.h>

#include <cstdio>

#include "config/config.h"
#include "log/log.h"

namespace cord::cli {

std::string Command::Usage() const {
  return "Usage:\n  " + name + " [flags]\n\nFlags:\n" + flags.Usages();
}

std::string Command::Help() const { return description + "\n\n" + Usage(); }

namespace {

// The fatal log line of a failed run: standard error before logging was set up, standard output
// after the log file was closed.
int FatalLine(const Error& err) {
  log::Line(err.Short());
  log::Flush();
  return 1;
}

int Failed(const Command& cmd, bool usage, const Error& err) {
  std::string text = "Error: " + err.Short() + "\n";
  if (usage) text += cmd.Usage() + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
  return FatalLine(err);
}

}  // namespace

int RunServer(const Server& s, std::span<char* const> argv) {
  Command cmd{s.name, s.description, s.version, {}};
  std::string config_path;
  std::string unused_log_dir;
  bool help = false, version = false;
  auto& f = cmd.flags;
  f.String(&config_path, "config", 'c', s.default_config, "path to config file");
  f.String(s.log_dir ? s.log_dir : &unused_log_dir, "log-dir", 'l', "/var/log/quanfeld", "path to log directory");
  f.Bool(&help, "help", 'h', "help for " + s.name);
  f.Bool(&version, "version", 'v', "version for " + s.name);
  if (s.flags) s.flags(f);

  std::vector<std::string> args;
  for (size_t i = 1; i < argv.size(); i++) args.emplace_back(argv[i]);
  if (auto parsed = f.Parse(args); !parsed) return Failed(cmd, s.usage_on_failure, parsed.error());
  if (help) {
    std::fputs(cmd.Help().c_str(), stdout);
    return 0;
  }
  if (version) {
    std::printf("%s version %s\n", s.name.c_str(), s.version.c_str());
    return 0;
  }
  config::ConfigFault fault = config::ConfigFault::kFile;
  if (auto r = config::LoadConfig(config_path, f, &fault); !r) {
    if (fault == config::ConfigFault::kValue) return FatalLine(r.error());
    return Failed(cmd, s.usage_on_failure, r.error());
  }
  auto logfile = config::SetupLogging(s.log_dir ? *s.log_dir : unused_log_dir, s.log_file);
  if (!logfile) return Failed(cmd, s.usage_on_failure, logfile.error());

  std::string line = "[";
  for (size_t i = 0; i < argv.size(); i++) {
    if (i) line += ' ';
    line += argv[i];
  }
  log::Line(line + "]");

  Result<void> served = s.serve ? s.serve(config_path) : Result<void>();
  if (!served) log::Line(served.error().Long());
  if (s.close) s.close();
  log::ToStdout();
  ::close(*logfile);
  if (!served) {
    if (s.stopped && s.stopped()) return 0;
    return Failed(cmd, s.usage_on_failure, served.error());
  }
  return 0;
}

}  // namespace cord::cli
