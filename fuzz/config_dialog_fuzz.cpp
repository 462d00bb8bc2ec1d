// The configuration dialog's text rules in the dialog itself: any text typed
// into the base address edit and the filter frequency edits, any filter
// check boxes clicked, then OK, on the headless dialog.
//
// Input: byte 0 is a mask of filter check boxes to click; then texts separated
// by NUL bytes: the base address text (empty: the edit is left alone) and one
// per channel (typed only into edits that are enabled after the clicks).
// Checked at OK, besides the absence of any sanitizer report:
//   - OK saves exactly when every typed text follows its rule (a hexadecimal
//     number of at most FFFF with an optional 0x or H; a plain decimal number
//     of at most 1,048,575; both shorter than the 19 characters an edit is
//     read with); otherwise the dialog stays open, says why in a message box
//     and the registry is untouched;
//   - a save stores the typed numbers, the other settings as they were.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config_ui/config.h"
#include "config_ui/resource_ids.h"
#include "dispatch/library.h"
#include "platform/sim/sim_dialog.h"
#include "platform/sim/sim_os.h"
#include "tests/faults/card_device.h"

namespace {

constexpr int kCheck[6] = {IDC_FILTER0, IDC_FILTER1, IDC_FILTER2,
                           IDC_FILTER3, IDC_FILTER4, IDC_FILTER5};
constexpr int kEdit[6] = {IDC_FREQ0, IDC_FREQ1, IDC_FREQ2, IDC_FREQ3, IDC_FREQ4, IDC_FREQ5};
constexpr int kDevice = 4;
constexpr uint32_t kInitialFilters[6] = {0, 0x100000 + 1000, 0, 0, 0, 0};

[[noreturn]] void Fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "config dialog: %s (text \"%s\")\n", what, text.c_str());
  std::abort();
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The number a base address text stands for, or -1 when it is refused.
long BaseValue(const std::string& text) {
  if (text.size() >= 19) return -1;
  std::string d = text;
  if (d.size() >= 2 && d[0] == '0' && (d[1] == 'x' || d[1] == 'X')) {
    d = d.substr(2);
  } else if (!d.empty() && (d.back() == 'h' || d.back() == 'H')) {
    d.pop_back();
  }
  if (d.empty()) return -1;
  long v = 0;
  for (char c : d) {
    if (!IsHex(c)) return -1;
    v = v * 16 + std::strtol(std::string(1, c).c_str(), nullptr, 16);
    if (v > 0xFFFF) return -1;
  }
  return v;
}

long FilterValue(const std::string& text) {
  if (text.empty() || text.size() >= 19) return -1;
  long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
    if (v > 1048575) return -1;
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t clicks = data[0];
  std::vector<std::string> texts;
  std::string cur;
  for (size_t i = 1; i < size && texts.size() < 7; ++i) {
    if (data[i] == 0) {
      texts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  if (texts.size() < 7) texts.push_back(cur);
  texts.resize(7);

  qmr::SimOs sim;
  qmr::SimDialogOs dialogs;
  qmr::Library lib(sim, dialogs);
  qmr_evidence::WriteSettingsKey(sim, kDevice, qmr::kBoardTypeCode, 0x240, 5, 0, kInitialFilters);
  const std::string key = qmr_evidence::SettingsKey(kDevice);

  bool okPressed = false;
  bool accepted = true;
  long base = 0x240;
  uint32_t filters[6];
  for (int ch = 0; ch < 6; ++ch) filters[ch] = kInitialFilters[ch];
  dialogs.SetScript(IDD_CONFIG, [&](qmr::SimDialogOs::Dialog& d) {
    for (int ch = 0; ch < 6; ++ch) {
      if ((clicks >> ch) & 1) d.Click(kCheck[ch]);
    }
    if (!texts[0].empty()) {
      d.Type(IDC_BASE_ADDRESS, texts[0]);
      base = BaseValue(texts[0]);
      accepted = accepted && base >= 0;
    }
    for (int ch = 0; ch < 6; ++ch) {
      const bool on = d.At(kCheck[ch]).check == 1;
      if (!on) {
        filters[ch] &= 0xFFFFF;
        if (d.Type(kEdit[ch], "1")) Fail("an edit of a filter that is off takes text", "1");
        continue;
      }
      filters[ch] |= 0x100000;
      if (texts[1 + ch].empty()) continue;
      if (!d.Type(kEdit[ch], texts[1 + ch]))
        Fail("the edit of a filter that is on is disabled", "");
      const long v = FilterValue(texts[1 + ch]);
      accepted = accepted && v >= 0;
      if (v >= 0) filters[ch] = 0x100000 | static_cast<uint32_t>(v);
    }
    const std::string before = sim.Dump(key);
    const size_t boxes = dialogs.MessageBoxes().size();
    d.Command(IDC_OK);
    okPressed = true;
    if (d.Ended() != accepted) {
      Fail(accepted ? "OK refused texts that follow the rules" : "OK took a text against the rules",
           texts[0]);
    }
    if (!accepted) {
      if (dialogs.MessageBoxes().size() != boxes + 1) Fail("a refusal without a message", texts[0]);
      if (sim.Dump(key) != before) Fail("a refused OK changed the registry", texts[0]);
      d.Command(IDC_CANCEL);
    }
  });

  if (qmr::DeviceConfig(lib, kDevice, qmr::kBoardTypeCode, nullptr) != 0) {
    Fail("DeviceConfig did not answer 0", texts[0]);
  }
  if (!okPressed) Fail("the script did not run", "");
  if (accepted) {
    if (sim.GetDword(key, "BaseAddress") != static_cast<uint32_t>(base)) {
      Fail("the saved base address is not the typed one", texts[0]);
    }
    for (int ch = 0; ch < 6; ++ch) {
      if (sim.GetDword(key, "Filter" + std::to_string(ch)) != filters[ch]) {
        Fail("the saved filter is not the typed one", texts[1 + ch]);
      }
    }
    if (sim.GetDword(key, "Interrupt") != 5u || sim.GetDword(key, "CountEdge") != 0u) {
      Fail("a setting not touched changed", "");
    }
  } else if (sim.GetDword(key, "BaseAddress") != 0x240u) {
    Fail("a cancelled dialog changed the registry", texts[0]);
  }
  if (lib.Dialog.RecordMemory != nullptr || sim.LiveBlocks() != 0) {
    Fail("the dialog's working record outlives it", "");
  }
  if (sim.LiveKeyHandles() != 0) Fail("a registry key was left open", "");
  return 0;
}
