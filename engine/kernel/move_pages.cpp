#include "engine/kernel/move_pages.h"

#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

namespace cord::engine {

namespace {

constexpr size_t kQueryBatch = 8192, kMoveBatch = 1024, kTouchBatch = 512;
constexpr int kMoveFlag = 1 << 1;  // MPOL_MF_MOVE: pages that only this process maps

long MovePagesCall(uint32_t pid, size_t n, void** pages, const int* nodes, int* status, int flags) {
  return ::syscall(SYS_move_pages, static_cast<pid_t>(pid), n, pages, nodes, status, flags);
}

// Reads one byte of each page from outside the process. A page whose entry carries the NUMA-hinting
// protection takes the hinting fault, which makes the entry an ordinary one again; the read sets
// no soft-dirty bit.
void Touch(uint32_t pid, const std::vector<void*>& addrs) {
  std::vector<char> sink(kTouchBatch);
  std::vector<iovec> local(1), remote;
  for (size_t i = 0; i < addrs.size();) {
    const size_t n = std::min(kTouchBatch, addrs.size() - i);
    remote.resize(n);
    for (size_t j = 0; j < n; j++) remote[j] = {addrs[i + j], 1};
    local[0] = {sink.data(), n};
    const ssize_t got = ::process_vm_readv(static_cast<pid_t>(pid), local.data(), 1, remote.data(), n, 0);
    // The read stops at the first page it cannot read; go on after it.
    i += got > 0 ? static_cast<size_t>(got) + (static_cast<size_t>(got) < n ? 1 : 0) : 1;
    if (got < 0 && (errno == ESRCH || errno == EPERM)) return;
  }
}

}  // namespace

Result<void> Query(uint32_t pid, const std::vector<uint64_t>& addrs, std::vector<int>& status) {
  status.assign(addrs.size(), kAbsent);
  std::vector<void*> batch;
  std::vector<int> got;
  for (size_t i = 0; i < addrs.size(); i += kQueryBatch) {
    const size_t n = std::min(kQueryBatch, addrs.size() - i);
    batch.resize(n);
    got.assign(n, -ENOENT);
    for (size_t j = 0; j < n; j++) batch[j] = reinterpret_cast<void*>(addrs[i + j]);
    if (MovePagesCall(pid, n, batch.data(), nullptr, got.data(), 0) != 0) {
      return Fail(Error::Errno(errno).Wrap(fmt::format("Failed to query the pages of process {}", pid)));
    }
    // A page the kernel has but does not report is one behind a mark (-ENOENT from its page
    // walk, -EFAULT on some kernels); the caller knows from the page tables whether it is there.
    for (size_t j = 0; j < n; j++) status[i + j] = got[j] >= 0 ? got[j] : got[j] == -ENOENT || got[j] == -EFAULT ? kHidden : kAbsent;
  }
  return {};
}

Moved Move(const Target& t, const std::vector<PageMoveRequest>& moves, int nodes) {
  Moved m;
  m.toNode.assign(static_cast<size_t>(std::max(nodes, 0)), 0);
  std::vector<void*> addrs, again;
  std::vector<int> dest, status, againDest;
  std::vector<uint32_t> weight, againWeight;
  // Returns false when the process is gone.
  auto batch = [&](std::vector<void*>& a, std::vector<int>& d, std::vector<uint32_t>& w, bool retry) {
    const size_t n = a.size();
    status.assign(n, -1);
    if (MovePagesCall(t.pid, n, a.data(), d.data(), status.data(), kMoveFlag) < 0) {
      // EINVAL: the process has no memory any more, as while it exits.
      if (errno == ESRCH || errno == EPERM || errno == EACCES || errno == EINVAL) return false;
      // ENOMEM and the like: the batch's statuses say which pages made it, if any.
      if (m.error.empty()) m.error = fmt::format("Failed to move pages of process {}: {}", t.pid, ErrnoText(errno));
    }
    for (size_t j = 0; j < n; j++) {
      if (status[j] == d[j] && d[j] >= 0) {
        // A page counts as moved when it now sits on the node it was sent to.
        if (static_cast<size_t>(d[j]) >= m.toNode.size()) m.toNode.resize(d[j] + 1, 0);
        m.toNode[d[j]] += w[j];
        m.total += w[j];
      } else if (!retry && (status[j] == -ENOENT || status[j] == -EFAULT)) {
        again.push_back(a[j]);
        againDest.push_back(d[j]);
        againWeight.push_back(w[j]);
      } else {
        m.held.push_back(reinterpret_cast<uint64_t>(a[j]));
      }
    }
    return true;
  };
  for (size_t i = 0; i < moves.size(); i += kMoveBatch) {
    if (!Same(t)) {
      m.gone = true;
      return m;
    }
    const size_t n = std::min(kMoveBatch, moves.size() - i);
    addrs.resize(n);
    dest.resize(n);
    weight.resize(n);
    for (size_t j = 0; j < n; j++) {
      addrs[j] = reinterpret_cast<void*>(moves[i + j].addr);
      dest[j] = moves[i + j].node;
      weight[j] = moves[i + j].pages;
    }
    again.clear();
    againDest.clear();
    againWeight.clear();
    if (!batch(addrs, dest, weight, false)) {
      m.gone = true;
      return m;
    }
    if (again.empty()) continue;
    Touch(t.pid, again);
    if (!Same(t)) {
      m.gone = true;
      return m;
    }
    std::vector<void*> a2 = again;
    std::vector<int> d2 = againDest;
    std::vector<uint32_t> w2 = againWeight;
    if (!batch(a2, d2, w2, true)) {
      m.gone = true;
      return m;
    }
  }
  return m;
}

}  // namespace cord::engine
