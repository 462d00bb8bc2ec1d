// The configuration dialog as a real window: the test loads qmr517.dll, calls
// DeviceConfig, and a second thread drives the dialog as a user would (types
// a base address, switches a filter on with a frequency, picks an interrupt
// line, presses OK), then the test reads what reached the registry. The same
// run saves screenshots of the dialog and of the About box (BMP, in
// QMR_ARTIFACT_DIR).
//
// Under Wine without a window manager the test runs itself a second time with
// Wine drawing the window frames itself (the X11 driver's Managed=N for this
// program), so the screenshots show the captions.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

namespace {

constexpr char kConfigCaption[] = "Morvane TRX-517 6CH Counter Card ";
constexpr char kAboutCaption[] = "About TRX-517 Driver";
constexpr int kDevice = 5;  // a device number no other Windows test uses
constexpr char kSettingsKey[] = "SYSTEM\\CurrentControlSet\\Services\\QMRIO\\Device005";
constexpr char kEntryKey[] = "SYSTEM\\CurrentControlSet\\Services\\QMRDAQ\\Device005";

using DeviceConfigFn = int32_t(WINAPI*)(int32_t, uint32_t, void*);

// It has no lock: the driving thread appends while the main thread is held in the modal call, and
// the main thread reads it after waiting for that thread.
std::vector<std::string> g_failures;  // from the driving thread

// Records a failure and carries on, so that one failed check does not leave the dialog open and
// the main thread blocked in it.
#define CHECK_UI(cond)                                                                   \
  do {                                                                                   \
    if (!(cond))                                                                         \
      g_failures.push_back(std::string(#cond) + " at line " + std::to_string(__LINE__)); \
  } while (0)

// Polls every 50 ms for a top-level window of the standard dialog class. Waiting for it to appear
// gives the visible window, or null on timeout; waiting for it to go gives null on success, or the
// window still there. Callers therefore compare with nullptr in both modes, with opposite meaning.
HWND WaitForWindow(const char* caption, bool appear, int ms = 15000) {
  for (int waited = 0; waited < ms; waited += 50) {
    HWND w = FindWindowA("#32770", caption);
    if (appear ? (w != nullptr && IsWindowVisible(w)) : w == nullptr) return w;
    Sleep(50);
  }
  return appear ? nullptr : FindWindowA("#32770", caption);
}

std::string ItemText(HWND dialog, int id) {
  char text[64] = {};
  GetDlgItemTextA(dialog, id, text, sizeof text);
  return text;
}

// Text set by a program does not mark an edit as modified the way keystrokes do, so the flag is
// set by hand, after the text.
void Type(HWND dialog, int id, const char* text) {
  SetDlgItemTextA(dialog, id, text);
  SendDlgItemMessageA(dialog, id, EM_SETMODIFY, TRUE, 0);
}

// Copies the window's screen area into a 24-bit BMP file.
bool SaveScreenshot(HWND window, const std::string& path) {
  // The pixels are copied from the screen, not asked of the window, so the frame and all child
  // controls must be painted first. The pause gives the drawing time to arrive there.
  RedrawWindow(window, nullptr, nullptr,
               RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN | RDW_FRAME);
  Sleep(400);
  RECT r;
  GetWindowRect(window, &r);
  const int cx = r.right - r.left;
  const int cy = r.bottom - r.top;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, cx, cy);
  HGDIOBJ old = SelectObject(memory, bitmap);
  const BOOL copied = BitBlt(memory, 0, 0, cx, cy, screen, r.left, r.top, SRCCOPY);
  // GetDIBits requires a bitmap that is not selected into a device context, so the old one goes
  // back in first.
  SelectObject(memory, old);
  BITMAPINFOHEADER info = {};
  info.biSize = sizeof info;
  info.biWidth = cx;
  info.biHeight = cy;
  info.biPlanes = 1;
  info.biBitCount = 24;
  info.biCompression = BI_RGB;
  // BMP rows are padded to a multiple of four bytes: a width of 301 needs 903 bytes and takes 904.
  const int stride = (cx * 3 + 3) & ~3;
  std::vector<char> bits(static_cast<size_t>(stride) * cy);
  GetDIBits(memory, bitmap, 0, cy, bits.data(), reinterpret_cast<BITMAPINFO*>(&info),
            DIB_RGB_COLORS);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  BITMAPFILEHEADER file = {};
  file.bfType = 0x4D42;
  // The pixels follow the two headers directly, 14 + 40 = 54 bytes into the file; a 24-bit image
  // has no colour table between.
  file.bfOffBits = sizeof file + sizeof info;
  file.bfSize = file.bfOffBits + static_cast<DWORD>(bits.size());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::fwrite(&file, sizeof file, 1, f);
  std::fwrite(&info, sizeof info, 1, f);
  std::fwrite(bits.data(), bits.size(), 1, f);
  std::fclose(f);
  return copied != 0;
}

// The type filter makes a value of another registry type fail just as an absent one does.
bool ReadDword(const char* key, const char* name, DWORD* value) {
  DWORD size = sizeof *value;
  return RegGetValueA(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_DWORD, nullptr, value, &size) ==
         ERROR_SUCCESS;
}

// "<missing>" also stands for a value that is not a string or does not fit the buffer.
std::string ReadText(const char* key, const char* name) {
  char text[128] = {};
  DWORD size = sizeof text;
  if (RegGetValueA(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ, nullptr, text, &size) !=
      ERROR_SUCCESS) {
    return "<missing>";
  }
  return text;
}

// Deleting a key that is not there merely fails, and the result is ignored, so this works before
// the first save as well as after it.
void DeleteDeviceKeys() {
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, kSettingsKey);
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, kEntryKey);
}

