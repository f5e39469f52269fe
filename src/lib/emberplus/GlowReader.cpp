/*
 * Turns BER-encoded Glow messages into callbacks. Decode walks the top level of a message, and
 * DecodeCollection, DecodeElement and the decoder of each element kind recurse through the tree,
 * building each element's numeric path on the way down. Faults inside guarded values are collected
 * in fErrors while decoding goes on, and Decode throws the first of them once the message is done,
 * so callbacks may already have run when it throws. TGlowReader puts the S101 framing in front:
 * bytes go in through ReadBytes, and its message handler calls Decode and keeps a failing message
 * from stopping the stream.
 */
#include "lib/emberplus/GlowReader.h"

#include <array>
#include <limits>

#include "lib/emberplus/EmberPlusError.h"

namespace quintor {

namespace {

// Glow application tags
constexpr uint32_t kTagRoot = 0;
constexpr uint32_t kTagParameter = 1;
constexpr uint32_t kTagCommand = 2;
constexpr uint32_t kTagNode = 3;
// Holds the children of an element, inside its [2]. The elements at the top of a message come in
// tag 11 instead; DecodeCollection reads both, since the items inside have the same shape.
constexpr uint32_t kTagElementCollection = 4;
constexpr uint32_t kTagStreamEntry = 5;
constexpr uint32_t kTagStreamCollection = 6;
constexpr uint32_t kTagStringIntegerPair = 7;
constexpr uint32_t kTagStringIntegerCollection = 8;
// The qualified forms (9, 10, 17, 20) carry the element's whole path in [0], while their plain
// counterparts (1, 3, 13, 19) carry only the number below the parent. DecodeElement sends both
// forms to the same method with a flag.
constexpr uint32_t kTagQualifiedParameter = 9;
constexpr uint32_t kTagQualifiedNode = 10;
constexpr uint32_t kTagRootElementCollection = 11;
constexpr uint32_t kTagStreamDescription = 12;
constexpr uint32_t kTagMatrix = 13;
constexpr uint32_t kTagTarget = 14;
constexpr uint32_t kTagSource = 15;
constexpr uint32_t kTagConnection = 16;
constexpr uint32_t kTagQualifiedMatrix = 17;
constexpr uint32_t kTagLabel = 18;
constexpr uint32_t kTagFunction = 19;
constexpr uint32_t kTagQualifiedFunction = 20;
constexpr uint32_t kTagTupleItemDescription = 21;
constexpr uint32_t kTagInvocation = 22;
constexpr uint32_t kTagInvocationResult = 23;

// Connection sources are not a path; they are bounded by the message only, but not beyond this.
constexpr size_t kMaxConnectionSources = 1 << 20;

// Marked noreturn so that a branch ending in it needs no return value or break. The exception is
// meant to be caught by the nearest enclosing Guarded whose value has a definite length.
[[noreturn]] void BadGlow(const char* iWhat) { throw EEmberPlusError(EEmberPlusErrorCode::BadGlow, iWhat); }

// Reads one value (an element, a field, an entry) with iRead; when that fails and the value has
// a definite length, the reader goes on after it and the fault is noted instead of raised. One
// access of 4 or one number beyond 32 bits costs that value only, not its whole message.
template <typename F>
void Guarded(TBerReader& ioReader, const TBerHeader& iHeader, TGlowDecodeErrors& ioErrors, const char* iWhat,
             F&& iRead) {
  // The mark is taken after Next has consumed the header, so it stands at the start of the
  // contents, which is where Skip(iHeader) has to begin.
  const TBerReader::TMark mark = ioReader.Mark();
  try {
    // Only the reader's position is rolled back on a failure, not what iRead has stored by then.
    // Readers therefore set a field's presence bit after the read, or fill a local and move it
    // into place at the end. An EEmberPlusError thrown by a callback that runs inside iRead is
    // caught here as well and counted as a decoding fault.
    iRead();
  } catch (const EEmberPlusError& e) {
    if (iHeader.Indefinite) throw;  // its end is unknown without reading it
    // Restore has to come before Skip: the failed read may have stopped several levels deep, with
    // wrappers entered and not left.
    ioReader.Restore(mark);
    ioReader.Skip(iHeader);
    ioErrors.Note(e, iWhat);
  }
}

// Reads the one universal value inside an explicit [n] wrapper that Next has just returned;
// the wrapper is left afterwards.
template <typename TRead>
auto ReadWrapped(TBerReader& ioReader, const TBerHeader& iWrapper, TRead&& iRead) {
  // When iRead throws, Leave is not reached and the wrapper stays entered. That is harmless under
  // Guarded, which restores an earlier mark; with no Guarded to stop it, the exception leaves
  // Decode, whose local reader goes with it.
  TBerHeader inner;
  if (!ioReader.EnterWrapped(iWrapper, inner)) BadGlow("empty field");
  // The result is held in a variable so that the wrapper can be left before returning; iRead must
  // therefore return something other than void.
  auto result = iRead(inner);
  ioReader.Leave();
  return result;
}

// Every integer field goes through here, and the narrower readers below check their range on the
// full 64-bit value.
int64_t ReadInteger(TBerReader& ioReader, const TBerHeader& iWrapper) {
  return ReadWrapped(ioReader, iWrapper, [&](const TBerHeader& iInner) {
    if (!iInner.Is(kBerUniversal, kBerInteger)) BadGlow("INTEGER expected");
    return ioReader.ReadInteger(iInner);
  });
}

int32_t ReadInt32(TBerReader& ioReader, const TBerHeader& iWrapper) {
  const int64_t value = ReadInteger(ioReader, iWrapper);
  // The check must precede the cast, which would silently wrap: 2147483648 would become
  // -2147483648 and pass for a valid number.
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    BadGlow("number beyond 32 bits");
  return static_cast<int32_t>(value);
}

// Fits only enumerations whose values run from 0 to iMax without gaps, since nothing but the two
// ends is checked. For access, iMax is 3, so a 4 is refused. Stream formats have gaps and are
// checked one by one in ReadStreamDescriptor.
template <typename TEnum>
TEnum ReadEnum(TBerReader& ioReader, const TBerHeader& iWrapper, int32_t iMax) {
  const int64_t value = ReadInteger(ioReader, iWrapper);
  if (value < 0 || value > iMax) BadGlow("enumeration value out of range");
  return static_cast<TEnum>(value);
}

bool ReadBoolean(TBerReader& ioReader, const TBerHeader& iWrapper) {
  return ReadWrapped(ioReader, iWrapper, [&](const TBerHeader& iInner) {
    if (!iInner.Is(kBerUniversal, kBerBoolean)) BadGlow("BOOLEAN expected");
    return ioReader.ReadBoolean(iInner);
  });
}

// An octet string is accepted as text too, because the field is already known to be a string.
// ReadValue cannot be so lenient: there the BER type is the only thing that tells text from
// octets.
std::string ReadString(TBerReader& ioReader, const TBerHeader& iWrapper) {
  return ReadWrapped(ioReader, iWrapper, [&](const TBerHeader& iInner) {
    if (!iInner.Is(kBerUniversal, kBerUtf8String) && !iInner.Is(kBerUniversal, kBerOctetString))
      BadGlow("UTF8String expected");
    return ioReader.ReadString(iInner);
  });
}

// iMax bounds how many numbers are read. Paths pass kGlowMaxPathLength, which is what lets
// TPath::Assign copy without checking, while connection sources use the same encoding with a far
// larger bound.
void ReadRelativeOid(TBerReader& ioReader, const TBerHeader& iWrapper, std::vector<int32_t>& oNumbers, size_t iMax) {
  ReadWrapped(ioReader, iWrapper, [&](const TBerHeader& iInner) {
    if (!iInner.Is(kBerUniversal, kBerRelativeOid)) BadGlow("RELATIVE-OID expected");
    ioReader.ReadRelativeOid(iInner, oNumbers, iMax);
    // A dummy result, since ReadWrapped stores what the callback returns and cannot store void.
    return 0;
  });
}

// Derives the type from the BER tag alone, so the result is Integer, Real, String, Boolean, Octets
// or None. Trigger and Enum cannot be told apart at this level; ApplyEffectiveType sets them once
// the parameter's other fields are known.
SGlowValue ReadValue(TBerReader& ioReader, const TBerHeader& iWrapper) {
  return ReadWrapped(ioReader, iWrapper, [&](const TBerHeader& iInner) {
    SGlowValue value;
    if (iInner.Class != kBerUniversal) BadGlow("value of unknown type");
    switch (iInner.Number) {
      case kBerInteger:
        value.Type = GlowParameterType_Integer;
        value.Integer = ioReader.ReadInteger(iInner);
        break;
      case kBerReal:
        value.Type = GlowParameterType_Real;
        value.Real = ioReader.ReadReal(iInner);
        break;
      case kBerUtf8String:
        value.Type = GlowParameterType_String;
        value.String = ioReader.ReadString(iInner);
        break;
      case kBerBoolean:
        value.Type = GlowParameterType_Boolean;
        value.Boolean = ioReader.ReadBoolean(iInner);
        break;
      case kBerOctetString:
        value.Type = GlowParameterType_Octets;
        value.Octets = ioReader.ReadOctets(iInner);
        break;
      // NULL is a legal value here: it is consumed and leaves the type None, so a field holding
      // NULL still counts as present.
      case kBerNull: ioReader.ReadNull(iInner); break;
      default: BadGlow("value of unknown type");
    }
    return value;
  });
}

// NULL gives type None, which means no known limit. Other types are a fault, which inside a
// parameter's contents costs just this limit.
SGlowMinMax ReadMinMax(TBerReader& ioReader, const TBerHeader& iWrapper) {
  return ReadWrapped(ioReader, iWrapper, [&](const TBerHeader& iInner) {
    SGlowMinMax value;
    if (iInner.Is(kBerUniversal, kBerInteger)) {
      value.Type = GlowParameterType_Integer;
      value.Integer = ioReader.ReadInteger(iInner);
    } else if (iInner.Is(kBerUniversal, kBerReal)) {
      value.Type = GlowParameterType_Real;
      value.Real = ioReader.ReadReal(iInner);
    } else if (iInner.Is(kBerUniversal, kBerNull)) {
      ioReader.ReadNull(iInner);
    } else {
      BadGlow("minimum or maximum of unknown type");
    }
    return value;
  });
}

// [n] { SEQUENCE or SET { ... } }: enters both, so the caller walks the fields and then leaves twice.
void EnterWrappedConstructed(TBerReader& ioReader, const TBerHeader& iWrapper, uint8_t iClass, uint32_t iNumber) {
  TBerHeader inner;
  if (!ioReader.EnterWrapped(iWrapper, inner)) BadGlow("empty field");
  if (!inner.Is(iClass, iNumber)) BadGlow("unexpected type inside a field");
  ioReader.Enter(inner);
}

// SEQUENCE OF [0] App(iTag) { [0] number }: targets and sources of a matrix.
void ReadSignals(TBerReader& ioReader, const TBerHeader& iWrapper, uint32_t iTag, std::vector<int32_t>& oNumbers,
                 TGlowDecodeErrors& ioErrors) {
  // Opens two levels, the [n] wrapper and the sequence, hence the two Leave calls at the end.
  EnterWrappedConstructed(ioReader, iWrapper, kBerUniversal, kBerSequence);
  TBerHeader item, signal, field;
  while (ioReader.Next(item)) {
    if (!item.IsContext(0)) {
      ioReader.Skip(item);
      continue;
    }
    Guarded(ioReader, item, ioErrors, "signal skipped", [&] {
      // An item that is empty or holds another application tag adds no number and counts as no
      // fault. The Leave below is still needed, because EnterWrapped enters the wrapper even when
      // it finds nothing inside.
      if (ioReader.EnterWrapped(item, signal) && signal.Is(kBerApplication, iTag)) {
        ioReader.Enter(signal);
        while (ioReader.Next(field)) {
          if (field.IsContext(0))
            oNumbers.push_back(ReadInt32(ioReader, field));
          else
            ioReader.Skip(field);
        }
        ioReader.Leave();
      }
      ioReader.Leave();
    });
  }
  ioReader.Leave();
  ioReader.Leave();
}

// [APPLICATION 12] { [0] format, [1] offset }
SGlowStreamDescriptor ReadStreamDescriptor(TBerReader& ioReader, const TBerHeader& iWrapper) {
  SGlowStreamDescriptor descriptor;
  EnterWrappedConstructed(ioReader, iWrapper, kBerApplication, kTagStreamDescription);
  TBerHeader field;
  while (ioReader.Next(field)) {
    if (field.IsContext(0)) {
      const int32_t format = ReadInt32(ioReader, field);
      // The accepted numbers are exactly those of EGlowStreamFormat; 1, 9 and 16 to 19 are gaps
      // within its range. Checking before the cast means a descriptor holds a format that a switch
      // over the enumeration can handle.
      switch (format) {
        case 0:
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
        case 7:
        case 8:
        case 10:
        case 11:
        case 12:
        case 13:
        case 14:
        case 15:
        case 20:
        case 21:
        case 22:
        case 23: break;
        default: BadGlow("stream format out of range");
      }
      descriptor.Format = static_cast<EGlowStreamFormat>(format);
    } else if (field.IsContext(1)) {
      descriptor.Offset = ReadInt32(ioReader, field);
      // Refused here so that users of the descriptor can treat the offset as a position counted
      // from the start of the packed bytes.
      if (descriptor.Offset < 0) BadGlow("negative stream offset");
    } else {
      ioReader.Skip(field);
    }
  }
  ioReader.Leave();
  ioReader.Leave();
  return descriptor;
}

// SEQUENCE OF [0] Value: a function's arguments or results. One value that cannot be read costs
// the whole tuple, since every later value would land on the wrong position.
void ReadTuple(TBerReader& ioReader, const TBerHeader& iWrapper, std::vector<SGlowValue>& oValues) {
  // No Guarded inside the loop, so a fault travels up: for an Invoke it costs the command's
  // element, for a result the whole invocation result. Values already appended go down with the
  // object that holds them.
  EnterWrappedConstructed(ioReader, iWrapper, kBerUniversal, kBerSequence);
  TBerHeader item;
  while (ioReader.Next(item)) {
    if (!item.IsContext(0)) {
      ioReader.Skip(item);
      continue;
    }
    // Checked before appending, so a tuple holds at most kGlowMaxTupleItems values however long
    // the message is. Items with another tag are skipped and do not count.
    if (oValues.size() >= kGlowMaxTupleItems) BadGlow("tuple too long");
    oValues.push_back(ReadValue(ioReader, item));
  }
  ioReader.Leave();
  ioReader.Leave();
}

// SEQUENCE OF [0] TupleItemDescription { [0] type, [1] name }, as one field: a broken entry
// costs the whole description for the same reason.
void ReadTupleDescription(TBerReader& ioReader, const TBerHeader& iWrapper,
                          std::vector<SGlowTupleItemDescription>& oItems) {
  EnterWrappedConstructed(ioReader, iWrapper, kBerUniversal, kBerSequence);
  TBerHeader item, description, field;
  while (ioReader.Next(item)) {
    if (!item.IsContext(0)) {
      ioReader.Skip(item);
      continue;
    }
    if (oItems.size() >= kGlowMaxTupleItems) BadGlow("tuple description too long");
    // Stricter than the lists of signals, labels and connections, which pass over an item of
    // another kind: dropping one here would move the later arguments one position forward.
    if (!ioReader.EnterWrapped(item, description) || !description.Is(kBerApplication, kTagTupleItemDescription))
      BadGlow("tuple item description expected");
    SGlowTupleItemDescription value;
    bool haveType = false;
    ioReader.Enter(description);
    while (ioReader.Next(field)) {
      if (field.IsContext(0)) {
        // Accepts 0 (None) to 7 (Octets), the whole range of EGlowParameterType.
        value.Type = ReadEnum<EGlowParameterType>(ioReader, field, GlowParameterType_Octets);
        haveType = true;
      } else if (field.IsContext(1)) {
        value.Name = ReadString(ioReader, field);
      } else {
        ioReader.Skip(field);
      }
    }
    // The first Leave closes the item description, the second its [0] wrapper. Both come before
    // the check for a missing type, so the levels are balanced when the next item is read.
    ioReader.Leave();
    ioReader.Leave();
    if (!haveType) BadGlow("tuple item without type");
    oItems.push_back(std::move(value));
  }
  ioReader.Leave();
  ioReader.Leave();
}

// The standard's rule for the value's meaning: a trigger parameter's value is a trigger, an
// enumerated parameter's integer an enumeration index.
void ApplyEffectiveType(SGlowValue& ioValue, uint32_t iFields, EGlowParameterType iType) {
  // The trigger test comes first, so a parameter that declares both a trigger type and an
  // enumeration has a trigger value. Only the type changes and the number stays in Integer: an
  // Integer 2 on an enumerated parameter becomes Enum with Integer 2. A real or string value of an
  // enumerated parameter keeps its own type.
  if ((iFields & GlowFieldFlag_Type) && iType == GlowParameterType_Trigger) {
    ioValue.Type = GlowParameterType_Trigger;
  } else if ((iFields & (GlowFieldFlag_Enumeration | GlowFieldFlag_EnumMap)) &&
             ioValue.Type == GlowParameterType_Integer) {
    ioValue.Type = GlowParameterType_Enum;
  }
}

}  // namespace

// A numeric path on the stack: decoding never allocates for paths.
struct TGlowDecoder::TPath {
  // Only the first Size numbers count. Assign does not clear what lies behind them, so readers go
  // through Span.
  std::array<int32_t, kGlowMaxPathLength> Numbers{};
  size_t Size = 0;

