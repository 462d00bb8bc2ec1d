// The dialog templates and the version resource as compiled into the library,
// control by control against the layout the dialogs are designed with. The
// headless dialog's own copy of the templates is held to the same table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/sim/sim_dialog.h"
#include "resource_image.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

using qmr::SimDialogOs;
using qmr_test::DialogTemplate;
using qmr_test::Resource;
using Kind = SimDialogOs::Kind;

// These bits and those from KindStyle are OR-ed together in ExpectTemplate to rebuild a control's
// whole style word, so an extra or missing bit in the compiled template fails the comparison.
constexpr uint32_t kChildVisible = 0x50000000;  // WS_CHILD | WS_VISIBLE
constexpr uint32_t kGroup = 0x00020000;         // WS_GROUP
constexpr uint32_t kTab = 0x00010000;           // WS_TABSTOP
constexpr uint32_t kBorder = 0x00800000;        // WS_BORDER
constexpr uint32_t kVScroll = 0x00200000;       // WS_VSCROLL

// One expected control, at the index it has in the template. An id of -1 is expected back as -1
// from both the parser and the headless copy. A null text means the wording is not compared. x, y,
// w and h are dialog units, and group and tab stand for WS_GROUP and WS_TABSTOP.
struct Expected {
  int id;
  Kind kind;
  const char* text;
  int x, y, w, h;
  bool group, tab;
};

// Class atom and the control's own style bits of each kind.
int Atom(Kind k) {
  switch (k) {
    case Kind::Edit:
      return 0x81;
    case Kind::Static:
      return 0x82;
    case Kind::ComboBox:
      return 0x85;
    default:
      // Push buttons, group boxes, check boxes and radio buttons all belong to the Button class,
      // so the atom alone cannot tell them apart. KindStyle supplies the low style bits that do.
      return 0x80;
  }
}
uint32_t KindStyle(Kind k) {
  switch (k) {
    case Kind::GroupBox:
      return 0x7;  // BS_GROUPBOX
    case Kind::AutoCheck:
      return 0x3;  // BS_AUTOCHECKBOX
    case Kind::AutoRadio:
      return 0x9;  // BS_AUTORADIOBUTTON
    case Kind::ComboBox:
      // The low bits mean something only together with the class: 0x3 on a combo box is a
      // drop-down list, while the same 0x3 on a button is an automatic check box.
      return 0x3 | kVScroll;  // CBS_DROPDOWNLIST, not sorted
    case Kind::Edit:
      return kBorder;  // ES_LEFT, single line, no filter
    default:
      return 0;  // BS_PUSHBUTTON (not default), SS_LEFT
  }
}

