// The loop every engine program runs: one instance per configuration directory, a round every
// interval with the configuration document read again when it changed, and a stop on SIGINT or
// SIGTERM after the current round.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/config.h"
#include "engine/engine.h"

namespace cord::engine {

struct Round {
  uint64_t number = 0;
  uint64_t startMs = 0;
  bool changed = false;  // a new document was taken this round
  const Settings& settings;
  const std::string& dir;  // the configuration directory, ending in "/"
};

// step runs each round that has a document; last runs once after the last round; rounds begin at
// whole intervals plus phaseMs (NextRoundStart). The exit status.
int RunRounds(const std::string& name, const Options& o, const std::function<void(const Round&)>& step,
              const std::function<void()>& last = {}, uint64_t phaseMs = 0);

}  // namespace cord::engine
