// The catalogue notation and its expander, on small catalogues.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "setupmap/CatalogueExpand.h"

namespace {

using setupmap::CATALOGUE_OK;
using setupmap::CatalogueResult;
using setupmap::SetupFieldRecord;

// Runs short catalogue texts through the expander and compares the resulting rows, total data size
// and error position with values worked out by hand. Expand prefills the output with garbage and
// keeps only the rows reported, and Rows turns them into one string, so a table entry can state a
// whole layout. Further tests cover counting without an output, the longest name, malformed text
// and a full output array.
struct Expanded {
  CatalogueResult Result;
  std::vector<SetupFieldRecord> Rows;
};

Expanded Expand(const char* Text, size_t Capacity = 64) {
  Expanded E;
  // Garbage in the output shows a row that is not fully written.
  E.Rows.resize(Capacity);
  std::memset(E.Rows.data(), 0xA5, Capacity * sizeof(SetupFieldRecord));
  E.Result = setupmap::ExpandCatalogue(Text, E.Rows.data(), Capacity);
  // The minimum keeps this from growing the vector, which would add blank rows the expander never
  // wrote.
  E.Rows.resize(std::min(Capacity, E.Result.Rows));
  return E;
}

std::string Rows(const Expanded& E) {
  std::string S;
  for (const SetupFieldRecord& R : E.Rows) {
    S += std::string(R.Name, strnlen(R.Name, sizeof(R.Name)));
    S += "@" + std::to_string(R.Offset) + ":" + std::to_string(R.Size) + " ";
  }
  return S;
}

TEST(SetupMapCatalogue, ExpandsEveryForm) {
  struct Case {
    const char* Text;
    const char* Rows;
    UINT64 DataSize;
  };
  // Rows are packed without alignment: in the second case sizes 1, 2, 4, 8 and 1 give offsets 0,
  // 1, 3, 7 and 15. A group repeats its whole list for each value, so P1a and P1b both come before
  // P2a.
  const Case Cases[] = {
      {"A", "A@0:1 ", 1},
      {"A, B:2, C:4, D:8, E.", "A@0:1 B@1:2 C@3:4 D@7:8 E@15:1 ", 16},
      {"X[0..2]:2, Y[0], Z", "X[0]@0:2 X[1]@2:2 X[2]@4:2 Y[0]@6:1 Z@7:1 ", 8},
      {"\n  A,\n  B  ,C\n", "A@0:1 B@1:1 C@2:1 ", 3},
      {"(P#a, P#b:2) for # = 1..2, Q", "P1a@0:1 P1b@1:2 P2a@3:1 P2b@4:2 Q@6:1 ", 7},
      {"(T#_V#[0..1]) for # = 9..10", "T9_V9[0]@0:1 T9_V9[1]@1:1 T10_V10[0]@2:1 T10_V10[1]@3:1 ", 4},
      {"(R#) for # = 3..3", "R3@0:1 ", 1},
      {"W[8..11]", "W[8]@0:1 W[9]@1:1 W[10]@2:1 W[11]@3:1 ", 4},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Text);
    Expanded E = Expand(C.Text);
    ASSERT_EQ(E.Result.ErrorAt, CATALOGUE_OK);
    EXPECT_EQ(Rows(E), C.Rows);
    EXPECT_EQ(E.Result.DataSize, C.DataSize);
    for (const SetupFieldRecord& R : E.Rows) {
      size_t Len = strnlen(R.Name, sizeof(R.Name));
      // The rest of the name field must be zero, not just the terminator; leftover 0xA5 fill would
      // show here.
      for (size_t K = Len; K < sizeof(R.Name); ++K) EXPECT_EQ(R.Name[K], 0);
    }
  }
}

