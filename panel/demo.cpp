// demo: the card end to end on the simulated card, with a short report.
#include <chrono>
#include <cmath>
#include <thread>

#include "panel/card_math.h"
#include "panel/panel.h"

namespace panel {
namespace {

// Collects the demo's results as report lines and as a JSON list, and counts the failures. Check
// records both outcomes, while Call records only a failed call: a good one leaves no trace, and
// the Check that follows it gives the step its line.
class Steps {
 public:
  explicit Steps(Context& ctx) : ctx_(ctx), list_(Json::Array()) {}
  // Records a check; returns `ok`.
  bool Check(const std::string& what, bool ok, const std::string& detail) {
    ctx_.report.Line(Printf("  [%s] %-34s %s", ok ? " ok " : "FAIL", what.c_str(), detail.c_str()));
    Json j = Json::Object();
    j["step"] = what;
    j["ok"] = ok;
    j["detail"] = detail;
    list_.Push(j);
    if (!ok) ++failed_;
    return ok;
  }
  // A library call that must return 0.
  bool Call(const std::string& what, uint32_t result, const char* operation) {
    if (result == 0) return true;
    Check(what, false, std::string(operation) + ": " + DecodeResult(result, operation).text);
    return false;
  }
  int failed() const { return failed_; }
  Json& list() { return list_; }