// Row order is part of the check, because both comparisons pair row i with control i, and Windows
// takes tab order and grouping from template order. Radio buttons 600 and 601 carry no group flag
// and follow a group box that does, so they share one group and exclude each other. Moving a row
// or setting a group flag between them would change that.
const std::vector<Expected> kConfig = {
    {-1, Kind::GroupBox, "Base Address", 11, 6, 87, 28, true, false},
    {1003, Kind::Edit, "", 28, 17, 31, 12, false, true},
    {-1, Kind::Static, "Hex", 65, 20, 20, 8, true, false},
    {1, Kind::PushButton, "OK", 7, 204, 46, 14, true, true},
    {2, Kind::PushButton, "&Cancel", 61, 204, 46, 14, true, true},
    {1001, Kind::PushButton, "&Help", 115, 204, 46, 14, true, true},
    {1000, Kind::PushButton, "&About", 169, 204, 46, 14, true, true},
    {-1, Kind::GroupBox, "Control External Clock", 109, 6, 102, 57, true, false},
    {600, Kind::AutoRadio, "Count the Positive Edge", 114, 20, 90, 10, false, true},
    {601, Kind::AutoRadio, "Count the Negative Edge", 114, 35, 94, 10, false, true},
    {-1, Kind::GroupBox, "Digital Noise Filter Control", 11, 67, 200, 131, false, false},
    {1002, Kind::AutoCheck, "Enable Filter", 38, 87, 55, 11, false, true},
    {1005, Kind::Static, "(Its range is from 9 Hz to 280 KHz )", 95, 185, 115, 8, true, false},
    {105, Kind::Edit, "", 104, 88, 45, 12, false, true},
    {1004, Kind::Static, "Hz", 155, 90, 12, 8, true, false},
    {1006, Kind::Static, "The maximum input frequency:", 94, 76, 102, 8, true, false},
    {-1, Kind::GroupBox, "Interrupt Channel", 11, 35, 87, 29, true, false},
    {1007, Kind::ComboBox, "", 29, 45, 48, 34, false, true},
    {1008, Kind::AutoCheck, "Enable Filter", 38, 104, 55, 11, false, true},
    {106, Kind::Edit, "", 104, 104, 45, 12, false, true},
    {1009, Kind::Static, "Hz", 154, 105, 12, 8, true, false},
    {1010, Kind::AutoCheck, "Enable Filter", 38, 120, 55, 11, false, true},
    {107, Kind::Edit, "", 104, 120, 45, 12, false, true},
    {1011, Kind::Static, "Hz", 155, 121, 12, 8, true, false},
    {1012, Kind::AutoCheck, "Enable Filter", 38, 137, 55, 11, false, true},
    {108, Kind::Edit, "", 104, 137, 45, 12, false, true},
    {1013, Kind::Static, "Hz", 154, 138, 12, 8, true, false},
    {1014, Kind::AutoCheck, "Enable Filter", 38, 154, 55, 11, false, true},
    {109, Kind::Edit, "", 104, 154, 45, 12, false, true},
    {1015, Kind::Static, "Hz", 155, 155, 12, 8, true, false},
    {1016, Kind::AutoCheck, "Enable Filter", 38, 171, 55, 11, false, true},
    {110, Kind::Edit, "", 104, 171, 45, 12, false, true},
    {1017, Kind::Static, "Hz", 155, 172, 12, 8, true, false},
    {1018, Kind::Static, "CH0", 19, 88, 13, 8, true, false},
    {1019, Kind::Static, "CH1", 19, 105, 13, 8, true, false},
    {1020, Kind::Static, "CH2", 19, 121, 13, 8, true, false},
    {1021, Kind::Static, "CH3", 19, 139, 13, 8, true, false},
    {1022, Kind::Static, "CH4", 20, 155, 13, 8, true, false},
    {1023, Kind::Static, "CH5", 20, 173, 13, 8, true, false},
};

// Row 1 has a null text, so ExpectTemplate checks its place and style but not its wording.
// AboutBoxIsTemplate101 then only requires that the text is not empty, which ties that test to
// this index.
const std::vector<Expected> kAbout = {
    {101, Kind::Static, "Morvane Device Driver for TRX-517. Version 1.0", 5, 10, 181, 8, true,
     false},
    {-1, Kind::Static, nullptr, 4, 21, 169, 8, true, false},  // the notice line, free wording
    {1, Kind::PushButton, "&OK", 63, 34, 47, 14, false, true},
};

// WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT
constexpr uint32_t kDialogStyle =
    0x80000000u | 0x10000000u | 0x00C00000u | 0x00080000u | 0x80u | 0x40u;

// Compares the dialog header first, then the controls one by one. Most checks are EXPECT, so one
// run reports all the differences in a template. Only the control count is an ASSERT, and it
// leaves this function alone: the calling test carries on after it.
void ExpectTemplate(const DialogTemplate& t, int x, int y, int w, int h, const char* caption,
                    const std::vector<Expected>& controls) {
  EXPECT_FALSE(t.extended);
  EXPECT_EQ(t.style, kDialogStyle);
  EXPECT_EQ(t.exStyle, 0u);
  EXPECT_EQ((std::vector<int>{t.x, t.y, t.w, t.h}), (std::vector<int>{x, y, w, h}));
  EXPECT_EQ(t.caption, caption);
  EXPECT_EQ(t.menu, "");
  EXPECT_EQ(t.windowClass, "");
  EXPECT_EQ(t.pointSize, 8);
  EXPECT_EQ(t.font, "Arial");
  // The loop indexes t.items by the position in controls, so the sizes have to agree before it
  // starts.
  ASSERT_EQ(t.items.size(), controls.size());
  for (size_t i = 0; i < controls.size(); ++i) {
    const Expected& e = controls[i];
    const qmr_test::DialogItem& item = t.items[i];
    // The index is traced along with the id because several rows share the id -1.
    SCOPED_TRACE("control " + std::to_string(i) + " id " + std::to_string(e.id));
    EXPECT_EQ(item.id, e.id);
    EXPECT_EQ(item.classAtom, Atom(e.kind));
    if (e.text != nullptr) {
      EXPECT_EQ(item.text, e.text);
    }
    EXPECT_EQ((std::vector<int>{item.x, item.y, item.w, item.h}),
              (std::vector<int>{e.x, e.y, e.w, e.h}));
    // For radio button 600 this gives 0x50000000 | 0x9 | 0x10000 = 0x50010009, and for combo box
    // 1007 it gives 0x50000000 | 0x200003 | 0x10000 = 0x50210003.
    const uint32_t style =
        kChildVisible | KindStyle(e.kind) | (e.group ? kGroup : 0) | (e.tab ? kTab : 0);
    EXPECT_EQ(item.style, style) << std::hex << item.style << " != " << style;
    EXPECT_EQ(item.exStyle, 0u);
  }
}

