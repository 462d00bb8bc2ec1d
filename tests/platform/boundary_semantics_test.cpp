// Named events, global memory and the text conversion of the OS boundary, as
// the library relies on them; like the registry semantics, run against the sim
// backend and, built for Windows, against the real calls under Wine.
#include <gtest/gtest.h>

#include <string>

#include "tests/platform/backend.h"

namespace qmr::test {
namespace {

// Exercises events, a device open, global memory and text conversion through the Os interface, so
// the same expectations can be put to whichever backend MakeBackend supplies. Each test builds its
// own Backend and works on its Os. Events are created, set and released through the backend's
// callbacks, standing in for the driver's side, while opening, waiting and resetting go through Os
// as the library would do it. A failing call is followed directly by GetLastError, before another
// call can replace the error.
constexpr uint32_t kErrNotLocked = 158;
constexpr uint32_t kErrInsufficientBuffer = 122;

TEST(BoundarySemantics, NamedEventsOpenByNameWaitAndReset) {
  Backend b = MakeBackend();
  Os& os = *b.os;
  EXPECT_EQ(os.OpenEvent(os::kEventAllAccess, 0, "QMR_EVT_INTERRUPT98"), nullptr);
  EXPECT_EQ(os.GetLastError(), err::kFileNotFound);

  OsHandle creator = b.createEvent(os, "QMR_EVT_INTERRUPT98");
  ASSERT_NE(creator, nullptr);
  // The open name is a prefix of the existing one; names must match as a whole, so this finds
  // nothing.
  EXPECT_EQ(os.OpenEvent(os::kEventAllAccess, 0, "QMR_EVT_INTERRUPT9"), nullptr);
  OsHandle h = os.OpenEvent(os::kEventAllAccess, 0, "QMR_EVT_INTERRUPT98");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(os.WaitForSingleObject(h, 0), os::kWaitTimeout);
  EXPECT_EQ(os.WaitForSingleObject(h, 20), os::kWaitTimeout);
  // Set through the creator's handle and observed through h: two handles, one event object.
  b.setEvent(os, creator);
  EXPECT_EQ(os.WaitForSingleObject(h, 0), os::kWaitObject0);
  EXPECT_EQ(os.WaitForSingleObject(h, 100), os::kWaitObject0);  // stays set
  EXPECT_EQ(os.ResetEvent(h), 1);
  EXPECT_EQ(os.WaitForSingleObject(h, 0), os::kWaitTimeout);

  EXPECT_EQ(os.CloseHandle(h), 1);
  EXPECT_EQ(os.CloseHandle(h), 0);
  EXPECT_EQ(os.GetLastError(), err::kInvalidHandle);
  EXPECT_EQ(os.WaitForSingleObject(nullptr, 100), os::kWaitFailed);
  EXPECT_EQ(os.GetLastError(), err::kInvalidHandle);
  EXPECT_EQ(os.ResetEvent(nullptr), 0);
  // h is already closed, so this drops the last handle and the name goes with it.
  b.closeEvent(os, creator);
  EXPECT_EQ(os.OpenEvent(os::kEventAllAccess, 0, "QMR_EVT_INTERRUPT98"), nullptr);
  EXPECT_EQ(os.GetLastError(), err::kFileNotFound);
}

TEST(BoundarySemantics, ADeviceNoDriverServesCannotBeOpened) {
  Backend b = MakeBackend();
  Os& os = *b.os;
  EXPECT_EQ(os.CreateFile("\\\\.\\QMRIO987", os::kGenericRead | os::kGenericWrite,
                          os::kFileShareRead | os::kFileShareWrite, os::kOpenExisting, 0),
            InvalidHandle());
  EXPECT_EQ(os.GetLastError(), err::kFileNotFound);
  EXPECT_EQ(os.CloseHandle(nullptr), 0);
  EXPECT_EQ(os.GetLastError(), err::kInvalidHandle);
}

TEST(BoundarySemantics, GlobalMemoryLocksAndFrees) {
  Backend b = MakeBackend();
  Os& os = *b.os;
  // A fixed block's handle is its address.
  OsHandle fixed = os.GlobalAlloc(os::kGmemShare | os::kGmemZeroInit, 520);
  ASSERT_NE(fixed, nullptr);
  auto* p = static_cast<uint8_t*>(os.GlobalLock(fixed));
  EXPECT_EQ(static_cast<void*>(p), fixed);
  int zeros = 0;
  for (int i = 0; i < 520; ++i) zeros += p[i] == 0;
  EXPECT_EQ(zeros, 520);
  // A fixed block keeps no lock count: unlocking it always succeeds.
  EXPECT_NE(os.GlobalUnlock(fixed), 0);
  EXPECT_NE(os.GlobalUnlock(fixed), 0);
  EXPECT_EQ(os.GlobalLock(fixed), p);
  EXPECT_EQ(os.GlobalFree(fixed), nullptr);

  OsHandle moveable = os.GlobalAlloc(os::kGmemMoveable | os::kGmemZeroInit, 64);
  ASSERT_NE(moveable, nullptr);
  void* q = os.GlobalLock(moveable);
  ASSERT_NE(q, nullptr);
  // The second lock brings the count to 2. The unlocks below then give nonzero (1 left), 0 with
  // kSuccess (just reached 0), and 0 with kErrNotLocked (nothing to unlock). A 0 result means
  // failure only together with the last error.
  EXPECT_EQ(os.GlobalLock(moveable), q);
  EXPECT_NE(os.GlobalUnlock(moveable), 0);
  EXPECT_EQ(os.GlobalUnlock(moveable), 0);
  EXPECT_EQ(os.GetLastError(), err::kSuccess);
  EXPECT_EQ(os.GlobalUnlock(moveable), 0);
  EXPECT_EQ(os.GetLastError(), kErrNotLocked);
  EXPECT_EQ(os.GlobalFree(moveable), nullptr);
}

TEST(BoundarySemantics, AnsiToUtf16CountsTheTerminatorAndRefusesShortBuffers) {
  Backend b = MakeBackend();
  Os& os = *b.os;
  char16_t out[30];
  // A length of -1 converts through the NUL: 21 characters plus the terminator make 22.
  EXPECT_EQ(os.MultiByteToWideChar(os::kCpAcp, 0, "QMR_EVT_INTERRUPT1234", -1, out, 30), 22);
  EXPECT_EQ(std::u16string(out), u"QMR_EVT_INTERRUPT1234");
  EXPECT_EQ(os.MultiByteToWideChar(os::kCpAcp, 0, "QMR", 3, out, 30), 3);  // no terminator
  EXPECT_EQ(os.MultiByteToWideChar(os::kCpAcp, 0, "QMR", -1, nullptr, 0), 4);
  // "QMR" with its terminator needs 4 units and only 3 are offered.
  EXPECT_EQ(os.MultiByteToWideChar(os::kCpAcp, 0, "QMR", -1, out, 3), 0);
  EXPECT_EQ(os.GetLastError(), kErrInsufficientBuffer);
}

}  // namespace
}  // namespace qmr::test
