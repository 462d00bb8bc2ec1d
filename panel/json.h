// A small ordered JSON value for the panel's --json output.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace panel {

// kind_ decides which of the value fields DumpTo reads; the others are ignored.
class Json {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Json() = default;
  Json(bool b) : kind_(Kind::Bool), bool_(b) {}
  Json(double d) : kind_(Kind::Number), num_(d) {}
  Json(int v) : kind_(Kind::Number), num_(v) {}
  Json(uint32_t v) : kind_(Kind::Number), num_(v) {}
  // A double holds integers exactly up to 2^53, so larger 64-bit values may be rounded.
  Json(int64_t v) : kind_(Kind::Number), num_(static_cast<double>(v)) {}
  Json(uint64_t v) : kind_(Kind::Number), num_(static_cast<double>(v)) {}
  // Without this overload a string literal would convert to bool, not to std::string.
  Json(const char* s) : kind_(Kind::String), str_(s) {}
  Json(std::string s) : kind_(Kind::String), str_(std::move(s)) {}
  static Json Array() {
    Json j;
    j.kind_ = Kind::Array;
    return j;
  }
  static Json Object() {
    Json j;
    j.kind_ = Kind::Object;
    return j;
  }

  // Object member (created when missing).
  Json& operator[](const std::string& key);
  // Makes the value an array whatever it was before; elements carry an empty key that DumpTo does
  // not write.
  void Push(Json v) {
    kind_ = Kind::Array;
    items_.push_back({"", std::move(v)});
  }
  bool Empty() const { return items_.empty(); }
  std::string Dump() const;

 private:
  void DumpTo(std::string& out) const;
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  double num_ = 0;
  std::string str_;
  // Array elements and object members share this list, in insertion order.
  std::vector<std::pair<std::string, Json>> items_;
};

}  // namespace panel
