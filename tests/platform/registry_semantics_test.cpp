// The registry calls of the OS boundary, as the library relies on them. The
// same tests run against the sim backend and, built for Windows, against the
// real registry through Win32Os under Wine, so the sim is held to the real
// semantics: dispositions, the error codes 2, 5, 6, 234, 259 and 1018, the
// size rules of value queries and key enumeration, the enumeration order and
// the refusal to delete a key that has subkeys.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/platform/backend.h"

namespace qmr::test {
namespace {

// Holds the boundary's registry calls to fixed results for creation, value queries, enumeration,
// deletion, access rights and closed handles. The fixture gives each test an empty scratch key
// under the backend's root: SetUp clears leftovers and creates it, and TearDown closes the
// handles, deletes the tree and checks that it is gone. Tests reach keys through the Create and
// Open helpers, which record handles in opened_ so that they are closed before the deletion.
// Handles a test obtains from direct calls are its own to close.
constexpr const char* kScratch = "Software\\trx517-test";
constexpr uint32_t kKeyQueryValue = 0x0001;
constexpr uint32_t kKeySetValue = 0x0002;
constexpr int32_t kKeyDeleted = 1018;

// Deletes a key and everything below it with the boundary's own calls.
int32_t DeleteTree(Os& os, OsHandle parent, const std::string& name) {
  // Works depth first, because RegDeleteKey refuses a key that still has subkeys. A missing key
  // comes back as the error of the open.
  OsHandle key = nullptr;
  int32_t rc = os.RegOpenKeyEx(parent, name.c_str(), 0, os::kKeyAllAccess, &key);
  if (rc != err::kSuccess) return rc;
  for (;;) {
    char sub[256];
    // The size goes in as the buffer's capacity and comes back as the name's length, so it has to
    // be set again on every round.
    uint32_t size = sizeof sub;
    // Index 0 is asked for every time: deleting a subkey moves the next one into its place, and a
    // rising index would skip keys.
    rc = os.RegEnumKeyEx(key, 0, sub, &size);
    if (rc != err::kSuccess) break;
    rc = DeleteTree(os, key, sub);
    // A child that could not be deleted would turn up at index 0 again without end, so its error
    // stops the loop.
    if (rc != err::kSuccess) break;
  }
  os.RegCloseKey(key);
  // Only kNoMoreItems means that the key has been emptied; another code is the failure that ended
  // the loop, and the key is kept.
  if (rc != err::kNoMoreItems) return rc;
  return os.RegDeleteKey(parent, name.c_str());
}

// Owns the backend, the scratch key and the handles that the helpers record. A new handle stored
// in opened_ must not also be closed by the test, or TearDown would close it a second time.
class RegistrySemantics : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = MakeBackend();
    // Removes what an aborted run may have left in a real registry. The result is ignored because
    // normally there is no such key.
    DeleteTree(os(), backend_.root, kScratch);
    uint32_t disposition = 0;
    ASSERT_EQ(os().RegCreateKeyEx(backend_.root, kScratch, os::kRegOptionNonVolatile,
                                  os::kKeyAllAccess, &scratch_, &disposition),
              err::kSuccess);
    // Proves that the clean-up above worked; with an old key still present the tests would see
    // foreign subkeys and values.
    ASSERT_EQ(disposition, os::kRegCreatedNewKey);
  }
  void TearDown() override {
    // Handles go first and the tree after them. The results are not checked, since a test may have
    // deleted the key behind a handle.
    for (OsHandle h : opened_) os().RegCloseKey(h);
    os().RegCloseKey(scratch_);
    EXPECT_EQ(DeleteTree(os(), backend_.root, kScratch), err::kSuccess);
    OsHandle gone = nullptr;
    EXPECT_EQ(os().RegOpenKeyEx(backend_.root, kScratch, 0, os::kKeyRead, &gone),
              err::kFileNotFound);
  }

  Os& os() { return *backend_.os; }

