// The card commands: info, dio, port, freq-out, pulse, pwm, count, measure,
// reset, event and settings.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "panel/card_math.h"
#include "panel/panel.h"
#include "panel/trace_format.h"

namespace panel {

// A channel number as the host passes it (0..65535): the library answers
// channels out of range itself, and the panel shows that answer.
uint32_t ChannelArg(Context& ctx, size_t index) {
  return ParseChannel(ctx.args.at(index, "channel"));
}

namespace {

// Adds an explanation only when the low 12 bits of the result are 7 and the channel really is
// above `highest`; otherwise the result stands without a hint. Callers pass 5 for functions that
// work on the six channels and 2 for PWM, which also takes the counters of channel + 3.
std::string ChannelHint(uint32_t result, uint32_t channel, uint32_t highest) {
  if ((result & 0xFFF) == 7 && channel > highest) {
    return Printf(": channel %u is not one of 0 to %u", channel, highest);
  }
  return "";
}

uint32_t PortArg(Context& ctx, size_t index) {
  const std::string& t = ctx.args.at(index, "port (0 or 1)");
  // Parsed with a wide limit so that port 2 gets the message below, which names the ports, and not
  // a bare "above 1". Unlike a channel, a wrong port is refused here and does not reach the
  // library.
  uint32_t p = ParseUnsigned(t, "port", 0xFFFF);
  if (p > 1) Usage("unknown digital port " + t + ": the card has ports 0 and 1");
  return p;
}

std::string RegisterNameFor(uint32_t offset) {
  // The offset is unsigned: an address below the base wraps to a huge number and also takes the
  // "outside" branch.
  return offset < 32 ? RegisterName(offset) : "outside the card's 32 ports";
}

double Seconds(const std::chrono::steady_clock::time_point& since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

// Reports what the divisor arithmetic predicts for a request; nothing is read from the card.
// ShowLoaded and ShowCardOutput supply the observed side, so a caller that wants the comparison
// calls them afterwards.
void ShowFrequencyPlan(Context& ctx, float requestedHz, const char* label) {
  FrequencyPlan p = PlanFrequency(requestedHz);
  Json j = Json::Object();
  j["requested_hz"] = static_cast<double>(requestedHz);
  j["accepted"] = p.accepted;
  if (p.accepted) {
    j["divisor"] = p.divisor;
    j["achieved_hz"] = p.achievedHz;
    j["error_hz"] = p.errorHz;
    j["error_ppm"] = p.errorPpm;
    ctx.report.Line(
        Printf("  %s: requested %s, divisor %u, achieved %s (10 MHz / %u), error "
               "%+.6g Hz (%+.1f ppm)",
               label, FormatHz(requestedHz).c_str(), p.divisor, FormatHz(p.achievedHz).c_str(),
               p.divisor, p.errorHz, p.errorPpm));
  } else {
    ctx.report.Line(Printf("  %s: requested %s is outside the generator's 152.59 Hz .. 5 MHz",
                           label, FormatHz(requestedHz).c_str()));
  }
  // The label doubles as the JSON key, so a second plan under the same label in one command would
  // replace the first.
  ctx.report.data()[label] = j;
}

// Recovers a 16-bit count from the register trace. It looks for a control write that selects
// counter k in bits 6-7 and has bits 4 and 5 both set, then takes the next two writes to the data
// register as low and high byte. For channel 4 (control 7, data 5, k 1) a control byte 0x76
// followed by 0x10 and 0x27 gives 0x2710 = 10000. The result is empty without a simulated card or
// without such a load in the trace.
std::optional<uint32_t> LoadedCount(Context& ctx, uint32_t control, uint32_t data, uint32_t k) {
  Simulator* s = ctx.simOrNull();
  std::string why;
  if (!s || !s->CardAvailable(&why)) return std::nullopt;
  std::vector<TraceEntry> t = s->Trace();
  std::optional<uint32_t> found;
  for (size_t i = 0; i < t.size(); ++i) {
    const TraceEntry& e = t[i];
    if (!e.write || e.offset != control || (e.value >> 6) != k || (e.value & 0x30) != 0x30) {
      continue;
    }
    int got = 0;
    uint32_t bytes[2] = {0, 0};
    // Accesses to other registers may lie between the control byte and the data bytes; they are
    // passed over.
    for (size_t j = i + 1; j < t.size() && got < 2; ++j) {
      if (t[j].write && t[j].offset == data) bytes[got++] = t[j].value;
    }
    // A load with only one byte traced is ignored and leaves an earlier result standing. Because
    // the outer loop runs from oldest to newest, the last complete load wins.
    if (got == 2) found = bytes[0] | (bytes[1] << 8);
  }
  return found;
}

// Compares the count the card received with the one computed here. Without a traced load it prints
// nothing, so a missing line means "not observed" and not "equal". A difference is only a warning
// and does not change the exit status.
void ShowLoaded(Context& ctx, const char* what, uint32_t control, uint32_t data, uint32_t k,
                uint32_t expected, const char* key) {
  auto v = LoadedCount(ctx, control, data, k);
  if (!v) return;
  ctx.report.Line(Printf("  loaded on the card (register trace): %s %u", what, *v));
  ctx.report.data()[key] = *v;
  // Two bytes were loaded, so only the low 16 bits of the expected value can match.
  if (*v != (expected & 0xFFFF)) {
    ctx.report.Warn(
        Printf("the card received %s %u, not the %u computed here", what, *v, expected & 0xFFFF));
  }
}

// Lets the card run before reading the channel's output, so that the shape reported is the newly
// programmed one. This moves the card's clock: whatever a caller reads later sees that time as
// passed.
void ShowCardOutput(Context& ctx, uint32_t channel, double expectedPeriodS) {
  Simulator* s = ctx.simOrNull();
  if (!s || channel > 5) return;
  std::string why;
  if (!s->CardAvailable(&why)) return;
  // Two periods and a microsecond: at 1 kHz that is about 2.001 ms. The extra microsecond keeps
  // the wait above zero when no period is expected, as after a stop.
  double settle = 2.0 * expectedPeriodS + 1e-6;
  // Where time is not free the wait is held to 50 ms; a 10 s PWM period would otherwise ask for 20
  // s. Slow outputs are then read before two periods have gone by.
  if (!s->TimeIsFree()) settle = std::min(settle, 0.05);
  s->Pass(static_cast<uint64_t>(settle * 1e9));
  OutputShape o = s->Output(static_cast<int>(channel));
  Json j = Json::Object();
  j["periodic"] = o.periodic;
  j["level"] = o.level;
  // The period is tested as well as the flag because it is the divisor in the frequency and duty
  // below.
  if (o.periodic && o.periodNs) {
    j["period_ns"] = o.periodNs;
    j["high_ns"] = o.highNs;
    j["frequency_hz"] = 1e9 / static_cast<double>(o.periodNs);
    j["duty"] = static_cast<double>(o.highNs) / static_cast<double>(o.periodNs);
    ctx.report.Line(Printf("  card output ch%u: period %s, high %s (%.2f %%), %s", channel,
                           FormatSeconds(o.periodNs * 1e-9).c_str(),
                           FormatSeconds(o.highNs * 1e-9).c_str(),
                           100.0 * static_cast<double>(o.highNs) / static_cast<double>(o.periodNs),
                           FormatHz(1e9 / static_cast<double>(o.periodNs)).c_str()));
  } else {
    ctx.report.Line(Printf("  card output ch%u: steady %s", channel, o.level ? "high" : "low"));
  }
  ctx.report.data()["card_output"] = j;
}

// ---- info ------------------------------------------------------------------------

int CmdInfo(Context& ctx) {
  // An empty list still admits the global options. The positional count includes the command word
  // itself, so 1 means no arguments and the first argument of a command is at(1).
  ctx.args.Allow({});
  ctx.args.AtMost(1);
  Driver& drv = ctx.driver();
  Device& dev = ctx.device();
  uint8_t block[QMR517_FEATURE_BLOCK_SIZE];
  // The pattern makes bytes that the library leaves alone recognisable in the output, where zeros
  // would pass for real values.
  std::memset(block, 0xEE, sizeof block);
  Qmr517GetFeaturesBlock pb{block, static_cast<uint16_t>(sizeof block), 0};
  ctx.Check(dev.Call(QMR517_FN_DEVICE_GET_FEATURES, &pb), "DeviceGetFeatures");
  // Fields are put together byte by byte, low byte first, so the result depends neither on the
  // host's byte order nor on alignment. Bytes 54 00 00 00 (hex) at offset 24 give board type 84.
  auto u16 = [&](int off) { return static_cast<uint32_t>(block[off] | (block[off + 1] << 8)); };
  auto u32 = [&](int off) { return u16(off) | (u16(off + 2) << 16); };
  // The lengths are bounded by the 8 and 16 byte fields, so a text that fills its field without a
  // NUL does not run into the next one.
  std::string version(reinterpret_cast<char*>(block), strnlen(reinterpret_cast<char*>(block), 8));
  std::string file(reinterpret_cast<char*>(block + 8),
                   strnlen(reinterpret_cast<char*>(block + 8), 16));
  const Settings& s = ctx.settings();
  Report& r = ctx.report;
  r.Line(Printf("Device %u, handle %s, library %s", dev.number(), Hex(dev.handle(), 8).c_str(),
                drv.module().Path().c_str()));
  r.Line(
      Printf("  settings: board id %u, base address %s, interrupt %u, %u I/O ports, count edge "
             "%s",
             s.boardId, Hex(s.baseAddress).c_str(), s.interrupt, s.ioPortCount,
             s.countEdge == 1 ? "negative" : "positive"));
  r.Line("Feature block (520 bytes):");
  r.Line(Printf("  version text   \"%s\"", version.c_str()));
  r.Line(Printf("  library file   \"%s\"", file.c_str()));
  r.Line(Printf("  board type     %u%s", u32(24), u32(24) == 84 ? " (TRX-517)" : ""));
  r.Line(Printf("  counts @28..38 %u %u %u %u %u %u", u16(28), u16(30), u16(32), u16(34), u16(36),
                u16(38)));
  r.Line(Printf("  digital lines  %u inputs, %u outputs (two 8-bit ports)", u16(34), u16(36)));
  r.Line(Printf("  counter/timer  %u channels", u16(40)));
  r.Line(Printf("  word @504      %s", Hex(u16(504), 4).c_str()));
  // Exports without an address are collected by name and listed. They do not make the command
  // fail: it still returns 0.
  size_t found = 0;
  std::string missing;
  for (const auto& e : drv.exports()) {
    if (e.address) {
      ++found;
    } else {
      missing += std::string(" ") + e.name;
    }
  }
  r.Line(Printf("Exports: %u of %u found%s%s", static_cast<unsigned>(found),
                static_cast<unsigned>(drv.exports().size()),
                missing.empty() ? "" : "; missing:", missing.c_str()));
  if (Simulator* sim = ctx.simOrNull()) r.Line("Card: " + sim->Describe());
  Json& d = r.data();
  d["device"] = dev.number();
  d["library"] = drv.module().Path();
  Json f = Json::Object();
  f["version"] = version;
  f["file"] = file;
  f["board_type"] = u32(24);
  f["digital_inputs"] = u16(34);
  f["digital_outputs"] = u16(36);
  f["channels"] = u16(40);
  f["word_504"] = u16(504);
  d["features"] = f;
  Json st = Json::Object();
  st["board_id"] = s.boardId;
  st["base_address"] = static_cast<uint32_t>(s.baseAddress);
  st["interrupt"] = static_cast<uint32_t>(s.interrupt);
  d["settings"] = st;
  d["exports_found"] = static_cast<uint32_t>(found);
  return 0;
}

// ---- dio -------------------------------------------------------------------------

int CmdDio(Context& ctx) {
  // Both branches parse and check their arguments before the first ctx.device() call, so a bad
  // command line ends before anything is read or written. Keep that order when adding options.
  const std::string& verb = ctx.args.at(1, "dio action (read or write)");
  Report& r = ctx.report;
  if (verb == "read") {
    ctx.args.Allow({"bit"});
    ctx.args.AtMost(3);
    uint32_t port = PortArg(ctx, 2);
    std::optional<uint32_t> bit;
    // The limit is that of the 16-bit block field, not 7: a bit out of range goes to the library,
    // and its answer is shown with the hint given to Check below.
    if (auto b = ctx.args.Value("bit")) bit = ParseUnsigned(*b, "bit", 0xFFFF);
    Device& dev = ctx.device();
    // Start values that no 8-bit port can hold, so a result the library did not store stands out.
    uint16_t in = 0xEEEE, shadow = 0xEEEE;
    if (bit) {
      Qmr517DioBitOutBlock b1{static_cast<uint16_t>(port), static_cast<uint16_t>(*bit), &in};
      ctx.Check(dev.Call(QMR517_FN_DIO_READ_BIT, &b1), "DioReadBit",
                *bit > 7 ? Printf(": bit %u is not one of 0 to 7", *bit) : "");
      // Input lines and output latch are separate, so a second call is needed: the first reads
      // what the lines carry, this one the library's own record of what was last written.
      Qmr517DioBitOutBlock b2{static_cast<uint16_t>(port), static_cast<uint16_t>(*bit), &shadow};
      ctx.Check(dev.Call(QMR517_FN_DIO_GET_CURRENT_DO_BIT, &b2), "DioGetCurrentDOBit");
      r.Line(Printf("port %u bit %u: input %u, output shadow %u", port, *bit, in, shadow));
      r.data()["bit"] = *bit;
    } else {
      Qmr517DioPortOutBlock b1{static_cast<uint16_t>(port), 0, &in};
      ctx.Check(dev.Call(QMR517_FN_DIO_READ_PORT_BYTE, &b1), "DioReadPortByte");
      Qmr517DioPortOutBlock b2{static_cast<uint16_t>(port), 0, &shadow};
      ctx.Check(dev.Call(QMR517_FN_DIO_GET_CURRENT_DO_BYTE, &b2), "DioGetCurrentDOByte");
      r.Line(Printf("port %u: input %s, output shadow %s", port, Hex(in, 2).c_str(),
                    Hex(shadow, 2).c_str()));
    }
    r.data()["port"] = port;
    r.data()["input"] = static_cast<uint32_t>(in);
    r.data()["shadow"] = static_cast<uint32_t>(shadow);
    if (Simulator* s = ctx.simOrNull()) {
      int out = s->Outputs(static_cast<int>(port));
      // A negative answer means the simulator has no latch value to give; the line and its JSON
      // field are then left out.
      if (out >= 0) {
        r.Line(
            Printf("  card output latch %s (the shadow is this process's: it starts at 0 on "
                   "every open)",
                   Hex(static_cast<uint32_t>(out), 2).c_str()));
        r.data()["card_outputs"] = out;
      }
    }
    return 0;
  }
  if (verb == "write") {
    ctx.args.Allow({"bit", "mask"});
    ctx.args.AtMost(4);
    uint32_t port = PortArg(ctx, 2);
    // Set in either branch once that branch's arguments are parsed, then shared by the shadow
    // read-back after them.
    Device* dev = nullptr;
    uint16_t shadow = 0xEEEE;
    if (auto b = ctx.args.Value("bit")) {
      uint32_t bit = ParseUnsigned(*b, "bit", 0xFFFF);
      uint32_t state = ParseUnsigned(ctx.args.at(3, "bit state (0 or 1)"), "bit state", 1);
      // A bit write names a single line, so a mask has no meaning beside it; the pair is refused
      // before the device is reached.
      if (ctx.args.Has("mask")) Usage("--mask and --bit do not go together");
      dev = &ctx.device();
      Qmr517DioWriteBitBlock wb{static_cast<uint16_t>(port), static_cast<uint16_t>(bit),
                                static_cast<uint16_t>(state)};
      ctx.Check(dev->Call(QMR517_FN_DIO_WRITE_BIT, &wb), "DioWriteBit",
                bit > 7 ? Printf(": bit %u is not one of 0 to 7", bit) : "");
      r.Line(Printf("port %u bit %u <- %u", port, bit, state));
      r.data()["bit"] = bit;
      r.data()["state"] = state;
    } else {
      uint32_t value = ParseUnsigned(ctx.args.at(3, "value"), "value", 0xFF);
      // Without --mask the whole byte is written.
      uint32_t mask = 0xFF;
      if (auto m = ctx.args.Value("mask")) mask = ParseUnsigned(*m, "mask", 0xFF);
      dev = &ctx.device();
      Qmr517DioWritePortBlock wb{static_cast<uint16_t>(port), static_cast<uint16_t>(mask),
                                 static_cast<uint16_t>(value)};
      ctx.Check(dev->Call(QMR517_FN_DIO_WRITE_PORT_BYTE, &wb), "DioWritePortByte");
      r.Line(
          Printf("port %u <- %s under mask %s", port, Hex(value, 2).c_str(), Hex(mask, 2).c_str()));
      r.data()["value"] = value;
      r.data()["mask"] = mask;
    }
    // The shadow is read back after either kind of write and as a whole byte, so a bit write also
    // shows the state of the other seven lines.
    Qmr517DioPortOutBlock sb{static_cast<uint16_t>(port), 0, &shadow};
    ctx.Check(dev->Call(QMR517_FN_DIO_GET_CURRENT_DO_BYTE, &sb), "DioGetCurrentDOByte");
    r.Line(Printf("  output shadow %s", Hex(shadow, 2).c_str()));
    r.data()["port"] = port;
    r.data()["shadow"] = static_cast<uint32_t>(shadow);
    if (Simulator* s = ctx.simOrNull()) {
      int out = s->Outputs(static_cast<int>(port));
      if (out >= 0) {
        r.Line(Printf("  card output latch %s", Hex(static_cast<uint32_t>(out), 2).c_str()));
        r.data()["card_outputs"] = out;
      }
    }
    return 0;
  }
  // Usage does not return, so this path needs no return value.
  Usage("unknown dio action '" + verb + "' (read or write)");
}

// ---- port ------------------------------------------------------------------------

int CmdPort(Context& ctx) {
  const std::string& verb = ctx.args.at(1, "port action (read or write)");
  ctx.args.Allow({"word"});
  // A flag without a value. It picks the library function, the largest value accepted for a write
  // (0xFF or 0xFFFF) and the number of hex digits printed.
  bool word = ctx.args.Has("word");
  Report& r = ctx.report;
  if (verb == "read") {
    ctx.args.AtMost(3);
    // Any 16-bit address is passed on, also one that is not the card's; the offset printed with
    // the result tells which it was.
    uint32_t addr = ParseUnsigned(ctx.args.at(2, "I/O address"), "I/O address", 0xFFFF);
    Device& dev = ctx.device();
    uint16_t v = 0xEEEE;
    Qmr517PortReadBlock b{static_cast<uint16_t>(addr), 0, &v};
    const char* op = word ? "ReadPortWord" : "ReadPortByte";
    ctx.Check(dev.Call(word ? QMR517_FN_READ_PORT_WORD : QMR517_FN_READ_PORT_BYTE, &b), op);
    // Unsigned subtraction, printed as signed: with base 0x240, address 0x243 gives offset 3, and
    // 0x23F gives -1 and "outside the card's 32 ports".
    uint32_t offset = (addr - ctx.settings().baseAddress) & 0xFFFFFFFFu;
    r.Line(Printf("%s %s (offset %d, %s) -> %s", word ? "word" : "byte", Hex(addr, 3).c_str(),
                  static_cast<int32_t>(offset), RegisterNameFor(offset).c_str(),
                  Hex(v, word ? 4 : 2).c_str()));
    r.data()["address"] = addr;
    r.data()["value"] = static_cast<uint32_t>(v);
    return 0;
  }
  if (verb == "write") {
    ctx.args.AtMost(4);
    uint32_t addr = ParseUnsigned(ctx.args.at(2, "I/O address"), "I/O address", 0xFFFF);
    uint32_t v = ParseUnsigned(ctx.args.at(3, "value"), "value", word ? 0xFFFF : 0xFF);
    Device& dev = ctx.device();
    Qmr517PortWriteBlock b{static_cast<uint16_t>(addr), static_cast<uint16_t>(v)};
    const char* op = word ? "WritePortWord" : "WritePortByte";
    ctx.Check(dev.Call(word ? QMR517_FN_WRITE_PORT_WORD : QMR517_FN_WRITE_PORT_BYTE, &b), op);
    uint32_t offset = (addr - ctx.settings().baseAddress) & 0xFFFFFFFFu;
    r.Line(Printf("%s %s (offset %d, %s) <- %s", word ? "word" : "byte", Hex(addr, 3).c_str(),
                  static_cast<int32_t>(offset), RegisterNameFor(offset).c_str(),
                  Hex(v, word ? 4 : 2).c_str()));
    r.data()["address"] = addr;
    r.data()["value"] = v;
    return 0;
  }
  Usage("unknown port action '" + verb + "' (read or write)");
}

// ---- freq-out, pulse, pwm -----------------------------------------------------------

int CmdFreqOut(Context& ctx) {
  // Has three forms, tested in this order: --stop, --divisor, and a frequency word. With --stop
  // present a divisor is therefore ignored. The first two take no frequency, so each lowers the
  // positional limit from 3 to 2.
  ctx.args.Allow({"mode", "divisor", "stop"});
  ctx.args.AtMost(3);
  uint32_t ch = ChannelArg(ctx, 1);
  Report& r = ctx.report;
  r.data()["channel"] = ch;
  if (ctx.args.Has("stop")) {
    ctx.args.AtMost(2);
    Device& dev = ctx.device();
    uint32_t res = dev.CallWithValue(QMR517_FN_FREQ_OUT_RESET, ch);
    ctx.Check(res, "FreqOutReset", ChannelHint(res, ch, 5));
    r.Line(Printf("generator %u stopped", ch));
    ShowCardOutput(ctx, ch);
    return 0;
  }
  if (auto w = ctx.args.Value("divisor")) {
    ctx.args.AtMost(2);
    uint32_t divisor = ParseUnsigned(*w, "divisor", 0xFFFF);
    Device& dev = ctx.device();
    Qmr517FreqOutDivisorBlock b{static_cast<uint16_t>(ch), static_cast<uint16_t>(divisor)};
    uint32_t res = dev.Call(QMR517_FN_FREQ_OUT_START_DIVISOR, &b);
    ctx.Check(res, "FreqOutStart (divisor)",
              (res & 0xFFFF) == 32 ? Printf(": divisor %u gives %s, outside 152.59 Hz .. 5 MHz",
                                            divisor, FormatHz(1e7 / divisor).c_str())
                                   : ChannelHint(res, ch, 5));
    r.Line(Printf("generator %u: square wave from divisor %u", ch, divisor));
    // The divisor travels through a single-precision frequency and back. If rounding lifts the
    // frequency a little, q falls just below the divisor, but its fraction is then far above 0.4
    // and the rule in GeneratorDivisor restores the number.
    ShowFrequencyPlan(ctx, FrequencyOfDivisorWord(static_cast<uint16_t>(divisor)), "generator");
    // Channels 0-2 use control register 3 and data registers 0-2; channels 3-5 use control 7 and
    // data 4-6. Channel 4 thus gives control 7, data 5 and counter 1. The same mapping is repeated
    // wherever a channel's generator is checked.
    ShowLoaded(ctx, "divisor", ch < 3 ? 3 : 7, ch < 3 ? ch : ch + 1, ch % 3, divisor,
               "loaded_divisor");
    ShowCardOutput(ctx, ch, divisor / kBaseClockHz);
    return 0;
  }
  // Narrowed to single precision before anything else, so the driver call and the plan shown
  // afterwards work from the same value.
  float hz = static_cast<float>(ParseFrequency(ctx.args.at(2, "frequency"), "frequency"));
  uint32_t mode = 3;
  if (auto m = ctx.args.Value("mode")) mode = ParseUnsigned(*m, "mode", 0xFFFF);
  Device& dev = ctx.device();
  uint32_t res = ctx.driver().FreqOutStart(dev.handle(), ch, hz, mode);
  ctx.Check(res, "FreqOutStart",
            (res & 0xFFFF) == 32
                ? Printf(": %s is outside 152.59 Hz .. 5 MHz", FormatHz(hz).c_str())
                : ChannelHint(res, ch, 5));
  r.Line(Printf("generator %u: %s, mode %u%s", ch, FormatHz(hz).c_str(), mode,
                mode == 3   ? " (square wave)"
                : mode == 2 ? " (rate generator)"
                            : ""));
  r.data()["mode"] = mode;
  ShowFrequencyPlan(ctx, hz, "generator");
  // Only for modes 2 and 3 is the traced divisor compared; for other mode numbers the plan is
  // shown without that check.
  if (mode == 2 || mode == 3) {
    ShowLoaded(ctx, "divisor", ch < 3 ? 3 : 7, ch < 3 ? ch : ch + 1, ch % 3, GeneratorDivisor(hz),
               "loaded_divisor");
  }
  // A divisor is a count of 10 MHz clocks, so dividing by the base clock gives the period: 10000
  // becomes 1 ms.
  ShowCardOutput(ctx, ch, GeneratorDivisor(hz) / kBaseClockHz);
  return 0;
}

// Starts the pulse output and shows what comes of it. The width is sent because the library checks
// it, but neither the plan nor the expected output uses it. Bare times are in seconds here, while
// the PWM command reads them as milliseconds.
int CmdPulse(Context& ctx) {
  ctx.args.Allow({});
  ctx.args.AtMost(4);
  uint32_t ch = ChannelArg(ctx, 1);
  float period = static_cast<float>(ParseSeconds(ctx.args.at(2, "period"), "period", 1.0));
  // Half the period when omitted, which keeps the width above 0 and below the period as the hint
  // below demands.
  float width = ctx.args.size() > 3
                    ? static_cast<float>(ParseSeconds(ctx.args.at(3, "width"), "width", 1.0))
                    : period / 2;
  Device& dev = ctx.device();
  Qmr517PulseStartBlock b{static_cast<uint16_t>(ch), 0, period, width, 0};
  uint32_t res = dev.Call(QMR517_FN_COUNTER_PULSE_START, &b);
  std::string hint = ChannelHint(res, ch, 5);
  if ((res & 0xFFFF) == 10) {
    hint =
        ": the period must be above 0 and at most 10 s"
        "; on channels 0-2 the width too, and below the period";
  }
  ctx.Check(res, "CounterPulseStart", hint);
  Report& r = ctx.report;
  float f = PulseFrequency(period);
  r.Line(Printf("pulse output on channel %u: period %s, width %s", ch,
                FormatSeconds(period).c_str(), FormatSeconds(width).c_str()));
  // PulseFrequency computes this same expression before clamping, so the exact comparison differs
  // only when a limit was applied. A 10 s period asks for 0.1 Hz and is held to 153 Hz; the
  // divisor is then 65360, since q = 65359.48 has a fraction above 0.4.
  if (f != static_cast<float>(1.0 / period)) {
    r.Line(Printf("  1 / period is held to %s (the card's range is 153 Hz .. 5 MHz)",
                  FormatHz(f).c_str()));
  }
  r.Line("  the output is the generator's square wave; the width does not shape it");
  r.data()["channel"] = ch;
  r.data()["period_s"] = static_cast<double>(period);
  r.data()["width_s"] = static_cast<double>(width);
  ShowFrequencyPlan(ctx, f, "generator");
  ShowLoaded(ctx, "divisor", ch < 3 ? 3 : 7, ch < 3 ? ch : ch + 1, ch % 3, GeneratorDivisor(f),
             "loaded_divisor");
  ShowCardOutput(ctx, ch, GeneratorDivisor(f) / kBaseClockHz);
  return 0;
}

// Sets the two counters of a PWM channel and, unless --no-enable is given, starts the generator
// that clocks them. The setting has to come first: the enable call carries only the channel
// number, and the counts and time base come from the call before it.
int CmdPwm(Context& ctx) {
  ctx.args.Allow({"no-enable"});
  ctx.args.AtMost(4);
  uint32_t ch = ChannelArg(ctx, 1);
  // Times are parsed to seconds and then scaled to the milliseconds the block holds; a bare 20
  // becomes 0.02 s and then 20.
  float period = static_cast<float>(ParseSeconds(ctx.args.at(2, "period"), "period", 1e-3) * 1e3);
  float high =
      static_cast<float>(ParseSeconds(ctx.args.at(3, "high time"), "high time", 1e-3) * 1e3);
  Device& dev = ctx.device();
  Qmr517PwmSettingBlock b{static_cast<uint16_t>(ch), 0, period, high, 0, 0};
  uint32_t res = dev.Call(QMR517_FN_COUNTER_PWM_SETTING, &b);
  std::string hint = ChannelHint(res, ch, 2);
  if (res == 10) {
    hint =
        ": the period and high time must be above 0 and at most 10 s, the high time below the "
        "period, and the PWM frequency at most 2.5 MHz";
  }
  ctx.Check(res, "CounterPWMSetting", hint);
  // Computed from the same floats the library was given. For 20 ms with 5 ms high: 50 Hz, time
  // base 500 kHz (divisor 20), n1 = 10000 and n2 = 7498; 2500 high cycles of 2 us make 5 ms.
  PwmPlan p = PlanPwm(period, high);
  Report& r = ctx.report;
  r.Line(Printf("PWM on channel %u: period %s, high time %s (channels %u and %u's counters)", ch,
                FormatSeconds(period * 1e-3).c_str(), FormatSeconds(high * 1e-3).c_str(), ch,
                ch + 3));
  r.Line(Printf("  PWM frequency %s; time base %s (generator divisor %u)",
                FormatHz(p.pwmHz).c_str(), FormatHz(p.timeBaseHz).c_str(), p.timeBaseDivisor));
  r.Line(Printf("  counts: N1 = %d (period), N2 = %d (low time less 2)", p.n1, p.n2));
  r.Line(Printf("  the card produces: period %s, high time %s (%.3f %% duty)",
                FormatSeconds(p.periodMs * 1e-3).c_str(), FormatSeconds(p.highMs * 1e-3).c_str(),
                p.periodMs > 0 ? 100.0 * p.highMs / p.periodMs : 0.0));
  Json j = Json::Object();
  j["channel"] = ch;
  j["requested_period_ms"] = static_cast<double>(period);
  j["requested_high_ms"] = static_cast<double>(high);
  j["pwm_hz"] = static_cast<double>(p.pwmHz);
  j["time_base_hz"] = static_cast<double>(p.timeBaseHz);
  j["time_base_divisor"] = p.timeBaseDivisor;
  j["n1"] = p.n1;
  j["n2"] = p.n2;
  j["period_ms"] = p.periodMs;
  j["high_ms"] = p.highMs;
  r.data()["pwm"] = j;
  // The trace and output checks belong to the enabled case only. With --no-enable the time base is
  // not started, so there would be no running output to compare with the plan.
  if (!ctx.args.Has("no-enable")) {
    uint32_t e = dev.CallWithValue(QMR517_FN_COUNTER_PWM_ENABLE, ch);
    ctx.Check(e, "CounterPWMEnable");
    r.Line(Printf("  time base started on generator %u", ch));
    // For channel 1, N1 goes through control 15 and data 13, N2 through control 11 and data 9, and
    // the time base through control 3 and data 1. Each has its own JSON key, so one mismatch can
    // be told from another.
    ShowLoaded(ctx, "N1", 15, 12 + ch, ch, static_cast<uint32_t>(p.n1), "loaded_n1");
    ShowLoaded(ctx, "N2", 11, 8 + ch, ch, static_cast<uint32_t>(p.n2), "loaded_n2");
    ShowLoaded(ctx, "time-base divisor", 3, ch, ch, p.timeBaseDivisor, "loaded_time_base_divisor");
    ShowCardOutput(ctx, ch, p.periodMs * 1e-3);
  } else {
    r.Line("  not enabled (--no-enable): the time base generator is not started");
  }
  return 0;
}

// ---- count, measure, reset ------------------------------------------------------------

namespace {

// How often a counting or measuring command reads. When `on` is false the callers take a single
// reading and ignore the other two fields.
struct Watch {
  bool on = false;
  double intervalS = 0.5;
  uint32_t readings = 5;
};

Watch WatchArgs(Context& ctx) {
  Watch w;
  if (auto v = ctx.args.Value("watch")) {
    w.on = true;
    // A bare --watch arrives as an empty string and means 0.5 s; a number without a unit is in
    // milliseconds, so 250 means 0.25 s.
    w.intervalS = v->empty() ? 0.5 : ParseSeconds(*v, "watch interval", 1e-3);
    if (!(w.intervalS > 0)) Usage("bad watch interval '" + *v + "': must be above 0");
  }
  if (auto n = ctx.args.Value("readings")) {
    w.readings = ParseUnsigned(*n, "readings", 1000000);
    if (w.readings == 0) Usage("bad readings '0': at least 1");
  }
  return w;
}

constexpr double kProbeSeconds = 0.001;

// Seconds on the card's clock where there is a simulated card, else on the
// host's steady clock.
double NowSeconds(Context& ctx) {
  // Rates must be taken on the clock the card counts by, which can run apart from the host's. The
  // two clocks have different origins, so only differences between two calls mean anything.
  Simulator* s = ctx.simOrNull();
  std::string why;
  if (s && s->CardAvailable(&why)) return static_cast<double>(s->NowNs()) * 1e-9;
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void PassTime(Context& ctx, double seconds) {
  // Simulated time is moved through the simulator so that its inputs go on counting meanwhile; a
  // plain sleep would add nothing to a clock that stands still until advanced.
  if (Simulator* s = ctx.simOrNull()) {
    s->Pass(static_cast<uint64_t>(seconds * 1e9));
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
}

// Warns when readings lie too far apart for the 16-bit counter. At 100 kHz it turns over every
// 0.655 s, so an interval of 1 s warns and 0.5 s does not. `warned` belongs to the caller and
// limits the message to one per command. A zero, negative or NaN rate says nothing about wraps and
// is skipped.
void WrapWarning(Context& ctx, double rateHz, double intervalS, bool* warned) {
  if (*warned || !(rateHz > 0)) return;
  double safe = LongestSafeIntervalSeconds(rateHz);
  if (intervalS >= safe) {
    ctx.report.Warn(
        Printf("at %s the 16-bit counter turns over every %s; readings %s apart "
               "can miss a wrap (keep the interval below %s)",
               FormatHz(rateHz).c_str(), FormatSeconds(safe).c_str(),
               FormatSeconds(intervalS).c_str(), FormatSeconds(safe).c_str()));
    *warned = true;
  }
}

}  // namespace

// Starts or reads event counting. "start" with --watch falls through into the reading loop, so
// start and readings share one open device; "start" alone returns before any reading. "read" skips
// the start and takes the library's counting state as it finds it.
int CmdCount(Context& ctx) {
  const std::string& verb = ctx.args.at(1, "count action (start or read)");
  if (verb != "start" && verb != "read") Usage("unknown count action '" + verb + "'");
  ctx.args.Allow({"watch", "readings"});
  ctx.args.AtMost(3);
  uint32_t ch = ChannelArg(ctx, 2);
  Watch w = WatchArgs(ctx);
  Device& dev = ctx.device();
  Report& r = ctx.report;
  r.data()["channel"] = ch;
  if (verb == "start") {
    Qmr517EventStartBlock b{static_cast<uint16_t>(ch), 0};
    uint32_t res = dev.Call(QMR517_FN_COUNTER_EVENT_START, &b);
    ctx.Check(res, "CounterEventStart",
              (res & 0xFFFF) == 32 ? ": the channel's noise filter frequency is refused"
                                   : ChannelHint(res, ch, 5));
    r.Line(Printf("event counting started on channel %u", ch));
    if (!w.on) return 0;
  }
  if (verb == "read") {
    r.Warn(
        "this run opened the device afresh, and the library keeps its counting state with "
        "the open device: a reading without a start in the same run counts from the "
        "library's initial state ('count start CH --watch T' starts and reads in one run)");
  }
  Json readings = Json::Array();
  uint32_t last = 0;
  bool warned = false;
  uint32_t n = w.on ? w.readings : 1;
  // Shared by the quick look and the loop, so both report a failed reading in the same way through
  // Check.
  auto read = [&](uint16_t* overflow, uint32_t* count) {
    Qmr517EventReadBlock b{static_cast<uint16_t>(ch), 0, overflow, count};
    uint32_t res = dev.Call(QMR517_FN_COUNTER_EVENT_READ, &b);
    ctx.Check(res, "CounterEventRead", ChannelHint(res, ch, 5));
  };
  if (w.on) {
    // A quick look at the rate first: readings 1 ms apart see every wrap up
    // to 65 MHz, where the watch interval itself may not.
    uint16_t o;
    uint32_t a, b;
    read(&o, &a);
    double ta = NowSeconds(ctx);
    PassTime(ctx, kProbeSeconds);
    read(&o, &b);
    double tb = NowSeconds(ctx);
    // The unsigned difference stays right when the 32-bit count passes its top. The lower bound on
    // the elapsed time prevents a division by zero if the clock did not move between the readings.
    WrapWarning(ctx, (b - a) / std::max(tb - ta, 1e-6), w.intervalS, &warned);
    // The first line of the watch counts from the end of the quick look, so its increment does not
    // include the counts of that look.
    last = b;
  }
  // Taken after the quick look, so that the printed times start with the watch itself.
  double t0 = NowSeconds(ctx), tLast = t0;
  for (uint32_t i = 0; i < n; ++i) {
    if (w.on) PassTime(ctx, w.intervalS);
    uint16_t overflow = 0xEEEE;
    uint32_t count = 0xEEEEEEEE;
    read(&overflow, &count);
    // The time is read after the count, as in the quick look, so each rate spans from just after
    // one reading to just after the next.
    double now = NowSeconds(ctx), t = now - t0;
    std::string line = Printf("channel %u: count %u%s", ch, count, overflow ? " (overflow)" : "");
    if (w.on) {
      // Taken from this interval alone, not from the start: 50000 more counts in 0.5 s show as 100
      // kHz. WrapWarning gets it again below because an input may speed up after the quick look.
      double rate = (static_cast<double>(count) - last) / std::max(now - tLast, 1e-6);
      tLast = now;
      line = Printf("%8.3f s  ", t) + line +
             Printf("  (+%d, %s)", static_cast<int>(count - last), FormatHz(rate).c_str());
      WrapWarning(ctx, rate, w.intervalS, &warned);
    }
    r.Line(line);
    Json j = Json::Object();
    j["time_s"] = t;
    j["count"] = count;
    j["overflow"] = static_cast<uint32_t>(overflow);
    readings.Push(j);
    last = count;
  }
  r.data()["readings"] = readings;
  return 0;
}

// The same course as the count command, but the library works out the frequency itself, so there
// is no earlier count to keep and no clock to read here.
int CmdMeasure(Context& ctx) {
  const std::string& verb = ctx.args.at(1, "measure action (start or read)");
  if (verb != "start" && verb != "read") Usage("unknown measure action '" + verb + "'");
  ctx.args.Allow({"watch", "readings"});
  ctx.args.AtMost(3);
  uint32_t ch = ChannelArg(ctx, 2);
  Watch w = WatchArgs(ctx);
  Device& dev = ctx.device();
  Report& r = ctx.report;
  r.data()["channel"] = ch;
  if (verb == "start") {
    Qmr517FreqStartBlock b{static_cast<uint16_t>(ch), 0, 0};
    uint32_t res = dev.Call(QMR517_FN_COUNTER_FREQ_START, &b);
    ctx.Check(res, "CounterFreqStart",
              (res & 0xFFFF) == 32 ? ": the channel's noise filter frequency is refused"
                                   : ChannelHint(res, ch, 5));
    r.Line(Printf("frequency measurement started on channel %u", ch));
    if (!w.on) return 0;
  }
  if (verb == "read") {
    r.Warn(
        "this run opened the device afresh, and the library keeps its counting state with "
        "the open device: a reading without a start in the same run counts from the "
        "library's initial state ('measure start CH --watch T' starts and reads in one run)");
  }
  Json readings = Json::Array();
  bool warned = false;
  uint32_t n = w.on ? w.readings : 1;
  auto read = [&](float* hz) {
    Qmr517FreqReadBlock b{static_cast<uint16_t>(ch), 0, hz};
    uint32_t res = dev.Call(QMR517_FN_COUNTER_FREQ_READ, &b);
    // Result 25 is a matter of timing and not of arguments, which is why it has its own hint.
    ctx.Check(res, "CounterFreqRead",
              (res & 0xFFFF) == 25 ? ": no millisecond has passed since the last reading"
                                   : ChannelHint(res, ch, 5));
  };
  if (w.on) {
    // A quick look at the rate over a few milliseconds, which sees every wrap
    // up to about 20 MHz.
    float probe = 0;
    // The time passes before the first reading, since the library refuses one when no millisecond
    // has gone by; three leave a margin.
    PassTime(ctx, 3 * kProbeSeconds);
    read(&probe);
    if (probe == 0.0f) {  // the first reading after a start may only end its window
      PassTime(ctx, 3 * kProbeSeconds);
      read(&probe);
    }
    WrapWarning(ctx, probe, w.intervalS, &warned);
  }
  for (uint32_t i = 0; i < n; ++i) {
    if (w.on) PassTime(ctx, w.intervalS);
    // A frequency cannot be negative, so -1 in the output means that no value was stored.
    float hz = -1;
    read(&hz);
    r.Line(Printf("channel %u: %s", ch, FormatHz(hz).c_str()));
    if (w.on) WrapWarning(ctx, hz, w.intervalS, &warned);
    Json j = Json::Object();
    j["frequency_hz"] = static_cast<double>(hz);
    readings.Push(j);
  }
  r.data()["readings"] = readings;
  return 0;
}

int CmdCounterConfig(Context& ctx) {
  ctx.args.Allow({"edge", "filter"});
  ctx.args.AtMost(2);
  uint32_t ch = ChannelArg(ctx, 1);
  // Options left out take these values and not the channel's present ones: giving only --edge also
  // switches the noise filter off.
  uint32_t edge = 0, filterSwitch = 0, filterHz = 0;
  if (auto v = ctx.args.Value("edge")) {
    if (*v == "pos" || *v == "positive") {
      edge = 0;
    } else if (*v == "neg" || *v == "negative") {
      edge = 1;
    } else {
      Usage("bad edge '" + *v + "' (pos or neg)");
    }
  }
  if (auto v = ctx.args.Value("filter")) {
    if (*v != "off") {
      double hz = ParseFrequency(*v, "filter frequency");
      // Refuses negative and fractional values and what does not fit in 32 bits, before the cast
      // below, which is undefined for a double out of range. The narrower limits of the filter are
      // left to the library, whose refusal is explained at the Check.
      if (hz < 0 || hz > 4294967295.0 || hz != std::floor(hz)) {
        Usage("bad filter frequency '" + *v + "': a whole number of Hz");
      }
      filterSwitch = 1;
      filterHz = static_cast<uint32_t>(hz);
    }
  }
  Device& dev = ctx.device();
  uint32_t res = ctx.driver().CounterConfig(dev.handle(), ch, edge, filterSwitch, filterHz);
  ctx.Check(res, "CounterConfig",
            (res & 0xFFFF) == 32
                ? Printf(": the filter frequency must be 1 to 312,000 Hz, and 16.16 times it "
                         "(%s) within the generator's 152.59 Hz .. 5 MHz",
                         FormatHz(filterHz * 16.15999984741211).c_str())
                : "");
  Report& r = ctx.report;
  r.Line(Printf("channel %u input: %s edges, noise filter %s", ch, edge ? "negative" : "positive",
                filterSwitch ? Printf("on for inputs up to %u Hz", filterHz).c_str() : "off"));
  r.data()["channel"] = ch;
  r.data()["edge"] = edge;
  r.data()["filter_hz"] = filterSwitch ? filterHz : 0u;
  if (filterSwitch) {
    // Multiplied in single precision, like the frequencies sent to a generator. A 1000 Hz filter
    // asks for a 16160 Hz clock: q = 618.81, divisor 619, achieved about 16155 Hz.
    float clock = static_cast<float>(static_cast<float>(filterHz) * 16.15999984741211f);
    r.Line("  the filter is clocked by the channel's generator at 16.16 times that:");
    ShowFrequencyPlan(ctx, clock, "filter clock");
    // The filter clock comes from the channel's own generator, so its divisor is found in the same
    // registers as for a frequency output. Configuring a filter therefore reprograms the generator
    // of that channel.
    ShowLoaded(ctx, "divisor", ch < 3 ? 3 : 7, ch < 3 ? ch : ch + 1, ch % 3,
               GeneratorDivisor(clock), "loaded_divisor");
  }
  r.Line(
      "  (event counting and frequency measurement set the channel up again from the "
      "settings when they start)");
  return 0;
}

// Resets by channel number alone and reads nothing back; the line printed rests on the library's
// result.
int CmdReset(Context& ctx) {
  ctx.args.Allow({});
  ctx.args.AtMost(2);
  uint32_t ch = ChannelArg(ctx, 1);
  Device& dev = ctx.device();
  uint32_t res = dev.CallWithValue(QMR517_FN_COUNTER_RESET, ch);
  ctx.Check(res, "CounterReset", ChannelHint(res, ch, 5));
  ctx.report.Line(Printf("channel %u: input counter and generator reset", ch));
  ctx.report.data()["channel"] = ch;
  return 0;
}

// ---- event -------------------------------------------------------------------------

int CmdEvent(Context& ctx) {
  // Arms, waits for or disarms the interrupt event. The options and the action word are checked
  // before the device is reached, and "wait" arms the event itself, so no earlier "arm" is needed.
  const std::string& verb = ctx.args.at(1, "event action (arm, wait or disarm)");
  ctx.args.Allow({"count", "type", "timeout", "irq-after"});
  ctx.args.AtMost(2);
  uint32_t count = 1, type = 0, timeout = 1000;
  if (auto v = ctx.args.Value("count")) count = ParseUnsigned(*v, "count", 0xFFFF);
  if (auto v = ctx.args.Value("type")) type = ParseUnsigned(*v, "event type", 0xFFFF);
  if (auto v = ctx.args.Value("timeout")) {
    // Rounded to whole milliseconds, the unit of the block: 250us becomes 0, and the call then has
    // no time to wait.
    timeout = static_cast<uint32_t>(std::llround(ParseSeconds(*v, "timeout", 1e-3) * 1e3));
  }
  std::optional<double> irqAfter;
  if (auto v = ctx.args.Value("irq-after")) irqAfter = ParseSeconds(*v, "irq-after", 1e-3);
  Report& r = ctx.report;
  if (verb != "arm" && verb != "wait" && verb != "disarm") {
    Usage("unknown event action '" + verb + "' (arm, wait or disarm)");
  }
  Device& dev = ctx.device();
  if (verb == "disarm") {
    // The type and count are sent when disarming too, and a count of 0 is refused there as well.
    Qmr517EnableEventBlock b{static_cast<uint16_t>(type), 0, static_cast<uint16_t>(count)};
    ctx.Check(dev.Call(QMR517_FN_ENABLE_EVENT, &b), "EnableEvent",
              count == 0 ? ": the count must not be 0" : "");
    r.Line("interrupt event disarmed");
    return 0;
  }
  Qmr517EnableEventBlock b{static_cast<uint16_t>(type), 1, static_cast<uint16_t>(count)};
  ctx.Check(dev.Call(QMR517_FN_ENABLE_EVENT, &b), "EnableEvent",
            count == 0 ? ": the count must not be 0" : "");
  r.Line(Printf("interrupt event armed: QMR_EVT_INTERRUPT%u, IRQ %u, count %u", dev.number(),
                ctx.settings().interrupt, count));
  r.data()["event"] = Printf("QMR_EVT_INTERRUPT%u", dev.number());
  if (verb == "arm") {
    r.Line(
        "  (the panel closes the device when it ends, which disarms the event; "
        "'event wait' arms and waits in one run)");
    return 0;
  }
  // The simulator is looked up once, before the raising thread starts: the
  // look-up selects the device, which that thread reads.
  Simulator* sim = ctx.simOrNull();
  if (irqAfter && sim == nullptr) ctx.sim();  // says why there is no card
  // The raising thread sleeps by the host's clock, so the wait has to run in real time as well. In
  // manual time the delay and the timeout would be measured on different clocks.
  if (sim) sim->SetRealTime(true);
  std::thread raiser;
  if (irqAfter) {
    double delay = *irqAfter;
    // The thread gets copies of the pointer and the delay and does not touch ctx, which the main
    // thread goes on using.
    raiser = std::thread([sim, delay] {
      std::this_thread::sleep_for(std::chrono::duration<double>(delay));
      std::string e;
      sim->RaiseInterrupt(&e);
    });
  }
  uint16_t signalled = 0xEEEE;
  Qmr517CheckEventBlock cb{&signalled, timeout};
  auto t0 = std::chrono::steady_clock::now();
  uint32_t res = dev.Call(QMR517_FN_CHECK_EVENT, &cb);
  // Taken before the join, so it measures CheckEvent alone and not the rest of the thread's delay.
  double waited = Seconds(t0);
  // Joined before the Check calls below, which can end the command by throwing: destroying a
  // thread that is still joinable terminates the program. With a 1 s timeout and --irq-after 2s
  // the command therefore lasts 2 s but reports a wait of about 1 s.
  if (raiser.joinable()) raiser.join();
  if (sim) sim->SetRealTime(false);
  // Recorded ahead of the result checks, so the figures are in the report whichever way the call
  // ended.
  r.data()["waited_s"] = waited;
  r.data()["signalled"] = static_cast<uint32_t>(signalled);
  r.data()["timeout_ms"] = timeout;
  if (res == 41) {
    ctx.Check(
        res, "CheckEvent",
        Printf(": no interrupt within %u ms (waited %s)", timeout, FormatSeconds(waited).c_str()));
  }
  ctx.Check(res, "CheckEvent");
  r.Line(Printf("interrupt %s after %s", signalled ? "signalled" : "not signalled",
                FormatSeconds(waited).c_str()));
  // A call that succeeds without a signal gives exit status 1, so a script can tell it from an
  // interrupt.
  return signalled ? 0 : 1;
}

// ---- settings ----------------------------------------------------------------------

namespace {

// Prints a settings record from memory and does not read the registry, so "show" passes what it
// read and "set" what it has just written. A filter's frequency is shown also when the filter is
// off, because it is stored independently of the switch.
void ShowSettings(Context& ctx, const Settings& s) {
  Report& r = ctx.report;
  r.Line(
      Printf("device %u (HKLM\\%s)", ctx.deviceNumber, SettingsKeyPath(ctx.deviceNumber).c_str()));
  r.Line(Printf("  BoardID        %u%s", s.boardId,
                s.boardId == 84 ? " (TRX-517)" : " (not a TRX-517)"));
  r.Line(Printf("  BaseAddress    %s", Hex(s.baseAddress).c_str()));
  r.Line(Printf("  Interrupt      %u", s.interrupt));
  r.Line(Printf("  IoPortCount    %u", s.ioPortCount));
  r.Line(Printf("  AllowConflicts %u", s.allowConflicts));
  r.Line(
      Printf("  CountEdge      %u (%s)", s.countEdge, s.countEdge == 1 ? "negative" : "positive"));
  Json filters = Json::Array();
  for (int c = 0; c < 6; ++c) {
    r.Line(Printf("  Filter%d        %s, %u Hz", c, s.filterEnable[c] ? "on" : "off",
                  s.filterFreq[c]));
    Json f = Json::Object();
    f["enable"] = static_cast<uint32_t>(s.filterEnable[c]);
    f["frequency_hz"] = s.filterFreq[c];
    filters.Push(f);
  }
  Json& d = r.data();
  d["device"] = ctx.deviceNumber;
  d["board_id"] = s.boardId;
  d["base_address"] = static_cast<uint32_t>(s.baseAddress);
  d["interrupt"] = static_cast<uint32_t>(s.interrupt);
  d["io_port_count"] = static_cast<uint32_t>(s.ioPortCount);
  d["allow_conflicts"] = static_cast<uint32_t>(s.allowConflicts);
  d["count_edge"] = static_cast<uint32_t>(s.countEdge);
  d["filters"] = filters;
}

// The registry values of both device keys as stored: name, type and data.
void ShowRawKeys(Context& ctx, Registry& reg) {
  static const char* const kNames[] = {"DeviceName", "DriverName",  "KernelKey",      "BaseAddress",
                                       "BoardID",    "IoPortCount", "AllowConflicts", "Interrupt",
                                       "CountEdge",  "Filter0",     "Filter1",        "Filter2",
                                       "Filter3",    "Filter4",     "Filter5"};
  Json keys = Json::Object();
  for (const std::string& key :
       {SettingsKeyPath(ctx.deviceNumber), EntryKeyPath(ctx.deviceNumber)}) {
    ctx.report.Line("HKLM\\" + key);
    Json values = Json::Object();
    for (const char* name : kNames) {
      uint32_t type = 0;
      std::vector<uint8_t> data;
      // One name list serves both keys, and a name absent from a key is skipped. The output
      // therefore also shows which key holds which value.
      if (!reg.Query(key, name, &type, &data)) continue;
      std::string text;
      // A value is decoded as a number only when it has exactly four bytes; one marked as type 4
      // with another size falls to the generic line with its type and length.
      if (type == 4 && data.size() == 4) {
        uint32_t v =
            data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<uint32_t>(data[3]) << 24);
        text = Printf("REG_DWORD %s", Hex(v, 8).c_str());
      } else if (type == 1) {
        // The text is printed up to its first NUL while the size counts all stored bytes, so
        // "TRX-517 I/O=240H" shows 17 bytes for 16 characters.
        std::string str(data.begin(), data.end());
        text = Printf("REG_SZ \"%s\" (%u bytes)", str.c_str(), static_cast<unsigned>(data.size()));
      } else {
        text = Printf("type %u, %u bytes", type, static_cast<unsigned>(data.size()));
      }
      ctx.report.Line(Printf("  %-15s %s", name, text.c_str()));
      values[name] = text;
    }
    keys[key] = values;
  }
  ctx.report.data()["registry"] = keys;
}

}  // namespace

int CmdSettings(Context& ctx) {
  const std::string& verb = ctx.args.at(1, "settings action (show or set)");
  // Works on the registry alone and does not call ctx.device(), so settings can be created for a
  // device number that has none yet.
  Registry& reg = ctx.sim().registry();
  if (verb == "show") {
    ctx.args.Allow({"raw"});
    ctx.args.AtMost(2);
    Settings s;
    std::string missing;
    if (!ReadSettings(reg, ctx.deviceNumber, &s, &missing)) {
      Fail(
          Printf("device %u has no settings: %s is missing; store them with 'trx517 settings "
                 "set --device %u'",
                 ctx.deviceNumber, missing.c_str(), ctx.deviceNumber));
    }
    ShowSettings(ctx, s);
    if (ctx.args.Has("raw")) ShowRawKeys(ctx, reg);
    return 0;
  }
  if (verb != "set") Usage("unknown settings action '" + verb + "' (show or set)");
  ctx.args.Allow({"base", "irq", "edge", "filter", "board-id", "io-ports", "allow-conflicts"});
  ctx.args.AtMost(2);
  Settings s;
  std::string missing;
  // An existing record is the starting point: the options change only the fields they name, and
  // the whole record is written back.
  bool existed = ReadSettings(reg, ctx.deviceNumber, &s, &missing);
  // A failed read may have filled some of the fields; starting again from the defaults keeps a
  // half-read record from being stored.
  if (!existed) s = Settings{};
  // Parse everything before writing anything.
  if (auto v = ctx.args.Value("base"))
    s.baseAddress = static_cast<uint16_t>(ParseUnsigned(*v, "base address", 0xFFFF));
  if (auto v = ctx.args.Value("irq"))
    s.interrupt = static_cast<uint16_t>(ParseUnsigned(*v, "interrupt", 15));
  if (auto v = ctx.args.Value("board-id")) s.boardId = ParseUnsigned(*v, "board id", 0xFFFFFFFFu);
  if (auto v = ctx.args.Value("io-ports"))
    s.ioPortCount = static_cast<uint16_t>(ParseUnsigned(*v, "I/O port count", 0xFFFF));
  if (auto v = ctx.args.Value("allow-conflicts"))
    s.allowConflicts = static_cast<uint16_t>(ParseUnsigned(*v, "allow-conflicts", 0xFFFF));
  if (auto v = ctx.args.Value("edge")) {
    if (*v == "pos" || *v == "positive" || *v == "0") {
      s.countEdge = 0;
    } else if (*v == "neg" || *v == "negative" || *v == "1") {
      s.countEdge = 1;
    } else {
      Usage("bad edge '" + *v + "' (pos or neg)");
    }
  }
  if (auto v = ctx.args.Value("filter")) {
    // CH:off, CH:on, CH:on:HZ, CH:HZ (on), comma-separated or repeated
    std::string all = *v;
    size_t start = 0;
    // The test is "<=" so that a trailing comma yields one more, empty item, which is then refused
    // for its missing colon. After the last item, start is set past the end and the loop stops.
    while (start <= all.size()) {
      size_t comma = all.find(',', start);
      std::string item =
          all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      start = comma == std::string::npos ? all.size() + 1 : comma + 1;
      auto colon = item.find(':');
      if (colon == std::string::npos) Usage("bad filter '" + item + "' (CH:off, CH:on:HZ)");
      uint32_t ch = ParseUnsigned(item.substr(0, colon), "filter channel", 0xFFFF);
      if (ch > 5) Usage(Printf("unknown channel %u in --filter: the card has channels 0 to 5", ch));
      std::string rest = item.substr(colon + 1);
      if (rest == "off") {
        // Only the switch changes; the stored frequency stays, and a later "CH:on" brings it back
        // into use.
        s.filterEnable[ch] = 0;
        continue;
      }
      std::string hz = rest;
      if (rest.rfind("on", 0) == 0) {
        // "1:on:2k" leaves "2k", the same as "1:2k"; plain "1:on" leaves nothing, which enables
        // the filter at the frequency already in the record.
        hz = rest.size() > 2 && rest[2] == ':' ? rest.substr(3) : "";
      }
      s.filterEnable[ch] = 1;
      if (!hz.empty()) {
        double f = ParseFrequency(hz, "filter frequency");
        // The range is tested before the cast, and fractions are refused rather than rounded: 2.5k
        // passes as 2500, while 0.5 does not.
        if (f < 0 || f > kFilterFreqMax || f != std::floor(f)) {
          Usage(Printf("bad filter frequency '%s': a whole number of Hz up to %u", hz.c_str(),
                       kFilterFreqMax));
        }
        s.filterFreq[ch] = static_cast<uint32_t>(f);
      }
    }
  }
  std::string error;
  // This is the first write to the registry, so any bad option above has ended the command with
  // the stored settings untouched.
  if (!WriteSettings(reg, ctx.deviceNumber, s, &error)) Fail("settings not stored: " + error);
  ctx.report.Line(existed ? "settings updated" : "settings created");
  ShowSettings(ctx, s);
  return 0;
}

}  // namespace panel
