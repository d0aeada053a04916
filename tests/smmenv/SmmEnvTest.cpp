// SMM environment services against the emulated platform: real SMRAM bounds,
// real pool, real HOB lists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <vector>

#include "emu/HobBuilder.h"
#include "emu/Platform.h"
#include "smmenv/SmmEnv.h"

namespace {

using emu::HobBuilder;
using emu::Platform;
using emu::PlatformConfig;

constexpr EFI_GUID kGuidA = {0xA1A1A1A1, 0x1, 0x2, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}};
constexpr EFI_GUID kGuidB = {0xB2B2B2B2, 0x1, 0x2, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}};

class SmmEnvTest : public ::testing::Test {
 protected:
  explicit SmmEnvTest(PlatformConfig C = Small()) : P(C) {}
  static PlatformConfig Small() {
    PlatformConfig C;
    C.SmramSize = 4 << 20;
    return C;
  }
  void SetUp() override {
    Env.SystemTable = P.SystemTable();
    Env.Smst = P.Smst();
    ASSERT_EQ(smmenv::InitSmmEnv(Env), EFI_SUCCESS);
  }
  uint64_t SmramBase() { return P.Smram().Base(); }
  uint64_t SmramEnd() { return P.Smram().Base() + P.Smram().Size(); }

  Platform P;
  smmenv::SmmEnv Env{};
};

// ---- Start-up ----

TEST_F(SmmEnvTest, InitTakesRangesAndStatusCode) {
  ASSERT_EQ(Env.SmramRangeCount, 1u);
  EXPECT_EQ(Env.SmramRanges[0].CpuStart, SmramBase());
  EXPECT_EQ(Env.SmramRanges[0].PhysicalSize, P.Smram().Size());
  EXPECT_TRUE(smmenv::IsInSmram(Env, reinterpret_cast<uint64_t>(Env.SmramRanges)));  // SMRAM pool
  EXPECT_EQ(Env.BootServices, P.BootServices());
  ASSERT_NE(Env.StatusCode, nullptr);

  ASSERT_EQ(smmenv::ReportStatus(Env, smmenv::STATUS_ERROR_MAJOR, smmenv::STATUS_FLASH_ERROR), EFI_SUCCESS);
  ASSERT_EQ(P.StatusCodes().Size(), 1u);
  EXPECT_EQ(P.StatusCodes().Records()[0].Type, 0x80000002u);
  EXPECT_EQ(P.StatusCodes().Records()[0].Value, 0x00051008u);
  EXPECT_EQ(P.StatusCodes().Records()[0].Instance, 0u);

  const size_t Blocks = P.Smram().PoolBlocksInUse();
  smmenv::ReleaseSmramRanges(Env);
  EXPECT_EQ(P.Smram().PoolBlocksInUse(), Blocks - 1);
  EXPECT_EQ(Env.SmramRangeCount, 0u);
  EXPECT_EQ(Env.SmramRanges, nullptr);
}

TEST(SmmEnvInit, SeveralRangesAndTheSmstThroughSmmBase) {
  PlatformConfig C;
  C.SmramSize = 1 << 20;
  C.SmramDescriptorCount = 4;
  Platform P(C);
  smmenv::SmmEnv Env{};
  Env.SystemTable = P.SystemTable();  // no Smst: found through EFI_SMM_BASE2_PROTOCOL
  ASSERT_EQ(smmenv::InitSmmEnv(Env), EFI_SUCCESS);
  EXPECT_EQ(Env.Smst, P.Smst());
  ASSERT_EQ(Env.SmramRangeCount, 4u);
  EXPECT_EQ(Env.SmramRanges[3].CpuStart + Env.SmramRanges[3].PhysicalSize, P.Smram().Base() + P.Smram().Size());
}