// The compiled resources: from the .res file the build makes of qmr517.rc, or
// on Windows from qmr517.dll itself.
class CompiledResources : public ::testing::Test {
 protected:
  // Runs before each test and fills resources_ anew. A fatal failure here makes GoogleTest skip
  // the test body, so the tests can rely on the image having been read.
  void SetUp() override {
#if defined(_WIN32)
    // Loading as a data file maps the DLL without running its entry point or resolving its
    // imports, so reading the resources starts nothing in the library.
    HMODULE dll = LoadLibraryExA(QMR_DLL_PATH, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(dll, nullptr) << QMR_DLL_PATH << " error " << GetLastError();
    // Type 5 is RT_DIALOG and 16 is RT_VERSION. All six pairs of type and name are tried, though
    // the tests need only 5/100, 5/101 and 16/1, so a pair that is not found is skipped rather
    // than reported.
    for (int type : {5, 16}) {
      for (int name : {1, 100, 101}) {
        HRSRC r = FindResourceExA(dll, MAKEINTRESOURCEA(type), MAKEINTRESOURCEA(name),
                                  MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
        if (r == nullptr) continue;
        const uint8_t* p = static_cast<const uint8_t*>(LockResource(LoadResource(dll, r)));
        // Copies the bytes out of the mapped module, so the parsers work on memory owned by the
        // fixture. 0x409 is the language requested above: sublanguage 1 shifted left by 10, plus
        // language 9.
        Resource res{type, name, 0x409, std::vector<uint8_t>(p, p + SizeofResource(dll, r))};
        resources_.push_back(res);
      }
    }
#else
    ASSERT_TRUE(qmr_test::ReadResFile(QMR_RES_FILE, &resources_)) << QMR_RES_FILE;
#endif
  }
  // Returns the first match, or null if there is none. The pointer goes into resources_ and holds
  // only while that vector is unchanged, which is the case once SetUp has finished.
  const Resource* Find(int type, int name) {
    for (const Resource& r : resources_) {
      if (r.type == type && r.name == name) return &r;
    }
    return nullptr;
  }
  std::vector<Resource> resources_;
};

TEST_F(CompiledResources, ConfigurationDialogIsTemplate100) {
  const Resource* r = Find(5, 100);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->language, 0x409);
  DialogTemplate t;
  ASSERT_TRUE(qmr_test::ParseDialog(r->data.data(), r->data.size(), &t));
  // The caption ends in a blank, which is part of the comparison. The headless test below repeats
  // the same caption and numbers, so a layout change has to be made in both places.
  ExpectTemplate(t, 62, 56, 223, 225, "Morvane TRX-517 6CH Counter Card ", kConfig);
}

TEST_F(CompiledResources, AboutBoxIsTemplate101) {
  const Resource* r = Find(5, 101);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->language, 0x409);
  DialogTemplate t;
  ASSERT_TRUE(qmr_test::ParseDialog(r->data.data(), r->data.size(), &t));
  ExpectTemplate(t, 58, 27, 187, 56, "About TRX-517 Driver", kAbout);
  // Needed although ExpectTemplate checks the count too: its ASSERT returns only from the helper,
  // and items[1] is read next.
  ASSERT_EQ(t.items.size(), 3u);
  EXPECT_FALSE(t.items[1].text.empty());
}

#if !defined(_WIN32)
// Order and duplicates show only when the .res file is read from start to end. The Windows branch
// of SetUp looks resources up by name in an order of its own, so this test is left out there.
TEST_F(CompiledResources, TemplatesComeInOrderAndOnlyOnce) {
  std::vector<int> dialogs;
  for (const Resource& r : resources_) {
    if (r.type == 5) dialogs.push_back(r.name);
  }
  EXPECT_EQ(dialogs, (std::vector<int>{100, 101}));
}
#endif

