// Expands a field catalogue, written in its compact review notation, into
// table rows. Runs at compile time for the driver's tables (constexpr) and at
// run time for tests.
//
// Notation:
//   Name            one 1-byte row
//   Name:S          one row of S bytes (1, 2, 4 or 8)
//   Name[a..b]:S    rows Name[a] .. Name[b], each of S bytes; Name[a] is one row
//   (items) for # = a..b
//                   the items once per value of # from a to b, every '#' in
//                   their names replaced by that value in decimal
// Items are separated by commas; white space between items is ignored, and the
// list may end with a full stop. Offsets are not written: each row starts where
// the previous one ends. Groups do not nest.
#pragma once

#include "setupmap/SetupFieldMap.h"

namespace setupmap {

constexpr UINTN CATALOGUE_OK = ~static_cast<UINTN>(0);

struct CatalogueResult {
  UINTN Rows;        // rows expanded (so far, when ErrorAt is set)
  UINT64 DataSize;   // sum of the row sizes
  UINTN ErrorAt;     // text position of the first fault, or CATALOGUE_OK
};

class CatalogueExpander {
 public:
  // Out null: count only. Otherwise at most Capacity rows are written; more is
  // a fault.
  constexpr CatalogueExpander(const char* Text, SetupFieldRecord* Out, UINTN Capacity)
      : Text_(Text), Out_(Out), Capacity_(Capacity) {}

  constexpr CatalogueResult Run() {
    SkipSpace();
    if (ParseList(NO_GROUP)) {
      if (Text_[Pos_] == '.') ++Pos_;
      SkipSpace();
      if (Text_[Pos_] != 0) Fail();
    }
    return {Rows_, Offset_, ErrorAt_};
  }

 private:
  static constexpr UINT64 NO_GROUP = ~static_cast<UINT64>(0);
  static constexpr UINT64 MAX_NUMBER = 0xFFFF;

  const char* Text_;
  SetupFieldRecord* Out_;
  UINTN Capacity_;
  UINTN Pos_ = 0;
  UINTN Rows_ = 0;
  UINT64 Offset_ = 0;
  UINTN ErrorAt_ = CATALOGUE_OK;

  constexpr bool Fail() {
    if (ErrorAt_ == CATALOGUE_OK) ErrorAt_ = Pos_;
    return false;
  }

  static constexpr bool IsSpace(char C) { return C == ' ' || C == '\n' || C == '\r' || C == '\t'; }
  static constexpr bool IsDigit(char C) { return C >= '0' && C <= '9'; }
  static constexpr bool IsNameChar(char C) {
    return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || IsDigit(C) || C == '_';
  }

  constexpr void SkipSpace() {
    while (IsSpace(Text_[Pos_])) ++Pos_;
  }

  constexpr bool Expect(char C) {
    if (Text_[Pos_] != C) return Fail();
    ++Pos_;
    return true;
  }

  constexpr bool ExpectWord(const char* Word) {
    for (UINTN I = 0; Word[I] != 0; ++I) {
      if (!Expect(Word[I])) return false;
    }
    return true;
  }

  constexpr bool ParseNumber(UINT64& Value) {
    if (!IsDigit(Text_[Pos_])) return Fail();
    Value = 0;
    while (IsDigit(Text_[Pos_])) {
      Value = Value * 10 + static_cast<UINT64>(Text_[Pos_] - '0');
      if (Value > MAX_NUMBER) return Fail();
      ++Pos_;
    }
    return true;
  }

  // a..b with a <= b; with Single, a alone stands for a..a. A reversed range
  // is reported at its start.
  constexpr bool ParseRange(UINT64& First, UINT64& Last, bool Single) {
    UINTN Start = Pos_;
    if (!ParseNumber(First)) return false;
    Last = First;
    if (Single && Text_[Pos_] != '.') return true;
    if (!ExpectWord("..") || !ParseNumber(Last)) return false;
    if (Last < First) {
      Pos_ = Start;
      return Fail();
    }
    return true;
  }

  // Items up to (not including) the ')' of a group or the end of the list.
  constexpr bool ParseList(UINT64 GroupValue) {
    for (;;) {
      if (!ParseItem(GroupValue)) return false;
      SkipSpace();
      if (Text_[Pos_] != ',') return true;
      ++Pos_;
      SkipSpace();
    }
  }

