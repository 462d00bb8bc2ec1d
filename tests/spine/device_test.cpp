// Device records and the open-device list: sharing and counting opens, the
// list's order, the settings copy, every way an open can fail and what it
// leaves, handles that are not open, the feature block.
#include <cstring>
#include <vector>

#include "device/port_access.h"
#include "dio/dio.h"
#include "tests/spine/spine_fixture.h"

namespace spine_test {
namespace {

using qmr::DeviceRecord;

// Walks the list from its head through Next, so a test can compare both membership and order with
// a plain vector of device numbers.
class DeviceTest : public SpineTest {
 protected:
  std::vector<uint32_t> ListedDevices() {
    std::vector<uint32_t> out;
    for (DeviceRecord* r = lib.OpenDeviceList; r != nullptr; r = r->Next) {
      out.push_back(r->DeviceNumber);
    }
    return out;
  }
};

// Two opens of device 3 give one handle, one record with OpenCount 2 and a single open at the
// driver. The first close zeroes only the caller's own variable and lowers the count to 1; the
// second unlinks the record, closes the channel and frees the block.
TEST_F(DeviceTest, OpensOfOneNumberShareTheRecordUntilTheLastClose) {
  auto card = AddCard(3);
  uint32_t first = Open(3);
  uint32_t second = Open(3);
  ASSERT_NE(first, 0u);
  EXPECT_EQ(second, first);
  DeviceRecord* record = Record(first);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->OpenCount, 2);
  EXPECT_EQ(record->DeviceNumber, 3u);
  EXPECT_EQ(card->Opens(), 1);
  EXPECT_EQ(os.LiveBlocks(), 1u);

  EXPECT_EQ(qmr::DeviceClose(lib, &first), 0u);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(second, Record(second)->Handle);
  EXPECT_EQ(record->OpenCount, 1);
  EXPECT_EQ(ListedDevices(), std::vector<uint32_t>{3});
  EXPECT_EQ(card->Closes(), 0);

  EXPECT_EQ(qmr::DeviceClose(lib, &second), 0u);
  EXPECT_EQ(second, 0u);
  EXPECT_TRUE(ListedDevices().empty());
  EXPECT_EQ(card->Closes(), 1);
  EXPECT_EQ(os.LiveBlocks(), 0u);
  EXPECT_EQ(os.LiveDeviceHandles(), 0u);

  // The channel was opened as the kernel driver expects it.
  const std::vector<qmr::SimRequest> log = os.Requests();
  // The first request must be the channel open. The device number is padded to three digits in the
  // name, so 3 becomes QMRIO003.
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front().kind, qmr::SimRequest::Kind::Open);
  EXPECT_EQ(log.front().device, "\\\\.\\QMRIO003");
}

// The list keeps the order of opening, not of number: 5, 1, 9. Closing 1 must link 5 directly to
// 9, and closing 5 must move the head to 9; a missed relink would lose a record that is still
// open.
TEST_F(DeviceTest, NewRecordsGoToTheTailAndClosingRelinks) {
  for (int n : {5, 1, 9}) AddCard(n);
  uint32_t h5 = Open(5), h1 = Open(1), h9 = Open(9);
  EXPECT_EQ(ListedDevices(), (std::vector<uint32_t>{5, 1, 9}));
  EXPECT_NE(h5, h1);
  EXPECT_NE(h1, h9);
  EXPECT_EQ(qmr::DeviceClose(lib, &h1), 0u);
  EXPECT_EQ(ListedDevices(), (std::vector<uint32_t>{5, 9}));
  EXPECT_EQ(Record(h5)->Next, Record(h9));
  EXPECT_EQ(qmr::DeviceClose(lib, &h5), 0u);
  EXPECT_EQ(lib.OpenDeviceList, Record(h9));
  EXPECT_EQ(qmr::DeviceClose(lib, &h9), 0u);
  EXPECT_EQ(lib.OpenDeviceList, nullptr);
  EXPECT_EQ(os.LiveBlocks(), 0u);
}

