/*
 * Creates the driver, the simulator and the open device on first use and keeps them for later
 * calls. Asking for the device brings in the simulator, which in turn needs the driver's module,
 * and reads the settings on the way. Nonzero library results are thrown as a Failure with the
 * decoded text, and Finish closes the device before it saves the card.
 */
#include <cstdio>

#include "panel/panel.h"

namespace panel {

Driver& Context::driver() {
  if (!driver_) {
    auto d = std::make_unique<Driver>();
    std::string error;
    if (!d->Load(args.Value("library").value_or(""), &error)) Fail(error);
    driver_ = std::move(d);
  }
  return *driver_;
}

Simulator* Context::simOrNull() {
  // Opening is tried once only; after a failure simError_ keeps the reason for sim().
  if (!simTried_) {
    simTried_ = true;
    sim_ =
        OpenSimulator(driver().module(), args.Value("state").value_or(""), freshState, &simError_);
  }
  // Repeated on each call, because deviceNumber can change after the simulator was opened, as
  // CmdDemo does.
  if (sim_) sim_->SelectDevice(static_cast<int32_t>(deviceNumber));
  return sim_.get();
}

Simulator& Context::sim() {
  Simulator* s = simOrNull();
  if (!s) Fail("no simulated card: " + simError_);
  return *s;
}

const Settings& Context::settings() {
  device();
  return settings_;
}

Device& Context::device() {
  if (device_) return *device_;
  Simulator* s = simOrNull();
  std::string missing;
  bool haveSettings = s ? ReadSettings(s->registry(), deviceNumber, &settings_, &missing) : true;
  if (s) {
    s->MarkUsed();
    // Cleared before the open, so the trace includes the accesses that opening makes.
    s->ClearTrace();
  }
  auto d = std::make_unique<Device>(driver(), deviceNumber);
  uint32_t r = d->Open();
  if (r != 0) {
    std::string hint;
    if (r == 2) {
      hint = Printf(
          ": device %u has no settings (%s); store them with 'trx517 settings set "
          "--device %u'",
          deviceNumber,
          missing.empty() ? "the registry key cannot be read" : (missing + " is missing").c_str(),
          deviceNumber);
    } else if (r == 26) {
      hint = Printf(": no kernel port I/O driver serves device %u", deviceNumber);
    }
    Check(r, "DeviceOpen", hint);
  }
  // ReadSettings may have filled in some fields before it failed; defaults replace such a partial
  // result.
  if (!haveSettings) settings_ = Settings{};
  // Stored only after Check has passed, so a failed open is not kept as the device.
  device_ = std::move(d);
  return *device_;
}

void Context::Check(uint32_t result, const char* operation, const std::string& hint) {
  if (result == 0) return;
  DecodedResult d = DecodeResult(result, operation);
  Failure f;
  f.message = std::string(operation) + ": " + d.text + hint;
  f.status = 1;
  f.detail = ResultJson(result, operation);
  throw f;
}

Json Context::ResultJson(uint32_t result, const char* operation) {
  DecodedResult d = DecodeResult(result, operation);
  Json j = Json::Object();
  j["operation"] = operation;
  j["result"] = result;
  j["code"] = d.code;
  j["name"] = *ResultName(d.code) ? ResultName(d.code) : "";
  j["text"] = d.text;
  if (d.composed) j["base_address"] = d.base;
  if (d.deviceForm) j["device"] = d.device;
  return j;
}

void Context::Finish() {
  device_.reset();
  if (sim_) {
    std::string error;
    if (!sim_->Save(&error)) report.Warn("simulator state not saved: " + error);
  }
}

}  // namespace panel
