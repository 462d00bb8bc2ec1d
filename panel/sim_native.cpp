// The machine around the native library: its simulated registry and cards,
// through the trx517sim_ exports of libqmr517.so (include/trx517sim.h).
//
// The card lives in this process, so each run of the panel starts a new one.
// A state file keeps what a user expects to find again in the next run:
//   FILE        the registry (trx517sim_registry_save's format);
//   FILE.panel  per device the attached sources, the digital input lines and
//               the card's register writes, replayed into the new card
//               through the library's WritePortByte before the run begins,
//               and the register trace of the last run that used a card.
// The clock runs in manual time: it moves only when the panel lets time pass
// (count and measure --watch, the demo) or the library waits, so readings
// are the same from run to run; the event commands switch to real time.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "panel/cli.h"
#include "panel/host.h"
#include "panel/settings.h"
#include "panel/simulator.h"
#include "qmr517.h"
#include "trx517sim.h"

namespace panel {
namespace {

// The control API, found in the loaded library by name.
struct SimApi {
// decltype takes each pointer's type from the declaration in trx517sim.h, so a signature changed
// there changes the member with it. The operand is not evaluated, so this creates no link-time
// dependency on the library.
#define SIM_FN(name) decltype(&::trx517sim_##name) name = nullptr;
  SIM_FN(registry_load)
  SIM_FN(registry_save)
  SIM_FN(registry_clear)
  SIM_FN(registry_set_dword)
  SIM_FN(registry_set_string)
  SIM_FN(registry_key_exists)
  SIM_FN(registry_delete_tree)
  SIM_FN(registry_dump)
  SIM_FN(device_configured)
  SIM_FN(source_constant)
  SIM_FN(source_square)
  SIM_FN(source_burst)
  SIM_FN(source_loopback)
  SIM_FN(set_inputs)
  SIM_FN(get_outputs)
  SIM_FN(raise_interrupt)
  SIM_FN(channel_output)
  SIM_FN(get_state)
  SIM_FN(trace_count)
  SIM_FN(trace_get)
  SIM_FN(trace_clear)
  SIM_FN(clock_set_manual)
  SIM_FN(clock_now_ns)
  SIM_FN(clock_advance_ns)
#undef SIM_FN

