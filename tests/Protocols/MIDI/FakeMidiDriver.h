#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Protocols/MIDI/MidiPort.h"

namespace quintor::test {

// Bytes as "90 3C 7F".
inline std::string HexBytes(const uint8_t* iData, size_t iSize) {
  std::string text;
  for (size_t i = 0; i < iSize; ++i) {
    char byte[4];
    std::snprintf(byte, sizeof(byte), i == 0 ? "%02X" : " %02X", iData[i]);
    text += byte;
  }
  return text;
}
inline std::string HexBytes(const TMidiBytes& iBytes) { return HexBytes(iBytes.data(), iBytes.size()); }

// Stands in for the MIDI system: a port list per direction that a test changes (a device
// unplugged or plugged in), open ports that write down what is sent ("90 3C 7F", "sysex F0 ..
// F7"), and input that the test delivers. SysEx messages are finished when the test says so
// (or at once with AutoFinish), as a port that sends them in the background would.
// Threads: the interface on the connection's threads; the rest on the test's.
class TFakeMidiDriver : public IMidiDriver {
 public:
  std::vector<std::string> ListPorts(TMidiDirection iDirection) override {
    std::lock_guard lock(fLock);
    if (fNoSystem) throw EMidiError("no MIDI system");
    return iDirection == mdInput ? fInputs : fOutputs;
  }

  std::unique_ptr<IMidiInputPort> OpenInput(int iIndex, TReceive iReceive, TWarning) override {
    std::lock_guard lock(fLock);
    if (iIndex < 0 || static_cast<size_t>(iIndex) >= fInputs.size()) throw EMidiError("no such port");
    ++fOpenCount;
    fOpenLog.push_back("in " + fInputs[static_cast<size_t>(iIndex)]);
    return std::make_unique<TInput>(*this, std::move(iReceive));
  }

  std::unique_ptr<IMidiOutputPort> OpenOutput(int iIndex, TWarning) override {
    std::lock_guard lock(fLock);
    if (iIndex < 0 || static_cast<size_t>(iIndex) >= fOutputs.size()) throw EMidiError("no such port");
    ++fOpenCount;
    fOpenLog.push_back("out " + fOutputs[static_cast<size_t>(iIndex)]);
    return std::make_unique<TOutput>(*this);
  }

  // --- the test's side ---

  void SetPorts(std::vector<std::string> iInputs, std::vector<std::string> iOutputs) {
    std::lock_guard lock(fLock);
    fInputs = std::move(iInputs);
    fOutputs = std::move(iOutputs);
  }
  void SetNoSystem(bool iNoSystem) {
    std::lock_guard lock(fLock);
    fNoSystem = iNoSystem;
  }
  void SetAutoFinish(bool iAutoFinish) {
    std::lock_guard lock(fLock);
    fAutoFinish = iAutoFinish;
  }
  // Ports open now.
  int OpenCount() {
    std::lock_guard lock(fLock);
    return fOpenCount;
  }
  std::vector<std::string> OpenLog() {
    std::lock_guard lock(fLock);
    return fOpenLog;
  }
  // Delivers one message to the open input port, as the system's thread would; false when none
  // is open.
  bool Receive(const TMidiBytes& iBytes) {
    std::lock_guard lock(fDeliverLock);
    if (!fReceive) return false;
    fReceive(iBytes.data(), iBytes.size());
    return true;
  }
  std::vector<std::string> Sent() {
    std::lock_guard lock(fLock);
    return fSent;
  }
  // SysEx messages handed over and not finished yet.
  size_t Unfinished() {
    std::lock_guard lock(fLock);
    return fUnfinished.size();
  }
  // Finishes the oldest SysEx message; false when none waits.
  bool FinishSysEx() {
    std::function<void()> done;
    {
      std::lock_guard lock(fLock);
      if (fUnfinished.empty()) return false;
      done = std::move(fUnfinished.front());
      fUnfinished.erase(fUnfinished.begin());
    }
    done();
    return true;
  }

 private:
  class TInput : public IMidiInputPort {
   public:
    TInput(TFakeMidiDriver& iOwner, TReceive iReceive) : fOwner(iOwner) {
      std::lock_guard lock(fOwner.fDeliverLock);
      fOwner.fReceive = std::move(iReceive);
    }
    // Waits for a delivery that runs, as the real port does.
    ~TInput() override {
      {
        std::lock_guard lock(fOwner.fDeliverLock);
        fOwner.fReceive = nullptr;
      }
      std::lock_guard lock(fOwner.fLock);
      --fOwner.fOpenCount;
    }

   private:
    TFakeMidiDriver& fOwner;
  };

  class TOutput : public IMidiOutputPort {
   public:
    explicit TOutput(TFakeMidiDriver& iOwner) : fOwner(iOwner) {}
    // A closed port finishes nothing it still held.
    ~TOutput() override {
      std::lock_guard lock(fOwner.fLock);
      --fOwner.fOpenCount;
      fOwner.fUnfinished.clear();
    }
    void SendShortMessage(const TMidiBytes& iBytes) override {
      std::lock_guard lock(fOwner.fLock);
      fOwner.fSent.push_back(HexBytes(iBytes));
    }
    void SendSysEx(std::shared_ptr<const TMidiBytes> iData, std::function<void()> iDone) override {
      std::function<void()> doneNow;
      {
        std::lock_guard lock(fOwner.fLock);
        fOwner.fSent.push_back("sysex " + HexBytes(*iData));
        if (fOwner.fAutoFinish)
          doneNow = std::move(iDone);
        else
          fOwner.fUnfinished.push_back(std::move(iDone));
      }
      if (doneNow) doneNow();
    }

   private:
    TFakeMidiDriver& fOwner;
  };

  std::mutex fLock;
  std::vector<std::string> fInputs;
  std::vector<std::string> fOutputs;
  bool fNoSystem = false;
  bool fAutoFinish = true;
  int fOpenCount = 0;
  std::vector<std::string> fOpenLog;
  std::vector<std::string> fSent;
  std::vector<std::function<void()>> fUnfinished;
  std::mutex fDeliverLock;
  TReceive fReceive;
};

}  // namespace quintor::test
