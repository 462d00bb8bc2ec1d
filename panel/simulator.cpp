/*
 * Describes a channel's input source in words and computes the level it drives at a given card
 * time. Both functions branch on the kind of the Source passed in and change nothing.
 */
#include "panel/simulator.h"

#include <cmath>

#include "panel/cli.h"

namespace panel {

std::string DescribeSource(const Source& s) {
  if (!s.known && s.kind != Source::Kind::None) {
    // Indexed by Kind, so the order must match the enum; a new kind needs an entry here as well as
    // a switch case.
    static const char* const kNames[] = {"nothing", "a constant level", "a square wave", "a burst",
                                         "a loopback"};
    return std::string(kNames[static_cast<int>(s.kind)]) + " (attached by an earlier run)";
  }
  switch (s.kind) {
    case Source::Kind::None:
      return "nothing (low)";
    case Source::Kind::Level:
      return Printf("constant level %d", s.level);
    case Source::Kind::Square:
      return Printf("square wave %s, %.4g %% high", FormatHz(s.frequencyHz).c_str(), s.duty * 100);
    case Source::Kind::Burst:
      return Printf("burst of %llu edges at %s", static_cast<unsigned long long>(s.edges),
                    FormatHz(s.rateHz).c_str());
    case Source::Kind::Loopback:
      return Printf("loopback from channel %d's output", s.fromChannel);
  }
  return "";
}

int SourceLevelAt(const Source& s, uint64_t timeNs) {
  // Also keeps the unsigned subtraction below from wrapping.
  if (timeNs < s.startNs) return 0;
  double t = static_cast<double>(timeNs - s.startNs) * 1e-9;
  switch (s.kind) {
    case Source::Kind::None:
      return 0;
    case Source::Kind::Level:
      return s.level ? 1 : 0;
    case Source::Kind::Square: {
      double phase = t * s.frequencyHz;
      // The phase's fraction is the position within a period: 1000 Hz at 1.3 ms gives phase 1.3,
      // and with duty 0.25 the fraction 0.3 reads low.
      return phase - std::floor(phase) < s.duty ? 1 : 0;
    }
    case Source::Kind::Burst: {
      double phase = t * s.rateHz;
      // Low for good once every edge has had its full period: with 3 edges, phase 2.4 is high and
      // 3.0 onward is 0.
      if (phase >= static_cast<double>(s.edges)) return 0;
      return phase - std::floor(phase) < 0.5 ? 1 : 0;
    }
    case Source::Kind::Loopback:
      return -1;
  }
  return 0;
}

}  // namespace panel
