/*
 * Keeps named buckets in one LMDB file, which DB::Open guards with an flock on the file itself.
 * Open takes the lock, checks the recorded version and prepares the internal databases; View and
 * Update then begin a Txn, run the caller's function on it and commit. A Txn hands out Buckets
 * that work through its LMDB transaction, so they must not be used after it ends. Handles belong
 * first to the transaction that opened them and move to the DB's shared map at commit. Destructors
 * abort or close what an early return leaves open.
 */
#include "cordhub/registry/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/version/version.h"

namespace cord::registry {

namespace {

// Maps a bucket's name to the last number taken from its sequence, as decimal text; a bucket that
// has taken none has no entry.
constexpr const char* kMetaName = "__sequences";
// One key, kVersionKey: the package version of the last program that opened the file to write.
constexpr const char* kVersionName = "__version";
constexpr std::string_view kVersionKey = "version";

Error MdbError(int rc, std::string_view what) {
  return Error::System(mdb_strerror(rc)).Wrap(std::string(what));
}

// The const_cast is needed because MDB_val holds a plain void*. Nothing is copied, so the string
// must outlive the LMDB call.
MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
// The view points into memory LMDB owns: it holds until the transaction ends or, in a write
// transaction, until the next write.
std::string_view View(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }

// The header keeps LMDB pointers as void*, so its users need not include lmdb.h.
MDB_txn* T(void* p) { return static_cast<MDB_txn*>(p); }

// LMDB 0.9 opens the data file without close-on-exec, and which of its other descriptors (the
// lock file, a second handle on the data file) have it depends on its version: every descriptor
// on either file is marked, found by the files' identities.
Result<void> MarkCloseOnExec(MDB_env* env, const std::string& path) {
  int data_fd = -1;
  if (int rc = mdb_env_get_fd(env, &data_fd); rc != 0) return Fail(MdbError(rc, "mdb_env_get_fd"));
  if (::fcntl(data_fd, F_SETFD, FD_CLOEXEC) != 0) return Fail(Error::Errno(errno, "fcntl " + path));
  std::vector<std::pair<dev_t, ino_t>> files;
  // Under MDB_NOSUBDIR, LMDB names the lock file by adding -lock to the path. Device and inode are
  // compared below instead of names, so a descriptor opened through another spelling of the path
  // still matches.
  for (const std::string& p : {path, path + "-lock"}) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) files.emplace_back(st.st_dev, st.st_ino);
  }
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return {};  // no /proc: the data file, the one 0.9.24 leaves open, is marked
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    struct stat st {};
    // Skips the directory stream's own descriptor, which closedir ends, and entries that fstat can
    // no longer read.
    if (fd == ::dirfd(d) || ::fstat(fd, &st) != 0) continue;
    if (std::ranges::find(files, std::pair{st.st_dev, st.st_ino}) == files.end()) continue;
    if (int flags = ::fcntl(fd, F_GETFD); flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(d);
  return {};
}

// The recorded version, read in a transaction of its own.
Result<std::optional<std::string>> ReadVersion(MDB_env* env) {
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn); rc != 0) return Fail(MdbError(rc, "mdb_txn_begin"));
  std::optional<std::string> out;
  MDB_dbi ver;
  int rc = mdb_dbi_open(txn, kVersionName, 0, &ver);
  if (rc == 0) {
    MDB_val k = Val(kVersionKey), v;
    rc = mdb_get(txn, ver, &k, &v);
    // Copied because the abort below ends the life of the memory v points to.
    if (rc == 0) out = std::string(View(v));
  }
  mdb_txn_abort(txn);
  // A missing version database and a missing key both give MDB_NOTFOUND, which leaves out empty
  // and counts as success.
  if (rc != 0 && rc != MDB_NOTFOUND) return Fail(MdbError(rc, "Failed to read the version of the database"));
  return out;
}

}  // namespace

// --- Bucket ---

Result<std::optional<std::string>> Bucket::Get(std::string_view key) const {
  MDB_val k = Val(key), v;
  int rc = mdb_get(T(txn_->txn_), dbi_, &k, &v);
  // An absent key is a success with an empty optional, which keeps it apart from a key stored with
  // an empty value.
  if (rc == MDB_NOTFOUND) return std::optional<std::string>();
  if (rc != 0) return Fail(MdbError(rc, fmt::format("Failed to read key {} of bucket {}", key, name_)));
  return std::optional<std::string>(std::string(View(v)));
}

