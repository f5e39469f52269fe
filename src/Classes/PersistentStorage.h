#pragma once

// The configuration tree: reference-counted nodes (null, number, string, Boolean, array,
// object) and their JSON text form. Nodes carry no locks: one thread builds or reads a tree
// at a time; trees handed to another thread are not modified afterwards.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Classes/Exceptions.h"

namespace quintor {

enum TPersistentType : uint8_t { ptNull, ptNumber, ptString, ptBoolean, ptDateTime, ptArray, ptObject };

class TPersistentStorage;
class TPersistentNull;
class TPersistentNumber;
class TPersistentString;
class TPersistentBoolean;
class TPersistentArray;
class TPersistentObject;

using IPersistentStorage = std::shared_ptr<TPersistentStorage>;
using IPersistentNull = std::shared_ptr<TPersistentNull>;
using IPersistentNumber = std::shared_ptr<TPersistentNumber>;
using IPersistentString = std::shared_ptr<TPersistentString>;
using IPersistentBoolean = std::shared_ptr<TPersistentBoolean>;
using IPersistentArray = std::shared_ptr<TPersistentArray>;
using IPersistentObject = std::shared_ptr<TPersistentObject>;

class TPersistentStorage : public std::enable_shared_from_this<TPersistentStorage> {
 public:
  virtual ~TPersistentStorage() = default;
  virtual TPersistentType GetType() const = 0;

  // The node under the named interface; "Interface not supported" on a node of another kind.
  IPersistentNull AsNull();
  IPersistentNumber AsNumber();
  IPersistentString AsString();
  IPersistentBoolean AsBoolean();
  IPersistentArray AsArray();
  IPersistentObject AsObject();

  // Scalars copy their value; arrays and objects are shallow copies sharing the children.
  virtual IPersistentStorage Clone() const = 0;
  virtual bool Equals(const IPersistentStorage& iOther) const = 0;
  std::string AsJSon(bool iIndent = false, bool iEscape = true) const;
  // The same text, appended to ioOut.
  void AppendJSon(std::string& ioOut, bool iIndent = false, bool iEscape = true) const;
  // Writes the indented, escaped (pure ASCII) text; raises EFileError when that fails.
  void Save(const std::string& iFilename) const;
};

class TPersistentNull : public TPersistentStorage {
 public:
  TPersistentType GetType() const override { return ptNull; }
  IPersistentStorage Clone() const override;
  bool Equals(const IPersistentStorage& iOther) const override;
};

class TPersistentNumber : public TPersistentStorage {
 public:
  explicit TPersistentNumber(double iValue = 0) : fValue(iValue) {}
  TPersistentType GetType() const override { return ptNumber; }
  IPersistentStorage Clone() const override;
  bool Equals(const IPersistentStorage& iOther) const override;
  double GetValue() const { return fValue; }
  void SetValue(double iValue) { fValue = iValue; }
  // Rounded to the nearest integer, halves to the even neighbour.
  int64_t GetIntValue() const;

 private:
  double fValue;
};

class TPersistentString : public TPersistentStorage {
 public:
  explicit TPersistentString(std::string iValue = {}) : fValue(std::move(iValue)) {}
  TPersistentType GetType() const override { return ptString; }
  IPersistentStorage Clone() const override;
  bool Equals(const IPersistentStorage& iOther) const override;
  const std::string& GetValue() const { return fValue; }
  void SetValue(std::string iValue) { fValue = std::move(iValue); }

 private:
  std::string fValue;
};

class TPersistentBoolean : public TPersistentStorage {
 public:
  explicit TPersistentBoolean(bool iValue = false) : fValue(iValue) {}
  TPersistentType GetType() const override { return ptBoolean; }
  IPersistentStorage Clone() const override;
  bool Equals(const IPersistentStorage& iOther) const override;
  bool GetValue() const { return fValue; }
  void SetValue(bool iValue) { fValue = iValue; }

 private:
  bool fValue;
};

class TPersistentArray : public TPersistentStorage {
 public:
  TPersistentType GetType() const override { return ptArray; }
  IPersistentStorage Clone() const override;
  bool Equals(const IPersistentStorage& iOther) const override;

  int GetCount() const { return static_cast<int>(fItems.size()); }
  // Raises for an index outside 0..count-1.
  const IPersistentStorage& GetItem(int iIndex) const;
  void Add(IPersistentStorage iItem);
  IPersistentNumber AddNumber(double iValue);
  IPersistentString AddString(const std::string& iValue);
  IPersistentBoolean AddBoolean(bool iValue);
  IPersistentObject AddObject();
  void Delete(int iIndex);
  void Clear() { fItems.clear(); }

  // Range-for over the items stands in for the enumerator.
  auto begin() const { return fItems.begin(); }
  auto end() const { return fItems.end(); }

