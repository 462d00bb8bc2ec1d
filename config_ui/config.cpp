// The configuration dialog (template 100), the About box (template 101) and
// DeviceConfig, which runs the first.
//
// The dialog works on a BoardSettings record of its own in movable global
// memory, allocated at WM_INITDIALOG and locked until OK or Cancel ends the
// dialog. Its controls are reached only through lib.ui, its memory and the
// registry only through lib.os.
#include "config_ui/config.h"

#include <cstddef>
#include <cstdint>

#include "config_ui/resource_ids.h"
#include "config_ui/text_rules.h"
#include "dispatch/result_codes.h"

namespace qmr {
namespace {

// Which library the system's calls into the dialog procedures belong to. The
// system calls them with nothing but the window and the message, so the
// library that runs a dialog records itself here before it shows the dialog.
Library* g_dialogLibrary = nullptr;

intptr_t QMR_STDCALL ConfigDialogEntry(OsHandle dialog, uint32_t message, uintptr_t wParam,
                                       intptr_t lParam) {
  if (g_dialogLibrary == nullptr) return 0;
  return ConfigDialogProc(*g_dialogLibrary, dialog, message, wParam, lParam);
}

intptr_t QMR_STDCALL AboutDialogEntry(OsHandle dialog, uint32_t message, uintptr_t wParam,
                                      intptr_t lParam) {
  if (g_dialogLibrary == nullptr) return 0;
  return AboutDialogProc(*g_dialogLibrary, dialog, message, wParam, lParam);
}

constexpr intptr_t kTrue = 1;
constexpr intptr_t kFalse = 0;
constexpr intptr_t kCbErr = -1;
// The edits are read with room for 19 characters and the terminator.
constexpr uintptr_t kTextLimit = sizeof(DialogState::Text);

constexpr const char* kMessageCaption = "TRX-517 configuration";

constexpr int kFilterCheck[kChannelCount] = {IDC_FILTER0, IDC_FILTER1, IDC_FILTER2,
                                             IDC_FILTER3, IDC_FILTER4, IDC_FILTER5};
constexpr int kFilterEdit[kChannelCount] = {IDC_FREQ0, IDC_FREQ1, IDC_FREQ2,
                                            IDC_FREQ3, IDC_FREQ4, IDC_FREQ5};
constexpr int kFilterHz[kChannelCount] = {IDC_HZ0, IDC_HZ1, IDC_HZ2, IDC_HZ3, IDC_HZ4, IDC_HZ5};

constexpr const char* kInterruptItems[] = {"2", "3",  "4",  "5",  "6",  "7",  "8",
                                           "9", "10", "11", "12", "13", "14", "15"};

intptr_t Send(Library& lib, OsHandle dialog, int id, uint32_t message, uintptr_t wParam,
              intptr_t lParam) {
  return lib.ui->SendDlgItemMessage(dialog, id, message, wParam, lParam);
}

intptr_t SendText(Library& lib, OsHandle dialog, int id, uint32_t message, const char* text) {
  return Send(lib, dialog, id, message, 0, reinterpret_cast<intptr_t>(text));
}

void Enable(Library& lib, OsHandle dialog, int id, int enable) {
  lib.ui->EnableWindow(lib.ui->GetDlgItem(dialog, id), enable);
}

bool IsModified(Library& lib, OsHandle dialog, int id) {
  return Send(lib, dialog, id, ui::kEmGetModify, 0, 0) != 0;
}

// Reads an edit's text into the shared buffer (at most 19 characters); the
// number of characters read.
intptr_t ReadText(Library& lib, OsHandle dialog, int id) {
  DialogState& d = lib.Dialog;
  d.Text[0] = '\0';
  intptr_t n =
      Send(lib, dialog, id, ui::kWmGetText, kTextLimit, reinterpret_cast<intptr_t>(d.Text));
  d.Text[kTextLimit - 1] = '\0';
  return n;
}

void ReleaseRecord(Library& lib) {
  DialogState& d = lib.Dialog;
  if (d.RecordMemory != nullptr) {
    lib.os->GlobalUnlock(d.RecordMemory);
    lib.os->GlobalFree(d.RecordMemory);
  }
  d.RecordMemory = nullptr;
  d.Record = nullptr;
}

// Tells the user why the text of control `id` was refused and gives it the
// focus. The dialog stays open.
void Refuse(Library& lib, OsHandle dialog, int id, const char* why) {
  lib.ui->MessageBox(dialog, why, kMessageCaption, ui::kMbOk | ui::kMbIconExclamation);
  lib.ui->SetFocus(lib.ui->GetDlgItem(dialog, id));
}

intptr_t OnInitDialog(Library& lib, OsHandle dialog) {
  DialogState& d = lib.Dialog;
  // A dialog saves under the device number whose settings it shows.
  d.DeviceNumber = lib.CurrentDeviceNumber;
  ReleaseRecord(lib);
  d.RecordMemory =
      lib.os->GlobalAlloc(os::kGmemMoveable | os::kGmemZeroInit, sizeof(BoardSettings));
  if (d.RecordMemory != nullptr) {
    d.Record = static_cast<BoardSettings*>(lib.os->GlobalLock(d.RecordMemory));
    if (d.Record == nullptr) {
      lib.os->GlobalFree(d.RecordMemory);
      d.RecordMemory = nullptr;
    }
  }
  if (d.Record == nullptr) {
    lib.ui->EndDialog(dialog, -1);
    return kTrue;
  }
  BoardSettings& s = *d.Record;

  for (const char* item : kInterruptItems)
    SendText(lib, dialog, IDC_INTERRUPT, ui::kCbAddString, item);
  ReadBoardSettings(lib, s);

  FormatHex(s.BaseAddress, d.Text);
  SendText(lib, dialog, IDC_BASE_ADDRESS, ui::kEmReplaceSel, d.Text);
  FormatDecimal(s.Interrupt, d.Text);
  Send(lib, dialog, IDC_INTERRUPT, ui::kCbSelectString, static_cast<uintptr_t>(-1),
       reinterpret_cast<intptr_t>(d.Text));
  lib.ui->CheckRadioButton(dialog, IDC_EDGE_POSITIVE, IDC_EDGE_NEGATIVE,
                           s.CountEdge == 0 ? IDC_EDGE_POSITIVE : IDC_EDGE_NEGATIVE);
  Enable(lib, dialog, IDC_RANGE_NOTE, 1);
  Enable(lib, dialog, IDC_MAX_FREQ_LABEL, 1);

  for (int ch = 0; ch < kChannelCount; ++ch) {
    const int on = s.FilterEnable[ch] != 0 ? 1 : 0;
    Send(lib, dialog, kFilterCheck[ch], ui::kBmSetCheck, static_cast<uintptr_t>(on), 0);
    Enable(lib, dialog, kFilterEdit[ch], on);
    Enable(lib, dialog, kFilterHz[ch], on);
    if (on) {
      FormatDecimal(s.FilterFreq[ch], d.Text);
      SendText(lib, dialog, kFilterEdit[ch], ui::kEmReplaceSel, d.Text);
    }
  }
  return kTrue;
}

void ChannelStep(Library& lib, OsHandle dialog, int ch) {
  BoardSettings* s = lib.Dialog.Record;
  if (s == nullptr) return;
  if (Send(lib, dialog, kFilterCheck[ch], ui::kBmGetCheck, 0, 0) == 1) {
    s->FilterEnable[ch] = 1;
    Enable(lib, dialog, kFilterEdit[ch], 1);
    Enable(lib, dialog, kFilterHz[ch], 1);
    FormatDecimal(s->FilterFreq[ch], lib.Dialog.Text);
    SendText(lib, dialog, kFilterEdit[ch], ui::kWmSetText, lib.Dialog.Text);
  } else {
    s->FilterEnable[ch] = 0;
    Enable(lib, dialog, kFilterEdit[ch], 0);
    Enable(lib, dialog, kFilterHz[ch], 0);
  }
}

// Checks every text that OK would take back; false (after telling the user)
// when one of them is refused. Nothing is stored here.
bool CheckTexts(Library& lib, OsHandle dialog) {
  DialogState& d = lib.Dialog;
  if (IsModified(lib, dialog, IDC_BASE_ADDRESS)) {
    const intptr_t n = ReadText(lib, dialog, IDC_BASE_ADDRESS);
    if (n >= static_cast<intptr_t>(kTextLimit) - 1 || !IsBaseAddressText(d.Text)) {
      Refuse(lib, dialog, IDC_BASE_ADDRESS,
             "The base address must be a hexadecimal number from 0 to FFFF, written as 240, "
             "0x240 or 240H.");
      return false;
    }
  }
  for (int ch = 0; ch < kChannelCount; ++ch) {
    if (d.Record->FilterEnable[ch] != 1 || !IsModified(lib, dialog, kFilterEdit[ch])) continue;
    const intptr_t n = ReadText(lib, dialog, kFilterEdit[ch]);
    if (n >= static_cast<intptr_t>(kTextLimit) - 1 || !IsFilterFrequencyText(d.Text)) {
      char why[] =
          "The maximum input frequency of CH? must be a whole number of hertz from 0 to 1048575.";
      for (char& c : why) {
        if (c == '?') c = static_cast<char>('0' + ch);
      }
      Refuse(lib, dialog, kFilterEdit[ch], why);
      return false;
    }
  }
  return true;
}

intptr_t OnOk(Library& lib, OsHandle dialog) {
  DialogState& d = lib.Dialog;
  if (d.Record == nullptr) {
    lib.ui->EndDialog(dialog, 0);
    return kTrue;
  }
  if (!CheckTexts(lib, dialog)) return kTrue;
  BoardSettings& s = *d.Record;

  if (IsModified(lib, dialog, IDC_BASE_ADDRESS)) {
    ReadText(lib, dialog, IDC_BASE_ADDRESS);
    s.BaseAddress = static_cast<uint16_t>(ParseRadixText(BaseAddressDigits(d.Text), 16));
  }
  for (int ch = 0; ch < kChannelCount; ++ch) {
    if (s.FilterEnable[ch] == 1 && IsModified(lib, dialog, kFilterEdit[ch])) {
      ReadText(lib, dialog, kFilterEdit[ch]);
      s.FilterFreq[ch] = ParseDecimalText(d.Text);
    }
  }
  const intptr_t selection = Send(lib, dialog, IDC_INTERRUPT, ui::kCbGetCurSel, 0, 0);
  if (selection != kCbErr) s.Interrupt = static_cast<uint16_t>(selection + 2);
  s.CountEdge = lib.ui->IsDlgButtonChecked(dialog, IDC_EDGE_POSITIVE) != 0 ? 0 : 1;

  RegisterKernelService(lib);
  // A device opened while the dialog was shown has moved CurrentDeviceNumber.
  lib.CurrentDeviceNumber = d.DeviceNumber;
  WriteBoardSettings(lib, s);

  ReleaseRecord(lib);
  lib.ui->EndDialog(dialog, 0);
  return kTrue;
}

intptr_t OnCommand(Library& lib, OsHandle dialog, int id) {
  switch (id) {
    case IDC_OK:
      return OnOk(lib, dialog);
    case IDC_CANCEL:
      ReleaseRecord(lib);
      lib.ui->EndDialog(dialog, 0);
      return kTrue;
    case IDC_ABOUT:
      g_dialogLibrary = &lib;
      return lib.ui->DialogBoxParam(lib.ModuleInstance, kAboutDialogTemplate, dialog,
                                    AboutDialogEntry, 0) != 0
                 ? kTrue
                 : kFalse;
    case IDC_HELP:
      return lib.ui->WinHelp(dialog, "qm517.hlp", ui::kHelpIndex, 0) != 0 ? kTrue : kFalse;
    default:
      for (int ch = 0; ch < kChannelCount; ++ch) {
        if (id == kFilterCheck[ch]) ChannelStep(lib, dialog, ch);
      }
      return kTrue;
  }
}

}  // namespace

int32_t DeviceConfig(Library& lib, int32_t deviceNumber, uint32_t boardId, OsHandle parent) {
  lib.CurrentDeviceNumber = deviceNumber;
  lib.ConfiguredBoardId = boardId;
  if (boardId != kBoardTypeCode) return static_cast<int32_t>(ErrBoardMismatch);
  lib.Dialog.DeviceNumber = deviceNumber;
  g_dialogLibrary = &lib;
  return static_cast<int32_t>(lib.ui->DialogBoxParam(lib.ModuleInstance, kConfigDialogTemplate,
                                                     parent, ConfigDialogEntry, 0));
}

intptr_t ConfigDialogProc(Library& lib, OsHandle dialog, uint32_t message, uintptr_t wParam,
                          intptr_t /*lParam*/) {
  switch (message) {
    case ui::kWmInitDialog:
      return OnInitDialog(lib, dialog);
    case ui::kWmCommand:
      return OnCommand(lib, dialog, static_cast<int>(wParam & 0xFFFF));
    default:
      return kFalse;
  }
}

intptr_t AboutDialogProc(Library& lib, OsHandle dialog, uint32_t message, uintptr_t wParam,
                         intptr_t /*lParam*/) {
  switch (message) {
    case ui::kWmInitDialog:
      return kTrue;
    case ui::kWmCommand: {
      const uintptr_t id = wParam & 0xFFFF;
      if (id == IDC_OK || id == IDC_CANCEL) {
        lib.ui->EndDialog(dialog, 1);
        return kTrue;
      }
      return kFalse;
    }
    default:
      return kFalse;
  }
}

}  // namespace qmr
