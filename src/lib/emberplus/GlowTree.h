#pragma once

// The in-memory Ember+ element tree shared by consumer and provider: nodes, parameters and
// matrices, addressed by numeric path and by identifier path.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lib/emberplus/Glow.h"

namespace quintor {

class TGlowOutput;
class TGlowTree;
class TGlowTreeNode;
class TGlowTreeParameter;
class TGlowTreeMatrix;
class TGlowTreeFunction;

// One Ember+ value; ParameterType says which field holds it.
struct TGlowTreeValue {
  EGlowParameterType ParameterType = GlowParameterType_None;
  int64_t IntegerValue = 0;
  double RealValue = 0;
  std::string StringValue;
  bool BooleanValue = false;
  int64_t EnumValue = 0;
  std::vector<uint8_t> OctetsValue;

  TGlowTreeValue() = default;
  TGlowTreeValue(int iValue) : TGlowTreeValue(static_cast<int64_t>(iValue)) {}
  TGlowTreeValue(int64_t iValue) : ParameterType(GlowParameterType_Integer), IntegerValue(iValue) {}
  TGlowTreeValue(double iValue) : ParameterType(GlowParameterType_Real), RealValue(iValue) {}
  TGlowTreeValue(std::string iValue) : ParameterType(GlowParameterType_String), StringValue(std::move(iValue)) {}
  TGlowTreeValue(const char* iValue) : TGlowTreeValue(std::string(iValue)) {}
  TGlowTreeValue(bool iValue) : ParameterType(GlowParameterType_Boolean), BooleanValue(iValue) {}

  static TGlowTreeValue NewNone() { return {}; }
  static TGlowTreeValue NewInteger(int64_t iValue) { return TGlowTreeValue(iValue); }
  static TGlowTreeValue NewReal(double iValue) { return TGlowTreeValue(iValue); }
  static TGlowTreeValue NewString(std::string iValue) { return TGlowTreeValue(std::move(iValue)); }
  static TGlowTreeValue NewBoolean(bool iValue) { return TGlowTreeValue(iValue); }
  static TGlowTreeValue NewTrigger();
  static TGlowTreeValue NewEnum(int64_t iValue);
  static TGlowTreeValue NewOctets(std::vector<uint8_t> iValue);

  static TGlowTreeValue FromGlowValue(const SGlowValue& iGlowValue);
  void ToGlowValue(SGlowValue& oGlowValue) const;
  // Display text: "True", "<Trigger>", "<Enum 3>", "<Octets 0A FF>", ...
  std::string ToString() const;

  bool operator==(const TGlowTreeValue&) const = default;
};

class TGlowTreeElement {
 public:
  TGlowTreeElement(TGlowTree* iTree, const std::string& iIdentifier, std::vector<int32_t> iPath,
                   TGlowTreeNode* iParent);
  virtual ~TGlowTreeElement() = default;
  TGlowTreeElement(const TGlowTreeElement&) = delete;
  TGlowTreeElement& operator=(const TGlowTreeElement&) = delete;

  TGlowTree* Tree() const { return fTree; }
  TGlowTreeNode* Parent() const { return fParent; }
  int32_t Number() const { return fNumber; }
  const std::vector<int32_t>& Path() const { return fPath; }
  uint32_t Fields() const { return fFields; }
  const std::string& Identifier() const { return fIdentifier; }
  const std::string& EscapedIdentifier() const { return fEscapedIdentifier; }
  const std::string& IdentifierPath() const { return fIdentifierPath; }
  const std::string& Description() const { return fDescription; }
  bool IsOnline() const { return fIsOnline; }

  void SetDescription(const std::string& iText);
  void SetIsOnline(bool iValue) {
    fIsOnline = iValue;
    SetField(GlowFieldFlag_IsOnline);
  }
  // Writes the element in its qualified form with the fields it holds AND iFieldMask.
  virtual void WriteGlowOutput(TGlowOutput& ioOutput, uint32_t iFieldMask) const = 0;

 protected:
  void SetField(uint32_t iFlag, bool iPresent = true);

  TGlowTree* fTree;
  TGlowTreeNode* fParent;
  int32_t fNumber;
  std::vector<int32_t> fPath;
  uint32_t fFields;
  std::string fIdentifier;
  bool fIsOnline;
  std::string fDescription;
  std::string fEscapedIdentifier;
  std::string fIdentifierPath;
};

class TGlowTreeNode : public TGlowTreeElement {
 public:
  using TGlowTreeElement::TGlowTreeElement;

