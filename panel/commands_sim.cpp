// The simulated card's commands: sim attach/inputs/irq/trace/show, and scope.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "panel/panel.h"
#include "panel/trace_format.h"

namespace panel {
namespace {

// Shared entry to the card for the commands here. The reason the card is unavailable goes into the
// failure message, so callers can use the returned reference without a check of their own.
Simulator& Card(Context& ctx) {
  Simulator& s = ctx.sim();
  std::string why;
  if (!s.CardAvailable(&why)) Fail("no simulated card: " + why);
  return s;
}

// ParseChannel may let through numbers this card does not have, so the limit of 5 is applied here.
// CmdScope relies on it: it uses the result as an index into a six-entry array.
uint32_t SimChannel(const std::string& text) {
  uint32_t c = ParseChannel(text);
  if (c > 5) Usage(Printf("unknown channel %u: the card has channels 0 to 5", c));
  return c;
}

// Takes a fraction or a percentage and gives back a fraction: "25%" becomes 25 / 100 = 0.25, the
// same as "0.25". A plain "25" has no percent sign, stays 25 and is refused by the range test.
double ParseDuty(const std::string& text) {
  double d;
  if (!text.empty() && text.back() == '%') {
    d = ParseNumber(text.substr(0, text.size() - 1), "duty cycle") / 100.0;
  } else {
    d = ParseNumber(text, "duty cycle");
  }
  // Both ends are excluded, since a duty of 0 or 1 would have no edges. Written as a negated range
  // so that NaN, which fails every comparison, is refused too.
  if (!(d > 0 && d < 1)) Usage("bad duty cycle '" + text + "': between 0 and 1 (or 0% and 100%)");
  return d;
}

}  // namespace

// `first` is the index of the source kind; what follows it is that kind's own parameters, and
// their count is checked before one is read. Only the fields that belong to the kind are set, the
// others keep the defaults of Source.
Source ParseSource(const Args& args, size_t first) {
  Source src;
  const std::string& kind = args.at(first, "source (square, burst, loopback, level, none)");
  auto rest = args.Shift(first + 1);
  if (kind == "square") {
    if (rest.empty() || rest.size() > 2) Usage("usage: sim attach CH square FREQ [DUTY]");
    src.kind = Source::Kind::Square;
    src.frequencyHz = ParseFrequency(rest[0], "frequency");
    // The floor comparison refuses fractions: 1.5 Hz differs from its floor 1 and ends in the
    // usage message. The negated range catches NaN as well.
    if (!(src.frequencyHz >= 1 && src.frequencyHz <= 4e9) ||
        src.frequencyHz != std::floor(src.frequencyHz)) {
      Usage("bad frequency '" + rest[0] + "': a whole number of Hz from 1 Hz to 4 GHz");
    }
    // Without a DUTY argument the default duty of Source stays in force.
    if (rest.size() == 2) src.duty = ParseDuty(rest[1]);
  } else if (kind == "burst") {
    if (rest.size() != 2) Usage("usage: sim attach CH burst N RATE");
    src.kind = Source::Kind::Burst;
    src.edges = ParseUnsigned(rest[0], "edge count", 0xFFFFFFFFu);
    src.rateHz = ParseFrequency(rest[1], "rate");
    if (!(src.rateHz >= 1 && src.rateHz <= 4e9) || src.rateHz != std::floor(src.rateHz)) {
      Usage("bad rate '" + rest[1] + "': a whole number of Hz from 1 Hz to 4 GHz");
    }
  } else if (kind == "loopback") {
    if (rest.size() != 1) Usage("usage: sim attach CH loopback FROM_CH");
    src.kind = Source::Kind::Loopback;
    src.fromChannel = static_cast<int>(SimChannel(rest[0]));
  } else if (kind == "level") {
    if (rest.size() != 1) Usage("usage: sim attach CH level 0|1");
    src.kind = Source::Kind::Level;
    src.level = static_cast<int>(ParseUnsigned(rest[0], "level", 1));
  } else if (kind == "none") {
    if (!rest.empty()) Usage("usage: sim attach CH none");
    src.kind = Source::Kind::None;
  } else {
    Usage("unknown source '" + kind + "' (square, burst, loopback, level, none)");
  }
  return src;
}

// Runs one action per call, chosen by the second argument. Each branch checks its arguments before
// it asks for the card, so a typing mistake is reported even when no card can be had. Every branch
// returns; the unknown-action case at the end has no return value and depends on Usage not coming
// back.
int CmdSim(Context& ctx) {
  const std::string& verb = ctx.args.at(1, "sim action (attach, inputs, irq, trace, show, reset)");
  Report& r = ctx.report;
  ctx.args.Allow({});
  if (verb == "attach") {
    uint32_t ch = SimChannel(ctx.args.at(2, "channel"));
    // Index 3 skips "sim", "attach" and the channel. In "sim attach 1 loopback 0" the kind is
    // argument 3 and its parameter argument 4.
    Source src = ParseSource(ctx.args, 3);
    Simulator& s = Card(ctx);
    std::string error;
    if (!s.Attach(static_cast<int>(ch), src, &error)) Fail("source not attached: " + error);
    r.Line(Printf("channel %u input: %s", ch, DescribeSource(src).c_str()));
    r.data()["channel"] = ch;
    r.data()["source"] = DescribeSource(src);
    return 0;
  }
  if (verb == "inputs") {
    ctx.args.AtMost(4);
    const std::string& pt = ctx.args.at(2, "port (0 or 1)");
    // The wide limit lets a number such as 2 through the parser, so that the next line can answer
    // with the ports the card really has.
    uint32_t port = ParseUnsigned(pt, "port", 0xFFFF);
    if (port > 1) Usage("unknown digital port " + pt + ": the card has ports 0 and 1");
    uint32_t v = ParseUnsigned(ctx.args.at(3, "value"), "value", 0xFF);
    Simulator& s = Card(ctx);
    std::string error;
    if (!s.SetInputs(static_cast<int>(port), static_cast<uint8_t>(v), &error)) Fail(error);
    r.Line(Printf("port %u input lines: %s", port, Hex(v, 2).c_str()));
    r.data()["port"] = port;
    r.data()["inputs"] = v;
    return 0;
  }
  if (verb == "irq") {
    ctx.args.AtMost(2);
    Simulator& s = Card(ctx);
    std::string error;
    if (!s.RaiseInterrupt(&error)) Fail(error);
    r.Line("interrupt raised on the simulated card");
    if (s.TimeIsFree()) {
      r.Line(
          "  (this card lives in this run only: 'trx517 event wait --irq-after T' arms the "
          "event and raises the interrupt in one run)");
    }
    return 0;
  }
  if (verb == "reset") {
    ctx.args.AtMost(2);
    Simulator& s = Card(ctx);
    if (!s.ResetCard()) Fail("the simulated card could not be reset");
    r.Line("simulated card returned to power-on state: no sources, inputs low, nothing programmed");
    return 0;
  }
  if (verb == "trace") {
    ctx.args.AtMost(2);
    // Reaches the card through Context::sim(), not Context::device(): the latter clears the trace
    // before it opens the device, which would wipe the accesses to be listed here.
    Simulator& s = Card(ctx);
    auto trace = s.Trace();
    Json entries = Json::Array();
    r.Line(Printf("register trace of the last command: %u accesses",
                  static_cast<unsigned>(trace.size())));
    for (const auto& e : trace) {
      r.Line("  " + DescribeAccess(e));
      Json j = Json::Object();
      j["time_ns"] = e.timeNs;
      j["offset"] = e.offset;
      j["value"] = static_cast<uint32_t>(e.value);
      j["write"] = e.write;
      j["register"] = RegisterName(e.offset);
      entries.Push(j);
    }
    r.data()["trace"] = entries;
    return 0;
  }
  if (verb == "show") {
    ctx.args.AtMost(2);
    Simulator& s = Card(ctx);
    // A new run's card has just been set up again: let it settle into its outputs.
    if (s.TimeIsFree()) s.Pass(20000000ull);
    r.Line(s.Describe() + Printf(", card time %s", FormatSeconds(s.NowNs() * 1e-9).c_str()));
    Json chans = Json::Array();
    for (int c = 0; c < 6; ++c) {
      Source src = s.Attached(c);
      OutputShape o = s.Output(c);
      // The periodNs test guards the division: an output marked periodic but with period 0 is
      // shown by its level instead. A period of 1000000 ns gives 1e9 / 1000000 = 1000 Hz.
      std::string out = o.periodic && o.periodNs
                            ? Printf("%s, high %s", FormatHz(1e9 / o.periodNs).c_str(),
                                     FormatSeconds(o.highNs * 1e-9).c_str())
                            : Printf("steady %s", o.level ? "high" : "low");
      r.Line(
          Printf("  ch%d  input: %-40s output: %s", c, DescribeSource(src).c_str(), out.c_str()));
      Json j = Json::Object();
      j["channel"] = c;
      j["source"] = DescribeSource(src);
      j["output_periodic"] = o.periodic;
      j["output_period_ns"] = o.periodNs;
      j["output_high_ns"] = o.highNs;
      j["output_level"] = o.level;
      chans.Push(j);
    }
    for (int p = 0; p < 2; ++p) {
      // A negative return is shown as 00 here, because the cast to unsigned would otherwise turn
      // it into a huge number.
      r.Line(Printf("  port %d  inputs %s  output latch %s", p,
                    Hex(static_cast<uint32_t>(std::max(0, s.Inputs(p))), 2).c_str(),
                    Hex(static_cast<uint32_t>(std::max(0, s.Outputs(p))), 2).c_str()));
    }
    r.data()["channels"] = chans;
    // The raw values go into the data, so a negative return stays visible there, unlike in the
    // text lines.
    r.data()["port0_outputs"] = s.Outputs(0);
    r.data()["port1_outputs"] = s.Outputs(1);
    return 0;
  }
  Usage("unknown sim action '" + verb + "' (attach, inputs, irq, trace, show, reset)");
}

// ---- scope ---------------------------------------------------------------------------

namespace {

// Turns "0,2-4" into 0, 2, 3, 4. Order of first mention is kept and a repeated channel is dropped,
// so "1,0-2" gives 1, 0, 2 and the result never holds more than six entries.
std::vector<int> ParseChannelList(const std::string& text) {
  std::vector<int> out;
  size_t start = 0;
  // The <= lets an empty last item through to SimChannel instead of ignoring it: for "0," the
  // second round starts at 2, the text's size, with an empty item. Setting start to size + 1 is
  // what ends the loop.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string item =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    start = comma == std::string::npos ? text.size() + 1 : comma + 1;
    auto dash = item.find('-');
    uint32_t a, b;
    // A dash in first place is not a range sign, so an item such as "-1" goes to SimChannel whole.
    if (dash != std::string::npos && dash > 0) {
      a = SimChannel(item.substr(0, dash));
      b = SimChannel(item.substr(dash + 1));
    } else {
      a = b = SimChannel(item);
    }
    // A range may be written backwards: "4-2" gives 2, 3, 4, always ascending. Both ends were
    // already held to 0 to 5.
    for (uint32_t c = std::min(a, b); c <= std::max(a, b); ++c) {
      if (std::find(out.begin(), out.end(), static_cast<int>(c)) == out.end()) {
        out.push_back(static_cast<int>(c));
      }
    }
  }
  return out;
}

// One row of the picture. The levels are samples at equal distances across the window, nonzero
// meaning high; the note is printed small below the label.
struct Trace {
  std::string label;
  std::vector<uint8_t> levels;
  std::string note;
};

// Works character by character on the input, so the & of an inserted entity is not escaped again.
// Quotes pass unchanged, which is fine for text between tags, where DrawSvg puts it, but not for
// attribute values.
std::string SvgEscape(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '<')
      o += "&lt;";
    else if (c == '>')
      o += "&gt;";
    else if (c == '&')
      o += "&amp;";
    else
      o += c;
  }
  return o;
}

