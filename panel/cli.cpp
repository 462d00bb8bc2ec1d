/*
 * Splits the command words into options and positional arguments, turns their text into checked
 * numbers, and prints results either as text at once or as one JSON object at the end. Bad input
 * leaves through Usage, which throws a Failure with status 2, so a parser that returns has a
 * usable value and its caller tests nothing. The frequency and time parsers share WithSuffix,
 * which hands the numeric part to ParseNumber. Report keeps the mode it was built with; in JSON
 * mode nothing appears until Finish is called.
 */
#include "panel/cli.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace panel {

void Fail(const std::string& message, int status) {
  throw Failure{message, status, Json()};
}
void Usage(const std::string& message) {
  throw Failure{message, 2, Json()};
}

const std::set<std::string> kValueOptions = {
    "device",          "state",    "library", "watch",   "readings",  "mask",  "bit",  "mode",
    "divisor",         "count",    "type",    "timeout", "base",      "irq",   "edge", "filter",
    "board-id",        "channels", "window",  "out",     "irq-after", "width", "for",  "io-ports",
    "allow-conflicts", "step"};

Args::Args(const std::vector<std::string>& argv) {
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
      std::string name = a.substr(2), value;
      auto eq = name.find('=');
      bool hasValue = eq != std::string::npos;
      if (hasValue) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      bool optionalValue = name == "watch";  // a bare --watch takes the default interval
      // A bare --watch is recognised only at the end of the line or before another option. Any
      // other word after it is taken as the interval.
      if (optionalValue && !hasValue &&
          (i + 1 >= argv.size() || argv[i + 1].compare(0, 2, "--") == 0)) {
        options_[name] = "";
        continue;
      }
      if (kValueOptions.count(name) && !hasValue) {
        if (i + 1 >= argv.size()) Usage("option --" + name + " needs a value");
        // The next word is consumed whatever it looks like, so a negative number can follow its
        // option and reach the parser that judges it.
        value = argv[++i];
        hasValue = true;
      }
      if (name == "filter" && options_.count(name)) {
        // "--filter 0:off --filter 1:on:2k" becomes "0:off,1:on:2k", the comma list the settings
        // command splits. Other options given twice keep the last value.
        options_[name] += "," + value;  // --filter may repeat
      } else {
        options_[name] = hasValue ? value : "";
      }
    } else {
      positional_.push_back(a);
    }
  }
}

const std::string& Args::at(size_t i, const char* what) const {
  if (i >= positional_.size()) Usage(std::string("missing ") + what);
  return positional_[i];
}

bool Args::Has(const std::string& option) const {
  return options_.count(option) != 0;
}

std::optional<std::string> Args::Value(const std::string& option) const {
  auto it = options_.find(option);
  if (it == options_.end()) return std::nullopt;
  return it->second;
}

void Args::Allow(const std::set<std::string>& allowed) const {
  static const std::set<std::string> global = {"json", "device", "state", "library", "help"};
  for (const auto& [name, value] : options_) {
    if (!allowed.count(name) && !global.count(name)) Usage("unknown option --" + name);
  }
}

void Args::AtMost(size_t n) const {
  if (positional_.size() > n) Usage("unexpected argument '" + positional_[n] + "'");
}

std::vector<std::string> Args::Shift(size_t n) const {
  if (n >= positional_.size()) return {};
  return std::vector<std::string>(positional_.begin() + static_cast<long>(n), positional_.end());
}

uint32_t ParseUnsigned(const std::string& text, const char* what, uint64_t max) {
  std::string t = text;
  int base = 10;
  // The length test wants at least one digit after the prefix: a lone "0x" stays decimal and fails
  // at its x.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t = t.substr(2);
  } else if (t.size() > 2 && t[0] == '0' && (t[1] == 'b' || t[1] == 'B')) {
    base = 2;
    t = t.substr(2);
  }
  // strtoull would accept a leading minus and return the wrapped value, so signs are refused
  // before the call.
  if (t.empty() || t[0] == '-' || t[0] == '+' || t[0] == ' ') {
    Usage(std::string("bad ") + what + " '" + text + "': not a number");
  }
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(t.c_str(), &end, base);
  if (*end || errno) Usage(std::string("bad ") + what + " '" + text + "': not a number");
  if (v > max) {
    Usage(std::string("bad ") + what + " '" + text + "': above " + std::to_string(max));
  }
  // The narrowing keeps the value only while max fits in 32 bits.
  return static_cast<uint32_t>(v);
}

