// What DriverProc adds to an operation, and how fast CheckEvent wakes up.
//
// DriverProc/<op>: each iteration runs a batch of the operation through
// DriverProc and a batch called directly, in alternating order, on the same
// device (the simulated card behind a SimOs on a manual clock). Counters:
// dispatch_ns and direct_ns per call, and ratio = dispatch_ns / direct_ns.
//
// CheckEventWakeup: a thread waits in CheckEvent (or, for the baseline, in a
// bare WaitForSingleObject on the same named event) while the main thread
// raises the simulated card's interrupt once the waiter is blocked; the
// latency is from the raise to the waiter's return. Real clock. Counters:
// median and 99th percentile of both in microseconds and their ratios.
//
// After the run, one line per ratio is printed ("ratio <name> <value>").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "counter/counter.h"
#include "device/device_ops.h"
#include "dio/dio.h"
#include "dispatch/driver_proc.h"
#include "dispatch/library.h"
#include "platform/sim/sim_dialog.h"
#include "platform/sim/sim_os.h"
#include "qmr517.h"
#include "tests/faults/card_device.h"

namespace {

using Clock = std::chrono::steady_clock;
using qmr_evidence::CardDevice;

std::map<std::string, double>& Ratios() {
  static std::map<std::string, double> r;
  return r;
}

struct World {
  explicit World(qmr::SimClockMode mode) : sim(mode) {
    qmr_evidence::WriteSettingsKey(sim, 0, qmr::kBoardTypeCode, 0x240);
    card = std::make_shared<CardDevice>(sim);
    sim.RegisterDevice(qmr_evidence::KernelName(0), card);
    if (qmr::DeviceOpen(lib, 0, &handle) != 0) std::abort();
  }
  ~World() {
    uint32_t h = handle;
    qmr::DeviceClose(lib, &h);
    sim.UnregisterDevice(qmr_evidence::KernelName(0));
    card.reset();
  }
  qmr::SimOs sim;
  qmr::SimDialogOs dialogs;
  std::shared_ptr<CardDevice> card;
  qmr::Library lib{sim, dialogs};
  uint32_t handle = 0;
};

double Ns(Clock::duration d) {
  return std::chrono::duration<double, std::nano>(d).count();
}

// Runs `viaDriverProc` and `direct` in batches, alternating which goes first.
template <typename A, typename B>
void Compare(benchmark::State& state, const char* name, A viaDriverProc, B direct) {
  constexpr int kBatch = 32;
  double dispatchNs = 0;
  double directNs = 0;
  int64_t calls = 0;
  bool dispatchFirst = true;
  for (auto _ : state) {
    auto runA = [&] {
      const auto t0 = Clock::now();
      for (int i = 0; i < kBatch; ++i) viaDriverProc();
      dispatchNs += Ns(Clock::now() - t0);
    };
    auto runB = [&] {
      const auto t0 = Clock::now();
      for (int i = 0; i < kBatch; ++i) direct();
      directNs += Ns(Clock::now() - t0);
    };
    if (dispatchFirst) {
      runA();
      runB();
    } else {
      runB();
      runA();
    }
    dispatchFirst = !dispatchFirst;
    calls += kBatch;
  }
  const double d = dispatchNs / static_cast<double>(calls);
  const double b = directNs / static_cast<double>(calls);
  state.counters["dispatch_ns"] = d;
  state.counters["direct_ns"] = b;
  state.counters["ratio"] = d / b;
  Ratios()[std::string("DriverProc/") + name + " dispatch/direct"] = d / b;
}

void BM_DriverProc_DioGetCurrentDOByte(benchmark::State& state) {
  World w(qmr::SimClockMode::Manual);
  uint16_t value = 0;
  Qmr517DioPortOutBlock block{0, 0, &value};
  Compare(
      state, "DioGetCurrentDOByte",
      [&] {
        benchmark::DoNotOptimize(qmr::DriverProc(w.lib, QMR517_FN_DIO_GET_CURRENT_DO_BYTE, w.handle,
                                                 reinterpret_cast<uintptr_t>(&block)));
      },
      [&] { benchmark::DoNotOptimize(qmr::DioGetCurrentDOByte(w.lib, w.handle, 0, &value)); });
}
BENCHMARK(BM_DriverProc_DioGetCurrentDOByte);

void BM_DriverProc_DioWritePortByte(benchmark::State& state) {
  World w(qmr::SimClockMode::Manual);
  Qmr517DioWritePortBlock block{0, 0x0F, 0xA5};
  Compare(
      state, "DioWritePortByte",
      [&] {
        benchmark::DoNotOptimize(qmr::DriverProc(w.lib, QMR517_FN_DIO_WRITE_PORT_BYTE, w.handle,
                                                 reinterpret_cast<uintptr_t>(&block)));
      },
      [&] { benchmark::DoNotOptimize(qmr::DioWritePortByte(w.lib, w.handle, 0, 0x0F, 0xA5)); });
}
BENCHMARK(BM_DriverProc_DioWritePortByte);

void BM_DriverProc_CounterEventRead(benchmark::State& state) {
  World w(qmr::SimClockMode::Manual);
  qmr::CounterEventStart(w.lib, w.handle, 1, 0);
  uint16_t overflow = 0;
  uint32_t count = 0;
  Qmr517EventReadBlock block{1, 0, &overflow, &count};
  Compare(
      state, "CounterEventRead",
      [&] {
        benchmark::DoNotOptimize(qmr::DriverProc(w.lib, QMR517_FN_COUNTER_EVENT_READ, w.handle,
                                                 reinterpret_cast<uintptr_t>(&block)));
      },
      [&] {
        benchmark::DoNotOptimize(qmr::CounterEventRead(w.lib, w.handle, 1, &overflow, &count));
      });
}
BENCHMARK(BM_DriverProc_CounterEventRead);

void BM_DriverProc_FreqOutStart(benchmark::State& state) {
  World w(qmr::SimClockMode::Manual);
  Qmr517FreqOutDivisorBlock block{2, 10000};
  Compare(
      state, "FreqOutStart",
      [&] {
        benchmark::DoNotOptimize(qmr::DriverProc(w.lib, QMR517_FN_FREQ_OUT_START_DIVISOR, w.handle,
                                                 reinterpret_cast<uintptr_t>(&block)));
      },
      [&] { benchmark::DoNotOptimize(qmr::FreqOutStart(w.lib, w.handle, 2, 1000.0f, 3)); });
}
BENCHMARK(BM_DriverProc_FreqOutStart);

// --- CheckEvent wake-up -----------------------------------------------------------

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

// One round trip: the waiter announces itself, blocks in `wait`, and stores
// when it returned; the main thread raises the interrupt a little after the
// announcement. Returns the latencies in microseconds.
template <typename Wait>
std::vector<double> Latencies(World& w, int rounds, Wait wait) {
  std::vector<double> out;
  out.reserve(rounds);
  std::atomic<int> ready{0};
  std::atomic<int> done{0};
  Clock::time_point woken;
  std::thread waiter([&] {
    for (int i = 0; i < rounds; ++i) {
      ready.store(i + 1);
      if (!wait()) std::abort();
      woken = Clock::now();
      done.store(i + 1);
    }
  });
  for (int i = 0; i < rounds; ++i) {
    while (ready.load() != i + 1) std::this_thread::yield();
    // Let the waiter get into its wait.
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    const auto raised = Clock::now();
    qmr_evidence::RaiseInterrupt(*w.card);
    while (done.load() != i + 1) std::this_thread::yield();
    out.push_back(std::chrono::duration<double, std::micro>(woken - raised).count());
  }
  waiter.join();
  return out;
}

void BM_CheckEventWakeup(benchmark::State& state) {
  const int rounds = static_cast<int>(state.range(0));
  World w(qmr::SimClockMode::Real);
  if (qmr::EnableEvent(w.lib, w.handle, 0, 1, 1) != 0) std::abort();
  std::vector<double> check, bare;
  for (auto _ : state) {
    check = Latencies(w, rounds, [&] {
      uint16_t signalled = 0;
      return qmr::CheckEvent(w.lib, w.handle, &signalled, 5000) == 0 && signalled == 1;
    });
    // The same named event, opened and waited on directly.
    qmr::OsHandle event = w.sim.OpenEvent(qmr::os::kEventAllAccess, 0, "QMR_EVT_INTERRUPT0");
    bare = Latencies(w, rounds, [&] {
      if (w.sim.WaitForSingleObject(event, 5000) != qmr::os::kWaitObject0) return false;
      w.sim.ResetEvent(event);
      return true;
    });
    w.sim.CloseHandle(event);
  }
  const double cm = Percentile(check, 0.5), c99 = Percentile(check, 0.99);
  const double bm = Percentile(bare, 0.5), b99 = Percentile(bare, 0.99);
  state.counters["check_median_us"] = cm;
  state.counters["check_p99_us"] = c99;
  state.counters["bare_median_us"] = bm;
  state.counters["bare_p99_us"] = b99;
  state.counters["median_ratio"] = cm / bm;
  state.counters["p99_ratio"] = c99 / b99;
  Ratios()["CheckEvent wake-up median check/bare"] = cm / bm;
  Ratios()["CheckEvent wake-up p99 check/bare"] = c99 / b99;
  std::printf(
      "CheckEvent wake-up over %d rounds: median %.1f us, p99 %.1f us; bare wait: median "
      "%.1f us, p99 %.1f us\n",
      rounds, cm, c99, bm, b99);
}
BENCHMARK(BM_CheckEventWakeup)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [name, value] : Ratios()) std::printf("ratio %s %.3f\n", name.c_str(), value);
  return 0;
}
