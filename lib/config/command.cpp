#include "config/command.h"

#include <unistd.h>

#include "log/log.h"

namespace cord::cli {

std::string Command::Usage() const {
  return "Usage:\n  " + name + " [flags]\n\nFlags:\n" + flags.Usages();
}

std::string Command::Help() const { return description + "\n\n" + Usage(); }

void Command::FailStart(const Error& err) const {
  std::string text = "Error: " + err.Short() + "\n" + Usage() + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
  log::Fatal(err.Short());
}

}  // namespace cord::cli
