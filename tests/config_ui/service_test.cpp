// RegisterKernelService on the simulated registry: the keys and values it
// creates, what it leaves alone, and every one of its registry calls made to
// fail in turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "config_ui/config.h"
#include "dispatch/library.h"
#include "platform/sim/sim_dialog.h"
#include "platform/sim/sim_os.h"

namespace {

using qmr::SimCall;
using qmr::SimRegValue;

const std::string kServices = "HKLM\\SYSTEM\\CurrentControlSet\\Services";
const std::string kDaq = kServices + "\\QMRDAQ";
const std::string kIo = kServices + "\\QMRIO";
const std::string kEventLog = kServices + "\\EventLog\\System";
const std::string kSource = kEventLog + "\\QMRIO";

SimRegValue Dword(uint32_t v) {
  SimRegValue r{qmr::os::kRegDword, std::vector<uint8_t>(4)};
  std::memcpy(r.data.data(), &v, 4);
  return r;
}
SimRegValue Text(uint32_t type, const char* s) {
  return {type, std::vector<uint8_t>(s, s + std::strlen(s) + 1)};
}

struct Value {
  const char* name;
  SimRegValue value;
};

// The three keys and their values, in the order they are written.
const std::vector<Value> kDaqValues = {{"Type", Dword(1)},
                                       {"Start", Dword(4)},
                                       {"Group", Text(qmr::os::kRegSz, "Extended Base")},
                                       {"ErrorControl", Dword(1)}};
const std::vector<Value> kIoValues = {{"Type", Dword(1)},
                                      {"Start", Dword(2)},
                                      {"Group", Text(qmr::os::kRegSz, "Extended Base")},
                                      {"ErrorControl", Dword(1)}};
const std::vector<Value> kSourceValues = {
    {"EventMessageFile", Text(qmr::os::kRegExpandSz, "%SystemRoot%\\System32\\IoLogMsg.dll")},
    {"TypesSupported", Dword(7)}};

class ServiceRegistration : public ::testing::Test {
 protected:
  // The key holds exactly the first `count` values of `values` (-1: no key).
  void ExpectKey(const std::string& path, const std::vector<Value>& values, int count) {
    SCOPED_TRACE(path);
    if (count < 0) {
      EXPECT_FALSE(sim.KeyExists(path));
      return;
    }
    ASSERT_TRUE(sim.KeyExists(path));
    EXPECT_TRUE(sim.SubKeys(path).empty());
    std::vector<std::string> expected;
    for (int i = 0; i < count; ++i) {
      expected.push_back(values[static_cast<size_t>(i)].name);
      EXPECT_EQ(sim.GetValue(path, values[static_cast<size_t>(i)].name),
                values[static_cast<size_t>(i)].value)
          << values[static_cast<size_t>(i)].name;
    }
    std::vector<std::string> names = sim.ValueNames(path);
    std::sort(expected.begin(), expected.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, expected);
  }
  void ExpectRegistered() {
    ExpectKey(kDaq, kDaqValues, 4);
    ExpectKey(kIo, kIoValues, 4);
    ExpectKey(kSource, kSourceValues, 2);
  }

