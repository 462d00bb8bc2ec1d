// The panel's commands and what they share: the parsed command line, the
// report, the driver library, the simulator and the device under test.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "panel/cli.h"
#include "panel/driver.h"
#include "panel/results.h"
#include "panel/settings.h"
#include "panel/simulator.h"

namespace panel {

class Context {
 public:
  Context(const Args& args, Report& report) : args(args), report(report) {}
  const Args& args;
  Report& report;
  uint32_t deviceNumber = 0;
  bool freshState = false;  // a simulator state of its own, not kept (set before first use)

  Driver& driver();        // loads the library on first use
  Simulator& sim();        // opens the simulator on first use
  Simulator* simOrNull();  // null when there is none
  // Opens the device through DriverProc (fails with a decoded message).
  Device& device();
  // The settings the device was opened with (read from the registry).
  const Settings& settings();
  void CloseDevice() { device_.reset(); }
  // Saves what persists; called at the end of each command.
  void Finish();

  // Fails with "Operation: decoded result" unless `result` is 0.
  void Check(uint32_t result, const char* operation, const std::string& hint = "");
  // Records a call's result in the JSON data and the text.
  Json ResultJson(uint32_t result, const char* operation);

 private:
  std::unique_ptr<Driver> driver_;
  std::unique_ptr<Simulator> sim_;
  std::unique_ptr<Device> device_;
  Settings settings_;
  bool simTried_ = false;
  std::string simError_;
};

using Command = int (*)(Context&);

int CmdInfo(Context&);
int CmdDio(Context&);
int CmdPort(Context&);
int CmdFreqOut(Context&);
int CmdPulse(Context&);
int CmdPwm(Context&);
int CmdCount(Context&);
int CmdMeasure(Context&);
int CmdReset(Context&);
int CmdCounterConfig(Context&);
int CmdEvent(Context&);
int CmdSettings(Context&);
int CmdSim(Context&);
int CmdScope(Context&);
int CmdDemo(Context&);

// Shared by the commands and the demo.
uint32_t ChannelArg(Context& ctx, size_t index);
void ShowFrequencyPlan(Context& ctx, float requestedHz, const char* label);
// Shows the card's output of `channel` after letting a little more than two
// of its expected periods pass (so the card has settled into it).
void ShowCardOutput(Context& ctx, uint32_t channel, double expectedPeriodS = 0);

}  // namespace panel
