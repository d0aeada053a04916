// GetVariable, ReadVariable, GetNextVariableName and the runtime-visibility
// rule over a driver whose store set is built byte by byte.
#include <gtest/gtest.h>

#include <cstring>

#include "testsupport/StoreBuilder.h"
#include "varstore/services/HookChains.h"
#include "varstore/services/Variables.h"

using namespace vstest;

namespace {

// Checks reading and enumerating variables against three small stores that are rebuilt for each
// test: standard defaults, main and volatile. The expected results follow from how those stores
// overlap, which records carry the runtime attribute, and one record whose data cannot be read.
// Size arguments are in-out, so what one call leaves behind is the input of the next unless the
// test resets it.
const EFI_GUID kG = TestGuid(20);
const EFI_GUID kH = TestGuid(21);

// Standard defaults before the main store (defaults-first order), then the
// volatile store.
struct ReadServices : ::testing::Test {
  TestDriver T;
  void SetUp() override {
    StoreBuilder Std(1024);
    Std.Add(Rec::Var(u"Shared", kG, {0xD0}));
    Std.Add(Rec::Var(u"StdOnly", kG, {0xD1}).Runtime());
    StoreBuilder Main(2048);
    Main.Add(Rec::Var(u"Shared", kG, {0x10}));
    Main.Add(Rec::Var(u"Four", kG, {1, 2, 3, 4}).Runtime());
    // The record starts as {1} and gets two updates through the index Add returned. A read must
    // give the last one, {3, 3, 3}, with attributes 0x27: the usual 0x07 plus the 0x20 passed to
    // Auth.
    size_t Upd = Main.Add(Rec::Var(u"Updated", kG, {1}).Runtime().Auth(0x20, 5));
    Main.AddUpdate(Upd, Rec::Update({2, 2}).AuthUpdate(6));
    Main.AddUpdate(Upd, Rec::Update({3, 3, 3}).AuthUpdate(7));
    Main.Add(Rec::Var(u"Boo", kG, {9}));
    Main.Add(Rec::Var(u"Lang", kH, {'e', 'n'}).Runtime());
    // An extension size of 40 is set over two data bytes. Reading this variable must end in
    // EFI_ABORTED, yet its name still has to appear in a walk.
    Main.Add(Rec::Var(u"NoData", kG, {1, 2}).Runtime().Ext({}).ExtSize(40));
    StoreBuilder Vol(1024);
    Vol.Add(Rec::Var(u"Vol", kG, {0x77}).Runtime());
    // The order of these calls decides lookups: Shared is in the first two stores, and the copy
    // added first, {0xD0}, wins over {0x10}. The volatile store has no STORE_NV flag, so its
    // variable reads back as 0x06 rather than 0x07.
    T.AddStore(Std, STORE_NV | STORE_DEFAULTS | STORE_HIDE_EARLIER);
    T.AddStore(Main, STORE_NV | STORE_HIDE_EARLIER);
    T.AddStore(Vol, 0);
  }
  vs::VarDriver& D() { return *T.D; }

