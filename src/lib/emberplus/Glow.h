#pragma once

// Glow, the Ember+ data model: the records the reader fills and the output writes.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quintor {

enum EGlowParameterType : int32_t {
  GlowParameterType_None = 0,
  GlowParameterType_Integer = 1,
  GlowParameterType_Real = 2,
  GlowParameterType_String = 3,
  GlowParameterType_Boolean = 4,
  GlowParameterType_Trigger = 5,
  GlowParameterType_Enum = 6,
  GlowParameterType_Octets = 7,
};

enum EGlowAccess : int32_t {
  GlowAccess_None = 0,
  GlowAccess_Read = 1,
  GlowAccess_Write = 2,
  GlowAccess_ReadWrite = 3,
};

enum EGlowMatrixType : int32_t {
  GlowMatrixType_OneToN = 0,
  GlowMatrixType_OneToOne = 1,
  GlowMatrixType_NToN = 2,
};

enum EGlowMatrixAddressingMode : int32_t {
  GlowMatrixAddressingMode_Linear = 0,
  GlowMatrixAddressingMode_NonLinear = 1,
};

enum EGlowConnectionOperation : int32_t {
  GlowConnectionOperation_Absolute = 0,
  GlowConnectionOperation_Connect = 1,
  GlowConnectionOperation_Disconnect = 2,
};

enum EGlowConnectionDisposition : int32_t {
  GlowConnectionDisposition_Tally = 0,
  GlowConnectionDisposition_Modified = 1,
  GlowConnectionDisposition_Pending = 2,
  GlowConnectionDisposition_Locked = 3,
};

// What kind of element a qualified command is addressed to.
enum class EGlowElementType { Node, Parameter, Matrix, Function };

// Which fields of a node or parameter hold data, on receipt and for writing.
enum EGlowFieldFlags : uint32_t {
  GlowFieldFlag_Identifier = 0x1,
  GlowFieldFlag_Description = 0x2,
  GlowFieldFlag_Value = 0x4,
  GlowFieldFlag_Minimum = 0x8,
  GlowFieldFlag_Maximum = 0x10,
  GlowFieldFlag_Access = 0x20,
  GlowFieldFlag_Format = 0x40,
  GlowFieldFlag_Factor = 0x80,
  GlowFieldFlag_IsOnline = 0x100,
  GlowFieldFlag_Step = 0x200,
  GlowFieldFlag_Default = 0x400,
  GlowFieldFlag_Type = 0x800,
  GlowFieldFlag_StreamIdentifier = 0x1000,
  GlowFieldFlag_Formula = 0x2000,
  GlowFieldFlag_Enumeration = 0x4000,
  GlowFieldFlag_EnumMap = 0x8000,
  GlowFieldFlag_StreamDescriptor = 0x10000,
  GlowFieldFlag_IsRoot = 0x20000,
  GlowFieldFlag_SchemaIdentifiers = 0x40000,
  GlowFieldFlag_All = 0xFFFFFFFF,
};

inline constexpr int32_t kGlowCommandSubscribe = 30;
inline constexpr int32_t kGlowCommandUnsubscribe = 31;
inline constexpr int32_t kGlowCommandGetDirectory = 32;
inline constexpr int32_t kGlowCommandInvoke = 33;

// GetDirectory's field mask as the standard numbers it (not our field bits).
inline constexpr int32_t kGlowDirFieldMaskAll = -1;
inline constexpr int32_t kGlowDirFieldMaskDefault = 0;

struct SGlowValue {
  EGlowParameterType Type = GlowParameterType_None;
  int64_t Integer = 0;  // Integer and Enum
  double Real = 0;
  std::string String;  // UTF-8
  bool Boolean = false;
  std::vector<uint8_t> Octets;
};

// Minimum and maximum are an INTEGER or a REAL; the type says which.
struct SGlowMinMax {
  EGlowParameterType Type = GlowParameterType_None;
  int64_t Integer = 0;
  double Real = 0;
};

struct SGlowNode {
  std::string Identifier;
  std::string Description;
  bool IsRoot = false;
  bool IsOnline = true;
  std::string SchemaIdentifiers;
};