  // Creates (or opens) a key below the scratch key; returns the disposition.
  uint32_t Create(const char* path, OsHandle* key = nullptr, uint32_t sam = os::kKeyAllAccess) {
    OsHandle h = nullptr;
    uint32_t disposition = 0;
    EXPECT_EQ(os().RegCreateKeyEx(scratch_, path, os::kRegOptionNonVolatile, sam, &h, &disposition),
              err::kSuccess)
        << path;
    // A caller that passes key gets an open handle, which TearDown closes; without key the handle
    // is closed here and only the created key remains.
    if (key != nullptr) {
      *key = h;
      opened_.push_back(h);
    } else {
      os().RegCloseKey(h);
    }
    return disposition;
  }

  // Fills *key with a non-null marker before the call, so that a null seen after a failed open
  // must have been written by RegOpenKeyEx itself. Only successful opens are recorded for closing.
  int32_t Open(const char* path, uint32_t sam, OsHandle* key) {
    *key = reinterpret_cast<OsHandle>(1);
    const int32_t rc = os().RegOpenKeyEx(scratch_, path, 0, sam, key);
    if (rc == err::kSuccess) opened_.push_back(*key);
    return rc;
  }

  int32_t SetDword(OsHandle key, const char* name, uint32_t value) {
    return os().RegSetValueEx(key, name, os::kRegDword, reinterpret_cast<const uint8_t*>(&value),
                              4);
  }

  Backend backend_;
  OsHandle scratch_ = nullptr;
  std::vector<OsHandle> opened_;
};

TEST_F(RegistrySemantics, CreateReportsWhetherTheKeyWasNewAndOpenFindsOnlyExistingKeys) {
  EXPECT_EQ(Create("QMRIO\\Device007"), os::kRegCreatedNewKey);  // with the key above it
  EXPECT_EQ(Create("QMRIO\\Device007"), os::kRegOpenedExistingKey);
  EXPECT_EQ(Create("qmrio\\DEVICE007"), os::kRegOpenedExistingKey);  // names ignore case
  // The first Create made this key on the way to Device007, so it already exists.
  EXPECT_EQ(Create("QMRIO"), os::kRegOpenedExistingKey);
  EXPECT_EQ(Create("QMRIO\\Device1234"), os::kRegCreatedNewKey);

  OsHandle key;
  EXPECT_EQ(Open("QMRIO\\Device007", os::kKeyRead, &key), err::kSuccess);
  EXPECT_NE(key, nullptr);
  EXPECT_EQ(Open("QMRIO\\Device008", os::kKeyRead, &key), err::kFileNotFound);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(Open("QMRDAQ\\Device007", os::kKeyRead, &key), err::kFileNotFound);

  // Relative to an opened key.
  OsHandle qmrio;
  ASSERT_EQ(Open("QMRIO", os::kKeyAllAccess, &qmrio), err::kSuccess);
  OsHandle sub = nullptr;
  uint32_t disposition = 0;
  ASSERT_EQ(os().RegCreateKeyEx(qmrio, "Device000", 0, os::kKeyAllAccess, &sub, &disposition),
            err::kSuccess);
  EXPECT_EQ(disposition, os::kRegCreatedNewKey);
  os().RegCloseKey(sub);
  // The key made relative to the qmrio handle is found by its path from the scratch key too: both
  // ways lead to the same tree.
  EXPECT_EQ(Open("QMRIO\\Device000", os::kKeyRead, &key), err::kSuccess);
}

