/*
 * Checks that the agent API's records survive JSON decoding and encoding unchanged, and that bad
 * bodies are refused with an exact message. One test decodes samples of Machine and four smaller
 * records, encodes the results and compares them with the samples, so a member known to only one
 * direction makes the two differ. The other looks at what is written for unset members, then gives
 * the decoder Machine bodies of the wrong shape or range and compares the whole error text.
 */
#include "lib/agentapi/records.h"

#include <gtest/gtest.h>

namespace cord::api {
namespace {

// A bare run of members with neither braces nor a trailing comma: FullMachine pastes it right
// after an opening brace, in both CXLMems and Storages, and the text that follows supplies the
// comma.
const char* kPCI = R"("OSIndex": 3, "CPUPackageID": 1, "PCIBusID": "0000:0d:00.0", "PCILinkSpeed": 31.5,
  "PCILinkWidth": 16, "PCISlot": "7", "PCIType": "0502", "PCIVendor": "v", "linuxDeviceID": "mem0",
  "name": "n", "serialNumber": "s")";

// Every member of every record set, so that a member missing from either direction shows.
json::Value FullMachine() {
  // The first literal has to become a std::string, because + can't join two character pointers.
  // The top-level text values all differ, so a member filled from another's value in one direction
  // shows in the comparison.
  return json::Value::parse(std::string(R"({
  "OSIndex": 0, "BIOSDate": "d", "BIOSVendor": "bv", "BIOSVersion": "bver",
  "CPUPackages": [{"OSIndex": 0, "CPUFamilyNumber": "6", "CPUModel": "m", "CPUModelNumber": "143",
                   "CPUStepping": "8", "CPUVendor": "GenuineIntel", "CPUs": [0, 1], "cores": [0]}],
  "CXLMems": [{)") + kPCI + R"(, "DAXDevice": "dax0.0", "DAXParent": "p", "NUMANodeID": 2,
               "health": "ok", "mode": "devdax", "online": true, "size": 1073741824,
               "userDefined": {"rack": "r1", "n": [1, 2]}}],
  "ChassisVendor": "cv",
  "DIMMs": [{"OSIndex": 1, "CPUPackageID": 0, "arrayHandle": "a", "assetTag": "t", "bankLocation": "b",
             "dataWidth": 64, "deviceLocation": "P0-DIMMA1", "formFactor": "DIMM", "partNumber": "pn",
             "rank": 2, "serialNumber": "sn", "size": 17179869184, "speed": 4800, "totalWidth": 72,
             "type": "DDR5", "vendor": "vv"}],
  "IPs": ["10.0.0.1", "fe80::1"],
  "NUMANodes": [{"OSIndex": 0, "CPUPackageID": 0, "CPUs": [0, 1], "localMemory": 1024}],
  "OSName": "Debian", "OSVersion": "12",
  "Storages": [{)" + kPCI + R"(, "avaliable": 5, "model": "mo", "revision": "r", "sectorSize": 512,
                "size": 1000, "type": "Disk", "vendor": "sv"}],
  "architecture": "x86_64", "boardAssetTag": "ba", "boardName": "bn", "boardSerial": "bs",
  "boardVendor": "bve", "boardVersion": "bvr", "chassisAssetTag": "ca", "chassisSerial": "cs",
  "chassisType": "ct", "chassisVersion": "cvr", "hostName": "h", "kernelName": "Linux",
  "kernelRelease": "6.1", "kernelVersion": "#1", "productName": "pn", "productSerial": "ps",
  "productUUID": "pu", "productVersion": "pv", "sysVendor": "sy", "uptime": 12.5})");
}

TEST(Records, EveryRecordRoundTrips) {
  const json::Value machine = FullMachine();
  // Pins the sample itself at 33 top-level members, so that one lost from the text isn't mistaken
  // for a successful round trip.
  ASSERT_EQ(machine.size(), 33u);
  auto m = json::DecodeRecord<Machine>(machine);
  ASSERT_TRUE(m) << m.error().Short();
  EXPECT_EQ(json::EncodeRecord(*m), machine);
  EXPECT_EQ((*m->CXLMems)[0].size, 1073741824u);
  EXPECT_EQ((*m->DIMMs)[0].rank, 2);

  // The order is tied to the case numbers in back: index 0 is a Process, 1 a TieringConfig, 2 a
  // WSSEntry, and anything above that decodes as ErrorBody. A sample of another record needs its
  // own case.
  const json::Value others[] = {
      json::Value::parse(R"({"CPUUsagePercentage": 1.5, "CXLUsage": 2, "DRAMUsage": 3, "PID": 4, "PPID": 1,
                             "cmdline": "c", "name": "n", "startTime": "2024-01-01T00:00:00Z", "user": "root"})"),
      json::Value::parse(R"({"DRAMCXLRatio": 0.1, "enable": true, "policy": "latency", "threshold": 7})"),
      json::Value::parse(R"({"PID": 9, "duration_ms": 1, "end_time_ms": 3, "name": "w", "start_time_ms": 2,
                             "status": "done"})"),
      json::Value::parse(R"({"code": -3, "message": "m"})"),
  };
  auto back = [](const json::Value& v, size_t i) -> json::Value {
    switch (i) {
      case 0: return json::EncodeRecord(json::DecodeRecord<Process>(v).value());
      case 1: return json::EncodeRecord(json::DecodeRecord<TieringConfig>(v).value());
      case 2: return json::EncodeRecord(json::DecodeRecord<WSSEntry>(v).value());
      default: return json::EncodeRecord(json::DecodeRecord<ErrorBody>(v).value());
    }
  };
  for (size_t i = 0; i < std::size(others); i++) EXPECT_EQ(back(others[i], i), others[i]) << others[i];
}

