// The filtered copy answers its per-variable lookups from a table instead of
// walking both stores. These tests run it against the plain copy (every
// variable probed in the target and found again in the source by a walk) on
// random stores and require the same status, the same target bytes and
// descriptor, the same source cursor, and every scratch block and pool block
// back.
#include <random>

#include "tests/reclaim/ReclaimFixture.h"
#include "varstore/access/RamStoreOps.h"
#include "varstore/access/ScratchPool.h"
#include "varstore/access/StoreCopy.h"
#include "varstore/store/StoreAccessOps.h"

namespace reclaimtest {
namespace {

using vs::VarDriver;
using vs::VarStoreInfo;

constexpr UINT32 NV_BS_TIME = NV_BS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr UINT32 HEADER = 0x40;

// The copy loop as it ran before the table: CopyVariable without lookups.
EFI_STATUS PlainCopy(VarDriver& D, VarStoreInfo* Source, VarStoreInfo* Destination, vs::StoreFilter Filter,
                     const void* FilterContext, const vs::PostCopyHook* Hooks) {
  CHAR16* Name = reinterpret_cast<CHAR16*>(vs::ScratchAlloc(&D.Scratch, Source->Size));
  if (Name == nullptr) return EFI_OUT_OF_RESOURCES;
  Name[0] = 0;
  EFI_GUID Guid{};
  UINT64 Steps = Source->Size / vs::NVAR_MIN_SIZE + 1;
  EFI_STATUS Status = EFI_SUCCESS;
  for (;;) {
    if (Steps-- == 0) {
      Status = EFI_VOLUME_CORRUPTED;
      break;
    }
    UINTN NameSize = Source->Size;
    EFI_STATUS Next = vs::GetNextInStore(&NameSize, Name, &Guid, Source);
    if (Next == EFI_NOT_FOUND || Next == EFI_ALREADY_STARTED) break;
    if (EFI_ERROR(Next)) {
      Status = Next;
      break;
    }
    if (Filter != nullptr && !Filter(D, FilterContext, Name, &Guid)) continue;
    EFI_STATUS Copied = vs::CopyVariable(D.Scratch, Name, &Guid, Source, Destination);
    if (EFI_ERROR(Copied) && Copied != EFI_NOT_FOUND && Copied != EFI_ALREADY_STARTED) {
      Status = Copied;
      break;
    }
  }
  vs::ScratchFree(&D.Scratch, Name);
  if (EFI_ERROR(Status)) return Status;
  return vs::RunPostCopyHooks(D, Hooks, Source, Destination);
}

// Memory-store operations whose ProgramRange fails at the FailAt-th call,
// leaving half the range written, as a torn program does.
struct FailingOps {
  vs::RamStoreOps Ram;
  BOOLEAN(EFIAPI* Program)(vs::StoreAccessOps*, UINT8*, UINTN, const UINT8*);
  int FailAt = 0;  // 0: never
  int Calls = 0;
};

BOOLEAN EFIAPI FailingProgram(vs::StoreAccessOps* Ops, UINT8* Destination, UINTN Size, const UINT8* Source) {
  auto* F = reinterpret_cast<FailingOps*>(Ops);
  if (++F->Calls == F->FailAt) {
    if (Destination != Source) std::memcpy(Destination, Source, Size / 2);
    return FALSE;
  }
  return F->Program(Ops, Destination, Size, Source);
}

void InitFailingOps(FailingOps* F, VarDriver& D, int FailAt) {
  vs::InitRamStoreOps(&F->Ram, &D);
  F->Program = F->Ram.Ops.ProgramRange;
  F->Ram.Ops.ProgramRange = FailingProgram;
  F->FailAt = FailAt;
  F->Calls = 0;
}

enum class TargetKind { Empty, Populated, Small, Failing };
enum class FilterKind { None, Preserved, Essential, Some };

struct Scenario {
  uint32_t Seed;
  size_t SourceSize;
  int Ops;            // store operations; the source stops earlier when full
  uint32_t Names;     // distinct names drawn (fewer: more duplicates)
  uint32_t Guids;     // distinct GUIDs drawn (above 256: inline GUIDs)
  bool Damage;        // also break a few source records
  TargetKind Target;
  FilterKind Filter;
  bool Hooks;
};

// Largest number of pool blocks seen in use while the filter ran.
struct FilterProbe {
  emu::SmramArena* Smram;
  FilterKind Kind;
  size_t MaxPoolBlocks;
};

bool ProbeFilter(vs::DefaultsState& D, const void* Context, const CHAR16* Name, const EFI_GUID* Guid) {
  auto* P = static_cast<FilterProbe*>(const_cast<void*>(Context));
  P->MaxPoolBlocks = std::max(P->MaxPoolBlocks, P->Smram->PoolBlocksInUse());
  switch (P->Kind) {
    case FilterKind::None:
      return true;
    case FilterKind::Preserved:
      return vs::MatchesClassTable(D, vs::PreservedClasses, Name, Guid);
    case FilterKind::Essential:
      return vs::MatchesClassTable(D, vs::EssentialClasses, Name, Guid);
    case FilterKind::Some:
      break;
  }
  uint32_t H = Guid->Data1;
  for (const CHAR16* C = Name; *C != 0; ++C) H = H * 31 + *C;
  return (H >> 3) % 3 != 0;
}

std::u16string DrawName(std::mt19937& Rng, uint32_t Names) {
  static const char16_t* const Special[] = {u"PK", u"KEK", u"db", u"BootOrder", u"Boot0001", u"Boot00A0",
                                            u"ConIn", u"StdDefaults", u"MfgDefaults"};
  uint32_t Pick = Rng() % 16;
  if (Pick == 0) return Special[Rng() % (sizeof(Special) / sizeof(Special[0]))];
  uint32_t N = Rng() % Names;
  std::u16string S = U("Var" + std::to_string(N));
  if (N % 7 == 3) S += u'\x03A9';  // a name stored as UCS-2
  return S;
}

EFI_GUID DrawGuid(std::mt19937& Rng, uint32_t Guids, const std::u16string& Name) {
  if (Name == u"PK" || Name == u"KEK" || Name == u"ConIn" || Name == u"BootOrder" || Name.rfind(u"Boot0", 0) == 0)
    return gEfiGlobalVariableGuid;
  if (Name == u"db") return gEfiImageSecurityDatabaseGuid;
  if (Name == u"StdDefaults" || Name == u"MfgDefaults") return vs::gDefaultsGuid;
  switch (Rng() % 8) {
    case 0:
      return vs::gFirmwareVendorGuid;
    case 1:
      return vs::gPreservedOnlyGuid;
    default:
      return Guid(Rng() % Guids);
  }
}

Bytes DrawData(std::mt19937& Rng, VarDriver& D, const std::u16string& Name) {
  if (Name == u"StdDefaults" || Name == u"MfgDefaults") {
    RamStore Nested(D, 0x200);
    for (int I = 0; I < 3; ++I) Nested.Put(U("Def" + std::to_string(Rng() % 5)), Guid(Rng() % 4), Pattern(6, 1), NV_BS);
    return Nested.Mem;
  }
  if (Name == u"BootOrder") {
    Bytes B;
    for (UINT16 N : {0x0001, 0x00A0, 0x0002}) {
      B.push_back(static_cast<uint8_t>(N));
      B.push_back(static_cast<uint8_t>(N >> 8));
    }
    return B;
  }
  size_t Size = Rng() % 5 == 0 ? 0 : Rng() % 48;
  return Pattern(Size, static_cast<uint8_t>(Rng()));
}

// A store of random contents: new records (a name drawn again is stored again,
// so it is visible twice), empty data, update chains, deleted records,
// authenticated records, and optionally damaged records.
// Chains false: no updates, so no record links to another.
void Fill(RamStore& S, VarDriver& D, std::mt19937& Rng, int Ops, uint32_t Names, uint32_t Guids, bool Damage,
          bool Chains = true) {
  std::vector<std::pair<std::u16string, EFI_GUID>> Known;
  std::vector<size_t> Records;
  int Full = 0;
  for (int I = 0; I < Ops && Full < 8; ++I) {
    uint32_t Op = Rng() % 10;
    if (Op < 2 && Chains && !Known.empty()) {
      const auto& [N, G] = Known[Rng() % Known.size()];
      if (S.Update(N, G, Pattern(Rng() % 40, static_cast<uint8_t>(I))) == EFI_OUT_OF_RESOURCES) ++Full;
      continue;
    }
    if (Op == 2 && !Known.empty()) {
      const auto& [N, G] = Known[Rng() % Known.size()];
      S.Delete(N, G);
      continue;
    }
    std::u16string N = DrawName(Rng, Names);
    EFI_GUID G = DrawGuid(Rng, Guids, N);
    UINT32 Attributes = Rng() % 9 == 0 ? NV_BS_TIME : (Rng() % 2 ? NV_BS_RT : NV_BS);
    size_t At = static_cast<size_t>(S.Info.Free - S.Info.Begin);
    if (S.Put(N, G, DrawData(Rng, D, N), Attributes) == EFI_SUCCESS) {
      Known.emplace_back(N, G);
      Records.push_back(At);
    } else {
      ++Full;
    }
  }
  if (!Damage) return;
  for (int I = 0; I < 4 && !Records.empty(); ++I) {
    UINT8* R = S.Info.Begin + Records[Rng() % Records.size()];
    switch (Rng() % 3) {
      case 0:
        R[vs::NVAR_OFF_SIGNATURE] ^= 0x01;  // not a record any more: walks step over it
        break;
      case 1:
        R[vs::NVAR_OFF_GUID] = 0xF0;  // GUID slot never written
        break;
      case 2:
        smmenv::WriteU24(R + vs::NVAR_OFF_NEXT, 0x7FFF);  // a link past the used part
        break;
    }
  }
}

// One side of a comparison: the stores built from the scenario's seed, then copied.
struct Outcome {
  EFI_STATUS Status = EFI_SUCCESS;
  Bytes Target;
  size_t Free = 0, FirstRecord = 0, Cursor = 0;
  UINT16 GuidCount = 0, LastRecordSize = 0;
  size_t MaxPoolBlocks = 0;
};

Outcome RunCopy(Rig& R, const Scenario& C, bool Indexed, bool PoolFails = false) {
  VarDriver& D = *R.D;
  emu::SmramArena& Smram = R.B->Plat().Smram();
  std::mt19937 Rng(C.Seed);
  RamStore Source(D, C.SourceSize, vs::STORE_NV, HEADER);
  Fill(Source, D, Rng, C.Ops, C.Names, C.Guids, C.Damage);

  size_t TargetSize = C.Target == TargetKind::Small ? C.SourceSize / 3 : C.SourceSize;
  RamStore Target(D, TargetSize, vs::STORE_NV, HEADER);
  FailingOps Failing;
  if (C.Target == TargetKind::Populated) {
    Fill(Target, D, Rng, 12, C.Names, C.Guids, false, C.Seed % 2 == 0);
    vs::ScanStore(&Target.Info);
  }
  if (C.Target == TargetKind::Failing) {
    InitFailingOps(&Failing, D, 1 + static_cast<int>(Rng() % 400));
    Target.Info.Ops = &Failing.Ram.Ops;
  }

  FilterProbe Probe{&Smram, C.Filter, 0};
  const vs::PostCopyHook* Hooks = C.Hooks ? vs::ResetPostCopyHooks : nullptr;
  size_t PoolBefore = Smram.PoolBlocksInUse();
  if (PoolFails) Smram.FailAllocation(1);
  Outcome O;
  O.Status = Indexed ? vs::CopyStoreFiltered(D, &Source.Info, &Target.Info, ProbeFilter, &Probe, Hooks)
                     : PlainCopy(D, &Source.Info, &Target.Info, ProbeFilter, &Probe, Hooks);
  Smram.FailAllocation(0);
  EXPECT_EQ(D.Scratch.InUse, 0u);
  EXPECT_EQ(Smram.PoolBlocksInUse(), PoolBefore);
  O.MaxPoolBlocks = Probe.MaxPoolBlocks - PoolBefore;
  O.Target = Target.Mem;
  O.Free = static_cast<size_t>(Target.Info.Free - Target.Info.Begin);
  O.FirstRecord = static_cast<size_t>(Target.Info.FirstRecord - Target.Info.Begin);
  O.Cursor = Source.Info.EnumCursor ? static_cast<size_t>(Source.Info.EnumCursor - Source.Info.Begin) : 0;
  O.GuidCount = Target.Info.GuidCount;
  O.LastRecordSize = Target.Info.LastRecordSize;
  return O;
}

void ExpectSame(const Outcome& A, const Outcome& B) {
  EXPECT_EQ(A.Status, B.Status);
  EXPECT_EQ(A.Free, B.Free);
  EXPECT_EQ(A.FirstRecord, B.FirstRecord);
  EXPECT_EQ(A.GuidCount, B.GuidCount);
  EXPECT_EQ(A.LastRecordSize, B.LastRecordSize);
  EXPECT_EQ(A.Cursor, B.Cursor);
  ASSERT_EQ(A.Target.size(), B.Target.size());
  auto Diff = std::mismatch(A.Target.begin(), A.Target.end(), B.Target.begin());
  EXPECT_TRUE(Diff.first == A.Target.end()) << "first differing byte at " << (Diff.first - A.Target.begin());
}

std::string Name(const Scenario& C) {
  return "seed " + std::to_string(C.Seed) + " size " + std::to_string(C.SourceSize) + " target " +
         std::to_string(static_cast<int>(C.Target)) + " filter " + std::to_string(static_cast<int>(C.Filter));
}

// Scratch blocks follow the area size: room for the largest random store.
RigOptions BigBlocks() {
  RigOptions O;
  O.AreaSize = 0x20000;
  return O;
}

TEST(FilteredCopyEquivalence, RandomStoresCopyAlike) {
  Rig R(BigBlocks());
  const TargetKind Targets[] = {TargetKind::Empty, TargetKind::Populated, TargetKind::Small, TargetKind::Failing};
  const FilterKind Filters[] = {FilterKind::None, FilterKind::Preserved, FilterKind::Essential, FilterKind::Some};
  for (uint32_t Seed = 1; Seed <= 48; ++Seed) {
    Scenario C;
    C.Seed = Seed;
    C.SourceSize = Seed % 4 == 0 ? 0x10000 : 0x2000 + 0x800 * (Seed % 5);
    C.Ops = Seed % 4 == 0 ? 3000 : 400;
    C.Names = Seed % 3 == 0 ? 40 : 2000;
    C.Guids = Seed % 6 == 0 ? 300 : 1 + Seed % 20;
    C.Damage = Seed % 5 == 2;
    C.Target = Targets[Seed % 4];
    C.Filter = Filters[(Seed / 4) % 4];
    C.Hooks = Seed % 2 == 1;
    SCOPED_TRACE(Name(C));
    Outcome Plain = RunCopy(R, C, false);
    Outcome Indexed = RunCopy(R, C, true);
    ExpectSame(Indexed, Plain);
  }
}

// The table must really answer on clean stores, and its absence (no pool)
// must give the same copy through the walks.
TEST(FilteredCopyEquivalence, TableUsedWhenPossibleAndPoolShortageFallsBack) {
  Rig R(BigBlocks());
  struct Case {
    const char* What;
    uint32_t Seed;
    TargetKind Target;
    bool Damage;
    bool TableHolds;  // the stores allow the table throughout
  } Cases[] = {
      {"fresh target", 7, TargetKind::Empty, false, true},
      {"populated target without links", 11, TargetKind::Populated, false, true},
      {"damaged source", 5, TargetKind::Empty, true, false},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.What);
    Scenario C{K.Seed, 0x8000, 1500, 300, 12, K.Damage, K.Target, FilterKind::None, false};
    Outcome Plain = RunCopy(R, C, false);
    Outcome Indexed = RunCopy(R, C, true);
    Outcome NoPool = RunCopy(R, C, true, true);
    ExpectSame(Indexed, Plain);
    ExpectSame(NoPool, Plain);
    EXPECT_EQ(NoPool.MaxPoolBlocks, 0u);
    EXPECT_EQ(Plain.MaxPoolBlocks, 0u);
    if (K.TableHolds) {
      EXPECT_EQ(Indexed.MaxPoolBlocks, 1u);
    }
  }
}

// Duplicates as the probe sees them: a variable visible twice in the source
// is copied once when it has data, and twice when it is empty (the probe does
// not see an empty copy). A target copy with data keeps the source's out; an
// empty one does not.
TEST(FilteredCopyEquivalence, DuplicatesAndEmptyCopies) {
  Rig R;
  VarDriver& D = *R.D;
  const EFI_GUID G = Guid(3);
  struct Case {
    const char* What;
    std::vector<size_t> SourceSizes;  // data sizes of successive records of "Dup"
    std::vector<size_t> TargetSizes;  // the same in the target before the copy
    size_t Records;                   // records of "Dup" in the target afterwards
  } Cases[] = {
      {"twice with data", {4, 6}, {}, 1},
      {"twice empty", {0, 0}, {}, 2},
      {"empty then with data", {0, 5}, {}, 2},
      {"target has data", {4}, {3}, 1},
      {"target has it empty", {4}, {0}, 2},
      {"target has it empty, source twice", {4, 6}, {0}, 3},  // the probe keeps meeting the empty one
      {"target has it empty, then with data", {4}, {0, 2}, 3},
      {"target has it with data, then empty", {4}, {2, 0}, 2},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.What);
    for (bool Indexed : {false, true}) {
      RamStore Source(D, 0x1000, vs::STORE_NV, HEADER);
      RamStore Target(D, 0x1000, vs::STORE_NV, HEADER);
      for (size_t Size : K.SourceSizes) ASSERT_EQ(Source.Put(u"Dup", G, Pattern(Size, 9)), EFI_SUCCESS);
      ASSERT_EQ(Source.Put(u"Other", G, Pattern(2, 1)), EFI_SUCCESS);
      for (size_t Size : K.TargetSizes) ASSERT_EQ(Target.Put(u"Dup", G, Pattern(Size, 2)), EFI_SUCCESS);
      EFI_STATUS St = Indexed ? vs::CopyStoreFiltered(D, &Source.Info, &Target.Info, nullptr, nullptr, nullptr)
                              : PlainCopy(D, &Source.Info, &Target.Info, nullptr, nullptr, nullptr);
      EXPECT_EQ(St, EFI_SUCCESS);
      size_t Dups = 0;
      for (UINT8* Rec = vs::FirstVisible(&Target.Info); Rec; Rec = vs::NextVisible(Rec, &Target.Info))
        Dups += vs::MatchRecord(Rec, u"Dup", &G, &Target.Info, nullptr) ? 1 : 0;
      EXPECT_EQ(Dups, K.Records) << (Indexed ? "indexed" : "plain");
      // The first copy holds the data of the source's first record.
      if (K.TargetSizes.empty()) {
        EXPECT_EQ(Target.Read(u"Dup", G), Pattern(K.SourceSizes[0], 9));
      }
      EXPECT_EQ(D.Scratch.InUse, 0u);
    }
  }
}