TEST_F(RegistrySemantics, ValueQueriesReportSizesAndRefuseShortBuffers) {
  OsHandle key;
  Create("Device000", &key);
  ASSERT_EQ(SetDword(key, "BaseAddress", 0x240), err::kSuccess);
  const char text[] = "TRX-517 I/O=240H";
  ASSERT_EQ(os().RegSetValueEx(key, "DeviceName", os::kRegSz,
                               reinterpret_cast<const uint8_t*>(text), sizeof text),
            err::kSuccess);
  // A value may have no data at all; null with size 0 is accepted, and the table expects size 0
  // back.
  ASSERT_EQ(os().RegSetValueEx(key, "Empty", os::kRegBinary, nullptr, 0), err::kSuccess);

  struct Case {
    const char* name;
    uint32_t bufferSize;  // 0xFFFF: no data pointer (a size query)
    int32_t result;
    uint32_t type;
    uint32_t size;  // *size afterwards
  };
  // A query that is too short still reports the type and the full size: BaseAddress with 2 bytes
  // gives kMoreData and size 4, and DeviceName with 4 bytes gives 17, its 16 characters plus the
  // NUL.
  const Case cases[] = {
      {"BaseAddress", 0xFFFF, err::kSuccess, os::kRegDword, 4},
      {"BaseAddress", 4, err::kSuccess, os::kRegDword, 4},
      {"BaseAddress", 8, err::kSuccess, os::kRegDword, 4},
      {"BaseAddress", 2, err::kMoreData, os::kRegDword, 4},
      {"baseaddress", 4, err::kSuccess, os::kRegDword, 4},  // names ignore case
      {"DeviceName", 0xFFFF, err::kSuccess, os::kRegSz, sizeof text},
      {"DeviceName", 4, err::kMoreData, os::kRegSz, sizeof text},
      {"DeviceName", 64, err::kSuccess, os::kRegSz, sizeof text},
      {"Empty", 4, err::kSuccess, os::kRegBinary, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " buffer " + std::to_string(c.bufferSize));
    uint8_t data[64] = {};
    // Starts at a value that none of the cases expects, so a call that leaves the type unwritten
    // fails the check.
    uint32_t type = 0xEE;
    uint32_t size = c.bufferSize == 0xFFFF ? 0 : c.bufferSize;
    const int32_t rc =
        os().RegQueryValueEx(key, c.name, &type, c.bufferSize == 0xFFFF ? nullptr : data, &size);
    EXPECT_EQ(rc, c.result);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(size, c.size);
    // The data is compared only when a buffer was passed and the call succeeded.
    if (rc == err::kSuccess && c.bufferSize != 0xFFFF) {
      if (c.type == os::kRegDword) {
        uint32_t value;
        std::memcpy(&value, data, 4);
        EXPECT_EQ(value, 0x240u);
      } else if (c.type == os::kRegSz) {
        EXPECT_EQ(std::memcmp(data, text, sizeof text), 0);
      }
    }
  }

  // A missing value, with and without a type pointer.
  uint32_t temp = 0;
  uint32_t size = 4;
  EXPECT_EQ(os().RegQueryValueEx(key, "BoardID", nullptr, reinterpret_cast<uint8_t*>(&temp), &size),
            err::kFileNotFound);
  uint32_t type = 0;
  size = 4;
  EXPECT_EQ(os().RegQueryValueEx(key, "Filter0", &type, reinterpret_cast<uint8_t*>(&temp), &size),
            err::kFileNotFound);

  // Rewriting a value replaces its type and data.
  ASSERT_EQ(SetDword(key, "DeviceName", 7), err::kSuccess);
  // The size is input as well as output and must be restored to the buffer's capacity before each
  // query.
  size = 4;
  EXPECT_EQ(
      os().RegQueryValueEx(key, "DeviceName", &type, reinterpret_cast<uint8_t*>(&temp), &size),
      err::kSuccess);
  EXPECT_EQ(type, os::kRegDword);
  EXPECT_EQ(temp, 7u);
}

