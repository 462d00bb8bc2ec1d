/*
 * Runs modal dialogs without a screen: DialogBoxParam copies a template's controls into a Dialog
 * on its own stack, sends WM_INITDIALOG, runs the script for that template and cancels whatever is
 * still open. The script changes controls as a user would and calls the dialog procedure, which in
 * turn comes back through the DialogOs calls to read or change the same controls. Handles are
 * plain addresses of dialogs and controls, looked up in open_, so they resolve only while their
 * dialog is on that stack. Most DialogOs calls also leave a text line in calls_.
 */
#include "platform/sim/sim_dialog.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace qmr {
namespace {

using Kind = SimDialogOs::Kind;
using Control = SimDialogOs::Control;

constexpr intptr_t kCbErr = -1;
constexpr uint32_t kBnClicked = 0;
constexpr uint32_t kCbnSelChange = 1;

// Builds one template entry; the fields not passed here keep their defaults: unchecked, enabled,
// unmodified, no items and selection -1.
Control C(int id, Kind kind, const char* text, int x, int y, int w, int h, bool group,
          bool tabStop) {
  Control c{};
  c.id = id;
  c.kind = kind;
  c.text = text;
  c.group = group;
  c.tabStop = tabStop;
  c.x = x;
  c.y = y;
  c.w = w;
  c.h = h;
  return c;
}

// The templates of config_ui/qmr517.rc, control by control in template order.
const SimDialogOs::Template* Templates() {
  // Built once, on first use, and then shared; each dialog works on its own copy of the controls,
  // so nothing a script does carries over into the next dialog. The order of entries matters,
  // because groups and the first tab stop are found by position.
  static const SimDialogOs::Template templates[] = {
      {100,
       62,
       56,
       223,
       225,
       "Morvane TRX-517 6CH Counter Card ",
       {
           C(-1, Kind::GroupBox, "Base Address", 11, 6, 87, 28, true, false),
           C(1003, Kind::Edit, "", 28, 17, 31, 12, false, true),
           C(-1, Kind::Static, "Hex", 65, 20, 20, 8, true, false),
           C(1, Kind::PushButton, "OK", 7, 204, 46, 14, true, true),
           C(2, Kind::PushButton, "&Cancel", 61, 204, 46, 14, true, true),
           C(1001, Kind::PushButton, "&Help", 115, 204, 46, 14, true, true),
           C(1000, Kind::PushButton, "&About", 169, 204, 46, 14, true, true),
           C(-1, Kind::GroupBox, "Control External Clock", 109, 6, 102, 57, true, false),
           C(600, Kind::AutoRadio, "Count the Positive Edge", 114, 20, 90, 10, false, true),
           C(601, Kind::AutoRadio, "Count the Negative Edge", 114, 35, 94, 10, false, true),
           C(-1, Kind::GroupBox, "Digital Noise Filter Control", 11, 67, 200, 131, false, false),
           C(1002, Kind::AutoCheck, "Enable Filter", 38, 87, 55, 11, false, true),
           C(1005, Kind::Static, "(Its range is from 9 Hz to 280 KHz )", 95, 185, 115, 8, true,
             false),
           C(105, Kind::Edit, "", 104, 88, 45, 12, false, true),
           C(1004, Kind::Static, "Hz", 155, 90, 12, 8, true, false),
           C(1006, Kind::Static, "The maximum input frequency:", 94, 76, 102, 8, true, false),
           C(-1, Kind::GroupBox, "Interrupt Channel", 11, 35, 87, 29, true, false),
           C(1007, Kind::ComboBox, "", 29, 45, 48, 34, false, true),
           C(1008, Kind::AutoCheck, "Enable Filter", 38, 104, 55, 11, false, true),
           C(106, Kind::Edit, "", 104, 104, 45, 12, false, true),
           C(1009, Kind::Static, "Hz", 154, 105, 12, 8, true, false),
           C(1010, Kind::AutoCheck, "Enable Filter", 38, 120, 55, 11, false, true),
           C(107, Kind::Edit, "", 104, 120, 45, 12, false, true),
           C(1011, Kind::Static, "Hz", 155, 121, 12, 8, true, false),
           C(1012, Kind::AutoCheck, "Enable Filter", 38, 137, 55, 11, false, true),
           C(108, Kind::Edit, "", 104, 137, 45, 12, false, true),
           C(1013, Kind::Static, "Hz", 154, 138, 12, 8, true, false),
           C(1014, Kind::AutoCheck, "Enable Filter", 38, 154, 55, 11, false, true),
           C(109, Kind::Edit, "", 104, 154, 45, 12, false, true),
           C(1015, Kind::Static, "Hz", 155, 155, 12, 8, true, false),
           C(1016, Kind::AutoCheck, "Enable Filter", 38, 171, 55, 11, false, true),
           C(110, Kind::Edit, "", 104, 171, 45, 12, false, true),
           C(1017, Kind::Static, "Hz", 155, 172, 12, 8, true, false),
           C(1018, Kind::Static, "CH0", 19, 88, 13, 8, true, false),
           C(1019, Kind::Static, "CH1", 19, 105, 13, 8, true, false),
           C(1020, Kind::Static, "CH2", 19, 121, 13, 8, true, false),
           C(1021, Kind::Static, "CH3", 19, 139, 13, 8, true, false),
           C(1022, Kind::Static, "CH4", 20, 155, 13, 8, true, false),
           C(1023, Kind::Static, "CH5", 20, 173, 13, 8, true, false),
       }},
      {101,
       58,
       27,
       187,
       56,
       "About TRX-517 Driver",
       {
           C(101, Kind::Static, "Morvane Device Driver for TRX-517. Version 1.0", 5, 10, 181, 8,
             true, false),
           C(-1, Kind::Static, "Copyright (C) Morvane. All rights reserved.", 4, 21, 169, 8, true,
             false),
           C(1, Kind::PushButton, "&OK", 63, 34, 47, 14, false, true),
       }},
  };
  return templates;
}

bool IsButton(Kind k) {
  return k == Kind::PushButton || k == Kind::AutoRadio || k == Kind::AutoCheck;
}

// Only A to Z are folded, whatever the locale. An empty prefix matches every item, and an item
// shorter than the prefix does not match: "IRQ 5" begins with "irq", but "IR" does not.
bool StartsWithNoCase(const std::string& item, const char* prefix) {
  for (size_t i = 0; prefix[i] != '\0'; ++i) {
    if (i >= item.size()) return false;
    char a = item[i];
    char b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// Null is written without quotes, so the log tells a null pointer from the text "null".
std::string Quote(const char* text) {
  return text == nullptr ? "null" : "\"" + std::string(text) + "\"";
}

const char* MessageName(uint32_t message) {
  switch (message) {
    case ui::kWmSetText:
      return "WM_SETTEXT";
    case ui::kWmGetText:
      return "WM_GETTEXT";
    case ui::kEmGetModify:
      return "EM_GETMODIFY";
    case ui::kEmSetModify:
      return "EM_SETMODIFY";
    case ui::kEmReplaceSel:
      return "EM_REPLACESEL";
    case ui::kBmGetCheck:
      return "BM_GETCHECK";
    case ui::kBmSetCheck:
      return "BM_SETCHECK";
    case ui::kCbAddString:
      return "CB_ADDSTRING";
    case ui::kCbGetCurSel:
      return "CB_GETCURSEL";
    case ui::kCbSelectString:
      return "CB_SELECTSTRING";
    case ui::kCbSetCurSel:
      return "CB_SETCURSEL";
    default:
      return "message";
  }
}

}  // namespace

const SimDialogOs::Template* SimDialogOs::FindTemplate(int templateId) {
  const Template* t = Templates();
  // The bound is the number of entries in Templates() and has to grow with that table.
  for (int i = 0; i < 2; ++i) {
    if (t[i].id == templateId) return &t[i];
  }
  return nullptr;
}

SimDialogOs::SimDialogOs() = default;
SimDialogOs::~SimDialogOs() = default;

// --- Dialog: the user's side ---------------------------------------------------

SimDialogOs::Control* SimDialogOs::Dialog::Find(int id) {
  // Several controls can share the id -1, as the group boxes do; a search for it gives the first
  // in template order.
  for (Control& c : controls_) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

const SimDialogOs::Control& SimDialogOs::Dialog::At(int id) {
  Control* c = Find(id);
  // The result is a reference, so there is no null to hand back; naming the template and id on
  // stderr shows which lookup stopped the run.
  if (c == nullptr) {
    std::fprintf(stderr, "SimDialogOs: template %d has no control %d\n", templateId_, id);
    std::abort();
  }
  return *c;
}

bool SimDialogOs::Dialog::Type(int id, const std::string& text) {
  Control* c = Find(id);
  // An ended dialog takes no more input, so a script that carries on after closing it gets false
  // and leaves the recorded controls as they were.
  if (ended_ || c == nullptr || c->kind != Kind::Edit || !c->enabled) return false;
  c->text = text;
  // The flag is what EM_GETMODIFY reports, so the procedure can tell typed text from text it set
  // itself. Typing sends no notification to the procedure.
  c->modified = true;
  focus_ = c;
  return true;
}

bool SimDialogOs::Dialog::Click(int id) {
  Control* c = Find(id);
  if (ended_ || c == nullptr || !IsButton(c->kind) || !c->enabled) return false;
  if (c->kind == Kind::AutoCheck) {
    c->check = c->check == 1 ? 0 : 1;
  } else if (c->kind == Kind::AutoRadio) {
    // The group runs from the last control that starts a group up to the next one.
    size_t i = static_cast<size_t>(c - controls_.data());
    // For a click on 601 the walk goes back over 600 to the "Control External Clock" box, which
    // starts the group. The span then runs forward through check box 1002 and stops at static
    // 1005, the next group start.
    size_t first = i;
    while (first > 0 && !controls_[first].group) --first;
    for (size_t j = first; j < controls_.size(); ++j) {
      // The test skips the first control, since that one normally carries the group flag itself
      // and would end the loop at once.
      if (j > first && controls_[j].group) break;
      // Other kinds inside the span keep their state, so choosing a clock edge does not clear
      // check box 1002.
      if (controls_[j].kind == Kind::AutoRadio) controls_[j].check = 0;
    }
    c->check = 1;
  }
  focus_ = c;
  // The check state and focus are already updated, so a procedure that queries the button while
  // handling the click sees the new state. The low 16 bits of wParam carry the id and the high 16
  // the notification, and lParam is the control's handle.
  proc_(handle_, ui::kWmCommand, static_cast<uintptr_t>(id & 0xFFFF) | (kBnClicked << 16),
        reinterpret_cast<intptr_t>(c));
  return true;
}

bool SimDialogOs::Dialog::Pick(int id, int index) {
  Control* c = Find(id);
  if (ended_ || c == nullptr || c->kind != Kind::ComboBox || !c->enabled) return false;
  // An empty list refuses every index, so a combo box the procedure has not filled cannot be
  // picked from.
  if (index < 0 || index >= static_cast<int>(c->items.size())) return false;
  c->selection = index;
  focus_ = c;
  // The selection is stored first, so the handler reads the new one. For id 1007 wParam is (1 <<
  // 16) | 1007 = 66543.
  proc_(handle_, ui::kWmCommand, static_cast<uintptr_t>(id & 0xFFFF) | (kCbnSelChange << 16),
        reinterpret_cast<intptr_t>(c));
  return true;
}

intptr_t SimDialogOs::Dialog::Command(int id) {
  if (ended_) return 0;
  // No control is looked up, so the command arrives even when the id belongs to a disabled control
  // or to none; lParam is 0 because no control sent it.
  return proc_(handle_, ui::kWmCommand, static_cast<uintptr_t>(id & 0xFFFF), 0);
}

intptr_t SimDialogOs::Dialog::Deliver(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  if (ended_) return 0;
  return proc_(handle_, message, wParam, lParam);
}

int SimDialogOs::Dialog::FocusId() const {
  return focus_ == nullptr ? 0 : focus_->id;
}

// --- Setup and records -------------------------------------------------------

void SimDialogOs::SetScript(int templateId, Script script) {
  // Keeps one script per template: a second call for the same id replaces the first.
  for (auto& s : scripts_) {
    if (s.first == templateId) {
      s.second = std::move(script);
      return;
    }
  }
  scripts_.emplace_back(templateId, std::move(script));
}

// The pointer leads into last_, so copy the controls if they are needed after another dialog has
// closed: that may overwrite the entry or move the storage.
const std::vector<SimDialogOs::Control>* SimDialogOs::LastControls(int templateId) const {
  for (const auto& l : last_) {
    if (l.first == templateId) return &l.second;
  }
  return nullptr;
}

// Searches only dialogs that are being shown. A handle kept after DialogBoxParam returned finds
// nothing, and the calls built on this then return 0 or null.
SimDialogOs::Dialog* SimDialogOs::FindDialog(OsHandle handle) {
  for (Dialog* d : open_) {
    if (d->handle_ == handle) return d;
  }
  return nullptr;
}

SimDialogOs::Control* SimDialogOs::FindControl(OsHandle window, Dialog** dialog) {
  for (Dialog* d : open_) {
    for (Control& c : d->controls_) {
      // A window handle is the address of the control itself. That holds because controls_ is not
      // resized after the dialog has been opened.
      if (&c == window) {
        if (dialog != nullptr) *dialog = d;
        return &c;
      }
    }
  }
  return nullptr;
}

// --- DialogOs ------------------------------------------------------------------

intptr_t SimDialogOs::DialogBoxParam(OsHandle instance, int templateId, OsHandle parent,
                                     DialogProc proc, intptr_t initParam) {
  Log("DialogBoxParam " + std::to_string(templateId));
  const Template* t = FindTemplate(templateId);
  if (failDialogs_ > 0 || t == nullptr || proc == nullptr) {
    // A planned failure is used up by this call even if the template is unknown or the procedure
    // is null. Neither the procedure nor a script runs, but the attempt is still recorded with -1.
    if (failDialogs_ > 0) --failDialogs_;
    shown_.push_back({templateId, instance, parent, initParam, -1, false});
    return -1;
  }
  Dialog d;
  d.owner_ = this;
  d.templateId_ = templateId;
  d.handle_ = &d;
  d.parent_ = parent;
  d.proc_ = proc;
  d.controls_ = t->controls;
  // Must come before WM_INITDIALOG, because the procedure fills in its controls during that
  // message and its calls find the dialog through open_.
  open_.push_back(&d);

  // The first enabled tab stop in template order is offered as the initial focus: edit 1003 in
  // template 100, button 1 in template 101.
  Control* firstTab = nullptr;
  for (Control& c : d.controls_) {
    if (c.tabStop && c.enabled) {
      firstTab = &c;
      break;
    }
  }
  // As in Windows, a nonzero answer asks for the default focus. It is applied only if the
  // procedure has not already moved the focus with SetFocus.
  if (proc(d.handle_, ui::kWmInitDialog, reinterpret_cast<uintptr_t>(firstTab), initParam) != 0 &&
      d.focus_ == nullptr) {
    d.focus_ = firstTab;
  }
  // Stays true as well when the procedure ends the dialog during WM_INITDIALOG, in which case no
  // script runs.
  bool byScript = true;
  if (!d.ended_) {
    // A copy: the script may set scripts (of nested dialogs) while it runs.
    Script script;
    for (auto& s : scripts_) {
      if (s.first == templateId) script = s.second;
    }
    if (script) script(d);
  }
  if (!d.ended_) {
    byScript = false;
    // Cancelling goes through the procedure, so its own cancel handling runs and chooses the
    // result through EndDialog.
    d.Command(2);
  }
  if (!d.ended_) d.result_ = 0;  // a dialog that ignores Cancel is closed all the same

  // Dialogs opened from the procedure or script have returned and removed themselves by now, so
  // the last entry is this one. It has to go before d leaves scope, or open_ would keep a dangling
  // pointer.
  open_.pop_back();
  bool stored = false;
  // Keeps a single snapshot per template, overwritten each time; the controls are copied because d
  // is about to be destroyed.
  for (auto& l : last_) {
    if (l.first == templateId) {
      l.second = d.controls_;
      stored = true;
    }
  }
  if (!stored) last_.emplace_back(templateId, d.controls_);
  // Recorded on closing, so an About box opened from the configuration dialog appears before the
  // dialog that opened it.
  shown_.push_back({templateId, instance, parent, initParam, d.result_, byScript});
  return d.result_;
}

int SimDialogOs::EndDialog(OsHandle dialog, intptr_t result) {
  Log("EndDialog " + std::to_string(result));
  Dialog* d = FindDialog(dialog);
  if (d == nullptr || d->ended_) return 0;
  // Only marks the dialog. It stays in open_ until DialogBoxParam unwinds, so the procedure can
  // still read and change controls after this call. A second call returns 0 and the first result
  // stands.
  d->ended_ = true;
  d->result_ = result;
  return 1;
}

intptr_t SimDialogOs::SendDlgItemMessage(OsHandle dialog, int id, uint32_t message,
                                         uintptr_t wParam, intptr_t lParam) {
  Dialog* d = FindDialog(dialog);
  Control* c = d == nullptr ? nullptr : d->Find(id);
  std::string line = "SendDlgItemMessage " + std::to_string(id) + " " + MessageName(message);
  // For these messages lParam is a string to read. WM_GETTEXT is left out because its lParam is a
  // buffer still to be filled.
  if (message == ui::kWmSetText || message == ui::kEmReplaceSel || message == ui::kCbAddString ||
      message == ui::kCbSelectString) {
    line += " " + Quote(reinterpret_cast<const char*>(lParam));
  } else if (message == ui::kBmSetCheck || message == ui::kCbSetCurSel) {
    // The cast to a signed type makes a selection of -1 appear as -1 instead of a huge number.
    line += " " + std::to_string(static_cast<intptr_t>(wParam));
  }
  // Logged before the control is checked, so calls aimed at an unknown id or a closed dialog show
  // up too.
  Log(line);
  if (c == nullptr) return 0;
  return Message(*d, *c, message, wParam, lParam);
}

intptr_t SimDialogOs::Message(Dialog& /*d*/, Control& c, uint32_t message, uintptr_t wParam,
                              intptr_t lParam) {
  // Meaningful only for messages whose lParam is a pointer; the other cases do not touch it.
  const char* text = reinterpret_cast<const char*>(lParam);
  switch (message) {
    case ui::kWmSetText:
      c.text = text == nullptr ? "" : text;
      // Text set by the program does not count as an edit, so the flag falls back to false until
      // someone types or EM_REPLACESEL adds text.
      if (c.kind == Kind::Edit) c.modified = false;
      if (c.kind == Kind::ComboBox) return kCbErr;  // a drop-down list has no edit field
      return 1;
    case ui::kWmGetText: {
      if (wParam == 0 || text == nullptr) return 0;
      std::string shown = c.text;
      if (c.kind == Kind::ComboBox) {
        shown = c.selection >= 0 ? c.items[static_cast<size_t>(c.selection)] : "";
      }
      // wParam is the buffer size including the terminator, and zero was turned away above, so the
      // subtraction cannot wrap. With "280000" and a size of 4, "280" is copied and 3 returned.
      const size_t n = std::min(shown.size(), static_cast<size_t>(wParam - 1));
      char* out = reinterpret_cast<char*>(lParam);
      std::memcpy(out, shown.data(), n);
      out[n] = '\0';
      return static_cast<intptr_t>(n);
    }
    case ui::kEmGetModify:
      return c.kind == Kind::Edit && c.modified ? 1 : 0;
    case ui::kEmSetModify:
      if (c.kind == Kind::Edit) c.modified = wParam != 0;
      return 0;
    case ui::kEmReplaceSel:
      // The caret of an edit nobody has typed into is at the end, with nothing selected.
      if (c.kind != Kind::Edit) return 0;
      c.text += text == nullptr ? "" : text;
      c.modified = true;
      return 0;
    case ui::kBmGetCheck:
      return IsButton(c.kind) && c.kind != Kind::PushButton ? static_cast<intptr_t>(c.check) : 0;
    case ui::kBmSetCheck:
      if (c.kind == Kind::AutoCheck || c.kind == Kind::AutoRadio) {
        c.check = static_cast<uint32_t>(wParam);
      }
      return 0;
    case ui::kCbAddString:
      if (c.kind != Kind::ComboBox || text == nullptr) return kCbErr;
      c.items.emplace_back(text);
      // Items are kept in the order they were added, so the new one's index is the old count: 0
      // for the first.
      return static_cast<intptr_t>(c.items.size() - 1);
    case ui::kCbGetCurSel:
      return c.kind == Kind::ComboBox ? c.selection : 0;
    case ui::kCbSetCurSel: {
      if (c.kind != Kind::ComboBox) return 0;
      const intptr_t index = static_cast<intptr_t>(wParam);
      // Passing -1 is how a caller clears the selection; it returns kCbErr just as an index past
      // the end does.
      if (index < 0 || index >= static_cast<intptr_t>(c.items.size())) {
        c.selection = -1;
        return kCbErr;
      }
      c.selection = static_cast<int>(index);
      return index;
    }
    case ui::kCbSelectString: {
      // Searches from the item after `wParam` (-1: from the start) through the end
      // and around, for the first item that begins with the text, ignoring case.
      // When none does, the selection is left as it was.
      if (c.kind != Kind::ComboBox || text == nullptr) return kCbErr;
      const intptr_t count = static_cast<intptr_t>(c.items.size());
      // Without items the remainder below would divide by zero.
      if (count == 0) return kCbErr;
      intptr_t start = static_cast<intptr_t>(wParam);
      if (start < -1 || start >= count) start = -1;
      // With three items and start 1 the order is 2, 0, 1, so the start item is tried last; with
      // start -1 it is 0, 1, 2.
      for (intptr_t k = 1; k <= count; ++k) {
        const intptr_t i = (start + k) % count;
        if (StartsWithNoCase(c.items[static_cast<size_t>(i)], text)) {
          c.selection = static_cast<int>(i);
          return i;
        }
      }
      return kCbErr;
    }
    default:
      return 0;
  }
}

int SimDialogOs::CheckRadioButton(OsHandle dialog, int first, int last, int check) {
  Log("CheckRadioButton " + std::to_string(first) + " " + std::to_string(last) + " " +
      std::to_string(check));
  Dialog* d = FindDialog(dialog);
  if (d == nullptr) return 0;
  for (Control& c : d->controls_) {
    // Works by id range, not by group flags, and sends the procedure no WM_COMMAND, unlike a
    // click. With 600, 601 and 601, button 600 is cleared and 601 checked; a check id outside the
    // range clears them all.
    if (c.id >= first && c.id <= last && IsButton(c.kind)) c.check = c.id == check ? 1 : 0;
  }
  return 1;
}

uint32_t SimDialogOs::IsDlgButtonChecked(OsHandle dialog, int id) {
  Log("IsDlgButtonChecked " + std::to_string(id));
  Dialog* d = FindDialog(dialog);
  Control* c = d == nullptr ? nullptr : d->Find(id);
  // An unknown id or a control that is not a button reads as 0, the same as unchecked.
  return c != nullptr && IsButton(c->kind) ? c->check : 0;
}

OsHandle SimDialogOs::GetDlgItem(OsHandle dialog, int id) {
  Dialog* d = FindDialog(dialog);
  // The returned address is the handle that EnableWindow and SetFocus accept.
  return d == nullptr ? nullptr : d->Find(id);
}

int SimDialogOs::EnableWindow(OsHandle window, int enable) {
  Control* c = FindControl(window, nullptr);
  Log("EnableWindow " + (c == nullptr ? std::string("null") : std::to_string(c->id)) + " " +
      std::to_string(enable != 0 ? 1 : 0));
  if (c == nullptr) return 0;
  // The return value describes the state before the call: 1 if the control was disabled, 0 if it
  // was enabled or not found. While disabled, a control refuses Type, Click and Pick, but messages
  // from the procedure still change it.
  const int wasDisabled = c->enabled ? 0 : 1;
  c->enabled = enable != 0;
  return wasDisabled;
}

int SimDialogOs::WinHelp(OsHandle window, const char* file, uint32_t command, uintptr_t data) {
  Log("WinHelp " + Quote(file) + " " + std::to_string(command));
  Dialog* d = FindDialog(window);
  // Template id 0 stands for a window that is not an open dialog; a null file name is stored as an
  // empty string, and only the log line keeps the difference.
  winHelpCalls_.push_back(
      {d == nullptr ? 0 : d->templateId_, file == nullptr ? "" : file, command, data});
  return winHelpResult_;
}

int SimDialogOs::MessageBox(OsHandle window, const char* text, const char* caption, uint32_t type) {
  Log("MessageBox " + Quote(text));
  Dialog* d = FindDialog(window);
  messageBoxes_.push_back({d == nullptr ? 0 : d->templateId_, text == nullptr ? "" : text,
                           caption == nullptr ? "" : caption, type});
  // Nothing waits for the user: the box counts as answered with OK at once, whichever buttons type
  // asks for.
  return 1;  // IDOK
}

OsHandle SimDialogOs::SetFocus(OsHandle window) {
  Dialog* d = nullptr;
  Control* c = FindControl(window, &d);
  Log("SetFocus " + (c == nullptr ? std::string("null") : std::to_string(c->id)));
  if (c == nullptr) return nullptr;
  // Each dialog keeps its own focus, so the control returned is the one last focused in that same
  // dialog, or null if there was none.
  Control* previous = d->focus_;
  d->focus_ = c;
  return previous;
}

}  // namespace qmr