  constexpr bool ParseItem(UINT64 GroupValue) {
    if (Text_[Pos_] == '(') return ParseGroup(GroupValue);
    UINTN NameStart = Pos_;
    UINTN Hashes = 0;
    for (;;) {
      while (IsNameChar(Text_[Pos_])) ++Pos_;
      if (Text_[Pos_] != '#') break;
      ++Hashes;
      ++Pos_;
    }
    UINTN NameEnd = Pos_;
    if (NameEnd == NameStart) return Fail();
    if (Hashes != 0 && GroupValue == NO_GROUP) {
      Pos_ = NameStart;
      return Fail();  // '#' outside a group
    }
    // Name length before any index suffix.
    UINTN BaseLen = NameEnd - NameStart;
    if (Hashes != 0) BaseLen += Hashes * (DecimalDigits(GroupValue) - 1);
    bool IsArray = false;
    UINT64 First = 0;
    UINT64 Last = 0;
    if (Text_[Pos_] == '[') {
      ++Pos_;
      IsArray = true;
      if (!ParseRange(First, Last, true) || !Expect(']')) return false;
    }
    UINT64 Size = 1;
    if (Text_[Pos_] == ':') {
      UINTN SizeAt = ++Pos_;
      if (!ParseNumber(Size)) return false;
      if (Size != 1 && Size != 2 && Size != 4 && Size != 8) {
        Pos_ = SizeAt;
        return Fail();
      }
    }
    if (!IsArray) return Emit(NameStart, NameEnd, BaseLen, GroupValue, false, 0, Size);
    for (UINT64 Index = First; Index <= Last; ++Index) {
      if (!Emit(NameStart, NameEnd, BaseLen, GroupValue, true, Index, Size)) return false;
    }
    return true;
  }

  // (items) for # = a..b
  constexpr bool ParseGroup(UINT64 GroupValue) {
    if (GroupValue != NO_GROUP) return Fail();  // groups do not nest
    UINTN BodyStart = Pos_ + 1;
    UINTN Close = BodyStart;
    while (Text_[Close] != ')') {
      if (Text_[Close] == 0 || Text_[Close] == '(') {
        Pos_ = Close;
        return Fail();
      }
      ++Close;
    }
    Pos_ = Close + 1;
    SkipSpace();
    UINT64 First = 0;
    UINT64 Last = 0;
    if (!ExpectWord("for")) return false;
    SkipSpace();
    if (!Expect('#')) return false;
    SkipSpace();
    if (!Expect('=')) return false;
    SkipSpace();
    if (!ParseRange(First, Last, false)) return false;
    UINTN After = Pos_;
    for (UINT64 Value = First; Value <= Last; ++Value) {
      Pos_ = BodyStart;
      SkipSpace();
      if (!ParseList(Value)) return false;
      if (Pos_ != Close) return Fail();
    }
    Pos_ = After;
    return true;
  }

  static constexpr UINTN DecimalDigits(UINT64 Value) {
    UINTN N = 1;
    while (Value >= 10) {
      Value /= 10;
      ++N;
    }
    return N;
  }

  static constexpr UINTN PutDecimal(char* Buf, UINTN At, UINT64 Value) {
    UINTN End = At + DecimalDigits(Value);
    for (UINTN I = End; I > At; --I) {
      Buf[I - 1] = static_cast<char>('0' + Value % 10);
      Value /= 10;
    }
    return End;
  }

  // One row from the name text [Start, End) of BaseLen characters once every
  // '#' is replaced by GroupValue; an array element gets "[Index]" appended.
  constexpr bool Emit(UINTN Start, UINTN End, UINTN BaseLen, UINT64 GroupValue, bool IsArray, UINT64 Index,
                      UINT64 Size) {
    UINTN Len = IsArray ? BaseLen + DecimalDigits(Index) + 2 : BaseLen;
    if (Len >= SETUP_FIELD_NAME_SIZE) {  // no room left for the NUL
      Pos_ = Start;
      return Fail();
    }
    if (Out_ != nullptr) {
      if (Rows_ >= Capacity_) return Fail();
      SetupFieldRecord& Row = Out_[Rows_];
      Row = SetupFieldRecord{};
      UINTN At = 0;
      for (UINTN I = Start; I < End;) {
        while (I < End && Text_[I] != '#') Row.Name[At++] = Text_[I++];
        if (I < End) {
          At = PutDecimal(Row.Name, At, GroupValue);
          ++I;
        }
      }
      if (IsArray) {
        Row.Name[At++] = '[';
        At = PutDecimal(Row.Name, At, Index);
        Row.Name[At] = ']';
      }
      Row.Offset = Offset_;
      Row.Size = Size;
    }
    ++Rows_;
    Offset_ += Size;
    return true;
  }
};

constexpr CatalogueResult ExpandCatalogue(const char* Text, SetupFieldRecord* Out, UINTN Capacity) {
  return CatalogueExpander(Text, Out, Capacity).Run();
}

// Row count of a catalogue; 1 for a faulty one, so that the table can still be
// declared and the fault is reported by the table's own result.
constexpr UINTN CatalogueRowCount(const char* Text) {
  CatalogueResult R = ExpandCatalogue(Text, nullptr, 0);
  return (R.ErrorAt == CATALOGUE_OK && R.Rows != 0) ? R.Rows : 1;
}

template <UINTN N>
struct ExpandedTable {
  SetupFieldRecord Rows[N];
  CatalogueResult Result;
};

template <UINTN N>
constexpr ExpandedTable<N> BuildTable(const char* Text) {
  ExpandedTable<N> T{};
  T.Result = ExpandCatalogue(Text, T.Rows, N);
  return T;
}

}  // namespace setupmap
