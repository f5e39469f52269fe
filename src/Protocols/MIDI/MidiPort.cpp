#include "Protocols/MIDI/MidiPort.h"

#include <RtMidi.h>
#include <unistd.h>

#include <mutex>

#include "Classes/FormatString.h"

namespace quintor {

namespace {

// The sequencer's device. RtMidi reports a missing one only after ALSA has written its own
// complaint to standard error, and the port watch asks every second.
constexpr const char* SequencerDevice = "/dev/snd/seq";
constexpr const char* ClientName = "Quintor";

void CheckSequencer() {
  if (access(SequencerDevice, F_OK) != 0)
    throw EMidiError(Format("ALSA sequencer not available (%s is missing)", std::string(SequencerDevice)));
}

// RtMidi reports through this callback instead of raising once it is set: an error during a call
// is kept for the caller, a warning while the port runs goes to the connection's log.
struct TRtMidiErrors {
  IMidiDriver::TWarning Warning;
  std::string Error;  // of the call in progress; the owner's lock guards it
  bool Recording = true;

  static void Callback(RtMidiError::Type iType, const std::string& iText, void* iUser) {
    auto& self = *static_cast<TRtMidiErrors*>(iUser);
    if (iType == RtMidiError::DEBUG_WARNING) return;
    if (self.Recording && iType != RtMidiError::WARNING) {
      self.Error = iText;
      return;
    }
    if (self.Warning) self.Warning(iText);
  }
  // The error of the call just made, as an exception.
  void Check(const std::string& iWhat) {
    if (Error.empty()) return;
    std::string text;
    text.swap(Error);
    throw EMidiError(iWhat + ": " + text);
  }
};

// Threads: the constructor and destructor on the connection's port watch; the messages arrive on
// RtMidi's input thread, which the destructor joins.
class TRtMidiInputPort : public IMidiInputPort {
 public:
  TRtMidiInputPort(int iIndex, IMidiDriver::TReceive iReceive, IMidiDriver::TWarning iWarning)
      : fReceive(std::move(iReceive)) {
    fErrors.Warning = std::move(iWarning);
    fInput = std::make_unique<RtMidiIn>(RtMidi::LINUX_ALSA, ClientName);
    fInput->setErrorCallback(&TRtMidiErrors::Callback, &fErrors);
    // SysEx is no short message; the timing clock and Active Sensing (a rule may watch that a
    // device is alive) are passed on like any other.
    fInput->ignoreTypes(true, false, false);
    fInput->setCallback(&TRtMidiInputPort::Received, this);
    fInput->openPort(static_cast<unsigned>(iIndex), "Quintor Input");
    fErrors.Check("Error opening MIDI input port " + std::to_string(iIndex));
    if (!fInput->isPortOpen()) throw EMidiError(Format("Error opening MIDI input port %d", iIndex));
    fErrors.Recording = false;
  }
  ~TRtMidiInputPort() override { fInput.reset(); }

 private:
  static void Received(double, std::vector<unsigned char>* iMessage, void* iUser) {
    if (iMessage == nullptr || iMessage->empty()) return;
    static_cast<TRtMidiInputPort*>(iUser)->fReceive(iMessage->data(), iMessage->size());
  }

  IMidiDriver::TReceive fReceive;
  TRtMidiErrors fErrors;
  std::unique_ptr<RtMidiIn> fInput;  // last: its thread stops before the members above go
};

class TRtMidiOutputPort : public IMidiOutputPort {
 public:
  TRtMidiOutputPort(int iIndex, IMidiDriver::TWarning iWarning) {
    fErrors.Warning = std::move(iWarning);
    fOutput = std::make_unique<RtMidiOut>(RtMidi::LINUX_ALSA, ClientName);
    fOutput->setErrorCallback(&TRtMidiErrors::Callback, &fErrors);
    fOutput->openPort(static_cast<unsigned>(iIndex), "Quintor Output");
    fErrors.Check("Error opening MIDI output port " + std::to_string(iIndex));
    if (!fOutput->isPortOpen()) throw EMidiError(Format("Error opening MIDI output port %d", iIndex));
  }

  void SendShortMessage(const TMidiBytes& iBytes) override {
    // RtMidi's ALSA output encodes through one buffer per port: one message at a time.
    std::lock_guard lock(fSendLock);
    fOutput->sendMessage(iBytes.data(), iBytes.size());
    fErrors.Check("MIDI send failed");
  }

