// A headless dialog: DialogBoxParam builds the controls of the library's
// templates (100, the configuration dialog; 101, the About box) by id, sends
// WM_INITDIALOG and then runs the script a test supplies for that template,
// in which the test types into edits and clicks buttons as a user would.
// The dialog calls of the library act on these controls with the semantics of
// the Windows controls they stand for.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/os.h"

namespace qmr {

class SimDialogOs : public DialogOs {
 public:
  enum class Kind { GroupBox, Static, Edit, PushButton, AutoRadio, AutoCheck, ComboBox };

  struct Control {
    int id;
    Kind kind;
    std::string text;
    bool group;    // starts a group (WS_GROUP)
    bool tabStop;  // WS_TABSTOP
    int x, y, w, h;
    uint32_t check = 0;  // buttons: BST_UNCHECKED 0, BST_CHECKED 1
    bool enabled = true;
    bool modified = false;           // edits: EM_GETMODIFY
    std::vector<std::string> items;  // combo box
    int selection = -1;              // combo box: CB_GETCURSEL
  };

  // One template as the headless dialog builds it.
  struct Template {
    int id;
    int x, y, w, h;
    const char* caption;
    std::vector<Control> controls;
  };
  static const Template* FindTemplate(int templateId);

  // A dialog while it is shown. Scripts act on it as the user.
  class Dialog {
   public:
    int TemplateId() const { return templateId_; }
    OsHandle Handle() const { return handle_; }
    OsHandle Parent() const { return parent_; }
    bool Ended() const { return ended_; }

    // The first control with `id`; null when there is none.
    Control* Find(int id);
    const Control& At(int id);  // the control with `id`; aborts the test when none

    // Typing: replaces an enabled edit's text and marks it modified, as
    // selecting everything and typing does. False (nothing changes) when the
    // edit is disabled or not an edit.
    bool Type(int id, const std::string& text);
    // A mouse click on an enabled button: check boxes toggle, radio buttons
    // check themselves and clear the other radios of their group, then the
    // procedure receives WM_COMMAND (BN_CLICKED). False when the control is
    // disabled or not a button.
    bool Click(int id);
    // Picks a list item as the user does (CB_SETCURSEL and the notification).
    bool Pick(int id, int index);
    // WM_COMMAND with `id` as the user's keyboard would send it (Escape and the
    // system menu's Close send 2).
    intptr_t Command(int id);
    // Any message, as the system would deliver it to the procedure.
    intptr_t Deliver(uint32_t message, uintptr_t wParam, intptr_t lParam);
    // The id of the control that has the focus; 0 when none.
    int FocusId() const;

   private:
    friend class SimDialogOs;
    SimDialogOs* owner_ = nullptr;
    int templateId_ = 0;
    OsHandle handle_ = nullptr;
    OsHandle parent_ = nullptr;
    DialogProc proc_ = nullptr;
    std::vector<Control> controls_;
    Control* focus_ = nullptr;
    bool ended_ = false;
    intptr_t result_ = 0;
  };

  using Script = std::function<void(Dialog&)>;

  struct MessageBoxCall {
    int templateId;  // of the owning dialog, 0 when not a dialog of ours
    std::string text;
    std::string caption;
    uint32_t type;
  };
  struct WinHelpCall {
    int templateId;
    std::string file;
    uint32_t command;
    uintptr_t data;
  };
  struct Shown {
    int templateId;
    OsHandle instance;
    OsHandle parent;
    intptr_t initParam;
    intptr_t result;
    bool endedByScript;  // false when the script left it open and it was cancelled
  };

  SimDialogOs();
  ~SimDialogOs() override;

  // The script run while a dialog of `templateId` is shown. Without one, or
  // when the script leaves the dialog open, the dialog is closed with
  // WM_COMMAND 2, as from its system menu.
  void SetScript(int templateId, Script script);
  // DialogBoxParam fails with -1 (the dialog cannot be created) for the next
  // `count` dialogs.
  void FailDialogs(int count) { failDialogs_ = count; }
  void SetWinHelpResult(int result) { winHelpResult_ = result; }

  // What was shown, in order; message boxes and help calls.
  const std::vector<Shown>& ShownDialogs() const { return shown_; }
  const std::vector<MessageBoxCall>& MessageBoxes() const { return messageBoxes_; }
  const std::vector<WinHelpCall>& WinHelpCalls() const { return winHelpCalls_; }
  // Every dialog call the library made, one line each ("EnableWindow 105 0").
  const std::vector<std::string>& Calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }
  // The controls of the last dialog of `templateId` as they were when it ended.
  const std::vector<Control>* LastControls(int templateId) const;

  // --- DialogOs -------------------------------------------------------------
  intptr_t DialogBoxParam(OsHandle instance, int templateId, OsHandle parent, DialogProc proc,
                          intptr_t initParam) override;
  int EndDialog(OsHandle dialog, intptr_t result) override;
  intptr_t SendDlgItemMessage(OsHandle dialog, int id, uint32_t message, uintptr_t wParam,
                              intptr_t lParam) override;
  int CheckRadioButton(OsHandle dialog, int first, int last, int check) override;
  uint32_t IsDlgButtonChecked(OsHandle dialog, int id) override;
  OsHandle GetDlgItem(OsHandle dialog, int id) override;
  int EnableWindow(OsHandle window, int enable) override;
  int WinHelp(OsHandle window, const char* file, uint32_t command, uintptr_t data) override;
  int MessageBox(OsHandle window, const char* text, const char* caption, uint32_t type) override;
  OsHandle SetFocus(OsHandle window) override;

 private:
  Dialog* FindDialog(OsHandle handle);
  Control* FindControl(OsHandle window, Dialog** dialog);
  intptr_t Message(Dialog& d, Control& c, uint32_t message, uintptr_t wParam, intptr_t lParam);
  void Log(const std::string& line) { calls_.push_back(line); }

  std::vector<Dialog*> open_;  // the shown dialogs, innermost last
  std::vector<std::pair<int, Script>> scripts_;
  std::vector<std::pair<int, std::vector<Control>>> last_;
  std::vector<Shown> shown_;
  std::vector<MessageBoxCall> messageBoxes_;
  std::vector<WinHelpCall> winHelpCalls_;
  std::vector<std::string> calls_;
  int failDialogs_ = 0;
  int winHelpResult_ = 1;
};

}  // namespace qmr
