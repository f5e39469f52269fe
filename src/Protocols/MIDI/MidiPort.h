#pragma once

// The MIDI ports of the local machine, cut down to what the MIDI connections do with them: list
// the ports of one direction, open one by its position in that list, receive short messages,
// send short messages and SysEx buffers. In production this is RtMidi on the ALSA sequencer;
// tests put a fake behind the same interface.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Classes/Exceptions.h"

namespace quintor {

enum TMidiDirection : uint8_t { mdInput, mdOutput };

// The MIDI system or a port refuses; the text says why.
class EMidiError : public Exception {
 public:
  using Exception::Exception;
};

using TMidiBytes = std::vector<uint8_t>;

// An open input port. It is closed by destroying it; once the destructor has returned, no
// message reaches the receive function any more.
class IMidiInputPort {
 public:
  virtual ~IMidiInputPort() = default;
};

// An open output port, closed by destroying it.
// Threads: SendShortMessage on the connection's set-request worker, SendSysEx on its SysEx
// worker; both may run at the same time.
class IMidiOutputPort {
 public:
  virtual ~IMidiOutputPort() = default;
  // One complete short message (one to three bytes). Raises EMidiError.
  virtual void SendShortMessage(const TMidiBytes& iBytes) = 0;
  // Hands a whole SysEx message (F0 ... F7) to the port, which keeps it until it has sent it,
  // then calls iDone on any thread, possibly before this returns. Raises EMidiError when the
  // port refuses it; iDone is not called then. No iDone runs after the port is destroyed.
  virtual void SendSysEx(std::shared_ptr<const TMidiBytes> iData, std::function<void()> iDone) = 0;
};

// Threads: any; the receive and warning functions run on the MIDI system's own thread.
class IMidiDriver {
 public:
  // One received short message, its bytes as they came (status first).
  using TReceive = std::function<void(const uint8_t* iData, size_t iSize)>;
  // What the MIDI system reports about an open port while it runs.
  using TWarning = std::function<void(const std::string& iText)>;

  virtual ~IMidiDriver() = default;
  // The port names of one direction; a port's position is the number it is opened by. Raises
  // EMidiError when there is no MIDI system to ask.
  virtual std::vector<std::string> ListPorts(TMidiDirection iDirection) = 0;
  // Raise EMidiError when the port cannot be opened.
  virtual std::unique_ptr<IMidiInputPort> OpenInput(int iIndex, TReceive iReceive, TWarning iWarning) = 0;
  virtual std::unique_ptr<IMidiOutputPort> OpenOutput(int iIndex, TWarning iWarning) = 0;
};

// RtMidi on the ALSA sequencer.
std::shared_ptr<IMidiDriver> NewRtMidiDriver();
// The port names of one direction for the configuration dialog: the list position is the
// DeviceIndex. Empty when there is no MIDI system.
std::vector<std::string> EnumerateMidiPorts(TMidiDirection iDirection);

// The bytes of the short message with this status byte: 1, 2 or 3; 0 for a data byte (below 80)
// and for F0 and F7, which start and end a SysEx message and are no short message.
size_t MidiShortMessageLength(uint8_t iStatus);
// A port name without the sequencer's client and port numbers at its end ("USB Keys:USB Keys
// MIDI 1 20:0" -> "USB Keys:USB Keys MIDI 1"): a device that is plugged in again gets new
// numbers but keeps its name.
std::string MidiPortKey(const std::string& iName);

}  // namespace quintor