// How a stream parameter's value sits in a packed stream (an octet string shared by several).
enum EGlowStreamFormat : int32_t {
  GlowStreamFormat_UInt8 = 0,
  GlowStreamFormat_UInt16BE = 2,
  GlowStreamFormat_UInt16LE = 3,
  GlowStreamFormat_UInt32BE = 4,
  GlowStreamFormat_UInt32LE = 5,
  GlowStreamFormat_UInt64BE = 6,
  GlowStreamFormat_UInt64LE = 7,
  GlowStreamFormat_Int8 = 8,
  GlowStreamFormat_Int16BE = 10,
  GlowStreamFormat_Int16LE = 11,
  GlowStreamFormat_Int32BE = 12,
  GlowStreamFormat_Int32LE = 13,
  GlowStreamFormat_Int64BE = 14,
  GlowStreamFormat_Int64LE = 15,
  GlowStreamFormat_Float32BE = 20,
  GlowStreamFormat_Float32LE = 21,
  GlowStreamFormat_Float64BE = 22,
  GlowStreamFormat_Float64LE = 23,
};

struct SGlowStreamDescriptor {
  EGlowStreamFormat Format = GlowStreamFormat_UInt8;
  int32_t Offset = 0;
};

// One entry of a StreamCollection: the value of every parameter with that stream identifier.
struct SGlowStreamEntry {
  int32_t StreamIdentifier = 0;
  SGlowValue Value;
};

struct SGlowParameter {
  std::string Identifier;
  std::string Description;
  SGlowValue Value;
  SGlowMinMax Minimum;
  SGlowMinMax Maximum;
  EGlowAccess Access = GlowAccess_Read;
  std::string Format;
  std::string Enumeration;
  int32_t Factor = 1;
  bool IsOnline = true;
  std::string Formula;
  int32_t Step = 1;
  SGlowValue Default;
  EGlowParameterType Type = GlowParameterType_None;
  int32_t StreamIdentifier = 0;
  SGlowStreamDescriptor StreamDescriptor;
  std::vector<std::pair<std::string, int64_t>> EnumMap;
  std::string SchemaIdentifiers;
};

struct SGlowParametersLocation {
  enum class EKind { None, BasePath, Inline };
  EKind Kind = EKind::None;
  std::vector<int32_t> BasePath;
  int32_t Inline = 0;
};

struct SGlowMatrix {
  std::string Identifier;
  std::string Description;
  EGlowMatrixType Type = GlowMatrixType_OneToN;
  EGlowMatrixAddressingMode AddressingMode = GlowMatrixAddressingMode_Linear;
  int32_t TargetCount = 0;
  int32_t SourceCount = 0;
  int32_t MaximumTotalConnects = 0;
  int32_t MaximumConnectsPerTarget = 0;
  SGlowParametersLocation ParametersLocation;
  int32_t GainParameterNumber = 0;
  // Where the provider keeps the names of targets and sources: one base path per label set.
  std::vector<std::pair<std::vector<int32_t>, std::string>> Labels;
  std::string SchemaIdentifiers;
  // Which contents fields came: bit n for field [n]. A connections-only update has none.
  uint32_t ContentsPresent = 0;
  // Sent only by matrices with non-linear addressing.
  std::vector<int32_t> Targets;
  std::vector<int32_t> Sources;
};

struct SGlowConnection {
  int32_t Target = 0;
  std::vector<int32_t> Sources;
  EGlowConnectionOperation Operation = GlowConnectionOperation_Absolute;
  EGlowConnectionDisposition Disposition = GlowConnectionDisposition_Tally;
};

struct SGlowCommand {
  int32_t Number = kGlowCommandGetDirectory;
  bool HasDirFieldMask = false;
  int32_t DirFieldMask = kGlowDirFieldMaskDefault;
  // Invoke only: the invocation's identifier, echoed in its result, and its arguments.
  bool HasInvocationId = false;
  int32_t InvocationId = 0;
  std::vector<SGlowValue> Arguments;
};

// One argument or result of a function: its type and, optionally, its name.
struct SGlowTupleItemDescription {
  EGlowParameterType Type = GlowParameterType_None;
  std::string Name;

  bool operator==(const SGlowTupleItemDescription&) const = default;
};

// Which fields of a function came or are written. Identifier and description share the bits of
// the other elements.
enum EGlowFunctionFieldFlags : uint32_t {
  GlowFunctionField_Identifier = GlowFieldFlag_Identifier,
  GlowFunctionField_Description = GlowFieldFlag_Description,
  GlowFunctionField_Arguments = 0x4,
  GlowFunctionField_Result = 0x8,
};

struct SGlowFunction {
  std::string Identifier;
  std::string Description;
  std::vector<SGlowTupleItemDescription> Arguments;
  std::vector<SGlowTupleItemDescription> Result;
};

// What a provider answers to an Invoke. A result without the success field counts as success.
struct SGlowInvocationResult {
  int32_t InvocationId = 0;
  bool Success = true;
  std::vector<SGlowValue> Result;
};

}  // namespace quintor
