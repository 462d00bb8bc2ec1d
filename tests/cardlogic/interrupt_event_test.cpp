// Interrupt events: arming, disarming and waiting, request by request.
#include <string>

#include "device/port_access.h"
#include "dio/dio.h"
#include "dispatch/result_codes.h"
#include "tests/cardlogic/fixture.h"

namespace cardlogic_test {
namespace {

using EventTest = CardTest;
using qmr::request::kDisableEvent;
using qmr::request::kEnableEvent;

// Checks how arming, disarming and waiting for an interrupt event show up in the kernel requests,
// in the handles opened and closed, and in the device record. EventInput builds the 72-byte buffer
// an arm request must carry, which the tests compare with what RecordingOs logged. Time is
// simulated: time-outs and sleeps in the backend advance its tick, so nothing really waits.
// os.Clear() separates the traffic of a setup step from that of the call being checked.
std::vector<uint8_t> EventInput(uint32_t irq, uint32_t count, const std::string& name) {
  // Bytes 0 to 3 stay zero, the two numbers follow at 4 and 8, low byte first, and the name starts
  // at 12 with two bytes per character. The 60 bytes left hold at most 30 characters; a longer
  // name would write past the vector. Count 0x1234 gives 0x34, 0x12, 0, 0 at bytes 8 to 11.
  std::vector<uint8_t> in(72, 0);
  for (int i = 0; i < 4; ++i) {
    in[4 + i] = static_cast<uint8_t>(irq >> (8 * i));
    in[8 + i] = static_cast<uint8_t>(count >> (8 * i));
  }
  for (size_t i = 0; i < name.size(); ++i) in[12 + 2 * i] = static_cast<uint8_t>(name[i]);
  return in;
}

TEST_F(EventTest, ArmingSendsTheEventDescriptionAndOpensTheEvent) {
  EXPECT_EQ(qmr::EnableEvent(lib, handle, 9, 1, 0x1234), 0u);
  ASSERT_EQ(os.requests.size(), 1u);
  EXPECT_EQ(os.requests[0].code, kEnableEvent);
  // 5 is the Interrupt value RecordingOs sets by default. The event type 9 is not in the request;
  // it shows up in the record alone.
  EXPECT_EQ(os.requests[0].in, EventInput(5, 0x1234, "QMR_EVT_INTERRUPT0"));
  EXPECT_EQ(os.requests[0].outSize, 0u);
  EXPECT_EQ(os.openedEvents, std::vector<std::string>{"QMR_EVT_INTERRUPT0"});
  EXPECT_EQ(record->EventEnabled, 1);
  EXPECT_EQ(record->EventType, 9);
  EXPECT_EQ(record->EventCount, 0x1234);
  EXPECT_EQ(record->EventHandle, RecordingOs::kEvent);

  // Arming again changes nothing.
  os.Clear();
  EXPECT_EQ(qmr::EnableEvent(lib, handle, 4, 1, 7), 0u);
  EXPECT_TRUE(os.requests.empty());
  EXPECT_EQ(record->EventCount, 0x1234);
  EXPECT_EQ(record->EventType, 9);
}

TEST_F(EventTest, NameCarriesTheDeviceNumberWithoutLeadingZeros) {
  // Set before the opens below, so that their records carry 11 while the fixture's own device was
  // opened with 5.
  os.values["Interrupt"] = 11;
  for (uint32_t device : {1u, 10u, 123u}) {
    uint32_t h = 0;
    ASSERT_EQ(qmr::DeviceOpen(lib, device, &h), 0u);
    os.Clear();
    ASSERT_EQ(qmr::EnableEvent(lib, h, 0, 1, 1), 0u);
    const std::string name = "QMR_EVT_INTERRUPT" + std::to_string(device);
    EXPECT_EQ(os.requests.at(0).in, EventInput(11, 1, name));
    EXPECT_EQ(os.openedEvents, std::vector<std::string>{name});
    qmr::DeviceClose(lib, &h);
  }
}

TEST_F(EventTest, EnableValuesAndCounts) {
  EXPECT_EQ(qmr::EnableEvent(lib, handle, 0, 0, 0), 0u);  // disarmed already, any count
  EXPECT_EQ(qmr::EnableEvent(lib, handle, 0, 2, 3), 0u);
  // With 1 or 2 a count of 0 is refused, even while disarmed, where 2 with a count of 3 succeeds
  // without a request.
  EXPECT_EQ(qmr::EnableEvent(lib, handle, 0, 2, 0), 10u);
  EXPECT_EQ(qmr::EnableEvent(lib, handle, 0, 1, 0), 10u);
  EXPECT_EQ(qmr::EnableEvent(lib, 0, 0, 1, 1), qmr::ErrNullHandle);
  EXPECT_TRUE(os.requests.empty());

  ASSERT_EQ(qmr::EnableEvent(lib, handle, 6, 1, 2), 0u);
  os.Clear();
  // The same arguments returned 0 while the event was disarmed.
  EXPECT_EQ(qmr::EnableEvent(lib, handle, 0, 0, 0), 10u);  // stays armed
  EXPECT_EQ(record->EventEnabled, 1);
  EXPECT_TRUE(os.requests.empty());

  EXPECT_EQ(qmr::EnableEvent(lib, handle, 0, 2, 1), 0u);  // 2 disarms
  ASSERT_EQ(os.requests.size(), 1u);
  EXPECT_EQ(os.requests[0].code, kDisableEvent);
  EXPECT_TRUE(os.requests[0].in.empty());
  EXPECT_EQ(os.requests[0].outSize, 0u);
  EXPECT_EQ(os.closed, std::vector<qmr::OsHandle>{RecordingOs::kEvent});
  EXPECT_EQ(record->EventEnabled, 0);
  EXPECT_EQ(record->EventType, 0);
  EXPECT_EQ(record->EventCount, 0);
  EXPECT_EQ(record->EventHandle, nullptr);
}

TEST_F(EventTest, ArmingAfterALaterOpenClosesTheEarlierHandle) {
  ASSERT_EQ(qmr::EnableEvent(lib, handle, 0, 1, 1), 0u);
  uint32_t second = 0;
  ASSERT_EQ(qmr::DeviceOpen(lib, 0, &second), 0u);  // silences the event for all holders
  EXPECT_EQ(record->EventEnabled, 0);
  // The later open cleared EventEnabled but left the old event handle open. Emptying the log here
  // proves that the close seen below comes from the second arm.
  os.Clear();
  os.nextEvent = FakeHandle(0xE2);
  EXPECT_EQ(qmr::EnableEvent(lib, second, 0, 1, 2), 0u);
  ASSERT_EQ(os.requests.size(), 1u);
  EXPECT_EQ(os.requests[0].code, kEnableEvent);
  EXPECT_EQ(os.closed, std::vector<qmr::OsHandle>{RecordingOs::kEvent});
  EXPECT_EQ(record->EventHandle, FakeHandle(0xE2));

  // Closing one of the two opens disarms for both.
  os.Clear();
  EXPECT_EQ(qmr::DeviceClose(lib, &second), 0u);
  ASSERT_EQ(os.requests.size(), 1u);
  EXPECT_EQ(os.requests[0].code, kDisableEvent);
  EXPECT_EQ(os.closed, std::vector<qmr::OsHandle>{FakeHandle(0xE2)});
  EXPECT_EQ(record->EventEnabled, 0);
  EXPECT_EQ(record->EventHandle, nullptr);
}

TEST_F(EventTest, CheckWhileDisarmedReturnsAtOnce) {
  // 7 is a marker: it tells an output set to 0 from one left untouched, as with the null handle
  // below.
  uint16_t signalled = 7;
  EXPECT_EQ(qmr::CheckEvent(lib, handle, &signalled, 1000), 0u);
  EXPECT_EQ(signalled, 0);
  EXPECT_TRUE(os.waitedOn.empty());
  signalled = 7;
  EXPECT_EQ(qmr::CheckEvent(lib, 0, &signalled, 1000), qmr::ErrNullHandle);
  EXPECT_EQ(signalled, 7);
}

TEST_F(EventTest, CheckWaitsInSlicesUntilTheEventOrTheTimeout) {
  ASSERT_EQ(qmr::EnableEvent(lib, handle, 0, 1, 1), 0u);
  // An empty outcomes queue makes each wait time out and moves the tick by the slice of 100 ms.
  // The loop ends once the elapsed time exceeds the time-out: for 250 that is at 300, after 3
  // waits, while for 300 the third slice only equals it and a fourth follows.
  struct Case {
    uint32_t timeout;
    std::deque<uint32_t> outcomes;
    uint32_t result;
    uint16_t signalled;
    size_t waits;
  } cases[] = {
      {0, {}, 41, 0, 1},                      // one slice even for 0 ms
      {0, {qmr::os::kWaitObject0}, 0, 1, 1},  // signalled before the call
      {250, {}, 41, 0, 3},                    // 100, 200, 300 ms
      {300, {}, 41, 0, 4},                    // at the time-out it goes on
      {0xFFFFFFFF, {258, 258, 258, 258, 0}, 0, 1, 5},
  };
  for (const Case& c : cases) {
    os.Clear();
    os.waitOutcomes = c.outcomes;
    uint16_t signalled = 7;
    EXPECT_EQ(qmr::CheckEvent(lib, handle, &signalled, c.timeout), c.result) << c.timeout;
    EXPECT_EQ(signalled, c.signalled);
    EXPECT_EQ(os.waitedOn, std::vector<qmr::OsHandle>(c.waits, RecordingOs::kEvent));
    // The event is reset once when it was signalled and left alone after a time-out.
    EXPECT_EQ(os.resets.size(), c.signalled);
    EXPECT_TRUE(os.sleeps.empty());
    EXPECT_EQ(record->EventWaiters, 0u);
  }
}

TEST_F(EventTest, CheckWithoutAUsableEventSleepsOutEachSlice) {
  // The backend fails a wait on a null handle at once without moving the tick, so only the sleeps
  // bring the time-out nearer: 100, 200, then 300 ms, which is past 250.
  os.nextEvent = nullptr;  // the event could not be opened
  ASSERT_EQ(qmr::EnableEvent(lib, handle, 0, 1, 1), 0u);
  EXPECT_EQ(record->EventEnabled, 1);
  uint16_t signalled = 7;
  EXPECT_EQ(qmr::CheckEvent(lib, handle, &signalled, 250), 41u);
  EXPECT_EQ(signalled, 0);
  EXPECT_EQ(os.waitedOn.size(), 3u);
  EXPECT_EQ(os.sleeps, (std::vector<uint32_t>{100, 100, 100}));
  EXPECT_TRUE(os.resets.empty());
}

}  // namespace
}  // namespace cardlogic_test
