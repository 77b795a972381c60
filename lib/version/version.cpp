/*
 * Orders version texts by Debian's rules. Each text is split into epoch, upstream part and
 * revision, and the first of these that differs decides. The two text parts go through the same
 * comparison of alternating non-digit and digit runs.
 */
#include "lib/version/version.h"

#include <cstdint>

namespace cord::version {

namespace {

bool Digit(char c) { return c >= '0' && c <= '9'; }
bool Letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The weight of one character outside a run of digits; the end of the text weighs 0.
int Order(std::string_view s, size_t i) {
  // Digits and the end weigh the same, so a run that stops early loses to a letter but beats "~".
  // Letters stay below other signs: "z" is 122, "+" is 43 + 256 = 299.
  if (i >= s.size()) return 0;
  const char c = s[i];
  if (Digit(c)) return 0;
  if (Letter(c)) return c;
  if (c == '~') return -1;
  return static_cast<unsigned char>(c) + 256;
}

// Alternating runs of non-digits (compared by weight) and digits (compared as numbers).
int CompareRuns(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    while ((i < a.size() && !Digit(a[i])) || (j < b.size() && !Digit(b[j]))) {
      // A non-digit never weighs 0, so it always differs from a digit or the end; both indexes
      // advance only over equal characters and cannot pass the end.
      const int x = Order(a, i), y = Order(b, j);
      if (x != y) return x - y;
      i++;
      j++;
    }
    while (i < a.size() && a[i] == '0') i++;
    while (j < b.size() && b[j] == '0') j++;
    int first = 0;
    while (i < a.size() && j < b.size() && Digit(a[i]) && Digit(b[j])) {
      // The longer number wins before this difference counts: for 10 against 9 it is negative, but
      // the left side has a digit over and is greater. Numbers of any length work, as none is
      // converted.
      if (first == 0) first = a[i] - b[j];
      i++;
      j++;
    }
    if (i < a.size() && Digit(a[i])) return 1;
    if (j < b.size() && Digit(b[j])) return -1;
    if (first != 0) return first;
  }
  return 0;
}

// The views point into the text given to Split, which must outlive them.
struct Parts {
  uint64_t epoch = 0;
  std::string_view upstream, revision;
};

Parts Split(std::string_view v) {
  Parts p;
  if (size_t colon = v.find(':'); colon != std::string_view::npos) {
    bool digits = colon > 0;
    uint64_t e = 0;
    for (size_t k = 0; k < colon && digits; k++) {
      // The bound keeps e * 10 + 9 within 64 bits. A prefix that is too large or not numeric stays
      // in the upstream part, with epoch 0.
      if (!Digit(v[k]) || e > (UINT64_MAX - 9) / 10) digits = false;
      else e = e * 10 + static_cast<uint64_t>(v[k] - '0');
    }
    if (digits) {
      p.epoch = e;
      v.remove_prefix(colon + 1);
    }
  }
  // The last dash separates the revision: "1.0-rc-2" gives "1.0-rc" and "2".
  if (size_t dash = v.rfind('-'); dash != std::string_view::npos) {
    p.revision = v.substr(dash + 1);
    v = v.substr(0, dash);
  }
  p.upstream = v;
  return p;
}

}  // namespace

int Compare(std::string_view a, std::string_view b) {
  const Parts x = Split(a), y = Split(b);
  if (x.epoch != y.epoch) return x.epoch < y.epoch ? -1 : 1;
  if (int c = CompareRuns(x.upstream, y.upstream); c != 0) return c < 0 ? -1 : 1;
  // A missing revision equals "0", since leading zeros are skipped.
  int c = CompareRuns(x.revision, y.revision);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace cord::version
