/*
 * Builds, searches, updates and writes a tree of Ember+ elements that consumer and provider code
 * can both use. Each node owns its children in a map by number and keeps a second map of plain
 * pointers by identifier, so both maps have to change together. Data comes in through the setters
 * or the ReadGlow methods, which copy the fields named by a flag word, and goes out through
 * WriteGlowOutput, which fills a Glow struct and hands it to TGlowOutput with the element's path.
 * For nodes, parameters and functions, fFields records which fields are present and so limits what
 * gets written. The tree itself holds the root node and walks down from it, by numbers or by
 * slash-separated identifiers.
 */
#include "lib/emberplus/GlowTree.h"

#include <algorithm>
#include <limits>

#include "Classes/Exceptions.h"
#include "Classes/NumberText.h"
#include "lib/emberplus/GlowOutput.h"

namespace quintor {

namespace {

// The result has at least one piece, since the text after the last slash is added even when empty.
// "a/b" gives "a" and "b", "a//b" has an empty piece in the middle, and "" gives a single empty
// piece. The path walks below therefore look for a child with an empty identifier in those places;
// they don't skip them.
std::vector<std::string> SplitAtSlashes(const std::string& iText) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    const size_t slash = iText.find('/', start);
    if (slash == std::string::npos) {
      pieces.push_back(iText.substr(start));
      return pieces;
    }
    pieces.push_back(iText.substr(start, slash - start));
    start = slash + 1;
  }
}