Result<void> Bucket::Put(std::string_view key, std::string_view value) {
  if (!txn_->writable_) return Fail("Failed to write: read-only transaction");
  MDB_val k = Val(key), v = Val(value);
  // Flags of 0 make mdb_put replace the value of an existing key.
  if (int rc = mdb_put(T(txn_->txn_), dbi_, &k, &v, 0); rc != 0)
    return Fail(MdbError(rc, fmt::format("Failed to store key {} in bucket {}", key, name_)));
  return {};
}

Result<void> Bucket::Delete(std::string_view key) {
  if (!txn_->writable_) return Fail("Failed to delete: read-only transaction");
  MDB_val k = Val(key);
  int rc = mdb_del(T(txn_->txn_), dbi_, &k, nullptr);
  if (rc != 0 && rc != MDB_NOTFOUND)
    return Fail(MdbError(rc, fmt::format("Failed to delete key {} of bucket {}", key, name_)));
  return {};
}

// The counter is read and stored through the caller's transaction, so a rollback takes the number
// back too. A stored "11" is parsed to 11, raised to 12, written back as "12" and returned; no
// entry counts as 0.
Result<uint64_t> Bucket::NextSequence() {
  if (!txn_->writable_) return Fail("Failed to take a sequence number: read-only transaction");
  MDB_val k = Val(name_), v;
  uint64_t seq = 0;
  int rc = mdb_get(T(txn_->txn_), txn_->db_->meta_, &k, &v);
  if (rc == 0) {
    auto text = View(v);
    for (char c : text) {
      // The bound is tested before the multiplication, so seq cannot wrap: at its limit,
      // 1844674407370955160, one more digit gives at most 18446744073709551609.
      if (c < '0' || c > '9' || seq > (UINT64_MAX - 9) / 10)
        return Fail(fmt::format("Failed to take a sequence number: damaged sequence of bucket {}", name_));
      seq = seq * 10 + (c - '0');
    }
  } else if (rc != MDB_NOTFOUND) {
    return Fail(MdbError(rc, fmt::format("Failed to read the sequence of bucket {}", name_)));
  }
  if (seq == UINT64_MAX) return Fail(fmt::format("Failed to take a sequence number: bucket {} is full", name_));
  ++seq;
  std::string text = std::to_string(seq);
  MDB_val nv = Val(text);
  if (rc = mdb_put(T(txn_->txn_), txn_->db_->meta_, &k, &nv, 0); rc != 0)
    return Fail(MdbError(rc, fmt::format("Failed to store the sequence of bucket {}", name_)));
  return seq;
}

// fn gets views into LMDB's memory, so it must copy whatever it keeps after it returns.
Result<void> Bucket::ForEach(const std::function<Result<void>(std::string_view, std::string_view)>& fn) const {
  MDB_cursor* cur = nullptr;
  if (int rc = mdb_cursor_open(T(txn_->txn_), dbi_, &cur); rc != 0)
    return Fail(MdbError(rc, fmt::format("Failed to walk bucket {}", name_)));
  MDB_val k, v;
  Result<void> out;
  // An empty bucket answers MDB_NOTFOUND at once, the same code that ends a complete walk.
  int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST);
  while (rc == 0) {
    out = fn(View(k), View(v));
    // Leaves by break, not return, so that the cursor is closed below.
    if (!out) break;
    rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT);
  }
  mdb_cursor_close(cur);
  // fn's error is looked at first because rc is still 0 after the break and would otherwise be
  // reported as a failed walk.
  if (!out) return out;
  if (rc != MDB_NOTFOUND) return Fail(MdbError(rc, fmt::format("Failed to walk bucket {}", name_)));
  return {};
}

// --- Txn ---

Txn::~Txn() {
  // LMDB closes the handles a transaction opened when it aborts, which is why opened_ is simply
  // dropped here.
  if (txn_) mdb_txn_abort(T(txn_));
}

Result<Bucket> Txn::GetBucket(std::string_view name) {
  auto dbi = db_->OpenDbi(*this, name, false);
  if (!dbi) return Fail(dbi.error());
  return Bucket(this, *dbi, std::string(name));
}

Result<Bucket> Txn::CreateBucketIfNotExists(std::string_view name) {
  if (!writable_) return Fail(fmt::format("Failed to create bucket {}: read-only transaction", name));
  auto dbi = db_->OpenDbi(*this, name, true);
  if (!dbi) return Fail(dbi.error());
  return Bucket(this, *dbi, std::string(name));
}

