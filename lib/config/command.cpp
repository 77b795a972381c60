/*
 * Runs the command lines of three kinds of program: servers through RunServer, plain programs
 * through RunProgram and programs with subcommands through RootCommand. Each path registers flags
 * in a FlagSet, parses the arguments and answers help or version before it calls the program's
 * main function. A server also loads its config and sets up its log between parsing and serving,
 * and goes back to standard output before the log file is closed.
 */
#include "lib/config/command.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "lib/config/config.h"
#include "lib/log/log.h"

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

// Reports the error twice: on standard error with an "Error: " prefix and, if wanted, the usage,
// then as a log line through FatalLine, whose 1 becomes the exit status.
int Failed(const Command& cmd, bool usage, const Error& err) {
  PrintError(err.Short(), usage ? cmd.Usage() + "\n" : "");
  return FatalLine(err);
}

void Write(int fd, const std::string& text) {
  // A write may take only part of the text, so the loop goes on from where it stopped; an error or
  // a zero count ends it without a report.
  for (size_t off = 0; off < text.size();) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Whether arg names a flag of set that takes its value from the next argument.
bool TakesNext(FlagSet& set, const std::string& arg) {
  if (arg.starts_with("--")) {
    if (arg.find('=') != std::string::npos) return false;
    Flag* f = set.Lookup(arg.substr(2));
    // An unknown flag counts as taking no value, so the word after it may still name the command.
    return f != nullptr && !f->is_switch;
  }
  // Only a bare -x can take the next argument; -x5 is longer than two characters and already
  // carries its value.
  if (arg.size() == 2 && arg[0] == '-') {
    for (Flag* f : set.Sorted()) {
      if (f->shorthand == arg[1]) return !f->is_switch;
    }
  }
  return false;
}

// Prints the help or the version text when the flag asked for it.
bool ShowHelpOrVersion(const Command& cmd, bool help, bool version) {
  if (help) std::fputs(cmd.Help().c_str(), stdout);
  else if (version) std::printf("%s version %s\n", cmd.name.c_str(), cmd.version.c_str());
  return help || version;
}

}  // namespace

void PrintError(std::string_view message, std::string_view usage) {
  std::string text = "Error: ";
  text.append(message).append("\n").append(usage);
  Write(STDERR_FILENO, text);
}

int RunServer(const Server& s, std::span<char* const> argv) {
  Command cmd{s.name, s.description, s.version, {}};
  std::string config_path;
  // Takes the value of --log-dir when the server has no field for it, so the flag is accepted
  // either way.
  std::string unused_log_dir;
  bool help = false, version = false;
  auto& f = cmd.flags;
  f.String(&config_path, "config", 'c', s.default_config, "path to config file");
  LogDirFlag(f, s.log_dir ? s.log_dir : &unused_log_dir);
  f.Bool(&help, "help", 'h', "help for " + s.name);
  f.Bool(&version, "version", 'v', "version for " + s.name);
  if (s.flags) s.flags(f);

  std::vector<std::string> args;
  for (size_t i = 1; i < argv.size(); i++) args.emplace_back(argv[i]);
  if (auto parsed = f.Parse(args); !parsed) return Failed(cmd, s.usage_on_failure, parsed.error());
  if (ShowHelpOrVersion(cmd, help, version)) return 0;
  // Loaded after the help and version check, so those answer without needing a config file.
  if (auto r = config::LoadConfig(config_path, f); !r) {
    if (r.error().Is(ErrorKind::kInvalidSetting)) return FatalLine(r.error());
    return Failed(cmd, s.usage_on_failure, r.error());
  }
  auto logfile = config::SetupLogging(s.log_dir ? *s.log_dir : unused_log_dir, s.log_file);
  if (!logfile) return Failed(cmd, s.usage_on_failure, logfile.error());

  log::Line(ArgLine(argv));

  Result<void> served = s.serve ? s.serve(config_path) : Result<void>();
  // The long form of the error is logged while the log file is still open; close below runs
  // whether or not serving failed.
  if (!served) log::Line(served.error().Long());
  if (s.close) s.close();
  // Must come before the descriptor is closed, since Failed below still logs a line.
  log::ToStdout();
  ::close(*logfile);
  if (!served) {
    // When stopped reports true, an error from serve still ends with status 0.
    if (s.stopped && s.stopped()) return 0;
    return Failed(cmd, s.usage_on_failure, served.error());
  }
  return 0;
}

void LogDirFlag(FlagSet& f, std::string* dir) {
  f.String(dir, "log-dir", 'l', "/var/log/quanfeld", "path to log directory");
}

std::string ArgLine(std::span<char* const> argv) {
  std::string line = "[";
  // Arguments are joined without quoting: cordhost -p 8090 becomes [cordhost -p 8090], program
  // name included.
  for (size_t i = 0; i < argv.size(); i++) {
    if (i) line += ' ';
    line += argv[i];
  }
  return line + "]";
}

int RunProgram(const Program& p, std::span<char* const> argv) {
  Command cmd{p.name, p.description, p.version, {}};
  bool help = false, version = false;
  auto& f = cmd.flags;
  if (p.flags) p.flags(f);
  f.Bool(&help, "help", 'h', "help for " + p.name);
  f.Bool(&version, "version", 'v', "version for " + p.name);
  std::vector<std::string> args;
  for (size_t i = 1; i < argv.size(); i++) args.emplace_back(argv[i]);
  // Faults are looked for in order: a parse error, a leftover argument, then the program's own
  // check, whose empty result means no fault. Help and version skip only that check, so a stray
  // argument fails even beside --help.
  auto parsed = f.Parse(args);
  std::string fault;
  if (!parsed) {
    fault = parsed.error().Short();
  } else if (!parsed->empty()) {
    fault = "unexpected argument " + parsed->front();
  } else if (!help && !version && p.check) {
    fault = p.check();
  }
  if (!fault.empty()) {
    PrintError(fault, cmd.Usage());
    return 2;
  }
  if (ShowHelpOrVersion(cmd, help, version)) return 0;
  return p.run ? p.run() : 0;
}

