#pragma once

// A D&R Airlite or Webstation mixing console through its vendor's control library: the
// programmable buttons (press and LED), the channel modules (on, fader open, start, cue) and the
// non-stop, microphone-on and silence states become parameters; LEDs, channel on and cue and
// non-stop can be set. Both consoles are one connection class; they differ in their faders,
// button rows and default ports.

#include <functional>
#include <memory>
#include <string>

#include "Classes/BaseParameterConnection.h"
#include "Classes/ThreadSafety.h"
#include "Protocols/Airlite/AirliteConsole.h"
#include "Protocols/Airlite/AirliteLibrary.h"

namespace quintor {

// A subclass names its console's counts and ports; InitNew and a stored configuration without
// a port use the console's.
class TBaseAirliteConnectionConfigData : public TBaseParameterConnectionConfigData {
 public:
  std::string Host = "127.0.0.1";
  int SendPort = 0;
  int ReceivePort = 0;
  // The vendor's library; a bare name is looked up where the system looks for libraries.
  std::string LibraryPath = "libairlite.so";

  static const TConnectionClassAttributes& Attributes();
  const TConnectionClassAttributes& GetClassAttributes() const override { return Attributes(); }
  // The parameter connection's, then "Host", "SendPort", "ReceivePort", "LibraryPath".
  static const TConnectionConfigFields& ConfigFields();
  const TConnectionConfigFields& GetConfigFields() const override { return ConfigFields(); }

  virtual int GetFaderCount() const = 0;
  virtual int GetButtonRowCount() const = 0;
  virtual int GetDefaultSendPort() const = 0;
  virtual int GetDefaultReceivePort() const = 0;

 protected:
  void DoEnumerateParameters(const TAddParameter& iAdd) const override;
};

class TAirliteConnectionConfigData
    : public TConnectionConfigDataClass<TAirliteConnectionConfigData, TBaseAirliteConnectionConfigData> {
 public:
  TAirliteConnectionConfigData();
  static const TConnectionClassAttributes& Attributes();
  int GetFaderCount() const override { return 8; }
  int GetButtonRowCount() const override { return 8; }
  int GetDefaultSendPort() const override { return 19551; }
  int GetDefaultReceivePort() const override { return 19550; }
};

class TWebstationConnectionConfigData
    : public TConnectionConfigDataClass<TWebstationConnectionConfigData, TBaseAirliteConnectionConfigData> {
 public:
  TWebstationConnectionConfigData();
  static const TConnectionClassAttributes& Attributes();
  int GetFaderCount() const override { return 6; }
  int GetButtonRowCount() const override { return 6; }
  int GetDefaultSendPort() const override { return 18153; }
  int GetDefaultReceivePort() const override { return 18152; }
};

// Threads: constructor, DoStart and the stop phase on the engine's thread; DoSetParameter on
// "UpdateQueue <ID>"; the console's events on the library's thread. The link to the library is
// opened by DoStart and closed in the stop phase, the callback unregistered first; from the
// start of the stop phase no event reaches the connection and no set request reaches the
// library.
class TAirliteConnection : public TTypedConnection<TBaseParameterConnection, TBaseAirliteConnectionConfigData> {
 public:
  // Gives the library for the configured path, or raises EConnectionError.
  using TLibraryLoader = std::function<std::shared_ptr<IAirliteLibrary>(const std::string& iPath)>;

  // The vendor's shared library at the configured path.
  TAirliteConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);
  TAirliteConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData,
                     TLibraryLoader iLoader);
  ~TAirliteConnection() override;

 protected:
  void DoStart() override;
  void DoSetParameter(TSetParameterInfo& ioInfo) override;

 private:
  void HandleEvent(const TAirliteEvent& iEvent);
  void SetLED(TSetParameterInfo& ioInfo, const std::string& iButtonName);
  // Runs iCall with the open link; false when there is none (not started, or stopping).
  bool WithSession(const std::function<void(IAirliteLibrary& iLibrary, TAirliteHandle iHandle)>& iCall);

  TBaseAirliteConnectionConfigData* fAirliteConfigData;
  TLibraryLoader fLoader;
  int fFaderCount;
  int fButtonRowCount;
  // The event handler's only.
  TAirliteConsoleState fConsole;
  TMutex fSessionLock;
  std::unique_ptr<TAirliteSession> fSession GUARDED_BY(fSessionLock);
  // Last: closed (and so waited for) before anything above goes.
  TAirliteEventTarget fEvents;
};

}  // namespace quintor
