// A simulated TRX-517 behind the kernel channel: the port I/O driver's request
// handling (qmrio::DriverCore, the same code as in qmrio.sys) over one
// simulated card, served to a SimOs as an in-process kernel device.
//
// The card runs on the SimOs's nanosecond clock. While an interrupt event is
// armed, the device holds the named event in the SimOs (created on arming, as
// the real driver creates it, released on disarming) and sets it when the card
// raises its interrupt: it looks after every request, after every WithCard,
// and whenever the SimOs's clock moves (a time poller), so a library waiting
// on the event in real or in manual time sees the interrupt.
//
// Thread-safe: requests, WithCard and the poller are serialised by the
// device's lock. Do not advance the SimOs's clock from inside WithCard.
// A device does not outlive its SimOs (a SimOs lets go of the devices
// registered with it before it goes).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "cardsim/cardsim.h"
#include "platform/sim/sim_os.h"

namespace qmrio {
class DriverCore;
}

namespace qmr {

class SimCardDevice : public SimKernelDevice {
 public:
  // A card in power-on state at the SimOs's current time.
  explicit SimCardDevice(SimOs& os);
  ~SimCardDevice() override;
  SimCardDevice(const SimCardDevice&) = delete;
  SimCardDevice& operator=(const SimCardDevice&) = delete;

  // Runs fn on the card under the device's lock with the SimOs's time now;
  // then signals the armed event if the card's interrupt is latched.
  void WithCard(const std::function<void(cardsim_card* card, uint64_t nowNs)>& fn);
  // The same, with the driver core (event status, control requests).
  void WithCore(const std::function<void(qmrio::DriverCore& core, uint64_t nowNs)>& fn);

  // Signals the armed event if the card's interrupt is latched at nowNs.
  void Poll(uint64_t nowNs);

  // The name of the event the device holds while armed ("" when disarmed).
  std::string ArmedEvent() const;
  int Opens() const;
  int OpenHandles() const;

  bool Open(uint32_t access, uint32_t share, uint32_t* error) override;
  void Close() override;
  bool Ioctl(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
             uint32_t* returned, uint32_t* error) override;

 private:
  // Must hold lock_. Brings the held event in line with the core's arming and
  // signals it when the card's interrupt is latched.
  void SyncEventLocked(uint64_t nowNs);

  SimOs& os_;
  mutable std::mutex lock_;
  std::unique_ptr<qmrio::DriverCore> core_;
  std::string held_;
  int opens_ = 0;
  int openHandles_ = 0;
  int poller_ = 0;
};

}  // namespace qmr
