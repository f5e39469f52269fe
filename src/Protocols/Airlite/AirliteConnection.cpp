/*
 * Links a mixing console to the gateway's parameters in both directions. Console events arrive on
 * the library's thread, pass through fEvents to HandleEvent and fConsole, and come out as
 * parameter states; set requests go through DoSetParameter and WithSession into the library.
 * fSessionLock guards the session between set requests and the stop step, while fConsole has no
 * lock because event handling alone touches it. DoStart opens the link, and the stop step shuts
 * off events before it closes the session. Both console types are registered here with the same
 * connection class.
 */
#include "Protocols/Airlite/AirliteConnection.h"

namespace quintor {

// --- TBaseAirliteConnectionConfigData ---

const TConnectionClassAttributes& TBaseAirliteConnectionConfigData::Attributes() {
  // No ID or Description here: the two console classes below supply their own and name this entry
  // as their parent.
  static const TConnectionClassAttributes sAttributes{.Parent = &TBaseParameterConnectionConfigData::Attributes(),
                                                      .Category = "D&R"};
  return sAttributes;
}

const TConnectionConfigFields& TBaseAirliteConnectionConfigData::ConfigFields() {
  using F = TConnectionConfigField<TBaseAirliteConnectionConfigData>;
  using Self = TBaseAirliteConnectionConfigData;
  // The port defaults are functions, not numbers, because they depend on the subclass that holds
  // the configuration: 19551 or 18153 for sending.
  static const TConnectionConfigFields sFields = TBaseParameterConnectionConfigData::ConfigFields().With({
      F::String("Host", &Self::Host, "127.0.0.1"),
      F::Port("SendPort", &Self::SendPort, [](const Self& iSelf) { return iSelf.GetDefaultSendPort(); }),
      F::Port("ReceivePort", &Self::ReceivePort, [](const Self& iSelf) { return iSelf.GetDefaultReceivePort(); }),
      F::String("LibraryPath", &Self::LibraryPath, "libairlite.so"),
  });
  return sFields;
}

// The paths listed here must match those fConsole publishes and DoSetParameter parses, since each
// place spells them out separately. The flags follow the same split: what arrives as an event is
// readable, what DoSetParameter accepts is writable.
void TBaseAirliteConnectionConfigData::DoEnumerateParameters(const TAddParameter& iAdd) const {
  TBaseParameterConnectionConfigData::DoEnumerateParameters(iAdd);
  const auto boolean = TParameterValueDefinition::NewBoolean();
  auto led = TParameterValueDefinition::NewString();
  // One ID per line, so the choices offered are the same texts SetLED looks up.
  for (const auto& item : TEnum<TAirliteLEDStatus>::Info().Items) led.StringPickList += item.ID + "\r\n";
  const TParameterFlags r{tsCanRead};
  const TParameterFlags w{tsCanWrite};
  const TParameterFlags rw{tsCanRead, tsCanWrite};
  for (int index = 0; index < AirliteButtonCount; ++index) {
    // With six buttons a row, indices 6, 7, 14 and 15 drop out and twelve buttons are listed. The
    // index for all buttons lies outside this loop, so it gets no entry here.
    if (!AirliteButtonExists(index, GetButtonRowCount())) continue;
    const std::string name = AirliteButtonName(index);
    const std::string caption = AirliteButtonCaption(index);
    iAdd(TParameterInfo(Format("button/%s/press", name), Format("Button %s Press", caption), "", boolean, r));
    iAdd(TParameterInfo(Format("button/%s/led", name), Format("Button %s LED", caption), "", led, w));
  }
  for (int channel = 1; channel <= GetFaderCount(); ++channel) {
    iAdd(TParameterInfo(Format("channel/%d/on", channel), Format("Channel %d On", channel), "", boolean, rw));
    iAdd(TParameterInfo(Format("channel/%d/fader", channel), Format("Channel %d Fader", channel), "", boolean, r));
    iAdd(TParameterInfo(Format("channel/%d/start", channel), Format("Channel %d Start", channel), "", boolean, r));
    iAdd(TParameterInfo(Format("channel/%d/cue", channel), Format("Channel %d Cue", channel), "", boolean, rw));
  }
  iAdd(TParameterInfo("status/nonstop", "Non Stop Status", "", boolean, rw));
  iAdd(TParameterInfo("status/micon", "Mic On Status", "", boolean, r));
  iAdd(TParameterInfo("status/silence", "Silence Status", "", boolean, r));
}

// --- the two consoles ---

TAirliteConnectionConfigData::TAirliteConnectionConfigData() {
  // The base constructor cannot do this: the port getters are pure virtual there and resolve to
  // this class only once its own constructor runs.
  SendPort = GetDefaultSendPort();
  ReceivePort = GetDefaultReceivePort();
}

const TConnectionClassAttributes& TAirliteConnectionConfigData::Attributes() {
  static const TConnectionClassAttributes sAttributes{
      .Parent = &TBaseAirliteConnectionConfigData::Attributes(), .ID = "Airlite", .Description = "Airlite"};
  return sAttributes;
}

TWebstationConnectionConfigData::TWebstationConnectionConfigData() {
  // Set here for the same reason as in the Airlite constructor; the values are 18153 and 18152.
  SendPort = GetDefaultSendPort();
  ReceivePort = GetDefaultReceivePort();
}

const TConnectionClassAttributes& TWebstationConnectionConfigData::Attributes() {
  static const TConnectionClassAttributes sAttributes{
      .Parent = &TBaseAirliteConnectionConfigData::Attributes(), .ID = "Webstation", .Description = "Webstation"};
  return sAttributes;
}

// --- TAirliteConnection ---

TAirliteConnection::TAirliteConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
    : TAirliteConnection(iContext, iConfigData, LoadAirliteLibrary) {}

TAirliteConnection::TAirliteConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData,
                                       TLibraryLoader iLoader)
    : TTypedConnection(iContext, iConfigData),
      fAirliteConfigData(&TypedConfigData()),
      fLoader(std::move(iLoader)),
      fFaderCount(fAirliteConfigData->GetFaderCount()),
      fButtonRowCount(fAirliteConfigData->GetButtonRowCount()),
      fConsole(fFaderCount, fButtonRowCount,
               [this](const std::string& iParameter, bool iValue) { SetParameterState(iParameter, iValue, false); }),
      fEvents([this](const TAirliteEvent& iEvent) { HandleEvent(iEvent); }) {
  // TAirliteSession later casts both ports to 16 bits, where 65537 would turn into 1, so they are
  // checked before anything is opened.
  CheckPort(fAirliteConfigData->SendPort);
  CheckPort(fAirliteConfigData->ReceivePort);
  // Runs before the set-request worker stops: a request still running holds the session, and
  // the ones after it find none.
  AddStopStep("console link", [this] {
    // Close waits for a handler that is still running and drops later events, so fConsole is at
    // rest before the session goes.
    fEvents.Close();
    std::unique_ptr<TAirliteSession> session;
    {
      // Taking the lock waits for a library call in progress; after the move, WithSession finds a
      // null pointer and returns false.
      TLockGuard lock(fSessionLock);
      session = std::move(fSession);
    }
    // Destroyed outside the lock, so however long the library takes to unregister and close, a set
    // request arriving meanwhile returns at once.
    session.reset();
  });
}

