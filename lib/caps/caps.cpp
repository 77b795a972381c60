/*
 * Reads the calling thread's capability sets through the raw capget call and narrows them with
 * capset and prctl. Get and Set translate between the kernel's pairs of 32-bit words and the
 * 64-bit masks the rest of the code works on. Holds tests one bit of those masks, and LogMissing
 * logs the rights that Holds denies. DropAllBut reads the sets once, decides whether there is
 * anything to give up, then works from the bounding set through the ambient and thread sets to
 * no_new_privs.
 */
#include "lib/caps/caps.h"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "lib/log/log.h"

namespace cord::caps {

namespace {

// Indexed by capability number, so the order must follow the kernel's numbering: CAP_SYS_ADMIN is
// 21 and stands at index 21.
constexpr const char* kNames[] = {
    "CAP_CHOWN",        "CAP_DAC_OVERRIDE",   "CAP_DAC_READ_SEARCH", "CAP_FOWNER",         "CAP_FSETID",
    "CAP_KILL",         "CAP_SETGID",         "CAP_SETUID",          "CAP_SETPCAP",        "CAP_LINUX_IMMUTABLE",
    "CAP_NET_BIND_SERVICE", "CAP_NET_BROADCAST", "CAP_NET_ADMIN",    "CAP_NET_RAW",        "CAP_IPC_LOCK",
    "CAP_IPC_OWNER",    "CAP_SYS_MODULE",     "CAP_SYS_RAWIO",       "CAP_SYS_CHROOT",     "CAP_SYS_PTRACE",
    "CAP_SYS_PACCT",    "CAP_SYS_ADMIN",      "CAP_SYS_BOOT",        "CAP_SYS_NICE",       "CAP_SYS_RESOURCE",
    "CAP_SYS_TIME",     "CAP_SYS_TTY_CONFIG", "CAP_MKNOD",           "CAP_LEASE",          "CAP_AUDIT_WRITE",
    "CAP_AUDIT_CONTROL", "CAP_SETFCAP",       "CAP_MAC_OVERRIDE",    "CAP_MAC_ADMIN",      "CAP_SYSLOG",
    "CAP_WAKE_ALARM",   "CAP_BLOCK_SUSPEND",  "CAP_AUDIT_READ",      "CAP_PERFMON",        "CAP_BPF",
    "CAP_CHECKPOINT_RESTORE"};

// The three sets of the calling thread as 64-bit masks.
struct Sets {
  uint64_t effective = 0, permitted = 0, inheritable = 0;
};

Result<Sets> Get() {
  __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct d[2]{};
  if (::syscall(SYS_capget, &h, d) != 0) return Fail(Error::Errno(errno, "capget"));
  // The second element holds capabilities 32 and up: CAP_BPF, number 39, is bit 7 of d[1]. The
  // cast to 64 bits comes before the shift, which would otherwise be too wide for the type.
  auto join = [&](uint32_t __user_cap_data_struct::*m) { return uint64_t(d[1].*m) << 32 | d[0].*m; };
  return Sets{join(&__user_cap_data_struct::effective), join(&__user_cap_data_struct::permitted),
              join(&__user_cap_data_struct::inheritable)};
}

Result<void> Set(const Sets& s) {
  __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct d[2]{};
  for (int i = 0; i < 2; i++) {
    d[i].effective = static_cast<uint32_t>(s.effective >> (32 * i));
    d[i].permitted = static_cast<uint32_t>(s.permitted >> (32 * i));
    d[i].inheritable = static_cast<uint32_t>(s.inheritable >> (32 * i));
  }
  if (::syscall(SYS_capset, &h, d) != 0) return Fail(Error::Errno(errno, "capset"));
  return {};
}

// The highest capability this kernel knows.
int LastCap() {
  // Starts from the highest number the header knew at build time and probes upward until prctl
  // fails, so a newer kernel's capabilities are covered too.
  int last = CAP_LAST_CAP;
  while (::prctl(PR_CAPBSET_READ, last + 1, 0, 0, 0) >= 0) last++;
  return last;
}

}  // namespace

std::string Name(int cap) {
  if (cap == kRootUser) return "user ID 0";
  if (cap >= 0 && static_cast<size_t>(cap) < std::size(kNames)) return kNames[cap];
  return fmt::format("capability {}", cap);
}

bool Holds(int cap) {
  if (cap == kRootUser) return ::geteuid() == 0;
  auto s = Get();
  // A failed capget counts as not holding the right, and the range check keeps the shift below 64.
  return s && cap >= 0 && cap < 64 && (s->effective >> cap & 1) != 0;
}

void LogMissing(std::span<const Right> rights) {
  for (const Right& r : rights) {
    if (!Holds(r.cap)) log::Printf("Without {}: {}", Name(r.cap), r.without);
  }
}

Result<bool> DropAllBut(std::initializer_list<int> keep) {
  uint64_t kept = 0;
  // Each number must lie between 0 and 63; kRootUser is -1 and has no bit in the mask.
  for (int c : keep) kept |= uint64_t(1) << c;
  auto now = Get();
  if (!now) return Fail(now.error());
  const int last = LastCap();
  bool bounding = false;
  for (int c = 0; c <= last; c++) bounding |= !(kept >> c & 1) && ::prctl(PR_CAPBSET_READ, c, 0, 0, 0) == 1;
  const bool held = (now->permitted & ~kept) != 0 || (now->inheritable & ~kept) != 0;
  // Without CAP_SETPCAP a bounding set cannot shrink, and there is nothing to take back: an
  // ordinary user's process has a full bounding set and no capabilities.
  if (!held && !(bounding && (now->effective >> CAP_SETPCAP & 1))) return false;
  // The bounding set goes first: dropping from it needs CAP_SETPCAP in the effective set, which
  // Set below may take away.
  if (bounding && (now->effective >> CAP_SETPCAP & 1)) {
    for (int c = 0; c <= last; c++) {
      if (kept >> c & 1 || ::prctl(PR_CAPBSET_READ, c, 0, 0, 0) != 1) continue;
      if (::prctl(PR_CAPBSET_DROP, c, 0, 0, 0) != 0) {
        return Fail(Error::Errno(errno, "drop " + Name(c) + " from the bounding set"));
      }
    }
  }
  // Capabilities in keep could be ambient as well, so the whole set is cleared rather than left to
  // shrink with the permitted set.
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) {
    return Fail(Error::Errno(errno, "clear the ambient capabilities"));
  }
  if (held) {
    // Masking can only remove: a capability in keep that the thread lacked stays missing.
    Sets s{now->effective & kept, now->permitted & kept, now->inheritable & kept};
    if (auto r = Set(s); !r) return Fail(r.error());
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return Fail(Error::Errno(errno, "set no_new_privs"));
  return true;
}

}  // namespace cord::caps
