// trx517: the test panel of the TRX-517 counter/timer card. It drives the card
// through the driver library's exports, as a host does, and on the simulated
// card also sets up the inputs and shows what the card puts out.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "panel/panel.h"

namespace panel {
namespace {

// One row of the command table. The name is compared exactly with the first positional word, so
// abbreviations and other letter cases are not recognised.
struct CommandInfo {
  const char* name;
  // The returned number becomes the exit status of the process, and 0 alone is reported as
  // success. A command can also end by throwing Failure, which main turns into a message and a
  // status.
  Command run;
  const char* summary;
  // Printed with fputs, so a percent sign stands for itself and the text has to bring its own
  // final newline.
  const char* help;
};

// The usage text lists the commands in this order. A new command needs a row here and its function
// declared in panel.h; the rest of main works from the table.
const CommandInfo kCommands[] = {
    {"info", CmdInfo, "device info and the feature block",
     "usage: trx517 info [--device N]\n"
     "Opens the device, reads its feature block (DeviceGetFeatures) and prints it decoded,\n"
     "with the settings the device was opened with and the library's export table.\n"},
    {"dio", CmdDio, "digital inputs and outputs, with the output shadow",
     "usage: trx517 dio read PORT [--bit B]\n"
     "       trx517 dio write PORT VALUE [--mask MASK]\n"
     "       trx517 dio write PORT --bit B STATE\n"
     "Reads a port's input byte or bit (DioReadPortByte, DioReadBit) with the output shadow\n"
     "(DioGetCurrentDOByte/Bit), or writes outputs under a mask or one bit (DioWritePortByte,\n"
     "DioWriteBit). PORT is 0 or 1, B 0 to 7. On the simulated card the card's output latch\n"
     "is shown too. The shadow belongs to the open device: every run of the panel opens the\n"
     "device afresh, so a new run's shadow starts at 0 while the card keeps its outputs.\n"},
    {"port", CmdPort, "raw port read and write (byte or word)",
     "usage: trx517 port read ADDRESS [--word]\n"
     "       trx517 port write ADDRESS VALUE [--word]\n"
     "Raw access at an absolute I/O address (ReadPortByte/Word, WritePortByte/Word); the\n"
     "library sends ADDRESS minus the card's base address to the kernel driver.\n"},
    {"freq-out", CmdFreqOut, "frequency output on a channel's generator",
     "usage: trx517 freq-out CH FREQ [--mode 2|3]\n"
     "       trx517 freq-out CH --divisor W\n"
     "       trx517 freq-out CH --stop\n"
     "Starts channel CH's generator at FREQ (e.g. 1000, 1k, 2.5kHz; FreqOutStart, mode 3 square\n"
     "wave unless --mode), or from a divisor word (function code 104), or stops it\n"
     "(FreqOutReset). Prints the divisor loaded, the frequency the card produces\n"
     "(10 MHz / divisor) and its error against the request.\n"},
    {"pulse", CmdPulse, "pulse output on a channel",
     "usage: trx517 pulse CH PERIOD [WIDTH]\n"
     "Pulse output (CounterPulseStart). PERIOD and WIDTH in seconds or with a unit (1ms,\n"
     "250us); WIDTH defaults to half the period. The card puts out its generator's square wave\n"
     "at 1 / PERIOD, held to 153 Hz .. 5 MHz.\n"},
    {"pwm", CmdPwm, "PWM output on channel 0, 1 or 2",
     "usage: trx517 pwm CH PERIOD HIGH [--no-enable]\n"
     "PWM output (CounterPWMSetting, then CounterPWMEnable). PERIOD and HIGH in milliseconds or\n"
     "with a unit (1ms, 250us). Prints the time base, the counts N1 and N2 and the period and\n"
     "high time the card produces.\n"},
    {"count", CmdCount, "event counting",
     "usage: trx517 count start CH [--watch [INTERVAL] [--readings N]]\n"
     "       trx517 count read CH [--watch [INTERVAL] [--readings N]]\n"
     "Starts event counting (CounterEventStart) and/or reads the count (CounterEventRead).\n"
     "--watch reads every INTERVAL (ms, or 100ms, 1s; default 500 ms) N times (default 5)\n"
     "in this run and warns when the interval is long enough for the 16-bit counter to turn\n"
     "over more than once between readings at the measured rate. On the native simulated\n"
     "card the interval passes in simulated time.\n"},
    {"measure", CmdMeasure, "frequency measurement",
     "usage: trx517 measure start CH [--watch [INTERVAL] [--readings N]]\n"
     "       trx517 measure read CH [--watch [INTERVAL] [--readings N]]\n"
     "Starts frequency measurement (CounterFreqStart) and/or reads the mean frequency since\n"
     "the previous reading (CounterFreqRead); --watch as for count.\n"},
    {"counter-config", CmdCounterConfig, "a channel's counted edge and noise filter",
     "usage: trx517 counter-config CH [--edge pos|neg] [--filter HZ|off]\n"
     "Sets channel CH's input conditioning (CounterConfig, an export reached by name only):\n"
     "the counted edge and the digital noise filter for inputs up to HZ, clocked by the\n"
     "channel's generator at 16.16 x HZ. Event counting and frequency measurement set the\n"
     "channel up again from the device's settings when they start.\n"},
    {"reset", CmdReset, "counter reset",
     "usage: trx517 reset CH\n"
     "Reloads channel CH's input counter and resets its generator (CounterReset).\n"},
    {"event", CmdEvent, "interrupt event: arm, wait, disarm",
     "usage: trx517 event arm [--count N] [--type T]\n"
     "       trx517 event wait [--timeout T] [--count N] [--irq-after T]\n"
     "       trx517 event disarm\n"
     "Arms interrupt event notification (EnableEvent) and waits for it (CheckEvent), showing\n"
     "the time waited. --timeout in ms or with a unit (default 1000 ms). On the simulated\n"
     "card --irq-after T raises the card's interrupt T after the wait begins. Closing the\n"
     "device at the end of a run disarms the event, so 'wait' arms it in its own run.\n"},
    {"settings", CmdSettings, "board settings in the registry",
     "usage: trx517 settings show [--device N]\n"
     "       trx517 settings set [--device N] [--base ADDR] [--irq N] [--edge pos|neg]\n"
     "                           [--filter CH:on:HZ|CH:off ...] [--board-id ID]\n"
     "Shows or stores the board settings of device N in the layout of the library's settings\n"
     "store (HKLM\\SYSTEM\\CurrentControlSet\\Services\\QMRIO\\DeviceNNN and "
     "...\\QMRDAQ\\DeviceNNN).\n"
     "'set' keeps the values it is not given (defaults for a new device). An open device\n"
     "keeps the settings it was opened with; each run of the panel opens afresh.\n"},
    {"sim", CmdSim, "the simulated card: sources, inputs, interrupt, trace",
     "usage: trx517 sim attach CH square FREQ [DUTY] | burst N RATE | loopback FROM_CH |\n"
     "                           level 0|1 | none\n"
     "       trx517 sim inputs PORT VALUE\n"
     "       trx517 sim irq\n"
     "       trx517 sim trace\n"
     "       trx517 sim show\n"
     "       trx517 sim reset\n"
     "Attaches a signal source to channel CH's input (DUTY 0..1 or a percentage such as 25%),\n"
     "sets the digital input lines of a port, raises the card's interrupt, shows the register\n"
     "trace of the last command, shows the sources and the card's outputs, or returns the\n"
     "card to power-on state.\n"},
    {"scope", CmdScope, "picture of channels' outputs and inputs (SVG, PNG)",
     "usage: trx517 scope --channels LIST --window T [--out FILE.svg]\n"
     "Samples the outputs and inputs of the channels in LIST (e.g. 0,1 or 0-2) over the next\n"
     "T of the simulated card (e.g. 5ms) and draws them as an SVG (default scope.svg), and a\n"
     "PNG beside it when rsvg-convert or ImageMagick's convert is installed.\n"},
    {"demo", CmdDemo, "the simulated card, end to end",
     "usage: trx517 demo\n"
     "On the simulated card: configures device 0, measures a 1 kHz square wave looped back\n"
     "from channel 0 into channel 1, counts a burst of edges, puts out a PWM signal and shows\n"
     "its period and high time, writes and reads back digital bits, and waits for a simulated\n"
     "interrupt. Prints a short report and exits non-zero when any result is off.\n"},
};

// The caller picks the stream: stdout when help was asked for, stderr when the command is missing,
// so a script reading stdout does not take the usage text for a result.
void PrintUsage(FILE* f) {
  // This text and the one after the loop are format strings, so a percent sign added to either
  // must be doubled.
  std::fprintf(f,
               "usage: trx517 [--device N] [--json] [--state FILE] [--library PATH] COMMAND ...\n"
               "The test panel of the TRX-517 counter/timer card.\n\ncommands:\n");
  // The name column is 15 wide and the longest name, counter-config, takes 14. A name of more than
  // 15 characters would push its summary out of line.
  for (const auto& c : kCommands) std::fprintf(f, "  %-15s %s\n", c.name, c.summary);
  std::fprintf(f,
               "\nglobal options:\n"
               "  --device N      device number (default $TRX517_DEVICE, else 0)\n"
               "  --json          machine-readable output\n"
               "  --state FILE    the simulated card's state file (native build; default\n"
               "                  $TRX517_SIM_STATE or ~/.local/state/trx517/sim-state)\n"
               "  --library PATH  the driver library to load\n"
               "'trx517 COMMAND --help' describes a command.\n");
}

}  // namespace
}  // namespace panel