// Filters that meddle with the stores: one moves the source's enumeration
// cursor to the last record of the name just enumerated (the walk jumps over
// the records between); one appends to the target the variable it is asked
// about, which then must count as already there.
struct Meddler {
  VarStoreInfo* Source;
  VarStoreInfo* Target;
  bool MoveCursor;
  bool Appended;
};

bool MeddlingFilter(vs::DefaultsState&, const void* Context, const CHAR16* Name, const EFI_GUID* Guid) {
  auto* M = static_cast<Meddler*>(const_cast<void*>(Context));
  if (M->MoveCursor) {
    VarStoreInfo* S = M->Source;
    for (UINT8* R = vs::FirstVisible(S); R; R = vs::NextVisible(R, S)) {
      if (vs::MatchRecord(R, Name, Guid, S, nullptr)) S->EnumCursor = R;
    }
  } else if (!M->Appended && std::u16string(Name) == u"C") {
    M->Appended = true;
    Bytes Data = Pattern(9, 7);
    vs::AppendRecord(u"C", Guid, NV_BS_RT, Data.size(), Data.data(), M->Target, nullptr, nullptr, nullptr, 0);
  }
  return true;
}

TEST(FilteredCopyEquivalence, FiltersThatMeddleWithTheStores) {
  Rig R;
  VarDriver& D = *R.D;
  const EFI_GUID G = Guid(5);
  for (bool MoveCursor : {true, false}) {
    SCOPED_TRACE(MoveCursor ? "cursor moved" : "target appended to");
    std::vector<Bytes> Results;
    std::vector<EFI_STATUS> Statuses;
    for (bool Indexed : {false, true}) {
      RamStore Source(D, 0x1000, vs::STORE_NV, HEADER);
      RamStore Target(D, 0x1000, vs::STORE_NV, HEADER);
      // A, B, A, B, C. Moving the cursor from the first A to the second, the
      // walk meets the second B first, whose lookup must still find the first.
      ASSERT_EQ(Source.Put(u"A", G, Pattern(2, 1)), EFI_SUCCESS);
      ASSERT_EQ(Source.Put(u"B", G, Pattern(3, 2)), EFI_SUCCESS);
      ASSERT_EQ(Source.Put(u"A", G, Pattern(4, 3)), EFI_SUCCESS);
      ASSERT_EQ(Source.Put(u"B", G, Pattern(5, 4)), EFI_SUCCESS);
      ASSERT_EQ(Source.Put(u"C", G, Pattern(6, 5)), EFI_SUCCESS);
      Meddler M{&Source.Info, &Target.Info, MoveCursor, false};
      Statuses.push_back(Indexed ? vs::CopyStoreFiltered(D, &Source.Info, &Target.Info, MeddlingFilter, &M, nullptr)
                                 : PlainCopy(D, &Source.Info, &Target.Info, MeddlingFilter, &M, nullptr));
      EXPECT_EQ(Target.Read(u"B", G), Pattern(3, 2)) << (Indexed ? "indexed" : "plain");
      // The C the filter appended holds the source's out.
      EXPECT_EQ(Target.Read(u"C", G), MoveCursor ? Pattern(6, 5) : Pattern(9, 7));
      Results.push_back(Target.Mem);
      EXPECT_EQ(D.Scratch.InUse, 0u);
    }
    EXPECT_EQ(Statuses[0], Statuses[1]);
    EXPECT_TRUE(Results[0] == Results[1]);
  }
}

