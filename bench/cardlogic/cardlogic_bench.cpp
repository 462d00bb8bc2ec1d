// The library's own time per call of CounterEventRead, CounterFreqRead and
// DioWriteBit against a kernel channel that answers at once, next to the time
// of the bare requests each call sends (the same codes and buffers, issued
// directly), and their ratio, all from one run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "counter/counter.h"
#include "device/device_ops.h"
#include "device/port_access.h"
#include "dio/dio.h"
#include "dispatch/library.h"

// A channel that answers every request at once (instant_os.cpp, a translation
// unit of its own, so that neither side of the comparison is inlined into it).
qmr::Os& InstantOs();

namespace {

using qmr::OsHandle;

class NoDialogs : public qmr::DialogOs {
 public:
  intptr_t DialogBoxParam(OsHandle, int, OsHandle, qmr::DialogProc, intptr_t) override {
    return -1;
  }
  int EndDialog(OsHandle, intptr_t) override { return 0; }
  intptr_t SendDlgItemMessage(OsHandle, int, uint32_t, uintptr_t, intptr_t) override { return 0; }
  int CheckRadioButton(OsHandle, int, int, int) override { return 0; }
  uint32_t IsDlgButtonChecked(OsHandle, int) override { return 0; }
  OsHandle GetDlgItem(OsHandle, int) override { return nullptr; }
  int EnableWindow(OsHandle, int) override { return 0; }
  int WinHelp(OsHandle, const char*, uint32_t, uintptr_t) override { return 0; }
  int MessageBox(OsHandle, const char*, const char*, uint32_t) override { return 0; }
  OsHandle SetFocus(OsHandle) override { return nullptr; }
};

struct Bench {
  Bench() {
    // A few other devices ahead of it in the list, as a host with several cards has.
    for (uint32_t n = 1; n <= 3; ++n) qmr::DeviceOpen(lib, n, &others[n - 1]);
    qmr::DeviceOpen(lib, 0, &handle);
    channel = qmr::FindRecordByHandle(lib, handle)->KernelChannel;
  }
  qmr::Os& os = InstantOs();
  NoDialogs ui;
  qmr::Library lib{os, ui};
  uint32_t handle = 0;
  uint32_t others[3] = {};
  OsHandle channel = nullptr;
};

Bench& Shared() {
  static Bench b;
  return b;
}

// The bare requests: what the operation sends, issued directly.
void WriteByte(Bench& b, uint32_t offset, uint8_t value) {
  uint8_t in[5] = {static_cast<uint8_t>(offset), 0, 0, 0, value};
  uint32_t returned = 0;
  b.lib.os->DeviceIoControl(b.channel, qmr::request::kWriteByte, in, sizeof in, nullptr, 0,
                            &returned);
}
uint8_t ReadByte(Bench& b, uint32_t offset) {
  uint8_t in[4] = {static_cast<uint8_t>(offset), 0, 0, 0};
  uint8_t out = 0;
  uint32_t returned = 0;
  b.lib.os->DeviceIoControl(b.channel, qmr::request::kReadByte, in, sizeof in, &out, 1, &returned);
  return out;
}

void BM_CounterEventRead(benchmark::State& state) {
  Bench& b = Shared();
  qmr::CounterEventStart(b.lib, b.handle, 4, 0);
  uint16_t flag = 0;
  uint32_t count = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qmr::CounterEventRead(b.lib, b.handle, 4, &flag, &count));
    benchmark::DoNotOptimize(count);
  }
}
void BM_CounterEventRead_BareRequests(benchmark::State& state) {
  Bench& b = Shared();
  for (auto _ : state) {
    WriteByte(b, 15, 0x40);
    benchmark::DoNotOptimize(ReadByte(b, 13));
    benchmark::DoNotOptimize(ReadByte(b, 13));
  }
}

void BM_CounterFreqRead(benchmark::State& state) {
  Bench& b = Shared();
  qmr::CounterFreqStart(b.lib, b.handle, 1, 0, 0);
  float f = 0.0f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qmr::CounterFreqRead(b.lib, b.handle, 1, &f));
    benchmark::DoNotOptimize(f);
  }
}
void BM_CounterFreqRead_BareRequests(benchmark::State& state) {
  Bench& b = Shared();
  for (auto _ : state) {
    WriteByte(b, 11, 0x40);
    benchmark::DoNotOptimize(ReadByte(b, 9));
    benchmark::DoNotOptimize(ReadByte(b, 9));
    benchmark::DoNotOptimize(b.lib.os->GetTickCount());
  }
}

void BM_DioWriteBit(benchmark::State& state) {
  Bench& b = Shared();
  uint16_t bit = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qmr::DioWriteBit(b.lib, b.handle, 1, bit, 1));
    bit = (bit + 1) & 7;
  }
}
void BM_DioWriteBit_BareRequests(benchmark::State& state) {
  Bench& b = Shared();
  uint8_t value = 0;
  for (auto _ : state) {
    WriteByte(b, 17, value);
    value = static_cast<uint8_t>(value + 1);
  }
}

// Times in nanoseconds, the unit the ratios are taken in.
BENCHMARK(BM_CounterEventRead)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_CounterEventRead_BareRequests)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_CounterFreqRead)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_CounterFreqRead_BareRequests)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_DioWriteBit)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_DioWriteBit_BareRequests)->Unit(benchmark::kNanosecond);

// Keeps each benchmark's time per call for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    // One run's time, or with --benchmark_repetitions the median of them.
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        nsPerCall[run.run_name.str()] = run.GetAdjustedRealTime();
      } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        nsPerCall[run.run_name.str()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> nsPerCall;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-20s %14s %14s %8s\n", "operation", "library ns", "bare ns", "ratio");
  for (const char* op : {"BM_CounterEventRead", "BM_CounterFreqRead", "BM_DioWriteBit"}) {
    const auto lib = reporter.nsPerCall.find(op);
    const auto bare = reporter.nsPerCall.find(std::string(op) + "_BareRequests");
    if (lib == reporter.nsPerCall.end() || bare == reporter.nsPerCall.end()) continue;
    std::printf("%-20s %14.2f %14.2f %8.2f\n", op + 3, lib->second, bare->second,
                lib->second / bare->second);
  }
  benchmark::Shutdown();
  return 0;
}
