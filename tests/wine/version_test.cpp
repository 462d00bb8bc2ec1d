// The resources that qmr517.dll carries, read as Windows reads them: the
// version resource through the version API, the dialog templates by id.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

// A null module handle gives the path of the running program, so the library is looked for beside
// the test and not in the current directory. For C:\t\a.exe the part up to the last backslash,
// C:\t\, is kept and the DLL's name added.
std::string LibraryPath() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string s(path, n);
  return s.substr(0, s.find_last_of('\\') + 1) + "qmr517.dll";
}

// VerQueryValueA hands back pointers into data_, so they stay good only while the vector is
// neither resized nor destroyed.
class VersionResource : public ::testing::Test {
 protected:
  void SetUp() override {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(LibraryPath().c_str(), &ignored);
    ASSERT_GT(size, 0u) << "no version resource in " << LibraryPath() << ": error "
                        << GetLastError();
    data_.resize(size);
    ASSERT_TRUE(GetFileVersionInfoA(LibraryPath().c_str(), 0, size, data_.data()));
  }
  // The path names the table by language 0409 and code page 04b0. An absent string gives
  // "<missing>", which a caller can tell from one that is present but empty.
  std::string String(const char* name) {
    std::string sub = std::string("\\StringFileInfo\\040904b0\\") + name;
    char* text = nullptr;
    UINT len = 0;
    if (!VerQueryValueA(data_.data(), sub.c_str(), reinterpret_cast<void**>(&text), &len) ||
        !text) {
      return "<missing>";
    }
    return std::string(text);
  }
  std::vector<char> data_;
};

TEST_F(VersionResource, FileAndProductVersionAre1_5_7_1) {
  VS_FIXEDFILEINFO* info = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueA(data_.data(), "\\", reinterpret_cast<void**>(&info), &len));
  ASSERT_NE(info, nullptr);
  ASSERT_GE(len, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(info->dwSignature, 0xFEEF04BDu);
  // Each DWORD packs two parts, high word first: 0x00010005 is 1 and 5, 0x00070001 is 7 and 1.
  EXPECT_EQ(info->dwFileVersionMS, 0x00010005u);
  EXPECT_EQ(info->dwFileVersionLS, 0x00070001u);
  EXPECT_EQ(info->dwProductVersionMS, 0x00010005u);
  EXPECT_EQ(info->dwProductVersionLS, 0x00070001u);
  EXPECT_EQ(info->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
  EXPECT_EQ(info->dwFileType, static_cast<DWORD>(VFT_DLL));
  EXPECT_EQ(String("FileVersion"), "1, 5, 7, 1");
  EXPECT_EQ(String("ProductVersion"), "1, 5, 7, 1");
}

TEST_F(VersionResource, OneUsEnglishUnicodeStringTable) {
  WORD* translation = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueA(data_.data(), "\\VarFileInfo\\Translation",
                             reinterpret_cast<void**>(&translation), &len));
  // A translation is a pair of WORDs, so four bytes mean exactly one language, the one String()
  // has in its path.
  ASSERT_EQ(len, 4u);
  EXPECT_EQ(translation[0], 0x0409);
  EXPECT_EQ(translation[1], 0x04b0);
  for (const char* name :
       {"CompanyName", "FileDescription", "InternalName", "ProductName", "LegalCopyright"}) {
    EXPECT_NE(String(name), "<missing>") << name;
    EXPECT_NE(String(name), "") << name;
  }
}

TEST(Resources, DialogTemplates100And101InUsEnglish) {
  // Mapped as a data file, the DLL runs no entry point and loads no imports; finding resources
  // needs neither.
  HMODULE module = LoadLibraryExA(LibraryPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr) << "error " << GetLastError();
  for (int id : {100, 101}) {
    EXPECT_NE(FindResourceExA(module, MAKEINTRESOURCEA(5) /* RT_DIALOG */, MAKEINTRESOURCEA(id),
                              MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)),
              nullptr)
        << "dialog " << id;
  }
  FreeLibrary(module);
}

}  // namespace
