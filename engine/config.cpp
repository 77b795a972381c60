/*
 * Turns a JSON configuration file into settings and notices when that file changes. Poll compares
 * the file's inode, size and modification time with those of the last read, reads under a shared
 * lock, and replaces the kept document only after the text has parsed to an object. Interpret
 * walks one such document by key path and leaves a setting at its default wherever the value is
 * missing or unusable.
 */
#include "engine/config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "lib/fs/fs.h"
#include "lib/log/log.h"

namespace cord::engine {

using nlohmann::json;

namespace {

// The result points into doc, so it is valid only while doc lives unchanged. A missing key and a
// non-object on the way both give null, so callers test for that once and then check the type.
const json* At(const json& doc, std::initializer_list<const char*> path) {
  const json* v = &doc;
  for (const char* k : path) {
    if (!v->is_object()) return nullptr;
    auto it = v->find(k);
    if (it == v->end()) return nullptr;
    v = &*it;
  }
  return v;
}

std::string Dir(const json& doc, std::initializer_list<const char*> path) {
  const json* v = At(doc, path);
  if (v == nullptr || !v->is_string()) return "";
  std::string d = v->get<std::string>();
  if (d.empty() || d.front() != '/') return "";
  if (d.back() != '/') d += '/';
  return d;
}

// The sign is tested before the value is read as uint64_t, since -1 would otherwise turn into a
// huge number. The range test then refuses what T cannot hold: for uint32_t, 4294967296 counts as
// absent instead of wrapping to 0. A number written as 10.0 is refused too.
template <class T>
std::optional<T> Unsigned(const json* v) {
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  if (!v->is_number_unsigned() && v->get<int64_t>() < 0) return std::nullopt;
  const uint64_t u = v->get<uint64_t>();
  if (u > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(u);
}

}  // namespace

Settings Interpret(const json& doc) {
  Settings s;
  if (const json* m = At(doc, {"global", "tiering_mode"}); m && m->is_string()) s.mode = m->get<std::string>();
  if (const json* t = At(doc, {"bandwidth", "target_dram"}); t && t->is_number()) {
    const double f = t->get<double>();
    // NaN compares false with both bounds, so clamping alone would let it through. Finite values
    // are pulled into range: 1.5 becomes 1.0.
    if (std::isfinite(f)) s.targetDram = std::clamp(f, 0.0, 1.0);
  }
  if (const json* l = At(doc, {"memory_profiler", "targets"}); l && l->is_array()) {
    for (const auto& e : *l) {
      if (auto pid = Unsigned<uint32_t>(&e); pid && *pid > 0) s.targets.push_back(*pid);
    }
  }
  if (const json* e = At(doc, {"memory_profiler", "auto_targets", "enabled"}); e && e->is_boolean()) {
    s.autoEnabled = e->get<bool>();
  }
  s.autoThresholdMb = Unsigned<uint64_t>(At(doc, {"memory_profiler", "auto_targets", "tiered_threshold_mb"})).value_or(0);
  if (const json* l = At(doc, {"memory_profiler", "auto_targets", "included_cgroups"}); l && l->is_array()) {
    for (const auto& e : *l) {
      if (e.is_string()) s.cgroups.push_back(e.get<std::string>());
    }
  }
  if (const json* l = At(doc, {"memory_profiler", "soft_dirty", "wss", "targets"}); l && l->is_array()) {
    for (const auto& e : *l) {
      if (!e.is_object()) continue;
      auto pid = Unsigned<uint32_t>(At(e, {"pid"}));
      if (!pid || *pid == 0) continue;
      Settings::WssTarget t;
      t.pid = *pid;
      if (const json* st = At(e, {"status"}); st && st->is_string()) t.status = st->get<std::string>();
      t.startMs = Unsigned<uint64_t>(At(e, {"start_time_ms"})).value_or(0);
      t.durationMs = Unsigned<uint64_t>(At(e, {"duration_ms"})).value_or(0);
      s.wss.push_back(std::move(t));
    }
  }
  s.telemetryDir = Dir(doc, {"memory_profiler", "telemetry", "directory"});
  s.wssDir = Dir(doc, {"memory_profiler", "soft_dirty", "wss", "directory"});
  s.moverDir = Dir(doc, {"data_mover", "telemetry", "directory"});
  s.bandwidthMoverDir = Dir(doc, {"bandwidth", "data_mover", "telemetry", "directory"});
  return s;
}

ConfigWatcher::ConfigWatcher(std::string dir)
    : dir_(dir.empty() ? std::string("./") : dir.back() == '/' ? std::move(dir) : dir + "/") {}

void ConfigWatcher::Problem(const std::string& what) {
  if (what == problem_) return;
  problem_ = what;
  log::Line(doc_ ? what + "; the last good configuration stays in force" : what);
}

bool ConfigWatcher::Poll() {
  const std::string path = dir_ + "cordtier_cfg.json";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Forgetting the signature makes the file count as new when it returns, even with the same
    // inode, size and time.
    seen_.reset();
    Problem(fmt::format("Failed to read {}: {}", path, ErrnoText(errno)));
    return false;
  }
  const Signature sig{st.st_ino, st.st_size, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  if (seen_ && *seen_ == sig) return false;

  // The library replaces the document by renaming a new file over it while it holds the lock
  // exclusively; a shared lock keeps that from happening halfway through this read.
  int lock = ::open((dir_ + "cordtier_cfg.lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  // Where creating is refused, a lock file that already exists may still open this way. If neither
  // works, the document is read without a lock.
  if (lock < 0) lock = ::open((dir_ + "cordtier_cfg.lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (lock >= 0) {
    while (::flock(lock, LOCK_SH) != 0 && errno == EINTR) {
    }
  }
  auto text = fs::ReadFile(path);
  struct stat after {};
  const bool statted = ::stat(path.c_str(), &after) == 0;
  if (lock >= 0) ::close(lock);
  if (!text) {
    seen_.reset();
    Problem(fmt::format("Failed to read {}: {}", path, text.error().Short()));
    return false;
  }
  if (statted) {
    // Recorded before parsing, so a damaged file is parsed once and then left until it changes.
    // The second stat is the one kept because the file may have been replaced while this call
    // waited for the lock.
    seen_ = Signature{after.st_ino, after.st_size, int64_t(after.st_mtim.tv_sec) * 1000000000 + after.st_mtim.tv_nsec};
  }
  json doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    Problem(fmt::format("Failed to parse {}: not a JSON object", path));
    return false;
  }
  if (!problem_.empty()) log::Line(fmt::format("Read {} again", path));
  problem_.clear();
  doc_ = std::move(doc);
  return true;
}

}  // namespace cord::engine
