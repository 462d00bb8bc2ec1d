// The library's share of a raw port read under Wine: ReadPortByte through
// DriverProc (function code 28) against the bare DeviceIoControl request
// that it sends (ReadByteRequest on \\.\QMRIO001), in one run.
//
// Google Benchmark exists here only as a native library, so this is a plain
// timing program: rounds of N calls of each kind, alternating which goes
// first, timed with the performance counter; it reports the median time per
// call of each and the ratio of the medians.
//   readport_ratio [ROUNDS [CALLS]] [--max-ratio R]
// With --max-ratio it exits non-zero when the ratio exceeds R.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "include/qmr517.h"
#include "qmrio/driver_core.h"

namespace {

using DriverProcFn = uint32_t(WINAPI*)(uint32_t, uint32_t, uint32_t, uintptr_t, uintptr_t);

constexpr uint32_t kDevice = 1;
constexpr uint16_t kPort = 0x240 + 16;  // digital input port 0 of the card at 0x240
constexpr uint32_t kOffset = 16;

double Seconds(LARGE_INTEGER a, LARGE_INTEGER b, LARGE_INTEGER f) {
  return static_cast<double>(b.QuadPart - a.QuadPart) / static_cast<double>(f.QuadPart);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 15, calls = 2000;
  double maxRatio = 0;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--max-ratio") == 0 && i + 1 < argc) {
      maxRatio = std::atof(argv[++i]);
    } else if (positional++ == 0) {
      rounds = std::atoi(argv[i]);
    } else {
      calls = std::atoi(argv[i]);
    }
  }
  if (rounds < 1 || calls < 1) {
    std::fprintf(stderr, "usage: readport_ratio [ROUNDS [CALLS]] [--max-ratio R]\n");
    return 2;
  }

  HMODULE lib = LoadLibraryA("qmr517.dll");
  if (!lib) {
    std::fprintf(stderr, "LoadLibraryA(qmr517.dll): error %lu\n", GetLastError());
    return 1;
  }
  auto proc =
      reinterpret_cast<DriverProcFn>(reinterpret_cast<void*>(GetProcAddress(lib, "DriverProc")));
  uint32_t handle = 0;
  if (!proc || proc(0, 0, QMR517_FN_DEVICE_OPEN, kDevice, reinterpret_cast<uintptr_t>(&handle))) {
    std::fprintf(stderr, "DeviceOpen(%u) failed: is qmrio.sys running?\n", kDevice);
    return 1;
  }
  HANDLE channel =
      CreateFileA("\\\\.\\QMRIO001", GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (channel == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "\\\\.\\QMRIO001: error %lu\n", GetLastError());
    return 1;
  }

  uint16_t value = 0;
  Qmr517PortReadBlock block{kPort, 0, &value};
  uint32_t failures = 0;
  auto viaLibrary = [&] {
    for (int i = 0; i < calls; ++i) {
      failures +=
          proc(0, 0, QMR517_FN_READ_PORT_BYTE, handle, reinterpret_cast<uintptr_t>(&block)) != 0;
    }
  };
  // The library alone: a DriverProc call that sends no request (the output
  // shadow of DioGetCurrentDOByte).
  Qmr517DioPortOutBlock shadow{0, 0, &value};
  auto libraryOnly = [&] {
    for (int i = 0; i < calls; ++i) {
      failures += proc(0, 0, QMR517_FN_DIO_GET_CURRENT_DO_BYTE, handle,
                       reinterpret_cast<uintptr_t>(&shadow)) != 0;
    }
  };
  auto bare = [&] {
    for (int i = 0; i < calls; ++i) {
      uint32_t offset = kOffset;
      uint8_t byte = 0;
      DWORD returned = 0;
      failures += !DeviceIoControl(channel, qmrio::kReadByteRequest, &offset, 4, &byte, 1,
                                   &returned, nullptr);
    }
  };

  LARGE_INTEGER f, t0, t1;
  QueryPerformanceFrequency(&f);
  viaLibrary();  // warm-up
  bare();
  std::vector<double> lib_us, bare_us;
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      const bool libraryNow = (r + k) % 2 == 0;
      QueryPerformanceCounter(&t0);
      if (libraryNow) {
        viaLibrary();
      } else {
        bare();
      }
      QueryPerformanceCounter(&t1);
      (libraryNow ? lib_us : bare_us).push_back(Seconds(t0, t1, f) * 1e6 / calls);
    }
  }
  std::vector<double> only_us;
  for (int r = 0; r < rounds; ++r) {
    QueryPerformanceCounter(&t0);
    libraryOnly();
    QueryPerformanceCounter(&t1);
    only_us.push_back(Seconds(t0, t1, f) * 1e6 / calls);
  }
  proc(0, 0, QMR517_FN_DEVICE_CLOSE, reinterpret_cast<uintptr_t>(&handle), 0);
  CloseHandle(channel);
  if (failures) {
    std::fprintf(stderr, "%u calls failed\n", failures);
    return 1;
  }

  const double a = Median(lib_us), b = Median(bare_us);
  const double ratio = a / b;
  std::printf("rounds %d x %d calls each, medians per call\n", rounds, calls);
  std::printf("DriverProc ReadPortByte (code 28)      %9.2f us\n", a);
  std::printf("bare DeviceIoControl ReadByteRequest   %9.2f us\n", b);
  std::printf("ratio DriverProc / DeviceIoControl     %9.3f\n", ratio);
  std::printf("DriverProc without a request (code 24) %9.3f us  (%.3f %% of a bare request)\n",
              Median(only_us), Median(only_us) / b * 100.0);
  if (maxRatio > 0 && ratio > maxRatio) {
    std::fprintf(stderr, "ratio %.3f above %.3f\n", ratio, maxRatio);
    return 1;
  }
  return 0;
}
