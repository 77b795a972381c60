// Fills a registry with N hosts (no agents needed), as a cell of that size would store them.
// Usage: cordhub_seed DBPATH N [FIRST_OCTET]   (addresses FIRST_OCTET.x.y.z, default 10, port 8090;
// 127 puts every host on this machine's loopback, where one agent on all addresses answers them)
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "cordhub/api/records.h"
#include "cordhub/registry/registry.h"

int main(int argc, char** argv) {
  using namespace cord;
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s DBPATH N [FIRST_OCTET]\n", argv[0]);
    return 2;
  }
  auto db = registry::DB::Open(argv[1]);
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().Short().c_str());
    return 1;
  }
  long n = std::atol(argv[2]);
  const long first = argc == 4 ? std::atol(argv[3]) : 10;
  auto r = (*db)->Update([&](registry::Txn& tx) -> Result<void> {
    auto b = tx.CreateBucketIfNotExists("ComputeHosts");
    if (!b) return Fail(b.error());
    for (long i = 0; i < n; i++) {
      auto id = b->NextSequence();
      if (!id) return Fail(id.error());
      // Last octets 1 to 254 only: "x.y.z.256" is no address, and its route could only fail.
      hub::ComputeHost h{*id, fmt::format("{}.{}.{}.{}", first, i / (254 * 254) % 256, i / 254 % 254, i % 254 + 1), 8090};
      if (auto p = b->Put(std::to_string(h.ID), hub::EncodeHost(h)); !p) return p;
    }
    return {};
  });
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().Short().c_str());
    return 1;
  }
  return 0;
}