  void SendSysEx(std::shared_ptr<const TMidiBytes> iData, std::function<void()> iDone) override {
    {
      std::lock_guard lock(fSendLock);
      // The sequencer has taken the whole message when this returns.
      fOutput->sendMessage(iData->data(), iData->size());
      fErrors.Check("MIDI SysEx send failed");
    }
    iDone();
  }

 private:
  std::mutex fSendLock;
  TRtMidiErrors fErrors;
  std::unique_ptr<RtMidiOut> fOutput;
};

class TRtMidiDriver : public IMidiDriver {
 public:
  std::vector<std::string> ListPorts(TMidiDirection iDirection) override {
    CheckSequencer();
    std::lock_guard lock(fLock);
    try {
      RtMidi& lister = Lister(iDirection);
      std::vector<std::string> names;
      const unsigned count = lister.getPortCount();
      names.reserve(count);
      for (unsigned index = 0; index < count; ++index) names.push_back(lister.getPortName(index));
      fErrors.Check("Error listing MIDI ports");
      return names;
    } catch (const RtMidiError& e) {
      throw EMidiError(e.getMessage());
    }
  }

  std::unique_ptr<IMidiInputPort> OpenInput(int iIndex, TReceive iReceive, TWarning iWarning) override {
    CheckSequencer();
    try {
      return std::make_unique<TRtMidiInputPort>(iIndex, std::move(iReceive), std::move(iWarning));
    } catch (const RtMidiError& e) {
      throw EMidiError(e.getMessage());
    }
  }

  std::unique_ptr<IMidiOutputPort> OpenOutput(int iIndex, TWarning iWarning) override {
    CheckSequencer();
    try {
      return std::make_unique<TRtMidiOutputPort>(iIndex, std::move(iWarning));
    } catch (const RtMidiError& e) {
      throw EMidiError(e.getMessage());
    }
  }

 private:
  // One sequencer client per direction for listing, made on first use: the port watch lists
  // every second.
  RtMidi& Lister(TMidiDirection iDirection) {
    if (iDirection == mdInput) {
      if (!fInputLister) {
        fInputLister = std::make_unique<RtMidiIn>(RtMidi::LINUX_ALSA, ClientName);
        fInputLister->setErrorCallback(&TRtMidiErrors::Callback, &fErrors);
      }
      return *fInputLister;
    }
    if (!fOutputLister) {
      fOutputLister = std::make_unique<RtMidiOut>(RtMidi::LINUX_ALSA, ClientName);
      fOutputLister->setErrorCallback(&TRtMidiErrors::Callback, &fErrors);
    }
    return *fOutputLister;
  }

  std::mutex fLock;
  TRtMidiErrors fErrors;
  std::unique_ptr<RtMidiIn> fInputLister;
  std::unique_ptr<RtMidiOut> fOutputLister;
};

}  // namespace

std::shared_ptr<IMidiDriver> NewRtMidiDriver() { return std::make_shared<TRtMidiDriver>(); }

std::vector<std::string> EnumerateMidiPorts(TMidiDirection iDirection) {
  try {
    return NewRtMidiDriver()->ListPorts(iDirection);
  } catch (const EMidiError&) {
    return {};
  }
}

size_t MidiShortMessageLength(uint8_t iStatus) {
  if (iStatus < 0x80) return 0;
  if (iStatus < 0xC0 || (iStatus >= 0xE0 && iStatus < 0xF0)) return 3;  // notes, pressure, controllers, pitch
  if (iStatus < 0xE0) return 2;                                         // program change, channel pressure
  switch (iStatus) {
    case 0xF0:
    case 0xF7: return 0;
    case 0xF1:
    case 0xF3: return 2;  // time code quarter frame, song select
    case 0xF2: return 3;  // song position
    default: return 1;    // tune request, real-time messages, undefined system bytes
  }
}

std::string MidiPortKey(const std::string& iName) {
  // "<text> <client>:<port>": digits, a colon, digits after the last blank.
  const auto blank = iName.rfind(' ');
  if (blank == std::string::npos) return iName;
  const std::string tail = iName.substr(blank + 1);
  const auto colon = tail.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == tail.size()) return iName;
  for (size_t i = 0; i < tail.size(); ++i)
    if (i != colon && (tail[i] < '0' || tail[i] > '9')) return iName;
  return iName.substr(0, blank);
}

}  // namespace quintor
