// The machine around the library under Windows: the real registry, and the
// simulated card inside the kernel driver qmrio.sys, reached through its
// control device \\.\QMRIOCTL (control requests of qmrio/driver_core.h).
#include <windows.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "cardsim/cardsim.h"
#include "panel/cli.h"
#include "panel/simulator.h"
#include "qmrio/driver_core.h"
#include "qmrio/kernel/qmrio_control.h"

namespace panel {
namespace {

// Registry on the ANSI Win32 calls, with paths taken below HKEY_LOCAL_MACHINE. Each method opens
// the key itself and closes it before returning, so no handle is held between calls. The writing
// methods return the Win32 error code as it is, where 0 is ERROR_SUCCESS.
class WinRegistry : public Registry {
 public:
  bool KeyExists(const std::string& path) override {
    HKEY k;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) {
      return false;
    }
    RegCloseKey(k);
    return true;
  }
  bool Query(const std::string& path, const std::string& name, uint32_t* type,
             std::vector<uint8_t>* data) override {
    HKEY k;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) {
      return false;
    }
    DWORD t = 0, size = 0;
    // The first call fetches only the type and size, the second the data. A value that grows
    // between them makes the second call fail, and Query then returns false.
    LONG r = RegQueryValueExA(k, name.c_str(), nullptr, &t, nullptr, &size);
    if (r == ERROR_SUCCESS) {
      data->resize(size);
      r = RegQueryValueExA(k, name.c_str(), nullptr, &t, data->data(), &size);
      // The second call reports the size it really delivered, which may be smaller than the
      // buffer.
      data->resize(size);
    }
    RegCloseKey(k);
    *type = t;
    return r == ERROR_SUCCESS;
  }
  // An existing key is opened rather than refused, and missing parent keys are created on the way,
  // so repeating the call succeeds.
  int32_t CreateKey(const std::string& path) override {
    HKEY k;
    LONG r = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                             KEY_ALL_ACCESS, nullptr, &k, nullptr);
    if (r == ERROR_SUCCESS) RegCloseKey(k);
    return r;
  }
  // Does not create the key: it must exist, so CreateKey comes first.
  int32_t SetValue(const std::string& path, const std::string& name, uint32_t type,
                   const std::vector<uint8_t>& data) override {
    HKEY k;
    LONG r = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE, &k);
    if (r != ERROR_SUCCESS) return r;
    r = RegSetValueExA(k, name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
    RegCloseKey(k);
    return r;
  }
  // Works depth first, because RegDeleteKeyA refuses a key that still has subkeys. A missing key
  // returns the error of the open.
  int32_t DeleteTree(const std::string& path) override {
    HKEY k;
    LONG r = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0,
                           DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, &k);
    if (r != ERROR_SUCCESS) return r;
    for (;;) {
      char name[256];
      DWORD size = sizeof name;
      // The index stays 0 because each pass deletes the subkey it found and the next one moves
      // into its place; a rising index would skip subkeys. The buffer holds the longest key name,
      // 255 characters, and its terminator.
      r = RegEnumKeyExA(k, 0, name, &size, nullptr, nullptr, nullptr, nullptr);
      if (r != ERROR_SUCCESS) break;
      if (int32_t sub = DeleteTree(path + "\\" + name)) {
        RegCloseKey(k);
        return sub;
      }
    }
    RegCloseKey(k);
    // Running out of subkeys is the normal end of the loop; any other code means the listing
    // failed, and the key is kept.
    if (r != ERROR_NO_MORE_ITEMS) return r;
    return RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str());
  }
};

