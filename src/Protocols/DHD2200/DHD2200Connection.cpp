/*
 * Turns the console's messages into parameter values and set requests into console messages.
 * Received bytes go from ClientReceive into fFrameReader, which passes whole messages to fSurface,
 * which publishes values through SetParameterState. In the other direction DoSetParameter checks
 * path and value, builds a short message with Bytes and queues it through SendDHD2200Packet.
 * ClientNewConnection sends its requests once per link, and ClientDisconnect clears what the
 * reader and the surface kept from the old one.
 */
#include "Protocols/DHD2200/DHD2200Connection.h"

#include <cmath>
#include <optional>

#include "Classes/NumberText.h"

namespace quintor {

namespace {

// Runs in the constructor's initialiser list, so a code page name that TCodePage rejects makes the
// construction fail with EConnectionError and the same text.
TCodePage CodePageFor(const std::string& iName) {
  try {
    return TCodePage(iName);
  } catch (const Exception& e) {
    throw EConnectionError(e.what());
  }
}

// The fader of a request's path, 1 to 16; 0 otherwise.
int FaderNumber(const std::string& iDigits) {
  // The path pattern admits any run of digits, so the range is checked here: "0", "17" and a
  // number TextToInt32 gives no result for all end as 0, which DoSetParameter takes as no fader.
  auto number = TextToInt32(iDigits);
  return number && *number >= 1 && *number <= DHD2200FaderCount ? *number : 0;
}

// A source number as the console takes it (fractions cut off, as for any integer parameter);
// nothing for a value that is no number or lies outside 0..65535, which two bytes would
// otherwise wrap round.
std::optional<uint16_t> SourceOf(const TParameterValue& iValue) {
  double number;
  if (iValue.ValueType == pvtString) {
    // Whole numbers are tried first, then fractions: "12" and "12.7" both end as source 12.
    auto integer = TextToInt64(iValue.StringValue);
    auto parsed = integer ? std::optional<double>(static_cast<double>(*integer)) : TextToFloat(iValue.StringValue);
    if (!parsed) return std::nullopt;
    number = *parsed;
  } else {
    number = iValue.ToFloat();
  }
  // Must come before the cast: NaN passes both range comparisons below, and converting it to an
  // integer is undefined.
  if (!std::isfinite(number)) return std::nullopt;
  // Cutting before the range check means 65535.9 is accepted as 65535 and -0.5 as 0, while 65536
  // and -1 are refused.
  number = std::trunc(number);
  if (number < 0 || number > 65535) return std::nullopt;
  return static_cast<uint16_t>(number);
}

// Takes ints so that type constants, fader numbers and computed bytes can stand in one list. Each
// value must lie in 0..255, since the cast keeps the low byte only. Zero bytes are kept, as the
// string is built by appending and not from a C string.
std::string Bytes(std::initializer_list<int> iBytes) {
  std::string bytes;
  for (int byte : iBytes) bytes += static_cast<char>(byte);
  return bytes;
}

}  // namespace

// --- TDHD2200ConnectionConfigData ---

TDHD2200ConnectionConfigData::TDHD2200ConnectionConfigData() { Port = GetDefaultPort(); }

const TConnectionClassAttributes& TDHD2200ConnectionConfigData::Attributes() {
  static const TConnectionClassAttributes sAttributes{.Parent = &TBaseTCPConnectionConfigData::Attributes(),
                                                      .ID = "DHD2200",
                                                      .Category = "DHD",
                                                      .Description = "DHD RM2200D"};
  return sAttributes;
}

// The base class's TCP fields plus CodePage. The list is built on the first call and shared by
// later ones.
const TConnectionConfigFields& TDHD2200ConnectionConfigData::ConfigFields() {
  using F = TConnectionConfigField<TDHD2200ConnectionConfigData>;
  static const TConnectionConfigFields sFields = TBaseTCPConnectionConfigData::ConfigFields().With({
      F::String("CodePage", &TDHD2200ConnectionConfigData::CodePage, "CP1252"),
  });
  return sFields;
}

// The paths listed here must stay equal to those the TDHD2200SurfaceState constructor builds, or
// values would be published under names that were never announced. The writable ones, source, on
// and cue, are also the ones DoSetParameter's pattern accepts.
void TDHD2200ConnectionConfigData::DoEnumerateParameters(const TAddParameter& iAdd) const {
  TBaseTCPConnectionConfigData::DoEnumerateParameters(iAdd);
  const auto boolean = TParameterValueDefinition::NewBoolean();
  const TParameterFlags r{tsCanRead};
  const TParameterFlags rw{tsCanRead, tsCanWrite};
  iAdd(TParameterInfo("main/lcd/1", "LCD Line 1", "", TParameterValueDefinition::NewString(), r));
  iAdd(TParameterInfo("main/lcd/2", "LCD Line 2", "", TParameterValueDefinition::NewString(), r));
  for (const auto& button : DHD2200MainButtons)
    iAdd(TParameterInfo(Format("main/button/%s", button.ID), Format("Main Button %s", button.Caption), "", boolean, r));
  for (int f = 1; f <= DHD2200FaderCount; ++f) {
    iAdd(TParameterInfo(Format("fader/%d/source", f), Format("Fader %d Source", f), "",
                        TParameterValueDefinition::NewInteger(), rw));
    iAdd(TParameterInfo(Format("fader/%d/on", f), Format("Fader %d Channel On", f), "", boolean, rw));
    iAdd(TParameterInfo(Format("fader/%d/cue", f), Format("Fader %d Cue", f), "", boolean, rw));
    for (const auto& button : DHD2200FaderButtons)
      iAdd(TParameterInfo(Format("fader/%d/button/%s", f, button.ID), Format("Fader %d Button %s", f, button.Caption),
                          "", boolean, r));
    for (const auto& led : DHD2200LEDs)
      iAdd(TParameterInfo(Format("fader/%d/led/%s", f, led.ID), Format("Fader %d LED %s", f, led.Caption), "", boolean,
                          r));
    for (const auto& flag : DHD2200StatusFlags)
      iAdd(TParameterInfo(Format("fader/%d/status/%s", f, flag.ID), Format("Fader %d Status %s", f, flag.Caption), "",
                          boolean, r));
  }
}

// --- TDHD2200Connection ---

TDHD2200Connection::TDHD2200Connection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
    : TTypedConnection(iContext, iConfigData),
      fDHD2200ConfigData(&TypedConfigData()),
      fCodePage(CodePageFor(fDHD2200ConfigData->CodePage)),
      fSurface(fCodePage, [this](const std::string& iParameter,
                                 const TParameterValue& iValue) { SetParameterState(iParameter, iValue, false); }),
      fFrameReader(
          [this](const uint8_t* iData, size_t iLength) { fSurface.HandleMessage(iData, iLength); },
          [this](size_t iAnnounced, size_t iReceived) {
            LogLimited(llWarning, "cut frame",
                       Format("Frame of %d data bytes dropped after %d: the next frame began", iAnnounced, iReceived));
          }) {}

TDHD2200Connection::~TDHD2200Connection() = default;

// Called from the connect thread and from the update queue. The message is encoded completely
// before the one Write call, so an escape pair is never split between two writes.
void TDHD2200Connection::SendDHD2200Packet(std::string_view iData) {
  fAsyncTCPClient->Write(EncodeDHD2200Packet(iData));
}

// Sends one two-byte status request per fader, for fader 1 the frame FD 02 C9 01, and then a
// source request with fader number 0. The answers come back through ClientReceive.
void TDHD2200Connection::ClientNewConnection(TBaseSimpleTCPClient& iSender) {
  TBaseAsyncTCPConnection::ClientNewConnection(iSender);
  // The faders' received flags were cleared when the last link ended (or never set): the read
  // thread of this link runs already, so they are not touched here.
  for (int f = 1; f <= DHD2200FaderCount; ++f) SendDHD2200Packet(Bytes({DHD2200FaderStatusType, f}));
  SendDHD2200Packet(Bytes({DHD2200SourceType, 0}));
}

void TDHD2200Connection::ClientDisconnect(TBaseSimpleTCPClient& iSender) {
  TBaseAsyncTCPConnection::ClientDisconnect(iSender);
  // The read thread has ended: the next link starts with a clean reader and publishes every
  // LED and status bit of its first answers again.
  fFrameReader.Reset();
  fSurface.ClearReceived();
}

void TDHD2200Connection::ClientReceive(TSimpleAsyncTCPClient& iSender) {
  auto& io = iSender.IOHandler();
  // A wait that ends without data is no error; the method just returns.
  if (!io.WaitReadable(1000)) return;
  // The bytes read may end in the middle of a frame or hold several; the reader keeps its place
  // between calls.
  fFrameReader.Feed(io.ReadAvailable());
}

// Sends at most one message per request. A path, fader or source value that does not fit returns
// early and leaves Handled untouched.
void TDHD2200Connection::DoSetParameter(TSetParameterInfo& ioInfo) {
  TRegularExpressionMatch match;
  if (!ioInfo.Matches("fader/(\\d+)/(on|cue|source)", match)) return;
  const int fader = FaderNumber(match.Group(1));
  if (fader == 0) return;
  const std::string& element = match.Group(2);
  if (element == "source") {
    auto source = SourceOf(ioInfo.Value);
    if (!source) {
      LogLimited(llWarning, "source value",
                 Format("Set request for %s not sent: %s is no source number (0..65535)", ioInfo.Parameter,
                        ioInfo.Value.ToString()));
      return;
    }
    // High byte first, as HandleMessage reads it back: source 300 for fader 2 becomes CB 02 01 2C,
    // since 1 * 256 + 44 = 300. No echo is asked for here, so the source parameter gets its value
    // from the console's own source message.
    SendDHD2200Packet(Bytes({DHD2200SourceType, fader, *source >> 8, *source & 0xFF}));
    ioInfo.Handled = true;
    return;
  }
  const bool state = ioInfo.Value.ToBoolean();
  // Switching fader 3 on sends 4A 03 01, its cue 49 03 01; the last byte is 0 for off.
  SendDHD2200Packet(Bytes({element == "on" ? DHD2200ChannelOnType : DHD2200CueType, fader, state ? 1 : 0}));
  ioInfo.Handled = true;
  // The echo carries the value as a boolean, whatever type the request had. The console's own view
  // arrives separately, through the LED bits of the fader status.
  ioInfo.Echo = true;
  ioInfo.EchoValue = TParameterValue(state);
}

// The variable exists for its initialiser, which registers the connection type during static
// initialisation.
static const bool sRegistered = TConnectionTypeRegistry::RegisterConnectionType(
    TConnectionTypeInfo::Create<TDHD2200Connection, TDHD2200ConnectionConfigData>());

}  // namespace quintor
