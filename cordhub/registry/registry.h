// The manager's embedded registry: one LMDB environment file holding named buckets of
// byte-ordered keys, a persistent sequence per bucket changed in the same transaction, and an
// exclusive lock that makes a second opener wait. Transactions are RAII objects: a write
// transaction that is not committed is rolled back with everything it did. The file records the
// version of the last program that opened it for writing; a newer one's file is refused
// before anything is written to it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include "lib/error/error.h"

namespace cord::registry {

class Txn;

class Bucket {
 public:
  Result<std::optional<std::string>> Get(std::string_view key) const;
  Result<void> Put(std::string_view key, std::string_view value);
  // Deleting an absent key is not an error.
  Result<void> Delete(std::string_view key);
  // The next number of the bucket's sequence (1 for the first call on a new bucket).
  Result<uint64_t> NextSequence();
  // Every key and value in byte order of the keys; stops at the first error fn returns.
  Result<void> ForEach(const std::function<Result<void>(std::string_view key, std::string_view value)>& fn) const;

 private:
  friend class Txn;
  Bucket(Txn* txn, unsigned dbi, std::string name) : txn_(txn), dbi_(dbi), name_(std::move(name)) {}
  Txn* txn_;
  unsigned dbi_;
  std::string name_;
};

class DB;

class Txn {
 public:
  ~Txn();  // rolls back unless committed
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;

  // A bucket that must exist ("bucket %s not found" otherwise).
  Result<Bucket> GetBucket(std::string_view name);
  // Write transactions only.
  Result<Bucket> CreateBucketIfNotExists(std::string_view name);
  Result<void> Commit();
  bool writable() const { return writable_; }

 private:
  friend class DB;
  friend class Bucket;
  Txn(DB* db, void* txn, bool writable) : db_(db), txn_(txn), writable_(writable) {}
  DB* db_;
  void* txn_;  // MDB_txn*, null once finished
  bool writable_;
  // Handles opened by this transaction; shared with others only once it commits.
  std::map<std::string, unsigned, std::less<>> opened_;
};

struct OpenOptions {
  // Called while another process holds the database, before waiting; the wait itself has no limit.
  std::function<void()> on_wait;
  // Polled while waiting; a true answer gives up with "interrupted while waiting for ...".
  std::function<bool()> interrupted;
  size_t map_size = size_t{1} << 30;
  // The opener's package version, recorded in the file; a file that records a newer one is
  // refused untouched. Empty: no version is looked at or recorded.
  std::string version;
};

// The version a database file records, if any (a file written before versions were recorded
// has none). Opens the file read-only, without its lock.
Result<std::optional<std::string>> RecordedVersion(const std::string& path);

class DB {
 public:
  // Opens (creating with mode 0644) the database file at path, waiting for exclusive access.
  static Result<std::unique_ptr<DB>> Open(const std::string& path, const OpenOptions& opts = {});
  ~DB();
  Result<void> Close();

  Result<std::unique_ptr<Txn>> Begin(bool writable);
  // fn in a read transaction.
  Result<void> View(const std::function<Result<void>(Txn&)>& fn);
  // fn in a write transaction, committed when fn succeeds and rolled back when it fails.
  Result<void> Update(const std::function<Result<void>(Txn&)>& fn);

  const std::string& path() const { return path_; }

 private:
  friend class Txn;
  friend class Bucket;
  DB() = default;
  Result<unsigned> OpenDbi(Txn& txn, std::string_view name, bool create);

  std::mutex dbi_mu_;  // LMDB wants handle opening serialised
  std::map<std::string, unsigned, std::less<>> dbis_;

  std::string path_;
  void* env_ = nullptr;  // MDB_env*
  int lock_fd_ = -1;
  unsigned meta_ = 0;    // the sequences
  std::string version_;  // recorded by the last opener
};

}  // namespace cord::registry