// Filter entry 4 is given values of its own to show that the arrays reach the record along with
// the single fields.
TEST_F(DeviceTest, ANewRecordStartsZeroedWithItsSettingsCopy) {
  qmr::BoardSettings stored = CardSettings(0x300);
  stored.FilterEnable[4] = 1;
  stored.FilterFreq[4] = 1000;
  StoreSettings(2, stored);
  os.RegisterDevice(ChannelName(2), std::make_shared<qmr::SimRecordingDevice>(&os));
  uint32_t h = Open(2);
  const DeviceRecord* r = Record(h);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Settings.BaseAddress, 0x300);
  EXPECT_EQ(r->Settings.Interrupt, 5);
  EXPECT_EQ(r->Settings.FilterEnable[4], 1);
  EXPECT_EQ(r->Settings.FilterFreq[4], 1000u);
  EXPECT_EQ(r->OpenCount, 1);
  EXPECT_EQ(r->GeneratorMask, 0);
  EXPECT_EQ(r->EventEnabled, 0);
  EXPECT_EQ(r->EventHandle, nullptr);
  for (int ch = 0; ch < qmr::kChannelCount; ++ch) {
    EXPECT_EQ(r->EventFirstRead[ch], 0);
    EXPECT_EQ(r->EventBase[ch], 0u);
    EXPECT_EQ(r->FreqFirstRead[ch], 0);
    EXPECT_EQ(r->ChannelMode[ch], 0);
  }
  EXPECT_NE(r->MemoryHandle, nullptr);
  EXPECT_EQ(lib.CurrentDeviceNumber, 2);
  // With 32-bit pointers the handle is the record's address itself; wider pointers do not fit, so
  // this check is compiled for 32-bit builds only.
  if constexpr (sizeof(void*) == 4) {
    EXPECT_EQ(h, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(r)));
  }
}

// The settings copy is taken once: a further open returns the old handle and
// the operations keep the old base address.
TEST_F(DeviceTest, SettingsChangedWhileOpenKeepTheOldCopy) {
  auto card = AddCard(0, 0x240);
  uint32_t first = Open(0);
  StoreSettings(0, CardSettings(0x300));
  uint32_t second = Open(0);
  EXPECT_EQ(second, first);
  EXPECT_EQ(Record(first)->Settings.BaseAddress, 0x240);
  card->ClearAccesses();
  // The card sees offsets from the base: 0x250 - 0x240 = 16, which proves the old base is still in
  // use. Of the value 0x1234 only the low byte 0x34 is written.
  EXPECT_EQ(qmr::WritePortByte(lib, second, 0x250, 0x1234), 0u);
  ASSERT_EQ(card->ByteWrites().size(), 1u);
  EXPECT_EQ(card->ByteWrites()[0], (std::pair<uint32_t, uint8_t>{16, 0x34}));

  // Both opens must be closed before the record goes away; only then does the next open read the
  // stored settings again and pick up 0x300.
  qmr::DeviceClose(lib, &first);
  qmr::DeviceClose(lib, &second);
  uint32_t again = Open(0);
  EXPECT_EQ(Record(again)->Settings.BaseAddress, 0x300);
}

TEST_F(DeviceTest, UnreadableSettingsGiveTwoAlsoWhileOpen) {
  // The filler value shows that a failed open leaves the caller's variable alone.
  // CurrentDeviceNumber still becomes 4, while no block is allocated and no request is sent.
  uint32_t out = 0xDEADBEEF;
  EXPECT_EQ(qmr::DeviceOpen(lib, 4, &out), 2u);
  EXPECT_EQ(out, 0xDEADBEEFu);
  EXPECT_EQ(lib.CurrentDeviceNumber, 4);
  EXPECT_EQ(os.LiveBlocks(), 0u);
  EXPECT_EQ(os.RequestTotal(), 0u);

  AddCard(4);
  uint32_t h = Open(4);
  // One missing value is enough to make the settings unreadable. They are read on a further open
  // too, so it fails with 2 although device 4 is already open, and OpenCount stays 1.
  os.DeleteValue(IoKey(4), "Interrupt");
  EXPECT_EQ(qmr::DeviceOpen(lib, 4, &out), 2u);
  EXPECT_EQ(out, 0xDEADBEEFu);
  EXPECT_EQ(Record(h)->OpenCount, 1);
}