TEST_F(CompiledResources, VersionResource) {
  const Resource* r = Find(16, 1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->language, 0x409);
  qmr_test::VersionInfo v;
  ASSERT_TRUE(qmr_test::ParseVersion(r->data.data(), r->data.size(), &v));
  EXPECT_EQ(v.signature, 0xFEEF04BDu);
  // Each word holds two version parts: 0x00010005 is 1 and 5, 0x00070001 is 7 and 1. Together they
  // must agree with the "1, 5, 7, 1" strings checked below.
  EXPECT_EQ(v.fileVersionMS, 0x00010005u);
  EXPECT_EQ(v.fileVersionLS, 0x00070001u);
  EXPECT_EQ(v.productVersionMS, 0x00010005u);
  EXPECT_EQ(v.productVersionLS, 0x00070001u);
  EXPECT_EQ(v.fileOS, 0x00040004u);  // VOS_NT_WINDOWS32
  EXPECT_EQ(v.fileType, 2u);         // VFT_DLL
  // Language 0x0409 and code page 0x04b0 (1200, Unicode), written one after the other as hex, give
  // the string table name 040904b0 that prefixes the keys below.
  EXPECT_EQ(v.translation, (std::vector<uint16_t>{0x0409, 0x04b0}));
  for (const char* key :
       {"CompanyName", "FileDescription", "InternalName", "ProductName", "LegalCopyright"}) {
    // The count is checked before operator[] is used, because operator[] would insert a missing
    // key and so hide that it was absent.
    ASSERT_TRUE(v.strings.count(std::string("040904b0/") + key)) << key;
    EXPECT_FALSE(v.strings[std::string("040904b0/") + key].empty()) << key;
  }
  EXPECT_EQ(v.strings["040904b0/CompanyName"], "Morvane");
  EXPECT_EQ(v.strings["040904b0/FileVersion"], "1, 5, 7, 1");
  EXPECT_EQ(v.strings["040904b0/ProductVersion"], "1, 5, 7, 1");
  for (const char* key :
       {"Comments", "LegalTrademarks", "OriginalFilename", "PrivateBuild", "SpecialBuild"}) {
    ASSERT_TRUE(v.strings.count(std::string("040904b0/") + key)) << key;
    EXPECT_EQ(v.strings[std::string("040904b0/") + key], "") << key;
  }
  // rfind with start position 0 is a prefix test, so this rejects strings from a second language
  // table.
  for (const auto& [key, value] : v.strings) EXPECT_EQ(key.rfind("040904b0/", 0), 0u) << key;
}

// The headless dialog builds the same controls the real one does.
TEST(HeadlessTemplates, MatchTheCompiledLayout) {
  struct Case {
    int id;
    int x, y, w, h;
    const char* caption;
    const std::vector<Expected>* controls;
  };
  // Both dialogs go through the same loop, against the tables that the compiled templates are held
  // to.
  for (const Case& c : {Case{100, 62, 56, 223, 225, "Morvane TRX-517 6CH Counter Card ", &kConfig},
                        Case{101, 58, 27, 187, 56, "About TRX-517 Driver", &kAbout}}) {
    SCOPED_TRACE(c.id);
    const SimDialogOs::Template* t = SimDialogOs::FindTemplate(c.id);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ((std::vector<int>{t->x, t->y, t->w, t->h}), (std::vector<int>{c.x, c.y, c.w, c.h}));
    EXPECT_STREQ(t->caption, c.caption);
    ASSERT_EQ(t->controls.size(), c.controls->size());
    for (size_t i = 0; i < t->controls.size(); ++i) {
      const Expected& e = (*c.controls)[i];
      const SimDialogOs::Control& s = t->controls[i];
      SCOPED_TRACE(i);
      EXPECT_EQ(s.id, e.id);
      // The headless copy stores the kind itself, so it is compared directly, without class atoms
      // or style words.
      EXPECT_EQ(s.kind, e.kind);
      if (e.text != nullptr) {
        EXPECT_EQ(s.text, e.text);
      }
      EXPECT_EQ((std::vector<int>{s.x, s.y, s.w, s.h}), (std::vector<int>{e.x, e.y, e.w, e.h}));
      // Group and tab stop are separate flags here, where the compiled template has them as bits
      // in the style.
      EXPECT_EQ(s.group, e.group);
      EXPECT_EQ(s.tabStop, e.tab);
    }
  }
}

}  // namespace