TEST(SmmEnvInit, MissingProtocols) {
  PlatformConfig C;
  C.SmramSize = 1 << 20;
  C.InstallSmmAccess = false;
  C.InstallStatusCode = false;
  Platform P(C);
  smmenv::SmmEnv Env{};
  Env.SystemTable = P.SystemTable();
  Env.Smst = P.Smst();
  EXPECT_EQ(smmenv::InitSmmEnv(Env), EFI_NOT_FOUND);
  EXPECT_EQ(Env.SmramRangeCount, 0u);
  EXPECT_EQ(Env.StatusCode, nullptr);
  EXPECT_EQ(smmenv::ReportStatus(Env, smmenv::STATUS_PROGRESS, smmenv::STATUS_FLASH_UPDATE), EFI_NOT_FOUND);
  // Without ranges nothing can be shown to lie outside SMRAM.
  EXPECT_FALSE(smmenv::IsInSmram(Env, P.Smram().Base()));
  EXPECT_FALSE(smmenv::IsBufferOutsideSmram(Env, 0x1000, 16));
}

// ---- Pool ----

TEST_F(SmmEnvTest, PoolComesFromSmramAndCopiesAsAsked) {
  uint8_t* A = static_cast<uint8_t*>(smmenv::AllocatePool(Env, 100));
  ASSERT_NE(A, nullptr);
  EXPECT_TRUE(smmenv::IsInSmram(Env, reinterpret_cast<uint64_t>(A)));

  uint8_t* Z = static_cast<uint8_t*>(smmenv::AllocateZeroPool(Env, 33));
  ASSERT_NE(Z, nullptr);
  for (int I = 0; I < 33; ++I) EXPECT_EQ(Z[I], 0);

  const char Src[] = "certificate";
  char* C = static_cast<char*>(smmenv::AllocateCopyPool(Env, sizeof(Src), Src));
  ASSERT_NE(C, nullptr);
  EXPECT_STREQ(C, Src);
  EXPECT_NE(smmenv::AllocateCopyPool(Env, 0, nullptr), nullptr);

  // Grow: old bytes kept, the rest zeroed, the old block freed.
  std::memset(A, 0x5A, 100);
  const size_t Before = P.Smram().PoolBlocksInUse();
  uint8_t* G = static_cast<uint8_t*>(smmenv::ReallocatePool(Env, 100, 200, A));
  ASSERT_NE(G, nullptr);
  EXPECT_EQ(P.Smram().PoolBlocksInUse(), Before);
  EXPECT_EQ(P.Smram().PoolBlockSize(A), 0u);
  for (int I = 0; I < 100; ++I) ASSERT_EQ(G[I], 0x5A);
  for (int I = 100; I < 200; ++I) ASSERT_EQ(G[I], 0);
  // Shrink copies only what fits.
  uint8_t* S = static_cast<uint8_t*>(smmenv::ReallocatePool(Env, 200, 10, G));
  ASSERT_NE(S, nullptr);
  EXPECT_EQ(S[9], 0x5A);
  EXPECT_EQ(P.Smram().PoolBlockSize(S), 10u);
  // Failure keeps the old block.
  P.Smram().FailAllocation(1);
  EXPECT_EQ(smmenv::ReallocatePool(Env, 10, 4000, S), nullptr);
  EXPECT_EQ(P.Smram().PoolBlockSize(S), 10u);
  EXPECT_EQ(S[0], 0x5A);
  P.Smram().FailAllocation(1);
  EXPECT_EQ(smmenv::AllocatePool(Env, 8), nullptr);
}

TEST_F(SmmEnvTest, FreePoolRoutesByAddress) {
  void* Smm = smmenv::AllocatePool(Env, 48);
  VOID* Boot = nullptr;
  ASSERT_EQ(P.BootServices()->AllocatePool(EfiBootServicesData, 48, &Boot), EFI_SUCCESS);
  const size_t SmmBlocks = P.Smram().PoolBlocksInUse();
  smmenv::FreePool(Env, Boot);  // outside SMRAM: boot-services pool
  EXPECT_EQ(P.BootPoolBlocksInUse(), 0u);
  EXPECT_EQ(P.Smram().PoolBlocksInUse(), SmmBlocks);
  smmenv::FreePool(Env, Smm);
  EXPECT_EQ(P.Smram().PoolBlocksInUse(), SmmBlocks - 1);
  smmenv::FreePool(Env, nullptr);
}

