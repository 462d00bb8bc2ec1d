// Command-line parsing and output for the panel: options, numbers, times, the
// failure type and the report that prints as text or as JSON.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "panel/json.h"

namespace panel {

// A failure that ends the command: a message, the exit status, and the JSON
// fields that go with it.
struct Failure {
  std::string message;
  int status = 1;
  Json detail;
};
[[noreturn]] void Fail(const std::string& message, int status = 1);
[[noreturn]] void Usage(const std::string& message);  // status 2

// Options that take a value; every other "--name" is a flag.
extern const std::set<std::string> kValueOptions;

class Args {
 public:
  explicit Args(const std::vector<std::string>& argv);
  const std::vector<std::string>& positional() const { return positional_; }
  size_t size() const { return positional_.size(); }
  const std::string& at(size_t i, const char* what) const;
  bool Has(const std::string& option) const;
  std::optional<std::string> Value(const std::string& option) const;
  // Fails on an option that `allowed` does not list.
  void Allow(const std::set<std::string>& allowed) const;
  // Fails when more than `n` positional words were given.
  void AtMost(size_t n) const;
  std::vector<std::string> Shift(size_t n) const;  // positional words from n on

 private:
  std::vector<std::string> positional_;
  std::map<std::string, std::string> options_;
};

// Numbers: decimal, 0x hex, 0b binary. Fail with a clear message naming `what`.
uint32_t ParseUnsigned(const std::string& text, const char* what, uint64_t max);
double ParseNumber(const std::string& text, const char* what);
// A frequency: "1000", "1k", "2.5kHz", "1MHz".
double ParseFrequency(const std::string& text, const char* what);
// A time: "1ms", "250us", "2s", "10ns"; a bare number is in `bareUnitSeconds`.
double ParseSeconds(const std::string& text, const char* what, double bareUnitSeconds);
uint32_t ParseChannel(const std::string& text);  // 0..65535 (the library checks the range)

std::string Hex(uint32_t v, int digits = 0);
std::string FormatHz(double hz);
std::string FormatSeconds(double s);
std::string Printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// What a command prints: text lines as they come (not in JSON mode) and a JSON
// object printed at the end (in JSON mode).
class Report {
 public:
  explicit Report(bool json) : json_(json) {}
  bool json() const { return json_; }
  void Line(const std::string& text);
  void Warn(const std::string& text);  // text mode: stderr; JSON: "warnings"
  Json& data() { return data_; }
  void Finish(bool ok);

 private:
  bool json_;
  Json data_ = Json::Object();
  Json warnings_ = Json::Array();
};

}  // namespace panel