TEST_F(RegistrySemantics, EnumerationGoesInCaseInsensitiveOrderAndEndsWith259) {
  // Created out of order and in mixed case, so the sorted result below cannot come from the order
  // of creation.
  for (const char* name : {"beta", "Device1234", "Alpha", "Device007", "GAMMA", "device010"}) {
    Create((std::string("List\\") + name).c_str());
  }
  OsHandle list;
  ASSERT_EQ(Open("List", os::kKeyRead, &list), err::kSuccess);
  std::vector<std::string> names;
  uint32_t index = 0;
  for (;; ++index) {
    char name[32];
    uint32_t size = sizeof name;
    const int32_t rc = os().RegEnumKeyEx(list, index, name, &size);
    if (rc != err::kSuccess) {
      EXPECT_EQ(rc, err::kNoMoreItems);
      break;
    }
    // On success the size is the length without the NUL, although the capacity passed in has to
    // include it.
    EXPECT_EQ(size, std::strlen(name));
    names.push_back(name);
  }
  // A case-sensitive order would put "beta" after "GAMMA". Among the devices the seventh character
  // decides first: "Device007" and "device010" have '0' there and come before "Device1234" with
  // '1'.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "Device007", "device010",
                                             "Device1234", "GAMMA"}));
  char name[32];
  uint32_t size = sizeof name;
  EXPECT_EQ(os().RegEnumKeyEx(list, 100, name, &size), err::kNoMoreItems);

  // "Alpha" needs 6 characters with its NUL.
  size = 5;
  EXPECT_EQ(os().RegEnumKeyEx(list, 0, name, &size), err::kMoreData);
  // Unlike a value query, a short enumeration does not report the size needed: the 5 is the
  // capacity passed in. The 5 after the successful call below is the length of "Alpha".
  EXPECT_EQ(size, 5u);
  size = 6;
  EXPECT_EQ(os().RegEnumKeyEx(list, 0, name, &size), err::kSuccess);
  EXPECT_EQ(size, 5u);
  EXPECT_STREQ(name, "Alpha");
}

TEST_F(RegistrySemantics, DeleteRefusesKeysWithSubkeysAndMissingKeys) {
  Create("Tree\\Child\\Grandchild");
  OsHandle tree;
  ASSERT_EQ(Open("Tree", os::kKeyAllAccess, &tree), err::kSuccess);

  // Refused at both levels that have a subkey; the open further down shows that the refused
  // deletions removed nothing.
  EXPECT_EQ(os().RegDeleteKey(scratch_, "Tree"), err::kAccessDenied);
  EXPECT_EQ(os().RegDeleteKey(tree, "Child"), err::kAccessDenied);
  EXPECT_EQ(os().RegDeleteKey(tree, "Missing"), err::kFileNotFound);
  OsHandle key;
  EXPECT_EQ(Open("Tree\\Child\\Grandchild", os::kKeyRead, &key), err::kSuccess);

  // Leaves go, then their parents; a name ignores case.
  EXPECT_EQ(os().RegDeleteKey(tree, "child\\GRANDCHILD"), err::kSuccess);
  EXPECT_EQ(Open("Tree\\Child\\Grandchild", os::kKeyRead, &key), err::kFileNotFound);
  EXPECT_EQ(os().RegDeleteKey(tree, "Child"), err::kSuccess);
  EXPECT_EQ(os().RegDeleteKey(tree, "Child"), err::kFileNotFound);

  // A handle to a deleted key refuses further use.
  EXPECT_EQ(os().RegDeleteKey(scratch_, "Tree"), err::kSuccess);
  // tree is still an open handle although its key is gone. Its use must give kKeyDeleted, which
  // differs from the kInvalidHandle of a closed handle.
  uint32_t size = 4;
  uint32_t temp;
  EXPECT_EQ(os().RegQueryValueEx(tree, "x", nullptr, reinterpret_cast<uint8_t*>(&temp), &size),
            kKeyDeleted);
  EXPECT_EQ(SetDword(tree, "x", 1), kKeyDeleted);
}

