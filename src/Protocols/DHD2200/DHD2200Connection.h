#pragma once

// A DHD RM2200D mixing console's control surface over its binary TCP protocol: the LCD lines,
// the main-panel buttons and, for 16 faders, source, channel on, cue, buttons, LEDs and status
// flags become parameters; channel on, cue and source can be set.

#include <string>
#include <string_view>

#include "Classes/TCPConnection.h"
#include "Protocols/DHD2200/DHD2200Frame.h"
#include "Protocols/DHD2200/DHD2200Surface.h"

namespace quintor {

class TDHD2200ConnectionConfigData
    : public TConnectionConfigDataClass<TDHD2200ConnectionConfigData, TBaseTCPConnectionConfigData> {
 public:
  // The console's 8-bit character set of the LCD texts, as iconv names it.
  std::string CodePage = "CP1252";

  TDHD2200ConnectionConfigData();
  static const TConnectionClassAttributes& Attributes();
  static const TConnectionConfigFields& ConfigFields();
  int GetDefaultPort() const override { return 2200; }

 protected:
  void DoEnumerateParameters(const TAddParameter& iAdd) const override;
};

// Threads: ClientNewConnection/ClientDisconnect on the TCP client's connect thread,
// ClientReceive on its read thread, DoSetParameter on "UpdateQueue <ID>". Frames are written
// whole, each with one call, so the threads that send never interleave their bytes.
class TDHD2200Connection : public TTypedConnection<TBaseAsyncTCPConnection, TDHD2200ConnectionConfigData> {
 public:
  TDHD2200Connection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);
  ~TDHD2200Connection() override;

  // Frames iData (type byte first, 1 to 255 bytes) and queues the frame; returns at once. Any
  // thread.
  void SendDHD2200Packet(std::string_view iData);

 protected:
  void DoSetParameter(TSetParameterInfo& ioInfo) override;
  void ClientNewConnection(TBaseSimpleTCPClient& iSender) override;
  void ClientDisconnect(TBaseSimpleTCPClient& iSender) override;
  void ClientReceive(TSimpleAsyncTCPClient& iSender) override;

 private:
  TDHD2200ConnectionConfigData* fDHD2200ConfigData;
  TCodePage fCodePage;
  // The read thread's only (and the connect thread's while no reader runs).
  TDHD2200SurfaceState fSurface;
  TDHD2200FrameReader fFrameReader;
};

}  // namespace quintor