std::string RootCommand::Usage() const {
  // Nothing is parsed here; the two variables only give the flags somewhere to point while they
  // are listed.
  bool help = false, version = false;
  FlagSet set;
  if (persistent_flags) persistent_flags(set);
  set.Bool(&help, "help", 'h', "help for " + name);
  set.Bool(&version, "version", 'v', "version for " + name);
  size_t pad = 11;  // names are padded to the longest, at least this wide
  for (const auto& c : commands) pad = std::max(pad, c.name.size());
  std::vector<std::pair<std::string, std::string>> listed = {{"help", "Help about any command"}};
  for (const auto& c : commands) listed.emplace_back(c.name, c.short_desc);
  std::sort(listed.begin(), listed.end());
  std::string out = "Usage:\n  " + name + " [command]\n\nAvailable Commands:";
  for (const auto& [n, d] : listed) out += fmt::format("\n  {:<{}} {}", n, pad, d);
  out += "\n\nFlags:\n" + TrimRight(set.Usages());
  out += fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.\n", name);
  return out;
}

std::string RootCommand::Help() const { return short_desc + "\n\n" + Usage(); }

std::string RootCommand::Usage(const SubCommand& c) const {
  bool help = false;
  FlagSet local;
  if (c.flags) c.flags(local);
  local.Bool(&help, "help", 'h', "help for " + c.name);
  // Persistent flags are all hidden, so there is no list of global flags to show.
  return "Usage:\n  " + name + " " + c.name + " [flags]\n\nFlags:\n" + TrimRight(local.Usages()) + "\n";
}

std::string RootCommand::Help(const SubCommand& c) const { return c.short_desc + "\n\n" + Usage(c); }

Result<void> RootCommand::Execute(const std::vector<std::string>& args) const {
  // This set serves only to tell which persistent flags take a value. If --dir is one, then --dir
  // /tmp list skips index 1 and sets at to 2.
  FlagSet probe;
  if (persistent_flags) persistent_flags(probe);
  // The first argument that is neither a flag nor a flag's value names the command.
  size_t at = args.size();
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    // Everything after -- is a plain argument, so at keeps args.size() and no command is chosen.
    if (a == "--") break;
    if (a.size() > 1 && a[0] == '-') {
      if (TakesNext(probe, a)) i++;
      continue;
    }
    at = i;
    break;
  }
  auto fail = [&](const Error& e, const std::string& usage) -> Result<void> {
    PrintError(e.Short(), usage.empty() ? "" : usage + "\n");
    return Fail(e);
  };
  std::vector<std::string> rest = args;
  const SubCommand* sub = nullptr;
  if (at < args.size()) {
    // Taking out just the command's name leaves the flags from both sides of it to be parsed
    // together.
    rest.erase(rest.begin() + static_cast<long>(at));
    // Handled before the command list is searched, so a command registered as help would not be
    // reached.
    if (args[at] == "help") {
      std::string topic;
      for (const auto& a : rest) {
        if (a.empty() || a[0] != '-') {
          topic = a;
          break;
        }
      }
      if (topic.empty()) {
        Write(STDOUT_FILENO, Help());
        return {};
      }
      for (const auto& c : commands) {
        if (c.name == topic) {
          Write(STDOUT_FILENO, Help(c));
          return {};
        }
      }
      Write(STDOUT_FILENO, fmt::format("Unknown help topic [`{}`]\n{}\n", topic, Usage()));
      return {};
    }
    for (const auto& c : commands) {
      if (c.name == args[at]) sub = &c;
    }
    if (sub == nullptr) {
      Error e = Error::New(fmt::format("unknown command {} for {}", Quote(args[at]), Quote(name)));
      PrintError(e.Short(), fmt::format("Run '{} --help' for usage.\n", name));
      return Fail(e);
    }
  }

  bool help = false, version = false;
  FlagSet set;
  if (persistent_flags) persistent_flags(set);
  if (sub == nullptr) {
    set.Bool(&help, "help", 'h', "help for " + name);
    set.Bool(&version, "version", 'v', "version for " + name);
    auto parsed = set.Parse(rest);
    if (!parsed) return fail(parsed.error(), Usage());
    if (version && !help) {
      Write(STDOUT_FILENO, fmt::format("{} version {}\n", name, this->version));
    } else {
      Write(STDOUT_FILENO, Help());  // the root does nothing of its own
    }
    return {};
  }

  if (sub->flags) sub->flags(set);
  set.Bool(&help, "help", 'h', "help for " + sub->name);
  // Left empty, this drops the usage from each later failure of the command, run's own included.
  std::string usage = sub->silence_usage ? "" : Usage(*sub);
  auto parsed = set.Parse(rest);
  if (!parsed) return fail(parsed.error(), usage);
  // Help is answered before the argument check and the pre-run hook, so neither can stand in its
  // way.
  if (help) {
    Write(STDOUT_FILENO, Help(*sub));
    return {};
  }
  if (sub->no_args && !parsed->empty()) {
    return fail(Error::New(fmt::format("unknown command {} for {}", Quote(parsed->front()), Quote(name + " " + sub->name))),
                usage);
  }
  // Called after parsing, so flag values are already set, and before the command; if the hook
  // fails, run is not called.
  if (persistent_pre_run) {
    if (auto r = persistent_pre_run(); !r) return fail(r.error(), usage);
  }
  if (auto r = sub->run(); !r) return fail(r.error(), usage);
  return {};
}


}  // namespace cord::cli