  qmr::SimOs sim;
  qmr::SimDialogOs ui;
  qmr::Library lib{sim, ui};
};

TEST_F(ServiceRegistration, CreatesTheThreeKeysOnceAndWritesNothingTheSecondTime) {
  sim.CreateKey(kEventLog);
  EXPECT_EQ(qmr::RegisterKernelService(lib), 0u);
  ExpectRegistered();
  const std::string first = sim.Dump();
  EXPECT_EQ(qmr::RegisterKernelService(lib), 0u);
  EXPECT_EQ(sim.Dump(), first);
  EXPECT_EQ(sim.LiveKeyHandles(), 0u);
}

TEST_F(ServiceRegistration, WithoutTheSystemEventLogThereIsNoSource) {
  EXPECT_EQ(qmr::RegisterKernelService(lib), 0u);
  ExpectKey(kDaq, kDaqValues, 4);
  ExpectKey(kIo, kIoValues, 4);
  EXPECT_FALSE(sim.KeyExists(kServices + "\\EventLog"));
  EXPECT_EQ(sim.LiveKeyHandles(), 0u);
}

TEST_F(ServiceRegistration, ExistingKeysAreLeftAsTheyAre) {
  sim.CreateKey(kEventLog);
  sim.CreateKey(kDaq);
  sim.SetDword(kIo, "Start", 3);
  sim.CreateKey(kSource);
  const std::string before = sim.Dump();
  EXPECT_EQ(qmr::RegisterKernelService(lib), 0u);
  EXPECT_EQ(sim.Dump(), before);
  // Only one of them missing: only that one is made.
  sim.DeleteKeyTree(kIo);
  EXPECT_EQ(qmr::RegisterKernelService(lib), 0u);
  ExpectKey(kIo, kIoValues, 4);
  EXPECT_TRUE(sim.ValueNames(kDaq).empty());
  EXPECT_TRUE(sim.ValueNames(kSource).empty());
}

// Each registry call of a registration on an empty registry (with the System
// event log) fails in turn. Calls: create QMRDAQ, its four values, close;
// the same for QMRIO; open and close the event log; create the source, its
// two values, close.
TEST_F(ServiceRegistration, EveryCallFailingInTurn) {
  struct Row {
    uint64_t call;
    uint32_t result;
    int daq, io, source;  // values present, -1: no key
  };
  const Row rows[] = {
      {1, 1, -1, -1, -1},  // creating QMRDAQ
      {2, 1, 0, -1, -1},  {3, 1, 1, -1, -1}, {4, 1, 2, -1, -1},
      {5, 1, 3, -1, -1},  {6, 0, 4, 4, 2},  // closing QMRDAQ: not a failure of the registration
      {7, 1, 4, -1, -1},                    // creating QMRIO
      {8, 1, 4, 0, -1},   {9, 1, 4, 1, -1},  {10, 1, 4, 2, -1},
      {11, 1, 4, 3, -1},  {12, 0, 4, 4, 2},  {13, 0, 4, 4, -1},  // opening the event log
      {14, 0, 4, 4, 2},   {15, 0, 4, 4, -1},                     // creating the source
      {16, 1, 4, 4, 0},   {17, 1, 4, 4, 1},  {18, 0, 4, 4, 2},
  };
  {
    qmr::SimOs clean;
    qmr::Library cleanLib{clean, ui};
    clean.CreateKey(kEventLog);
    clean.ResetCallCounts();
    EXPECT_EQ(qmr::RegisterKernelService(cleanLib), 0u);
    ASSERT_EQ(clean.CallCount(SimCall::Registry), std::size(rows));
  }
  for (const Row& row : rows) {
    SCOPED_TRACE("call " + std::to_string(row.call));
    sim.ClearRegistry();
    sim.CreateKey(kEventLog);
    sim.ResetCallCounts();
    sim.FailCall(SimCall::Registry, row.call, qmr::err::kAccessDenied);
    EXPECT_EQ(qmr::RegisterKernelService(lib), row.result);
    ExpectKey(kDaq, kDaqValues, row.daq);
    ExpectKey(kIo, kIoValues, row.io);
    ExpectKey(kSource, kSourceValues, row.source);
    EXPECT_EQ(sim.LiveKeyHandles(), 0u);
    sim.ClearFaults();
    // A key left incomplete is not completed by a later call.
    if (row.result == 1) {
      EXPECT_EQ(qmr::RegisterKernelService(lib), 0u);
      if (row.daq >= 0) ExpectKey(kDaq, kDaqValues, row.daq);
      if (row.io >= 0) ExpectKey(kIo, kIoValues, row.io);
      if (row.source >= 0) ExpectKey(kSource, kSourceValues, row.source);
    }
  }
}

}  // namespace
