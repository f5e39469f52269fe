/*
 * Turns Glow elements, commands and invocation results into BER and passes the bytes to
 * S101EncodeMessage for framing. The methods append to one shared writer, fWriter, where each
 * Begin or BeginContext needs its own End, so wrappers are closed in the reverse order of opening.
 * Two flags guard the order of calls: fInPackage holds from BeginPackage to FinishPackage,
 * fInConnections from WriteConnectionsPrefix to WriteConnectionsSuffix, and writing in the wrong
 * state throws BadArgument. Elements carry their full path, so they need no parent around them. An
 * invocation result is a message of its own, outside the package.
 */
#include "lib/emberplus/GlowOutput.h"

#include "lib/emberplus/EmberPlusError.h"
#include "lib/emberplus/S101.h"

namespace quintor {

namespace {

// Application tag numbers of the Glow types. GlowReader.cpp keeps its own copy with the same
// numbers, so a change here has to be made there too, or the decoder will skip what this code
// writes.
constexpr uint32_t kTagRoot = 0;
constexpr uint32_t kTagCommand = 2;
constexpr uint32_t kTagElementCollection = 4;
constexpr uint32_t kTagQualifiedParameter = 9;
constexpr uint32_t kTagQualifiedNode = 10;
constexpr uint32_t kTagRootElementCollection = 11;
constexpr uint32_t kTagTarget = 14;
constexpr uint32_t kTagSource = 15;
constexpr uint32_t kTagConnection = 16;
constexpr uint32_t kTagQualifiedMatrix = 17;
constexpr uint32_t kTagQualifiedFunction = 20;
constexpr uint32_t kTagTupleItemDescription = 21;
constexpr uint32_t kTagInvocation = 22;
constexpr uint32_t kTagInvocationResult = 23;

// Integer and Enum share one wire form, an INTEGER; the decoder tells them apart again by the
// enumeration fields of the parameter. For the type None nothing is written, not even the [n]
// wrapper, so a caller that needs a placeholder has to write it itself, as WriteTuple does.
void WriteValue(TBerWriter& ioWriter, uint32_t iContext, const SGlowValue& iValue) {
  switch (iValue.Type) {
    case GlowParameterType_Integer:
    case GlowParameterType_Enum: ioWriter.WriteContextInteger(iContext, iValue.Integer); break;
    case GlowParameterType_Real: ioWriter.WriteContextReal(iContext, iValue.Real); break;
    case GlowParameterType_String: ioWriter.WriteContextUtf8(iContext, iValue.String); break;
    case GlowParameterType_Boolean: ioWriter.WriteContextBoolean(iContext, iValue.Boolean); break;
    case GlowParameterType_Octets:
      ioWriter.BeginContext(iContext);
      ioWriter.WriteOctets(iValue.Octets);
      ioWriter.End();
      break;
    case GlowParameterType_Trigger:
      // A trigger has no value of its own; writing NULL fires it without claiming a type.
      ioWriter.BeginContext(iContext);
      ioWriter.WriteNull();
      ioWriter.End();
      break;
    case GlowParameterType_None: break;
  }
}

// Limits are either INTEGER or REAL. With another type the field is left out altogether, even when
// the caller's field mask asks for it.
void WriteMinMax(TBerWriter& ioWriter, uint32_t iContext, const SGlowMinMax& iValue) {
  if (iValue.Type == GlowParameterType_Integer)
    ioWriter.WriteContextInteger(iContext, iValue.Integer);
  else if (iValue.Type == GlowParameterType_Real)
    ioWriter.WriteContextReal(iContext, iValue.Real);
}

bool Has(uint32_t iFields, uint32_t iFlag) { return (iFields & iFlag) != 0; }

// [n] SEQUENCE OF [0] Value. A value without a type stands as NULL, so the positions hold.
void WriteTuple(TBerWriter& ioWriter, uint32_t iContext, const std::vector<SGlowValue>& iValues) {
  ioWriter.BeginContext(iContext);
  ioWriter.Begin(kBerUniversal, kBerSequence);
  for (const auto& value : iValues) {
    // For the values 5, no type and "a" this writes three [0] entries: INTEGER 5, NULL and
    // UTF8String "a". Leaving the second out would move "a" to the position of the second
    // argument.
    if (value.Type != GlowParameterType_None) {
      WriteValue(ioWriter, 0, value);
      continue;
    }
    ioWriter.BeginContext(0);
    ioWriter.WriteNull();
    ioWriter.End();
  }
  ioWriter.End();
  ioWriter.End();
}

// [n] SEQUENCE OF [0] TupleItemDescription { [0] type, [1] name }
void WriteTupleDescription(TBerWriter& ioWriter, uint32_t iContext,
                           const std::vector<SGlowTupleItemDescription>& iItems) {
  ioWriter.BeginContext(iContext);
  ioWriter.Begin(kBerUniversal, kBerSequence);
  for (const auto& item : iItems) {
    ioWriter.BeginContext(0);
    ioWriter.Begin(kBerApplication, kTagTupleItemDescription);
    ioWriter.WriteContextInteger(0, item.Type);
    // The name is optional and dropped when empty, while the type is written for each item, since
    // ReadTupleDescription rejects an item without one.
    if (!item.Name.empty()) ioWriter.WriteContextUtf8(1, item.Name);
    ioWriter.End();
    ioWriter.End();
  }
  ioWriter.End();
  ioWriter.End();
}

}  // namespace

// A path of exactly kGlowMaxPathLength numbers still passes. The decoder holds paths in arrays of
// that size, so a longer one could not be read back.
void TGlowOutput::CheckPath(std::span<const int32_t> iPath) const {
  if (iPath.size() > kGlowMaxPathLength)
    throw EEmberPlusError(EEmberPlusErrorCode::PathTooLong,
                          Format("path longer than %d numbers", static_cast<int>(kGlowMaxPathLength)));
}

// Opens the two outer levels that FinishPackage closes. Clearing the writer and both flags also
// drops a package that was left half written, for example after an exception, so this may be
// called in any state.
void TGlowOutput::BeginPackage() {
  fWriter.Clear();
  fWriter.Begin(kBerApplication, kTagRoot);
  fWriter.Begin(kBerApplication, kTagRootElementCollection);
  fInPackage = true;
  fInConnections = false;
}

// Leaves two levels open, the [0] entry of the root collection and the element's application tag,
// with the path already written as the element's [0]. The caller adds its other fields and then
// calls EndRootElement. The checks come before the first write, so a rejected call leaves the
// message as it was.
void TGlowOutput::BeginRootElement(uint32_t iTag, std::span<const int32_t> iPath) {
  if (!fInPackage || fInConnections)
    throw EEmberPlusError(EEmberPlusErrorCode::BadArgument, "element written outside a package");
  CheckPath(iPath);
  fWriter.BeginContext(0);
  fWriter.Begin(kBerApplication, iTag);
  fWriter.WriteContextRelativeOid(0, iPath);
}

void TGlowOutput::EndRootElement() {
  fWriter.End();
  fWriter.End();
}

void TGlowOutput::WriteQualifiedNode(const SGlowNode& iNode, uint32_t iFields, std::span<const int32_t> iPath) {
  BeginRootElement(kTagQualifiedNode, iPath);
  // Just the flags that a node can carry count here. A mask holding none of them gives an element
  // with its path alone, instead of an empty contents set.
  const uint32_t contentFields = GlowFieldFlag_Identifier | GlowFieldFlag_Description | GlowFieldFlag_IsRoot |
                                 GlowFieldFlag_IsOnline | GlowFieldFlag_SchemaIdentifiers;
  if (iFields & contentFields) {
    fWriter.BeginContext(1);
    fWriter.Begin(kBerUniversal, kBerSet);
    if (Has(iFields, GlowFieldFlag_Identifier)) fWriter.WriteContextUtf8(0, iNode.Identifier);
    if (Has(iFields, GlowFieldFlag_Description)) fWriter.WriteContextUtf8(1, iNode.Description);
    if (Has(iFields, GlowFieldFlag_IsRoot)) fWriter.WriteContextBoolean(2, iNode.IsRoot);
    if (Has(iFields, GlowFieldFlag_IsOnline)) fWriter.WriteContextBoolean(3, iNode.IsOnline);
    if (Has(iFields, GlowFieldFlag_SchemaIdentifiers)) fWriter.WriteContextUtf8(4, iNode.SchemaIdentifiers);
    fWriter.End();
    fWriter.End();
  }
  EndRootElement();
}

void TGlowOutput::WriteQualifiedParameter(const SGlowParameter& iParameter, uint32_t iFields,
                                          std::span<const int32_t> iPath) {
  BeginRootElement(kTagQualifiedParameter, iPath);
  // IsRoot belongs to nodes and has no field in a parameter, so a mask of IsRoot alone leaves the
  // contents out. Any other bit opens the contents set.
  const uint32_t contentFields = ~uint32_t{GlowFieldFlag_IsRoot};
  if (iFields & contentFields) {
    const auto& p = iParameter;
    fWriter.BeginContext(1);
    fWriter.Begin(kBerUniversal, kBerSet);
    if (Has(iFields, GlowFieldFlag_Identifier)) fWriter.WriteContextUtf8(0, p.Identifier);
    if (Has(iFields, GlowFieldFlag_Description)) fWriter.WriteContextUtf8(1, p.Description);
    if (Has(iFields, GlowFieldFlag_Value)) WriteValue(fWriter, 2, p.Value);
    if (Has(iFields, GlowFieldFlag_Minimum)) WriteMinMax(fWriter, 3, p.Minimum);
    if (Has(iFields, GlowFieldFlag_Maximum)) WriteMinMax(fWriter, 4, p.Maximum);
    if (Has(iFields, GlowFieldFlag_Access)) fWriter.WriteContextInteger(5, p.Access);
    if (Has(iFields, GlowFieldFlag_Format)) fWriter.WriteContextUtf8(6, p.Format);
    if (Has(iFields, GlowFieldFlag_Enumeration)) fWriter.WriteContextUtf8(7, p.Enumeration);
    if (Has(iFields, GlowFieldFlag_Factor)) fWriter.WriteContextInteger(8, p.Factor);
    if (Has(iFields, GlowFieldFlag_IsOnline)) fWriter.WriteContextBoolean(9, p.IsOnline);
    if (Has(iFields, GlowFieldFlag_Formula)) fWriter.WriteContextUtf8(10, p.Formula);
    if (Has(iFields, GlowFieldFlag_Step)) fWriter.WriteContextInteger(11, p.Step);
    if (Has(iFields, GlowFieldFlag_Default)) WriteValue(fWriter, 12, p.Default);
    // None is not announced as a type, even when the flag is set.
    if (Has(iFields, GlowFieldFlag_Type) && p.Type != GlowParameterType_None) fWriter.WriteContextInteger(13, p.Type);
    if (Has(iFields, GlowFieldFlag_StreamIdentifier)) fWriter.WriteContextInteger(14, p.StreamIdentifier);
    // Field 16 goes out before field 15. That is fine because the contents are a BER SET, whose
    // members may come in any order, and the decoder picks them by number.
    if (Has(iFields, GlowFieldFlag_StreamDescriptor)) {
      fWriter.BeginContext(16);
      fWriter.Begin(kBerApplication, 12);  // StreamDescription
      fWriter.WriteContextInteger(0, p.StreamDescriptor.Format);
      fWriter.WriteContextInteger(1, p.StreamDescriptor.Offset);
      fWriter.End();
      fWriter.End();
    }
    if (Has(iFields, GlowFieldFlag_EnumMap)) {
      fWriter.BeginContext(15);
      fWriter.Begin(kBerApplication, 8);  // StringIntegerCollection
      // Entries keep the order of EnumMap, each wrapped in its own [0] so that the decoder can
      // drop a broken one alone.
      for (const auto& [name, value] : p.EnumMap) {
        fWriter.BeginContext(0);
        fWriter.Begin(kBerApplication, 7);  // StringIntegerPair
        fWriter.WriteContextUtf8(0, name);
        fWriter.WriteContextInteger(1, value);
        fWriter.End();
        fWriter.End();
      }
      fWriter.End();
      fWriter.End();
    }
    if (Has(iFields, GlowFieldFlag_SchemaIdentifiers)) fWriter.WriteContextUtf8(17, p.SchemaIdentifiers);
    fWriter.End();
    fWriter.End();
  }
  EndRootElement();
}

namespace {
// Writes targets or sources as SEQUENCE OF [0] { App(iTag) { [0] number } }, the layout
// ReadSignals expects. The tag is the one difference between the two lists.
void WriteSignals(TBerWriter& ioWriter, uint32_t iContext, uint32_t iTag, const std::vector<int32_t>& iNumbers) {
  ioWriter.BeginContext(iContext);
  ioWriter.Begin(kBerUniversal, kBerSequence);
  for (int32_t number : iNumbers) {
    ioWriter.BeginContext(0);
    ioWriter.Begin(kBerApplication, iTag);
    ioWriter.WriteContextInteger(0, number);
    ioWriter.End();
    ioWriter.End();
  }
  ioWriter.End();
  ioWriter.End();
}
}  // namespace

void TGlowOutput::WriteQualifiedMatrix(const SGlowMatrix& iMatrix, std::span<const int32_t> iPath) {
  BeginRootElement(kTagQualifiedMatrix, iPath);
  fWriter.BeginContext(1);
  fWriter.Begin(kBerUniversal, kBerSet);
  fWriter.WriteContextUtf8(0, iMatrix.Identifier);
  if (!iMatrix.Description.empty()) fWriter.WriteContextUtf8(1, iMatrix.Description);
  fWriter.WriteContextInteger(2, iMatrix.Type);
  fWriter.WriteContextInteger(3, iMatrix.AddressingMode);
  fWriter.WriteContextInteger(4, iMatrix.TargetCount);
  fWriter.WriteContextInteger(5, iMatrix.SourceCount);
  // Zero stands for a limit that was not given, so the field is left out instead of announcing a
  // maximum of zero connects.
  if (iMatrix.MaximumTotalConnects != 0) fWriter.WriteContextInteger(6, iMatrix.MaximumTotalConnects);
  if (iMatrix.MaximumConnectsPerTarget != 0) fWriter.WriteContextInteger(7, iMatrix.MaximumConnectsPerTarget);
  // Field 8 is a choice whose BER type tells the kind: a RELATIVE-OID is a base path, an INTEGER
  // an inline number. With any other kind the field is absent.
  if (iMatrix.ParametersLocation.Kind == SGlowParametersLocation::EKind::BasePath)
    fWriter.WriteContextRelativeOid(8, iMatrix.ParametersLocation.BasePath);
  else if (iMatrix.ParametersLocation.Kind == SGlowParametersLocation::EKind::Inline)
    fWriter.WriteContextInteger(8, iMatrix.ParametersLocation.Inline);
  fWriter.End();
  fWriter.End();
  // The signal lists are fields of the matrix element itself, next to its contents, so the
  // contents have to be closed first.
  if (!iMatrix.Targets.empty()) WriteSignals(fWriter, 3, kTagTarget, iMatrix.Targets);
  if (!iMatrix.Sources.empty()) WriteSignals(fWriter, 4, kTagSource, iMatrix.Sources);
  EndRootElement();
}

void TGlowOutput::WriteQualifiedFunction(const SGlowFunction& iFunction, uint32_t iFields,
                                         std::span<const int32_t> iPath) {
  BeginRootElement(kTagQualifiedFunction, iPath);
  if (iFields & (GlowFunctionField_Identifier | GlowFunctionField_Description | GlowFunctionField_Arguments |
                 GlowFunctionField_Result)) {
    fWriter.BeginContext(1);
    fWriter.Begin(kBerUniversal, kBerSet);
    if (Has(iFields, GlowFunctionField_Identifier)) fWriter.WriteContextUtf8(0, iFunction.Identifier);
    if (Has(iFields, GlowFunctionField_Description)) fWriter.WriteContextUtf8(1, iFunction.Description);
    if (Has(iFields, GlowFunctionField_Arguments)) WriteTupleDescription(fWriter, 2, iFunction.Arguments);
    if (Has(iFields, GlowFunctionField_Result)) WriteTupleDescription(fWriter, 3, iFunction.Result);
    fWriter.End();
    fWriter.End();
  }
  EndRootElement();
}

void TGlowOutput::WriteQualifiedCommand(const SGlowCommand& iCommand, std::span<const int32_t> iPath,
                                        EGlowElementType iType) {
  // Writes the command as one [0] entry of whichever collection is open at the time: the root
  // collection for an empty path, the element's children otherwise.
  auto writeCommand = [&] {
    fWriter.BeginContext(0);
    fWriter.Begin(kBerApplication, kTagCommand);
    fWriter.WriteContextInteger(0, iCommand.Number);
    // A GetDirectory without a mask asks for everything; say so only when the caller chose.
    if (iCommand.HasDirFieldMask) fWriter.WriteContextInteger(1, iCommand.DirFieldMask);
    if (iCommand.Number == kGlowCommandInvoke) {
      fWriter.BeginContext(2);
      fWriter.Begin(kBerApplication, kTagInvocation);
      if (iCommand.HasInvocationId) fWriter.WriteContextInteger(0, iCommand.InvocationId);
      WriteTuple(fWriter, 1, iCommand.Arguments);
      fWriter.End();
      fWriter.End();
    }
    fWriter.End();
    fWriter.End();
  };
  // Checked here as well as in BeginRootElement, because a command for the root does not go
  // through that method.
  if (!fInPackage || fInConnections)
    throw EEmberPlusError(EEmberPlusErrorCode::BadArgument, "element written outside a package");
  CheckPath(iPath);
  if (iPath.empty()) {
    writeCommand();
    return;
  }
  // The command travels as a child of the element it addresses, so the wrapper has to carry the
  // tag of that element's kind. Types without a case of their own are sent as a node.
  const uint32_t tag = iType == EGlowElementType::Parameter  ? kTagQualifiedParameter
                       : iType == EGlowElementType::Matrix   ? kTagQualifiedMatrix
                       : iType == EGlowElementType::Function ? kTagQualifiedFunction
                                                             : kTagQualifiedNode;
  BeginRootElement(tag, iPath);
  fWriter.BeginContext(2);
  fWriter.Begin(kBerApplication, kTagElementCollection);
  writeCommand();
  fWriter.End();
  fWriter.End();
  EndRootElement();
}

// Opens a matrix element holding just its path and the [5] connection list, and leaves four levels
// open. Until WriteConnectionsSuffix closes them, other elements and FinishPackage are refused, as
// they would end up inside the list.
void TGlowOutput::WriteConnectionsPrefix(std::span<const int32_t> iMatrixPath) {
  BeginRootElement(kTagQualifiedMatrix, iMatrixPath);
  fWriter.BeginContext(5);
  fWriter.Begin(kBerUniversal, kBerSequence);
  fInConnections = true;
}

void TGlowOutput::WriteConnection(const SGlowConnection& iConnection) {
  if (!fInConnections)
    throw EEmberPlusError(EEmberPlusErrorCode::BadArgument, "connection written outside a connections prefix");
  fWriter.BeginContext(0);
  fWriter.Begin(kBerApplication, kTagConnection);
  fWriter.WriteContextInteger(0, iConnection.Target);
  fWriter.WriteContextRelativeOid(1, iConnection.Sources);
  fWriter.WriteContextInteger(2, iConnection.Operation);
  // Tally is left out as the ordinary case; other dispositions are written.
  if (iConnection.Disposition != GlowConnectionDisposition_Tally)
    fWriter.WriteContextInteger(3, iConnection.Disposition);
  fWriter.End();
  fWriter.End();
}

// Closes the sequence and its [5] wrapper, then lets EndRootElement close the matrix. Afterwards
// the package accepts elements again.
void TGlowOutput::WriteConnectionsSuffix() {
  if (!fInConnections) throw EEmberPlusError(EEmberPlusErrorCode::BadArgument, "connections suffix without a prefix");
  fWriter.End();
  fWriter.End();
  fInConnections = false;
  EndRootElement();
}

std::vector<uint8_t> TGlowOutput::InvocationResultPackage(int32_t iInvocationId, bool iSuccess,
                                                          const std::vector<SGlowValue>& iResult) {
  // The result is built in the same writer, so clearing it inside a package would destroy the
  // elements written so far.
  if (fInPackage) throw EEmberPlusError(EEmberPlusErrorCode::BadArgument, "invocation result inside a package");
  fWriter.Clear();
  fWriter.Begin(kBerApplication, kTagRoot);
  fWriter.Begin(kBerApplication, kTagInvocationResult);
  fWriter.WriteContextInteger(0, iInvocationId);
  fWriter.WriteContextBoolean(1, iSuccess);
  if (!iResult.empty()) WriteTuple(fWriter, 2, iResult);
  fWriter.End();
  fWriter.End();
  std::vector<uint8_t> frames;
  S101EncodeMessage(fWriter.Bytes(), fSlot, frames);
  return frames;
}

std::vector<uint8_t> TGlowOutput::FinishPackage() {
  if (!fInPackage || fInConnections)
    throw EEmberPlusError(EEmberPlusErrorCode::BadArgument, "package finished without being begun");
  // These two End calls match the two Begin calls of BeginPackage. The assertion then catches an
  // element method that left a level open or closed one too many.
  fWriter.End();
  fWriter.End();
  QUINTOR_EMBER_ASSERT(fWriter.OpenCount() == 0);
  // A second FinishPackage without a new BeginPackage throws. The writer keeps its bytes until the
  // next message is begun, so Message still shows what was framed.
  fInPackage = false;
  std::vector<uint8_t> frames;
  S101EncodeMessage(fWriter.Bytes(), fSlot, frames);
  return frames;
}

}  // namespace quintor
