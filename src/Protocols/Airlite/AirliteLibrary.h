#pragma once

// The console vendor's control library, cut down to the calls this system makes: open a link to
// the console's controller software, take its events through a callback, set button LEDs and
// switch channel modules, cue and non-stop. In production it is the vendor's shared library,
// loaded at run time; tests put a fake behind the same interface.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quintor {

// The record the library hands to the callback: the event type first, the event's data at byte
// offset 8. Only the data's owner knows its size; it lives until the callback returns.
struct TAirliteEvent {
  int32_t Type;
  int32_t Reserved;
  const void* Data;
};
static_assert(offsetof(TAirliteEvent, Data) == 8);

using TAirliteHandle = uint32_t;

// The entry points as the vendor's library exports them (C calling convention). The stand-in
// library of the tests declares its functions with these types, so both sides agree.
extern "C" {
using TAirliteCallback = void (*)(const TAirliteEvent* iEvent, void* iUser);
using TAirliteOpenFunction = TAirliteHandle(const char* iHost, uint16_t iReceivePort, uint16_t iSendPort);
using TAirliteRegisterCallbackFunction = int32_t(TAirliteHandle iHandle, TAirliteCallback iCallback, void* iUser);
using TAirliteHandleFunction = int32_t(TAirliteHandle iHandle);
using TAirliteCtrlLEDFunction = int32_t(TAirliteHandle iHandle, int32_t iButton, int32_t iColour);
using TAirliteCtrlLEDBlinkFunction = int32_t(TAirliteHandle iHandle, int32_t iButton, int32_t iColour1,
                                             int32_t iColour2, int32_t iSpeed);
using TAirliteRemoteFunction = int32_t(TAirliteHandle iHandle, int32_t iChannel, int32_t iState);
using TAirliteRemoteNonStopFunction = int32_t(TAirliteHandle iHandle, int32_t iState);
}

// Threads: Open and RegisterCallback on the engine's thread, the LED and remote calls on the
// connection's set-request worker, UnregisterCallback and Close in its stop phase. The library
// calls the callback on a thread of its own.
class IAirliteLibrary {
 public:
  virtual ~IAirliteLibrary() = default;
  // 0 when no link could be opened.
  virtual TAirliteHandle Open(const std::string& iHost, uint16_t iReceivePort, uint16_t iSendPort) = 0;
  virtual void RegisterCallback(TAirliteHandle iHandle, TAirliteCallback iCallback, void* iUser) = 0;
  // No callback starts once it has returned.
  virtual void UnregisterCallback(TAirliteHandle iHandle) = 0;
  virtual void Close(TAirliteHandle iHandle) = 0;
  // Colours: 0 off, 1 red, 2 green; speeds: 0 slow, 1 normal, 2 fast.
  virtual void CtrlLED(TAirliteHandle iHandle, int iButton, int iColour) = 0;
  virtual void CtrlLEDBlink(TAirliteHandle iHandle, int iButton, int iColour1, int iColour2, int iSpeed) = 0;
  virtual void RemoteOn(TAirliteHandle iHandle, int iChannel, bool iOn) = 0;
  virtual void RemoteCue(TAirliteHandle iHandle, int iChannel, bool iOn) = 0;
  virtual void RemoteNonStop(TAirliteHandle iHandle, bool iOn) = 0;
};

// Loads the vendor's shared library (a bare file name is looked up where the system looks for
// libraries) and resolves every entry point the interface calls. Raises EConnectionError
// "Error loading airlite library: <reason>" when the file or one of them is missing. The file is
// released when the last reference goes; its code stays mapped, so a thread the library left
// behind never runs into unmapped memory.
std::shared_ptr<IAirliteLibrary> LoadAirliteLibrary(const std::string& iPath);

// One open link. When it goes, the callback is unregistered first and the handle closed after,
// whatever step of the start failed.
class TAirliteSession {
 public:
  // Raises EConnectionError "airlite_open() error, connection failed" when the library gives no
  // handle.
  TAirliteSession(std::shared_ptr<IAirliteLibrary> iLibrary, const std::string& iHost, int iReceivePort, int iSendPort);
  ~TAirliteSession();
  TAirliteSession(const TAirliteSession&) = delete;
  TAirliteSession& operator=(const TAirliteSession&) = delete;

  void RegisterCallback(TAirliteCallback iCallback, void* iUser);
  IAirliteLibrary& Library() const { return *fLibrary; }
  TAirliteHandle Handle() const { return fHandle; }

 private:
  std::shared_ptr<IAirliteLibrary> fLibrary;
  TAirliteHandle fHandle = 0;
  bool fCallbackRegistered = false;
};

// Takes the library's events for a handler until Close. The library is given a number as its
// user pointer, never an address: an event it delivers late (after Close, or after this object
// is gone) finds no handler instead of freed memory, and never reaches a later target that
// happens to live at the same address. Handlers of one target run one at a time.
class TAirliteEventTarget {
 public:
  using THandler = std::function<void(const TAirliteEvent& iEvent)>;

  explicit TAirliteEventTarget(THandler iHandler);
  ~TAirliteEventTarget();
  TAirliteEventTarget(const TAirliteEventTarget&) = delete;
  TAirliteEventTarget& operator=(const TAirliteEventTarget&) = delete;

  // What the library is to call, with UserPointer.
  static void Callback(const TAirliteEvent* iEvent, void* iUser);
  void* UserPointer() const;
  // Waits for a handler that runs; none runs afterwards. Idempotent; never from the handler.
  void Close();

 private:
  uintptr_t fToken;
};

}  // namespace quintor