TEST_F(SmmEnvTest, PagesAreWholeSmramPages) {
  void* Pg = smmenv::AllocatePages(Env, 3);
  ASSERT_NE(Pg, nullptr);
  EXPECT_EQ(reinterpret_cast<uint64_t>(Pg) % EFI_PAGE_SIZE, 0u);
  EXPECT_TRUE(P.Smram().ContainsRange(reinterpret_cast<uint64_t>(Pg), 3 * EFI_PAGE_SIZE));
  EXPECT_EQ(P.Smram().PagesInUse(), 3u);
  smmenv::FreePages(Env, Pg, 3);
  EXPECT_EQ(P.Smram().PagesInUse(), 0u);
  EXPECT_EQ(smmenv::AllocatePages(Env, 0), nullptr);
}

// ---- SMRAM range tests ----

TEST_F(SmmEnvTest, IsInSmramEdges) {
  const uint64_t B = SmramBase(), E = SmramEnd();
  const struct {
    uint64_t Address;
    bool In;
  } Cases[] = {{B - 1, false}, {B, true}, {B + 4096, true}, {E - 1, true}, {E, false}, {0, false}, {~0ULL, false}};
  for (const auto& C : Cases) EXPECT_EQ(smmenv::IsInSmram(Env, C.Address), C.In) << std::hex << C.Address;
}

TEST_F(SmmEnvTest, IsBufferOutsideSmramEdges) {
  const uint64_t B = SmramBase(), E = SmramEnd();
  const struct {
    uint64_t Address;
    uint64_t Size;
    bool Outside;
  } Cases[] = {
      {B - 16, 16, true},   // ends right below
      {B - 16, 17, false},  // last byte is the first SMRAM byte
      {E, 64, true},        // starts right above
      {E - 1, 1, false},
      {B - 4096, E - B + 8192, false},  // covers all of it
      {B + 100, 0, false},  // empty range inside
      {E, 0, true},
      {~0ULL - 7, 16, false},  // wraps
      {0x1000, 0x1000, true},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(smmenv::IsBufferOutsideSmram(Env, C.Address, C.Size), C.Outside) << std::hex << C.Address << " +" << C.Size;
  }
}

TEST_F(SmmEnvTest, RangeTestsWalkEveryRange) {
  // Two ranges with a hole between them.
  EFI_SMRAM_DESCRIPTOR Ranges[2] = {{0x10000, 0x10000, 0x1000, 0}, {0x20000, 0x20000, 0x1000, 0}};
  smmenv::SmmEnv Local = Env;
  Local.SmramRanges = Ranges;
  Local.SmramRangeCount = 2;
  EXPECT_TRUE(smmenv::IsInSmram(Local, 0x20FFF));
  EXPECT_FALSE(smmenv::IsInSmram(Local, 0x18000));
  EXPECT_TRUE(smmenv::IsBufferOutsideSmram(Local, 0x11000, 0xF000));
  EXPECT_FALSE(smmenv::IsBufferOutsideSmram(Local, 0x11000, 0xF001));
  // A range that runs to the top of the address space.
  EFI_SMRAM_DESCRIPTOR Top = {0xFFFFFFFFFFFFF000ULL, 0xFFFFFFFFFFFFF000ULL, 0x1000, 0};
  Local.SmramRanges = &Top;
  Local.SmramRangeCount = 1;
  EXPECT_FALSE(smmenv::IsBufferOutsideSmram(Local, 0xFFFFFFFFFFFFFF00ULL, 0x100));
  EXPECT_TRUE(smmenv::IsInSmram(Local, ~0ULL));
}

// ---- Table lookups ----