// Lays the traces out as rows below a title, on a shared time axis. The height grows with the
// number of rows: four traces give 40 + 4 * 56 + 50 = 314, while the width stays at 150 + 900 + 30
// = 1080.
std::string DrawSvg(const std::vector<Trace>& traces, double windowS, double startS) {
  const int left = 150, right = 30, top = 40, rowH = 56, plotW = 900;
  const int height = top + static_cast<int>(traces.size()) * rowH + 50;
  const int width = left + plotW + right;
  std::string svg = Printf(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
      "viewBox=\"0 0 %d %d\" font-family=\"monospace\" font-size=\"12\">\n"
      "<rect width=\"100%%\" height=\"100%%\" fill=\"#101418\"/>\n"
      "<text x=\"%d\" y=\"22\" fill=\"#e0e0e0\" font-size=\"14\">TRX-517 simulated card, %s "
      "from card time %s</text>\n",
      width, height, width, height, left, FormatSeconds(windowS).c_str(),
      FormatSeconds(startS).c_str());
  for (int i = 0; i <= 10; ++i) {
    int x = left + plotW * i / 10;
    svg += Printf("<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#2a3440\"/>\n", x, top, x,
                  top + static_cast<int>(traces.size()) * rowH);
    svg += Printf("<text x=\"%d\" y=\"%d\" fill=\"#8090a0\" text-anchor=\"middle\">%s</text>\n", x,
                  top + static_cast<int>(traces.size()) * rowH + 18,
                  SvgEscape(FormatSeconds(windowS * i / 10)).c_str());
  }
  static const char* const kColors[] = {"#f0c040", "#40c0f0", "#80e080",
                                        "#f08080", "#c090f0", "#f0a060"};
  for (size_t t = 0; t < traces.size(); ++t) {
    const Trace& tr = traces[t];
    int y0 = top + static_cast<int>(t) * rowH;
    // SVG's y axis points down, so the high level has the smaller value: in the first row y0 is
    // 40, high is 52 and low is 78.
    int hi = y0 + 12, lo = y0 + rowH - 18;
    svg += Printf("<text x=\"8\" y=\"%d\" fill=\"#e0e0e0\">%s</text>\n", y0 + 28,
                  SvgEscape(tr.label).c_str());
    if (!tr.note.empty()) {
      svg += Printf("<text x=\"8\" y=\"%d\" fill=\"#8090a0\" font-size=\"10\">%s</text>\n", y0 + 42,
                    SvgEscape(tr.note).c_str());
    }
    // One point where the trace starts and two at every level change.
    std::string points;
    size_t n = tr.levels.size();
    for (size_t i = 0; i < n; ++i) {
      double x = left + plotW * static_cast<double>(i) / static_cast<double>(n);
      int y = tr.levels[i] ? hi : lo;
      if (i == 0) {
        points += Printf("%.2f,%d ", x, y);
      } else if (tr.levels[i] != tr.levels[i - 1]) {
        // Two points with the same x, first at the old level and then at the new, make a vertical
        // edge; one point alone would draw a slope from the previous change.
        points += Printf("%.2f,%d %.2f,%d ", x, tr.levels[i - 1] ? hi : lo, x, y);
      }
    }
    // Carries the last level to the right border, since sample n - 1 lies one step short of it. A
    // trace without samples gets an empty point list.
    if (n) points += Printf("%d,%d", left + plotW, tr.levels[n - 1] ? hi : lo);
    svg += Printf("<polyline fill=\"none\" stroke=\"%s\" stroke-width=\"1.5\" points=\"%s\"/>\n",
                  kColors[t % 6], points.c_str());
  }
  svg += "</svg>\n";
  return svg;
}

}  // namespace

