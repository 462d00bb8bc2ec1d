/*
 * Builds JSON objects by key and writes a value out as compact text. Dump starts an empty string
 * and DumpTo appends to it, calling itself for the items of arrays and objects, so the whole tree
 * goes into one buffer. Items are written in the order they were added.
 */
#include "panel/json.h"

#include <cmath>
#include <cstdio>

namespace panel {

// Adding a new key can move the stored items, so a reference returned earlier may not survive the
// next insertion.
Json& Json::operator[](const std::string& key) {
  kind_ = Kind::Object;
  for (auto& [k, v] : items_) {
    if (k == key) return v;
  }
  items_.push_back({key, Json()});
  return items_.back().second;
}

static void Quote(std::string& out, const std::string& s) {
  out += '"';
  // Unsigned, so UTF-8 bytes from 0x80 up do not compare as below 0x20 and pass through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void Json::DumpTo(std::string& out) const {
  switch (kind_) {
    case Kind::Null:
      out += "null";
      break;
    case Kind::Bool:
      out += bool_ ? "true" : "false";
      break;
    case Kind::Number: {
      // JSON has no way to write NaN or infinity.
      if (!std::isfinite(num_)) {
        out += "null";
      } else if (num_ == std::trunc(num_) && std::fabs(num_) < 1e15) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.0f", num_);
        out += buf;
      } else {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.9g", num_);
        out += buf;
      }
      break;
    }
    case Kind::String:
      Quote(out, str_);
      break;
    case Kind::Array: {
      out += '[';
      for (size_t i = 0; i < items_.size(); ++i) {
        if (i) out += ',';
        items_[i].second.DumpTo(out);
      }
      out += ']';
      break;
    }
    case Kind::Object: {
      out += '{';
      for (size_t i = 0; i < items_.size(); ++i) {
        if (i) out += ',';
        Quote(out, items_[i].first);
        out += ':';
        items_[i].second.DumpTo(out);
      }
      out += '}';
      break;
    }
  }
}

std::string Json::Dump() const {
  std::string out;
  DumpTo(out);
  return out;
}

}  // namespace panel