TEST_F(SmmEnvTest, ConfigurationTableLookups) {
  void* T = &Env;
  EXPECT_EQ(smmenv::GetSystemConfigurationTable(Env, kGuidA, &T), EFI_NOT_FOUND);
  EXPECT_EQ(T, nullptr);
  EXPECT_EQ(smmenv::GetSystemConfigurationTable(Env, kGuidA, nullptr), EFI_INVALID_PARAMETER);
  int Table = 0;
  ASSERT_EQ(P.InstallConfigurationTable(kGuidA, &Table), EFI_SUCCESS);
  ASSERT_EQ(smmenv::GetSystemConfigurationTable(Env, kGuidA, &T), EFI_SUCCESS);
  EXPECT_EQ(T, &Table);
  ASSERT_EQ(smmenv::GetSystemConfigurationTable(Env, gEfiDxeServicesTableGuid, &T), EFI_SUCCESS);
  EXPECT_EQ(T, P.DxeServices());

  EXPECT_EQ(smmenv::GetSmmConfigurationTable(Env, kGuidB), nullptr);
  ASSERT_EQ(P.Smst()->SmmInstallConfigurationTable(P.Smst(), &kGuidB, &Table, sizeof(Table)), EFI_SUCCESS);
  EXPECT_EQ(smmenv::GetSmmConfigurationTable(Env, kGuidB), &Table);
  EXPECT_EQ(smmenv::GetSmmConfigurationTable(Env, kGuidA), nullptr);  // the two tables are separate
}

TEST_F(SmmEnvTest, HobListIsLookedUpOnceAndKept) {
  EXPECT_EQ(smmenv::GetHobList(Env), nullptr);
  P.SetHobList(HobBuilder().Build());
  void* First = smmenv::GetHobList(Env);
  ASSERT_EQ(First, P.HobList());
  P.SetHobList(HobBuilder().Guid(kGuidA, nullptr, 0).Build());  // laid out anew elsewhere
  EXPECT_EQ(smmenv::GetHobList(Env), First);
}

// ---- GetNextGuidHob ----