TEST_F(DeviceTest, FailedAllocationGivesOneAndLeavesNothing) {
  AddCard(1);
  AddCard(2);
  uint32_t h1 = Open(1);
  // The block cannot be allocated (first call) or not locked (second).
  for (uint64_t call : {1u, 2u}) {
    SCOPED_TRACE(call);
    // Counting restarts here so that the kernel call made for device 1 does not show up in the
    // check for zero kernel calls below.
    os.ResetCallCounts();
    os.FailCall(qmr::SimCall::Alloc, call, 8);
    uint32_t out = 0xDEADBEEF;
    EXPECT_EQ(qmr::DeviceOpen(lib, 2, &out), 1u);
    EXPECT_EQ(out, 0xDEADBEEFu);
    EXPECT_EQ(ListedDevices(), std::vector<uint32_t>{1});
    EXPECT_EQ(Record(h1)->Next, nullptr);
    // The one remaining block belongs to device 1; anything allocated for device 2 has been given
    // back.
    EXPECT_EQ(os.LiveBlocks(), 1u);
    EXPECT_EQ(os.CallCount(qmr::SimCall::Kernel), 0u) << "no channel opened";
    os.ClearFaults();
  }
  uint32_t h2 = Open(2);
  EXPECT_NE(Record(h2), nullptr);
}

// No driver serves the device: 26, and nothing of the attempt remains; once
// the driver serves it the next open works.
TEST_F(DeviceTest, ChannelThatDoesNotOpenGivesTwentySixAndLeavesNothing) {
  AddCard(1);
  // Settings are stored but no driver is registered, so the open gets past the settings and fails
  // only at the channel, after the record was allocated.
  StoreSettings(6, CardSettings());
  uint32_t h1 = Open(1);
  uint32_t out = 0xDEADBEEF;
  EXPECT_EQ(qmr::DeviceOpen(lib, 6, &out), 26u);
  EXPECT_EQ(out, 0xDEADBEEFu);
  EXPECT_EQ(ListedDevices(), std::vector<uint32_t>{1});
  EXPECT_EQ(Record(h1)->Next, nullptr);
  EXPECT_EQ(os.LiveBlocks(), 1u);
  EXPECT_EQ(os.LiveDeviceHandles(), 1u);

  // A driver that refuses the open.
  auto card = std::make_shared<qmr::SimRecordingDevice>(&os);
  card->FailOpen(5);
  os.RegisterDevice(ChannelName(6), card);
  EXPECT_EQ(qmr::DeviceOpen(lib, 6, &out), 26u);
  EXPECT_EQ(os.LiveBlocks(), 1u);

  // Zero lifts the refusal, and the same number then opens normally. The write to 0x241 arrives as
  // offset 1, which shows the new record has a working channel.
  card->FailOpen(0);
  uint32_t h6 = Open(6);
  ASSERT_NE(h6, 0u);
  EXPECT_EQ(ListedDevices(), (std::vector<uint32_t>{1, 6}));
  EXPECT_EQ(qmr::WritePortByte(lib, h6, 0x241, 7), 0u);
  EXPECT_EQ(card->ByteWrites(), (std::vector<std::pair<uint32_t, uint8_t>>{{1, 7}}));
}