TAirliteConnection::~TAirliteConnection() = default;

void TAirliteConnection::DoStart() {
  TTypedConnection::DoStart();
  const auto& config = *fAirliteConfigData;
  // A failure from here on leaves nothing open: the session and the library close themselves.
  auto session =
      std::make_unique<TAirliteSession>(fLoader(config.LibraryPath), config.Host, config.ReceivePort, config.SendPort);
  // Events can start here, before fSession is set; that works because HandleEvent uses fConsole
  // and not the session.
  session->RegisterCallback(&TAirliteEventTarget::Callback, fEvents.UserPointer());
  TLockGuard lock(fSessionLock);
  fSession = std::move(session);
}

void TAirliteConnection::HandleEvent(const TAirliteEvent& iEvent) {
  // Caught here so the failure is logged with its event type; TAirliteEventTarget::Callback would
  // otherwise drop it without a word.
  try {
    fConsole.HandleEvent(iEvent);
  } catch (const std::exception& e) {
    LogLimited(llError, "event", Format("Event %d not handled: %s", iEvent.Type, e.what()));
  }
}

bool TAirliteConnection::WithSession(
    const std::function<void(IAirliteLibrary& iLibrary, TAirliteHandle iHandle)>& iCall) {
  // Held for the whole call, so the stop step cannot close the handle while the library is using
  // it.
  TLockGuard lock(fSessionLock);
  if (!fSession) return false;
  iCall(fSession->Library(), fSession->Handle());
  return true;
}