// One read-write page followed by an inaccessible one: a read past Tail faults.
struct GuardedPages {
  GuardedPages() {
    Base = static_cast<uint8_t*>(mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (Base == MAP_FAILED) std::abort();
    mprotect(Base + 4096, 4096, PROT_NONE);
    Tail = Base + 4096;
  }
  ~GuardedPages() { munmap(Base, 2 * 4096); }
  uint8_t* Base;
  uint8_t* Tail;
};

class SmmEnvHobTest : public SmmEnvTest {
 protected:
  void Use(const std::vector<uint8_t>& Bytes, bool Relocate = true) {
    P.SetHobList(Bytes, Relocate);
    Env.HobList = nullptr;
    Head = smmenv::GetHobList(Env);
    ASSERT_NE(Head, nullptr);
  }
  EFI_STATUS Next(const EFI_GUID& G, void** Hob) { return smmenv::GetNextGuidHob(Env, G, Hob); }
  uint8_t* At(size_t Offset) { return static_cast<uint8_t*>(Head) + Offset; }
  uint32_t PayloadOf(void* Hob) {
    uint32_t V;
    std::memcpy(&V, static_cast<uint8_t*>(Hob) + sizeof(EFI_HOB_GUID_TYPE), 4);
    return V;
  }
  void* Head = nullptr;
};

TEST_F(SmmEnvHobTest, WalksToEachInstanceInTurn) {
  const uint32_t One = 1, Two = 2, Other = 9;
  HobBuilder B;
  B.Guid(kGuidA, &One, 4).Guid(kGuidB, &Other, 4).Hob(3, std::vector<uint8_t>(20, 0)).Guid(kGuidA, &Two, 4);
  Use(B.Build());
  void* H = Head;
  ASSERT_EQ(Next(kGuidA, &H), EFI_SUCCESS);
  EXPECT_EQ(H, At(B.OffsetOf(0)));
  EXPECT_EQ(PayloadOf(H), 1u);
  ASSERT_EQ(Next(kGuidA, &H), EFI_SUCCESS);  // the HOB at *Hob itself is skipped
  EXPECT_EQ(H, At(B.OffsetOf(3)));
  EXPECT_EQ(PayloadOf(H), 2u);
  void* Last = H;
  EXPECT_EQ(Next(kGuidA, &H), EFI_NOT_FOUND);
  EXPECT_EQ(H, Last);  // unchanged on failure

  H = Head;
  ASSERT_EQ(Next(kGuidB, &H), EFI_SUCCESS);
  EXPECT_EQ(PayloadOf(H), 9u);

  void* End = At(B.OffsetOf(4));
  EXPECT_EQ(Next(kGuidA, &End), EFI_NOT_FOUND);  // starting at the end HOB
  EXPECT_EQ(smmenv::GetNextGuidHob(Env, kGuidA, nullptr), EFI_INVALID_PARAMETER);
  void* Null = nullptr;
  EXPECT_EQ(Next(kGuidA, &Null), EFI_INVALID_PARAMETER);
}

// Hostile or broken lists: every one must end the walk, none may read past
// the list or return a HOB outside it.
TEST_F(SmmEnvHobTest, MalformedListsStopTheWalk) {
  const uint32_t V = 7;
  std::vector<uint8_t> Zero = {0x03, 0x00, 0x00, 0x00, 0, 0, 0, 0};  // type 3, length 0
  // Length 4: stepping by it would land inside the header, here on a well-formed HOB.
  std::vector<uint8_t> Short = {0x03, 0x00, 0x04, 0x00};
  struct Case {
    const char* Name;
    HobBuilder B;
  };
  std::vector<Case> Cases;
  Cases.push_back({"zero length", HobBuilder().RawBytes(Zero).Guid(kGuidA, &V, 4)});
  Cases.push_back({"length below header", HobBuilder().RawBytes(Short).Guid(kGuidA, &V, 4)});
  for (Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    Use(C.B.Build());
    void* H = Head;
    EXPECT_EQ(Next(kGuidA, &H), EFI_NOT_FOUND);
    EXPECT_EQ(H, Head);
  }
}

TEST_F(SmmEnvHobTest, TheHandOffEndBoundsTheWalk) {
  const uint32_t V = 7;
  // A HOB whose length runs past the stated end of the list is not returned,
  // even when it matches.
  {
    HobBuilder B;
    B.Guid(kGuidB, &V, 4).Guid(kGuidA, &V, 4);
    std::vector<uint8_t> L = B.Build();
    const uint16_t Long = 0x200;
    std::memcpy(L.data() + B.OffsetOf(1) + 2, &Long, 2);
    Use(L);
    void* H = Head;
    EXPECT_EQ(Next(kGuidA, &H), EFI_NOT_FOUND);
  }
  // The end as stated comes before a matching HOB: the walk stops there even
  // without an end HOB in the way.
  {
    HobBuilder B;
    B.Guid(kGuidB, &V, 4).Guid(kGuidA, &V, 4);
    std::vector<uint8_t> L = B.Build();
    const uint64_t EndAtSecond = B.OffsetOf(1);
    std::memcpy(L.data() + HobBuilder::kPhitEndOfHobList, &EndAtSecond, 8);
    Use(L);
    void* H = Head;
    EXPECT_EQ(Next(kGuidA, &H), EFI_NOT_FOUND);
    H = Head;
    EXPECT_EQ(Next(kGuidB, &H), EFI_SUCCESS);
  }
  // No end HOB at all, and nothing readable behind the list: the stated end
  // stops the walk before it reads a byte past the list.
  {
    HobBuilder B;
    B.Guid(kGuidB, &V, 4).NoEnd();
    GuardedPages G;
    std::vector<uint8_t> L = B.Build();
    uint8_t* Place = G.Tail - L.size();
    L = B.Build(reinterpret_cast<uint64_t>(Place));
    std::memcpy(Place, L.data(), L.size());
    Env.HobList = Place;
    void* H = Place;
    EXPECT_EQ(Next(kGuidA, &H), EFI_NOT_FOUND);
    H = Place;
    EXPECT_EQ(Next(kGuidB, &H), EFI_SUCCESS);
    EXPECT_EQ(Next(kGuidB, &H), EFI_NOT_FOUND);
  }
  // A start outside the list.
  {
    Use(HobBuilder().Guid(kGuidA, &V, 4).Build());
    uint8_t Elsewhere[64] = {};
    void* H = Elsewhere;
    EXPECT_EQ(Next(kGuidA, &H), EFI_NOT_FOUND);
  }
  // A stated end below the head: nothing is walked.
  {
    HobBuilder B;
    B.Guid(kGuidA, &V, 4);
    std::vector<uint8_t> L = B.Build();
    Use(L, false);  // addresses as given: EfiEndOfHobList is a small offset, far below the list
    void* H = Head;
    EXPECT_EQ(Next(kGuidA, &H), EFI_NOT_FOUND);
  }
}

TEST_F(SmmEnvHobTest, ListWithoutHandOffIsWalkedByLengths) {
  const uint32_t V = 3;
  HobBuilder B;
  B.NoHandoff().Guid(kGuidB, &V, 4).Guid(kGuidA, &V, 4);
  Use(B.Build());
  void* H = Head;
  ASSERT_EQ(Next(kGuidA, &H), EFI_SUCCESS);
  EXPECT_EQ(H, At(B.OffsetOf(1)));
  EXPECT_EQ(Next(kGuidA, &H), EFI_NOT_FOUND);

  // A GUID-type HOB too short to hold a GUID is stepped over, not compared.
  std::vector<uint8_t> HalfGuid(8);
  std::memcpy(HalfGuid.data(), &kGuidA, 8);
  HobBuilder S;
  S.NoHandoff().Guid(kGuidB, &V, 4).Hob(EFI_HOB_TYPE_GUID_EXTENSION, HalfGuid).Guid(kGuidA, &V, 4);
  Use(S.Build());
  H = Head;
  ASSERT_EQ(Next(kGuidA, &H), EFI_SUCCESS);
  EXPECT_EQ(H, At(S.OffsetOf(2)));
}

// ---- Certificate scratch heap ----

class SmmEnvCertHeapTest : public SmmEnvTest {
 protected:
  void SetUp() override {
    SmmEnvTest::SetUp();
    ASSERT_EQ(smmenv::CertHeapInit(Env), EFI_SUCCESS);
    Heap = Env.CertHeap;
  }
  uint8_t* Alloc(UINTN Size) { return static_cast<uint8_t*>(smmenv::CertHeapAlloc(Env, Size)); }
  smmenv::CertHeapHeader* Heap = nullptr;
};

TEST_F(SmmEnvCertHeapTest, LayoutOfTheBlock) {
  uint8_t* Block = reinterpret_cast<uint8_t*>(Heap);
  EXPECT_TRUE(smmenv::IsInSmram(Env, reinterpret_cast<uint64_t>(Block)));
  EXPECT_EQ(P.Smram().PoolBlockSize(Block), smmenv::CERT_HEAP_BLOCK_SIZE);
  EXPECT_EQ(Heap->DataBase, Block + sizeof(smmenv::CertHeapHeader));
  EXPECT_EQ(Heap->DataSize, smmenv::CERT_HEAP_BLOCK_SIZE - sizeof(smmenv::CertHeapHeader));
  EXPECT_EQ(Heap->DescTop, nullptr);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(Heap->DescEnd), Block + smmenv::CERT_HEAP_BLOCK_SIZE - sizeof(smmenv::CertHeapDesc));
  EXPECT_EQ(smmenv::CertHeapInit(Env), EFI_SUCCESS);  // a second set-up keeps the heap
  EXPECT_EQ(Env.CertHeap, Heap);
}

