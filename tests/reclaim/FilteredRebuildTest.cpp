// Filtered store rebuild: variable classes, the copy with its filter and
// hooks, the boot-option carry-over, and scratch-block accounting.
#include "tests/reclaim/ReclaimFixture.h"
#include "varstore/access/ScratchPool.h"

namespace reclaimtest {
namespace {

using vs::VarDriver;

const EFI_GUID kGlobal = gEfiGlobalVariableGuid;
const EFI_GUID kImageDb = gEfiImageSecurityDatabaseGuid;
const EFI_GUID kPreservedOnly = vs::gPreservedOnlyGuid;
const EFI_GUID kVendor = vs::gFirmwareVendorGuid;
const EFI_GUID kDefaults = vs::gDefaultsGuid;
// Spelled out here instead of being aliased from a driver constant, so the class lists are checked
// against an independent value.
const EFI_GUID kMorLock = {0xBB983CCF, 0x151D, 0x40E1, {0xA0, 0x7B, 0x4A, 0x17, 0xBE, 0x16, 0x82, 0x92}};

// A nested defaults store holding the given variables, as container data.
Bytes NestedStore(VarDriver& D, const std::vector<std::pair<std::u16string, EFI_GUID>>& Vars, size_t Size = 0x400) {
  RamStore S(D, Size);
  // EXPECT, not ASSERT: gtest's ASSERT macros return void and do not compile in a helper that
  // returns a value.
  for (const auto& [Name, G] : Vars) EXPECT_EQ(S.Put(Name, G, Pattern(8, 0x40), NV_BS), EFI_SUCCESS);
  // S.Mem is copied on return, whole buffer and unused tail included, so the container data
  // outlives S.
  return S.Mem;
}

TEST(FilteredRebuildClasses, PredicatesFollowTheLists) {
  Rig R;
  VarDriver& D = *R.D;
  struct Case {
    const char16_t* Name;
    EFI_GUID Guid;
    // Expected answers. In these rows Essential is true exactly where Protected, Vendor or
    // Container is; being preserved is not enough, as the kPreservedOnly row shows.
    bool Preserved, Protected, Vendor, Container, Essential;
  } Cases[] = {
      {u"PK", kGlobal, true, true, false, false, true},
      {u"KEK", kGlobal, true, true, false, false, true},
      {u"pk", kGlobal, false, false, false, false, false},  // names compare case-sensitively
      {u"Foo", kGlobal, false, false, false, false, false},
      {u"db", kImageDb, true, true, false, false, true},     // by the "*" entry
      {u"AnyName", kImageDb, true, true, false, false, true},
      {u"Anything", kPreservedOnly, true, false, false, false, false},
      {u"MemoryOverwriteRequestControlLock", kMorLock, true, true, false, false, true},
      {u"MemoryOverwriteRequestControl", kMorLock, false, false, false, false, false},  // wrong GUID
      {u"ZulPeiVarStr", kVendor, false, false, true, false, true},
      {u"StdDefaults", kDefaults, false, false, false, true, true},
      {u"MfgDefaults", kDefaults, false, false, false, true, true},
      {u"OtherDefaults", kDefaults, false, false, false, false, false},
      {u"StdDefaults", kGlobal, false, false, false, false, false},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(std::string(C.Name, C.Name + std::char_traits<char16_t>::length(C.Name)));
    EXPECT_EQ(vs::IsPreservedVariable(D, C.Name, &C.Guid), C.Preserved);
    EXPECT_EQ(vs::IsProtectedVariable(D, C.Name, &C.Guid), C.Protected);
    EXPECT_EQ(vs::IsVendorVariable(D, C.Name, &C.Guid), C.Vendor);
    EXPECT_EQ(vs::IsDefaultsContainer(D, C.Name, &C.Guid), C.Container);
    // The table walk has to agree with the single predicate above for the same name and GUID.
    EXPECT_EQ(vs::MatchesClassTable(D, vs::PreservedClasses, C.Name, &C.Guid), C.Preserved);
    EXPECT_EQ(vs::MatchesClassTable(D, vs::EssentialClasses, C.Name, &C.Guid), C.Essential);
  }
  // Missing arguments never match.
  EXPECT_FALSE(vs::IsPreservedVariable(D, nullptr, &kGlobal));
  // One argument is missing at a time, and the other belongs to a pair that does match, so the
  // null alone decides the result.
  EXPECT_FALSE(vs::IsProtectedVariable(D, u"PK", nullptr));
  EXPECT_FALSE(vs::MatchesClassTable(D, vs::EssentialClasses, nullptr, nullptr));
}

TEST(FilteredRebuildClasses, DefaultsVariableIsOneADefaultStoreHolds) {
  Rig R;
  ASSERT_EQ(R.Write(u"StdDefaults", kDefaults, NestedStore(*R.D, {{u"Setup", Guid(1)}}), NV_BS), EFI_SUCCESS);
  ASSERT_FALSE(EFI_ERROR(R.Boot()));
  VarDriver& D = *R.D;
  ASSERT_EQ(DefaultsStores(D), 1u);

  const EFI_GUID G1 = Guid(1), G2 = Guid(2);
  EXPECT_TRUE(vs::IsDefaultsVariable(D, u"Setup", &G1));
  EXPECT_FALSE(vs::IsDefaultsVariable(D, u"Setup", &G2));
  EXPECT_FALSE(vs::IsDefaultsVariable(D, u"Other", &G1));
  EXPECT_TRUE(vs::IsDefaultsVariable(D, u"StdDefaults", &kDefaults));
  // A variable of the main store alone is not one: the main store has no defaults flag.
  ASSERT_EQ(R.Write(u"Plain", G1, Pattern(4, 1)), EFI_SUCCESS);
  EXPECT_FALSE(vs::IsDefaultsVariable(D, u"Plain", &G1));
  EXPECT_TRUE(vs::MatchesClassTable(D, vs::EssentialClasses, u"Setup", &G1));
}

TEST(FilteredRebuildCopy, CopiesLiveVariablesOnceWithNewestData) {
  Rig R;
  VarDriver& D = *R.D;
  RamStore Src(D, 0x4000), Dst(D, 0x4000);
  ASSERT_EQ(Src.Put(u"Counter", Guid(1), {0}), EFI_SUCCESS);
  // The second byte wraps: at I = 100 it is 300 mod 256 = 44, which gives the {100, 44} expected
  // below. A copy that took an older update would show a smaller first byte.
  for (uint8_t I = 1; I <= 100; ++I) ASSERT_EQ(Src.Update(u"Counter", Guid(1), {I, static_cast<uint8_t>(I * 3)}), EFI_SUCCESS);
  ASSERT_EQ(Src.Put(u"Gone", Guid(2), Pattern(30, 2)), EFI_SUCCESS);
  ASSERT_EQ(Src.Update(u"Gone", Guid(2), Pattern(30, 3)), EFI_SUCCESS);
  // Delete clears only REC_VALID in the record it finds. The bytes of the variable stay in the
  // buffer, so the copy has to pass over them.
  Src.Delete(u"Gone", Guid(2));
  ASSERT_EQ(Src.Put(u"Kept", Guid(3), Pattern(50, 4)), EFI_SUCCESS);
  // Debris of an interrupted append after the last record.
  UINT8* Torn = Src.Info.Free;
  std::memset(Torn, 0x00, 4);
  smmenv::WriteU16(Torn + 4, 40);
  // The bytes were written behind the store's back, so its bookkeeping is rebuilt from the buffer,
  // in the same order as in Boot(): InitStore, then ScanStore.
  vs::InitStore(&Src.Info);
  vs::ScanStore(&Src.Info);

  ASSERT_EQ(vs::CopyStoreFiltered(D, &Src.Info, &Dst.Info, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(R.ScratchAllFree());
  VarMap Got = Dst.All();
  ASSERT_EQ(Got.size(), 2u);
  EXPECT_EQ(Got.at({u"Counter", Guid(1)}), (Bytes{100, 44}));
  EXPECT_EQ(Got.at({u"Kept", Guid(3)}), Pattern(50, 4));
  // RecordCount includes invalid records, so it would reveal a copied update or deleted record
  // that All() hides.
  EXPECT_EQ(RecordCount(&Dst.Info), 2u);  // one full record each, nothing else
  // Record order follows the source's, GUID slots in order of first use.
  const EFI_GUID G1 = Guid(1), G3 = Guid(3);
  EXPECT_EQ(vs::FindInStore(u"Counter", &G1, &Dst.Info, nullptr), Dst.Info.FirstRecord);
  // Guid(2) belonged to the deleted variable and takes no slot. Slots grow downwards in steps of
  // 16 bytes: the first is at GuidTop, the second at GuidTop - 16.
  EXPECT_EQ(Dst.Info.GuidCount, 2);
  EXPECT_EQ(std::memcmp(Dst.Info.GuidTop, &G1, 16), 0);
  EXPECT_EQ(std::memcmp(Dst.Info.GuidTop - 16, &G3, 16), 0);
}

TEST(FilteredRebuildCopy, DestinationKeepsItsOwnCopyAndFilterSelects) {
  Rig R;
  VarDriver& D = *R.D;
  RamStore Src(D, 0x4000), Dst(D, 0x4000);
  ASSERT_EQ(Src.Put(u"PK", kGlobal, Pattern(20, 1)), EFI_SUCCESS);
  ASSERT_EQ(Src.Put(u"KEK", kGlobal, Pattern(20, 2)), EFI_SUCCESS);
  ASSERT_EQ(Src.Put(u"Foo", kGlobal, Pattern(20, 3)), EFI_SUCCESS);
  ASSERT_EQ(Src.Put(u"db", kImageDb, Pattern(20, 4)), EFI_SUCCESS);
  ASSERT_EQ(Dst.Put(u"PK", kGlobal, Pattern(5, 9)), EFI_SUCCESS);

  // PreservedClasses is the argument handed to ClassTableFilter. KEK and db pass it and Foo does
  // not; PK passes too but is already in the destination.
  ASSERT_EQ(vs::CopyStoreFiltered(D, &Src.Info, &Dst.Info, vs::ClassTableFilter, vs::PreservedClasses, nullptr), EFI_SUCCESS);
  VarMap Got = Dst.All();
  EXPECT_EQ(Got.size(), 3u);
  EXPECT_EQ(Got.at({u"PK", kGlobal}), Pattern(5, 9));  // the destination's own value stays
  EXPECT_EQ(Got.at({u"KEK", kGlobal}), Pattern(20, 2));
  EXPECT_EQ(Got.at({u"db", kImageDb}), Pattern(20, 4));
  EXPECT_EQ(Got.count({u"Foo", kGlobal}), 0u);
  EXPECT_TRUE(R.ScratchAllFree());
}

// Hooks are plain function pointers and cannot capture, so they count in a global that each run
// must reset first.
int gHookCalls = 0;

EFI_STATUS CountingHook(vs::DefaultsState& D, vs::GetFromSourceFn Get, vs::CopyFromSourceFn) {
  ++gHookCalls;
  UINTN Size = 0;
  // The context is set while the table runs: an absent variable is not found.
  return Get(D, u"NoSuchVariable", &kGlobal, nullptr, &Size, nullptr) == EFI_NOT_FOUND ? EFI_SUCCESS : EFI_ABORTED;
}
EFI_STATUS FailingHook(vs::DefaultsState&, vs::GetFromSourceFn, vs::CopyFromSourceFn) {
  ++gHookCalls;
  return EFI_VOLUME_FULL;
}
EFI_STATUS WarningHook(vs::DefaultsState&, vs::GetFromSourceFn, vs::CopyFromSourceFn) {
  ++gHookCalls;
  return 4;  // a warning does not stop the table
}

TEST(FilteredRebuildCopy, HooksRunOnEmptySourceAndStopAtFirstError) {
  Rig R;
  VarDriver& D = *R.D;
  RamStore Src(D, 0x1000), Dst(D, 0x1000);

  // A null entry ends the table. WarningHook comes first, so a count of 2 proves that the table
  // went on after it.
  const vs::PostCopyHook Counting[] = {WarningHook, CountingHook, nullptr};
  gHookCalls = 0;
  EXPECT_EQ(vs::CopyStoreFiltered(D, &Src.Info, &Dst.Info, nullptr, nullptr, Counting), EFI_SUCCESS);
  EXPECT_EQ(gHookCalls, 2);
  EXPECT_TRUE(Dst.All().empty());

  const vs::PostCopyHook Failing[] = {FailingHook, CountingHook, nullptr};
  gHookCalls = 0;
  EXPECT_EQ(vs::CopyStoreFiltered(D, &Src.Info, &Dst.Info, nullptr, nullptr, Failing), EFI_VOLUME_FULL);
  EXPECT_EQ(gHookCalls, 1);

  // No table runs now: the context is cleared.
  UINTN Size = 0;
  // Checked after the failing run, so the context must be cleared on the error path too.
  EXPECT_EQ(vs::GetFromSource(D, u"PK", &kGlobal, nullptr, &Size, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(vs::CopyFromSource(D, u"PK", &kGlobal), EFI_UNSUPPORTED);
  EXPECT_EQ(D.HookContext.Source, nullptr);
  EXPECT_EQ(D.HookContext.Destination, nullptr);
  EXPECT_EQ(vs::RunPostCopyHooks(D, vs::ReclaimPostCopyHooks, &Src.Info, &Dst.Info), EFI_SUCCESS);
}

TEST(FilteredRebuildCopy, FailedCopiesReleaseEveryScratchBlock) {
  Rig R;
  VarDriver& D = *R.D;
  RamStore Src(D, 0x4000), Empty(D, 0x200);
  // Six values of 100 bytes need 600 bytes before any headers, more than the 512 of each
  // destination below.
  for (int I = 0; I < 6; ++I) ASSERT_EQ(Src.Put(U("V" + std::to_string(I)), Guid(I), Pattern(100, I)), EFI_SUCCESS);
  // Each copy runs out of room half-way; no block may stay taken.
  for (int Round = 0; Round < 4; ++Round) {
    RamStore Dst(D, 0x200);
    EXPECT_EQ(vs::CopyStoreFiltered(D, &Src.Info, &Dst.Info, nullptr, nullptr, vs::ResetPostCopyHooks), EFI_OUT_OF_RESOURCES);
    // An exhausted pool would give the same status as a full destination, so this check is the one
    // that exposes a leaked block.
    EXPECT_TRUE(R.ScratchAllFree()) << "round " << Round;
  }
  // A rebuild that fails releases its image; one that succeeds hands it over.
  vs::VarStoreInfo Image{};
  EXPECT_EQ(vs::RebuildStoreFiltered(D, &Src.Info, nullptr, nullptr, &Image, nullptr), EFI_SUCCESS);
  ASSERT_NE(Image.Begin, nullptr);
  EXPECT_FALSE(R.ScratchAllFree());
  // The image lives in a scratch block that the caller owns after success, even when the source
  // was empty, as in the next rebuild.
  vs::ScratchFree(&D.Scratch, Image.Begin);
  EXPECT_EQ(vs::RebuildStoreFiltered(D, &Empty.Info, nullptr, nullptr, &Image, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(AllVariables(&Image).empty());
  vs::ScratchFree(&D.Scratch, Image.Begin);
  EXPECT_TRUE(R.ScratchAllFree());

  // No block large enough: the rebuild cannot start.
  vs::VarStoreInfo Huge = Src.Info;
  // Only the size in this copy of the descriptor changes: four times the whole pool, so no block
  // can hold the image.
  Huge.Size = 4 * D.Scratch.Size;
  EXPECT_EQ(vs::RebuildStoreFiltered(D, &Huge, nullptr, nullptr, &Image, nullptr), EFI_OUT_OF_RESOURCES);
  // Image still pointed to the block freed above; null shows that the failed call reset it.
  EXPECT_EQ(Image.Begin, nullptr);
  // All blocks taken: the copy cannot take its name buffer.
  UINT8* B[3];
  // The rig's pool has three blocks, and even a 16-byte request occupies a whole one.
  for (auto& P : B) P = vs::ScratchAlloc(&D.Scratch, 16);
  // Large enough for all six variables, so the failure can come only from the scratch pool.
  RamStore Dst(D, 0x4000);
  EXPECT_EQ(vs::CopyStoreFiltered(D, &Src.Info, &Dst.Info, nullptr, nullptr, nullptr), EFI_OUT_OF_RESOURCES);
  for (auto* P : B) vs::ScratchFree(&D.Scratch, P);
  EXPECT_TRUE(R.ScratchAllFree());
}

// Boot order data as stored: 16-bit numbers, low byte first, so 0x00A0 becomes A0 00.
Bytes Order(std::initializer_list<uint16_t> Numbers) {
  Bytes B;
  for (uint16_t N : Numbers) {
    B.push_back(static_cast<uint8_t>(N));
    B.push_back(static_cast<uint8_t>(N >> 8));
  }
  return B;
}

TEST(FilteredRebuildBootOptions, CarryOverFollowsBootOrder) {
  struct Case {
    const char* What;
    Bytes BootOrder;
    std::vector<std::u16string> Expected;  // besides the preserved PK
  } Cases[] = {
      {"two options, one missing", Order({0x0001, 0x00A0, 0x00B0}), {u"BootOrder", u"Boot0001", u"Boot00A0"}},
      {"odd size: the last byte is no entry", Bytes{0x01, 0x00, 0xB0}, {u"BootOrder", u"Boot0001"}},
      {"one byte", Bytes{0x01}, {u"BootOrder"}},
      {"exactly 100 bytes", Bytes(100, 0x00), {u"BootOrder", u"Boot0000"}},
      {"102 bytes: not carried", Bytes(102, 0x00), {}},
  };
  // Boot00B0 is absent from the source and is skipped without an error. One byte holds no entry,
  // yet BootOrder itself travels. 100 zero bytes name option 0 fifty times and Boot0000 arrives
  // once; at 102 bytes not even BootOrder is carried.
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    Rig R;
    VarDriver& D = *R.D;
    RamStore Src(D, 0x4000), Dst(D, 0x4000);
    ASSERT_EQ(Src.Put(u"PK", kGlobal, Pattern(8, 1)), EFI_SUCCESS);
    ASSERT_EQ(Src.Put(u"BootOrder", kGlobal, C.BootOrder), EFI_SUCCESS);
    // Decoys: Boot00a0 differs from the listed option only in case, and no order names Boot0002.
    // Neither may arrive.
    for (const char16_t* N : {u"Boot0000", u"Boot0001", u"Boot00A0", u"Boot00a0", u"Boot0002"}) {
      ASSERT_EQ(Src.Put(N, kGlobal, Pattern(12, 2)), EFI_SUCCESS);
    }
    // The filter admits only PK here; BootOrder and the options can reach the destination only
    // through the hooks.
    ASSERT_EQ(vs::CopyStoreFiltered(D, &Src.Info, &Dst.Info, vs::ClassTableFilter, vs::PreservedClasses,
                                    vs::ResetPostCopyHooks),
              EFI_SUCCESS);
    std::vector<std::u16string> Got;
    for (const auto& [K, V] : Dst.All()) {
      if (K.Name != u"PK") Got.push_back(K.Name);
    }
    std::vector<std::u16string> Want = C.Expected;
    // Got comes from a map ordered by name, so the expected names need the same order. Comparing
    // whole lists also catches extra variables.
    std::sort(Want.begin(), Want.end());
    EXPECT_EQ(Got, Want);
    EXPECT_TRUE(Dst.Read(u"PK", kGlobal).has_value());
    EXPECT_TRUE(R.ScratchAllFree());
  }
}

TEST(FilteredRebuildBootOptions, DestinationBootOrderWins) {
  Rig R;
  VarDriver& D = *R.D;
  RamStore Src(D, 0x4000), Dst(D, 0x4000);
  ASSERT_EQ(Src.Put(u"BootOrder", kGlobal, Order({1})), EFI_SUCCESS);
  ASSERT_EQ(Src.Put(u"Boot0001", kGlobal, Pattern(12, 5)), EFI_SUCCESS);
  ASSERT_EQ(Dst.Put(u"BootOrder", kGlobal, Order({2})), EFI_SUCCESS);
  // Only the hooks run, with no filtered copy before them, so Boot0001 can arrive by no other way.
  ASSERT_EQ(vs::RunPostCopyHooks(D, vs::ResetPostCopyHooks, &Src.Info, &Dst.Info), EFI_SUCCESS);
  // The source's order decides which options travel; the destination keeps its own order.
  EXPECT_EQ(Dst.Read(u"BootOrder", kGlobal), Order({2}));
  EXPECT_EQ(Dst.Read(u"Boot0001", kGlobal), Pattern(12, 5));
}

TEST(FilteredRebuildBootOptions, CopyErrorIsReturned) {
  Rig R;
  VarDriver& D = *R.D;
  // 256 bytes cannot hold the 400-byte option. Unlike an option missing from the source, one that
  // does not fit ends the run with an error.
  RamStore Src(D, 0x4000), Dst(D, 0x100);
  ASSERT_EQ(Src.Put(u"BootOrder", kGlobal, Order({1})), EFI_SUCCESS);
  ASSERT_EQ(Src.Put(u"Boot0001", kGlobal, Pattern(400, 5)), EFI_SUCCESS);
  EXPECT_EQ(vs::RunPostCopyHooks(D, vs::ResetPostCopyHooks, &Src.Info, &Dst.Info), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(R.ScratchAllFree());
}

}  // namespace
}  // namespace reclaimtest
