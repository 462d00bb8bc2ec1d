// Cost of one card access when 1 us or 1 hour of simulated time has passed
// since the previous one, measured side by side in the same run, with the
// ratio as a counter. The card is busy: channel 3 counts a 5 MHz square wave,
// channel 1 a loopback of generator 0 at 1 kHz, channel 0 a 1 kHz signal
// through its noise filter, channel 2 runs pulse-width output's counters.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "cardsim/cardsim.h"

namespace {

constexpr uint64_t kUs = 1000;
constexpr uint64_t kHour = 3600ull * 1000 * 1000 * 1000;

class BusyCard {
 public:
  BusyCard() : memory_(cardsim_size(1024) / 8 + 1) { Reset(); }

  void Reset() {
    card_ = cardsim_create(memory_.data(), memory_.size() * 8, 1024);
    t_ = 50;
    auto w = [&](uint32_t off, uint8_t v) { cardsim_write(card_, off, v, t_); };
    auto load = [&](uint32_t ctl, uint32_t data, uint8_t word, uint16_t n) {
      w(ctl, word);
      w(data, static_cast<uint8_t>(n));
      w(data, static_cast<uint8_t>(n >> 8));
    };
    load(3, 0, 0x36, 10000);  // generator 0: 1 kHz
    load(3, 1, 0x76, 619);    // generator 1: filter clock for 1 kHz
    w(24, 0x03);
    w(18, 1);  // channel 0 through the filter
    w(19, 0);
    w(21, 0);
    load(11, 8, 0x34, 0xFFFF);
    load(11, 9, 0x34, 0xFFFF);
    load(15, 12, 0x34, 0xFFFF);
    cardsim_source_square(card_, 0, 1000, 500000, t_);
    cardsim_source_loopback(card_, 1, 0, t_);
    cardsim_source_square(card_, 3, 5000000, 500000, t_);
  }

  // One reading as the library takes it: latch command and two reads.
  uint16_t Reading(uint64_t step) {
    if (t_ > 1000000 * kHour) Reset();  // far from the end of 64-bit time
    t_ += step;
    cardsim_write(card_, 15, 0x00, t_);
    const uint8_t lo = cardsim_read(card_, 12, t_);
    const uint8_t hi = cardsim_read(card_, 12, t_);
    return static_cast<uint16_t>(lo | (hi << 8));
  }

 private:
  std::vector<uint64_t> memory_;
  cardsim_card* card_ = nullptr;
  uint64_t t_ = 0;
};

double TimeReadings(BusyCard& card, uint64_t step, int readings) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < readings; ++i) benchmark::DoNotOptimize(card.Reading(step));
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(end - start).count();
}

// Both costs in one run: each iteration takes 64 readings 1 us apart and 64
// readings 1 hour apart (3 accesses each).
void BM_AccessCostRatio(benchmark::State& state) {
  BusyCard shortCard, longCard;
  constexpr int kReadings = 64;
  double shortNs = 0, longNs = 0;
  uint64_t accesses = 0;
  for (auto _ : state) {
    shortNs += TimeReadings(shortCard, kUs, kReadings);
    longNs += TimeReadings(longCard, kHour, kReadings);
    accesses += 3 * kReadings;
  }
  state.counters["ns_per_access_1us"] = shortNs / static_cast<double>(accesses);
  state.counters["ns_per_access_1h"] = longNs / static_cast<double>(accesses);
  state.counters["ratio_1h_to_1us"] = longNs / shortNs;
}
BENCHMARK(BM_AccessCostRatio);

// The two cases on their own, for the usual per-iteration time.
void BM_Reading(benchmark::State& state) {
  BusyCard card;
  const uint64_t step = static_cast<uint64_t>(state.range(0)) == 0 ? kUs : kHour;
  for (auto _ : state) benchmark::DoNotOptimize(card.Reading(step));
  state.SetLabel(state.range(0) == 0 ? "1 us apart" : "1 hour apart");
}
BENCHMARK(BM_Reading)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
