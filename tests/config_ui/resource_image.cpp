/*
 * Decodes dialog templates, version resources and .res files from raw little-endian bytes. The
 * parsers share Reader, a cursor whose ok flag turns false on a read past the end and stays false,
 * so they can read many fields and test it once. ReadResFile splits a file into resources, whose
 * data can then go to ParseDialog or ParseVersion. Output is filled as parsing proceeds, so after
 * a false result it may hold partial data.
 */
#include "resource_image.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace qmr_test {
namespace {

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  bool ok = true;

  uint16_t U16() {
    if (pos + 2 > size) {
      ok = false;
      return 0;
    }
    // Low byte first: 0x34 0x12 gives 0x1234.
    uint16_t v = static_cast<uint16_t>(data[pos] | (data[pos + 1] << 8));
    pos += 2;
    return v;
  }
  uint32_t U32() {
    // The low half needs its own statement, because the operands of | have no fixed evaluation
    // order.
    uint32_t lo = U16();
    return lo | (static_cast<uint32_t>(U16()) << 16);
  }
  // Rounds up to a multiple of 4 from the start of data, not from the memory address: 5 becomes 8,
  // and 8 stays.
  void Align4() { pos = (pos + 3) & ~static_cast<size_t>(3); }
  // A UTF-16 string of ASCII characters up to its NUL.
  std::string Text() {
    std::string s;
    for (uint16_t c = U16(); ok && c != 0; c = U16()) s += static_cast<char>(c < 128 ? c : '?');
    return s;
  }
  // sz_Or_Ord: a string, or 0xFFFF and an ordinal (returned in *ordinal).
  std::string TextOrOrdinal(int* ordinal) {
    *ordinal = 0;
    // Peeks before consuming, so that an ordinary string is still read from its first character.
    if (pos + 2 <= size && data[pos] == 0xFF && data[pos + 1] == 0xFF) {
      pos += 2;
      *ordinal = U16();
      return std::string();
    }
    return Text();
  }
};

// Reads one node and recurses into its children, passing down the slash-joined keys as path. The
// node must end within end, its parent's limit.
bool ParseVersionNode(Reader& r, size_t end, const std::string& path, VersionInfo* out) {
  const size_t start = r.pos;
  const uint16_t length = r.U16();
  const uint16_t valueLength = r.U16();
  const uint16_t type = r.U16();
  const std::string key = r.Text();
  r.Align4();
  const size_t nodeEnd = start + length;
  if (!r.ok || length < 6 || nodeEnd > end) return false;
  const std::string here = path.empty() ? key : path + "/" + key;
  // The fixed block is 52 bytes, of which the first 40 are read here; adding valueLength to r.pos
  // skips the rest.
  if (here == "VS_VERSION_INFO" && valueLength >= 52) {
    Reader v{r.data + r.pos, valueLength};
    out->signature = v.U32();
    v.U32();  // struct version
    out->fileVersionMS = v.U32();
    out->fileVersionLS = v.U32();
    out->productVersionMS = v.U32();
    out->productVersionLS = v.U32();
    v.U32();  // flags mask
    v.U32();  // flags
    out->fileOS = v.U32();
    out->fileType = v.U32();
    r.pos += valueLength;
  } else if (type == 1 && path.rfind("VS_VERSION_INFO/StringFileInfo/", 0) == 0) {
    // A string value: valueLength counts UTF-16 units, the NUL included.
    Reader v{r.data + r.pos, static_cast<size_t>(valueLength) * 2};
    std::string value = valueLength > 0 ? v.Text() : std::string();
    out->strings[here.substr(std::strlen("VS_VERSION_INFO/StringFileInfo/"))] = value;
    r.pos += static_cast<size_t>(valueLength) * 2;
  } else if (key == "Translation") {
    Reader v{r.data + r.pos, valueLength};
    for (uint16_t i = 0; i < valueLength / 2; ++i) out->translation.push_back(v.U16());
    r.pos += valueLength;
  } else {
    r.pos += valueLength;
  }
  r.Align4();
  while (r.ok && r.pos < nodeEnd) {
    if (!ParseVersionNode(r, nodeEnd, here, out)) return false;
    r.Align4();
  }
  // Aligning after the last child can pass nodeEnd, say from 90 to 92. Going back to the exact end
  // lets the caller do its own alignment.
  r.pos = nodeEnd;
  return r.ok;
}

}  // namespace