  // A view into this object, not a copy. The decoding methods keep their paths in local variables,
  // so a callback that wants to keep a path has to copy it.
  TGlowPath Span() const { return TGlowPath(Numbers.data(), Size); }
  // Makes this path iParent's with one number more: parent 1.3 and number 2 give 1.3.2 with Size
  // 3. A parent that already has kGlowMaxPathLength numbers is refused, because the write at index
  // iParent.Size would fall outside the array.
  void Append(const TPath& iParent, int32_t iNumber) {
    if (iParent.Size >= kGlowMaxPathLength)
      throw EEmberPlusError(EEmberPlusErrorCode::PathTooLong,
                            Format("path longer than %d numbers", static_cast<int>(kGlowMaxPathLength)));
    if (iNumber < 0) BadGlow("negative element number");
    std::copy_n(iParent.Numbers.begin(), iParent.Size, Numbers.begin());
    Size = iParent.Size + 1;
    Numbers[iParent.Size] = iNumber;
  }
  // Does not check the length: iNumbers must hold at most kGlowMaxPathLength numbers.
  // ReadElementPath ensures this by passing that bound to ReadRelativeOid.
  void Assign(const std::vector<int32_t>& iNumbers) {
    std::copy(iNumbers.begin(), iNumbers.end(), Numbers.begin());
    Size = iNumbers.size();
  }
};

void TGlowDecodeErrors::Note(const EEmberPlusError& iError, const char* iWhat) {
  // Only the first fault keeps its text, with what was lost appended, as in "number beyond 32 bits
  // (field skipped)"; later ones just raise the count. A message with thousands of bad fields thus
  // costs one string, and Decode reports one exception.
  if (Count++ == 0) First = EEmberPlusError(iError.Code(), iError.Detail() + " (" + iWhat + ")");
}

// Callbacks run during the walk, in the order the elements become complete. An exception can
// therefore mean that part of the message was delivered, not that nothing was.
void TGlowDecoder::Decode(std::span<const uint8_t> iMessage) {
  // Cleared at the start as well as before the throw below, because an exception that no Guarded
  // stopped leaves this method with earlier faults still noted.
  fErrors = TGlowDecodeErrors();
  TBerReader reader(iMessage.data(), iMessage.size());
  // The empty path, the parent of top-level elements. A command found directly below it is
  // reported with an empty path, which addresses the root.
  const TPath root;
  TBerHeader header, inner;
  while (reader.Next(header)) {
    if (!header.Is(kBerApplication, kTagRoot)) {
      reader.Skip(header);
      continue;
    }
    reader.Enter(header);
    while (reader.Next(inner)) {
      // Collections and stream entries guard their own items, so one bad item does not cost its
      // neighbours. An invocation result has no such items and is guarded as a whole.
      if (inner.Is(kBerApplication, kTagRootElementCollection))
        DecodeCollection(reader, inner, root);
      else if (inner.Is(kBerApplication, kTagStreamCollection))
        DecodeStreams(reader, inner);
      else if (inner.Is(kBerApplication, kTagInvocationResult))
        Guarded(reader, inner, fErrors, "invocation result skipped", [&] { DecodeInvocationResult(reader, inner); });
      else
        reader.Skip(inner);
    }
    reader.Leave();
  }
  if (fErrors.First) {
    // Copied out because fErrors is reset before the throw, leaving the decoder ready for the next
    // message. With three faults noted, the text ends in ", and 2 more".
    EEmberPlusError first = *fErrors.First;
    if (fErrors.Count > 1)
      first =
          EEmberPlusError(first.Code(), first.Detail() + Format(", and %d more", static_cast<int>(fErrors.Count - 1)));
    fErrors = TGlowDecodeErrors();
    throw first;
  }
}

// Elements in plain form take iParent as the start of their path; qualified ones bring their own.
// Each [0] item is guarded separately, and since children come through here too, a broken child is
// noted at its own level while its parent and siblings go on.
void TGlowDecoder::DecodeCollection(TBerReader& ioReader, const TBerHeader& iHeader, const TPath& iParent) {
  ioReader.Enter(iHeader);
  TBerHeader item, element;
  while (ioReader.Next(item)) {
    if (!item.IsContext(0)) {
      ioReader.Skip(item);
      continue;
    }
    Guarded(ioReader, item, fErrors, "element skipped", [&] {
      ioReader.Enter(item);
      while (ioReader.Next(element)) DecodeElement(ioReader, element, iParent);
      ioReader.Leave();
    });
  }
  ioReader.Leave();
}

// SEQUENCE OF [0] StreamEntry { [0] streamIdentifier, [1] value }
void TGlowDecoder::DecodeStreams(TBerReader& ioReader, const TBerHeader& iHeader) {
  ioReader.Enter(iHeader);
  TBerHeader item, entry, field;
  // Shared by the entries of the loop. That leaks nothing from one entry to the next, because an
  // entry is handed out only when both its identifier and its value were read anew.
  SGlowStreamEntry value;
  while (ioReader.Next(item)) {
    if (!item.IsContext(0)) {
      ioReader.Skip(item);
      continue;
    }
    Guarded(ioReader, item, fErrors, "stream entry skipped", [&] {
      if (ioReader.EnterWrapped(item, entry) && entry.Is(kBerApplication, kTagStreamEntry)) {
        bool haveIdentifier = false, haveValue = false;
        ioReader.Enter(entry);
        while (ioReader.Next(field)) {
          if (field.IsContext(0)) {
            value.StreamIdentifier = ReadInt32(ioReader, field);
            haveIdentifier = true;
          } else if (field.IsContext(1)) {
            value.Value = ReadValue(ioReader, field);
            haveValue = true;
          } else {
            ioReader.Skip(field);
          }
        }
        ioReader.Leave();
        // Without this check, an entry lacking its identifier would be delivered under that of the
        // entry before it. The throw costs this entry alone when its length is definite.
        if (!haveIdentifier || !haveValue) BadGlow("stream entry without identifier or value");
        // Handed out by stream identifier, not by path: finding the parameters that share the
        // identifier is left to the receiver.
        if (OnStreamEntry) OnStreamEntry(value);
      }
      ioReader.Leave();
    });
  }
  ioReader.Leave();
}

// [2] children: an element collection whose elements hang below iPath.
void TGlowDecoder::DecodeChildren(TBerReader& ioReader, const TBerHeader& iWrapper, const TPath& iPath) {
  TBerHeader collection;
  // An empty [2] counts as no children. Contents of another kind are a fault, which goes to the
  // Guarded around the element that holds this field.
  if (ioReader.EnterWrapped(iWrapper, collection)) {
    if (!collection.Is(kBerApplication, kTagElementCollection)) BadGlow("children without an element collection");
    DecodeCollection(ioReader, collection, iPath);
  }
  ioReader.Leave();
}

void TGlowDecoder::DecodeElement(TBerReader& ioReader, const TBerHeader& iHeader, const TPath& iParent) {
  // Elements are told apart by application tag, so a tag of another class is skipped without being
  // counted as a fault.
  if (iHeader.Class != kBerApplication) {
    ioReader.Skip(iHeader);
    return;
  }
  switch (iHeader.Number) {
    case kTagNode: return DecodeNode(ioReader, iHeader, iParent, false);
    case kTagQualifiedNode: return DecodeNode(ioReader, iHeader, iParent, true);
    case kTagParameter: return DecodeParameter(ioReader, iHeader, iParent, false);
    case kTagQualifiedParameter: return DecodeParameter(ioReader, iHeader, iParent, true);
    case kTagMatrix: return DecodeMatrix(ioReader, iHeader, iParent, false);
    case kTagQualifiedMatrix: return DecodeMatrix(ioReader, iHeader, iParent, true);
    case kTagFunction: return DecodeFunction(ioReader, iHeader, iParent, false);
    case kTagQualifiedFunction: return DecodeFunction(ioReader, iHeader, iParent, true);
    // A command has no number of its own: it sits among the children of the element it is meant
    // for, so iParent is the path it addresses.
    case kTagCommand: return DecodeCommand(ioReader, iHeader, iParent);
    default: ioReader.Skip(iHeader);  // templates and what later versions add
  }
}

namespace {

// The element's path from its [0]: its number below iParent (plain form) or its whole path
// (qualified form).
template <typename TPathType>
void ReadElementPath(TBerReader& ioReader, const TBerHeader& iField, bool iQualified, const TPathType& iParent,
                     TPathType& oPath) {
  // The qualified form ignores iParent, so a qualified element gets the same path wherever it
  // stands in the tree. The plain form depends on the recursion having passed down the right
  // parent.
  if (iQualified) {
    std::vector<int32_t> path;
    ReadRelativeOid(ioReader, iField, path, kGlowMaxPathLength);
    oPath.Assign(path);
  } else {
    oPath.Append(iParent, ReadInt32(ioReader, iField));
  }
}

// Hands every context-tagged field of an element's contents set ([1]) to iRead; others are
// skipped, and so is a field that iRead cannot read.
template <typename F>
void ReadContents(TBerReader& ioReader, const TBerHeader& iField, TGlowDecodeErrors& ioErrors, F&& iRead) {
  // Outside the Guarded below: when [1] does not hold a SET, the fault costs the whole element,
  // whereas a fault in a single field costs just that field.
  EnterWrappedConstructed(ioReader, iField, kBerUniversal, kBerSet);
  TBerHeader inner;
  while (ioReader.Next(inner)) {
    if (inner.Class != kBerContext) {
      ioReader.Skip(inner);
      continue;
    }
    // The callbacks tell the fields apart by number alone, which is why other tag classes have to
    // be filtered out first. A field that fails keeps its default and its presence bit stays
    // clear.
    Guarded(ioReader, inner, ioErrors, "field skipped", [&] { iRead(inner); });
  }
  ioReader.Leave();
  ioReader.Leave();
}

}  // namespace

// The fields of a node, parameter or matrix element: [0] its address, [1] contents, [2]
// children, and what else the kind has. The element is handed out before its children (which
// need their parent in place) but after its contents, also when a provider sends the children
// first: those are then read once the rest of the element is known.
template <typename FContents, typename FOther, typename FEmit>
void TGlowDecoder::DecodeElementFields(TBerReader& ioReader, const TBerHeader& iHeader, const SElementAddress& iAddress,
                                       TPath& oPath, FContents&& iContents, FOther&& iOther, FEmit&& iEmit) {
  // Three facts steer the order: havePath says the element can be named, haveContents that it is
  // ready to be handed out, emitted that this has happened and must not happen twice.
  bool havePath = false;
  bool haveContents = false;
  bool emitted = false;
  std::optional<TBerReader::TMark> deferredChildren;
  // The address is checked as late as possible, since [0] may follow other fields. An element
  // without it cannot be placed, so the throw gives up the whole element instead of reporting it
  // under a wrong path.
  auto emit = [&] {
    if (!havePath) BadGlow(iAddress.WithoutNumber);
    iEmit();
  };
  ioReader.Enter(iHeader);
  TBerHeader field;
  // Points at the start of a field's header, not behind it, so that restoring it lets Next return
  // that field once more. It is renewed at the end of each round for the field that follows.
  TBerReader::TMark before = ioReader.Mark();
  while (ioReader.Next(field)) {
    if (field.IsContext(0)) {
      // Not guarded on its own: an address that cannot be read costs the element, because its
      // children would have no usable parent path either.
      ReadElementPath(ioReader, field, iAddress.Qualified, iAddress.Parent, oPath);
      havePath = true;
    } else if (field.IsContext(1)) {
      iContents(field);
      haveContents = true;
    } else if (field.IsContext(2)) {
      // In the usual order [0], [1], [2], the element is emitted here, just before its children.
      // In the order [0], [2], [1], the contents are still to come, so the children are marked and
      // skipped for now. An element with only [0] and [2] takes the second way too, and is emitted
      // after the loop with no contents fields.
      if (haveContents || emitted) {
        if (!emitted) emit();
        emitted = true;
        DecodeChildren(ioReader, field, oPath);
      } else if (!deferredChildren) {
        deferredChildren = before;
        ioReader.Skip(field);
      } else {
        ioReader.Skip(field);
      }
    } else {
      iOther(field);
    }
    before = ioReader.Mark();
  }
  // Covers elements without children and those whose children were put off. It has to stand before
  // the deferred children are read, so that the receiver knows the parent first.
  if (!emitted) emit();
  if (deferredChildren) {
    // Reading the children moves the reader back into the middle of the element. The saved end
    // puts it behind the last field again, where the Leave below expects it.
    const TBerReader::TMark end = ioReader.Mark();
    ioReader.Restore(*deferredChildren);
    if (ioReader.Next(field)) DecodeChildren(ioReader, field, oPath);
    ioReader.Restore(end);
  }
  ioReader.Leave();
}

// Fields that did not come keep the defaults of SGlowNode, so IsOnline is true when nothing was
// said about it. Receivers have to look at the bits in fields to tell a sent value from a default;
// an update may carry a single field.
void TGlowDecoder::DecodeNode(TBerReader& ioReader, const TBerHeader& iHeader, const TPath& iParent, bool iQualified) {
  SGlowNode node;
  uint32_t fields = 0;
  TPath path;
  DecodeElementFields(
      ioReader, iHeader, {iParent, iQualified, "node without number"}, path,
      [&](const TBerHeader& iField) {
        ReadContents(ioReader, iField, fErrors, [&](const TBerHeader& inner) {
          switch (inner.Number) {
            case 0:
              node.Identifier = ReadString(ioReader, inner);
              fields |= GlowFieldFlag_Identifier;
              break;
            case 1:
              node.Description = ReadString(ioReader, inner);
              fields |= GlowFieldFlag_Description;
              break;
            case 2:
              node.IsRoot = ReadBoolean(ioReader, inner);
              fields |= GlowFieldFlag_IsRoot;
              break;
            case 3:
              node.IsOnline = ReadBoolean(ioReader, inner);
              fields |= GlowFieldFlag_IsOnline;
              break;
            case 4:
              node.SchemaIdentifiers = ReadString(ioReader, inner);
              fields |= GlowFieldFlag_SchemaIdentifiers;
              break;
            default: ioReader.Skip(inner);
          }
        });
      },
      [&](const TBerHeader& iField) { ioReader.Skip(iField); },
      [&] {
        // May run before the rest of the element has been read, since DecodeElementFields calls it
        // as soon as it meets children after the contents.
        if (OnNode) OnNode(node, fields, path.Span());
      });
}

void TGlowDecoder::DecodeParameter(TBerReader& ioReader, const TBerHeader& iHeader, const TPath& iParent,
                                   bool iQualified) {
  SGlowParameter parameter;
  uint32_t fields = 0;
  TPath path;
  // Called once for each contents field, in the order the provider sent them. Every case sets its
  // bit after the read, so a throw leaves the bit clear and a receiver does not take a default for
  // a sent value.
  auto readField = [&](const TBerHeader& inner) {
    switch (inner.Number) {
      case 0:
        parameter.Identifier = ReadString(ioReader, inner);
        fields |= GlowFieldFlag_Identifier;
        break;
      case 1:
        parameter.Description = ReadString(ioReader, inner);
        fields |= GlowFieldFlag_Description;
        break;
      case 2:
        parameter.Value = ReadValue(ioReader, inner);
        fields |= GlowFieldFlag_Value;
        break;
      case 3:
        parameter.Minimum = ReadMinMax(ioReader, inner);
        fields |= GlowFieldFlag_Minimum;
        break;
      case 4:
        parameter.Maximum = ReadMinMax(ioReader, inner);
        fields |= GlowFieldFlag_Maximum;
        break;
      case 5:
        // Without this field, access stays at the default Read, with its bit clear.
        parameter.Access = ReadEnum<EGlowAccess>(ioReader, inner, GlowAccess_ReadWrite);
        fields |= GlowFieldFlag_Access;
        break;
      case 6:
        parameter.Format = ReadString(ioReader, inner);
        fields |= GlowFieldFlag_Format;
        break;
      case 7:
        parameter.Enumeration = ReadString(ioReader, inner);
        fields |= GlowFieldFlag_Enumeration;
        break;
      case 8:
        parameter.Factor = ReadInt32(ioReader, inner);
        fields |= GlowFieldFlag_Factor;
        break;
      case 9:
        parameter.IsOnline = ReadBoolean(ioReader, inner);
        fields |= GlowFieldFlag_IsOnline;
        break;
      case 10:
        parameter.Formula = ReadString(ioReader, inner);
        fields |= GlowFieldFlag_Formula;
        break;
      case 11:
        parameter.Step = ReadInt32(ioReader, inner);
        fields |= GlowFieldFlag_Step;
        break;
      case 12:
        parameter.Default = ReadValue(ioReader, inner);
        fields |= GlowFieldFlag_Default;
        break;
      case 13:
        parameter.Type = ReadEnum<EGlowParameterType>(ioReader, inner, GlowParameterType_Octets);
        fields |= GlowFieldFlag_Type;
        break;
      case 14:
        parameter.StreamIdentifier = ReadInt32(ioReader, inner);
        fields |= GlowFieldFlag_StreamIdentifier;
        break;
      case 15: {
        // Filled locally and moved into the parameter at the end, so a map that breaks off as a
        // whole leaves neither half a list nor its presence bit. A single bad entry is dropped by
        // the inner Guarded and the others are kept.
        std::vector<std::pair<std::string, int64_t>> map;
        EnterWrappedConstructed(ioReader, inner, kBerApplication, kTagStringIntegerCollection);
        TBerHeader item, pair, entry;
        while (ioReader.Next(item)) {
          if (!item.IsContext(0)) {
            ioReader.Skip(item);
            continue;
          }
          Guarded(ioReader, item, fErrors, "enumeration entry skipped", [&] {
            if (ioReader.EnterWrapped(item, pair) && pair.Is(kBerApplication, kTagStringIntegerPair)) {
              // Value-initialised, so an entry that lacks a name or a number is still added, with
              // an empty name or 0.
              std::pair<std::string, int64_t> value;
              ioReader.Enter(pair);
              while (ioReader.Next(entry)) {
                if (entry.IsContext(0))
                  value.first = ReadString(ioReader, entry);
                else if (entry.IsContext(1))
                  value.second = ReadInteger(ioReader, entry);
                else
                  ioReader.Skip(entry);
              }
              ioReader.Leave();
              map.push_back(std::move(value));
            }
            ioReader.Leave();
          });
        }
        ioReader.Leave();
        ioReader.Leave();
        parameter.EnumMap = std::move(map);
        fields |= GlowFieldFlag_EnumMap;
        break;
      }
      case 16:
        parameter.StreamDescriptor = ReadStreamDescriptor(ioReader, inner);
        fields |= GlowFieldFlag_StreamDescriptor;
        break;
      case 17:
        parameter.SchemaIdentifiers = ReadString(ioReader, inner);
        fields |= GlowFieldFlag_SchemaIdentifiers;
        break;
      default: ioReader.Skip(inner);
    }
  };
  DecodeElementFields(
      ioReader, iHeader, {iParent, iQualified, "parameter without number"}, path,
      [&](const TBerHeader& iField) {
        ReadContents(ioReader, iField, fErrors, readField);
        // Must wait until the whole contents set is read: a value [2] usually arrives before the
        // enumeration [7], the type [13] or the enumeration map [15] that give it its meaning. The
        // default value follows the same rule, so it can be compared with the value by type.
        ApplyEffectiveType(parameter.Value, fields, parameter.Type);
        ApplyEffectiveType(parameter.Default, fields, parameter.Type);
      },
      [&](const TBerHeader& iField) { ioReader.Skip(iField); },
      [&] {
        if (OnParameter) OnParameter(parameter, fields, path.Span());
      });
}

void TGlowDecoder::DecodeMatrix(TBerReader& ioReader, const TBerHeader& iHeader, const TPath& iParent,
                                bool iQualified) {
  SGlowMatrix matrix;
  TPath path;
  // Collected here rather than handed out at once, because the callbacks for connections have to
  // follow the one for the matrix.
  std::vector<SGlowConnection> connections;
  auto readContents = [&](const TBerHeader& iField) {
    ReadContents(ioReader, iField, fErrors, [&](const TBerHeader& inner) {
      // Field n is noted as bit n, so a target count in [4] sets 0x10. Numbers from 32 up give no
      // bit, since shifting a 32-bit value that far is undefined.
      const uint32_t bit = inner.Number < 32 ? uint32_t{1} << inner.Number : 0;
      switch (inner.Number) {
        case 0: matrix.Identifier = ReadString(ioReader, inner); break;
        case 1: matrix.Description = ReadString(ioReader, inner); break;
        case 2: matrix.Type = ReadEnum<EGlowMatrixType>(ioReader, inner, GlowMatrixType_NToN); break;
        case 3:
          matrix.AddressingMode =
              ReadEnum<EGlowMatrixAddressingMode>(ioReader, inner, GlowMatrixAddressingMode_NonLinear);
          break;
        case 4: matrix.TargetCount = ReadInt32(ioReader, inner); break;
        case 5: matrix.SourceCount = ReadInt32(ioReader, inner); break;
        case 6: matrix.MaximumTotalConnects = ReadInt32(ioReader, inner); break;
        case 7: matrix.MaximumConnectsPerTarget = ReadInt32(ioReader, inner); break;
        case 8: {
          TBerHeader location;
          if (ioReader.EnterWrapped(inner, location)) {
            // The type tells the two forms apart: a RELATIVE-OID is a base path, an INTEGER a
            // number for the inline form. The reader's own methods are called directly because the
            // wrapper has already been entered; the helpers above would try to enter it again.
            if (location.Is(kBerUniversal, kBerRelativeOid)) {
              matrix.ParametersLocation.Kind = SGlowParametersLocation::EKind::BasePath;
              ioReader.ReadRelativeOid(location, matrix.ParametersLocation.BasePath, kGlowMaxPathLength);
            } else if (location.Is(kBerUniversal, kBerInteger)) {
              matrix.ParametersLocation.Kind = SGlowParametersLocation::EKind::Inline;
              const int64_t value = ioReader.ReadInteger(location);
              // Narrower than ReadInt32, which lets negative numbers through: the accepted range
              // is 0 to 2147483647.
              if (value < 0 || value > std::numeric_limits<int32_t>::max()) BadGlow("parameters location out of range");
              matrix.ParametersLocation.Inline = static_cast<int32_t>(value);
            } else {
              BadGlow("parameters location of unknown type");
            }
          }
          ioReader.Leave();
          break;
        }
        case 9: matrix.GainParameterNumber = ReadInt32(ioReader, inner); break;
        case 10: {
          // SEQUENCE OF [0] Label { [0] basePath, [1] description }
          EnterWrappedConstructed(ioReader, inner, kBerUniversal, kBerSequence);
          TBerHeader item, label, entry;
          while (ioReader.Next(item)) {
            if (!item.IsContext(0)) {
              ioReader.Skip(item);
              continue;
            }
            Guarded(ioReader, item, fErrors, "label skipped", [&] {
              if (ioReader.EnterWrapped(item, label) && label.Is(kBerApplication, kTagLabel)) {
                // A label is stored with whatever it brought: without its [0] the base path is
                // empty, without its [1] the description is.
                std::pair<std::vector<int32_t>, std::string> value;
                ioReader.Enter(label);
                while (ioReader.Next(entry)) {
                  if (entry.IsContext(0))
                    ReadRelativeOid(ioReader, entry, value.first, kGlowMaxPathLength);
                  else if (entry.IsContext(1))
                    value.second = ReadString(ioReader, entry);
                  else
                    ioReader.Skip(entry);
                }
                ioReader.Leave();
                matrix.Labels.push_back(std::move(value));
              }
              ioReader.Leave();
            });
          }
          ioReader.Leave();
          ioReader.Leave();
          break;
        }
        case 11: matrix.SchemaIdentifiers = ReadString(ioReader, inner); break;
        default: ioReader.Skip(inner);  // later additions
      }
      matrix.ContentsPresent |= bit;  // only once read: a field that failed stays absent
    });
  };
  // Takes the fields beside the contents. They have no bit in ContentsPresent, so an update with
  // connections alone reaches OnMatrix with that mask at 0.
  auto readOther = [&](const TBerHeader& iField) {
    if (iField.IsContext(3)) return ReadSignals(ioReader, iField, kTagTarget, matrix.Targets, fErrors);
    if (iField.IsContext(4)) return ReadSignals(ioReader, iField, kTagSource, matrix.Sources, fErrors);
    if (!iField.IsContext(5)) return ioReader.Skip(iField);
    EnterWrappedConstructed(ioReader, iField, kBerUniversal, kBerSequence);
    TBerHeader item, connection, entry;
    while (ioReader.Next(item)) {
      if (!item.IsContext(0)) {
        ioReader.Skip(item);
        continue;
      }
      Guarded(ioReader, item, fErrors, "connection skipped", [&] {
        if (ioReader.EnterWrapped(item, connection) && connection.Is(kBerApplication, kTagConnection)) {
          // Operation and disposition may be left out and then mean absolute and tally. A
          // connection with [0] 5 and [1] 2.7 alone thus reads as target 5 having exactly the
          // sources 2 and 7. A target without [1] has an empty source list.
          SGlowConnection value;
          ioReader.Enter(connection);
          while (ioReader.Next(entry)) {
            if (entry.IsContext(0))
              value.Target = ReadInt32(ioReader, entry);
            else if (entry.IsContext(1))
              ReadRelativeOid(ioReader, entry, value.Sources, kMaxConnectionSources);
            else if (entry.IsContext(2))
              value.Operation = ReadEnum<EGlowConnectionOperation>(ioReader, entry, GlowConnectionOperation_Disconnect);
            else if (entry.IsContext(3))
              value.Disposition =
                  ReadEnum<EGlowConnectionDisposition>(ioReader, entry, GlowConnectionDisposition_Locked);
            else
              ioReader.Skip(entry);
          }
          ioReader.Leave();
          connections.push_back(std::move(value));
        }
        ioReader.Leave();
      });
    }
    ioReader.Leave();
    ioReader.Leave();
  };
  // Matrix children (parameters of the matrix) are handed out before the matrix itself, which
  // comes with the whole element; nothing of ours keeps elements below a matrix.
  bool emitted = false;
  // The emit callback only sets a flag. DecodeElementFields may call it on meeting children, when
  // the targets, sources and connections behind them are still unread, so the real callbacks wait
  // until it has returned.
  DecodeElementFields(ioReader, iHeader, {iParent, iQualified, "matrix without number"}, path, readContents, readOther,
                      [&] { emitted = true; });
  if (!emitted) return;
  // Connections refer to the matrix, so the matrix goes first.
  if (OnMatrix) OnMatrix(matrix, path.Span());
  // Keeps the order of the message, which matters when several connections name the same target
  // with connect and disconnect operations.
  if (OnConnection)
    for (const auto& connection : connections) OnConnection(connection, path.Span());
}

void TGlowDecoder::DecodeFunction(TBerReader& ioReader, const TBerHeader& iHeader, const TPath& iParent,
                                  bool iQualified) {
  SGlowFunction function;
  uint32_t fields = 0;
  TPath path;
  DecodeElementFields(
      ioReader, iHeader, {iParent, iQualified, "function without number"}, path,
      [&](const TBerHeader& iField) {
        ReadContents(ioReader, iField, fErrors, [&](const TBerHeader& inner) {
          switch (inner.Number) {
            case 0:
              function.Identifier = ReadString(ioReader, inner);
              fields |= GlowFunctionField_Identifier;
              break;
            case 1:
              function.Description = ReadString(ioReader, inner);
              fields |= GlowFunctionField_Description;
              break;
            case 2: {
              // Read into a local first, because ReadTupleDescription appends as it goes: a
              // description that fails halfway leaves Arguments untouched and its bit clear,
              // instead of a shortened signature that looks complete. The result below is treated
              // the same way.
              std::vector<SGlowTupleItemDescription> items;
              ReadTupleDescription(ioReader, inner, items);
              function.Arguments = std::move(items);
              fields |= GlowFunctionField_Arguments;
              break;
            }
            case 3: {
              std::vector<SGlowTupleItemDescription> items;
              ReadTupleDescription(ioReader, inner, items);
              function.Result = std::move(items);
              fields |= GlowFunctionField_Result;
              break;
            }
            default: ioReader.Skip(inner);  // template reference and later additions
          }
        });
      },
      [&](const TBerHeader& iField) { ioReader.Skip(iField); },
      [&] {
        // An empty argument list with its bit set means that the function takes none; with the bit
        // clear, the message did not say.
        if (OnFunction) OnFunction(function, fields, path.Span());
      });
}

void TGlowDecoder::DecodeCommand(TBerReader& ioReader, const TBerHeader& iHeader, const TPath& iParent) {
  SGlowCommand command;
  bool haveNumber = false;
  ioReader.Enter(iHeader);
  TBerHeader field;
  while (ioReader.Next(field)) {
    if (field.IsContext(0)) {
      // The number is not compared with the known commands, so unknown ones reach OnCommand too
      // and the receiver decides what to do with them.
      command.Number = ReadInt32(ioReader, field);
      haveNumber = true;
    } else if (field.IsContext(1)) {
      command.DirFieldMask = ReadInt32(ioReader, field);
      // Needed because the mask's default, 0, is also a value a peer may send; the flag tells the
      // two apart. HasInvocationId below does the same for identifier 0.
      command.HasDirFieldMask = true;
    } else if (field.IsContext(2)) {
      // [APPLICATION 22] { [0] invocationId, [1] arguments }
      TBerHeader invocation, entry;
      // A [2] holding something other than an invocation is passed over and the command is
      // delivered without one. A broken invocation, by contrast, throws, so an Invoke is not
      // delivered with part of its arguments.
      if (ioReader.EnterWrapped(field, invocation) && invocation.Is(kBerApplication, kTagInvocation)) {
        ioReader.Enter(invocation);
        while (ioReader.Next(entry)) {
          if (entry.IsContext(0)) {
            command.InvocationId = ReadInt32(ioReader, entry);
            command.HasInvocationId = true;
          } else if (entry.IsContext(1)) {
            ReadTuple(ioReader, entry, command.Arguments);
          } else {
            ioReader.Skip(entry);
          }
        }
        ioReader.Leave();
      }
      ioReader.Leave();
    } else {
      ioReader.Skip(field);
    }
  }
  ioReader.Leave();
  // Checked explicitly because SGlowCommand starts out as GetDirectory: without this, a command
  // that lacks its number would pass for a directory request.
  if (!haveNumber) BadGlow("command without number");
  if (OnCommand) OnCommand(command, iParent.Span());
}

// [APPLICATION 23] { [0] invocationId, [1] success, [2] result }
void TGlowDecoder::DecodeInvocationResult(TBerReader& ioReader, const TBerHeader& iHeader) {
  // Starts with Success true, so a result without [1] counts as a success and a failure has to be
  // stated by the provider.
  SGlowInvocationResult result;
  bool haveId = false;
  ioReader.Enter(iHeader);
  TBerHeader field;
  while (ioReader.Next(field)) {
    if (field.IsContext(0)) {
      result.InvocationId = ReadInt32(ioReader, field);
      haveId = true;
    } else if (field.IsContext(1)) {
      result.Success = ReadBoolean(ioReader, field);
    } else if (field.IsContext(2)) {
      ReadTuple(ioReader, field, result.Result);
    } else {
      ioReader.Skip(field);
    }
  }
  ioReader.Leave();
  // The identifier is the only link to the Invoke being answered. The throw drops this result, and
  // the message goes on when its length is definite.
  if (!haveId) BadGlow("invocation result without identifier");
  if (OnInvocationResult) OnInvocationResult(result);
}

// ---------------------------------------------------------------------------------------------

TGlowReader::TGlowReader() {
  // The handlers capture this, so they stay tied to the object they were set up in; a copied or
  // moved reader would still call into the first one.
  fS101.OnMessage = [this](std::span<const uint8_t> iMessage) {
    try {
      Decode(iMessage);
    } catch (const EEmberPlusError& e) {
      // Only this message is lost; the stream goes on with the next frame.
      fS101.NoteError(e);
    }
  };
  fS101.OnOtherPackage = [this](std::span<const uint8_t> iPackage) {
    // Looks at the member when a package arrives, not when the handler is set up, so
    // OnOtherPackage may be assigned after construction or left empty.
    if (OnOtherPackage) OnOtherPackage(iPackage);
  };
}

// Nothing is returned: decoded elements arrive through the callbacks, and decoding faults are
// handed to fS101.NoteError by the handler above.
void TGlowReader::ReadBytes(std::span<const uint8_t> iBytes) { fS101.Feed(iBytes); }

// Tests bytes 1 and 2 of the package and does not look at byte 0. The size check comes first, so a
// package of two bytes or fewer gives false without being read past its end.
bool IsKeepAliveRequest(std::span<const uint8_t> iPackage) {
  return iPackage.size() > 2 && iPackage[1] == kS101MessageEmber && iPackage[2] == kS101CommandKeepAliveRequest;
}

}  // namespace quintor
