#pragma once

// Keeps an XML file up to date for other software: the user's template holds variables
// ("$name"), each a write-only parameter; every set writes the file again from the template
// with the variables' current values.

#include <pugixml.hpp>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Classes/BaseParameterConnection.h"
#include "Classes/ThreadSafety.h"

namespace quintor {

class TXMLOutputConnectionConfigData
    : public TConnectionConfigDataClass<TXMLOutputConnectionConfigData, TBaseParameterConnectionConfigData> {
 public:
  std::string Filename;
  std::string Template;

  static const TConnectionClassAttributes& Attributes();
  static const TConnectionConfigFields& ConfigFields();

 protected:
  void DoEnumerateParameters(const TAddParameter& iAdd) const override;
};

// The variables of a template: the names of every "$name" (letters and digits), names that
// differ only in case counted once (the first written form names it), sorted without regard
// to case.
std::vector<std::string> GetXMLTemplateVariables(const std::string& iTemplate);

// Values by variable name; found by a part of a text without copying it.
using TXMLVariableValues = std::map<std::string, std::string, std::less<>>;

// Every "$name" of iText whose name is in iValues replaced by its value, in one pass: at each
// "$" the longest name that follows wins, and inserted text is never looked at again.
std::string ReplaceXMLVariables(std::string_view iText, const TXMLVariableValues& iValues, size_t iLongestName);

// iText as XML can carry it: characters XML does not allow (most control characters) dropped,
// bytes that are no UTF-8 read as ISO 8859-1.
std::string XMLSafeText(std::string_view iText);

// Writes iBytes to a new file beside iFilename and renames it over iFilename, so a reader
// sees the old file or the new one, never a part; raises std::system_error.
void ReplaceFileContents(const std::string& iFilename, const std::string& iBytes);

// Threads: constructor and destructor on the engine's thread; DoSetParameter on "UpdateQueue
// <ID>"; SetVariable on any thread (under fValuesLock).
class TXMLOutputConnection : public TTypedConnection<TBaseParameterConnection, TXMLOutputConnectionConfigData> {
 public:
  // Raises EConnectionError "Error parsing XML template: %s" or "Filename is empty".
  TXMLOutputConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);
  ~TXMLOutputConnection() override;

  const std::vector<std::string>& GetVariables() const { return fVariables; }
  // Stores the value (empty: never set) and writes the file again. False, and nothing
  // written, for a name that is not a variable of the template; raises when the file cannot
  // be written.
  bool SetVariable(const std::string& iName, const std::string& iValue);

 protected:
  void DoSetParameter(TSetParameterInfo& ioInfo) override;

 private:
  std::string Render() REQUIRES(fValuesLock);

  std::string fFilename;
  std::vector<std::string> fVariables;
  size_t fLongestName = 0;
  pugi::xml_document fTemplate;  // parsed once; each write works on a copy
  TMutex fValuesLock;
  // Every variable, empty until set.
  TXMLVariableValues fValues GUARDED_BY(fValuesLock);
};

}  // namespace quintor