Result<void> Txn::Commit() {
  if (!txn_) return Fail("Failed to commit: transaction already finished");
  int rc = mdb_txn_commit(T(txn_));
  // mdb_txn_commit frees the transaction even when it fails. Clearing the pointer keeps the
  // destructor from aborting freed memory.
  txn_ = nullptr;
  if (rc != 0) return Fail(MdbError(rc, "Failed to commit transaction"));
  if (!opened_.empty()) {
    // Handles become usable by other transactions once the commit has succeeded, so they are
    // shared here and no earlier.
    std::lock_guard lock(db_->dbi_mu_);
    db_->dbis_.merge(opened_);
  }
  return {};
}

// --- DB ---

Result<unsigned> DB::OpenDbi(Txn& txn, std::string_view name, bool create) {
  // Keeps callers from reaching the sequences and the version through an ordinary bucket.
  if (name == kMetaName || name == kVersionName) return Fail(fmt::format("bucket name {} is reserved", name));
  // The transaction's own handles come first: until it commits they are not in dbis_, and this
  // lookup needs no lock.
  if (auto it = txn.opened_.find(name); it != txn.opened_.end()) return it->second;
  std::lock_guard lock(dbi_mu_);
  if (auto it = dbis_.find(name); it != dbis_.end()) return it->second;
  std::string n(name);
  MDB_dbi dbi;
  int rc = mdb_dbi_open(T(txn.txn_), n.c_str(), create ? MDB_CREATE : 0, &dbi);
  if (rc == MDB_NOTFOUND) return Fail(ErrorKind::kNotFound, fmt::format("bucket {} not found", n));
  if (rc != 0) return Fail(MdbError(rc, fmt::format("Failed to open bucket {}", n)));
  txn.opened_.emplace(n, dbi);
  return dbi;
}

// Each failure return destroys db, whose destructor closes the environment, if there is one, and
// gives up the lock. The order matters: lock, LMDB open, version check, and only then the first
// write transaction.
Result<std::unique_ptr<DB>> DB::Open(const std::string& path, const OpenOptions& opts) {
  std::unique_ptr<DB> db(new DB());
  db->path_ = path;
  // The lock is taken on the database file itself, so a second manager waits before LMDB
  // touches anything.
  db->lock_fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (db->lock_fd_ < 0) return Fail(Error::Errno(errno, "open " + path).Wrap("Failed to open database " + path));
  // Tried without blocking first, so on_wait is called only when another holder is really there.
  if (::flock(db->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return Fail(Error::Errno(errno, "flock " + path).Wrap("Failed to lock database " + path));
    if (opts.on_wait) opts.on_wait();
    // Polls every 50 ms instead of blocking in flock, so that interrupted is asked again before
    // each attempt.
    for (;;) {
      if (opts.interrupted && opts.interrupted())
        return Fail(fmt::format("Failed to open database {}: interrupted while waiting for another process to release it", path));
      if (::flock(db->lock_fd_, LOCK_EX | LOCK_NB) == 0) break;
      if (errno != EWOULDBLOCK && errno != EINTR)
        return Fail(Error::Errno(errno, "flock " + path).Wrap("Failed to lock database " + path));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  MDB_env* env = nullptr;
  if (int rc = mdb_env_create(&env); rc != 0) return Fail(MdbError(rc, "Failed to open database " + path));
  // Stored before the open because LMDB wants mdb_env_close even after a failed mdb_env_open; ~DB
  // does that.
  db->env_ = env;
  // Must be set before mdb_env_open. The internal databases take places out of these 64 as well.
  mdb_env_set_maxdbs(env, 64);
  mdb_env_set_mapsize(env, opts.map_size);
  // MDB_NOSUBDIR makes path the data file itself. MDB_NOTLS ties a reader slot to the transaction
  // instead of the thread, so one thread may hold several read transactions.
  if (int rc = mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0644); rc != 0)
    return Fail(MdbError(rc, "Failed to open database " + path));
  if (auto marked = MarkCloseOnExec(env, path); !marked)
    return Fail(std::move(marked.error()).Wrap("Failed to open database " + path));
  if (!opts.version.empty()) {
    auto recorded = ReadVersion(env);
    if (!recorded) return Fail(std::move(recorded.error()).Wrap("Failed to open database " + path));
    // Nothing is written to a newer version's file: its format may be one this program
    // would damage.
    if (*recorded && version::Compare(**recorded, opts.version) > 0) {
      return Fail(fmt::format("Failed to open database {}: it was last written by version {}, newer than this "
                              "version {}; it is left as it is (version {} or later reads it)",
                              path, **recorded, opts.version, **recorded));
    }
    if (*recorded) db->version_ = **recorded;
  }
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env, nullptr, 0, &txn); rc != 0) return Fail(MdbError(rc, "Failed to open database " + path));
  MDB_dbi meta;
  // Creates the database on the first open; later the flag changes nothing, so the commit has
  // nothing to write.
  int rc = mdb_dbi_open(txn, kMetaName, MDB_CREATE, &meta);
  // Written only when it changes, so an unchanged program starts on a full disk.
  if (rc == 0 && !opts.version.empty() && db->version_ != opts.version) {
    MDB_dbi ver;
    rc = mdb_dbi_open(txn, kVersionName, MDB_CREATE, &ver);
    MDB_val k = Val(kVersionKey), v = Val(opts.version);
    if (rc == 0) rc = mdb_put(txn, ver, &k, &v, 0);
  }
  // Commit frees the transaction whatever its result, so abort is for a step that failed before
  // it.
  if (rc == 0) rc = mdb_txn_commit(txn);
  else mdb_txn_abort(txn);
  if (rc != 0) return Fail(MdbError(rc, "Failed to open database " + path));
  if (!opts.version.empty()) db->version_ = opts.version;
  db->meta_ = meta;
  return db;
}