TEST_F(SmmEnvCertHeapTest, UnitsPerRequest) {
  const struct {
    UINTN Size;
    UINTN Units;  // 0: refused
  } Cases[] = {{0, 1}, {1, 1}, {128, 1}, {129, 2}, {32640, 255}, {32641, 0}, {~0ULL, 0}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Size);
    smmenv::CertHeapReset(Env);
    uint8_t* A = Alloc(C.Size);
    if (C.Units == 0) {
      EXPECT_EQ(A, nullptr);
      continue;
    }
    ASSERT_EQ(A, Heap->DataBase);
    uint8_t* B = Alloc(1);  // the next block starts where this one's units end
    EXPECT_EQ(B, A + C.Units * smmenv::CERT_HEAP_UNIT);
    EXPECT_EQ(Heap->DescTop->Units, 1);
  }
}

TEST_F(SmmEnvCertHeapTest, ZeroByteBlocksNeverAlias) {
  uint8_t* A = Alloc(0);
  uint8_t* B = Alloc(0);
  uint8_t* C = Alloc(64);
  ASSERT_NE(A, nullptr);
  ASSERT_NE(B, nullptr);
  ASSERT_NE(C, nullptr);
  EXPECT_NE(A, B);
  EXPECT_NE(B, C);
  std::memset(C, 0x77, 64);
  EXPECT_EQ(A[0], 0);
  EXPECT_EQ(B[0], 0);
}