// Client of the card in the kernel driver: each operation packs a fixed byte layout and sends it
// through Control. Only the select request carries a device number, so SelectDevice has to come
// before operations meant for another device. The card lives on in the driver, which is why Save
// has nothing to write.
class WinSimulator : public Simulator {
 public:
  WinSimulator() {
    control_ = CreateFileA("\\\\.\\QMRIOCTL", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    // The error is kept at once, before another call can replace it. Construction still succeeds:
    // the registry works without the driver, and CardAvailable reports the cause.
    if (control_ == INVALID_HANDLE_VALUE) openError_ = GetLastError();
  }
  ~WinSimulator() override {
    if (control_ != INVALID_HANDLE_VALUE) CloseHandle(control_);
  }
  std::string Describe() const override { return "simulated card in qmrio.sys (\\\\.\\QMRIOCTL)"; }
  Registry& registry() override { return registry_; }
  void SelectDevice(int32_t device) override {
    if (control_ == INVALID_HANDLE_VALUE || selected_ == device) return;
    uint32_t in = static_cast<uint32_t>(device);
    // Recorded before the request is sent, so a refused device is not asked for again on each
    // call; selectError_ keeps the reason for CardAvailable.
    selected_ = device;
    selectError_.clear();
    std::string e;
    if (!Control(qmrio::kSelectCardControl, &in, 4, nullptr, 0, &e)) {
      selectError_ =
          Printf("qmrio.sys serves no simulated card for device %d (%s)", device, e.c_str());
    }
  }
  std::vector<Card> ServedCards() override {
    std::vector<Card> cards;
    // Room for a 4-byte count and 64 records of 12 bytes, 772 bytes in all. The loop below stops
    // at 64 even if the count is higher.
    std::vector<uint8_t> buf(4 + 12 * 64);
    std::string e;
    if (!Control(qmrio::kListCardsControl, nullptr, 0, buf.data(),
                 static_cast<uint32_t>(buf.size()), &e)) {
      return cards;
    }
    uint32_t n;
    std::memcpy(&n, buf.data(), 4);
    for (uint32_t i = 0; i < n && i < 64; ++i) {
      Card c;
      // Record i starts at 4 + 12 * i, so the second has its device at 16, base address at 20 and
      // interrupt at 24.
      std::memcpy(&c.device, buf.data() + 4 + 12 * i, 4);
      std::memcpy(&c.baseAddress, buf.data() + 8 + 12 * i, 4);
      std::memcpy(&c.interrupt, buf.data() + 12 + 12 * i, 4);
      cards.push_back(c);
    }
    return cards;
  }
  bool CardAvailable(std::string* why) override {
    if (control_ != INVALID_HANDLE_VALUE && !selectError_.empty()) {
      *why = selectError_;
      return false;
    }
    if (control_ != INVALID_HANDLE_VALUE) return true;
    *why = Printf(
        "the simulated kernel driver's control device \\\\.\\QMRIOCTL cannot be opened "
        "(error %lu): is qmrio.sys running?",
        static_cast<unsigned long>(openError_));
    return false;
  }
  bool Attach(int channel, const Source& s, std::string* error) override {
    // Request layout: channel at 0, kind at 4, a at 8, b at 12 and the 64-bit pulses at 16. What a
    // means depends on the kind: a level, a rate in hertz or the channel looped back. A 1000 Hz
    // square with duty 0.25 sends a = 1000 and b = 250000.
    uint8_t in[24] = {};
    uint32_t kind = 0, a = 0, b = 0;
    uint64_t pulses = 0;
    switch (s.kind) {
      case Source::Kind::None:
        kind = CARDSIM_SOURCE_CONSTANT;
        a = 0;
        break;
      case Source::Kind::Level:
        kind = CARDSIM_SOURCE_CONSTANT;
        a = s.level;
        break;
      case Source::Kind::Square:
        kind = CARDSIM_SOURCE_SQUARE;
        a = static_cast<uint32_t>(s.frequencyHz);
        b = static_cast<uint32_t>(s.duty * 1e6 + 0.5);
        break;
      case Source::Kind::Burst:
        kind = CARDSIM_SOURCE_BURST;
        a = static_cast<uint32_t>(s.rateHz);
        pulses = s.edges;
        break;
      case Source::Kind::Loopback:
        kind = CARDSIM_SOURCE_LOOPBACK;
        a = static_cast<uint32_t>(s.fromChannel);
        break;
    }
    uint32_t ch = static_cast<uint32_t>(channel);
    std::memcpy(in, &ch, 4);
    std::memcpy(in + 4, &kind, 4);
    std::memcpy(in + 8, &a, 4);
    std::memcpy(in + 12, &b, 4);
    std::memcpy(in + 16, &pulses, 8);
    if (!Control(qmrio::kAttachSourceControl, in, sizeof in, nullptr, 0, error)) return false;
    // Recorded only after the driver has accepted the source. The start time is the card's clock,
    // or 0 if its state cannot be read.
    Source kept = s;
    kept.startNs = NowNs();
    sources_[channel] = kept;
    return true;
  }
  // A source attached through this object is returned with all its parameters. Otherwise the
  // driver is asked, since its card may carry a source from an earlier run; its state yields only
  // the kind here, and known = false says that the rest is not real data.
  Source Attached(int channel) override {
    if (sources_[channel].kind != Source::Kind::None) return sources_[channel];
    cardsim_state st;
    Source s;
    s.known = false;
    if (State(&st)) {
      switch (st.source_kind[channel]) {
        case CARDSIM_SOURCE_SQUARE:
          s.kind = Source::Kind::Square;
          break;
        case CARDSIM_SOURCE_BURST:
          s.kind = Source::Kind::Burst;
          break;
        case CARDSIM_SOURCE_LOOPBACK:
          s.kind = Source::Kind::Loopback;
          break;
        default:
          break;
      }
    }
    return s;
  }
  bool ResetCard() override {
    std::string e;
    // Local records go even if the request fails; Attached then asks the driver.
    for (auto& src : sources_) src = Source{};
    return Control(qmrio::kResetCardControl, nullptr, 0, nullptr, 0, &e);
  }
  bool SetInputs(int port, uint8_t value, std::string* error) override {
    uint32_t in[2] = {static_cast<uint32_t>(port), value};
    return Control(qmrio::kSetInputsControl, in, sizeof in, nullptr, 0, error);
  }
  int Inputs(int port) override {
    cardsim_state st;
    return State(&st) ? st.dio_in[port & 1] : -1;
  }
  int Outputs(int port) override {
    uint8_t out[2];
    std::string e;
    // One request returns both ports, and the mask picks one of the two bytes.
    if (!Control(qmrio::kGetOutputsControl, nullptr, 0, out, sizeof out, &e)) return -1;
    return out[port & 1];
  }
  bool RaiseInterrupt(std::string* error) override {
    return Control(qmrio::kRaiseInterruptControl, nullptr, 0, nullptr, 0, error);
  }
  void ClearTrace() override {
    std::string e;
    Control(qmrio::kClearTraceControl, nullptr, 0, nullptr, 0, &e);
  }
  // Fetches the trace in pages: the request names the first entry wanted, and the reply has a
  // 16-byte header and up to 256 entries of 16 bytes. With full pages, 600 entries take three
  // requests, from 0, 256 and 512. A failed request ends the loop and returns what was gathered.
  std::vector<TraceEntry> Trace() override {
    std::vector<TraceEntry> out;
    std::vector<uint8_t> buf(16 + 16 * 256);
    uint32_t first = 0;
    for (;;) {
      std::string e;
      if (!Control(qmrio::kReadTraceControl, &first, 4, buf.data(),
                   static_cast<uint32_t>(buf.size()), &e)) {
        break;
      }
      uint32_t held, returned;
      std::memcpy(&held, buf.data(), 4);
      std::memcpy(&returned, buf.data() + 4, 4);
      for (uint32_t i = 0; i < returned; ++i) {
        const uint8_t* p = buf.data() + 16 + 16 * i;
        TraceEntry t;
        std::memcpy(&t.timeNs, p, 8);
        t.offset = p[8];
        t.value = p[9];
        t.write = p[10] != 0;
        out.push_back(t);
      }
      first += returned;
      // An empty page has to end the loop as well, since first would no longer advance.
      if (returned == 0 || first >= held) break;
    }
    return out;
  }
  uint64_t NowNs() override {
    cardsim_state st;
    return State(&st) ? st.now_ns : 0;
  }
  // Really sleeps, as this card's clock cannot be moved from here.
  void Pass(uint64_t ns) override { std::this_thread::sleep_for(std::chrono::nanoseconds(ns)); }
  OutputShape Output(int channel) override {
    OutputShape o;
    uint32_t ch = static_cast<uint32_t>(channel);
    uint8_t out[24] = {};
    std::string e;
    if (!Control(qmrio::kChannelOutputControl, &ch, 4, out, sizeof out, &e)) return o;
    o.level = out[0];
    o.periodic = out[1] != 0;
    // The reply has the level at 0, the periodic flag at 1, the period at 8 and the high time at
    // 16.
    std::memcpy(&o.periodNs, out + 8, 8);
    std::memcpy(&o.highNs, out + 16, 8);
    return o;
  }
  // The kernel driver's card runs in real time and answers for now only: a
  // periodic output is drawn from its period and high time.
  int OutputLevelAt(int channel, uint64_t timeNs) override {
    OutputShape o = Output(channel);
    // A period of zero must not reach the modulo below. With a period of 1000 and a high time of
    // 250, time 5100 gives 1 and time 5300 gives 0; the phase is counted from time 0.
    if (!o.periodic || !o.periodNs) return o.level;
    return (timeNs % o.periodNs) < o.highNs ? 1 : 0;
  }
  bool Save(std::string*) override { return true; }

 private:
  // The reply is copied straight into the struct, so driver and panel must be built with the same
  // cardsim_state layout.
  bool State(cardsim_state* st) {
    std::string e;
    return Control(qmrio::kGetStateControl, nullptr, 0, st, sizeof *st, &e);
  }
  // Every request to the driver passes through here and blocks until it is answered. error must
  // not be null, as any failure writes to it.
  bool Control(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
               std::string* error) {
    if (control_ == INVALID_HANDLE_VALUE) {
      // Called for its message: with no open handle it puts the open error into error.
      CardAvailable(error);
      return false;
    }
    DWORD returned = 0;
    if (!DeviceIoControl(control_, code, const_cast<void*>(in), inSize, out, outSize, &returned,
                         nullptr)) {
      *error = Printf("control request 0x%08X failed (error %lu)", code,
                      static_cast<unsigned long>(GetLastError()));
      return false;
    }
    return true;
  }

  HANDLE control_;
  DWORD openError_ = 0;
  // No device yet, so the first selection of device 0 is sent too.
  int32_t selected_ = -1;
  std::string selectError_;
  WinRegistry registry_;
  Source sources_[6];
};

}  // namespace

// Ignores its arguments and does not return null: a driver that cannot be reached shows up later,
// through CardAvailable.
std::unique_ptr<Simulator> OpenSimulator(Module&, const std::string&, bool, std::string*) {
  return std::make_unique<WinSimulator>();
}

}  // namespace panel