// Compares plain ASCII ranges, so the answer doesn't depend on the locale. An empty text counts as
// not starting with a letter, which gives the root node the escaped identifier "_".
bool StartsWithLetterOrUnderscore(const std::string& iText) {
  if (iText.empty()) return false;
  const char c = iText[0];
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TGlowTreeValue

TGlowTreeValue TGlowTreeValue::NewTrigger() {
  TGlowTreeValue value;
  value.ParameterType = GlowParameterType_Trigger;
  return value;
}

// Enum numbers have their own field apart from IntegerValue, so Enum 3 and Integer 3 differ in
// both type and payload and don't compare equal.
TGlowTreeValue TGlowTreeValue::NewEnum(int64_t iValue) {
  TGlowTreeValue value;
  value.ParameterType = GlowParameterType_Enum;
  value.EnumValue = iValue;
  return value;
}

TGlowTreeValue TGlowTreeValue::NewOctets(std::vector<uint8_t> iValue) {
  TGlowTreeValue value;
  value.ParameterType = GlowParameterType_Octets;
  value.OctetsValue = std::move(iValue);
  return value;
}

TGlowTreeValue TGlowTreeValue::FromGlowValue(const SGlowValue& iGlowValue) {
  // Starting from a default value leaves the payload fields of the other types at their defaults.
  // The defaulted operator== compares all fields, not just the one the type selects, so leftovers
  // would make equal values look different.
  TGlowTreeValue value;
  value.ParameterType = iGlowValue.Type;
  switch (iGlowValue.Type) {
    case GlowParameterType_Integer: value.IntegerValue = iGlowValue.Integer; break;
    // SGlowValue carries integers and enum numbers in the same Integer field; the type alone tells
    // them apart. ToGlowValue folds them together again.
    case GlowParameterType_Enum: value.EnumValue = iGlowValue.Integer; break;
    case GlowParameterType_Real: value.RealValue = iGlowValue.Real; break;
    case GlowParameterType_String: value.StringValue = iGlowValue.String; break;
    case GlowParameterType_Boolean: value.BooleanValue = iGlowValue.Boolean; break;
    case GlowParameterType_Octets: value.OctetsValue = iGlowValue.Octets; break;
    case GlowParameterType_None:
    case GlowParameterType_Trigger: break;
  }
  return value;
}

void TGlowTreeValue::ToGlowValue(SGlowValue& oGlowValue) const {
  // The caller's struct may have been used before, so it is reset first; otherwise a payload of an
  // earlier type could stay in it.
  oGlowValue = SGlowValue();
  oGlowValue.Type = ParameterType;
  switch (ParameterType) {
    case GlowParameterType_Integer: oGlowValue.Integer = IntegerValue; break;
    case GlowParameterType_Enum: oGlowValue.Integer = EnumValue; break;
    case GlowParameterType_Real: oGlowValue.Real = RealValue; break;
    case GlowParameterType_String: oGlowValue.String = StringValue; break;
    case GlowParameterType_Boolean: oGlowValue.Boolean = BooleanValue; break;
    case GlowParameterType_Octets: oGlowValue.Octets = OctetsValue; break;
    case GlowParameterType_None:
    case GlowParameterType_Trigger: break;
  }
}

std::string TGlowTreeValue::ToString() const {
  switch (ParameterType) {
    case GlowParameterType_Integer: return IntToText(IntegerValue);
    case GlowParameterType_Real: return FloatToText(RealValue);
    case GlowParameterType_String: return StringValue;
    case GlowParameterType_Boolean: return BooleanValue ? "True" : "False";
    case GlowParameterType_Trigger: return "<Trigger>";
    case GlowParameterType_Enum: return Format("<Enum %d>", EnumValue);
    case GlowParameterType_Octets: {
      static const char kHex[] = "0123456789ABCDEF";
      std::string text = "<Octets";
      // Each byte becomes a space and two digits, high half first: 10 and 255 give "<Octets 0A
      // FF>". Without bytes the text is "<Octets>".
      for (uint8_t b : OctetsValue) {
        text += ' ';
        text += kHex[b >> 4];
        text += kHex[b & 0xF];
      }
      return text + ">";
    }
    case GlowParameterType_None: break;
  }
  // A value of type None shows as empty text, the same as an empty string value, so the text alone
  // can't tell the two apart.
  return "";
}

// ---------------------------------------------------------------------------------------------
// TGlowTreeElement

TGlowTreeElement::TGlowTreeElement(TGlowTree* iTree, const std::string& iIdentifier, std::vector<int32_t> iPath,
                                   TGlowTreeNode* iParent)
    : fTree(iTree),
      fParent(iParent),
      fNumber(iPath.empty() ? 0 : iPath.back()),
      fPath(std::move(iPath)),
      fFields(GlowFieldFlag_Identifier | GlowFieldFlag_IsOnline),
      fIdentifier(iIdentifier),
      fIsOnline(true) {
  // Ember+ identifiers must not begin with a digit or other sign; we keep ours as they are
  // and only write them escaped.
  fEscapedIdentifier = StartsWithLetterOrUnderscore(iIdentifier) ? iIdentifier : "_" + iIdentifier;
  // The test is on the parent's identifier path, not on the parent alone: the root has an empty
  // path, and its children must not begin with a slash. Under the root "a" becomes "a", and its
  // child "b" becomes "a/b". The path is built once, here, from the unescaped identifier.
  if (iParent == nullptr || iParent->IdentifierPath().empty())
    fIdentifierPath = iIdentifier;
  else
    fIdentifierPath = iParent->IdentifierPath() + "/" + iIdentifier;
}

// Keeps the presence bit in step with the stored field. A setter that changes a field without its
// bit would leave the new content out of the output, because nodes and parameters mask what they
// write with fFields.
void TGlowTreeElement::SetField(uint32_t iFlag, bool iPresent) {
  if (iPresent)
    fFields |= iFlag;
  else
    fFields &= ~iFlag;
}

void TGlowTreeElement::SetDescription(const std::string& iText) {
  fDescription = iText;
  // An empty description counts as absent and is no longer written. The text setters of
  // TGlowTreeParameter differ: they mark the field present even when the text is empty.
  SetField(GlowFieldFlag_Description, !iText.empty());
}

// ---------------------------------------------------------------------------------------------
// TGlowTreeNode

template <typename TChild>
TChild* TGlowTreeNode::AddChild(int32_t iNumber, const std::string& iIdentifier) {
  // Number and identifier must both be unique among the siblings, whatever kind of element they
  // are. Both checks come before any change, so a refused child leaves the maps and the numbering
  // as they were.
  if (fChildren.contains(iNumber)) throw Exception(Format("Duplicate number: %d", iNumber));
  if (fChildrenByIdentifier.contains(iIdentifier)) throw Exception(Format("Duplicate identifier: %s", iIdentifier));
  std::vector<int32_t> path = fPath;
  // A child's path is its parent's path plus its own number: number 4 below the node {1, 0} gets
  // {1, 0, 4}. The element takes its Number() from the last entry.
  path.push_back(iNumber);
  auto child = std::make_unique<TChild>(fTree, iIdentifier, std::move(path), this);
  // The plain pointer is taken before ownership moves into fChildren; afterwards child is empty.
  // The same pointer serves the identifier map and the caller, and stays valid until the node is
  // cleared or destroyed.
  TChild* result = child.get();
  fChildren.emplace(iNumber, std::move(child));
  fChildrenByIdentifier.emplace(iIdentifier, result);
  // The counter only moves up. With 0 as the next number, adding a child with number 5 gives
  // max(0, 5) = 5 and so 6 as the next one. At the largest int32_t the counter stays where it is,
  // because adding 1 would overflow a signed integer.
  const int32_t larger = std::max(fNextFreeNumber, iNumber);
  if (larger < std::numeric_limits<int32_t>::max()) fNextFreeNumber = larger + 1;
  return result;
}

TGlowTreeNode* TGlowTreeNode::AddNode(const std::string& iIdentifier) {
  // AddChild takes the number by value, so it can move fNextFreeNumber on while it still works
  // with the old one. Nodes and parameters draw from this one counter, so a node followed by a
  // parameter gets 0 and then 1.
  return AddChild<TGlowTreeNode>(fNextFreeNumber, iIdentifier);
}

TGlowTreeNode* TGlowTreeNode::AddNodeWithNumber(int32_t iNumber, const std::string& iIdentifier) {
  return AddChild<TGlowTreeNode>(iNumber, iIdentifier);
}

TGlowTreeParameter* TGlowTreeNode::AddParameter(const std::string& iIdentifier) {
  return AddChild<TGlowTreeParameter>(fNextFreeNumber, iIdentifier);
}

TGlowTreeParameter* TGlowTreeNode::AddParameterWithNumber(int32_t iNumber, const std::string& iIdentifier) {
  return AddChild<TGlowTreeParameter>(iNumber, iIdentifier);
}

TGlowTreeMatrix* TGlowTreeNode::AddMatrixWithNumber(int32_t iNumber, const std::string& iIdentifier) {
  return AddChild<TGlowTreeMatrix>(iNumber, iIdentifier);
}

TGlowTreeFunction* TGlowTreeNode::AddFunctionWithNumber(int32_t iNumber, const std::string& iIdentifier) {
  return AddChild<TGlowTreeFunction>(iNumber, iIdentifier);
}

// The pointers come in ascending number order, which is the map's order and need not be the order
// of creation. The node still owns the elements, so the list must not be used after Clear().
std::vector<TGlowTreeElement*> TGlowTreeNode::GetChildren() const {
  std::vector<TGlowTreeElement*> children;
  children.reserve(fChildren.size());
  for (const auto& [number, child] : fChildren) children.push_back(child.get());
  return children;
}

void TGlowTreeNode::Clear() {
  // The identifier map goes first because it holds plain pointers into fChildren; this way it
  // doesn't point at freed elements while the children are being destroyed. Pointers that callers
  // got earlier are invalid afterwards, including those to deeper descendants.
  fChildrenByIdentifier.clear();
  fChildren.clear();
}

bool TGlowTreeNode::TryFindElementByNumber(int32_t iNumber, TGlowTreeElement*& oElement) const {
  const auto it = fChildren.find(iNumber);
  // A miss sets oElement to null instead of leaving the caller's old pointer in place.
  oElement = it == fChildren.end() ? nullptr : it->second.get();
  return oElement != nullptr;
}

bool TGlowTreeNode::TryFindElementByIdentifier(const std::string& iIdentifier, TGlowTreeElement*& oElement) const {
  // The key is the identifier given at creation, in its unescaped form: a child added as "1" is
  // found as "1", not as "_1".
  const auto it = fChildrenByIdentifier.find(iIdentifier);
  oElement = it == fChildrenByIdentifier.end() ? nullptr : it->second;
  return oElement != nullptr;
}

void TGlowTreeNode::SetIsRoot(bool iIsRoot) {
  fIsRoot = iIsRoot;
  // The field is marked present for false as well, so an explicit "not root" can be written too.
  SetField(GlowFieldFlag_IsRoot);
}

void TGlowTreeNode::ReadGlowNode(const SGlowNode& iGlowNode, uint32_t iFields) {
  // A changed identifier is taken as it is; the maps and identifier paths keep the old one.
  if (iFields & GlowFieldFlag_Identifier) fIdentifier = iGlowNode.Identifier;
  if (iFields & GlowFieldFlag_Description) fDescription = iGlowNode.Description;
  if (iFields & GlowFieldFlag_IsOnline) fIsOnline = iGlowNode.IsOnline;
  if (iFields & GlowFieldFlag_IsRoot) fIsRoot = iGlowNode.IsRoot;
  // Bits add up over several updates: a message that carries just the description doesn't take
  // away what earlier ones brought. Flags for fields that a node doesn't store are masked out, so
  // fFields doesn't claim them.
  fFields |=
      iFields & (GlowFieldFlag_Identifier | GlowFieldFlag_Description | GlowFieldFlag_IsOnline | GlowFieldFlag_IsRoot);
}

void TGlowTreeNode::WriteGlowOutput(TGlowOutput& ioOutput, uint32_t iFieldMask) const {
  SGlowNode node;
  node.Identifier = fEscapedIdentifier;
  node.Description = fDescription;
  node.IsOnline = fIsOnline;
  node.IsRoot = fIsRoot;
  const uint32_t written =
      GlowFieldFlag_Identifier | GlowFieldFlag_Description | GlowFieldFlag_IsOnline | GlowFieldFlag_IsRoot;
  // A field is written when the element has it, the caller asks for it and this method has filled
  // it in. A newly created node has just the identifier and online bits, so even a full mask
  // writes no more than these two.
  ioOutput.WriteQualifiedNode(node, fFields & iFieldMask & written, fPath);
}

// ---------------------------------------------------------------------------------------------
// TGlowTreeParameter

void TGlowTreeParameter::SetValue(const TGlowTreeValue& iValue) {
  fValue = iValue;
  SetField(GlowFieldFlag_Value);
  // Setting a value also declares its type, so both the value and the type field become present.
  // This comes after the assignment because SetParameterType writes into fValue as well.
  SetParameterType(iValue.ParameterType);
}

void TGlowTreeParameter::SetDefaultValue(const TGlowTreeValue& iValue) {
  // The default value has its own type and leaves the parameter's declared type alone.
  fDefaultValue = iValue;
  SetField(GlowFieldFlag_Default);
}

void TGlowTreeParameter::SetMinimum(const SGlowMinMax& iValue) {
  fMinimum = iValue;
  SetField(GlowFieldFlag_Minimum);
}

void TGlowTreeParameter::SetMaximum(const SGlowMinMax& iValue) {
  fMaximum = iValue;
  SetField(GlowFieldFlag_Maximum);
}

void TGlowTreeParameter::SetAccess(EGlowAccess iValue) {
  fAccess = iValue;
  SetField(GlowFieldFlag_Access);
}

void TGlowTreeParameter::SetFormat(const std::string& iValue) {
  fFormat = iValue;
  SetField(GlowFieldFlag_Format);
}

void TGlowTreeParameter::SetFactor(int32_t iValue) {
  fFactor = iValue;
  SetField(GlowFieldFlag_Factor);
}

void TGlowTreeParameter::SetStep(int32_t iValue) {
  fStep = iValue;
  SetField(GlowFieldFlag_Step);
}

// Changes the type tag but not the payload fields, and doesn't mark a value as present. A
// parameter that has a type but no value therefore writes the type alone. A later SetValue
// replaces the type with that of its value.
void TGlowTreeParameter::SetParameterType(EGlowParameterType iValue) {
  // The written type is the value's, so both follow.
  fValue.ParameterType = iValue;
  fParameterType = iValue;
  SetField(GlowFieldFlag_Type);
}

void TGlowTreeParameter::SetFormula(const std::string& iValue) {
  fFormula = iValue;
  SetField(GlowFieldFlag_Formula);
}

void TGlowTreeParameter::SetEnumeration(const std::string& iValue) {
  fEnumeration = iValue;
  SetField(GlowFieldFlag_Enumeration);
}

// The value comes first because an update that carries only a value sets fValue and leaves
// fParameterType untouched. The type is then still known here, while ParameterType() may return
// None.
EGlowParameterType TGlowTreeParameter::GetEffectiveParameterType() const {
  if (fFields & GlowFieldFlag_Value) return fValue.ParameterType;
  if (fFields & GlowFieldFlag_Type) return fParameterType;
  return GlowParameterType_None;
}

int32_t TGlowTreeParameter::GetEffectiveFactor() const { return (fFields & GlowFieldFlag_Factor) ? fFactor : 1; }

// Copies just the fields flagged in iFields; the others keep what earlier messages or setters put
// there. The struct's members for unflagged fields are not looked at.
void TGlowTreeParameter::ReadGlowParameter(const SGlowParameter& iGlowParameter, uint32_t iFields) {
  const auto& p = iGlowParameter;
  if (iFields & GlowFieldFlag_Identifier) fIdentifier = p.Identifier;
  if (iFields & GlowFieldFlag_Description) fDescription = p.Description;
  if (iFields & GlowFieldFlag_Value) fValue = TGlowTreeValue::FromGlowValue(p.Value);
  if (iFields & GlowFieldFlag_Minimum) fMinimum = p.Minimum;
  if (iFields & GlowFieldFlag_Maximum) fMaximum = p.Maximum;
  if (iFields & GlowFieldFlag_Access) fAccess = p.Access;
  if (iFields & GlowFieldFlag_Format) fFormat = p.Format;
  if (iFields & GlowFieldFlag_Factor) fFactor = p.Factor;
  if (iFields & GlowFieldFlag_IsOnline) fIsOnline = p.IsOnline;
  if (iFields & GlowFieldFlag_Step) fStep = p.Step;
  if (iFields & GlowFieldFlag_Default) fDefaultValue = TGlowTreeValue::FromGlowValue(p.Default);
  if (iFields & GlowFieldFlag_Type) fParameterType = p.Type;
  if (iFields & GlowFieldFlag_Formula) fFormula = p.Formula;
  if (iFields & GlowFieldFlag_Enumeration) fEnumeration = p.Enumeration;
  if (iFields & GlowFieldFlag_EnumMap) fEnumMap = p.EnumMap;
  // The presence bit of this field, not its number, is what IsStream() tests, so 0 is a usable
  // stream identifier.
  if (iFields & GlowFieldFlag_StreamIdentifier) fStreamIdentifier = p.StreamIdentifier;
  if (iFields & GlowFieldFlag_StreamDescriptor) fStreamDescriptor = p.StreamDescriptor;
  const uint32_t kept = GlowFieldFlag_Identifier | GlowFieldFlag_Description | GlowFieldFlag_Value |
                        GlowFieldFlag_Minimum | GlowFieldFlag_Maximum | GlowFieldFlag_Access | GlowFieldFlag_Format |
                        GlowFieldFlag_Factor | GlowFieldFlag_IsOnline | GlowFieldFlag_Step | GlowFieldFlag_Default |
                        GlowFieldFlag_Type | GlowFieldFlag_Formula | GlowFieldFlag_Enumeration | GlowFieldFlag_EnumMap |
                        GlowFieldFlag_StreamIdentifier | GlowFieldFlag_StreamDescriptor;
  // The bits must be merged before the value is looked at below: when type or enumeration arrive
  // in the same message as the value, the checks already have to see them.
  fFields |= iFields & kept;
  // Later updates carry the value alone: what the parameter was declared as still decides its
  // meaning (a trigger stays a trigger, an enumerated integer an index).
  if (iFields & GlowFieldFlag_Value) {
    // Whatever payload came with the value is dropped here, since a trigger carries none.
    if ((fFields & GlowFieldFlag_Type) && fParameterType == GlowParameterType_Trigger) {
      fValue = TGlowTreeValue::NewTrigger();
    } else if ((fFields & (GlowFieldFlag_Enumeration | GlowFieldFlag_EnumMap)) &&
               fValue.ParameterType == GlowParameterType_Integer) {
      // With an enumeration or enum map known, an incoming Integer 2 is stored as Enum 2 and shows
      // as "<Enum 2>". Values of other types stay as they came. An enumeration with an empty text
      // counts too, because the test is on the presence bit.
      fValue = TGlowTreeValue::NewEnum(fValue.IntegerValue);
    }
  }
}

void TGlowTreeParameter::WriteGlowOutput(TGlowOutput& ioOutput, uint32_t iFieldMask) const {
  SGlowParameter parameter;
  parameter.Identifier = fEscapedIdentifier;
  parameter.Description = fDescription;
  fValue.ToGlowValue(parameter.Value);
  parameter.Minimum = fMinimum;
  parameter.Maximum = fMaximum;
  parameter.Access = fAccess;
  parameter.Format = fFormat;
  parameter.Factor = fFactor;
  parameter.Step = fStep;
  parameter.IsOnline = fIsOnline;
  fDefaultValue.ToGlowValue(parameter.Default);
  // The type is taken from the value, which SetParameterType keeps equal to fParameterType for
  // parameters built through the setters.
  parameter.Type = fValue.ParameterType;
  parameter.Formula = fFormula;
  parameter.Enumeration = fEnumeration;
  // The enum map and the two stream fields are missing on purpose from this mask:
  // ReadGlowParameter may have set their bits, but the struct above isn't filled with them, so
  // writing them would send default contents.
  const uint32_t written = GlowFieldFlag_Identifier | GlowFieldFlag_Description | GlowFieldFlag_Value |
                           GlowFieldFlag_Minimum | GlowFieldFlag_Maximum | GlowFieldFlag_Access | GlowFieldFlag_Format |
                           GlowFieldFlag_Factor | GlowFieldFlag_IsOnline | GlowFieldFlag_Step | GlowFieldFlag_Default |
                           GlowFieldFlag_Type | GlowFieldFlag_Formula | GlowFieldFlag_Enumeration;
  ioOutput.WriteQualifiedParameter(parameter, fFields & iFieldMask & written, fPath);
}

// ---------------------------------------------------------------------------------------------
// TGlowTreeMatrix

void TGlowTreeMatrix::ReadGlowMatrix(const SGlowMatrix& iGlowMatrix) {
  // Only what came: an update that carries connections alone keeps type and counts.
  const auto has = [&](int iField) { return (iGlowMatrix.ContentsPresent & (uint32_t{1} << iField)) != 0; };
  // The number passed to has() is a bit position in ContentsPresent. A value of 0x30 has bits 4
  // and 5 set, so both counts are taken and everything else stays. Unlike the other read methods
  // this one doesn't touch fFields.
  if (has(1)) fDescription = iGlowMatrix.Description;
  if (has(2)) fMatrixType = iGlowMatrix.Type;
  if (has(3)) fAddressingMode = iGlowMatrix.AddressingMode;
  if (has(4)) fTargetCount = iGlowMatrix.TargetCount;
  if (has(5)) fSourceCount = iGlowMatrix.SourceCount;
  if (has(6)) fMaximumTotalConnects = iGlowMatrix.MaximumTotalConnects;
  if (has(7)) fMaximumConnectsPerTarget = iGlowMatrix.MaximumConnectsPerTarget;
  if (has(8)) fParametersLocation = iGlowMatrix.ParametersLocation;
  if (has(10)) fLabels = iGlowMatrix.Labels;
}

bool TGlowTreeMatrix::ReadGlowConnection(const SGlowConnection& iGlowConnection) {
  // A pending crosspoint is asked for but not made yet; the provider reports it again once it is.
  if (iGlowConnection.Disposition == GlowConnectionDisposition_Pending) return false;
  // Creates an empty list for a target seen for the first time, even if the operation then adds
  // nothing, so GetTargets() reports it from now on. A pending connection has returned before this
  // point and leaves no entry.
  auto& sources = fConnections[iGlowConnection.Target];
  switch (iGlowConnection.Operation) {
    // The received list replaces the old one as it is, so an empty list clears the target. The
    // other two operations change the stored list: {1, 4} with a connect of {4, 2} becomes {1, 4,
    // 2}, and a disconnect of {4} then leaves {1, 2}. Disconnecting a source that isn't there
    // changes nothing.
    case GlowConnectionOperation_Absolute: sources = iGlowConnection.Sources; break;
    case GlowConnectionOperation_Connect:
      for (int32_t source : iGlowConnection.Sources)
        if (std::find(sources.begin(), sources.end(), source) == sources.end()) sources.push_back(source);
      break;
    case GlowConnectionOperation_Disconnect:
      for (int32_t source : iGlowConnection.Sources) std::erase(sources, source);
      break;
  }
  // The lists before and after are not compared, so true also comes back when the sources ended up
  // the same.
  return true;
}

std::vector<int32_t> TGlowTreeMatrix::GetTargets() const {
  std::vector<int32_t> targets;
  targets.reserve(fConnections.size());
  // The map's key order makes the result ascending. Targets whose last source was disconnected are
  // still in it, with an empty source list.
  for (const auto& [target, sources] : fConnections) targets.push_back(target);
  return targets;
}

std::vector<int32_t> TGlowTreeMatrix::GetSourcesOfTarget(int32_t iTarget) const {
  // Uses find rather than operator[], which would add the target to the map and isn't allowed in a
  // const method.
  const auto it = fConnections.find(iTarget);
  if (it == fConnections.end()) return {};
  // Sorting works on a copy; the stored list keeps the order in which the sources arrived.
  std::vector<int32_t> sources = it->second;
  std::sort(sources.begin(), sources.end());
  return sources;
}

void TGlowTreeMatrix::WriteGlowOutput(TGlowOutput& ioOutput, uint32_t iFieldMask) const {
  // Nothing serves matrices yet; writing the contents keeps the element complete for tests.
  SGlowMatrix matrix;
  if (iFieldMask & GlowFieldFlag_Identifier) matrix.Identifier = fEscapedIdentifier;
  if (iFieldMask & GlowFieldFlag_Description) matrix.Description = fDescription;
  // From here on the contents are filled in whatever iFieldMask says, and fFields plays no part.
  // Labels and connections are not copied into the struct.
  matrix.Type = fMatrixType;
  matrix.AddressingMode = fAddressingMode;
  matrix.TargetCount = fTargetCount;
  matrix.SourceCount = fSourceCount;
  matrix.MaximumTotalConnects = fMaximumTotalConnects;
  matrix.MaximumConnectsPerTarget = fMaximumConnectsPerTarget;
  matrix.ParametersLocation = fParametersLocation;
  ioOutput.WriteQualifiedMatrix(matrix, fPath);
}

// ---------------------------------------------------------------------------------------------
// TGlowTreeFunction

void TGlowTreeFunction::ReadGlowFunction(const SGlowFunction& iGlowFunction, uint32_t iFields) {
  if (iFields & GlowFunctionField_Identifier) fIdentifier = iGlowFunction.Identifier;
  if (iFields & GlowFunctionField_Description) fDescription = iGlowFunction.Description;
  if (iFields & GlowFunctionField_Arguments) fArguments = iGlowFunction.Arguments;
  if (iFields & GlowFunctionField_Result) fResult = iGlowFunction.Result;
  // The bits merged here are the function's own flags. HasArguments() tests the arguments bit, so
  // a received but empty argument list still counts as present.
  fFields |= iFields & (GlowFunctionField_Identifier | GlowFunctionField_Description | GlowFunctionField_Arguments |
                        GlowFunctionField_Result);
}

void TGlowTreeFunction::WriteGlowOutput(TGlowOutput& ioOutput, uint32_t iFieldMask) const {
  SGlowFunction function;
  function.Identifier = fEscapedIdentifier;
  function.Description = fDescription;
  function.Arguments = fArguments;
  function.Result = fResult;
  // The mask passed in has to use the function flags too, because it is combined with the bits
  // that ReadGlowFunction merged.
  ioOutput.WriteQualifiedFunction(function, fFields & iFieldMask, fPath);
}

// ---------------------------------------------------------------------------------------------
// TGlowTree

TGlowTree::TGlowTree() : fRootNode(std::make_unique<TGlowTreeNode>(this, "", std::vector<int32_t>{}, nullptr)) {}

// Once a piece is missing, the new node has no children, so the rest of the path is created as
// well. The "not a node" exception can thus come only while walking existing elements, before
// anything was added. New nodes take the next free number of their parent.
TGlowTreeNode* TGlowTree::FindOrCreateNode(const std::string& iIdentifierPath) {
  TGlowTreeNode* node = fRootNode.get();
  for (const auto& piece : SplitAtSlashes(iIdentifierPath)) {
    TGlowTreeElement* child;
    if (!node->TryFindElementByIdentifier(piece, child)) {
      node = node->AddNode(piece);
      continue;
    }
    node = dynamic_cast<TGlowTreeNode*>(child);
    // The message uses child because node is already null here. Parameters, matrices and functions
    // can't have children, so the walk can't go on through them.
    if (node == nullptr) throw Exception(Format("Element \"%s\" exists but is not a node", child->IdentifierPath()));
  }
  return node;
}

TGlowTreeParameter* TGlowTree::FindOrCreateParameter(const std::string& iIdentifierPath) {
  // Splits at the last slash: "a/b/gain" gives the node path "a/b" and the name "gain". Without a
  // slash the parameter sits directly below the root; FindOrCreateNode isn't called then, since it
  // would take an empty path as a child with an empty name.
  const size_t slash = iIdentifierPath.rfind('/');
  TGlowTreeNode* node =
      slash == std::string::npos ? fRootNode.get() : FindOrCreateNode(iIdentifierPath.substr(0, slash));
  const std::string name = slash == std::string::npos ? iIdentifierPath : iIdentifierPath.substr(slash + 1);
  TGlowTreeElement* child;
  if (!node->TryFindElementByIdentifier(name, child)) return node->AddParameter(name);
  auto* parameter = dynamic_cast<TGlowTreeParameter*>(child);
  // An element of another kind under this name is refused and not replaced, as siblings share one
  // set of identifiers.
  if (parameter == nullptr)
    throw Exception(Format("Element \"%s\" exists but is not a parameter", child->IdentifierPath()));
  return parameter;
}

bool TGlowTree::TryFindElementByPath(std::span<const int32_t> iPath, TGlowTreeElement*& oElement) const {
  TGlowTreeElement* element = fRootNode.get();
  for (int32_t number : iPath) {
    auto* node = dynamic_cast<TGlowTreeNode*>(element);
    // element is both the current position and the output of the lookup; node was taken from it
    // just before, so overwriting it is fine. For {1, 0} the walk goes to the root's child 1 and
    // then to that node's child 0. A path that leads on below a parameter fails, because the cast
    // gives null.
    if (node == nullptr || !node->TryFindElementByNumber(number, element)) {
      oElement = nullptr;
      return false;
    }
  }
  oElement = element;
  return true;
}

bool TGlowTree::TryFindElementByIdentifierPath(const std::string& iIdentifierPath, TGlowTreeElement*& oElement) const {
  TGlowTreeElement* element = fRootNode.get();
  // Since the text is cut at each slash, a child whose own identifier contains one can't be
  // reached this way, only by number or directly through its node. Unlike in the numeric search,
  // an empty path still makes one lookup and doesn't return the root.
  for (const auto& piece : SplitAtSlashes(iIdentifierPath)) {
    auto* node = dynamic_cast<TGlowTreeNode*>(element);
    if (node == nullptr || !node->TryFindElementByIdentifier(piece, element)) {
      oElement = nullptr;
      return false;
    }
  }
  oElement = element;
  return true;
}

}  // namespace quintor