 private:
  std::vector<IPersistentStorage> fItems;
};

class TPersistentObject : public TPersistentStorage {
 public:
  using TMember = std::pair<std::string, IPersistentStorage>;

  TPersistentType GetType() const override { return ptObject; }
  IPersistentStorage Clone() const override;
  bool Equals(const IPersistentStorage& iOther) const override;

  int GetCount() const { return static_cast<int>(fMembers.size()); }
  void GetNames(std::vector<std::string>& oNames) const;
  // "No such item: %s" when absent.
  IPersistentStorage GetValue(const std::string& iName) const;
  IPersistentArray GetValues() const;
  bool TryGetValue(const std::string& iName, IPersistentStorage& oValue) const;
  bool HasName(const std::string& iName) const { return IndexOf(iName) >= 0; }
  IPersistentStorage FindValue(const std::string& iName) const;

  // Readers with defaults: a missing member or one of another kind gives the default.
  double FindNumber(const std::string& iName, double iDefault) const;
  int64_t FindInteger(const std::string& iName, int64_t iDefault) const;
  std::string FindString(const std::string& iName, const std::string& iDefault) const;
  bool FindBoolean(const std::string& iName, bool iDefault) const;
  bool FindArray(const std::string& iName, IPersistentArray& oResult) const;
  bool FindObject(const std::string& iName, IPersistentObject& oResult) const;
  IPersistentObject FindObjectOrEmpty(const std::string& iName) const;
  IPersistentArray FindArrayOrEmpty(const std::string& iName) const;

  // Fails with a duplicate-key error when the name exists.
  void Add(const std::string& iName, IPersistentStorage iItem);
  void SetValue(const std::string& iName, IPersistentStorage iItem);
  TPersistentObject& SetNull(const std::string& iName);
  TPersistentObject& SetNumber(const std::string& iName, double iValue);
  TPersistentObject& SetString(const std::string& iName, const std::string& iValue);
  TPersistentObject& SetBoolean(const std::string& iName, bool iValue);
  TPersistentObject& SetArray(const std::string& iName, IPersistentArray iArray);
  TPersistentObject& SetObject(const std::string& iName, IPersistentObject iObject);
  IPersistentArray CreateArray(const std::string& iName);
  IPersistentObject CreateObject(const std::string& iName);
  IPersistentObject FindOrCreateObject(const std::string& iName);
  IPersistentArray FindOrCreateArray(const std::string& iName);
  void DeleteValue(const std::string& iName);
  TPersistentObject& Merge(const IPersistentObject& iValue);

  // Members in insertion order (readers must not depend on it; it keeps saved files readable).
  const std::vector<TMember>& Members() const { return fMembers; }

 private:
  int IndexOf(const std::string& iName) const;
  void RebuildIndex() const;

  std::vector<TMember> fMembers;
  // Name lookup for large objects; built on demand.
  mutable std::unordered_map<std::string, int> fIndex;
  mutable bool fIndexValid = false;
};

IPersistentObject NewPersistentObject();
IPersistentArray NewPersistentArray();
IPersistentNumber NewPersistentNumber(double iValue);
IPersistentString NewPersistentString(const std::string& iValue);
// iText as a JSON string, quotes included, as AsJSon writes a string node.
void AppendJSonString(std::string& ioOut, const std::string& iText, bool iEscape = true);
IPersistentBoolean NewPersistentBoolean(bool iValue);
IPersistentNull NewPersistentNull();

// A copy that shares nothing with the original, down to the leaves.
IPersistentStorage DeepCopyPersistent(const IPersistentStorage& iNode);
IPersistentObject DeepCopyPersistentObject(const IPersistentObject& iObject);

// Writes the indented, escaped text to a temporary file beside iFilename, flushes it to disk
// and renames it over iFilename, so a crash never leaves a half-written file. iMode gives the
// permissions of a newly written file. Raises EFileError.
void SavePersistentAtomically(const IPersistentStorage& iNode, const std::string& iFilename, unsigned iMode = 0644);

// Any JSON value; the first complete value counts, trailing text is ignored.
// "Not a valid JSON object" when the text is not JSON.
IPersistentStorage ParsePersistentJSON(const std::string& iText);

// Reads a whole file: UTF-16 LE after FF FE, UTF-8 when the bytes are valid UTF-8 (a leading
// byte-order mark is skipped), otherwise one character per byte. "Not a valid JSON value"
// when it is not JSON; EFileError when it cannot be read.
IPersistentStorage LoadPersistentFromFile(const std::string& iFilename);

// Decodes file bytes into UTF-8 text by the rules of LoadPersistentFromFile.
std::string DecodeTextFileBytes(const std::string& iBytes);

}  // namespace quintor