// MDB_RDONLY makes a missing file an error instead of creating one, and MDB_NOLOCK leaves no lock
// file behind.
Result<std::optional<std::string>> RecordedVersion(const std::string& path) {
  MDB_env* env = nullptr;
  if (int rc = mdb_env_create(&env); rc != 0) return Fail(MdbError(rc, "Failed to open database " + path));
  // Named databases cannot be opened while the limit is at its default of zero.
  mdb_env_set_maxdbs(env, 64);
  Result<std::optional<std::string>> out;
  if (int rc = mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS | MDB_RDONLY | MDB_NOLOCK, 0644); rc != 0)
    out = Fail(MdbError(rc, "Failed to open database " + path));
  else
    out = ReadVersion(env);
  mdb_env_close(env);
  return out;
}

DB::~DB() { (void)Close(); }

// The environment goes first and the lock last, so a waiting opener gets in only after LMDB has
// let go of the file. Both members are reset, which makes a second call do nothing.
Result<void> DB::Close() {
  if (env_) {
    mdb_env_close(static_cast<MDB_env*>(env_));
    env_ = nullptr;
  }
  if (lock_fd_ >= 0) {
    int rc = ::close(lock_fd_);
    lock_fd_ = -1;
    if (rc != 0) return Fail(Error::Errno(errno, "close " + path_).Wrap("Failed to close database " + path_));
  }
  return {};
}

// LMDB allows one write transaction at a time, so Begin(true) waits for the current one; it must
// not be called by a thread that already holds it. Transactions have to end before Close.
Result<std::unique_ptr<Txn>> DB::Begin(bool writable) {
  if (!env_) return Fail("Failed to begin transaction: database closed");
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(static_cast<MDB_env*>(env_), nullptr, writable ? 0 : MDB_RDONLY, &txn); rc != 0)
    return Fail(MdbError(rc, "Failed to begin transaction"));
  return std::unique_ptr<Txn>(new Txn(this, txn, writable));
}

// When fn fails, the Txn is destroyed uncommitted, and handles it opened are not shared. fn must
// not call Commit itself, or the Commit here reports a finished transaction.
Result<void> DB::View(const std::function<Result<void>(Txn&)>& fn) {
  auto txn = Begin(false);
  if (!txn) return Fail(txn.error());
  if (auto r = fn(**txn); !r) return r;
  // Ending a read transaction by commit keeps the bucket handles it opened.
  return (*txn)->Commit();
}

Result<void> DB::Update(const std::function<Result<void>(Txn&)>& fn) {
  auto txn = Begin(true);
  if (!txn) return Fail(txn.error());
  if (auto r = fn(**txn); !r) return r;
  return (*txn)->Commit();
}

}  // namespace cord::registry
