// The Linux library's OS: a process-wide SimOs in real time with a simulated
// card behind each configured device number.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "dispatch/library.h"
#include "platform/sim/process_sim.h"

namespace qmr {

namespace {

constexpr char kDevicePrefix[] = "\\\\.\\QMRIO";

// The resolver captures this, so the object must stay at one address; Sim() creates it once on the
// heap.
struct ProcessSim {
  SimOs os{SimClockMode::Real};
  std::mutex lock;
  std::map<int32_t, std::shared_ptr<SimCardDevice>> cards;

  ProcessSim() {
    os.SetDeviceResolver([this](const std::string& name) { return Resolve(name); });
  }

  // True for "\\.\QMRIO" followed by a device number as "%03d" formats it.
  static bool ParseName(const std::string& name, int32_t* device) {
    // sizeof counts the terminating NUL, which is not part of the name.
    const size_t prefix = sizeof kDevicePrefix - 1;
    if (name.size() <= prefix) return false;
    for (size_t i = 0; i < prefix; ++i) {
      char c = name[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != kDevicePrefix[i]) return false;
    }
    const std::string digits = name.substr(prefix);
    char* end = nullptr;
    const long n = std::strtol(digits.c_str(), &end, 10);
    if (*end != '\0' || n < INT32_MIN || n > INT32_MAX) return false;
    char canonical[16];
    std::snprintf(canonical, sizeof canonical, "%03ld", n);
    // strtol also accepts leading blanks, a plus sign and extra zeros, so the number is formatted
    // again and compared: "007" and "1000" pass, "7" and "0007" do not.
    if (digits != canonical) return false;
    *device = static_cast<int32_t>(n);
    return true;
  }

  // With create false it only finds a card made earlier. The lock spans lookup and insertion, so
  // two threads asking for one device get the same card.
  std::shared_ptr<SimCardDevice> Card(int32_t device, bool create) {
    std::lock_guard<std::mutex> g(lock);
    auto it = cards.find(device);
    if (it != cards.end()) return it->second;
    if (!create) return nullptr;
    auto card = std::make_shared<SimCardDevice>(os);
    cards.emplace(device, card);
    return card;
  }

  std::shared_ptr<SimKernelDevice> Resolve(const std::string& name) {
    int32_t device;
    if (!ParseName(name, &device)) return nullptr;
    // Checked each time a name is resolved: deleting the key stops further opens, but the card
    // stays in the map and is served again once the key is back.
    if (!os.KeyExists(DeviceSettingsKey(device))) return nullptr;
    return Card(device, true);
  }
};

// Never destroyed: hosts may call the library until the very end of the process.
ProcessSim& Sim() {
  static ProcessSim* sim = new ProcessSim();
  return *sim;
}

std::string DeviceKey(const char* service, int32_t device) {
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "SYSTEM\\CurrentControlSet\\Services\\%s\\Device%03d",
                service, static_cast<int>(device));
  return buffer;
}

}  // namespace

std::string DeviceSettingsKey(int32_t device) {
  return DeviceKey("QMRIO", device);
}
std::string DeviceEntryKey(int32_t device) {
  return DeviceKey("QMRDAQ", device);
}

SimOs& ProcessSimOs() {
  return Sim().os;
}

std::shared_ptr<SimCardDevice> ProcessCard(int32_t device) {
  ProcessSim& sim = Sim();
  // The key only decides whether a card may be created; one made earlier is returned even after
  // its key is gone.
  return sim.Card(device, sim.os.KeyExists(DeviceSettingsKey(device)));
}

Os& ProcessOs() {
  return Sim().os;
}

}  // namespace qmr