// A handle that is not open, never returned or released by a close, is
// answered like a null one and reaches nothing.
TEST_F(DeviceTest, HandlesThatAreNotOpenAreRefused) {
  auto card = AddCard(0);
  uint32_t h = Open(0);
  // Close zeroes h, so the old number is kept here to be tried again as a released handle.
  uint32_t stale = h;
  ASSERT_EQ(qmr::DeviceClose(lib, &h), 0u);
  EXPECT_EQ(qmr::DeviceClose(lib, &h), 3u) << "the variable now holds null";
  uint8_t buffer[qmr::kFeatureBlockSize];
  std::memset(buffer, 0xEE, sizeof buffer);
  uint16_t value = 0x5555;
  const uint64_t requests = os.RequestTotal();
  // Covers null, a released handle, its neighbour and an arbitrary number. Each operation must
  // answer 3 before it touches the output buffer, the value or the driver, which the filler bytes
  // and the request total confirm afterwards.
  for (uint32_t bad : {0u, stale, stale + 1, 0x12345678u}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(qmr::DeviceGetFeatures(lib, bad, buffer, 520), 3u);
    EXPECT_EQ(qmr::WritePortByte(lib, bad, 0x240, 1), 3u);
    EXPECT_EQ(qmr::ReadPortByte(lib, bad, 0x240, &value), 3u);
    EXPECT_EQ(qmr::DioWritePortByte(lib, bad, 0, 0xFF, 1), 3u);
    EXPECT_EQ(qmr::EnableEvent(lib, bad, 0, 1, 1), 3u);
    uint32_t variable = bad;
    // A refused close leaves the variable as it was, unlike a successful one, which zeroes it.
    EXPECT_EQ(qmr::DeviceClose(lib, &variable), 3u);
    EXPECT_EQ(variable, bad);
  }
  EXPECT_EQ(qmr::DeviceClose(lib, nullptr), 3u);
  EXPECT_EQ(buffer[0], 0xEE);
  EXPECT_EQ(value, 0x5555);
  EXPECT_EQ(os.RequestTotal(), requests);
}

TEST_F(DeviceTest, HandlesAreDistinctAndNotReusedWhileOpen) {
  for (int n = 0; n < 4; ++n) AddCard(n);
  std::vector<uint32_t> handles;
  for (uint32_t n = 0; n < 4; ++n) handles.push_back(Open(n));
  // Each handle must lead back to its own device number and differ from the ones before it.
  for (size_t i = 0; i < handles.size(); ++i) {
    EXPECT_NE(handles[i], 0u);
    EXPECT_EQ(Record(handles[i])->DeviceNumber, i);
    for (size_t j = 0; j < i; ++j) EXPECT_NE(handles[i], handles[j]);
  }
  if constexpr (sizeof(void*) != 4) {
    // Ids go on past a wrap of the counter without naming an open record.
    lib.NextHandleId = 0xFFFFFFFE;
    uint32_t closed = handles[1];
    qmr::DeviceClose(lib, &handles[1]);
    uint32_t reopened = Open(1);
    EXPECT_NE(reopened, 0u);
    EXPECT_NE(reopened, closed);
    // Device 2 stays open while its number is made the next candidate. The open has to skip that
    // number, and the two lookups below confirm that each handle still finds its own record.
    lib.NextHandleId = handles[2] - 1;  // the next id would be an open one
    qmr::DeviceClose(lib, &reopened);
    reopened = Open(1);
    EXPECT_NE(reopened, handles[2]);
    EXPECT_EQ(Record(handles[2])->DeviceNumber, 2u);
    EXPECT_EQ(Record(reopened)->DeviceNumber, 1u);
  }
}