bool ParseDialog(const uint8_t* data, size_t size, DialogTemplate* out) {
  Reader r{data, size};
  // An extended template is only flagged; its other fields keep their defaults and the result is
  // still true.
  if (size >= 4 && data[0] == 1 && data[1] == 0 && data[2] == 0xFF && data[3] == 0xFF) {
    out->extended = true;
    return true;
  }
  out->style = r.U32();
  out->exStyle = r.U32();
  const uint16_t count = r.U16();
  out->x = static_cast<int16_t>(r.U16());
  out->y = static_cast<int16_t>(r.U16());
  out->w = static_cast<int16_t>(r.U16());
  out->h = static_cast<int16_t>(r.U16());
  int ordinal = 0;
  // An ordinal menu or class leaves the string empty, and its number is not kept.
  out->menu = r.TextOrOrdinal(&ordinal);
  out->windowClass = r.TextOrOrdinal(&ordinal);
  out->caption = r.Text();
  // Point size and font name are present only with this style bit; reading them without it would
  // shift the items that follow.
  if (out->style & 0x40) {  // DS_SETFONT
    out->pointSize = r.U16();
    out->font = r.Text();
  }
  for (uint16_t i = 0; i < count && r.ok; ++i) {
    // Each item starts on a 4-byte boundary, whatever length the strings before it had.
    r.Align4();
    DialogItem item{};
    item.style = r.U32();
    item.exStyle = r.U32();
    item.x = static_cast<int16_t>(r.U16());
    item.y = static_cast<int16_t>(r.U16());
    item.w = static_cast<int16_t>(r.U16());
    item.h = static_cast<int16_t>(r.U16());
    const uint16_t id = r.U16();
    item.id = id == 0xFFFF ? -1 : id;
    item.className = r.TextOrOrdinal(&item.classAtom);
    int textOrdinal = 0;
    item.text = r.TextOrOrdinal(&textOrdinal);
    r.pos += r.U16();  // creation data
    out->items.push_back(item);
  }
  return r.ok;
}

bool ParseVersion(const uint8_t* data, size_t size, VersionInfo* out) {
  Reader r{data, size};
  return ParseVersionNode(r, size, "", out);
}

bool ReadResFile(const std::string& path, std::vector<Resource>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // The extra parentheses keep this from being parsed as a function declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  Reader r{bytes.data(), bytes.size()};
  while (r.ok && r.pos + 32 <= bytes.size()) {
    const size_t start = r.pos;
    const uint32_t dataSize = r.U32();
    const uint32_t headerSize = r.U32();
    Resource res{};
    r.TextOrOrdinal(&res.type);
    r.TextOrOrdinal(&res.name);
    r.Align4();
    r.U32();  // data version
    r.U16();  // memory flags
    res.language = r.U16();
    // headerSize counts from the start of the entry, so the header fields not read here are
    // skipped.
    const size_t body = start + headerSize;
    if (body + dataSize > bytes.size()) return false;
    res.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(body),
                    bytes.begin() + static_cast<std::ptrdiff_t>(body + dataSize));
    // Drops entries without data, such as the empty one that opens a 32-bit .res file.
    if (dataSize > 0) out->push_back(std::move(res));
    // dataSize leaves out the padding: a body at 32 with 5 bytes ends at 37, and the next entry
    // starts at 40.
    r.pos = (body + dataSize + 3) & ~static_cast<size_t>(3);
  }
  return r.ok;
}

}  // namespace qmr_test
