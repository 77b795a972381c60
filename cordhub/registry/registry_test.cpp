/*
 * Exercises the registry on real files in temporary directories. Helpers open a database, add a
 * numbered record to a bucket and list its keys; the tests use them to check rollback, reopening,
 * refused writes, readers beside a writer, waiting for the lock, version refusal, inherited
 * descriptors and a killed writer. Most close or destroy one DB before opening the next, because
 * the file lock makes a second opener wait even within one process.
 */
#include "cordhub/registry/registry.h"
#include "tests/support/support.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace cord::registry {
namespace {

using Dir = test::TempDir;

// Only whether it worked.
template <class T>
Result<void> Done(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return {};
}

std::unique_ptr<DB> MustOpen(const std::string& path) {
  auto db = DB::Open(path);
  // gtest evaluates the streamed text only on failure, so error() is not called on a good result.
  EXPECT_TRUE(db) << db.error().Long();
  return std::move(*db);
}

std::vector<std::string> Keys(DB& db, std::string_view bucket) {
  std::vector<std::string> keys;
  auto r = db.View([&](Txn& tx) -> Result<void> {
    auto b = tx.GetBucket(bucket);
    if (!b) return Fail(b.error());
    return b->ForEach([&](std::string_view k, std::string_view) -> Result<void> {
      // The key is copied because the view does not outlast the transaction.
      keys.emplace_back(k);
      return {};
    });
  });
  EXPECT_TRUE(r) << r.error().Short();
  return keys;
}

// Takes a number and stores it as a key in one transaction. With fail_after the error comes after
// both writes, so the rollback has something to undo.
Result<uint64_t> Add(DB& db, bool fail_after) {
  uint64_t id = 0;
  auto r = db.Update([&](Txn& tx) -> Result<void> {
    auto b = tx.CreateBucketIfNotExists("ComputeHosts");
    if (!b) return Fail(b.error());
    auto seq = b->NextSequence();
    if (!seq) return Fail(seq.error());
    id = *seq;
    if (auto p = b->Put(std::to_string(id), "{}"); !p) return p;
    if (fail_after) return Fail("Failed to save Caddy config file x");
    return {};
  });
  if (!r) return Fail(r.error());
  return id;
}

// Eleven additions take 1 to 11. The failing one takes 12 inside its transaction, and the rollback
// puts the sequence back to 11, so the addition after reopening gets 12. Deleting "5" leaves the
// sequence alone.
TEST(Registry, SequenceWalkAndRollbackSurviveReopen) {
  Dir d;
  std::string path = d.path + "/cell.db";
  {
    auto db = MustOpen(path);
    for (int i = 1; i <= 11; i++) ASSERT_EQ(*Add(*db, false), uint64_t(i));
    // A failed addition is rolled back with its number and its record.
    auto failed = Add(*db, true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Short(), "Failed to save Caddy config file x");
    ASSERT_TRUE(db->Update([](Txn& tx) -> Result<void> {
      auto b = tx.GetBucket("ComputeHosts");
      if (!b) return Fail(b.error());
      return b->Delete("5");
    }));
    ASSERT_TRUE(db->Close());
  }
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Holds under a umask such as 022, which clears none of the bits in 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto db = MustOpen(path);
  EXPECT_EQ(*Add(*db, false), 12u);  // deleted and rolled-back numbers are never given again
  // Keys are text in byte order, so "10", "11" and "12" come before "2"; the deleted "5" is
  // missing.
  EXPECT_EQ(Keys(*db, "ComputeHosts"),
            (std::vector<std::string>{"1", "10", "11", "12", "2", "3", "4", "6", "7", "8", "9"}));
}

TEST(Registry, BucketsAndErrors) {
  Dir d;
  auto db = MustOpen(d.path + "/cell.db");
  auto r = db->View([](Txn& tx) -> Result<void> {
    auto b = tx.GetBucket("Missing");
    if (!b) return Fail(b.error());
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Short(), "bucket Missing not found");
  // Writes in a read transaction and the reserved meta name are refused.
  ASSERT_TRUE(db->Update([](Txn& tx) -> Result<void> { return Done(tx.CreateBucketIfNotExists("A")); }));
  r = db->View([](Txn& tx) -> Result<void> {
    auto b = tx.GetBucket("A");
    if (!b) return Fail(b.error());
    // Here success is the failure: a Result that tests true means the read transaction let a write
    // through.
    if (b->Put("k", "v")) return Fail("put in a read transaction succeeded");
    if (b->NextSequence()) return Fail("sequence in a read transaction succeeded");
    if (tx.CreateBucketIfNotExists("B")) return Fail("bucket created in a read transaction");
    auto v = b->Get("k");
    // Get must succeed and find nothing, which shows that the refused Put left no value.
    if (!v || *v) return Fail("unexpected value");
    return {};
  });
  EXPECT_TRUE(r) << r.error().Short();
  r = db->Update([](Txn& tx) -> Result<void> { return Done(tx.CreateBucketIfNotExists("__sequences")); });
  EXPECT_FALSE(r);
  // Several readers at once beside a writer.
  std::atomic<int> bad{0};
  // Four threads run 200 read transactions each while this thread commits 50 writes. Bucket A's
  // handle was shared when the Update above committed, so the threads find it in the DB's map
  // under its mutex.
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&] {
      for (int i = 0; i < 200; i++)
        if (!db->View([](Txn& tx) -> Result<void> { return Done(tx.GetBucket("A")); })) bad++;
    });
  for (int i = 0; i < 50; i++)
    ASSERT_TRUE(db->Update([&](Txn& tx) -> Result<void> {
      auto b = tx.GetBucket("A");
      if (!b) return Fail(b.error());
      return b->Put(std::to_string(i), "x");
    }));
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// An flock belongs to the open file description, so a second Open in the same process conflicts
// just as another process would.
TEST(Registry, SecondOpenerWaitsForTheFirst) {
  Dir d;
  std::string path = d.path + "/cell.db";
  auto first = MustOpen(path);
  std::atomic<bool> waiting{false}, opened{false};
  std::thread second([&] {
    OpenOptions o;
    o.on_wait = [&] { waiting = true; };
    auto db = DB::Open(path, o);
    opened = static_cast<bool>(db);
  });
  // Gives the thread up to 200 times 10 ms, two seconds, to report that it is waiting.
  for (int i = 0; i < 200 && !waiting; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(waiting.load());
  // Covers about four of Open's 50 ms polls, during which the second opener must stay out.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(opened.load());
  ASSERT_TRUE(first->Close());
  // The thread's DB is local to its lambda and is destroyed there, so the lock is free again for
  // holder below.
  second.join();
  EXPECT_TRUE(opened.load());

  // A waiting opener can be interrupted.
  auto holder = MustOpen(path);
  OpenOptions o;
  // Asked before the first retry, so Open gives up without sleeping.
  o.interrupted = [] { return true; };
  auto r = DB::Open(path, o);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Short().find("interrupted while waiting"), std::string::npos);
}

std::unique_ptr<DB> OpenAs(const std::string& path, const std::string& version) {
  OpenOptions o;
  o.version = version;
  auto db = DB::Open(path, o);
  EXPECT_TRUE(db) << db.error().Long();
  // A null result lets the caller's ASSERT_TRUE stop the test before the pointer is used.
  return db ? std::move(*db) : nullptr;
}

// Files from before versions were recorded open like older ones; a newer version's file is
// refused and not one byte of it changes; an unchanged version writes nothing at open.
TEST(Registry, RecordsItsVersionAndRefusesANewerOne) {
  struct Case {
    const char* recorded;  // nullptr: a file of a version that recorded none
    const char* opener;
    bool refused;
  };
  // The table expects a tilde suffix to sort before the plain version, so 1.1.0~rc1 is older than
  // 1.1.0, and a number before a colon to outweigh the rest, so 1:0.1 is newer than 1.9.
  for (const Case c : {Case{nullptr, "1.1.0", false}, Case{"1.0.5", "1.1.0", false}, Case{"1.1.0~rc1", "1.1.0", false},
                       Case{"1.1.0", "1.1.0", false}, Case{"1.2.0", "1.1.0", true}, Case{"1.1.0", "1.1.0~rc1", true},
                       Case{"1:0.1", "1.9", true}}) {
    SCOPED_TRACE(std::string(c.recorded ? c.recorded : "none") + " opened by " + c.opener);
    Dir d;
    const std::string path = d.path + "/cell.db";
    {
      // MustOpen leaves the version option empty, so the file it makes records none.
      auto db = c.recorded ? OpenAs(path, c.recorded) : MustOpen(path);
      ASSERT_TRUE(db);
      ASSERT_TRUE(Done(Add(*db, false)));
      // Closed before the bytes are read and before the next Open, which would otherwise wait for
      // this lock without limit.
      ASSERT_TRUE(db->Close());
    }
    auto recorded = RecordedVersion(path);
    ASSERT_TRUE(recorded) << recorded.error().Short();
    EXPECT_EQ(*recorded, c.recorded ? std::optional<std::string>(c.recorded) : std::nullopt);
    const std::string before = test::ReadFile(path);

    OpenOptions o;
    o.version = c.opener;
    auto db = DB::Open(path, o);
    if (c.refused) {
      ASSERT_FALSE(db);
      EXPECT_EQ(db.error().Short(),
                fmt::format("Failed to open database {}: it was last written by version {}, newer than this version "
                            "{}; it is left as it is (version {} or later reads it)",
                            path, c.recorded, c.opener, c.recorded));
      EXPECT_EQ(test::ReadFile(path), before);
      continue;
    }
    ASSERT_TRUE(db) << db.error().Long();
    EXPECT_EQ(Keys(**db, "ComputeHosts"), std::vector<std::string>{"1"});
    ASSERT_TRUE((*db)->Close());
    EXPECT_EQ(*RecordedVersion(path), std::optional<std::string>(c.opener));
    // Compared as strings, not as pointers. The bytes can be expected to match only here, since an
    // older or missing version makes Open store the new one.
    if (c.recorded && std::string(c.recorded) == c.opener) {
      EXPECT_EQ(test::ReadFile(path), before);
    }
  }
  // The version's place is not a bucket anyone may take.
  Dir d;
  auto db = MustOpen(d.path + "/cell.db");
  // Refused by name alone: this file was opened without a version and has no such database.
  EXPECT_FALSE(db->Update([](Txn& tx) -> Result<void> { return Done(tx.CreateBucketIfNotExists("__version")); }));
}

// LMDB opens the data file without close-on-exec: a program the manager starts by any means
// would keep the database open.
TEST(Registry, ProgramsStartedLaterGetNoDescriptorOfTheDatabase) {
  Dir d;
  std::string path = d.path + "/cell.db";
  auto db = MustOpen(path);
  ASSERT_TRUE(Done(Add(*db, false)));
  size_t held = 0;
  for (const auto& [fd, target] : test::OpenFds()) held += target.starts_with(path);
  // Without this check, the loop at the end could pass merely because the parent held nothing to
  // inherit.
  ASSERT_GE(held, 3u);  // the manager's lock, LMDB's data file and lock file
  auto seen = test::FdListOfAChild();
  // The child's list must show descriptor 1, or an empty list would pass the loop below unnoticed.
  ASSERT_EQ(seen.count(1), 1u) << "the stand-in did not run";
  for (const auto& [fd, target] : seen) EXPECT_FALSE(target.starts_with(path)) << fd << " " << target;
}

TEST(Registry, KilledWriterLosesNothingCommitted) {
  Dir d;
  std::string path = d.path + "/cell.db";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Forks before the registry is opened, since an LMDB environment must not be carried across a
  // fork. The child opens its own.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto db = DB::Open(path);
    // _exit skips the destructors and exit handlers the child copied from the test process. The
    // differing codes tell the failing step.
    if (!db) ::_exit(2);
    for (;;) {
      auto id = Add(**db, false);
      if (!id) ::_exit(3);
      // Reported only after the commit returned, like an answered request.
      if (::write(fds[1], &*id, sizeof(*id)) != sizeof(*id)) ::_exit(4);
    }
  }
  ::close(fds[1]);
  // The parent has closed its own write end, so once the child is dead the draining read below
  // meets end of file instead of blocking.
  uint64_t last = 0, id;
  while (last < 200 && ::read(fds[0], &id, sizeof id) == sizeof id) last = id;
  ::kill(pid, SIGKILL);
  int status;
  ::waitpid(pid, &status, 0);
  while (::read(fds[0], &id, sizeof id) == sizeof id) last = id;
  ::close(fds[0]);
  ASSERT_GE(last, 200u);
  // The kernel dropped the child's flock when it died, so this open finds the lock free.
  auto db = MustOpen(path);
  auto keys = Keys(*db, "ComputeHosts");
  // At least, not exactly: the child may have committed one more record than it had time to
  // report.
  ASSERT_GE(keys.size(), last);
  auto next = Add(*db, false);
  ASSERT_TRUE(next);
  // Nothing is deleted, so n surviving keys are 1 to n and the next number is n + 1.
  EXPECT_GT(*next, keys.size());
}

}  // namespace
}  // namespace cord::registry