// Closing an armed device disarms it for every holder, also while another
// open remains; a further open silences the event without disarming it.
TEST_F(DeviceTest, CloseDisarmsAnArmedEvent) {
  auto card = AddCard(2);
  uint32_t a = Open(2);
  uint32_t b = Open(2);
  ASSERT_EQ(qmr::EnableEvent(lib, a, 1, 1, 3), 0u);
  ASSERT_EQ(Record(a)->EventEnabled, 1);
  EXPECT_EQ(card->ArmedEvent(), "QMR_EVT_INTERRUPT2");
  EXPECT_EQ(os.LiveEventHandles(), 1u);
  // Clears the log so that the next check counts only what the close itself sends.
  os.ClearRequests();

  // This is not the last close, yet it sends one disable request with no input, closes the event
  // handle and zeroes the event fields in the record that b still uses.
  EXPECT_EQ(qmr::DeviceClose(lib, &a), 0u);
  std::vector<qmr::SimRequest> ioctls = os.Ioctls();
  ASSERT_EQ(ioctls.size(), 1u);
  EXPECT_EQ(ioctls[0].code, qmr::request::kDisableEvent);
  EXPECT_TRUE(ioctls[0].input.empty());
  EXPECT_EQ(card->ArmedEvent(), "");
  EXPECT_EQ(os.LiveEventHandles(), 0u);
  const DeviceRecord* r = Record(b);
  EXPECT_EQ(r->EventEnabled, 0);
  EXPECT_EQ(r->EventHandle, nullptr);
  EXPECT_EQ(r->EventCount, 0);
  EXPECT_EQ(r->EventType, 0);

  // Armed again, then opened once more: only EventEnabled is cleared.
  ASSERT_EQ(qmr::EnableEvent(lib, b, 1, 1, 3), 0u);
  // The third open clears EventEnabled in the shared record, while the event handle and the
  // driver's armed event stay. The close of c goes by that flag and therefore sends no disable
  // request.
  uint32_t c = Open(2);
  EXPECT_EQ(r->EventEnabled, 0);
  EXPECT_NE(r->EventHandle, nullptr);
  EXPECT_EQ(card->ArmedEvent(), "QMR_EVT_INTERRUPT2");
  os.ClearRequests();
  EXPECT_EQ(qmr::DeviceClose(lib, &c), 0u);
  EXPECT_TRUE(os.Ioctls().empty()) << "not armed as far as the record knows";
  qmr::DeviceClose(lib, &b);
  EXPECT_EQ(os.LiveBlocks(), 0u);
}

TEST_F(DeviceTest, FeatureBlockByteForByte) {
  AddCard(0);
  uint32_t h = Open(0);
  // Starts zeroed, so every byte not set below is expected to be zero. The copy lengths include
  // the terminator: 7 characters plus one make 8, and 10 plus one make 11.
  uint8_t expected[qmr::kFeatureBlockSize] = {};
  std::memcpy(expected, "Ver 3.0", 8);
  std::memcpy(expected + 8, "qmr517.dll", 11);
  expected[24] = 84;
  expected[34] = 16;
  expected[36] = 16;
  expected[40] = 6;
  // High byte of the little-endian word at 504, which therefore reads as 0x1100 at the end of the
  // test.
  expected[505] = 0x11;

  // The 16 extra bytes must keep their filler, which catches a write past the end of the block.
  // The size passed is 0, and the whole block is still written.
  uint8_t buffer[qmr::kFeatureBlockSize + 16];
  std::memset(buffer, 0xEE, sizeof buffer);
  EXPECT_EQ(qmr::DeviceGetFeatures(lib, h, buffer, 0), 0u) << "the size is not looked at";
  EXPECT_EQ(std::memcmp(buffer, expected, qmr::kFeatureBlockSize), 0);
  for (size_t i = qmr::kFeatureBlockSize; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0xEE);
  uint16_t word504 = 0;
  std::memcpy(&word504, buffer + 504, 2);
  EXPECT_EQ(word504, 0x1100);
}

// A device whose settings name another board opens; the operations that
// check the board refuse it in the composed form.
TEST_F(DeviceTest, AnotherBoardTypeOpensButIsRefusedFeatures) {
  // The last argument is the board ID that ends up in the record's settings.
  AddCard(0, 0x2C0, 5);
  uint32_t h = Open(0);
  ASSERT_NE(h, 0u);
  const DeviceRecord* r = Record(h);
  EXPECT_EQ(r->Settings.BoardID, 5u);
  uint8_t buffer[qmr::kFeatureBlockSize];
  std::memset(buffer, 0xEE, sizeof buffer);
  // The composed error holds the base address in the upper half and the code in the lower: 0x2C0
  // shifted by 16 plus 24 gives 0x02C00018. The buffer stays untouched.
  EXPECT_EQ(qmr::DeviceGetFeatures(lib, h, buffer, 520), (0x2C0u << 16) + 24);
  EXPECT_EQ(buffer[0], 0xEE);
  // The reset is tried on a copy, so the open record cannot be changed by it.
  DeviceRecord copy = *Record(h);
  EXPECT_EQ(qmr::ResetDeviceState(copy), (0x2C0u << 16) + 24);
}