  bool IsRoot() const { return fIsRoot; }
  const std::map<int32_t, std::unique_ptr<TGlowTreeElement>>& Children() const { return fChildren; }

  // Children created here take the next free number: 0, 1, 2 ... in creation order.
  TGlowTreeNode* AddNode(const std::string& iIdentifier);
  TGlowTreeNode* AddNodeWithNumber(int32_t iNumber, const std::string& iIdentifier);
  TGlowTreeParameter* AddParameter(const std::string& iIdentifier);
  TGlowTreeParameter* AddParameterWithNumber(int32_t iNumber, const std::string& iIdentifier);
  TGlowTreeMatrix* AddMatrixWithNumber(int32_t iNumber, const std::string& iIdentifier);
  TGlowTreeFunction* AddFunctionWithNumber(int32_t iNumber, const std::string& iIdentifier);
  std::vector<TGlowTreeElement*> GetChildren() const;
  // Frees every child; numbering goes on where it was.
  void Clear();
  bool TryFindElementByNumber(int32_t iNumber, TGlowTreeElement*& oElement) const;
  bool TryFindElementByIdentifier(const std::string& iIdentifier, TGlowTreeElement*& oElement) const;
  void SetIsRoot(bool iIsRoot);
  // Whether a consumer has asked for this node's directory (an offline node is asked for once
  // it comes online).
  bool DirectoryRequested() const { return fDirectoryRequested; }
  void SetDirectoryRequested(bool iValue) { fDirectoryRequested = iValue; }
  void ReadGlowNode(const SGlowNode& iGlowNode, uint32_t iFields);
  void WriteGlowOutput(TGlowOutput& ioOutput, uint32_t iFieldMask) const override;

 private:
  template <typename TChild>
  TChild* AddChild(int32_t iNumber, const std::string& iIdentifier);

  bool fIsRoot = false;
  bool fDirectoryRequested = false;
  std::map<int32_t, std::unique_ptr<TGlowTreeElement>> fChildren;
  std::map<std::string, TGlowTreeElement*> fChildrenByIdentifier;
  int32_t fNextFreeNumber = 0;
};

class TGlowTreeParameter : public TGlowTreeElement {
 public:
  using TGlowTreeElement::TGlowTreeElement;

  const TGlowTreeValue& Value() const { return fValue; }
  const TGlowTreeValue& DefaultValue() const { return fDefaultValue; }
  const SGlowMinMax& Minimum() const { return fMinimum; }
  const SGlowMinMax& Maximum() const { return fMaximum; }
  EGlowAccess Access() const { return fAccess; }
  const std::string& Format() const { return fFormat; }
  int32_t Factor() const { return fFactor; }
  int32_t Step() const { return fStep; }
  EGlowParameterType ParameterType() const { return fParameterType; }
  const std::string& Formula() const { return fFormula; }
  const std::string& Enumeration() const { return fEnumeration; }
  const std::vector<std::pair<std::string, int64_t>>& EnumMap() const { return fEnumMap; }
  // A stream parameter's values come in stream collections under this identifier.
  bool IsStream() const { return (fFields & GlowFieldFlag_StreamIdentifier) != 0; }
  int32_t StreamIdentifier() const { return fStreamIdentifier; }
  // Where the value sits in a packed stream; only with GlowFieldFlag_StreamDescriptor.
  const SGlowStreamDescriptor& StreamDescriptor() const { return fStreamDescriptor; }
  EGlowParameterType EffectiveParameterType() const { return GetEffectiveParameterType(); }
  int32_t EffectiveFactor() const { return GetEffectiveFactor(); }

  void SetValue(const TGlowTreeValue& iValue);
  void SetDefaultValue(const TGlowTreeValue& iValue);
  void SetMinimum(const SGlowMinMax& iValue);
  void SetMaximum(const SGlowMinMax& iValue);
  void SetAccess(EGlowAccess iValue);
  void SetFormat(const std::string& iValue);
  void SetFactor(int32_t iValue);
  void SetStep(int32_t iValue);
  void SetParameterType(EGlowParameterType iValue);
  void SetFormula(const std::string& iValue);
  void SetEnumeration(const std::string& iValue);

  // The value's type when a value is known, else the type field, else none.
  EGlowParameterType GetEffectiveParameterType() const;
  // The factor field, else 1.
  int32_t GetEffectiveFactor() const;
  void ReadGlowParameter(const SGlowParameter& iGlowParameter, uint32_t iFields);
  void WriteGlowOutput(TGlowOutput& ioOutput, uint32_t iFieldMask) const override;

