// What the card produces for a request: generator divisors, PWM counts and
// time bases, computed exactly as the library programs the card, so the panel
// can show the real output next to the request.
#pragma once

#include <cstdint>

namespace panel {

constexpr double kBaseClockHz = 1e7;  // the generators' base clock
constexpr float kFreqOutMaxHz = 5e6f;
constexpr float kFreqOutMinHz = 152.58999633789062f;
constexpr uint32_t kCounterSpan = 65535;  // counts between two wraps of an input counter

// The generator divisor the library loads for `hz`: q = 1e7 / hz in double,
// truncated, plus one when the fraction of q exceeds 0.4.
uint32_t GeneratorDivisor(float hz);
// True when a generator accepts `hz` (152.59 Hz to 5 MHz, inclusive).
bool GeneratorAccepts(float hz);
// The frequency a divisor really produces.
inline double DivisorFrequency(uint32_t divisor) {
  return divisor ? kBaseClockHz / divisor : 0.0;
}
// What code 104 turns a divisor word into: 1e7 / w rounded to single precision.
float FrequencyOfDivisorWord(uint16_t w);

// A frequency request as the card answers it.
struct FrequencyPlan {
  float requestedHz;
  bool accepted;      // within the generator's range
  uint32_t divisor;   // loaded divisor (when accepted)
  double achievedHz;  // 1e7 / divisor
  double errorHz;     // achieved - requested
  double errorPpm;    // relative error in parts per million
};
FrequencyPlan PlanFrequency(float hz);

// The pulse output: the generator's square wave at 1 / period, clamped to
// 153 Hz .. 5 MHz.
float PulseFrequency(float periodSeconds);

// A PWM request (period and high time in milliseconds) as the card answers it.
struct PwmPlan {
  bool accepted;             // passes the library's checks
  float pwmHz;               // f = 1000 / period, single precision
  float timeBaseHz;          // the time base chosen (PwmClock)
  uint32_t timeBaseDivisor;  // generator divisor of the time base (2, 20, 200, 2000)
  double timeBaseActualHz;   // 1e7 / that divisor
  int32_t n1;                // period count, in time-base cycles
  int32_t n2;                // low-time count less 2, in time-base cycles
  double periodMs;           // achieved period: n1 cycles of the real time base
  double highMs;             // achieved high time: n1 - (n2 + 2) cycles
};
// `previousTimeBase` is the time base in force before the call (kept when f
// is below every threshold).
PwmPlan PlanPwm(float periodMs, float highMs, float previousTimeBase = 0.0f);
// Achieved period and high time for counts n1, n2 on a time base.
void PwmTimes(int32_t n1, int32_t n2, double timeBaseHz, double* periodMs, double* highMs);

// The longest interval between two readings of an input counter at `rateHz`
// before a wrap can go unseen.
double LongestSafeIntervalSeconds(double rateHz);

}  // namespace panel
