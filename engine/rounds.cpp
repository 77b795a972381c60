/*
 * Polls the configuration each round, interprets it again on a change, and lends step a Round
 * whose settings refer to the loop's own copy, overwritten in place by later changes.
 */
#include "engine/rounds.h"

#include "lib/log/log.h"

namespace cord::engine {

int RunRounds(const std::string& name, const Options& o, const std::function<void(const Round&)>& step,
              const std::function<void()>& last, uint64_t phaseMs) {
  ConfigWatcher watcher(o.configDir);
  if (!TakeInstanceLock(watcher.dir(), name)) {
    log::Printf("Error: another {} runs on {}", name, watcher.dir());
    return 1;
  }
  log::Printf("{} started; configuration in {}", name, watcher.dir());
  Settings s;  // read again only when the document changes
  for (uint64_t number = 0; NextRound(number, o); number++) {
    const uint64_t startMs = NowMs();
    const bool changed = watcher.Poll();
    // A round without a document still uses up its number, so the first one step sees can be above
    // 0.
    if (!watcher.has()) {
      Pause(o.intervalMs);
      continue;
    }
    if (changed) s = Interpret(watcher.doc());
    step(Round{number, startMs, changed, s, watcher.dir()});
    FinishRound(o, phaseMs);
  }
  if (last) last();
  log::Printf("{} stopped", name);
  return 0;
}

}  // namespace cord::engine