 private:
  TGlowTreeValue fValue;
  SGlowMinMax fMinimum;
  SGlowMinMax fMaximum;
  EGlowAccess fAccess = GlowAccess_Read;
  std::string fFormat;
  int32_t fFactor = 1;
  int32_t fStep = 1;
  TGlowTreeValue fDefaultValue;
  EGlowParameterType fParameterType = GlowParameterType_None;
  std::string fFormula;
  std::string fEnumeration;
  std::vector<std::pair<std::string, int64_t>> fEnumMap;
  int32_t fStreamIdentifier = 0;
  SGlowStreamDescriptor fStreamDescriptor;
};

class TGlowTreeMatrix : public TGlowTreeElement {
 public:
  using TGlowTreeElement::TGlowTreeElement;

  EGlowMatrixType MatrixType() const { return fMatrixType; }
  EGlowMatrixAddressingMode AddressingMode() const { return fAddressingMode; }
  int32_t TargetCount() const { return fTargetCount; }
  int32_t SourceCount() const { return fSourceCount; }
  int32_t MaximumTotalConnects() const { return fMaximumTotalConnects; }
  int32_t MaximumConnectsPerTarget() const { return fMaximumConnectsPerTarget; }
  const SGlowParametersLocation& ParametersLocation() const { return fParametersLocation; }

  const std::vector<std::pair<std::vector<int32_t>, std::string>>& Labels() const { return fLabels; }

  // Takes the contents fields that came, and only those.
  void ReadGlowMatrix(const SGlowMatrix& iGlowMatrix);
  // False when the connection changed nothing we report (a pending one is not made yet).
  bool ReadGlowConnection(const SGlowConnection& iGlowConnection);
  // Every target ever mentioned, ascending.
  std::vector<int32_t> GetTargets() const;
  // The target's sources, ascending; empty for a target never mentioned.
  std::vector<int32_t> GetSourcesOfTarget(int32_t iTarget) const;
  void WriteGlowOutput(TGlowOutput& ioOutput, uint32_t iFieldMask) const override;

 private:
  EGlowMatrixType fMatrixType = GlowMatrixType_OneToN;
  EGlowMatrixAddressingMode fAddressingMode = GlowMatrixAddressingMode_Linear;
  int32_t fTargetCount = 0;
  int32_t fSourceCount = 0;
  int32_t fMaximumTotalConnects = 0;
  int32_t fMaximumConnectsPerTarget = 0;
  SGlowParametersLocation fParametersLocation;
  std::vector<std::pair<std::vector<int32_t>, std::string>> fLabels;
  std::map<int32_t, std::vector<int32_t>> fConnections;
};

// A function a provider offers: its argument and result descriptions, as far as they came.
class TGlowTreeFunction : public TGlowTreeElement {
 public:
  using TGlowTreeElement::TGlowTreeElement;

  bool HasArguments() const { return (fFields & GlowFunctionField_Arguments) != 0; }
  const std::vector<SGlowTupleItemDescription>& Arguments() const { return fArguments; }
  const std::vector<SGlowTupleItemDescription>& Result() const { return fResult; }

  // iFields holds EGlowFunctionFieldFlags.
  void ReadGlowFunction(const SGlowFunction& iGlowFunction, uint32_t iFields);
  void WriteGlowOutput(TGlowOutput& ioOutput, uint32_t iFieldMask) const override;

 private:
  std::vector<SGlowTupleItemDescription> fArguments;
  std::vector<SGlowTupleItemDescription> fResult;
};

class TGlowTree {
 public:
  TGlowTree();
  TGlowTree(const TGlowTree&) = delete;
  TGlowTree& operator=(const TGlowTree&) = delete;

  TGlowTreeNode* RootNode() const { return fRootNode.get(); }

  // Walks "a/b/c" from the root, creating missing nodes.
  TGlowTreeNode* FindOrCreateNode(const std::string& iIdentifierPath);
  // The parameter at "a/b/name", creating it and its missing nodes.
  TGlowTreeParameter* FindOrCreateParameter(const std::string& iIdentifierPath);
  // The empty path finds the root.
  bool TryFindElementByPath(std::span<const int32_t> iPath, TGlowTreeElement*& oElement) const;
  bool TryFindElementByIdentifierPath(const std::string& iIdentifierPath, TGlowTreeElement*& oElement) const;

 private:
  std::unique_ptr<TGlowTreeNode> fRootNode;
};

}  // namespace quintor
