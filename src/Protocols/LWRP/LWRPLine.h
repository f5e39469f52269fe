#pragma once

// The text lines of the Livewire Routing Protocol: splitting a line into command, positional
// arguments and named values, quoting values we send, and cutting a received byte stream into
// lines. Everything here is fed bytes and never touches a socket.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quintor {

// A node never sends lines anywhere near this long; a longer one is garbage and is dropped.
inline constexpr size_t LWRPMaxLineLength = 64 * 1024;

struct TLWRPParam {
  std::string Name;
  std::string Value;
};

struct TLWRPLine {
  std::string Command;
  std::vector<std::string> Args;
  // In order of first appearance; a later equal name replaced the earlier value in place.
  std::vector<TLWRPParam> Params;

  // nullptr when the line has no such named value.
  const std::string* Find(std::string_view iName) const;
  void Clear();
};

// False (and oLine empty) for a line without any token. oLine's storage is reused, so a caller
// that parses many lines keeps one TLWRPLine.
bool ParseLWRPLine(std::string_view iLine, TLWRPLine& oLine);

// Every double quote gets a backslash before it.
std::string EscapeLWRPString(std::string_view iText);

// Received bytes as text: every byte above 127 becomes U+FFFD.
void LWRPTextFromWire(std::string_view iBytes, std::string& oText);

// UTF-8 text as the 7-bit ASCII the protocol carries: every code point outside ASCII becomes
// one question mark.
std::string LWRPAscii(std::string_view iUtf8);

// A byte below 32 or DEL.
bool LWRPHasControlCharacter(std::string_view iText);

// Why iAscii cannot be sent between double quotes in a command line, empty when it can: a
// control character would end or split the line, and a trailing backslash would escape the
// closing quote, so the rest of the line would become part of the value.
std::string LWRPQuotedValueProblem(std::string_view iAscii);

// Cuts a received byte stream into lines (ended by LF, a CR before it dropped). Bytes above 127
// read as U+FFFD. A line longer than LWRPMaxLineLength is dropped whole; the bytes after its end
// go on as usual, and nothing held here grows beyond the bound.
// Threads: one feeding thread at a time.
class TLWRPLineReader {
 public:
  using TLineEvent = std::function<void(std::string_view iLine)>;
  // iLength: the length of the dropped line without its LF.
  using TOverlongEvent = std::function<void(size_t iLength)>;

  TLWRPLineReader(TLineEvent iOnLine, TOverlongEvent iOnOverlong);

  void Feed(std::string_view iBytes);
  // Forgets a partly received line (a new link starts clean).
  void Reset();
  size_t PendingBytes() const { return fLine.size(); }

 private:
  void Deliver(std::string_view iLine);

  TLineEvent fOnLine;
  TOverlongEvent fOnOverlong;
  std::string fLine;
  std::string fDecoded;
  bool fDiscarding = false;
  size_t fDiscarded = 0;
};

}  // namespace quintor
