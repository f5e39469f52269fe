#pragma once

// Values between the system's parameters and Ember+ parameters, shared by consumer and provider.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Classes/ParameterValue.h"
#include "lib/emberplus/GlowTree.h"

namespace quintor {

// The Glow type that serves a system value type.
EGlowParameterType GlowTypeOfValueType(TParameterValueType iValueType);
// The system value type declared for an Ember+ parameter of that effective type.
TParameterValueType ValueTypeOfGlowType(EGlowParameterType iGlowType);

// A system value as served to consumers, by its own type.
TGlowTreeValue ParameterValueToGlowValue(const TParameterValue& iValue);

// A value that came from an Ember+ peer: Integer (divided by iFactor when it is not 1) and Enum
// become floats, Trigger true, None false, Octets "0A FF" text.
TParameterValue GlowValueToParameterValue(const TGlowTreeValue& iValue, int32_t iFactor);

enum TGlowValueConversion { gvcConverted, gvcNotWritable, gvcNotANumber };

// A system value converted for an Ember+ parameter of the given effective type and factor:
// gvcNotWritable for types that take no values from us (None, Octets), gvcNotANumber for a text
// on an Integer or Enum parameter that spells no number.
TGlowValueConversion ParameterValueToGlowValueOfType(const TParameterValue& iValue, EGlowParameterType iGlowType,
                                                     int32_t iFactor, TGlowTreeValue& oValue);

// What a consumed device tells of a parameter's values, for the system's declaration: its range
// (an integer's in the system's units, divided by the factor, hence a float range when the factor
// is not 1) and an enumeration's names as CaptionMapping lines "index=name".
TParameterValueDefinition ValueDefinitionOfGlowParameter(const TGlowTreeParameter& iParameter,
                                                         EGlowParameterType iGlowType);

// How a declared parameter is served: its Glow type, range and enumeration (one name per line,
// line n naming index n), as far as the declaration tells them.
struct TGlowServedForm {
  EGlowParameterType Type = GlowParameterType_None;
  SGlowMinMax Minimum;  // type None: not known
  SGlowMinMax Maximum;
  std::string Enumeration;  // empty: not an enumeration
};
TGlowServedForm GlowServedFormOf(const TParameterValueDefinition& iDefinition);
// A state value as that form serves it: an index reported as a float stays an index, a whole
// float of an integer parameter an integer.
TGlowTreeValue GlowValueOfForm(const TParameterValue& iValue, const TGlowServedForm& iForm);

// One value out of a packed stream (an octet string shared by several stream parameters): the
// number at the descriptor's offset in its format. False when it does not fit in the bytes.
bool DecodeStreamValue(std::span<const uint8_t> iBytes, const SGlowStreamDescriptor& iDescriptor, double& oValue);

// A function's arguments from a JSON array text such as [12.5, "abc", true]: each of its declared
// type when iTypes is given (integer, real, string, boolean, enum; octets as "0A FF"; null for
// none), else of the JSON value's own kind. False with oError saying what is wrong.
bool JsonTextToGlowTuple(const std::string& iText, const std::vector<EGlowParameterType>* iTypes,
                         std::vector<SGlowValue>& oValues, std::string& oError);
// A function's results as a JSON array text: octets as "0A FF", a value without a type as null.
std::string GlowTupleToJsonText(const std::vector<SGlowValue>& iValues);
// The lower-case name of a Glow type ("real", "octets"...).
const char* GlowTypeName(EGlowParameterType iType);

// The standard's effective type: a trigger type field wins, then an enumeration, then the
// value's own type, then the type field.
EGlowParameterType EffectiveGlowType(const TGlowTreeParameter& iParameter);

}  // namespace quintor
