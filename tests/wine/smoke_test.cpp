// The run's Wine prefix: a 32-bit Windows under Wine, fresh for the run.
#include <gtest/gtest.h>
#include <windows.h>

TEST(WinePrefix, RunsUnderThirtyTwoBitWine) {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  ASSERT_NE(ntdll, nullptr);
  // Wine's ntdll names itself; Windows' does not.
  EXPECT_NE(reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")), nullptr);
  BOOL wow64 = TRUE;
  ASSERT_TRUE(IsWow64Process(GetCurrentProcess(), &wow64));
  EXPECT_FALSE(wow64) << "the prefix is not a 32-bit one";
  char system[MAX_PATH] = {};
  ASSERT_GT(GetSystemDirectoryA(system, sizeof system), 0u);
  EXPECT_STRCASEEQ(system, "C:\\windows\\system32");
  EXPECT_EQ(GetFileAttributesA("C:\\windows\\syswow64"), INVALID_FILE_ATTRIBUTES);
}

TEST(WinePrefix, RegistryHasTheServicesBranch) {
  HKEY key = nullptr;
  ASSERT_EQ(
      RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services", 0, KEY_READ, &key),
      ERROR_SUCCESS);
  RegCloseKey(key);
}
