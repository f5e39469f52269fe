#pragma once

// A HID device in memory: input reports are queued by the test, every output and feature report
// is recorded in the order it was written, and unplugging makes reads and writes fail as
// hidapi's do.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "Protocols/HID/HIDDevice.h"

namespace quintor::test {

struct TFakeHIDReport {
  enum TKind { rkOutput, rkFeature };
  TKind Kind;
  std::vector<uint8_t> Data;
  bool operator==(const TFakeHIDReport&) const = default;
};

// What the device has seen and what it will answer; shared between the test and the device
// object, which the connection owns and may close and open again.
class TFakeHIDState {
 public:
  void PushInput(std::vector<uint8_t> iReport) {
    {
      std::lock_guard lock(fLock);
      fInput.push_back(std::move(iReport));
    }
    fChanged.notify_all();
  }
  // Reads and writes fail from now on, as they do once the cable is pulled.
  void SetUnplugged(bool iUnplugged) {
    {
      std::lock_guard lock(fLock);
      fUnplugged = iUnplugged;
    }
    fChanged.notify_all();
  }
  bool Unplugged() const {
    std::lock_guard lock(fLock);
    return fUnplugged;
  }
  std::vector<TFakeHIDReport> Reports() const {
    std::lock_guard lock(fLock);
    return fReports;
  }
  void ClearReports() {
    std::lock_guard lock(fLock);
    fReports.clear();
  }
  int ReadErrors() const {
    std::lock_guard lock(fLock);
    return fReadErrors;
  }
  // Answer of GetFeatureReport.
  void SetFeatureAnswer(std::vector<uint8_t> iAnswer) {
    std::lock_guard lock(fLock);
    fFeatureAnswer = std::move(iAnswer);
  }

  std::vector<uint8_t> Read(int iTimeout) {
    std::unique_lock lock(fLock);
    fChanged.wait_for(lock, std::chrono::milliseconds(iTimeout), [&] { return fUnplugged || !fInput.empty(); });
    if (fUnplugged) {
      ++fReadErrors;
      throw EHIDError("hid_read_timeout: No such device");
    }
    if (fInput.empty()) {
      return {};
    }
    std::vector<uint8_t> report = std::move(fInput.front());
    fInput.pop_front();
    return report;
  }
  void Record(TFakeHIDReport::TKind iKind, std::span<const uint8_t> iData, const char* iError) {
    std::lock_guard lock(fLock);
    if (fUnplugged) {
      throw EHIDError(iError);
    }
    fReports.push_back({iKind, {iData.begin(), iData.end()}});
  }
  std::vector<uint8_t> FeatureAnswer() {
    std::lock_guard lock(fLock);
    if (fUnplugged) {
      throw EHIDError("hid_get_feature_report: No such device");
    }
    return fFeatureAnswer;
  }

 private:
  mutable std::mutex fLock;
  std::condition_variable fChanged;
  std::deque<std::vector<uint8_t>> fInput;
  std::vector<TFakeHIDReport> fReports;
  std::vector<uint8_t> fFeatureAnswer;
  bool fUnplugged = false;
  int fReadErrors = 0;
};

class TFakeHIDDevice : public IHIDDevice {
 public:
  explicit TFakeHIDDevice(std::shared_ptr<TFakeHIDState> iState) : fState(std::move(iState)) {}

 protected:
  std::vector<uint8_t> DoRead(int iTimeout) override { return fState->Read(iTimeout); }
  void DoWrite(std::span<const uint8_t> iData) override {
    fState->Record(TFakeHIDReport::rkOutput, iData, "hid_write: No such device");
  }
  void DoSendFeatureReport(std::span<const uint8_t> iData) override {
    fState->Record(TFakeHIDReport::rkFeature, iData, "hid_send_feature_report: No such device");
  }
  std::vector<uint8_t> DoGetFeatureReport(uint8_t, size_t) override { return fState->FeatureAnswer(); }

 private:
  std::shared_ptr<TFakeHIDState> fState;
};

}  // namespace quintor::test