bool KeyExists(const char* path) {
  HKEY k;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

// The service keys OK registers. The run's prefix is shared with the other
// Windows tests: those the test made are removed again at its end.
constexpr const char* kServiceKeys[] = {
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\QMRIO",
    "SYSTEM\\CurrentControlSet\\Services\\QMRDAQ", "SYSTEM\\CurrentControlSet\\Services\\QMRIO"};

// Drives the dialog through the whole scenario; runs while DeviceConfig
// blocks the main thread.
DWORD WINAPI DriveAndSave(void*) {
  HWND dialog = WaitForWindow(kConfigCaption, true);
  CHECK_UI(dialog != nullptr);
  if (dialog == nullptr) return 1;
  // Input focus belongs to a thread, so the focus check below has to ask about the dialog's thread
  // and not this one.
  const DWORD dialogThread = GetWindowThreadProcessId(dialog, nullptr);

  // A device without settings shows the defaults.
  CHECK_UI(ItemText(dialog, 1003) == "240");
  CHECK_UI(SendDlgItemMessageA(dialog, 1007, CB_GETCURSEL, 0, 0) == 0);
  CHECK_UI(SendDlgItemMessageA(dialog, 1007, CB_GETCOUNT, 0, 0) == 14);
  CHECK_UI(IsDlgButtonChecked(dialog, 600) == BST_CHECKED);
  for (int id : {105, 106, 107, 108, 109, 110}) {
    CHECK_UI(!IsWindowEnabled(GetDlgItem(dialog, id)));
    CHECK_UI(ItemText(dialog, id).empty());
  }

  // A base address that is not a hexadecimal number is refused with a message;
  // the dialog stays open and the edit gets the focus.
  Type(dialog, 1003, "0x12G");
  // Posted, not sent: the click opens a modal message box, and a sent message would not return
  // until that box closed, which is this thread's own next job.
  PostMessageA(GetDlgItem(dialog, 1), BM_CLICK, 0, 0);
  HWND box = WaitForWindow("TRX-517 configuration", true);
  CHECK_UI(box != nullptr);
  if (box != nullptr) {
    PostMessageA(box, WM_COMMAND, IDOK, 0);
    CHECK_UI(WaitForWindow("TRX-517 configuration", false) == nullptr);
  }
  // The box is gone before the click's handler has finished; the pause lets it return and move the
  // focus.
  Sleep(200);
  CHECK_UI(IsWindow(dialog));
  GUITHREADINFO gui = {};
  gui.cbSize = sizeof gui;
  CHECK_UI(GetGUIThreadInfo(dialogThread, &gui) && gui.hwndFocus == GetDlgItem(dialog, 1003));

  // The user's settings.
  Type(dialog, 1003, "0x300");
  // A sent click returns once the dialog has handled it, so the enabled state and the "0" can be
  // checked at once.
  SendDlgItemMessageA(dialog, 1010, BM_CLICK, 0, 0);  // CH2's filter on
  CHECK_UI(IsWindowEnabled(GetDlgItem(dialog, 107)));
  CHECK_UI(IsWindowEnabled(GetDlgItem(dialog, 1011)));
  CHECK_UI(ItemText(dialog, 107) == "0");
  Type(dialog, 107, "5000");
  // CB_SETCURSEL takes a zero-based index and sends the dialog no selection notification.
  SendDlgItemMessageA(dialog, 1007, CB_SETCURSEL, 5, 0);  // "7"
  SendDlgItemMessageA(dialog, 601, BM_CLICK, 0, 0);
  CHECK_UI(IsDlgButtonChecked(dialog, 601) == BST_CHECKED);
  CHECK_UI(SaveScreenshot(dialog, QMR_ARTIFACT_DIR "/config-dialog.bmp"));

  // The About box, owned by the dialog.
  PostMessageA(dialog, WM_COMMAND, 1000, 0);
  // The command was posted for the same reason as the refused OK: the About box is modal and this
  // thread must still close it.
  HWND about = WaitForWindow(kAboutCaption, true);
  CHECK_UI(about != nullptr);
  if (about != nullptr) {
    CHECK_UI(GetWindow(about, GW_OWNER) == dialog);
    CHECK_UI(SaveScreenshot(about, QMR_ARTIFACT_DIR "/about-box.bmp"));
    PostMessageA(GetDlgItem(about, 1), BM_CLICK, 0, 0);
    CHECK_UI(WaitForWindow(kAboutCaption, false) == nullptr);
  }

  // This click can be sent, since valid input is expected to raise no box that would need this
  // thread to answer it.
  SendMessageA(GetDlgItem(dialog, 1), BM_CLICK, 0, 0);
  return 0;
}

// Runs after DriveAndSave and relies on what that saved. The address typed as "0x300" comes back
// as "300", without the prefix. The edits made here, another address and the filter switched off,
// must not survive the Cancel.
DWORD WINAPI TypeAndCancel(void*) {
  HWND dialog = WaitForWindow(kConfigCaption, true);
  CHECK_UI(dialog != nullptr);
  if (dialog == nullptr) return 1;
  CHECK_UI(ItemText(dialog, 1003) == "300");
  CHECK_UI(IsDlgButtonChecked(dialog, 1010) == BST_CHECKED);
  CHECK_UI(ItemText(dialog, 107) == "5000");
  CHECK_UI(IsDlgButtonChecked(dialog, 601) == BST_CHECKED);
  char selected[8] = {};
  SendDlgItemMessageA(dialog, 1007, WM_GETTEXT, sizeof selected,
                      reinterpret_cast<LPARAM>(selected));
  CHECK_UI(std::string(selected) == "7");
  Type(dialog, 1003, "280");
  SendDlgItemMessageA(dialog, 1010, BM_CLICK, 0, 0);
  SendMessageA(GetDlgItem(dialog, 2), BM_CLICK, 0, 0);
  return 0;
}

// Loads the DLL for each test and notes beforehand which service keys exist, so that TearDown
// removes just those that appeared during the test.
class RealDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    g_failures.clear();
    // This has to come before any DeviceConfig call, or a key made by the test would count as one
    // that was there already.
    for (size_t i = 0; i < std::size(kServiceKeys); ++i) hadKey_[i] = KeyExists(kServiceKeys[i]);
    dll_ = LoadLibraryA(QMR_DLL_PATH);
    ASSERT_NE(dll_, nullptr) << QMR_DLL_PATH << " error " << GetLastError();
    deviceConfig_ = reinterpret_cast<DeviceConfigFn>(
        reinterpret_cast<void*>(GetProcAddress(dll_, "DeviceConfig")));
    ASSERT_NE(deviceConfig_, nullptr);
  }
  void TearDown() override {
    if (dll_ != nullptr) FreeLibrary(dll_);
    for (size_t i = 0; i < std::size(kServiceKeys); ++i) {
      if (!hadKey_[i]) RegDeleteTreeA(HKEY_LOCAL_MACHINE, kServiceKeys[i]);
    }
  }
  bool hadKey_[std::size(kServiceKeys)] = {};
  // The driver thread starts first because DeviceConfig does not return while its dialog is open;
  // the driver polls until the window shows. Its recorded failures are turned into test failures
  // here, on the main thread, after a wait of at most 20 seconds.
  int32_t RunWith(LPTHREAD_START_ROUTINE driver) {
    HANDLE thread = CreateThread(nullptr, 0, driver, nullptr, 0, nullptr);
    const int32_t result = deviceConfig_(kDevice, 84, nullptr);
    WaitForSingleObject(thread, 20000);
    CloseHandle(thread);
    for (const std::string& f : g_failures) ADD_FAILURE() << f;
    return result;
  }
  HMODULE dll_ = nullptr;
  DeviceConfigFn deviceConfig_ = nullptr;
};