TEST_F(SmmEnvCertHeapTest, FirstFitReuseAndFreeZeroes) {
  uint8_t* Three = Alloc(3 * 128);
  uint8_t* Guard = Alloc(1);
  ASSERT_NE(Three, nullptr);
  std::memset(Three, 0xEE, 3 * 128);
  smmenv::CertHeapFree(Env, Three);
  for (int I = 0; I < 3 * 128; ++I) ASSERT_EQ(Three[I], 0);
  EXPECT_EQ(Alloc(2 * 128), Three);  // reuses the freed 3-unit block whole
  uint8_t* Four = Alloc(4 * 128);    // nothing free fits: carved behind the guard
  EXPECT_EQ(Four, Guard + 128);

  // Freeing an address that was never handed out, or twice, changes nothing.
  Guard[0] = 1;
  smmenv::CertHeapFree(Env, Guard + 8);
  smmenv::CertHeapFree(Env, nullptr);
  EXPECT_EQ(Guard[0], 1);
  smmenv::CertHeapFree(Env, Guard);
  smmenv::CertHeapFree(Env, Guard);
  EXPECT_EQ(Alloc(1), Guard);
}

TEST_F(SmmEnvCertHeapTest, DataStopsShortOfTheDescriptors) {
  // Two 255-unit blocks fit; a third does not.
  uint8_t* A = Alloc(32640);
  uint8_t* B = Alloc(32640);
  ASSERT_NE(A, nullptr);
  ASSERT_NE(B, nullptr);
  EXPECT_EQ(Alloc(32640), nullptr);
  // One more unit still fits below the descriptor it needs, a second does not.
  uint8_t* C = Alloc(1);
  ASSERT_NE(C, nullptr);
  EXPECT_LE(C + 128, reinterpret_cast<uint8_t*>(Heap->DescTop));
  EXPECT_EQ(Alloc(1), nullptr);
  EXPECT_EQ(Heap->HighWater, C + 128);

  // Reset forgets everything and zeroes the arena.
  std::memset(A, 0x11, 32640);
  smmenv::CertHeapReset(Env);
  EXPECT_EQ(A[100], 0);
  EXPECT_EQ(Heap->DescTop, Heap->DescEnd);
  EXPECT_EQ(Heap->HighWater, Heap->DataBase);
  EXPECT_EQ(Alloc(1), Heap->DataBase);
}

TEST_F(SmmEnvTest, CertHeapWithoutSetUp) {
  EXPECT_EQ(smmenv::CertHeapAlloc(Env, 16), nullptr);
  smmenv::CertHeapFree(Env, &Env);
  smmenv::CertHeapReset(Env);
  P.Smram().FailAllocation(1);
  EXPECT_EQ(smmenv::CertHeapInit(Env), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Env.CertHeap, nullptr);
}

}  // namespace