 private:
  Context& ctx_;
  Json list_;
  int failed_ = 0;
};

}  // namespace

// Sets up a card and its settings, then runs independent steps through the library and compares
// the results with the simulated card. Setup problems end the demo through Fail, but a failed step
// is only counted and the next one still runs. The return value is 1 if at least one step failed.
int CmdDemo(Context& ctx) {
  ctx.args.Allow({});
  ctx.args.AtMost(1);
  Report& r = ctx.report;
  ctx.deviceNumber = 0;
  // A card and registry of the demo's own, so it starts from power-on and
  // leaves the user's simulator state alone (unless --state names one).
  ctx.freshState = !ctx.args.Has("state");
  Simulator& sim = ctx.sim();
  // Device 0 at 0x240, IRQ 5, unless a kernel driver serves its cards by
  // number: then the first card it serves, with the driver's base and IRQ.
  Settings s;
  s.baseAddress = 0x240;
  s.interrupt = 5;
  if (auto cards = sim.ServedCards(); !cards.empty()) {
    ctx.deviceNumber = cards[0].device;
    s.baseAddress = static_cast<uint16_t>(cards[0].baseAddress);
    s.interrupt = static_cast<uint16_t>(cards[0].interrupt);
  }
  const uint32_t devNo = ctx.deviceNumber;
  // The device number may just have changed, after ctx.sim() had selected device 0.
  sim.SelectDevice(static_cast<int32_t>(devNo));
  // A card that outlives the panel (in a kernel driver) starts from power-on.
  sim.ResetCard();
  std::string error;
  // Configure the device and open it.
  if (!WriteSettings(sim.registry(), devNo, s, &error)) {
    Fail(Printf("storing device %u's settings: %s", devNo, error.c_str()));
  }
  std::string why;
  if (!sim.CardAvailable(&why)) Fail("the demo needs the simulated card: " + why);
  Steps steps(ctx);
  r.Line("TRX-517 demo on the " + sim.Describe());
  Settings back;
  std::string missing;
  // Reads back through the registry instead of trusting the write. boardId is not set in this
  // function, so the value compared with 84 comes from the defaults of Settings.
  bool stored = ReadSettings(sim.registry(), devNo, &back, &missing) &&
                back.baseAddress == s.baseAddress && back.interrupt == s.interrupt &&
                back.boardId == 84;
  steps.Check(Printf("settings of device %u", devNo), stored,
              stored ? Printf("board 84 at %s, IRQ %u, stored in the registry",
                              Hex(s.baseAddress).c_str(), s.interrupt)
                     : "read back: " + missing);
  // ctx.device() hands back a device that is already open, so it is closed first to make the next
  // call open it with the settings just stored.
  ctx.CloseDevice();
  Device& dev = ctx.device();
  uint8_t block[QMR517_FEATURE_BLOCK_SIZE] = {};
  Qmr517GetFeaturesBlock fb{block, sizeof block, 0};
  if (steps.Call("feature block", dev.Call(QMR517_FN_DEVICE_GET_FEATURES, &fb),
                 "DeviceGetFeatures")) {
    // Two-byte values with the low byte first: 84 is 0x54, so bytes 24 and 25 must be 0x54 and
    // 0x00.
    uint32_t type = block[24] | (block[25] << 8);
    uint32_t chans = block[40] | (block[41] << 8);
    steps.Check("feature block", type == 84 && chans == 6,
                Printf("board type %u, %u channels, \"%.8s\"", type, chans,
                       reinterpret_cast<char*>(block)));
  }

  // 2. 1 kHz on channel 0, looped back into channel 1 and measured.
  {
    // The plan only supplies the divisor for the report line; pass or fail is decided by what the
    // card puts out.
    FrequencyPlan plan = PlanFrequency(1000.0f);
    if (steps.Call("1 kHz output", ctx.driver().FreqOutStart(dev.handle(), 0, 1000.0f, 3),
                   "FreqOutStart")) {
      sim.Pass(3000000ull);  // a few periods, for the card to settle into the output
      OutputShape o = sim.Output(0);
      // Compared exactly, in nanoseconds: 1 kHz has a period of 1000000, and half of it, 500000,
      // must be high.
      bool ok = o.periodic && o.periodNs == 1000000 && o.highNs == 500000;
      steps.Check(
          "1 kHz output on channel 0", ok,
          Printf("divisor %u, card output period %s, high %s", plan.divisor,
                 FormatSeconds(o.periodNs * 1e-9).c_str(), FormatSeconds(o.highNs * 1e-9).c_str()));
      Source loop;
      loop.kind = Source::Kind::Loopback;
      loop.fromChannel = 0;
      if (!sim.Attach(1, loop, &error)) {
        steps.Check("loopback 0 -> 1", false, error);
      } else {
        Qmr517FreqStartBlock b{1, 0, 0};
        if (steps.Call("measure channel 1", dev.Call(QMR517_FN_COUNTER_FREQ_START, &b),
                       "CounterFreqStart")) {
          float hz = -1;
          // Kept outside the loop so that an error from either reading reaches the Call below. The
          // second reading overwrites hz, so only the later one is judged, and the initial -1
          // cannot pass as 1000 Hz.
          uint32_t res = 0;
          for (int i = 0; i < 2; ++i) {  // the first reading ends the start's window
            sim.Pass(1000000000ull);
            Qmr517FreqReadBlock rb{1, 0, &hz};
            res = dev.Call(QMR517_FN_COUNTER_FREQ_READ, &rb);
            if (res) break;
          }
          if (steps.Call("measure channel 1", res, "CounterFreqRead")) {
            bool ok2 = std::fabs(hz - 1000.0f) <= 2.0f;
            steps.Check("1 kHz measured on channel 1", ok2,
                        Printf("%.3f Hz over 1 s (expected 1000 Hz +- 2 Hz)", hz));
            r.data()["measured_hz"] = static_cast<double>(hz);
          }
        }
      }
    }
  }

  // 3. A burst of edges counted on channel 2.
  {
    const uint64_t edges = 10000;
    // Counting starts before the burst is attached, so that no edge can arrive uncounted.
    Qmr517EventStartBlock b{2, 0};
    if (steps.Call("count a burst", dev.Call(QMR517_FN_COUNTER_EVENT_START, &b),
                   "CounterEventStart")) {
      Source burst;
      burst.kind = Source::Kind::Burst;
      burst.edges = edges;
      burst.rateHz = 100000;
      if (!sim.Attach(2, burst, &error)) {
        steps.Check("count a burst", false, error);
      } else {
        sim.Pass(200000000ull);  // the burst takes 100 ms
        // A start value other than 0 makes the check fail if the call returns success without
        // writing the overflow flag.
        uint16_t overflow = 0xEEEE;
        uint32_t count = 0;
        Qmr517EventReadBlock rb{2, 0, &overflow, &count};
        if (steps.Call("count a burst", dev.Call(QMR517_FN_COUNTER_EVENT_READ, &rb),
                       "CounterEventRead")) {
          steps.Check("burst counted on channel 2", count == edges && overflow == 0,
                      Printf("%u edges counted, %llu sent at 100 kHz", count,
                             static_cast<unsigned long long>(edges)));
          r.data()["counted"] = count;
        }
      }
    }
  }

  // 4. PWM on channel 0: 1 ms period, 0.25 ms high.
  {
    Qmr517PwmSettingBlock b{0, 0, 1.0f, 0.25f, 0, 0};
    if (steps.Call("PWM on channel 0", dev.Call(QMR517_FN_COUNTER_PWM_SETTING, &b),
                   "CounterPWMSetting") &&
        steps.Call("PWM on channel 0", dev.CallWithValue(QMR517_FN_COUNTER_PWM_ENABLE, 0),
                   "CounterPWMEnable")) {
      PwmPlan p = PlanPwm(1.0f, 0.25f);
      sim.Pass(5000000ull);
      OutputShape o = sim.Output(0);
      // Nanoseconds to milliseconds: 250000 becomes 0.25. The high time is allowed 0.0004 ms, two
      // cycles of the 5 MHz time base, and the period 0.0002 ms, one cycle.
      double periodMs = o.periodNs * 1e-6, highMs = o.highNs * 1e-6;
      // within one cycle of the 5 MHz time base (0.2 us) of the request
      bool ok =
          o.periodic && std::fabs(periodMs - 1.0) <= 0.0002 && std::fabs(highMs - 0.25) <= 0.0004;
      steps.Check("PWM 1 ms / 0.25 ms on channel 0", ok,
                  Printf("time base %s, N1 %d, N2 %d; card output period %.4f ms, high %.4f ms",
                         FormatHz(p.timeBaseHz).c_str(), p.n1, p.n2, periodMs, highMs));
      r.data()["pwm_period_ms"] = periodMs;
      r.data()["pwm_high_ms"] = highMs;
    }
  }

  // 5. Digital bits written and read back.
  {
    // 0xA5 is 1010 0101; clearing bit 0 leaves 1010 0100, which is 0xA4. Both the library's shadow
    // and the card's latch must show it, so a bit write that reached only one of them is noticed.
    Qmr517DioWritePortBlock w{0, 0xFF, 0xA5};
    Qmr517DioWriteBitBlock wb{0, 0, 0};
    uint16_t shadow = 0, bit = 0, in = 0;
    Qmr517DioPortOutBlock sb{0, 0, &shadow};
    if (steps.Call("digital outputs", dev.Call(QMR517_FN_DIO_WRITE_PORT_BYTE, &w),
                   "DioWritePortByte") &&
        steps.Call("digital outputs", dev.Call(QMR517_FN_DIO_WRITE_BIT, &wb), "DioWriteBit") &&
        steps.Call("digital outputs", dev.Call(QMR517_FN_DIO_GET_CURRENT_DO_BYTE, &sb),
                   "DioGetCurrentDOByte")) {
      int latch = sim.Outputs(0);
      steps.Check("digital outputs on port 0", shadow == 0xA4 && latch == 0xA4,
                  Printf("wrote 0xA5, cleared bit 0: shadow %s, card latch %s",
                         Hex(shadow, 2).c_str(), Hex(static_cast<uint32_t>(latch), 2).c_str()));
    }
    // 0x3C is 0011 1100, so bit 2 must read 1. The byte and the single bit are read by separate
    // calls.
    if (!sim.SetInputs(1, 0x3C, &error)) {
      steps.Check("digital inputs", false, error);
    } else {
      Qmr517DioPortOutBlock rb{1, 0, &in};
      Qmr517DioBitOutBlock bb{1, 2, &bit};
      if (steps.Call("digital inputs", dev.Call(QMR517_FN_DIO_READ_PORT_BYTE, &rb),
                     "DioReadPortByte") &&
          steps.Call("digital inputs", dev.Call(QMR517_FN_DIO_READ_BIT, &bb), "DioReadBit")) {
        steps.Check("digital inputs on port 1", in == 0x3C && bit == 1,
                    Printf("lines set to 0x3C: read %s, bit 2 = %u", Hex(in, 2).c_str(), bit));
      }
    }
  }

  // 6. The interrupt event, armed and signalled by a simulated interrupt.
  {
    Qmr517EnableEventBlock eb{0, 1, 1};
    if (steps.Call("interrupt event", dev.Call(QMR517_FN_ENABLE_EVENT, &eb), "EnableEvent")) {
      const double delay = 0.05;
      // The wait below blocks this thread, so the interrupt has to come from another one. An error
      // from RaiseInterrupt is not reported there; it would show as an event that was not
      // signalled.
      std::thread raiser([&sim, delay] {
        std::this_thread::sleep_for(std::chrono::duration<double>(delay));
        std::string e;
        sim.RaiseInterrupt(&e);
      });
      uint16_t signalled = 0xEEEE;
      Qmr517CheckEventBlock cb{&signalled, 2000};
      // Real time is switched on just for the wait, because the raiser's delay runs on the wall
      // clock; the other steps move card time with Pass.
      sim.SetRealTime(true);
      auto t0 = std::chrono::steady_clock::now();
      uint32_t res = dev.Call(QMR517_FN_CHECK_EVENT, &cb);
      double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      sim.SetRealTime(false);
      // Joined before the block can be left: destroying a joinable std::thread ends the program,
      // and the thread holds a reference to sim.
      raiser.join();
      if (steps.Call("interrupt event", res, "CheckEvent")) {
        steps.Check("interrupt event signalled", signalled == 1,
                    Printf("signalled %u after %s (interrupt raised after %s)", signalled,
                           FormatSeconds(waited).c_str(), FormatSeconds(delay).c_str()));
        r.data()["event_wait_s"] = waited;
      }
      // Takes the event back with 0 where arming passed 1, whether or not the signal came.
      Qmr517EnableEventBlock db{0, 0, 1};
      steps.Call("interrupt event", dev.Call(QMR517_FN_ENABLE_EVENT, &db), "EnableEvent");
    }
  }

  // Stored before the verdict, so a failed demo also delivers its full list of steps.
  r.data()["steps"] = steps.list();
  r.data()["failed"] = steps.failed();
  if (steps.failed()) {
    r.Line(Printf("demo FAILED: %d check(s) off", steps.failed()));
    return 1;
  }
  r.Line("demo passed: the simulated TRX-517 does what was asked");
  return 0;
}

}  // namespace panel