// Runs one command per process: parse the words, find the table row, settle the device number,
// run, save, report. The status is 0 for help, 2 when no command is given, the command's own
// return value when it runs through, and the status carried by the Failure otherwise.
int main(int argc, char** argv) {
  using namespace panel;
  std::vector<std::string> words(argv + 1, argv + argc);
  bool json = false;
  // Looked for in the raw words, before Args exists, so that a Failure thrown while the command
  // line is being parsed is also reported as JSON.
  for (const auto& w : words) json = json || w == "--json";
  // Declared outside the try block because the handler below still reads the data collected in it.
  Report report(json);
  try {
    Args args(words);
    // Without a command, --help is a request that succeeds, while a bare trx517 is a usage error.
    if (args.size() == 0) {
      if (args.Has("help")) {
        PrintUsage(stdout);
        return 0;
      }
      PrintUsage(stderr);
      return 2;
    }
    const std::string& name = args.positional()[0];
    const CommandInfo* cmd = nullptr;
    for (const auto& c : kCommands) {
      // The loop does not stop at a match, so of two rows with the same name the later would win;
      // names have to be unique.
      if (name == c.name) cmd = &c;
    }
    if (!cmd) {
      // The word help is looked at after the table, so a command of that name would take
      // precedence.
      if (name == "help") {
        PrintUsage(stdout);
        return 0;
      }
      // Usage must not return here: cmd is still null and is dereferenced from here on.
      Usage("unknown command '" + name + "' (trx517 --help lists them)");
    }
    // Answered before the device number is parsed, so a bad --device or TRX517_DEVICE cannot get
    // in the way of the help text.
    if (args.Has("help")) {
      std::fputs(cmd->help, stdout);
      return 0;
    }
    Context ctx(args, report);
    // The option wins over the environment, and a variable set to nothing counts as unset. With
    // neither, the number stays at the 0 that Context starts with. Both texts go through the same
    // parser with the same limit; just the wording that names the source differs.
    if (auto d = args.Value("device")) {
      ctx.deviceNumber = ParseUnsigned(*d, "device number", 0x7FFFFFFF);
    } else if (const char* env = std::getenv("TRX517_DEVICE"); env && *env) {
      ctx.deviceNumber = ParseUnsigned(env, "device number in TRX517_DEVICE", 0x7FFFFFFF);
    }
    int status = 0;
    // Finish has to run when the command fails too, or what it had changed up to then would not be
    // saved. The bare throw passes on the same exception with its type intact, so the outer
    // handler still sees a Failure. Should Finish itself throw inside the handler, its exception
    // takes the place of the command's.
    try {
      status = cmd->run(ctx);
    } catch (...) {
      ctx.Finish();
      throw;
    }
    // The context is finished before the report, so a failure while saving goes to the handler
    // below and the run is not first reported as a success.
    ctx.Finish();
    // A command may return non-zero without throwing; the report is then finished as not
    // successful and the same number is returned.
    report.Finish(status == 0);
    return status;
  } catch (const Failure& f) {
    // In JSON mode the error goes to stdout as one object, so a reader finds success and failure
    // in the same place. In text mode it goes to stderr with the program's name in front.
    if (json) {
      Json out = Json::Object();
      out["ok"] = false;
      out["error"] = f.message;
      // Present for status 2 alone, the status also returned when the command is missing; for
      // other failures the key is left out and not written as false.
      if (f.status == 2) out["usage"] = true;
      out["result"] = f.detail;
      // Whatever the command had recorded before it failed is kept, so partial readings are not
      // lost.
      out["data"] = report.data();
      // Dump escapes newlines within strings and puts adds one at the end, so the object is
      // exactly one line.
      std::puts(out.Dump().c_str());
    } else {
      std::fprintf(stderr, "trx517: %s\n", f.message.c_str());
    }
    return f.status;
  }
}