TEST_F(RealDialog, OkSavesWhatTheUserEnteredAndCancelDiscards) {
  DeleteDeviceKeys();
  // Cancel is expected to return 0 too, as the second run shows, so the result alone does not
  // prove a save; the registry checks do.
  ASSERT_EQ(RunWith(DriveAndSave), 0);

  DWORD v = 0;
  EXPECT_EQ(ReadText(kSettingsKey, "DeviceName"), "TRX-517 I/O=300H");
  EXPECT_EQ(ReadText(kSettingsKey, "DriverName"), "qmr517.dll");
  EXPECT_EQ(ReadText(kSettingsKey, "KernelKey"), "QMRIO");
  ASSERT_TRUE(ReadDword(kSettingsKey, "BaseAddress", &v));
  EXPECT_EQ(v, 0x300u);
  ASSERT_TRUE(ReadDword(kSettingsKey, "BoardID", &v));
  EXPECT_EQ(v, 84u);
  ASSERT_TRUE(ReadDword(kSettingsKey, "Interrupt", &v));
  EXPECT_EQ(v, 7u);
  ASSERT_TRUE(ReadDword(kSettingsKey, "CountEdge", &v));
  EXPECT_EQ(v, 1u);
  ASSERT_TRUE(ReadDword(kSettingsKey, "IoPortCount", &v));
  EXPECT_EQ(v, 32u);
  ASSERT_TRUE(ReadDword(kSettingsKey, "AllowConflicts", &v));
  EXPECT_EQ(v, 1u);
  for (int ch = 0; ch < 6; ++ch) {
    const std::string name = "Filter" + std::to_string(ch);
    ASSERT_TRUE(ReadDword(kSettingsKey, name.c_str(), &v)) << name;
    // A filter that is on is stored as 0x100000 plus its frequency, here 0x100000 + 5000 =
    // 0x101388; the channels left off hold 0.
    EXPECT_EQ(v, ch == 2 ? 0x100000u + 5000u : 0u) << name;
  }
  EXPECT_EQ(ReadText(kEntryKey, "DeviceName"), "TRX-517 I/O=300H");
  ASSERT_TRUE(ReadDword(kEntryKey, "BoardID", &v));
  EXPECT_EQ(v, 84u);
  HKEY k;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\QMRDAQ", 0,
                          KEY_READ, &k),
            ERROR_SUCCESS);
  RegCloseKey(k);

  // The dialog opens again with the saved settings; Cancel after edits keeps them.
  ASSERT_EQ(RunWith(TypeAndCancel), 0);
  // The second run typed 280 and switched the filter off, so the old values here show that nothing
  // was written.
  ASSERT_TRUE(ReadDword(kSettingsKey, "BaseAddress", &v));
  EXPECT_EQ(v, 0x300u);
  ASSERT_TRUE(ReadDword(kSettingsKey, "Filter2", &v));
  EXPECT_EQ(v, 0x100000u + 5000u);
  DeleteDeviceKeys();
}

