// The panel's view of the machine around the library: the registry that holds
// the board settings, and the simulated card (sources on its inputs, its
// digital inputs, its interrupt line, its register trace and its outputs).
//
// Two implementations, picked by CMake:
//   sim_native.cpp  the native library's own simulator, through its trx517sim_
//                   exports; the card lives in this process and its state is
//                   kept in a state file between runs of the panel;
//   sim_win32.cpp   the real registry and the simulated kernel driver's control
//                   device \\.\QMRIOCTL.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace panel {

class Module;

// HKEY_LOCAL_MACHINE, with the Windows registry's semantics. Paths are below
// HKLM ("SYSTEM\\CurrentControlSet\\Services\\QMRIO\\Device000").
class Registry {
 public:
  virtual ~Registry() = default;
  virtual bool KeyExists(const std::string& path) = 0;
  // A value's type and bytes; false when the key or value is missing.
  virtual bool Query(const std::string& path, const std::string& name, uint32_t* type,
                     std::vector<uint8_t>* data) = 0;
  // Creates the key (and its parents) when missing. 0 or a Windows error code.
  virtual int32_t CreateKey(const std::string& path) = 0;
  virtual int32_t SetValue(const std::string& path, const std::string& name, uint32_t type,
                           const std::vector<uint8_t>& data) = 0;
  // Deletes the key with all its subkeys. 0, or a Windows error code (2 when missing).
  virtual int32_t DeleteTree(const std::string& path) = 0;
};

// What drives a channel's input on the simulated card.
struct Source {
  enum class Kind { None, Level, Square, Burst, Loopback };
  Kind kind = Kind::None;
  double frequencyHz = 0;  // square
  double duty = 0.5;       // square, 0 < duty < 1
  uint64_t edges = 0;      // burst: number of rising edges
  double rateHz = 0;       // burst: edge rate
  int fromChannel = 0;     // loopback: the output channel
  int level = 0;           // level
  uint64_t startNs = 0;    // card time the source was attached
  bool known = true;       // false: attached by an earlier run, parameters not known here
};
std::string DescribeSource(const Source& s);
// The level a source drives at `timeNs` (a loopback's level is the other
// channel's output, which the caller knows: -1 is returned for it).
int SourceLevelAt(const Source& s, uint64_t timeNs);

struct TraceEntry {
  uint64_t timeNs;
  uint32_t offset;
  uint8_t value;
  bool write;
};

// A channel output as the card drives it.
struct OutputShape {
  bool periodic = false;
  uint64_t periodNs = 0;
  uint64_t highNs = 0;
  int level = 0;  // the level now
};

class Simulator {
 public:
  virtual ~Simulator() = default;
  // A name for reports ("in-process simulated card", "qmrio.sys simulated card").
  virtual std::string Describe() const = 0;
  virtual Registry& registry() = 0;

  // False (with the reason) when this build cannot reach a simulated card.
  virtual bool CardAvailable(std::string* why) = 0;
  virtual bool Attach(int channel, const Source& source, std::string* error) = 0;
  virtual Source Attached(int channel) = 0;
  virtual bool SetInputs(int port, uint8_t value, std::string* error) = 0;
  virtual int Inputs(int port) = 0;   // -1 when unknown
  virtual int Outputs(int port) = 0;  // the output latch, -1 when unknown
  virtual bool RaiseInterrupt(std::string* error) = 0;
  virtual void ClearTrace() = 0;
  virtual std::vector<TraceEntry> Trace() = 0;
  virtual uint64_t NowNs() = 0;
  // Lets simulated time pass (natively without waiting; on Windows by sleeping).
  virtual void Pass(uint64_t ns) = 0;
  // True when Pass costs no real time.
  virtual bool TimeIsFree() const { return false; }
  // A channel's output now, and its level at a past or present time.
  virtual OutputShape Output(int channel) = 0;
  virtual int OutputLevelAt(int channel, uint64_t timeNs) = 0;

  // The cards a kernel driver serves: device number, base address and IRQ
  // (empty where any configured device gets a card).
  struct Card {
    uint32_t device, baseAddress, interrupt;
  };
  virtual std::vector<Card> ServedCards() { return {}; }
  // Returns the selected card to power-on state (the demo's start). False
  // where the card is new in every run anyway.
  virtual bool ResetCard() { return false; }
  // The device whose card the calls above reach (default 0).
  virtual void SelectDevice(int32_t device) { (void)device; }
  // The device is about to be used by a library call: this run's register
  // accesses become the trace of the last command.
  virtual void MarkUsed() {}
  // Real time while the library waits for an event (the native clock
  // otherwise stands still between the panel's own steps).
  virtual void SetRealTime(bool real) { (void)real; }

  // Keeps what persists between runs of the panel (registry, sources, card).
  virtual bool Save(std::string* error) = 0;
};

// The simulator of this build. `statePath` is the native state file ("" for
// the default); `fresh` starts from an empty state that is not kept (the
// demo); `library` is the loaded driver library.
std::unique_ptr<Simulator> OpenSimulator(Module& library, const std::string& statePath, bool fresh,
                                         std::string* error);

}  // namespace panel