// Counting without an output gives the same totals as expanding.
TEST(SetupMapCatalogue, CountingMatchesExpansion) {
  const char* Text = "(G#[0..3]:2, H#:4) for # = 0..4, Tail[0..9]:8";
  CatalogueResult Count = setupmap::ExpandCatalogue(Text, nullptr, 0);
  Expanded E = Expand(Text);
  ASSERT_EQ(Count.ErrorAt, CATALOGUE_OK);
  // Five group values times 4 + 1 rows, plus 10 for Tail.
  EXPECT_EQ(Count.Rows, 35u);
  EXPECT_EQ(Count.Rows, E.Result.Rows);
  EXPECT_EQ(Count.DataSize, 5u * (8 + 4) + 80);
  EXPECT_EQ(Count.DataSize, E.Result.DataSize);
  EXPECT_EQ(setupmap::CatalogueRowCount(Text), 35u);
  // The row count carries no error: it gives the rows found before the fault.
  EXPECT_EQ(setupmap::CatalogueRowCount("A,,B"), 1u);
}

// A 47-character name fits with its terminator; 48 do not, whether written out
// or reached through a group value or an index.
TEST(SetupMapCatalogue, NameLengthLimit) {
  std::string N47(47, 'n');
  std::string N44(44, 'n');
  struct Case {
    std::string Text;
    bool Ok;
  };
  // The limit applies to the expanded name. 44 characters plus "[9]" make 47, while "[10]" makes
  // 48, so a range fails if only its last index is too long.
  const Case Cases[] = {
      {N47, true},
      {N47 + "x", false},
      {N44 + "[0]", true},
      {N44 + "[0..9]", true},
      {N44 + "[0..10]", false},
      {"(" + std::string(46, 'n') + "#) for # = 0..9", true},
      {"(" + std::string(46, 'n') + "#) for # = 9..10", false},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Text);
    Expanded E = Expand(C.Text.c_str());
    EXPECT_EQ(E.Result.ErrorAt == CATALOGUE_OK, C.Ok);
  }
}

TEST(SetupMapCatalogue, RefusesMalformedText) {
  struct Case {
    const char* Text;
    UINTN ErrorAt;
  };
  // ErrorAt is a zero-based offset into the text. A text that ends too early is reported at its
  // end, a bad size or a reversed range at its first digit, and a # outside a group at the start
  // of the name.
  const Case Cases[] = {
      {"", 0},
      {"A,", 2},
      {"A,,B", 2},
      {"A B", 2},
      {"A:3", 2},
      {"A:16", 2},
      {"A:", 2},
      {"A[2..1]", 2},
      {"A[1..]", 5},
      {"A[1", 3},
      {"A[99999999]", 6},
      {"A#", 0},
      {"(B#) for # = 1..2, C#", 19},
      {"(B#, (C#) for # = 0..1) for # = 0..1", 5},
      {"(B#", 3},
      {"(B#) for = 1..2", 9},
      {"(B#) # = 1..2", 5},
      {"(B#) for # = 2..1", 13},
      {"(B# C) for # = 1..2", 4},
      {"A. B", 3},
      {"A..", 2},
      {"A-B", 1},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Text);
    Expanded E = Expand(C.Text);
    EXPECT_EQ(E.Result.ErrorAt, C.ErrorAt);
  }
}

// More rows than the output holds is a fault, and nothing is written past it.
TEST(SetupMapCatalogue, OutputCapacityIsBounded) {
  std::vector<SetupFieldRecord> Out(4);
  std::memset(Out.data(), 0x5A, Out.size() * sizeof(SetupFieldRecord));
  // The array has four records but the call is told three, so the fourth acts as a guard.
  CatalogueResult R = setupmap::ExpandCatalogue("A[0..9]", Out.data(), 3);
  EXPECT_NE(R.ErrorAt, CATALOGUE_OK);
  EXPECT_EQ(R.Rows, 3u);
  EXPECT_STREQ(Out[2].Name, "A[2]");
  EXPECT_EQ(static_cast<unsigned char>(Out[3].Name[0]), 0x5A);
}

}  // namespace