double ParseNumber(const std::string& text, const char* what) {
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // strtod also reads "inf" and "nan"; the finite test refuses them, along with overflow.
  if (text.empty() || *end || !std::isfinite(v)) {
    Usage(std::string("bad ") + what + " '" + text + "': not a number");
  }
  return v;
}

// Splits the text at the first character that cannot belong to a number: "2.5kHz" becomes 2.5 and
// "kHz", which gives 2500. Unit names match exactly, case included, and a number without a unit is
// multiplied by `bare`.
static double WithSuffix(const std::string& text, const char* what,
                         const std::vector<std::pair<std::string, double>>& units, double bare) {
  size_t i = 0;
  while (i < text.size() &&
         (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.' || text[i] == '-' ||
          text[i] == '+' || text[i] == 'e' || text[i] == 'E')) {
    // an 'e' is an exponent only when a digit or sign follows
    if ((text[i] == 'e' || text[i] == 'E') &&
        !(i + 1 < text.size() && (std::isdigit(static_cast<unsigned char>(text[i + 1])) ||
                                  text[i + 1] == '-' || text[i + 1] == '+'))) {
      break;
    }
    ++i;
  }
  std::string number = text.substr(0, i), unit = text.substr(i);
  if (number.empty()) Usage(std::string("bad ") + what + " '" + text + "': not a number");
  double v = ParseNumber(number, what);
  if (unit.empty()) return v * bare;
  for (const auto& [name, scale] : units) {
    if (unit == name) return v * scale;
  }
  Usage(std::string("bad ") + what + " '" + text + "': unknown unit '" + unit + "'");
}

double ParseFrequency(const std::string& text, const char* what) {
  return WithSuffix(text, what,
                    {{"Hz", 1},
                     {"hz", 1},
                     {"k", 1e3},
                     {"kHz", 1e3},
                     {"khz", 1e3},
                     {"M", 1e6},
                     {"MHz", 1e6},
                     {"mhz", 1e6}},
                    1);
}

double ParseSeconds(const std::string& text, const char* what, double bareUnitSeconds) {
  return WithSuffix(text, what, {{"s", 1}, {"ms", 1e-3}, {"us", 1e-6}, {"ns", 1e-9}, {"min", 60}},
                    bareUnitSeconds);
}

uint32_t ParseChannel(const std::string& text) {
  return ParseUnsigned(text, "channel", 0xFFFF);
}

std::string Printf(const char* fmt, ...) {
  // A longer result is cut to 1023 characters; vsnprintf still ends it with a NUL.
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

std::string Hex(uint32_t v, int digits) {
  // `digits` counts hex digits without the 0x and pads with zeros; 0 means no padding.
  return digits ? Printf("0x%0*X", digits, v) : Printf("0x%X", v);
}

std::string FormatHz(double hz) {
  if (hz >= 1e6) return Printf("%.6g MHz", hz / 1e6);
  if (hz >= 1e3) return Printf("%.6g kHz", hz / 1e3);
  return Printf("%.6g Hz", hz);
}

std::string FormatSeconds(double s) {
  double a = std::fabs(s);
  // Zero is caught here, or it would fall through the tests and print as nanoseconds.
  if (a >= 1 || a == 0) return Printf("%.6g s", s);
  if (a >= 1e-3) return Printf("%.6g ms", s * 1e3);
  if (a >= 1e-6) return Printf("%.6g us", s * 1e6);
  return Printf("%.6g ns", s * 1e9);
}

void Report::Line(const std::string& text) {
  if (!json_) {
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    // Flushed per line so that watch readings show as they are taken, also through a pipe.
    std::fflush(stdout);
  }
}

void Report::Warn(const std::string& text) {
  if (json_) {
    // Warnings are held for Finish, which keeps them inside the single JSON object.
    warnings_.Push(text);
  } else {
    std::fprintf(stderr, "warning: %s\n", text.c_str());
  }
}

void Report::Finish(bool ok) {
  if (!json_) return;
  Json out = Json::Object();
  out["ok"] = ok;
  if (!warnings_.Empty()) out["warnings"] = warnings_;
  out["data"] = data_;
  std::puts(out.Dump().c_str());
}

}  // namespace panel
