/*
 * Translates between named parameters and the ECP messages a DHD console exchanges over TCP. The
 * configuration tables give the parameters their captions, and the connection's constructor turns
 * the routing list into lookup maps that stay unchanged afterwards. A received frame runs from
 * ClientReceive through HandleMessage to Publish; a set request runs from DoSetParameter to
 * SendPacket and is echoed locally where the console does not report the change. Logic states are
 * requested one at a time through a queue guarded by fLogicRequestLock. The channel assignments of
 * stereo and 5.1 outputs are guarded by fRoutingLock.
 */
#include "Protocols/DHDECP/DHDECPConnection.h"

#include <cmath>

#include "Classes/NumberText.h"

namespace quintor {

namespace {

// The lower limit is the smallest level a signed 16-bit count of hundredths can hold: -32768 /
// 100. A lower value here would overflow the cast in LevelToWire.
constexpr double kLevelLow = -327.68;
constexpr double kLevelHigh = 10.0;
constexpr int kChannelAddress = 16;  // the "mixer" byte that addresses a channel

// The default range ends at 0.0 although values up to 10.0 are accepted, so the two upper bounds
// differ on purpose of the definition: one limits, the other is the default.
TParameterValueDefinition LevelDefinition() {
  auto definition = TParameterValueDefinition::NewFloatWithRange(kLevelLow, kLevelHigh);
  definition.FloatDefaultLow = kLevelLow;
  definition.FloatDefaultHigh = 0.0;
  return definition;
}

// A member name "1".."iMax" as its number, 0 otherwise.
int MemberNumber(const std::string& iName, int iMax) {
  // A sign or a leading zero is refused so that "1" is the accepted spelling while "+1" and "01"
  // give 0. Callers treat 0 as "skip this member", and a result from 1 to iMax can be used as
  // index + 1 without another check.
  auto number = TextToInt32(iName);
  return number && *number >= 1 && *number <= iMax && iName[0] != '+' && iName[0] != '0' ? *number : 0;
}

// The present values serve as defaults, so a member missing from the object leaves its text
// unchanged.
void ReadNameDescription(const IPersistentObject& iObject, std::string& oName, std::string& oDescription) {
  oName = iObject->FindString("Name", oName);
  oDescription = iObject->FindString("Description", oDescription);
}

// Writes "Name" and "Description" when not empty; nullptr when there was nothing to write.
IPersistentObject WriteNameDescription(const std::string& iName, const std::string& iDescription) {
  // The null result lets callers leave out the whole entry, which keeps the tables sparse.
  if (iName.empty() && iDescription.empty()) return nullptr;
  auto object = NewPersistentObject();
  if (!iName.empty()) object->SetString("Name", iName);
  if (!iDescription.empty()) object->SetString("Description", iDescription);
  return object;
}

// Works for any array whose elements have Name and Description. Keys count from 1 while the array
// counts from 0: element 0 is stored as "1". The returned object exists even when no element had
// anything to write.
template <typename TArray>
IPersistentObject WriteNamedArray(const TArray& iArray) {
  auto object = NewPersistentObject();
  for (size_t i = 0; i < iArray.size(); ++i)
    if (auto item = WriteNameDescription(iArray[i].Name, iArray[i].Description))
      object->SetObject(std::to_string(i + 1), item);
  return object;
}

template <typename TArray>
void ReadNamedArray(const IPersistentObject& iObject, TArray& ioArray) {
  // Walks the members present instead of the array, so entries the configuration does not mention
  // keep their contents. Names outside 1 to the array size, and values that are not objects, are
  // passed over without an error.
  for (const auto& [name, value] : iObject->Members()) {
    int number = MemberNumber(name, static_cast<int>(ioArray.size()));
    if (number == 0 || !value || value->GetType() != ptObject) continue;
    auto& entry = ioArray[static_cast<size_t>(number - 1)];
    ReadNameDescription(value->AsObject(), entry.Name, entry.Description);
  }
}

// The patterns in DoSetParameter admit digits of any length, so a number can still be too large
// for 32 bits. It becomes -1 here and fails the callers' "less than 1" test.
int ToNumber(const std::string& iText) {
  auto number = TextToInt32(iText);
  return number ? *number : -1;
}

// Levels travel as signed hundredths; out-of-range values are limited, halves round to even.
bool LevelToWire(const TParameterValue& iValue, double& oLevel, int16_t& oWire) {
  double level = iValue.ToFloat();
  // NaN must be stopped before the limits: both comparisons below are false for it, so it would
  // reach the integer cast unchanged.
  if (!std::isfinite(level)) return false;
  // oLevel is the limited level before rounding and oWire the rounded hundredths. A request of 15
  // gives 10.0 and 1000; -12.34 gives -12.34 and -1234.
  oLevel = level < kLevelLow ? kLevelLow : level > kLevelHigh ? kLevelHigh : level;
  oWire = static_cast<int16_t>(std::nearbyint(oLevel * 100.0));
  return true;
}

std::string StateByte(const TParameterValue& iValue) { return std::string(1, iValue.ToBoolean() ? '\1' : '\0'); }

}  // namespace

// --- TDHDECPConnectionConfigData ---

TDHDECPConnectionConfigData::TDHDECPConnectionConfigData()
    : LogicConfig(DHDECPLogicCount),
      ChannelConfig(DHDECPChannelCount),
      FaderConfig(DHDECPMixerCount * DHDECPFadersPerMixer),
      PotentiometerConfig(DHDECPPotentiometerCount) {
  // The tables above are created at full size, because the writers and the enumeration index them
  // by number without checking their length.
  Port = GetDefaultPort();
}

const TConnectionClassAttributes& TDHDECPConnectionConfigData::Attributes() {
  // Built on the first call, which also makes the parent's attributes exist by then, whatever
  // order the source files are initialised in.
  static const TConnectionClassAttributes sAttributes{.Parent = &TBaseTCPConnectionConfigData::Attributes(),
                                                      .ID = "DHDECP",
                                                      .Category = "DHD",
                                                      .Description = "DHD ECP"};
  return sAttributes;
}

namespace {

// The sparse tables of names: only entries with something set are written; reading fills in
// the entries named and leaves the others as they are.

void WriteDHDECPLogics(const TDHDECPConnectionConfigData& iSelf, TPersistentObject& oConfig) {
  auto logics = NewPersistentObject();
  for (int n = 1; n <= DHDECPLogicCount; ++n) {
    const auto& logic = iSelf.LogicConfig[static_cast<size_t>(n - 1)];
    auto item = WriteNameDescription(logic.Name, logic.Description);
    // A logic that has neither name nor description but is to be requested still needs an entry,
    // so the object missing from WriteNameDescription is created here.
    if (logic.Request) {
      if (!item) item = NewPersistentObject();
      item->SetBoolean("Request", true);
    }
    if (item) logics->SetObject(std::to_string(n), item);
  }
  // Stored even when no logic had anything to write, so the key is present in each written
  // configuration.
  oConfig.SetObject("Logics", logics);
}

void ReadDHDECPLogics(TDHDECPConnectionConfigData& ioSelf, const TPersistentObject& iConfig) {
  // Named locals: a missing member gives a fresh object that must outlive the loop.
  auto logics = iConfig.FindObjectOrEmpty("Logics");
  for (const auto& [name, value] : logics->Members()) {
    int number = MemberNumber(name, DHDECPLogicCount);
    if (number == 0 || !value || value->GetType() != ptObject) continue;
    auto object = value->AsObject();
    auto& logic = ioSelf.Logic(number);
    ReadNameDescription(object, logic.Name, logic.Description);
    // As with the texts, an absent "Request" keeps the present setting; it does not switch it off.
    logic.Request = object->FindBoolean("Request", logic.Request);
  }
}

void WriteDHDECPFaders(const TDHDECPConnectionConfigData& iSelf, TPersistentObject& oConfig) {
  auto faders = NewPersistentObject();
  for (int m = 1; m <= DHDECPMixerCount; ++m) {
    auto mixer = NewPersistentObject();
    for (int f = 1; f <= DHDECPFadersPerMixer; ++f) {
      // The faders of all mixers lie in one flat array, mixer after mixer. Mixer 1 fader 1 is
      // index 0, and mixer 2 fader 1 is index DHDECPFadersPerMixer. The enumeration uses the same
      // formula, so both must change together.
      const auto& fader = iSelf.FaderConfig[static_cast<size_t>((m - 1) * DHDECPFadersPerMixer + f - 1)];
      if (auto item = WriteNameDescription(fader.Name, fader.Description)) mixer->SetObject(std::to_string(f), item);
    }
    // A mixer without any named fader is left out, which keeps empty objects from filling the
    // configuration.
    if (mixer->GetCount() > 0) faders->SetObject(std::to_string(m), mixer);
  }
  oConfig.SetObject("Faders", faders);
}

void ReadDHDECPFaders(TDHDECPConnectionConfigData& ioSelf, const TPersistentObject& iConfig) {
  auto faders = iConfig.FindObjectOrEmpty("Faders");
  for (const auto& [mixerName, mixer] : faders->Members()) {
    int m = MemberNumber(mixerName, DHDECPMixerCount);
    if (m == 0 || !mixer || mixer->GetType() != ptObject) continue;
    // The structure has two levels, "Faders" / mixer / fader, and both names pass the same number
    // check. One bad mixer or fader name skips that branch and the rest is still read.
    for (const auto& [faderName, fader] : mixer->AsObject()->Members()) {
      int f = MemberNumber(faderName, DHDECPFadersPerMixer);
      if (f == 0 || !fader || fader->GetType() != ptObject) continue;
      ReadNameDescription(fader->AsObject(), ioSelf.Fader(m, f).Name, ioSelf.Fader(m, f).Description);
    }
  }
}

void WriteDHDECPRouting(const TDHDECPConnectionConfigData& iSelf, TPersistentObject& oConfig) {
  auto routing = NewPersistentArray();
  // An array, not a table keyed by number: entries have no fixed position and are identified by
  // their AudioID, which is therefore written for each one. The other members appear when they
  // differ from what ReadDHDECPRouting assumes for a missing one.
  for (const auto& entry : iSelf.RoutingConfig) {
    auto item = routing->AddObject();
    item->SetString("AudioID", AudioIDToString(entry.AudioID));
    if (!entry.Name.empty()) item->SetString("Name", entry.Name);
    if (!entry.Description.empty()) item->SetString("Description", entry.Description);
    if (entry.RightChannel != 0) item->SetString("RightChannel", AudioIDToString(entry.RightChannel));
    if (entry.Request) item->SetBoolean("Request", true);
  }
  oConfig.SetArray("Routing", routing);
}

// Unlike the tables of names, the routing list is replaced as a whole.
void ReadDHDECPRouting(TDHDECPConnectionConfigData& ioSelf, const TPersistentObject& iConfig) {
  // Cleared before the lookup, so a configuration without "Routing" leaves an empty list and not
  // the former one.
  ioSelf.RoutingConfig.clear();
  auto routing = iConfig.FindArrayOrEmpty("Routing");
  for (const auto& item : *routing) {
    if (!item || item->GetType() != ptObject) continue;
    auto object = item->AsObject();
    TDHDECPRoutingConfig entry;
    entry.AudioID = StringToAudioID(object->FindString("AudioID", ""));
    entry.Name = object->FindString("Name", "");
    entry.Description = object->FindString("Description", "");
    // The text "0" stands for no right channel, matching the writer, which leaves the member out
    // when the value is 0.
    entry.RightChannel = StringToAudioID(object->FindString("RightChannel", "0"));
    entry.Request = object->FindBoolean("Request", false);
    ioSelf.RoutingConfig.push_back(std::move(entry));
  }
}

// A named table (channels, potentiometers) of iSize entries under iKey.
template <typename TArray>
TConnectionConfigFields::TField NamedArrayField(const std::string& iKey, TArray TDHDECPConnectionConfigData::*iMember,
                                                size_t iSize) {
  // The three callbacks write, read and reset the table. They capture the key by value because the
  // field table they end up in is static and outlives this call's parameters.
  return TConnectionConfigField<TDHDECPConnectionConfigData>::Custom(
      iKey,
      [iKey, iMember](const TDHDECPConnectionConfigData& iSelf, TPersistentObject& oConfig) {
        oConfig.SetObject(iKey, WriteNamedArray(iSelf.*iMember));
      },
      [iKey, iMember](TDHDECPConnectionConfigData& ioSelf, const TPersistentObject& iConfig) {
        // The object returned by the lookup may be a temporary here: it lives until the full
        // expression ends, which covers the whole read.
        ReadNamedArray(iConfig.FindObjectOrEmpty(iKey), ioSelf.*iMember);
      },
      [iMember, iSize](TDHDECPConnectionConfigData& ioSelf) { (ioSelf.*iMember).assign(iSize, {}); });
}

}  // namespace

const TConnectionConfigFields& TDHDECPConnectionConfigData::ConfigFields() {
  using F = TConnectionConfigField<TDHDECPConnectionConfigData>;
  using Self = TDHDECPConnectionConfigData;
  // Built once and shared by all instances, hence the member pointers and callbacks that receive
  // the object to work on. The reset callbacks refill the numbered tables to their full size,
  // which indexing by number relies on. Routing, a free list, is emptied instead.
  static const TConnectionConfigFields sFields = TBaseTCPConnectionConfigData::ConfigFields().With({
      F::Enum("LevelNotification", &Self::LevelNotification, lnChannel),
      F::Boolean("CrosspointNotification", &Self::CrosspointNotification),
      F::Integer("KeepaliveLogic", &Self::KeepaliveLogic, 0, 0, DHDECPLogicCount, true),
      F::Custom("Logics", WriteDHDECPLogics, ReadDHDECPLogics,
                [](Self& ioSelf) { ioSelf.LogicConfig.assign(DHDECPLogicCount, {}); }),
      NamedArrayField("Channels", &Self::ChannelConfig, DHDECPChannelCount),
      F::Custom("Faders", WriteDHDECPFaders, ReadDHDECPFaders,
                [](Self& ioSelf) { ioSelf.FaderConfig.assign(DHDECPMixerCount * DHDECPFadersPerMixer, {}); }),
      NamedArrayField("Potentiometers", &Self::PotentiometerConfig, DHDECPPotentiometerCount),
      F::Custom("Routing", WriteDHDECPRouting, ReadDHDECPRouting, [](Self& ioSelf) { ioSelf.RoutingConfig.clear(); }),
  });
  return sFields;
}

void TDHDECPConnectionConfigData::DoEnumerateParameters(const TAddParameter& iAdd) const {
  TBaseTCPConnectionConfigData::DoEnumerateParameters(iAdd);
  const auto boolean = TParameterValueDefinition::NewBoolean();
  const auto level = LevelDefinition();
  for (int n = 1; n <= DHDECPLogicCount; ++n)
    iAdd(TParameterInfo(Format("logic/%d", n), Format("Logic %d", n),
                        LogicConfig[static_cast<size_t>(n - 1)].GetDescriptionOrName(), boolean,
                        {tsCanRead, tsCanWrite, tsCanRequest, tsFeedback}));

  // The console is asked for either channel levels or fader levels, see ClientNewConnection. The
  // kind it does not report is offered as write only, since no message would bring its value.
  TParameterFlags channelLevelFlags =
      LevelNotification == lnChannel ? TParameterFlags{tsCanRead, tsCanWrite} : TParameterFlags{tsCanWrite};
  for (int n = 1; n <= DHDECPChannelCount; ++n) {
    const auto& description = ChannelConfig[static_cast<size_t>(n - 1)].GetDescriptionOrName();
    iAdd(TParameterInfo(Format("channel/%d/start", n), Format("Channel %d Start", n), description, boolean,
                        {tsCanWrite}));
    iAdd(TParameterInfo(Format("channel/%d/pfl", n), Format("Channel %d PFL", n), description, boolean, {tsCanWrite}));
    iAdd(TParameterInfo(Format("channel/%d/level", n), Format("Channel %d Level", n), description, level,
                        channelLevelFlags));
  }

  // The counterpart of the channel flags: with lnFader the fader levels are readable and the
  // channel levels are not.
  TParameterFlags faderLevelFlags =
      LevelNotification == lnFader ? TParameterFlags{tsCanRead, tsCanWrite} : TParameterFlags{tsCanWrite};
  for (int m = 1; m <= DHDECPMixerCount; ++m)
    for (int f = 1; f <= DHDECPFadersPerMixer; ++f) {
      const auto& description =
          FaderConfig[static_cast<size_t>((m - 1) * DHDECPFadersPerMixer + f - 1)].GetDescriptionOrName();
      iAdd(TParameterInfo(Format("mixer/%d/fader/%d/start", m, f), Format("Mixer %d Fader %d Start", m, f), description,
                          boolean, {tsCanWrite}));
      iAdd(TParameterInfo(Format("mixer/%d/fader/%d/pfl", m, f), Format("Mixer %d Fader %d PFL", m, f), description,
                          boolean, {tsCanWrite}));
      iAdd(TParameterInfo(Format("mixer/%d/fader/%d/level", m, f), Format("Mixer %d Fader %d Level", m, f), description,
                          level, faderLevelFlags));
    }

  for (int n = 1; n <= DHDECPPotentiometerCount; ++n)
    iAdd(TParameterInfo(Format("potentiometer/%d", n), Format("Potentiometer %d Level", n),
                        PotentiometerConfig[static_cast<size_t>(n - 1)].GetDescriptionOrName(), level, {tsCanWrite}));

  // Two pick lists are needed because an output can be addressed by channel or as a whole. A
  // single output channel chooses among single input channels, a stereo or 5.1 output among
  // complete inputs.
  auto monoInputs = TParameterValueDefinition::NewString();
  auto wholeInputs = TParameterValueDefinition::NewString();
  for (const auto& input : RoutingConfig) {
    if (IsOutputAudioID(input.AudioID, DeviceType)) continue;
    auto monoIDs = GetMonoAudioIDs(input.AudioID, DeviceType);
    auto suffixes = GetMonoChannelSuffixes(input.AudioID, DeviceType);
    for (size_t k = 0; k < monoIDs.size(); ++k) {
      std::string id = AudioIDToString(monoIDs[k]);
      monoInputs.StringPickList += id + "\r\n";
      // Each mapping line ties the ID, which is the value, to a text for display. The suffix tells
      // the channels of one input apart.
      monoInputs.CaptionMapping += Format("%s=%s - %s%s", id, id, input.GetCaption(), suffixes[k]) + "\r\n";
    }
    std::string id = AudioIDToString(input.AudioID);
    wholeInputs.StringPickList += id + "\r\n";
    wholeInputs.CaptionMapping += Format("%s=%s - %s", id, id, input.GetCaption()) + "\r\n";
  }

  const TParameterFlags routingFlags{tsCanRead, tsCanWrite, tsCanRequest, tsFeedback};
  // A separate pass after the inputs: the pick lists must be complete before the first output
  // copies them, wherever inputs and outputs stand in the routing list.
  for (const auto& output : RoutingConfig) {
    if (!IsOutputAudioID(output.AudioID, DeviceType)) continue;
    auto monoIDs = GetMonoAudioIDs(output.AudioID, DeviceType);
    auto suffixes = GetMonoChannelSuffixes(output.AudioID, DeviceType);
    for (size_t k = 0; k < monoIDs.size(); ++k) {
      std::string id = AudioIDToString(monoIDs[k]);
      iAdd(TParameterInfo("routing/" + id, "Routing " + id, output.GetCaption() + suffixes[k], monoInputs,
                          routingFlags));
    }
  }
  for (const auto& output : RoutingConfig) {
    if (!IsOutputAudioID(output.AudioID, DeviceType)) continue;
    auto type = GetAudioIDSignalType(output.AudioID, DeviceType);
    // Mono outputs are finished with the pass above; a combined parameter makes sense only where
    // several channels are switched together.
    if (type != stStereo && type != stSurround) continue;
    std::string id = AudioIDToString(output.AudioID);
    iAdd(TParameterInfo("routing/" + id, Format("Routing %s (%s)", id, type == stStereo ? "stereo" : "5.1"),
                        output.GetCaption(), wholeInputs, routingFlags));
  }
}

// --- TDHDECPAggregatedRoutingInfo ---

TDHDECPAggregatedRoutingInfo::TDHDECPAggregatedRoutingInfo(TDHDAudioID iAudioID, TDHDECPDeviceType iDeviceType)
    : fAudioID(iAudioID),
      fMonoAudioIDs(GetMonoAudioIDs(iAudioID, iDeviceType)),
      fDeviceType(iDeviceType),
      fSignalType(GetAudioIDSignalType(iAudioID, iDeviceType)),
      fCurrentAssignment(fMonoAudioIDs.size(), 0),
      fCurrentAssignmentKnown(fMonoAudioIDs.size(), false) {}

// Accepts two forms: one source ID for the whole output, or one ID per channel joined by "+", as
// AggregatedValue produces it. Nothing is stored here; the callback sends each crosspoint and
// records it where needed. Text that does not parse leaves oHandled untouched.
void TDHDECPAggregatedRoutingInfo::SetRouting(const std::string& iValue, const TSetRoutingCallback& iCallback,
                                              bool& oHandled) const {
  if (iValue.find('+') != std::string::npos) {
    std::vector<TDHDAudioID> parts;
    size_t start = 0;
    for (;;) {
      size_t end = iValue.find('+', start);
      TDHDAudioID part;
      // All parts are parsed before the first callback, so a bad part in the middle cannot leave
      // the output half switched. For the last part the end is npos, and substr cuts the oversized
      // count to the rest of the text.
      if (!TryStringToAudioID(std::string_view(iValue).substr(start, end - start), part)) return;
      parts.push_back(part);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    // Each channel needs its own source: two parts for a stereo output, no fewer and no more.
    if (parts.size() != fMonoAudioIDs.size()) return;
    for (size_t k = 0; k < parts.size(); ++k) iCallback(fMonoAudioIDs[k], parts[k]);
    oHandled = true;
    return;
  }

  TDHDAudioID source;
  if (!TryStringToAudioID(iValue, source)) return;
  // A value that parses counts as handled even if its signal type is unknown, in which case no
  // crosspoint is sent.
  oHandled = true;
  TDHDECPSignalType type = GetAudioIDSignalType(source, fDeviceType);
  TDHDAudioID base = GetBaseAudioID(source, fDeviceType);
  if (type == stUnknown || fMonoAudioIDs.size() < 2) return;
  // A mono source feeds both front channels; a wider one feeds its own channels, as far as both
  // sides have them; the rest is silenced.
  int sourceChannels = type == stMono ? 1 : type == stStereo ? 2 : fSignalType == stSurround ? 6 : 2;
  // Input 0 means silence. A mono source on a 5.1 output gives base, base, 0, 0, 0, 0; a stereo
  // source gives base, base + 1, 0, 0, 0, 0. A 5.1 source on a stereo output feeds its first two
  // channels.
  for (size_t k = 0; k < fMonoAudioIDs.size(); ++k) {
    TDHDAudioID input = 0;
    if (type == stMono && k < 2)
      input = base;
    else if (type != stMono && static_cast<int>(k) < sourceChannels)
      input = base + static_cast<TDHDAudioID>(k);
    iCallback(fMonoAudioIDs[k], input);
  }
}

// The caller holds fRoutingLock; this class has no lock of its own. An output that is not one of
// its channels changes nothing.
void TDHDECPAggregatedRoutingInfo::UpdateAssignment(TDHDAudioID iOutput, TDHDAudioID iInput) {
  for (size_t k = 0; k < fMonoAudioIDs.size(); ++k)
    if (fMonoAudioIDs[k] == iOutput) {
      fCurrentAssignment[k] = iInput;
      fCurrentAssignmentKnown[k] = true;
    }
}

// Gives a result once each channel has been reported or set at least once. The separate flags are
// needed because 0 is a valid assignment, so it cannot also mean "not known yet".
bool TDHDECPAggregatedRoutingInfo::GetCurrentAssignement(std::vector<TDHDAudioID>& oAssignment) const {
  oAssignment.clear();
  for (bool known : fCurrentAssignmentKnown)
    if (!known) return false;
  oAssignment = fCurrentAssignment;
  return true;
}

// --- TDHDECPConnection ---

TDHDECPConnection::TDHDECPConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
    : TTypedConnection(iContext, iConfigData), fDHDConfigData(&TypedConfigData()) {
  fDeviceType = fDHDConfigData->DeviceType;
  // Maps the channel list of each input back to its whole ID, so that AggregatedValue can
  // recognise a complete source. If two inputs have the same channel list, the later entry is
  // kept.
  for (const auto& entry : fDHDConfigData->RoutingConfig)
    if (!IsOutputAudioID(entry.AudioID, fDeviceType))
      fReverseAudioIDMap[GetMonoAudioIDs(entry.AudioID, fDeviceType)] = entry.AudioID;
  for (const auto& entry : fDHDConfigData->RoutingConfig) {
    if (!IsOutputAudioID(entry.AudioID, fDeviceType)) continue;
    for (auto mono : GetMonoAudioIDs(entry.AudioID, fDeviceType)) fConfiguredOutputs.insert(mono);
    auto type = GetAudioIDSignalType(entry.AudioID, fDeviceType);
    if (type != stStereo && type != stSurround) continue;
    auto info = std::make_unique<TDHDECPAggregatedRoutingInfo>(entry.AudioID, fDeviceType);
    // Taken before the move empties info. The object itself stays where it is on the heap, so this
    // pointer remains valid in fAggregatedRoutingDict as long as fAggregatedRoutingInfo owns it.
    auto* raw = info.get();
    // A stereo or 5.1 output listed twice is refused at construction: a second object for the same
    // ID would compete for the same channels.
    if (!fAggregatedRoutingInfo.emplace(entry.AudioID, std::move(info)).second)
      throw EConnectionError(Format("Duplicate routing output %s", AudioIDToString(entry.AudioID)));
    for (auto mono : raw->fMonoAudioIDs) fAggregatedRoutingDict[mono] = raw;
  }
  // The timeout depends on the keepalive, whose regular requests give the console something to
  // answer. Without them a quiet but healthy link could run into it.
  if (fDHDConfigData->KeepaliveLogic != 0) fAsyncTCPClient->SetReadTimeout(60000);
}

TDHDECPConnection::~TDHDECPConnection() = default;

void TDHDECPConnection::SendPacket(uint32_t iID, const std::string& iData) {
  fAsyncTCPClient->Write(EncodeECPMessage(iID, iData));
}

void TDHDECPConnection::SendNextLogicRequest() {
  // ClientNewConnection, HandleLogic and CheckLogicRequestTimeout call this with the lock already
  // held, so the mutex has to be a recursive type; a plain one would deadlock here.
  std::lock_guard lock(fLogicRequestLock);
  if (fLogicRequestQueue.empty()) return;
  fLogicRequestSentAt = std::chrono::steady_clock::now();
  // The number stays at the front of the queue until it is answered or times out, so one request
  // is under way at a time. A message with the number alone asks for the state; with a state byte
  // added, as in DoSetParameter, it sets it.
  SendPacket(ECPLogicID, ECPWord(static_cast<uint16_t>(fLogicRequestQueue.front())));
}

void TDHDECPConnection::CheckLogicRequestTimeout() {
  std::lock_guard lock(fLogicRequestLock);
  if (fLogicRequestQueue.empty() || std::chrono::steady_clock::now() - fLogicRequestSentAt < LogicRequestTimeout)
    return;
  // Dropping the unanswered logic lets the requests behind it go on. It is not queued again during
  // this link.
  int logic = fLogicRequestQueue.front();
  fLogicRequestQueue.pop_front();
  LogFmt(llWarning, "No answer to the request for logic %d", logic);
  SendNextLogicRequest();
}

void TDHDECPConnection::ClientNewConnection(TBaseSimpleTCPClient& iSender) {
  TBaseAsyncTCPConnection::ClientNewConnection(iSender);
  const auto& config = *fDHDConfigData;
  // The payload selects which levels the console reports: 2 for channels, 1 for faders. With any
  // other setting neither message is sent.
  if (config.LevelNotification == lnChannel) SendPacket(ECPLevelID, std::string(1, '\2'));
  if (config.LevelNotification == lnFader) SendPacket(ECPLevelID, std::string(1, '\1'));
  if (config.CrosspointNotification) SendPacket(ECPCrosspointID, std::string(1, '\1'));
  {
    // Numbers left from a former link are discarded before the queue is filled again. Filling and
    // the first request share one lock, so an answer cannot be handled in between.
    std::lock_guard lock(fLogicRequestLock);
    fLogicRequestQueue.clear();
    for (int n = 1; n <= DHDECPLogicCount; ++n)
      if (config.LogicConfig[static_cast<size_t>(n - 1)].Request) fLogicRequestQueue.push_back(n);
    SendNextLogicRequest();
  }
  // Output ID plus a single zero byte asks for the current crosspoint, whereas SetRouting sends a
  // full input ID in its place. These requests are not queued; the answers come in through
  // HandleCrosspoint.
  for (const auto& entry : config.RoutingConfig)
    if (entry.Request && IsOutputAudioID(entry.AudioID, fDeviceType))
      for (auto mono : GetMonoAudioIDs(entry.AudioID, fDeviceType))
        SendPacket(ECPCrosspointID, AudioIDToBytes(mono) + std::string(1, '\0'));
  // Ticks every 500 ms, so an overdue request is dropped up to about one tick after its timeout
  // has passed.
  fRequestWatchTimer =
      std::make_unique<TSimpleTimer>(500, "RequestTimer " + fConnectionID, [this] { CheckLogicRequestTimeout(); });
  if (config.KeepaliveLogic != 0) {
    int logic = config.KeepaliveLogic;
    fKeepaliveTimer =
        std::make_unique<TSimpleTimer>(fKeepaliveIntervalMs.load(), "KeepaliveTimer " + fConnectionID, [this, logic] {
          // The keepalive asks for a logic's state and does not change it. A failed send is
          // swallowed so that no exception leaves the timer's callback.
          try {
            SendPacket(ECPLogicID, ECPWord(static_cast<uint16_t>(logic)));
          } catch (const std::exception&) {
          }
        });
  }
}

void TDHDECPConnection::ClientDisconnect(TBaseSimpleTCPClient& iSender) {
  TBaseAsyncTCPConnection::ClientDisconnect(iSender);
  // Both timers belong to one link and are created anew by ClientNewConnection. The request queue
  // may keep entries; they are cleared at that point too.
  fKeepaliveTimer.reset();
  fRequestWatchTimer.reset();
}

void TDHDECPConnection::ClientReceive(TSimpleAsyncTCPClient& iSender) {
  uint8_t frame[ECPFrameSize];
  // Frames have a fixed size, so each call consumes exactly one. A message that is ignored below
  // therefore does not shift the start of the next.
  iSender.IOHandler().ReadExact(frame, sizeof(frame));
  TECPMessage message;
  if (!DecodeECPFrame(frame, message)) {
    LogLimited(llDebug, "frame length",
               Format("ECP message %.8X ignored: length %d exceeds the frame", message.ID, message.Length));
    return;
  }
  HandleMessage(message);
}

void TDHDECPConnection::Publish(const std::string& iParameter, const TParameterValue& iValue) {
  SetParameterState(iParameter, iValue, false);
}

// Each case checks the ID and the exact length before it touches the data; a message that fits
// none is dropped without a log entry.
void TDHDECPConnection::HandleMessage(const TECPMessage& iMessage) {
  const auto& data = iMessage.Data;
  if (iMessage.ID == ECPLogicID && iMessage.Length == 3) return HandleLogic(iMessage);
  if (iMessage.ID == ECPStartID && iMessage.Length == 3) {
    if (data[0] == kChannelAddress) return;  // channel starts are not reported as parameters
    // Mixer and fader count from 0 on the wire and from 1 in the parameter paths. Data 0, 3, 1
    // becomes mixer/1/fader/4/start with the value true.
    if (data[0] >= DHDECPMixerCount || data[1] >= DHDECPFadersPerMixer) {
      LogLimited(llDebug, "start range",
                 Format("ECP start of mixer %d fader %d ignored: out of range", data[0] + 1, data[1] + 1));
      return;
    }
    return Publish(Format("mixer/%d/fader/%d/start", data[0] + 1, data[1] + 1), TParameterValue(data[2] == 1));
  }
  if (iMessage.ID == ECPLevelID && iMessage.Length == 4) {
    // The cast to a signed type restores negative levels: the word 0xFB2E is 64302 unsigned, -1234
    // signed, and so -12.34.
    TParameterValue level(static_cast<int16_t>(iMessage.Word(2)) / 100.0);
    if (data[0] == kChannelAddress) {
      // Channel numbers count from 1 on the wire too, unlike mixers and faders, so 0 is out of
      // range and no 1 is added.
      if (data[1] < 1 || data[1] > DHDECPChannelCount) {
        LogLimited(llDebug, "channel level range", Format("ECP level of channel %d ignored: out of range", data[1]));
        return;
      }
      return Publish(Format("channel/%d/level", data[1]), level);
    }
    if (data[0] >= DHDECPMixerCount || data[1] >= DHDECPFadersPerMixer) {
      LogLimited(llDebug, "level range",
                 Format("ECP level of mixer %d fader %d ignored: out of range", data[0] + 1, data[1] + 1));
      return;
    }
    return Publish(Format("mixer/%d/fader/%d/level", data[0] + 1, data[1] + 1), level);
  }
  if (IsECPCrosspointID(iMessage.ID) && iMessage.Length == 8)
    HandleCrosspoint(GetBaseAudioID(iMessage.DWord(0), fDeviceType), GetBaseAudioID(iMessage.DWord(4), fDeviceType));
}

void TDHDECPConnection::HandleLogic(const TECPMessage& iMessage) {
  int logic = iMessage.Word(0);
  if (logic < 1 || logic > DHDECPLogicCount) {
    LogLimited(llDebug, "logic range", Format("ECP state of logic %d ignored: out of range", logic));
    return;
  }
  Publish(Format("logic/%d", logic), TParameterValue(iMessage.Data[2] == 1));
  // Any report of the logic at the front counts as its answer, even one the console sent by
  // itself. With 3 and 7 queued, a report of 7 is published but leaves the queue alone; a report
  // of 3 removes it and requests 7.
  std::lock_guard lock(fLogicRequestLock);
  if (!fLogicRequestQueue.empty() && fLogicRequestQueue.front() == logic) {
    fLogicRequestQueue.pop_front();
    SendNextLogicRequest();
  }
}

bool TDHDECPConnection::AggregatedValue(const TDHDECPAggregatedRoutingInfo& iInfo, std::string& oValue) const {
  std::vector<TDHDAudioID> assignment;
  {
    // The lock covers just the copy of the assignment. The reverse map is filled in the
    // constructor and not changed later, so the search below needs none.
    std::lock_guard lock(fRoutingLock);
    if (!iInfo.GetCurrentAssignement(assignment)) return false;
  }
  auto found = fReverseAudioIDMap.find(assignment);
  if (found != fReverseAudioIDMap.end()) {
    oValue = AudioIDToString(found->second);
    return true;
  }
  oValue.clear();
  // No configured input has exactly these channels, so the IDs are joined by "+", a form
  // SetRouting accepts back. A stereo output fed from two different sources ends up here.
  for (auto id : assignment) oValue += (oValue.empty() ? "" : "+") + AudioIDToString(id);
  return true;
}

void TDHDECPConnection::HandleCrosspoint(TDHDAudioID iOutput, TDHDAudioID iInput) {
  // Limits how many outputs outside the configuration can create parameters. Those already
  // accepted go on being published after the limit is reached, and configured outputs do not count
  // towards it.
  if (!fConfiguredOutputs.contains(iOutput) && !fUnconfiguredOutputs.contains(iOutput)) {
    if (fUnconfiguredOutputs.size() >= MaxUnconfiguredOutputs) {
      LogLimited(llWarning, "crosspoint outputs",
                 Format("Crosspoint of output %s ignored: %d outputs outside the configuration reported already",
                        AudioIDToString(iOutput), MaxUnconfiguredOutputs));
      return;
    }
    fUnconfiguredOutputs.insert(iOutput);
  }
  Publish("routing/" + AudioIDToString(iOutput), TParameterValue(AudioIDToString(iInput)));
  auto found = fAggregatedRoutingDict.find(iOutput);
  if (found == fAggregatedRoutingDict.end()) return;
  {
    // The block ends the lock before AggregatedValue takes it again and before anything is
    // published.
    std::lock_guard lock(fRoutingLock);
    found->second->UpdateAssignment(iOutput, iInput);
  }
  std::string value;
  // Channels are reported one by one, so switching a stereo output from one source to another can
  // first publish a mixed "+" value and then, with the second message, the new whole ID.
  if (AggregatedValue(*found->second, value))
    Publish("routing/" + AudioIDToString(found->second->fAudioID), TParameterValue(value));
}

// Requests that match no pattern, or whose number is out of range, return with Handled unchanged
// and nothing sent.
void TDHDECPConnection::DoSetParameter(TSetParameterInfo& ioInfo) {
  TRegularExpressionMatch match;
  if (ioInfo.Matches("logic/(\\d+)", match)) {
    int logic = ToNumber(match.Group(1));
    if (logic < 1 || logic > DHDECPLogicCount) return;
    // No echo is asked for: the logic's state is published when the console's report reaches
    // HandleLogic.
    SendPacket(ECPLogicID, ECPWord(static_cast<uint16_t>(logic)) + StateByte(ioInfo.Value));
    ioInfo.Handled = true;
    return;
  }
  if (ioInfo.Matches("channel/(\\d+)/(.+)", match)) {
    int channel = ToNumber(match.Group(1));
    if (channel < 1 || channel > DHDECPChannelCount) return;
    // The channel number goes out as it is, while mixer and fader below are reduced by 1. This
    // mirrors the numbering HandleMessage expects on the way in.
    return SetFader(kChannelAddress, channel, match.Group(2), ioInfo);
  }
  if (ioInfo.Matches("mixer/(\\d+)/fader/(\\d+)/(.+)", match)) {
    int mixer = ToNumber(match.Group(1));
    int fader = ToNumber(match.Group(2));
    if (mixer < 1 || mixer > DHDECPMixerCount || fader < 1 || fader > DHDECPFadersPerMixer) return;
    return SetFader(mixer - 1, fader - 1, match.Group(3), ioInfo);
  }
  if (ioInfo.Matches("potentiometer/(\\d+)", match)) {
    int number = ToNumber(match.Group(1));
    double level;
    int16_t wire;
    if (number < 1 || number > DHDECPPotentiometerCount || !LevelToWire(ioInfo.Value, level, wire)) return;
    SendPacket(ECPPotentiometerID, ECPWord(static_cast<uint16_t>(number)) + ECPWord(static_cast<uint16_t>(wire)));
    ioInfo.Handled = true;
    // HandleMessage has no case for potentiometers, so the echo is what makes the new value
    // visible.
    ioInfo.Echo = true;
    return;
  }
  if (ioInfo.Matches("routing/([0-9a-fA-F]{8})", match)) SetRouting(StringToAudioID(match.Group(1)), ioInfo);
}

void TDHDECPConnection::SetFader(int iA, int iB, const std::string& iElement, TSetParameterInfo& ioInfo) {
  const bool isChannel = iA == kChannelAddress;
  // The braces make a string of these two characters. Parentheses would select the constructor
  // that takes a count and a fill character.
  std::string address{static_cast<char>(iA), static_cast<char>(iB)};
  if (iElement == "start") {
    SendPacket(ECPStartID, address + StateByte(ioInfo.Value));
    ioInfo.Handled = true;
    // HandleMessage discards channel starts, so a channel needs the echo; a fader's start is
    // published from the console's own message.
    ioInfo.Echo = isChannel;
    ioInfo.EchoValue = TParameterValue(ioInfo.Value.ToBoolean());
  } else if (iElement == "pfl") {
    SendPacket(ECPPFLID, address + StateByte(ioInfo.Value));
    ioInfo.Handled = true;
    // No incoming message is decoded as PFL, so the echo is needed for channels and faders alike.
    ioInfo.Echo = true;
    ioInfo.EchoValue = TParameterValue(ioInfo.Value.ToBoolean());
  } else if (iElement == "level") {
    double level;
    int16_t wire;
    if (!LevelToWire(ioInfo.Value, level, wire)) return;
    SendPacket(ECPLevelID, address + ECPWord(static_cast<uint16_t>(wire)));
    ioInfo.Handled = true;
    auto notification = fDHDConfigData->LevelNotification;
    // Echoed exactly when the console was not asked to report this kind of level; otherwise its
    // report supplies the value.
    ioInfo.Echo = isChannel ? notification != lnChannel : notification != lnFader;
    // The limited level is echoed, not the requested one: a request of 15 shows as 10.
    ioInfo.EchoValue = TParameterValue(level);
  }
}

void TDHDECPConnection::SetRouting(TDHDAudioID iOutput, TSetParameterInfo& ioInfo) {
  // With crosspoint notification on, the console's reports update parameters and assignments
  // through HandleCrosspoint. Without it, the callback below has to do both.
  const bool echo = !fDHDConfigData->CrosspointNotification;
  // The echo goes to the canonical (lower-case) path, whatever case the request used.
  auto setCrosspoint = [&](TDHDAudioID iMonoOutput, TDHDAudioID iInput) {
    SendPacket(ECPCrosspointID, AudioIDToBytes(iMonoOutput) + AudioIDToBytes(iInput));
    if (!echo) return;
    Publish("routing/" + AudioIDToString(iMonoOutput), TParameterValue(AudioIDToString(iInput)));
    auto found = fAggregatedRoutingDict.find(iMonoOutput);
    if (found == fAggregatedRoutingDict.end()) return;
    std::lock_guard lock(fRoutingLock);
    found->second->UpdateAssignment(iMonoOutput, iInput);
  };

  // Whole stereo and 5.1 outputs are looked up first, since their value may be a "+" list that the
  // single-channel path cannot parse.
  auto aggregated = fAggregatedRoutingInfo.find(iOutput);
  if (aggregated != fAggregatedRoutingInfo.end()) {
    aggregated->second->SetRouting(ioInfo.Value.ToString(), setCrosspoint, ioInfo.Handled);
    std::string value;
    // Published once, after the callback has recorded every channel, so no mixed value appears
    // halfway as it can in HandleCrosspoint.
    if (echo && ioInfo.Handled && AggregatedValue(*aggregated->second, value))
      Publish("routing/" + AudioIDToString(iOutput), TParameterValue(value));
    return;
  }
  TDHDAudioID input;
  if (!TryStringToAudioID(ioInfo.Value.ToString(), input)) return;
  setCrosspoint(iOutput, input);
  ioInfo.Handled = true;
  // One channel of a stereo/5.1 output changes the combined value too.
  auto found = fAggregatedRoutingDict.find(iOutput);
  std::string value;
  if (echo && found != fAggregatedRoutingDict.end() && AggregatedValue(*found->second, value))
    Publish("routing/" + AudioIDToString(found->second->fAudioID), TParameterValue(value));
}

// The initialiser does the work: it registers the connection type during static initialisation,
// and the variable exists to give that call a place to run.
static const bool sRegistered = TConnectionTypeRegistry::RegisterConnectionType(
    TConnectionTypeInfo::Create<TDHDECPConnection, TDHDECPConnectionConfigData>());

}  // namespace quintor