TEST(Records, AbsentMembersAndNarrowTypes) {
  // Lists the API always carries are null when absent; everything else optional is left out.
  EXPECT_EQ(json::Encode(json::EncodeRecord(Machine{})).value(),
            R"({"CPUPackages":null,"CXLMems":null,"DIMMs":null,"NUMANodes":null,"OSIndex":0,"Storages":null})");
  TieringConfig t;
  t.DRAMCXLRatio = 0.1f;  // written as the float's shortest form
  // As a double, 0.1f is about 0.100000001, so widening it before printing would give more digits
  // than 0.1. The unset policy and threshold are left out, while enable is written even when
  // false.
  EXPECT_EQ(json::Encode(json::EncodeRecord(t)).value(), R"({"DRAMCXLRatio":0.1,"enable":false})");

  // Error texts name the path from the record down to the member but carry no list position: a
  // rank of 256 in the first DIMM gives Machine.DIMMs.rank, 256 being one more than 8 bits can
  // hold.
  struct Case {
    const char* body;
    const char* error;
  } bad[] = {
      {R"([])", "Machine: expected an object, found a list"},
      {R"({"OSIndex": -1})", "member Machine.OSIndex: expected an unsigned 32-bit integer, found the number -1"},
      {R"({"IPs": ["a", 1]})", "member Machine.IPs: expected text, found the number 1"},
      {R"({"DIMMs": [{"rank": 256}]})", "member Machine.DIMMs.rank: expected an unsigned 8-bit integer, found the number 256"},
      {R"({"CXLMems": [{"userDefined": []}]})", "member Machine.CXLMems.userDefined: expected an object, found a list"},
      {R"({"CXLMems": [{"online": "yes"}]})", "member Machine.CXLMems.online: expected true or false, found a string"},
      {R"({"NUMANodes": [7]})", "member Machine.NUMANodes: expected an object, found the number 7"},
      {R"({"NUMANodes": [{"CPUs": [1.5]}]})", "member Machine.NUMANodes.CPUs: expected an unsigned 32-bit integer, found the number 1.5"},
  };
  for (const auto& c : bad) {
    auto r = json::DecodeRecord<Machine>(json::Value::parse(c.body));
    // Stops the test if a bad body decodes, since the next line reads an error that would not be
    // there.
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().Short(), c.error);
  }
  // Names match regardless of case; unknown members are ignored.
  auto p = json::DecodeRecord<Process>(json::Value::parse(R"({"pid": 5, "Other": 1})"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->PID, 5u);
}

}  // namespace
}  // namespace cord::api