void TAirliteConnection::SetLED(TSetParameterInfo& ioInfo, const std::string& iButtonName) {
  auto button = AirliteButtonIndex(iButtonName);
  // Handled stays as it came in. "3b" is index 10 and exists on both consoles; "7a" is index 6 and
  // is turned down with six buttons a row.
  if (!button || !AirliteButtonExists(*button, fButtonRowCount)) return;
  const std::string text = ioInfo.Value.ToString();
  TAirliteLEDStatus status;
  if (!TEnum<TAirliteLEDStatus>::TryFromID(text, status)) {
    LogLimited(llWarning, "LED state",
               Format("Set request for %s not sent: %s is no LED state", ioInfo.Parameter, text));
    return;
  }
  // "red/off/slow" becomes a blink with colours 1 and 0 at speed 0; "green" becomes steady colour
  // 2, where Colour2 and Speed are not used.
  const auto call = AirliteLEDCall(status);
  ioInfo.Handled = WithSession([&](IAirliteLibrary& iLibrary, TAirliteHandle iHandle) {
    if (call.Blink)
      iLibrary.CtrlLEDBlink(iHandle, *button, call.Colour1, call.Colour2, call.Speed);
    else
      iLibrary.CtrlLED(iHandle, *button, call.Colour1);
  });
  // The library reports no LED states: the requested one stands for it.
  ioInfo.Echo = ioInfo.Handled;
  ioInfo.EchoValue = TParameterValue(text);
}

void TAirliteConnection::DoSetParameter(TSetParameterInfo& ioInfo) {
  TRegularExpressionMatch match;
  if (ioInfo.Matches("button/(.*)/led", match)) {
    SetLED(ioInfo, match.Group(1));
    return;
  }
  // One digit: the consoles have at most eight channels.
  if (ioInfo.Matches("channel/(\\d)/(on|cue)", match)) {
    // "0" passes the pattern but fails the range test below, as does 7 on a console with six
    // faders. The library gets the channel counted from 1.
    const int channel = match.Group(1)[0] - '0';
    if (channel < 1 || channel > fFaderCount) return;
    const bool on = ioInfo.Value.ToBoolean();
    const bool cue = match.Group(2) == "cue";
    // No echo is requested, unlike for a LED: on and cue have console events of their own that
    // carry the state.
    ioInfo.Handled = WithSession([&](IAirliteLibrary& iLibrary, TAirliteHandle iHandle) {
      if (cue)
        iLibrary.RemoteCue(iHandle, channel, on);
      else
        iLibrary.RemoteOn(iHandle, channel, on);
    });
    return;
  }
  // A path that matches none of the patterns ends here with Handled unchanged.
  if (ioInfo.Matches("status/nonstop")) {
    const bool on = ioInfo.Value.ToBoolean();
    ioInfo.Handled =
        WithSession([&](IAirliteLibrary& iLibrary, TAirliteHandle iHandle) { iLibrary.RemoteNonStop(iHandle, on); });
  }
}

namespace {

// One connection class serves both consoles; each type still takes only its own configuration.
template <typename TConfig>
TConnectionTypeInfo AirliteTypeInfo() {
  auto info = TConnectionTypeInfo::Create<TAirliteConnection, TConfig>();
  // Replaces the factory set by Create: the connection's constructor takes the base configuration,
  // so ConfigDataAs is what ties this type to TConfig.
  info.ConnectionClass = [](const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData) {
    return TConnectionPtr(new TAirliteConnection(iContext, ConfigDataAs<TConfig>(iConfigData)));
  };
  return info;
}

// Initialising these two constants runs the registrations, so no other code has to call them.
const bool sAirliteRegistered =
    TConnectionTypeRegistry::RegisterConnectionType(AirliteTypeInfo<TAirliteConnectionConfigData>());
const bool sWebstationRegistered =
    TConnectionTypeRegistry::RegisterConnectionType(AirliteTypeInfo<TWebstationConnectionConfigData>());

}  // namespace

}  // namespace quintor