  bool Load(Module& m, std::string* missing) {
// Each absent export is appended to the list instead of ending the search, so one failed load
// names them all. The caller must pass missing empty, because Load's result is whether it is still
// empty.
#define SIM_FIND(name)                                                 \
  name = reinterpret_cast<decltype(name)>(m.Find("trx517sim_" #name)); \
  if (!name) *missing += " trx517sim_" #name;
    SIM_FIND(registry_load)
    SIM_FIND(registry_save)
    SIM_FIND(registry_clear)
    SIM_FIND(registry_set_dword)
    SIM_FIND(registry_set_string)
    SIM_FIND(registry_key_exists)
    SIM_FIND(registry_delete_tree)
    SIM_FIND(registry_dump)
    SIM_FIND(device_configured)
    SIM_FIND(source_constant)
    SIM_FIND(source_square)
    SIM_FIND(source_burst)
    SIM_FIND(source_loopback)
    SIM_FIND(set_inputs)
    SIM_FIND(get_outputs)
    SIM_FIND(raise_interrupt)
    SIM_FIND(channel_output)
    SIM_FIND(get_state)
    SIM_FIND(trace_count)
    SIM_FIND(trace_get)
    SIM_FIND(trace_clear)
    SIM_FIND(clock_set_manual)
    SIM_FIND(clock_now_ns)
    SIM_FIND(clock_advance_ns)
#undef SIM_FIND
    return missing->empty();
  }
};

// Registry kept by the loaded library in this process. Writes go through the control API's typed
// setters, while Query finds a value by parsing the text dump of its key. Results follow the
// Registry convention that WriteSettings relies on: 0 for success, anything else an error number.
class SimRegistry : public Registry {
 public:
  explicit SimRegistry(const SimApi& api) : api_(api) {}
  bool KeyExists(const std::string& path) override {
    return api_.registry_key_exists(path.c_str()) == 1;
  }
  // A value line in the dump is the decimal type, the data in hex and the name, parted by single
  // spaces. "4 40020000 BaseAddress" gives type 4 and the bytes 40 02 00 00.
  bool Query(const std::string& path, const std::string& name, uint32_t* type,
             std::vector<uint8_t>* data) override {
    // The key's own values are the lines after its header, up to the next key.
    size_t n = api_.registry_dump(path.c_str(), nullptr, 0);
    // The call with a null buffer only asks for the length. Zero means there is nothing to parse,
    // and the value counts as absent.
    if (n == 0) return false;
    // One byte more than the reported length leaves room for a terminating zero. Should it end up
    // in the last line, the name comparison below stops at it.
    std::string text(n + 1, '\0');
    api_.registry_dump(path.c_str(), text.data(), text.size());
    std::istringstream in(text);
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
      if (!line.empty() && line[0] == '[') {
        // A second header begins another key, whose values must not answer for this path.
        if (!first) break;
        first = false;
        continue;
      }
      auto s1 = line.find(' ');
      // When there is no first space, s2 takes over npos as well, so one test below covers lines
      // with no space and lines with one.
      auto s2 = s1 == std::string::npos ? s1 : line.find(' ', s1 + 1);
      if (s2 == std::string::npos) continue;
      // Value names match without regard to case, as in the Windows registry. The name is
      // everything after the second space, so it may hold spaces itself.
      if (strcasecmp(line.substr(s2 + 1).c_str(), name.c_str()) != 0) continue;
      *type = static_cast<uint32_t>(std::strtoul(line.substr(0, s1).c_str(), nullptr, 10));
      std::string hex = line.substr(s1 + 1, s2 - s1 - 1);
      data->clear();
      // A lone "-" marks a value without data: it is found, and data stays empty.
      if (hex != "-") {
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
          data->push_back(
              static_cast<uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
        }
      }
      return true;
    }
    return false;
  }
  // Keys come into being with their first value.
  int32_t CreateKey(const std::string&) override { return 0; }
  // Accepts a four-byte type 4 or a zero-terminated type 1, the two forms that Dword and Sz in
  // settings.cpp produce. Anything else is refused without reaching the library.
  int32_t SetValue(const std::string& path, const std::string& name, uint32_t type,
                   const std::vector<uint8_t>& data) override {
    int r;
    if (type == 4 && data.size() == 4) {
      // Undoes Dword: 40 02 00 00 gives 0x240 again. The cast on the top byte keeps its shift out
      // of the sign bit of an int.
      uint32_t v =
          data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<uint32_t>(data[3]) << 24);
      r = api_.registry_set_dword(path.c_str(), name.c_str(), v);
    } else if (type == 1 && !data.empty() && data.back() == 0) {
      // Drops the stored terminating zero, which c_str() supplies again.
      std::string text(data.begin(), data.end() - 1);
      r = api_.registry_set_string(path.c_str(), name.c_str(), text.c_str());
    } else {
      return 87;  // the control API writes DWORDs and strings only
    }
    return r == TRX517SIM_OK ? 0 : 87;
  }
  int32_t DeleteTree(const std::string& path) override {
    return api_.registry_delete_tree(path.c_str()) == TRX517SIM_OK ? 0 : 2;
  }