// Posts the cancel command straight to the dialog, without going through the button.
DWORD WINAPI CheckDefaultsAndCancel(void*) {
  HWND dialog = WaitForWindow(kConfigCaption, true);
  CHECK_UI(dialog != nullptr);
  if (dialog == nullptr) return 1;
  CHECK_UI(ItemText(dialog, 1003) == "240");
  CHECK_UI(IsDlgButtonChecked(dialog, 600) == BST_CHECKED);
  PostMessageA(dialog, WM_COMMAND, IDCANCEL, 0);
  return 0;
}

DWORD WINAPI PressAboutOk(void*) {
  HWND about = WaitForWindow(kAboutCaption, true);
  CHECK_UI(about != nullptr);
  if (about == nullptr) return 1;
  PostMessageA(GetDlgItem(about, 1), BM_CLICK, 0, 0);
  return 0;
}

// A host that runs the templates itself with the exported dialog procedures.
TEST_F(RealDialog, ExportedProceduresRunTheTemplates) {
  // Leftover settings would replace the defaults that the driver checks, and would fail the
  // closing test that no key was made.
  DeleteDeviceKeys();
  const auto configProc =
      reinterpret_cast<DLGPROC>(reinterpret_cast<void*>(GetProcAddress(dll_, "ConfigDlgProc517")));
  const auto aboutProc =
      reinterpret_cast<DLGPROC>(reinterpret_cast<void*>(GetProcAddress(dll_, "AboutProc")));
  ASSERT_NE(configProc, nullptr);
  ASSERT_NE(aboutProc, nullptr);
  ASSERT_EQ(deviceConfig_(kDevice, 83, nullptr), 24);  // selects the device, shows nothing
  // The expected results are those of the two ways out: 0 for the cancelled configuration dialog,
  // 1 for OK in the About box. INT_PTR{} gives both tuples the same type, which the braced list
  // needs.
  for (auto [proc, id, driver, result] :
       {std::tuple{configProc, 100, &CheckDefaultsAndCancel, INT_PTR{0}},
        std::tuple{aboutProc, 101, &PressAboutOk, INT_PTR{1}}}) {
    SCOPED_TRACE(id);
    // Cleared for each round, so that the second does not report the first one's failures again.
    g_failures.clear();
    HANDLE thread = CreateThread(nullptr, 0, driver, nullptr, 0, nullptr);
    // The template comes from the loaded DLL and the call blocks until the dialog ends, so here
    // too the driver must already be running.
    EXPECT_EQ(DialogBoxParamA(dll_, MAKEINTRESOURCEA(id), nullptr, proc, 0), result);
    WaitForSingleObject(thread, 20000);
    CloseHandle(thread);
    for (const std::string& f : g_failures) ADD_FAILURE() << f;
  }
  EXPECT_FALSE(KeyExists(kSettingsKey));
}

