// A stand-in for the console vendor's library, built as a shared library and loaded at run time
// the way the real one is. It writes down every call with its arguments ("led 41 10 1"), so a
// test sees what crossed the loader, argument by argument, and gives the links numbers from 41
// ("open 10.0.0.1 19550 19551 = 41"). Built a second time without the LED blink entry, for a
// library that lacks a symbol. Test hooks: the calls so far, forgetting them, and an event
// delivered to a link's callback on the caller's thread.

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "Protocols/Airlite/AirliteLibrary.h"

using quintor::TAirliteCallback;
using quintor::TAirliteEvent;
using quintor::TAirliteHandle;

namespace {

struct TStub {
  std::mutex Lock;
  std::string Calls;
  TAirliteHandle NextHandle = 41;
  std::map<TAirliteHandle, std::pair<TAirliteCallback, void*>> Callbacks;
};

TStub& Stub() {
  static TStub sStub;
  return sStub;
}

int32_t Record(const std::string& iLine) {
  std::lock_guard<std::mutex> lock(Stub().Lock);
  Stub().Calls += iLine + "\n";
  return 0;
}

std::string Numbers(std::initializer_list<long> iNumbers) {
  std::string text;
  for (long number : iNumbers) text += " " + std::to_string(number);
  return text;
}

}  // namespace

// The vendor's entry points, declared with the types the loader casts them to.
extern "C" {
quintor::TAirliteOpenFunction airlite_open;
quintor::TAirliteRegisterCallbackFunction airlite_register_callback;
quintor::TAirliteHandleFunction airlite_unregister_callback;
quintor::TAirliteHandleFunction airlite_close;
quintor::TAirliteCtrlLEDFunction airlite_ctrl_led;
quintor::TAirliteRemoteFunction airlite_remote_on;
quintor::TAirliteRemoteFunction airlite_remote_cue;
quintor::TAirliteRemoteNonStopFunction airlite_remote_non_stop;
#ifndef AIRLITE_STUB_WITHOUT_BLINK
quintor::TAirliteCtrlLEDBlinkFunction airlite_ctrl_led_blink;
#endif

void airlite_stub_reset();
size_t airlite_stub_calls(char* oBuffer, size_t iSize);
void airlite_stub_fire(TAirliteHandle iHandle, int32_t iType, const void* iData);
}

extern "C" TAirliteHandle airlite_open(const char* iHost, uint16_t iReceivePort, uint16_t iSendPort) {
  TAirliteHandle handle;
  {
    std::lock_guard<std::mutex> lock(Stub().Lock);
    handle = Stub().NextHandle++;
  }
  Record("open " + std::string(iHost) + Numbers({iReceivePort, iSendPort}) + " =" + Numbers({handle}));
  return handle;
}

extern "C" int32_t airlite_register_callback(TAirliteHandle iHandle, TAirliteCallback iCallback, void* iUser) {
  {
    std::lock_guard<std::mutex> lock(Stub().Lock);
    Stub().Callbacks[iHandle] = {iCallback, iUser};
  }
  return Record("register" + Numbers({iHandle}));
}

extern "C" int32_t airlite_unregister_callback(TAirliteHandle iHandle) {
  {
    std::lock_guard<std::mutex> lock(Stub().Lock);
    Stub().Callbacks.erase(iHandle);
  }
  return Record("unregister" + Numbers({iHandle}));
}

extern "C" int32_t airlite_close(TAirliteHandle iHandle) { return Record("close" + Numbers({iHandle})); }

extern "C" int32_t airlite_ctrl_led(TAirliteHandle iHandle, int32_t iButton, int32_t iColour) {
  return Record("led" + Numbers({iHandle, iButton, iColour}));
}

#ifndef AIRLITE_STUB_WITHOUT_BLINK
extern "C" int32_t airlite_ctrl_led_blink(TAirliteHandle iHandle, int32_t iButton, int32_t iColour1, int32_t iColour2,
                                          int32_t iSpeed) {
  return Record("blink" + Numbers({iHandle, iButton, iColour1, iColour2, iSpeed}));
}
#endif

extern "C" int32_t airlite_remote_on(TAirliteHandle iHandle, int32_t iChannel, int32_t iState) {
  return Record("on" + Numbers({iHandle, iChannel, iState}));
}

extern "C" int32_t airlite_remote_cue(TAirliteHandle iHandle, int32_t iChannel, int32_t iState) {
  return Record("cue" + Numbers({iHandle, iChannel, iState}));
}

extern "C" int32_t airlite_remote_non_stop(TAirliteHandle iHandle, int32_t iState) {
  return Record("nonstop" + Numbers({iHandle, iState}));
}

extern "C" void airlite_stub_reset() {
  std::lock_guard<std::mutex> lock(Stub().Lock);
  Stub().Calls.clear();
}

// The length of the calls' text; as much of it as fits (with a terminating zero) in oBuffer.
extern "C" size_t airlite_stub_calls(char* oBuffer, size_t iSize) {
  std::lock_guard<std::mutex> lock(Stub().Lock);
  const std::string& calls = Stub().Calls;
  if (iSize > 0) {
    const size_t length = std::min(calls.size(), iSize - 1);
    std::memcpy(oBuffer, calls.data(), length);
    oBuffer[length] = '\0';
  }
  return calls.size();
}

extern "C" void airlite_stub_fire(TAirliteHandle iHandle, int32_t iType, const void* iData) {
  std::pair<TAirliteCallback, void*> callback{nullptr, nullptr};
  {
    std::lock_guard<std::mutex> lock(Stub().Lock);
    auto found = Stub().Callbacks.find(iHandle);
    if (found != Stub().Callbacks.end()) callback = found->second;
  }
  if (!callback.first) return;
  TAirliteEvent event{iType, 0, iData};
  callback.first(&event, callback.second);
}