TEST_F(DeviceTest, ResetDeviceStateClearsTheCountingStateOnly) {
  AddCard(0);
  DeviceRecord r = *Record(Open(0));
  // Every array gets its own non-zero value, so a field that is kept can be told from one that is
  // cleared. EventBase and FreqFirstRead must survive the reset, and the output shadows and
  // GeneratorMask must go to zero with the rest.
  for (int ch = 0; ch < qmr::kChannelCount; ++ch) {
    r.EventFirstRead[ch] = 1;
    r.EventOverflows[ch] = 2;
    r.EventBase[ch] = 3;
    r.EventLastCount[ch] = 4;
    r.FreqFirstRead[ch] = 5;
    r.FreqOverflows[ch] = 6;
    r.FreqLastCount[ch] = 7;
    r.FreqLastTick[ch] = 8;
    r.FreqLastTotal[ch] = 9;
    r.ChannelMode[ch] = 10;
  }
  r.DoShadow[0] = 0xAA;
  r.DoShadow[1] = 0x55;
  r.GeneratorMask = 0x3F;
  EXPECT_EQ(qmr::ResetDeviceState(r), 0u);
  for (int ch = 0; ch < qmr::kChannelCount; ++ch) {
    EXPECT_EQ(r.EventFirstRead[ch], 0);
    EXPECT_EQ(r.EventOverflows[ch], 0u);
    EXPECT_EQ(r.EventBase[ch], 3u) << "kept";
    EXPECT_EQ(r.EventLastCount[ch], 0);
    EXPECT_EQ(r.FreqFirstRead[ch], 5) << "kept";
    EXPECT_EQ(r.FreqOverflows[ch], 0u);
    EXPECT_EQ(r.FreqLastCount[ch], 0);
    EXPECT_EQ(r.FreqLastTick[ch], 0u);
    EXPECT_EQ(r.FreqLastTotal[ch], 0u);
    EXPECT_EQ(r.ChannelMode[ch], 0);
  }
  EXPECT_EQ(r.DoShadow[0], 0);
  EXPECT_EQ(r.DoShadow[1], 0);
  EXPECT_EQ(r.GeneratorMask, 0);
}

// Calls the list functions directly, without DeviceOpen and DeviceClose. Adding a listed number
// returns the existing record, ignores the new settings and leaves OpenCount at 1.
TEST_F(DeviceTest, ListOperations) {
  AddCard(8);
  const qmr::BoardSettings s = CardSettings(0x280);
  EXPECT_EQ(qmr::FindOpenDevice(lib, 8), nullptr);
  DeviceRecord* r = qmr::AddOpenDevice(lib, 8, s);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(qmr::FindOpenDevice(lib, 8), r);
  EXPECT_EQ(qmr::AddOpenDevice(lib, 8, CardSettings(0x300)), r) << "found, unchanged";
  EXPECT_EQ(r->Settings.BaseAddress, 0x280);
  EXPECT_EQ(r->OpenCount, 1);

  uint32_t variable = 77;
  // Releasing a number that is not listed returns 0 and leaves the variable at 77. Releasing 8
  // returns 1, zeroes the variable, and frees both the block and the device handle.
  EXPECT_EQ(qmr::ReleaseOpenDevice(lib, 9, &variable), 0u);
  EXPECT_EQ(variable, 77u);
  EXPECT_EQ(qmr::ReleaseOpenDevice(lib, 8, &variable), 1u);
  EXPECT_EQ(variable, 0u);
  EXPECT_EQ(lib.OpenDeviceList, nullptr);
  EXPECT_EQ(os.LiveBlocks(), 0u);
  EXPECT_EQ(os.LiveDeviceHandles(), 0u);
}

}  // namespace
}  // namespace spine_test