  // Out is written only on success, cut to the length the service stored in Size. The GUID is
  // copied because the service takes a non-const pointer.
  EFI_STATUS Get(const char16_t* Name, const EFI_GUID& Guid, Bytes* Out, UINT32* Attr = nullptr) {
    UINTN Size = 64;
    UINT8 Buf[64];
    EFI_GUID G = Guid;
    EFI_STATUS St = vs::GetVariable(D(), const_cast<CHAR16*>(Name), &G, Attr, &Size, Buf);
    if (St == EFI_SUCCESS && Out) *Out = Bytes(Buf, Buf + Size);
    return St;
  }
};

TEST_F(ReadServices, Values) {
  const struct {
    const char16_t* Name;
    EFI_GUID Guid;
    EFI_STATUS Status;
    Bytes Data;
    UINT32 Attr;
  } Cases[] = {
      {u"Shared", kG, EFI_SUCCESS, {0xD0}, 0x03},  // the earlier default store hides the main copy
      {u"StdOnly", kG, EFI_SUCCESS, {0xD1}, 0x07},
      {u"Four", kG, EFI_SUCCESS, {1, 2, 3, 4}, 0x07},
      {u"Updated", kG, EFI_SUCCESS, {3, 3, 3}, 0x27},
      {u"Lang", kH, EFI_SUCCESS, {'e', 'n'}, 0x07},
      {u"Lang", kG, EFI_NOT_FOUND, {}, 0},
      {u"Vol", kG, EFI_SUCCESS, {0x77}, 0x06},
      {u"NoData", kG, EFI_ABORTED, {}, 0},
      {u"four", kG, EFI_NOT_FOUND, {}, 0},
  };
  for (const auto& C : Cases) {
    Bytes Data;
    UINT32 Attr = 0;
    // The failure message takes four characters from the literal. "Vol" just allows that, as three
    // characters plus the terminator; a shorter name would be read past its end.
    EXPECT_EQ(Get(C.Name, C.Guid, &Data, &Attr), C.Status) << std::string(C.Name, C.Name + 4);
    if (C.Status == EFI_SUCCESS) {
      EXPECT_EQ(Data, C.Data);
      EXPECT_EQ(Attr, C.Attr);
    }
  }
}

TEST_F(ReadServices, ArgumentsAndSizes) {
  EFI_GUID G = kG;
  CHAR16 Four[] = u"Four";
  UINT8 Buf[8];
  UINTN Size;
  UINT32 Attr;

  Size = 0;
  Attr = 0;
  // A zero size with a null buffer is a size query. The attributes must be filled in as well,
  // although no data is returned.
  EXPECT_EQ(vs::GetVariable(D(), Four, &G, &Attr, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 4u);
  EXPECT_EQ(Attr, 0x07u);

  Size = 3;
  std::memset(Buf, 0xEE, sizeof Buf);
  // One byte short: Size is raised to the 4 bytes needed, and the 0xEE fill shows that no partial
  // data was copied.
  EXPECT_EQ(vs::GetVariable(D(), Four, &G, nullptr, &Size, Buf), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 4u);
  EXPECT_EQ(Buf[0], 0xEE);

  Size = 4;
  // With a size of 4 the value would fit, so the null buffer is now an error and not a size query.
  EXPECT_EQ(vs::GetVariable(D(), Four, &G, nullptr, &Size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(vs::GetVariable(D(), nullptr, &G, nullptr, &Size, Buf), EFI_INVALID_PARAMETER);
  EXPECT_EQ(vs::GetVariable(D(), Four, nullptr, nullptr, &Size, Buf), EFI_INVALID_PARAMETER);
  EXPECT_EQ(vs::GetVariable(D(), Four, &G, nullptr, nullptr, Buf), EFI_INVALID_PARAMETER);
  EXPECT_EQ(vs::ReadVariable(D(), Four, &G, nullptr, &Size, nullptr), EFI_INVALID_PARAMETER);
  // ReadVariable has no name check of its own: a missing name is simply absent.
  EXPECT_EQ(vs::ReadVariable(D(), nullptr, &G, nullptr, &Size, Buf), EFI_NOT_FOUND);
  // Size was last set to 4 above, so this read also relies on the failed calls leaving it large
  // enough.
  EXPECT_EQ(vs::ReadVariable(D(), Four, &G, nullptr, &Size, Buf), EFI_SUCCESS);
  EXPECT_EQ(Bytes(Buf, Buf + Size), Bytes({1, 2, 3, 4}));
}

// With the chains empty, every request reaches the store read unchanged.
TEST_F(ReadServices, EmptyHookChainsStepAside) {
  EFI_GUID G = kG;
  CHAR16 Four[] = u"Four";
  UINTN Size = 4;
  UINT8 Buf[4];
  // EFI_UNSUPPORTED is the answer when no hook took the request.
  EXPECT_EQ(vs::RunGetVariableHooks(D(), Four, &G, nullptr, &Size, Buf), EFI_UNSUPPORTED);
  EXPECT_EQ(vs::RunSetVariableHooks(D(), Four, &G, 7, 4, Buf), EFI_UNSUPPORTED);
  vs::RunPostSetVariableHooks(D(), Four, &G, 7, 4, Buf, EFI_SUCCESS);
  EXPECT_EQ(Size, 4u);
}

TEST_F(ReadServices, RuntimeVisibility) {
  EFI_GUID G = kG;
  CHAR16 Boot[] = u"Boo";
  UINTN Size = 8;
  UINT8 Buf[8];
  ASSERT_EQ(vs::GetVariable(D(), Boot, &G, nullptr, &Size, Buf), EFI_SUCCESS);
  auto Names = [&] {
    std::vector<std::u16string> Out;
    for (const NameAndGuid& N : WalkNames(D())) Out.push_back(N.Name);
    return Out;
  };
  // Shared is listed once although two stores hold it. The order is that of the stores, then of
  // the records in each.
  const std::vector<std::u16string> All = {u"Shared", u"StdOnly", u"Four", u"Updated", u"Boo",
                                           u"Lang",   u"NoData",  u"Vol"};
  // Shared and Boo drop out because their records were built without Runtime().
  const std::vector<std::u16string> RtOnly = {u"StdOnly", u"Four", u"Updated", u"Lang", u"NoData", u"Vol"};
  EXPECT_EQ(Names(), All);

  D().Runtime = 1;
  EXPECT_TRUE(vs::RuntimeOnly(D()));
  Size = 8;
  EXPECT_EQ(vs::GetVariable(D(), Boot, &G, nullptr, &Size, Buf), EFI_NOT_FOUND);
  EXPECT_EQ(vs::ReadVariable(D(), Boot, &G, nullptr, &Size, Buf), EFI_NOT_FOUND);
  EXPECT_EQ(Names(), RtOnly);
  UINTN NameSize = sizeof(Boot);
  // A hidden variable cannot serve as the starting point of a walk either: Boo is refused like an
  // unknown name, and the caller's buffer stays as it was.
  EXPECT_EQ(vs::GetNextVariableName(D(), &NameSize, Boot, &G), EFI_INVALID_PARAMETER);
  EXPECT_EQ(NameOf(Boot), u"Boo");

  // Runtime stays 1 from here on. Only the attribute check is switched off, so hidden variables
  // become readable and listed again until it is switched back on below.
  EXPECT_EQ(vs::DisableRuntimeAttributeCheck(TRUE), EFI_SUCCESS);
  EXPECT_FALSE(vs::RuntimeOnly(D()));
  Size = 8;
  EXPECT_EQ(vs::GetVariable(D(), Boot, &G, nullptr, &Size, Buf), EFI_SUCCESS);
  EXPECT_EQ(Names(), All);
  EXPECT_EQ(vs::DisableRuntimeAttributeCheck(FALSE), EFI_SUCCESS);
  EXPECT_EQ(Names(), RtOnly);
}

TEST_F(ReadServices, GetNextVariableNameArguments) {
  EFI_GUID G = kG;
  CHAR16 Name[32];
  UINTN Size;

  // The name must be terminated inside the declared size.
  const struct {
    const char16_t* Name;
    UINTN Size;
    EFI_STATUS Status;
  } Cases[] = {
      {u"Four", 10, EFI_SUCCESS},           {u"Four", 9, EFI_INVALID_PARAMETER},
      {u"Four", 8, EFI_INVALID_PARAMETER},  {u"", 2, EFI_SUCCESS},
      {u"", 1, EFI_INVALID_PARAMETER},      {u"", 0, EFI_INVALID_PARAMETER},
      {u"Nowhere", 64, EFI_INVALID_PARAMETER},
  };
  // "Four" takes (4 + 1) * 2 = 10 bytes, so 9 cuts its terminator in half. With 10 the name is
  // accepted, but its successor "Updated" needs 16, hence EFI_BUFFER_TOO_SMALL.
  for (const auto& C : Cases) {
    std::u16string In(C.Name);
    std::memcpy(Name, In.c_str(), (In.size() + 1) * 2);
    Size = C.Size;
    G = kG;
    EFI_STATUS St = vs::GetNextVariableName(D(), &Size, Name, &G);
    // A successful step needs more room than these sizes give, except for
    // the 2-byte empty name whose successor "Shared" does not fit either.
    if (C.Status == EFI_SUCCESS) {
      EXPECT_EQ(St, EFI_BUFFER_TOO_SMALL) << C.Size;
    } else {
      EXPECT_EQ(St, C.Status) << C.Size;
      EXPECT_EQ(NameOf(Name), In);
    }
  }

  // "Timer" needs 12 bytes with its terminator.
  std::memcpy(Name, u"Timer", 12);
  Size = 10;
  EXPECT_EQ(vs::GetNextVariableName(D(), &Size, Name, &G), EFI_INVALID_PARAMETER);

  // The name after "Boo" is "Lang", stored one byte per character: 10 bytes.
  std::memcpy(Name, u"Boo", 8);
  // Eight bytes hold "Boo" and its terminator exactly, so the input is valid and only the output
  // fails to fit.
  Size = 8;
  G = kG;
  EXPECT_EQ(vs::GetNextVariableName(D(), &Size, Name, &G), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 10u);
  EXPECT_EQ(NameOf(Name), u"Boo");
  Size = 10;
  // Name and G are not set again: the retry works only because the failed call left both pointing
  // at Boo. The step also changes G, as Lang belongs to the other GUID.
  ASSERT_EQ(vs::GetNextVariableName(D(), &Size, Name, &G), EFI_SUCCESS);
  EXPECT_EQ(NameOf(Name), u"Lang");
  EXPECT_TRUE(SameGuid(G, kH));

  EXPECT_EQ(vs::GetNextVariableName(D(), nullptr, Name, &G), EFI_INVALID_PARAMETER);
  EXPECT_EQ(vs::GetNextVariableName(D(), &Size, nullptr, &G), EFI_INVALID_PARAMETER);
  EXPECT_EQ(vs::GetNextVariableName(D(), &Size, Name, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(ReadServices, FullWalkEndsCleanly) {
  CHAR16 Name[64] = {0};
  EFI_GUID G{};
  std::vector<std::u16string> Seen;
  EFI_STATUS St;
  for (;;) {
    // Each successful call replaces Size with the length of the returned name, so the full
    // capacity must be restored every round.
    UINTN Size = sizeof Name;
    St = vs::GetNextVariableName(D(), &Size, Name, &G);
    if (St != EFI_SUCCESS) break;
    Seen.push_back(NameOf(Name));
    // The enumerated name reads back.
    UINTN DataSize = 0;
    // A zero-size read proves the variable exists without fetching it. NoData is the one that
    // answers EFI_ABORTED.
    EFI_STATUS R = vs::GetVariable(D(), Name, &G, nullptr, &DataSize, nullptr);
    EXPECT_TRUE(R == EFI_BUFFER_TOO_SMALL || R == EFI_ABORTED) << std::string(Seen.back().begin(), Seen.back().end());
  }
  EXPECT_EQ(St, EFI_NOT_FOUND);
  // At the end the name is cleared and the enumeration position returns to the first store, so the
  // same buffer can start a new walk.
  EXPECT_EQ(Name[0], 0);
  EXPECT_EQ(D().StoreSet.EnumStoreIndex, 0u);
  // Nine records were added; the hidden main copy of Shared is not counted, and the updates to
  // Updated are not separate variables.
  EXPECT_EQ(Seen.size(), 8u);
}

}  // namespace
