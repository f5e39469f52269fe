#pragma once

#include <array>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Classes/FormatString.h"
#include "Protocols/K8055/K8055Driver.h"

namespace quintor::test {

// Stands in for the driver: four card addresses, each with a board that a test plugs in or
// pulls out and whose inputs it sets. Every call is written down against the board that was
// current when it came ("1 SetDigitalChannel 3"; "- ..." when no board was current), and a call
// made without K8055Lock is written down as "unlocked ...". SetCurrentDevice gives the processor
// away, so that a caller that does not hold the lock across its calls soon lands on another
// caller's board.
class TFakeK8055Driver : public IK8055Driver {
 public:
  struct TBoard {
    bool Present = false;
    bool Open = false;
    bool Unreadable = false;  // reads fail (and close the board), as an unplugged one's do
    int Digital = 0;
    int Analog1 = 0;
    int Analog2 = 0;
    int Reads = 0;  // of the digital inputs
  };

  int OpenDevice(int iCardAddress) override {
    std::lock_guard lock(fLock);
    const bool present = iCardAddress >= 0 && iCardAddress <= 3 && fBoards[Index(iCardAddress)].Present;
    if (present) {
      fBoards[Index(iCardAddress)].Open = true;
      fBoards[Index(iCardAddress)].Unreadable = false;
      fCurrent = iCardAddress;
    }
    Record(Format("OpenDevice %d", iCardAddress));
    return present ? iCardAddress : -1;
  }
  void CloseDevice() override {
    std::lock_guard lock(fLock);
    Record("CloseDevice");
    if (fCurrent >= 0) fBoards[Index(fCurrent)].Open = false;
  }
  int SetCurrentDevice(int iCardAddress) override {
    {
      std::lock_guard lock(fLock);
      // A board that is not open is not selected, and the one selected before stays current: a
      // caller that does not look at the result goes on with another caller's board.
      if (iCardAddress < 0 || iCardAddress > 3 || !fBoards[Index(iCardAddress)].Open) return -1;
      fCurrent = iCardAddress;
    }
    std::this_thread::yield();
    return iCardAddress;
  }
  int ReadAllDigital() override {
    std::lock_guard lock(fLock);
    auto* board = Readable();
    if (board) ++board->Reads;
    return board ? board->Digital : -1;
  }
  bool ReadAllAnalog(int& oValue1, int& oValue2) override {
    std::lock_guard lock(fLock);
    auto* board = Readable();
    if (!board) return false;
    oValue1 = board->Analog1;
    oValue2 = board->Analog2;
    return true;
  }
  bool SetDigitalChannel(int iChannel) override { return Output(Format("SetDigitalChannel %d", iChannel)); }
  bool ClearDigitalChannel(int iChannel) override { return Output(Format("ClearDigitalChannel %d", iChannel)); }
  bool SetAllDigital() override { return Output("SetAllDigital"); }
  bool ClearAllDigital() override { return Output("ClearAllDigital"); }
  bool OutputAnalogChannel(int iChannel, int iValue) override {
    return Output(Format("OutputAnalogChannel %d %d", iChannel, iValue));
  }
  bool OutputAllAnalog(int iValue1, int iValue2) override {
    return Output(Format("OutputAllAnalog %d %d", iValue1, iValue2));
  }
  bool SetAnalogChannel(int iChannel) override { return Output(Format("SetAnalogChannel %d", iChannel)); }
  bool ClearAnalogChannel(int iChannel) override { return Output(Format("ClearAnalogChannel %d", iChannel)); }
  bool SetAllAnalog() override { return Output("SetAllAnalog"); }
  bool ClearAllAnalog() override { return Output("ClearAllAnalog"); }

  // --- the test's side ---

  template <typename TChange>
  void Change(int iCardAddress, TChange iChange) {
    std::lock_guard lock(fLock);
    iChange(fBoards[Index(iCardAddress)]);
  }
  TBoard Board(int iCardAddress) {
    std::lock_guard lock(fLock);
    return fBoards[Index(iCardAddress)];
  }
  int Reads(int iCardAddress) { return Board(iCardAddress).Reads; }
  // The calls since the last take.
  std::vector<std::string> TakeCalls() {
    std::lock_guard lock(fLock);
    std::vector<std::string> calls;
    calls.swap(fCalls);
    return calls;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(fLock);
    return fCalls;
  }

 private:
  static size_t Index(int iCardAddress) { return static_cast<size_t>(iCardAddress); }

  // The current board when it may be read; a board that is unreadable closes.
  TBoard* Readable() {
    if (fCurrent < 0 || !fBoards[Index(fCurrent)].Open) return nullptr;
    auto& board = fBoards[Index(fCurrent)];
    if (board.Unreadable) {
      board.Open = false;
      return nullptr;
    }
    return &board;
  }
  bool Output(const std::string& iCall) {
    std::lock_guard lock(fLock);
    Record(iCall);
    return fCurrent >= 0 && fBoards[Index(fCurrent)].Open && !fBoards[Index(fCurrent)].Unreadable;
  }
  void Record(const std::string& iCall) {
    std::string board = fCurrent < 0 ? "-" : std::to_string(fCurrent);
    // Someone holds the lock while this runs; a caller that does not will usually find it free.
    if (K8055Lock().try_lock()) {
      K8055Lock().unlock();
      board = "unlocked " + board;
    }
    fCalls.push_back(board + " " + iCall);
  }

  std::mutex fLock;
  std::array<TBoard, 4> fBoards;
  int fCurrent = -1;
  std::vector<std::string> fCalls;
};

}  // namespace quintor::test