TEST_F(RegistrySemantics, AccessRightsOfAHandleAreHonoured) {
  OsHandle full;
  Create("Rights\\Sub", &full);
  ASSERT_EQ(SetDword(full, "Value", 1), err::kSuccess);

  struct Case {
    // The rights asked for when opening, followed by the result expected from a query, a write and
    // an enumeration through that handle.
    uint32_t sam;
    int32_t query;
    int32_t set;
    int32_t enumerate;
  };
  // Sub has no subkeys, so kNoMoreItems in the last column means that enumeration was permitted; a
  // missing right shows as kAccessDenied instead. A handle with only kKeySetValue can write the
  // value but neither read it nor list subkeys.
  const Case cases[] = {
      {os::kKeyRead, err::kSuccess, err::kAccessDenied, err::kNoMoreItems},
      {kKeySetValue, err::kAccessDenied, err::kSuccess, err::kAccessDenied},
      {kKeyQueryValue, err::kSuccess, err::kAccessDenied, err::kAccessDenied},
      {os::kDelete | os::kKeyEnumerateSubKeys, err::kAccessDenied, err::kAccessDenied,
       err::kNoMoreItems},
      {os::kKeyAllAccess, err::kSuccess, err::kSuccess, err::kNoMoreItems},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("sam " + std::to_string(c.sam));
    OsHandle key;
    ASSERT_EQ(Open("Rights\\Sub", c.sam, &key), err::kSuccess);
    uint32_t temp;
    uint32_t size = 4;
    EXPECT_EQ(os().RegQueryValueEx(key, "Value", nullptr, reinterpret_cast<uint8_t*>(&temp), &size),
              c.query);
    // An allowed write changes the stored value to 2 for the later cases; these compare only
    // result codes, so their order does not matter.
    EXPECT_EQ(SetDword(key, "Value", 2), c.set);
    char name[16];
    size = sizeof name;
    EXPECT_EQ(os().RegEnumKeyEx(key, 0, name, &size), c.enumerate);
  }

  // Creating and deleting subkeys needs no right on the parent handle.
  OsHandle readOnly;
  ASSERT_EQ(Open("Rights", os::kKeyRead, &readOnly), err::kSuccess);
  OsHandle made = nullptr;
  uint32_t disposition = 0;
  ASSERT_EQ(os().RegCreateKeyEx(readOnly, "Made", 0, os::kKeyAllAccess, &made, &disposition),
            err::kSuccess);
  EXPECT_EQ(disposition, os::kRegCreatedNewKey);
  os().RegCloseKey(made);
  EXPECT_EQ(os().RegDeleteKey(readOnly, "Made"), err::kSuccess);
}

TEST_F(RegistrySemantics, ClosedHandlesAreRefusedWith6) {
  OsHandle key = nullptr;
  // The disposition pointer may be null. The handle is taken directly, not through Create, because
  // the test closes it itself and TearDown must not.
  ASSERT_EQ(os().RegCreateKeyEx(scratch_, "Closed", 0, os::kKeyAllAccess, &key, nullptr),
            err::kSuccess);
  ASSERT_EQ(os().RegCloseKey(key), err::kSuccess);
  EXPECT_EQ(os().RegCloseKey(key), err::kInvalidHandle);
  uint32_t temp;
  uint32_t size = 4;
  EXPECT_EQ(os().RegQueryValueEx(key, "x", nullptr, reinterpret_cast<uint8_t*>(&temp), &size),
            err::kInvalidHandle);
  EXPECT_EQ(SetDword(key, "x", 1), err::kInvalidHandle);
  OsHandle sub;
  // The subkey name is empty, so the refusal can only come from the closed parent handle.
  EXPECT_EQ(os().RegOpenKeyEx(key, "", 0, os::kKeyRead, &sub), err::kInvalidHandle);
  // Closing a predefined root is allowed and changes nothing.
  EXPECT_EQ(os().RegCloseKey(backend_.root), err::kSuccess);
  // The scratch handle still works after the root was closed.
  EXPECT_EQ(Open("Closed", os::kKeyRead, &sub), err::kSuccess);
}

}  // namespace
}  // namespace qmr::test