// 83 in place of 84 makes DeviceConfig return 24 without blocking, so no driver thread is needed.
TEST_F(RealDialog, OtherBoardIdShowsNoDialog) {
  EXPECT_EQ(deviceConfig_(kDevice, 83, nullptr), 24);
  EXPECT_EQ(FindWindowA("#32770", kConfigCaption), nullptr);
}

// Runs the tests in a child process that has Wine draw the window frames.
int RunFramed(int argc, char** argv) {
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, sizeof self);
  const char* base = std::strrchr(self, '\\');
  // Wine's per-program settings are keyed by the bare file name, so the directory is cut off.
  base = base == nullptr ? self : base + 1;
  const std::string key = std::string("Software\\Wine\\AppDefaults\\") + base + "\\X11 Driver";
  HKEY k;
  // The setting must be in the registry before the child starts, since the driver reads it as the
  // process loads it; that is why a second process is used.
  if (RegCreateKeyExA(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                      nullptr) == ERROR_SUCCESS) {
    // The size of 2 counts the letter and its terminating zero.
    RegSetValueExA(k, "Managed", 0, REG_SZ, reinterpret_cast<const BYTE*>("N"), 2);
    RegCloseKey(k);
  }
  // The marker goes directly after the program name, where main looks for it, and the caller's
  // arguments follow in quotes: a.exe with x becomes "a.exe" --framed "x".
  std::string command = std::string("\"") + self + "\" --framed";
  for (int i = 1; i < argc; ++i) command += std::string(" \"") + argv[i] + "\"";
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi)) {
    std::fprintf(stderr, "cannot start %s: %lu\n", self, GetLastError());
    return 1;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  // Starts as a failure, so an exit code that cannot be read does not pass for success.
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

}  // namespace

int main(int argc, char** argv) {
  // The first process only starts the child and passes on its exit code; the marker stops the
  // child from starting another.
  if (argc < 2 || std::strcmp(argv[1], "--framed") != 0) return RunFramed(argc, argv);
  // Takes the marker out before GoogleTest parses the arguments: {a.exe, --framed, x} with argc 3
  // becomes {a.exe, x} with argc 2.
  argv[1] = argv[0];
  --argc;
  ++argv;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
