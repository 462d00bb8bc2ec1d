// Reads the library's compiled resources: dialog templates and the version
// resource, from a .res file (native build) or from the module itself.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qmr_test {

struct DialogItem {
  uint32_t style;
  uint32_t exStyle;
  int x, y, w, h;
  int id;         // -1 for 0xFFFF
  int classAtom;  // 0x80 button, 0x81 edit, 0x82 static, 0x85 combo box; 0 when named
  std::string className;
  std::string text;
};

struct DialogTemplate {
  bool extended = false;
  uint32_t style = 0;
  uint32_t exStyle = 0;
  int x = 0, y = 0, w = 0, h = 0;
  std::string menu, windowClass, caption;
  int pointSize = 0;
  std::string font;
  std::vector<DialogItem> items;
};

// Parses a DLGTEMPLATE block; false when it is malformed.
bool ParseDialog(const uint8_t* data, size_t size, DialogTemplate* out);

struct VersionInfo {
  uint32_t signature = 0;
  uint32_t fileVersionMS = 0, fileVersionLS = 0;
  uint32_t productVersionMS = 0, productVersionLS = 0;
  uint32_t fileOS = 0, fileType = 0;
  // "040904b0/CompanyName" -> "Morvane"
  std::map<std::string, std::string> strings;
  std::vector<uint16_t> translation;
};

bool ParseVersion(const uint8_t* data, size_t size, VersionInfo* out);

struct Resource {
  int type;  // numeric types only
  int name;  // numeric names only
  uint16_t language;
  std::vector<uint8_t> data;
};

// The resources of a .res file, in file order.
bool ReadResFile(const std::string& path, std::vector<Resource>* out);

}  // namespace qmr_test