 private:
  const SimApi& api_;
};

// What the panel keeps of one device between runs.
struct DeviceState {
  Source sources[6];
  // -1 means never set: Save leaves the port out of the file and Restore does not touch its lines.
  int inputs[2] = {-1, -1};
  // Oldest first, each an offset from the base address and a value, so the log stays usable when
  // the device's base address changes.
  std::vector<std::pair<uint8_t, uint8_t>> writes;  // register writes to replay
};

// Upper bound on the log of each device. Save drops the oldest entries beyond it: a log of 16390
// writes loses its first 6.
constexpr size_t kReplayLimit = 16384;

// Creates the parent folders one level at a time: "/a/b/c" makes "/a" and then "/a/b", and the
// last part is taken as the file. The scan starts at 1 so that a leading slash does not ask for a
// folder with an empty name. A folder that already exists is no failure.
bool MakeDirs(const std::string& file) {
  for (size_t i = 1; i < file.size(); ++i) {
    if (file[i] == '/') {
      std::string dir = file.substr(0, i);
      if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

// These words go into the panel file and LoadPanelState compares against the same spellings, so
// both must change together.
const char* KindName(Source::Kind k) {
  switch (k) {
    case Source::Kind::None:
      return "none";
    case Source::Kind::Level:
      return "level";
    case Source::Kind::Square:
      return "square";
    case Source::Kind::Burst:
      return "burst";
    case Source::Kind::Loopback:
      return "loopback";
  }
  return "none";
}

// Simulator on the card inside the loaded library. Start must run first: it sets the clock mode,
// fills the registry and replays the kept state. After that the methods act on the selected
// device, with the card holding the live state and devices_ recording what the next run has to
// restore. Save writes that record out.
class NativeSimulator : public Simulator {
 public:
  NativeSimulator(Module& lib, const SimApi& api, std::string path, bool fresh)
      : lib_(lib), api_(api), registry_(api_), path_(std::move(path)), fresh_(fresh) {}

  // Manual time comes first, so that replay and source start times do not depend on how fast the
  // host runs. A fresh run neither reads the state file here nor writes it in Save.
  bool Start(std::string* error) {
    api_.clock_set_manual(1);
    if (fresh_) {
      api_.registry_clear();
      Configure(0);
      return true;
    }
    struct stat st;
    if (stat(path_.c_str(), &st) != 0) {
      // A new state: device 0 is configured, as a card fresh from the box.
      api_.registry_clear();
      Configure(0);
      std::fprintf(stderr, "trx517: new simulator state %s: device 0 configured at 0x240\n",
                   path_.c_str());
      return true;
    }
    if (api_.registry_load(path_.c_str()) != TRX517SIM_OK) {
      *error = "cannot read the simulator state " + path_;
      return false;
    }
    // The order matters: Restore walks the devices_ that LoadPanelState fills, and asks the
    // registry loaded above which of them are configured and at which base address.
    LoadPanelState();
    Restore();
    return true;
  }

  std::string Describe() const override { return "simulated card in this process (libqmr517.so)"; }
  Registry& registry() override { return registry_; }
  bool CardAvailable(std::string* why) override {
    if (api_.device_configured(Dev()) == 1) return true;
    *why = Printf(
        "device %d has no settings, so it has no card; store them with 'trx517 "
        "settings set --device %d'",
        Dev(), Dev());
    return false;
  }
  void SelectDevice(int32_t device) override { device_ = device; }

  // channel must be 0 to 5, as it indexes the kept sources. A source is recorded only once the
  // card has accepted it, so a refused one leaves the earlier record in place.
  bool Attach(int channel, const Source& s, std::string* error) override {
    if (!Apply(Dev(), channel, s)) {
      *error = Printf("the card refused the source on channel %d", channel);
      return false;
    }
    Source kept = s;
    // Stamped from the simulated clock. The panel file does not carry this time; Restore stamps it
    // anew, since the next run's card starts its sources again.
    kept.startNs = api_.clock_now_ns();
    devices_[Dev()].sources[channel] = kept;
    return true;
  }
  Source Attached(int channel) override {
    // Uses find because operator[] would create an entry for a device that was merely asked about,
    // and Save would then write it out.
    auto it = devices_.find(Dev());
    return it == devices_.end() ? Source{} : it->second.sources[channel];
  }
  bool SetInputs(int port, uint8_t value, std::string* error) override {
    if (api_.set_inputs(Dev(), static_cast<uint32_t>(port), value) != TRX517SIM_OK) {
      *error = "the card refused the input lines";
      return false;
    }
    devices_[Dev()].inputs[port] = value;
    return true;
  }
  int Inputs(int port) override {
    cardsim_state st;
    // The mask keeps the index within the two ports. -1 lies outside the byte range, so it cannot
    // be mistaken for a reading.
    return api_.get_state(Dev(), &st) == TRX517SIM_OK ? st.dio_in[port & 1] : -1;
  }
  int Outputs(int port) override {
    uint8_t v = 0;
    return api_.get_outputs(Dev(), static_cast<uint32_t>(port), &v) == TRX517SIM_OK ? v : -1;
  }
  bool RaiseInterrupt(std::string* error) override {
    if (api_.raise_interrupt(Dev()) != TRX517SIM_OK) {
      *error = "the card has no interrupt line to raise";
      return false;
    }
    return true;
  }
  void ClearTrace() override { api_.trace_clear(Dev()); }
  // The next run's card starts from power-on: nothing is replayed or
  // attached again. This run's card gets constant-low inputs.
  bool ResetCard() override {
    devices_.erase(Dev());
    for (uint32_t c = 0; c < 6; ++c) api_.source_constant(Dev(), c, 0);
    for (uint32_t p = 0; p < 2; ++p) api_.set_inputs(Dev(), p, 0);
    savedTrace_.clear();
    return true;
  }
  std::vector<TraceEntry> Trace() override {
    // Until the run uses the card, this is the trace loaded from the panel file, which lets a
    // later command show what the previous one did. After MarkUsed it is read live from the card.
    if (!used_) return savedTrace_;
    return CardTrace(Dev());
  }
  uint64_t NowNs() override { return api_.clock_now_ns(); }
  void Pass(uint64_t ns) override { api_.clock_advance_ns(ns); }
  bool TimeIsFree() const override { return true; }
  OutputShape Output(int channel) override {
    OutputShape o;
    cardsim_output out;
    // A refused request gives the default shape, with no separate sign of failure.
    if (api_.channel_output(Dev(), static_cast<uint32_t>(channel), &out) != TRX517SIM_OK) return o;
    o.level = out.level;
    o.periodic = out.periodic != 0;
    o.periodNs = out.period_ns;
    o.highNs = out.high_ns;
    return o;
  }
  // The clock only moves forward, so asking about a future time advances the whole simulation to
  // it. At 1000 ns, a request for 1500 passes 500 ns. A time already past gives the present level,
  // so a series of samples has to be taken in rising order.
  int OutputLevelAt(int channel, uint64_t timeNs) override {
    uint64_t now = api_.clock_now_ns();
    if (timeNs > now) api_.clock_advance_ns(timeNs - now);
    return Output(channel).level;
  }
  void SetRealTime(bool real) override { api_.clock_set_manual(real ? 0 : 1); }
  // Makes Trace read the live card and makes Save merge this run's writes into the replay log.
  // Without it both stay as loaded.
  void MarkUsed() override { used_ = true; }

  // Merges this run into the kept state first, then writes the registry file and last the panel
  // file. The panel file is written under a temporary name and renamed over the old one, so a
  // write that fails halfway leaves the previous panel file in place.
  bool Save(std::string* error) override {
    if (fresh_) return true;
    if (used_) {
      // The run's register writes join the device's replay log; its trace is
      // the last command's trace.
      uint32_t held = 0;
      uint64_t total = 0;
      api_.trace_count(Dev(), &held, &total);
      // The log is copied from the trace, so accesses the trace no longer holds cannot be
      // replayed.
      if (total > held) {
        std::fprintf(stderr,
                     "trx517: warning: this run made %llu register accesses and the trace holds "
                     "%u; the next run may not find the card as this one left it\n",
                     static_cast<unsigned long long>(total), held);
      }
      savedTrace_ = CardTrace(Dev());
      auto& w = devices_[Dev()].writes;
      for (const auto& e : savedTrace_) {
        // Reads stay in savedTrace_ for display but are not replayed.
        if (!e.write) continue;
        // A latch command would hold a count that no replayed read takes
        // back, and the next run's first reading would return it.
        bool control = e.offset == 3 || e.offset == 7 || e.offset == 11 || e.offset == 15;
        // Bits 4 and 5 both clear mark the latch command, unless bits 6 and 7 are both set. So
        // 0x40 is left out, while 0x74 and 0xC2 are kept.
        if (control && (e.value & 0x30) == 0 && (e.value & 0xC0) != 0xC0) continue;
        w.push_back({static_cast<uint8_t>(e.offset), e.value});
      }
      if (w.size() > kReplayLimit) w.erase(w.begin(), w.end() - kReplayLimit);
    }
    if (!MakeDirs(path_)) {
      *error = "cannot create the folder of " + path_;
      return false;
    }
    if (api_.registry_save(path_.c_str()) != TRX517SIM_OK) {
      *error = "cannot write " + path_;
      return false;
    }
    std::ofstream f(path_ + ".panel.tmp");
    f << "trx517-panel-state 1\n";
    for (const auto& [dev, d] : devices_) {
      // Opens a section: the source, inputs and write lines that follow belong to this device
      // until the next device line.
      f << "device " << dev << "\n";
      for (int c = 0; c < 6; ++c) {
        const Source& s = d.sources[c];
        if (s.kind == Source::Kind::None) continue;
        // Seventeen significant digits let a double read back as exactly the same value.
        // LoadPanelState takes these fields by position, so each one is written even when the kind
        // does not use it, and the order must match there.
        f << "source " << c << ' ' << KindName(s.kind) << ' ' << Printf("%.17g", s.frequencyHz)
          << ' ' << Printf("%.17g", s.duty) << ' ' << s.edges << ' ' << Printf("%.17g", s.rateHz)
          << ' ' << s.fromChannel << ' ' << s.level << "\n";
      }
      for (int p = 0; p < 2; ++p) {
        if (d.inputs[p] >= 0) f << "inputs " << p << ' ' << d.inputs[p] << "\n";
      }
      // Without the casts a uint8_t would be written as a character: 54 would appear as "6".
      for (const auto& [off, val] : d.writes) f << "write " << int(off) << ' ' << int(val) << "\n";
    }
    f << "trace\n";
    for (const auto& e : savedTrace_) {
      f << "access " << e.timeNs << ' ' << e.offset << ' ' << int(e.value) << ' ' << e.write
        << "\n";
    }
    // Closing flushes the last data, so the stream test below also catches a write error that
    // shows up only now, before the rename replaces the old file.
    f.close();
    if (!f || std::rename((path_ + ".panel.tmp").c_str(), (path_ + ".panel").c_str()) != 0) {
      *error = "cannot write " + path_ + ".panel";
      return false;
    }
    return true;
  }

 private:
  int32_t Dev() const { return device_; }

  // Stores default Settings, such as base address 0x240 and board ID 84.
  void Configure(int32_t device) {
    Settings s;
    std::string e;
    WriteSettings(registry_, static_cast<uint32_t>(device), s, &e);
  }

  // Turns a Source into the control API's whole numbers. Frequencies lose their fraction, so
  // 1000.7 Hz goes out as 1000, while duty is rounded to parts per million, so 0.25 becomes
  // 250000. None is driven as a constant low. A kind without a case ends at the final false, which
  // Attach reports as a refusal.
  bool Apply(int32_t dev, int channel, const Source& s) {
    uint32_t ch = static_cast<uint32_t>(channel);
    switch (s.kind) {
      case Source::Kind::None:
        return api_.source_constant(dev, ch, 0) == TRX517SIM_OK;
      case Source::Kind::Level:
        return api_.source_constant(dev, ch, static_cast<uint32_t>(s.level)) == TRX517SIM_OK;
      case Source::Kind::Square:
        return api_.source_square(dev, ch, static_cast<uint32_t>(s.frequencyHz),
                                  static_cast<uint32_t>(s.duty * 1e6 + 0.5)) == TRX517SIM_OK;
      case Source::Kind::Burst:
        return api_.source_burst(dev, ch, static_cast<uint32_t>(s.rateHz), s.edges) == TRX517SIM_OK;
      case Source::Kind::Loopback:
        return api_.source_loopback(dev, ch, static_cast<uint32_t>(s.fromChannel)) == TRX517SIM_OK;
    }
    return false;
  }

  // Reads entries by index from 0 and stops at the first one the card does not give, returning
  // what it has so far. When the count itself is refused, the list is empty.
  std::vector<TraceEntry> CardTrace(int32_t dev) {
    std::vector<TraceEntry> out;
    uint32_t held = 0;
    uint64_t total = 0;
    if (api_.trace_count(dev, &held, &total) != TRX517SIM_OK) return out;
    for (uint32_t i = 0; i < held; ++i) {
      cardsim_access a;
      if (api_.trace_get(dev, i, &a) != TRX517SIM_OK) break;
      out.push_back({a.time_ns, a.offset, a.value, a.write != 0});
    }
    return out;
  }

  // Reads line by line, remembering the current device and whether the trace section has begun. A
  // missing file acts like an empty one. The header and unknown words match no branch and are
  // skipped, as are device records that come before the first device line.
  void LoadPanelState() {
    std::ifstream f(path_ + ".panel");
    std::string line;
    int32_t dev = -1;
    bool inTrace = false;
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string word;
      in >> word;
      if (word == "device") {
        in >> dev;
        inTrace = false;
      } else if (word == "trace") {
        inTrace = true;
      } else if (word == "access" && inTrace) {
        TraceEntry e{};
        // Extracting straight into a uint8_t would take one character instead of the number.
        int v = 0, w = 0;
        in >> e.timeNs >> e.offset >> v >> w;
        e.value = static_cast<uint8_t>(v);
        e.write = w != 0;
        savedTrace_.push_back(e);
      } else if (dev >= 0 && word == "source") {
        int c;
        std::string kind;
        Source s;
        in >> c >> kind >> s.frequencyHz >> s.duty >> s.edges >> s.rateHz >> s.fromChannel >>
            s.level;
        // A short or malformed line, or a channel outside 0 to 5, is dropped before it can index
        // sources.
        if (!in || c < 0 || c > 5) continue;
        if (kind == "level")
          s.kind = Source::Kind::Level;
        else if (kind == "square")
          s.kind = Source::Kind::Square;
        else if (kind == "burst")
          s.kind = Source::Kind::Burst;
        else if (kind == "loopback")
          s.kind = Source::Kind::Loopback;
        devices_[dev].sources[c] = s;
      } else if (dev >= 0 && word == "inputs") {
        int p, v;
        in >> p >> v;
        // The mask keeps a stored value apart from the -1 that means never set: -1 in the file
        // becomes 255.
        if (in && (p == 0 || p == 1)) devices_[dev].inputs[p] = v & 0xFF;
      } else if (dev >= 0 && word == "write") {
        int off, v;
        in >> off >> v;
        if (in)
          devices_[dev].writes.push_back({static_cast<uint8_t>(off), static_cast<uint8_t>(v)});
      }
    }
  }

  // Brings each device's new card to where the last runs left it: the
  // register writes again (through the library, as a host would write them),
  // then the input lines and the sources from now on.
  void Restore() {
    // If the library has no DriverProc, the register replay is skipped, but input lines and
    // sources are still restored.
    auto proc = reinterpret_cast<decltype(&::DriverProc)>(lib_.Find("DriverProc"));
    for (auto& [dev, d] : devices_) {
      // A device without settings has no card to restore. Its entry stays in devices_, so Save
      // writes it back and it can be replayed once the device is configured again.
      if (api_.device_configured(dev) != 1) continue;
      if (!d.writes.empty() && proc) {
        Settings s;
        std::string missing;
        ReadSettings(registry_, static_cast<uint32_t>(dev), &s, &missing);
        uint32_t handle = 0;
        if (proc(0, 0, QMR517_FN_DEVICE_OPEN, static_cast<uintptr_t>(dev),
                 reinterpret_cast<uintptr_t>(&handle)) == 0) {
          for (const auto& [off, val] : d.writes) {
            // The log holds offsets, so the port comes from the present settings: base 0x240 and
            // offset 3 address port 0x243.
            Qmr517PortWriteBlock b{static_cast<uint16_t>(s.baseAddress + off), val};
            proc(0, 0, QMR517_FN_WRITE_PORT_BYTE, handle, reinterpret_cast<uintptr_t>(&b));
          }
          // Close takes the address of the handle, unlike the write request above, which takes its
          // value.
          proc(0, 0, QMR517_FN_DEVICE_CLOSE, reinterpret_cast<uintptr_t>(&handle), 0);
        }
      }
      for (int p = 0; p < 2; ++p) {
        if (d.inputs[p] >= 0)
          api_.set_inputs(dev, static_cast<uint32_t>(p), static_cast<uint8_t>(d.inputs[p]));
      }
      for (int c = 0; c < 6; ++c) {
        if (d.sources[c].kind == Source::Kind::None) continue;
        Apply(dev, c, d.sources[c]);
        d.sources[c].startNs = api_.clock_now_ns();
      }
      // The replay is traced like any other access. Left in the trace, its writes would be
      // appended to the log by Save and replayed twice in the next run.
      api_.trace_clear(dev);
    }
  }

  Module& lib_;
  // A copy, because the SimApi that OpenSimulator fills is a local there. registry_ keeps a
  // reference to this member.
  SimApi api_;
  SimRegistry registry_;
  std::string path_;
  bool fresh_;
  int32_t device_ = 0;
  bool used_ = false;
  std::map<int32_t, DeviceState> devices_;
  // One list for the whole panel, stored without a device number.
  std::vector<TraceEntry> savedTrace_;
};

}  // namespace

// The simulator keeps a reference to library and function pointers into it, so the library must
// stay loaded for as long as the simulator is used. On failure the result is null and error says
// why.
std::unique_ptr<Simulator> OpenSimulator(Module& library, const std::string& statePath, bool fresh,
                                         std::string* error) {
  SimApi api;
  std::string missing;
  if (!api.Load(library, &missing)) {
    *error = library.Path() + " does not export the simulator's control API:" + missing;
    return nullptr;
  }
  std::string path = statePath.empty() ? DefaultStatePath() : statePath;
  auto sim = std::make_unique<NativeSimulator>(library, api, path, fresh);
  if (!sim->Start(error)) return nullptr;
  return sim;
}

}  // namespace panel
