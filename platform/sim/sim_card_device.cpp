/*
 * Serves device requests from a driver core running over one simulated card and mirrors the core's
 * armed event into the SimOs. Requests, the two With calls and the clock poller each work under
 * lock_ with a single time value and finish in SyncEventLocked, the one place that changes held_.
 * The open and handle counts share that lock.
 */
#include "platform/sim/sim_card_device.h"

#include "qmrio/driver_core.h"

namespace qmr {

namespace {

std::string Narrow(const char16_t* units) {
  std::string name;
  // The bound is tested before the unit is read, so a name that fills the whole buffer without a
  // terminator still ends.
  for (uint32_t i = 0; i < qmrio::kEventNameUnits && units[i] != 0; ++i) {
    name += units[i] < 0x100 ? static_cast<char>(units[i]) : '?';
  }
  return name;
}

}  // namespace

SimCardDevice::SimCardDevice(SimOs& os) : os_(os), core_(std::make_unique<qmrio::DriverCore>()) {
  core_->Init();
  // The card's time starts with the SimOs's clock as it is now.
  cardsim_advance(core_->Card(), os_.NowNs());
  // Registered last, because Poll needs core_ as soon as the poller can run.
  poller_ = os_.AddTimePoller([this](uint64_t nowNs) { Poll(nowNs); });
}

SimCardDevice::~SimCardDevice() {
  // Poll takes lock_ and uses core_, so the poller goes before the lock is taken and the card
  // destroyed.
  os_.RemoveTimePoller(poller_);
  std::lock_guard<std::mutex> g(lock_);
  if (!held_.empty()) os_.ReleaseNamedEvent(held_);
  cardsim_destroy(core_->Card());
}

void SimCardDevice::SyncEventLocked(uint64_t nowNs) {
  const std::string armed = core_->EventArmed() ? Narrow(core_->EventName()) : std::string();
  // An empty name means disarmed, so this one test covers arming, disarming and a change of name.
  if (armed != held_) {
    if (!armed.empty()) os_.CreateNamedEvent(armed);
    if (!held_.empty()) os_.ReleaseNamedEvent(held_);
    held_ = armed;
  }
  char16_t name[qmrio::kEventNameUnits];
  // Follows the swap above, so an event armed by this very request exists before it is set.
  if (core_->TakeEvent(nowNs, name)) os_.SetNamedEvent(Narrow(name));
}

void SimCardDevice::WithCard(const std::function<void(cardsim_card*, uint64_t)>& fn) {
  std::lock_guard<std::mutex> g(lock_);
  const uint64_t now = os_.NowNs();
  fn(core_->Card(), now);
  SyncEventLocked(now);
}

void SimCardDevice::WithCore(const std::function<void(qmrio::DriverCore&, uint64_t)>& fn) {
  std::lock_guard<std::mutex> g(lock_);
  const uint64_t now = os_.NowNs();
  fn(*core_, now);
  SyncEventLocked(now);
}

void SimCardDevice::Poll(uint64_t nowNs) {
  std::lock_guard<std::mutex> g(lock_);
  SyncEventLocked(nowNs);
}

std::string SimCardDevice::ArmedEvent() const {
  std::lock_guard<std::mutex> g(lock_);
  return held_;
}

int SimCardDevice::Opens() const {
  std::lock_guard<std::mutex> g(lock_);
  return opens_;
}

int SimCardDevice::OpenHandles() const {
  std::lock_guard<std::mutex> g(lock_);
  return openHandles_;
}

bool SimCardDevice::Open(uint32_t, uint32_t, uint32_t*) {
  std::lock_guard<std::mutex> g(lock_);
  ++opens_;
  ++openHandles_;
  return true;
}

void SimCardDevice::Close() {
  std::lock_guard<std::mutex> g(lock_);
  --openHandles_;
}

bool SimCardDevice::Ioctl(uint32_t code, const void* in, uint32_t inSize, void* out,
                          uint32_t outSize, uint32_t* returned, uint32_t* error) {
  std::lock_guard<std::mutex> g(lock_);
  const uint64_t now = os_.NowNs();
  const uint32_t result = core_->DeviceControl(code, in, inSize, out, outSize, returned, now);
  SyncEventLocked(now);
  if (result != qmrio::kResultSuccess) {
    *error = result;
    return false;
  }
  return true;
}

}  // namespace qmr
