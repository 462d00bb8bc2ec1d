/*
 * Turns a requested frequency or PWM shape into the integers a generator or counter is loaded
 * with, then turns those integers back into the output they give. The functions hold no state; a
 * result depends on the arguments alone. PlanPwm sends its time base through the generator
 * functions and takes the achieved times from the rounded counts, not from the request.
 */
#include "panel/card_math.h"

#include <cmath>

namespace panel {

uint32_t GeneratorDivisor(float hz) {
  double q = kBaseClockHz / static_cast<double>(hz);
  double t = std::trunc(q);
  uint32_t divisor = static_cast<uint32_t>(t);
  // The fraction is compared in tenths: 3 MHz gives q = 3.333, a difference of 3.33 and divisor 3;
  // 4 MHz gives q = 2.5, a difference of 5 and also divisor 3.
  if (10.0 * q - 10.0 * t > 4.0) divisor += 1;
  return divisor;
}

bool GeneratorAccepts(float hz) {
  return !std::isnan(hz) && hz <= kFreqOutMaxHz && hz >= kFreqOutMinHz;
}

float FrequencyOfDivisorWord(uint16_t w) {
  return static_cast<float>(kBaseClockHz / static_cast<double>(static_cast<int32_t>(w)));
}

FrequencyPlan PlanFrequency(float hz) {
  FrequencyPlan p{};
  p.requestedHz = hz;
  p.accepted = GeneratorAccepts(hz);
  if (!p.accepted) return p;
  p.divisor = GeneratorDivisor(hz);
  p.achievedHz = DivisorFrequency(p.divisor);
  p.errorHz = p.achievedHz - static_cast<double>(hz);
  p.errorPpm = p.errorHz / static_cast<double>(hz) * 1e6;
  return p;
}

float PulseFrequency(float periodSeconds) {
  float f = static_cast<float>(1.0 / static_cast<double>(periodSeconds));
  if (f > 5e6f) f = 5e6f;
  // The negated test also sends a NaN to 153 Hz.
  if (!(f >= 153.0f)) f = 153.0f;
  return f;
}

void PwmTimes(int32_t n1, int32_t n2, double timeBaseHz, double* periodMs, double* highMs) {
  double cycleMs = timeBaseHz > 0 ? 1000.0 / timeBaseHz : 0.0;
  *periodMs = n1 * cycleMs;
  *highMs = (n1 - (n2 + 2)) * cycleMs;
}

PwmPlan PlanPwm(float periodMs, float highMs, float previousTimeBase) {
  PwmPlan p{};
  auto bad = [](float v) { return std::isnan(v) || v == 0.0f; };
  if (periodMs > 10000.0f || highMs > 10000.0f || bad(periodMs) || bad(highMs) ||
      !(highMs < periodMs)) {
    return p;
  }
  double f = 1000.0 / static_cast<double>(periodMs);
  if (f > 2500000.0) return p;
  p.accepted = true;
  p.pwmHz = static_cast<float>(f);
  float fs = p.pwmHz;
  if (fs >= 100.0f) {
    p.timeBaseHz = 5000000.0f;
  } else if (fs >= 10.0f) {
    p.timeBaseHz = 500000.0f;
  } else if (fs >= 1.0f) {
    p.timeBaseHz = 50000.0f;
  } else if (fs >= 0.10000000149011612f) {
    // A 10 s period still lands here: the threshold is 0.1 in single precision, the value f rounds
    // to.
    p.timeBaseHz = 5000.0f;
  } else {
    p.timeBaseHz = previousTimeBase;
  }
  double cycles = static_cast<double>(p.timeBaseHz) / static_cast<double>(fs);
  p.n1 = static_cast<int32_t>(std::trunc(cycles + 0.5));
  double low =
      (static_cast<double>(periodMs) - static_cast<double>(highMs)) / static_cast<double>(periodMs);
  // For 1 ms with 0.25 ms high, cycles is 5000 and low 0.75, so n1 = 5000 and n2 = 3748; PwmTimes
  // adds the 2 back and gets 1250 high cycles, 0.25 ms.
  p.n2 = static_cast<int32_t>(std::trunc(low * cycles - 2.0 + 0.5));
  if (GeneratorAccepts(p.timeBaseHz)) {
    p.timeBaseDivisor = GeneratorDivisor(p.timeBaseHz);
    p.timeBaseActualHz = DivisorFrequency(p.timeBaseDivisor);
  }
  PwmTimes(p.n1, p.n2, p.timeBaseActualHz, &p.periodMs, &p.highMs);
  return p;
}

double LongestSafeIntervalSeconds(double rateHz) {
  if (!(rateHz > 0)) return INFINITY;
  return static_cast<double>(kCounterSpan) / rateHz;
}

}  // namespace panel