// Samples the output and the input of each chosen channel over the window, writes them as SVG and
// then tries for a PNG. The options are checked before the card is touched. A missing PNG is only
// reported, and the command still succeeds.
int CmdScope(Context& ctx) {
  ctx.args.Allow({"channels", "window", "out"});
  ctx.args.AtMost(1);
  auto list = ctx.args.Value("channels");
  if (!list) Usage("scope needs --channels (e.g. --channels 0,1)");
  std::vector<int> channels = ParseChannelList(*list);
  auto win = ctx.args.Value("window");
  if (!win) Usage("scope needs --window (e.g. --window 5ms)");
  double windowS = ParseSeconds(*win, "window", 1e-3);
  // The upper bound also keeps the time arithmetic below in range: one hour is 3.6e12 ns, and
  // times 1999 that is about 7.2e15, well within 64 bits.
  if (!(windowS > 0 && windowS <= 3600)) Usage("bad window '" + *win + "': above 0, at most 1 h");
  std::string out = ctx.args.Value("out").value_or("scope.svg");
  const size_t samples = 2000;
  Simulator& s = Card(ctx);
  // A new run's card has just been set up again: let it settle first.
  if (s.TimeIsFree()) s.Pass(20000000ull);
  // Each channel adds two rows, output then input, so channels[k] owns traces[2 * k] and traces[2
  // * k + 1], and sources[k] belongs to it too. The sampling loop depends on this layout.
  std::vector<Trace> traces;
  std::vector<Source> sources;
  for (int c : channels) {
    OutputShape o = s.Output(c);
    Trace t{Printf("ch%d out", c), {}, ""};
    if (o.periodic && o.periodNs) {
      t.note = Printf("%s, %.1f%% high", FormatHz(1e9 / o.periodNs).c_str(),
                      100.0 * static_cast<double>(o.highNs) / static_cast<double>(o.periodNs));
    }
    traces.push_back(t);
    Source src = s.Attached(c);
    traces.push_back(Trace{Printf("ch%d in", c), {}, DescribeSource(src)});
    sources.push_back(src);
  }
  uint64_t start = s.NowNs();
  uint64_t windowNs = static_cast<uint64_t>(windowS * 1e9);
  for (size_t i = 0; i < samples; ++i) {
    // Multiplying before dividing keeps rounding errors from adding up. A 5 ms window is sampled
    // every 2500 ns, the last time at 4997500 ns; a pulse shorter than the step can fall between
    // two samples.
    uint64_t t = start + windowNs * i / samples;
    // -1 marks a channel whose output has not been sampled at this instant. All listed outputs are
    // filled in first, because an input may be looped back from a channel that comes later in the
    // list.
    std::vector<int> outs(6, -1);
    for (size_t k = 0; k < channels.size(); ++k) {
      int c = channels[k];
      outs[c] = s.OutputLevelAt(c, t);
      traces[2 * k].levels.push_back(static_cast<uint8_t>(outs[c]));
    }
    for (size_t k = 0; k < channels.size(); ++k) {
      int level = SourceLevelAt(sources[k], t);
      // A negative level means the source has none of its own and follows another channel's
      // output. With only channel 1 listed and looped back from 0, outs[0] is still -1, so the
      // card is asked directly.
      if (level < 0) {
        int from = sources[k].fromChannel;
        level = outs[from] >= 0 ? outs[from] : s.OutputLevelAt(from, t);
      }
      traces[2 * k + 1].levels.push_back(static_cast<uint8_t>(level));
    }
  }
  {
    // The enclosing block ends the stream's life, which flushes and closes the file before
    // ConvertSvgToPng is given its name.
    std::ofstream f(out, std::ios::binary);
    f << DrawSvg(traces, windowS, start * 1e-9);
    if (!f) Fail("cannot write " + out);
  }
  ctx.report.Line(Printf("scope: %u channel(s) over %s written to %s",
                         static_cast<unsigned>(channels.size()), FormatSeconds(windowS).c_str(),
                         out.c_str()));
  ctx.report.data()["svg"] = out;
  // "a.svg" becomes "a.png", and a name without that ending, such as "plot", becomes "plot.png". A
  // bare ".svg" has nothing before the ending, so it becomes ".svg.png".
  std::string png = out.size() > 4 && out.substr(out.size() - 4) == ".svg"
                        ? out.substr(0, out.size() - 4) + ".png"
                        : out + ".png";
  std::string tool;
  if (ConvertSvgToPng(out, png, &tool)) {
    ctx.report.Line("  and " + png + " (" + tool + ")");
    ctx.report.data()["png"] = png;
  } else {
    ctx.report.Line("  no PNG: no SVG converter (rsvg-convert, ImageMagick's convert) worked here");
  }
  for (size_t k = 0; k < channels.size(); ++k) {
    OutputShape o = s.Output(channels[k]);
    if (o.periodic && o.periodNs) {
      ctx.report.Line(
          Printf("  ch%d output: period %s, high %s (%.2f %% duty)", channels[k],
                 FormatSeconds(o.periodNs * 1e-9).c_str(), FormatSeconds(o.highNs * 1e-9).c_str(),
                 100.0 * static_cast<double>(o.highNs) / static_cast<double>(o.periodNs)));
    }
  }
  return 0;
}

}  // namespace panel