// Targets whose records an append can change. A record indexing a GUID slot
// the copy is yet to write takes that slot's GUID once written, and so
// becomes the copy of another variable; a torn link on the last record comes
// to reach the first record appended and gives its variable other data.
TEST(FilteredCopyEquivalence, TargetRecordsChangedByAppends) {
  Rig R;
  VarDriver& D = *R.D;
  const EFI_GUID G1 = Guid(1), G2 = Guid(2);
  struct Case {
    const char* What;
    bool SlotAhead;        // X's index byte names slot 1, not yet written
    bool TornLink;         // X's link reaches Free
    size_t TargetData;     // data size of X in the target
    size_t TargetRecords;  // visible records in the target afterwards
  } Cases[] = {
      // Y/G2 takes slot 1, so the target's X becomes X/G2 and keeps the source's out.
      {"GUID slot ahead of the table", true, false, 4, 3},
      // Y's full record lands where X's torn link points; a link is followed
      // only to a data-only record, so X stays empty and is copied again.
      {"torn link to Free", false, true, 0, 4},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.What);
    std::vector<Bytes> Results;
    for (bool Indexed : {false, true}) {
      RamStore Source(D, 0x1000, vs::STORE_NV, HEADER);
      RamStore Target(D, 0x1000, vs::STORE_NV, HEADER);
      ASSERT_EQ(Source.Put(u"Y", G2, Pattern(3, 1)), EFI_SUCCESS);
      ASSERT_EQ(Source.Put(u"X", G2, Pattern(5, 2)), EFI_SUCCESS);
      ASSERT_EQ(Source.Put(u"X", G1, Pattern(7, 3)), EFI_SUCCESS);
      ASSERT_EQ(Target.Put(u"X", G1, Pattern(K.TargetData, 4)), EFI_SUCCESS);
      UINT8* X = Target.Info.FirstRecord;
      if (K.SlotAhead) X[vs::NVAR_OFF_GUID] = 1;
      if (K.TornLink) smmenv::WriteU24(X + vs::NVAR_OFF_NEXT, vs::RecSize(X));
      EFI_STATUS St = Indexed ? vs::CopyStoreFiltered(D, &Source.Info, &Target.Info, nullptr, nullptr, nullptr)
                              : PlainCopy(D, &Source.Info, &Target.Info, nullptr, nullptr, nullptr);
      EXPECT_EQ(St, EFI_SUCCESS);
      size_t Visible = 0;
      for (UINT8* Rec = vs::FirstVisible(&Target.Info); Rec; Rec = vs::NextVisible(Rec, &Target.Info)) ++Visible;
      EXPECT_EQ(Visible, K.TargetRecords) << (Indexed ? "indexed" : "plain");
      Results.push_back(Target.Mem);
    }
    EXPECT_TRUE(Results[0] == Results[1]);
  }
}

}  // namespace
}  // namespace reclaimtest
