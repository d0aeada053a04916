// The emulated platform stands in for firmware the drivers cannot be run
// against here; each test pins a service the drivers rely on.
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer with a macro, Clang through __has_feature. That query sits
// in a nested #if because a compiler without it could not parse the call in the outer condition.
// If neither applies, the name stays undefined and #if reads it as 0.
#define VS_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VS_TEST_ASAN 1
#endif
#endif
#if VS_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

#include <cstring>
#include <vector>

#include "emu/HobBuilder.h"
#include "emu/Platform.h"

namespace {

using emu::Platform;
using emu::PlatformConfig;
using emu::SmramArena;

// The two GUIDs differ only in their last byte, so a lookup that compared less than the full 16
// bytes would confuse them.
constexpr EFI_GUID kProtoA = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kProtoB = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};

// ---- SMRAM arena ----

TEST(EmuPlatformSmram, PagesAndPoolComeFromInsideTheRegion) {
  // 1 MiB, which is 256 pages of 4 KiB.
  SmramArena A(1 << 20);
  EFI_PHYSICAL_ADDRESS Page = 0;
  ASSERT_EQ(A.AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 3, &Page), EFI_SUCCESS);
  EXPECT_EQ(Page % EFI_PAGE_SIZE, 0u);
  EXPECT_TRUE(A.ContainsRange(Page, 3 * EFI_PAGE_SIZE));
  VOID* Pool = nullptr;
  ASSERT_EQ(A.AllocatePool(EfiRuntimeServicesData, 100, &Pool), EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<uint64_t>(Pool) % SmramArena::kPoolAlign, 0u);
  EXPECT_TRUE(A.ContainsRange(reinterpret_cast<uint64_t>(Pool), 100));
  // The region is half-open: Base() belongs to it and Base() + Size() does not.
  EXPECT_FALSE(A.Contains(A.Base() - 1));
  EXPECT_TRUE(A.Contains(A.Base()));
  EXPECT_TRUE(A.Contains(A.Base() + A.Size() - 1));
  EXPECT_FALSE(A.Contains(A.Base() + A.Size()));
  // This range starts inside but ends 4 bytes past the region. ContainsRange wants all of it
  // inside, not just its start.
  EXPECT_FALSE(A.ContainsRange(A.Base() + A.Size() - 4, 8));
  // The size asked for is reported, not one rounded up to the pool alignment.
  EXPECT_EQ(A.PoolBlockSize(Pool), 100u);
  // The pool block allocated above does not show in the page count.
  EXPECT_EQ(A.PagesInUse(), 3u);
}

TEST(EmuPlatformSmram, FreedMemoryIsReusedAndBadFreesAreRefused) {
  SmramArena A(64 * EFI_PAGE_SIZE);
  const size_t Free0 = A.BytesFree();
  std::vector<EFI_PHYSICAL_ADDRESS> Pages;
  EFI_PHYSICAL_ADDRESS P = 0;
  while (A.AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 4, &P) == EFI_SUCCESS) Pages.push_back(P);
  // 64 pages in runs of 4 give exactly 16, so the arena keeps none of the region for its own
  // bookkeeping.
  EXPECT_EQ(Pages.size(), 16u);
  EXPECT_EQ(A.AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 1, &P), EFI_OUT_OF_RESOURCES);
  for (EFI_PHYSICAL_ADDRESS Q : Pages) ASSERT_EQ(A.FreePages(Q, 4), EFI_SUCCESS);
  EXPECT_EQ(A.BytesFree(), Free0);
  // Coalesced again: the whole region can be taken at once.
  ASSERT_EQ(A.AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 64, &P), EFI_SUCCESS);
  // Part of an allocation may go back; the same part twice may not.
  EXPECT_EQ(A.FreePages(P + 8 * EFI_PAGE_SIZE, 2), EFI_SUCCESS);
  EXPECT_EQ(A.FreePages(P + 8 * EFI_PAGE_SIZE, 2), EFI_NOT_FOUND);
  // Page 7 is still allocated but page 8 has just gone back. One free page in the range refuses
  // the whole call, and page 7 stays allocated.
  EXPECT_EQ(A.FreePages(P + 7 * EFI_PAGE_SIZE, 2), EFI_NOT_FOUND);
  EXPECT_EQ(A.FreePages(P + 1, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(A.FreePages(P, 62), EFI_NOT_FOUND);  // spans the hole
  // 64 pages less the 2 returned. None of the four refused calls released anything.
  EXPECT_EQ(A.PagesInUse(), 62u);

  SmramArena B(16 * EFI_PAGE_SIZE);
  VOID* V = nullptr;
  ASSERT_EQ(B.AllocatePool(EfiRuntimeServicesData, 40, &V), EFI_SUCCESS);
  EXPECT_EQ(B.FreePool(static_cast<uint8_t*>(V) + 16), EFI_INVALID_PARAMETER);  // not a block start
  int Outside = 0;
  // Pointers from elsewhere, null and blocks already freed get the same answer as a pointer into
  // the middle of a block, and none of them disturbs the arena.
  EXPECT_EQ(B.FreePool(&Outside), EFI_INVALID_PARAMETER);
  EXPECT_EQ(B.FreePool(nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(B.FreePool(V), EFI_SUCCESS);
  EXPECT_EQ(B.FreePool(V), EFI_INVALID_PARAMETER);
  EXPECT_EQ(B.PoolBlocksInUse(), 0u);
  VOID* W = nullptr;
  ASSERT_EQ(B.AllocatePool(EfiRuntimeServicesData, 40, &W), EFI_SUCCESS);
  EXPECT_EQ(W, V);  // first fit hands the same block out again
}

TEST(EmuPlatformSmram, PoisonGuardAndAllocationFaults) {
  SmramArena A(16 * EFI_PAGE_SIZE);
  VOID* V = nullptr;
  ASSERT_EQ(A.AllocatePool(EfiRuntimeServicesData, 24, &V), EFI_SUCCESS);
  uint8_t* B = static_cast<uint8_t*>(V);
  // New pool memory is filled with a known byte rather than zeros, so code that reads a block
  // before setting it does not get a convenient 0.
  EXPECT_EQ(B[0], SmramArena::kAllocFill);
#if VS_TEST_ASAN
  // The guard is poisoned: the overrun is reported where it happens.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Offset 24 is the first byte past the block. The store runs in a child process, so the guard in
  // this process is still whole for the check below.
  EXPECT_DEATH(B[24] = 0, "use-after-poison");
#endif
  EXPECT_EQ(A.DamagedGuards(), 0u);
#if VS_TEST_ASAN
  // The poison is lifted from that one byte so that the plain store below reaches the guard
  // instead of ending the test.
  ASAN_UNPOISON_MEMORY_REGION(B + 24, 1);  // the overrun as an unchecked build lets it happen
#endif
  B[24] = 0;  // one byte past the block
  EXPECT_EQ(A.DamagedGuards(), 1u) << "seen while the block is live";
  // Freeing a block with a damaged guard still succeeds. The damage is recorded in
  // GuardViolations(), so a test has to look there to learn of it.
  ASSERT_EQ(A.FreePool(V), EFI_SUCCESS);
  EXPECT_EQ(A.GuardViolations(), 1u);
  // A freed block is overwritten, so stale data cannot pass for live data.
  EXPECT_EQ(B[0], SmramArena::kFreeFill);

  // The position counts from the next allocation: the first succeeds, the second fails, the third
  // succeeds again. The failing call also sets V to null, although it still held the first block's
  // address.
  A.FailAllocation(2);
  EXPECT_EQ(A.AllocatePool(EfiRuntimeServicesData, 8, &V), EFI_SUCCESS);
  EXPECT_EQ(A.AllocatePool(EfiRuntimeServicesData, 8, &V), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(V, nullptr);
  EXPECT_EQ(A.AllocatePool(EfiRuntimeServicesData, 8, &V), EFI_SUCCESS);

  // With AllocateAddress the variable is an input: the caller names the page it wants. Two pages
  // from page 5 take pages 5 and 6.
  EFI_PHYSICAL_ADDRESS At = A.Base() + 5 * EFI_PAGE_SIZE;
  ASSERT_EQ(A.AllocatePages(AllocateAddress, EfiRuntimeServicesData, 2, &At), EFI_SUCCESS);
  EXPECT_EQ(At, A.Base() + 5 * EFI_PAGE_SIZE);
  // Page 6 is the second page of the allocation above, so asking for it alone must fail.
  EFI_PHYSICAL_ADDRESS Again = A.Base() + 6 * EFI_PAGE_SIZE;
  EXPECT_EQ(A.AllocatePages(AllocateAddress, EfiRuntimeServicesData, 1, &Again), EFI_NOT_FOUND);
  EFI_PHYSICAL_ADDRESS Zero = 0;
  EXPECT_EQ(A.AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 0, &Zero), EFI_INVALID_PARAMETER);
}

// ---- Boot services ----

TEST(EmuPlatformBootServices, PoolAndPagesLieOutsideSmram) {
  // Designated initialisation changes the SMRAM size and leaves the other settings at their
  // defaults.
  Platform P(PlatformConfig{.SmramSize = 1 << 20});
  EFI_BOOT_SERVICES* Bs = P.BootServices();
  VOID* V = nullptr;
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 64, &V), EFI_SUCCESS);
  EXPECT_FALSE(P.IsInSmram(reinterpret_cast<uint64_t>(V)));
  EXPECT_TRUE(P.IsBootPool(V));
  EFI_PHYSICAL_ADDRESS Pg = 0;
  ASSERT_EQ(Bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &Pg), EFI_SUCCESS);
  EXPECT_EQ(Pg % EFI_PAGE_SIZE, 0u);
  EXPECT_FALSE(P.IsInSmram(Pg));
  EXPECT_EQ(P.BootPagesInUse(), 2u);
  // Boot-services pages go back as the whole allocation: one page of the two is refused, and both
  // are still there to be freed by the next call. The SMRAM arena, by contrast, accepts part of an
  // allocation.
  EXPECT_EQ(Bs->FreePages(Pg, 1), EFI_NOT_FOUND);
  EXPECT_EQ(Bs->FreePages(Pg, 2), EFI_SUCCESS);

  VOID* Smm = nullptr;
  ASSERT_EQ(P.Smst()->SmmAllocatePool(EfiRuntimeServicesData, 8, &Smm), EFI_SUCCESS);
  // The two pools do not take each other's pointers, so a driver that frees through the wrong
  // table gets an error. V survives the wrong free below and is then released properly.
  EXPECT_EQ(Bs->FreePool(Smm), EFI_INVALID_PARAMETER);  // not boot-services pool
  EXPECT_EQ(P.Smst()->SmmFreePool(V), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->FreePool(V), EFI_SUCCESS);
  EXPECT_EQ(Bs->FreePool(V), EFI_INVALID_PARAMETER);
  EXPECT_EQ(P.BootPoolBlocksInUse(), 0u);
}

TEST(EmuPlatformBootServices, ProtocolDatabaseAndHandleBuffer) {
  Platform P;
  EFI_BOOT_SERVICES* Bs = P.BootServices();
  // Only the addresses of these integers matter; they stand for interfaces and let each lookup be
  // told apart.
  int IfA1 = 0, IfA2 = 0, IfB = 0;
  EFI_HANDLE H1 = nullptr, H2 = nullptr;
  // A null handle asks for a new one, which is returned through H1. Passing H1 again adds a second
  // protocol to the same handle.
  ASSERT_EQ(Bs->InstallProtocolInterface(&H1, &kProtoA, EFI_NATIVE_INTERFACE, &IfA1), EFI_SUCCESS);
  ASSERT_NE(H1, nullptr);
  ASSERT_EQ(Bs->InstallProtocolInterface(&H1, &kProtoB, EFI_NATIVE_INTERFACE, &IfB), EFI_SUCCESS);
  // A handle carries at most one interface per GUID, so a second kProtoA on H1 is refused even
  // though the interface pointer is different.
  EXPECT_EQ(Bs->InstallProtocolInterface(&H1, &kProtoA, EFI_NATIVE_INTERFACE, &IfA2), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Bs->InstallProtocolInterface(&H2, &kProtoA, EFI_NATIVE_INTERFACE, &IfA2), EFI_SUCCESS);
  EXPECT_NE(H1, H2);
  // This is a non-null pointer that the database never handed out, so it must not be accepted as a
  // handle.
  EFI_HANDLE Bogus = &IfB;
  EXPECT_EQ(Bs->InstallProtocolInterface(&Bogus, &kProtoA, EFI_NATIVE_INTERFACE, &IfA2), EFI_INVALID_PARAMETER);

  VOID* I = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(H1, &kProtoB, &I), EFI_SUCCESS);
  EXPECT_EQ(I, &IfB);
  EXPECT_EQ(Bs->HandleProtocol(H2, &kProtoB, &I), EFI_UNSUPPORTED);
  ASSERT_EQ(Bs->LocateProtocol(&kProtoA, nullptr, &I), EFI_SUCCESS);
  // Two handles carry kProtoA, and the one installed first is found.
  EXPECT_EQ(I, &IfA1);

  UINTN N = 0;
  EFI_HANDLE* Handles = nullptr;
  ASSERT_EQ(Bs->LocateHandleBuffer(ByProtocol, &kProtoA, nullptr, &N, &Handles), EFI_SUCCESS);
  ASSERT_EQ(N, 2u);
  EXPECT_EQ(Handles[0], H1);
  EXPECT_EQ(Handles[1], H2);
  EXPECT_TRUE(P.IsBootPool(Handles));  // the caller frees it with FreePool
  EXPECT_EQ(Bs->FreePool(Handles), EFI_SUCCESS);
  constexpr EFI_GUID kNone = {0xDEAD, 0, 0, {}};
  // N and Handles still hold the results of the successful search. A failed search resets both, so
  // a caller does not go on to use or free an old buffer.
  EXPECT_EQ(Bs->LocateHandleBuffer(ByProtocol, &kNone, nullptr, &N, &Handles), EFI_NOT_FOUND);
  EXPECT_EQ(N, 0u);
  EXPECT_EQ(Handles, nullptr);
  EXPECT_EQ(P.BootPoolBlocksInUse(), 0u);
}

// Event functions are plain function pointers, so what they see is kept in a global. It outlives a
// test and has to be reset at the start of each one that uses it.
struct EventLog {
  std::vector<const VOID*> Contexts;
};
EventLog gEvents;
VOID EFIAPI OnEvent(EFI_EVENT, VOID* Context) { gEvents.Contexts.push_back(Context); }

TEST(EmuPlatformBootServices, EventGroupsRunTheirNotifyFunctions) {
  Platform P;
  gEvents = {};
  int C1 = 0, C2 = 0, C3 = 0;
  // Every creation overwrites E. That does no harm here, because the events are signalled through
  // their group GUID and not through the handle.
  EFI_EVENT E = nullptr;
  ASSERT_EQ(P.BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnEvent, &C1, &kProtoA, &E), EFI_SUCCESS);
  ASSERT_EQ(P.BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnEvent, &C2, &kProtoB, &E), EFI_SUCCESS);
  ASSERT_EQ(P.BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnEvent, &C3, &kProtoA, &E), EFI_SUCCESS);
  // A signal event without a function is refused and must not join the group, which is why the
  // count below is 2 and not 3.
  EXPECT_EQ(P.BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, nullptr, &C3, &kProtoA, &E), EFI_INVALID_PARAMETER);
  EXPECT_EQ(P.EventCount(kProtoA), 2u);
  EXPECT_EQ(P.SignalEventGroup(kProtoA), 2u);
  // Both members have the same priority level and run in the order they were created. C2 belongs
  // to the other group and does not run.
  EXPECT_EQ(gEvents.Contexts, (std::vector<const VOID*>{&C1, &C3}));
}

// ---- SMM protocol database ----

struct NotifyLog {
  // Interface and handle of each call, in call order.
  std::vector<std::pair<VOID*, EFI_HANDLE>> Calls;
};
NotifyLog gNotes;
EFI_STATUS EFIAPI OnInstall(const EFI_GUID*, VOID* Interface, EFI_HANDLE Handle) {
  gNotes.Calls.emplace_back(Interface, Handle);
  return EFI_SUCCESS;
}

TEST(EmuPlatformSmmProtocols, InstallRunsNotificationsForThatGuidOnly) {
  Platform P;
  EFI_SMM_SYSTEM_TABLE2* Smst = P.Smst();
  gNotes = {};
  VOID* Reg = nullptr;
  // Registered before anything is installed, so the log can hold only calls caused by the installs
  // below.
  ASSERT_EQ(Smst->SmmRegisterProtocolNotify(&kProtoA, OnInstall, &Reg), EFI_SUCCESS);
  int If1 = 0, If2 = 0, IfB = 0;
  EFI_HANDLE H = nullptr;
  ASSERT_EQ(Smst->SmmInstallProtocolInterface(&H, &kProtoB, EFI_NATIVE_INTERFACE, &IfB), EFI_SUCCESS);
  EXPECT_TRUE(gNotes.Calls.empty());
  ASSERT_EQ(Smst->SmmInstallProtocolInterface(&H, &kProtoA, EFI_NATIVE_INTERFACE, &If1), EFI_SUCCESS);
  ASSERT_EQ(gNotes.Calls.size(), 1u);
  EXPECT_EQ(gNotes.Calls[0].first, &If1);
  EXPECT_EQ(gNotes.Calls[0].second, H);

  // Through the registration, each new interface is located once.
  VOID* I = nullptr;
  ASSERT_EQ(Smst->SmmLocateProtocol(&kProtoA, Reg, &I), EFI_SUCCESS);
  EXPECT_EQ(I, &If1);
  // The registration remembers what it has already returned. The protocol is still installed, but
  // there is nothing new to report through Reg.
  EXPECT_EQ(Smst->SmmLocateProtocol(&kProtoA, Reg, &I), EFI_NOT_FOUND);
  EFI_HANDLE H2 = nullptr;
  ASSERT_EQ(Smst->SmmInstallProtocolInterface(&H2, &kProtoA, EFI_NATIVE_INTERFACE, &If2), EFI_SUCCESS);
  EFI_HANDLE Found[4] = {};
  // Sizes here are in bytes, not in handles.
  UINTN Size = sizeof(Found);
  ASSERT_EQ(Smst->SmmLocateHandle(ByRegisterNotify, nullptr, Reg, &Size, Found), EFI_SUCCESS);
  // H was used up by SmmLocateProtocol above, so only the handle installed since then is left to
  // report.
  EXPECT_EQ(Found[0], H2);

  // Size query, then the handles by protocol.
  Size = 0;
  ASSERT_EQ(Smst->SmmLocateHandle(ByProtocol, &kProtoA, nullptr, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 2 * sizeof(EFI_HANDLE));
  // Size now holds the number of bytes the query asked for, so the same variable can be passed
  // straight on.
  ASSERT_EQ(Smst->SmmLocateHandle(ByProtocol, &kProtoA, nullptr, &Size, Found), EFI_SUCCESS);
  EXPECT_EQ(Found[0], H);
  EXPECT_EQ(Found[1], H2);
  ASSERT_EQ(Smst->SmmHandleProtocol(H, &kProtoB, &I), EFI_SUCCESS);
  EXPECT_EQ(I, &IfB);

  // Unregistered, the function is not called again.
  ASSERT_EQ(Smst->SmmRegisterProtocolNotify(&kProtoA, nullptr, &Reg), EFI_SUCCESS);
  EFI_HANDLE H3 = nullptr;
  ASSERT_EQ(Smst->SmmInstallProtocolInterface(&H3, &kProtoA, EFI_NATIVE_INTERFACE, &If2), EFI_SUCCESS);
  // kProtoA has been installed three times, but the third install came after the registration was
  // withdrawn.
  EXPECT_EQ(gNotes.Calls.size(), 2u);
  // The boot-services database is a different one.
  EXPECT_EQ(P.LocateProtocol(kProtoA), nullptr);
}

// ---- SMI dispatch ----

struct SmiLog {
  // The handlers are plain functions as well, so they report what they were given through this
  // global record.
  int ACalls = 0;
  int BCalls = 0;
  VOID* Buffer = nullptr;
  UINTN Size = 0;
  EFI_HANDLE Self = nullptr;
};
SmiLog gSmi;

EFI_STATUS EFIAPI HandlerA(EFI_HANDLE Dispatch, const VOID*, VOID* CommBuffer, UINTN* CommBufferSize) {
  ++gSmi.ACalls;
  gSmi.Buffer = CommBuffer;
  gSmi.Size = *CommBufferSize;
  gSmi.Self = Dispatch;
  // The handler answers in the caller's own buffer and lowers the size to 1. Both changes must be
  // visible to whoever called Deliver.
  static_cast<uint8_t*>(CommBuffer)[0] = 0xAA;
  *CommBufferSize = 1;
  return EFI_SUCCESS;
}
// Removes its own registration while it is being dispatched, so the dispatcher must cope with its
// handler list changing during the walk.
EFI_STATUS EFIAPI HandlerBUnregistersItself(EFI_HANDLE Dispatch, const VOID*, VOID*, UINTN*) {
  ++gSmi.BCalls;
  // The handler receives no pointer to the platform and has to find it through Current().
  Platform::Current()->Smst()->SmiHandlerUnRegister(Dispatch);
  return EFI_ACCESS_DENIED;
}

TEST(EmuPlatformSmi, DeliverDispatchesByGuid) {
  Platform P;
  gSmi = {};
  EFI_HANDLE DA = nullptr, DB = nullptr;
  ASSERT_EQ(P.Smst()->SmiHandlerRegister(HandlerA, &kProtoA, &DA), EFI_SUCCESS);
  ASSERT_EQ(P.Smst()->SmiHandlerRegister(HandlerBUnregistersItself, &kProtoB, &DB), EFI_SUCCESS);
  EXPECT_EQ(P.SmiHandlerCount(kProtoA), 1u);

  // The buffer plays the part of the communication buffer, which a caller outside SMM must be able
  // to write, so it lies outside SMRAM.
  uint8_t* Buf = static_cast<uint8_t*>(P.SmiBuffer(64));
  EXPECT_FALSE(P.IsInSmram(reinterpret_cast<uint64_t>(Buf)));
  size_t Size = 64;
  ASSERT_EQ(P.Deliver(kProtoA, Buf, &Size), EFI_SUCCESS);
  EXPECT_EQ(gSmi.ACalls, 1);
  EXPECT_EQ(gSmi.BCalls, 0);
  // The handler gets the caller's buffer itself and not a copy.
  EXPECT_EQ(gSmi.Buffer, Buf);
  EXPECT_EQ(gSmi.Size, 64u);
  EXPECT_EQ(gSmi.Self, DA);
  EXPECT_EQ(Size, 1u);  // the handler's size comes back
  EXPECT_EQ(Buf[0], 0xAA);

  // An error from the only handler: nothing handled, but its status is kept.
  EXPECT_EQ(P.Deliver(kProtoB, Buf, &Size), EFI_NOT_FOUND);
  EXPECT_EQ(P.LastHandlerStatus(), EFI_ACCESS_DENIED);
  EXPECT_EQ(gSmi.BCalls, 1);
  // The status is the same as for the failed handler, but now because none is registered. The
  // unchanged call count tells the two cases apart.
  EXPECT_EQ(P.Deliver(kProtoB, Buf, &Size), EFI_NOT_FOUND);
  EXPECT_EQ(gSmi.BCalls, 1);  // it unregistered itself

  ASSERT_EQ(P.Smst()->SmiHandlerUnRegister(DA), EFI_SUCCESS);
  // A dispatch handle is dead after its first removal.
  EXPECT_EQ(P.Smst()->SmiHandlerUnRegister(DA), EFI_INVALID_PARAMETER);
  EXPECT_EQ(P.Deliver(kProtoA, Buf, &Size), EFI_NOT_FOUND);
  EXPECT_EQ(gSmi.ACalls, 1);
}

// ---- Start-up protocols and tables ----

TEST(EmuPlatformStartup, SmmBaseAndAccessAnswerAsConfigured) {
  PlatformConfig C;
  C.SmramSize = 1 << 20;
  // SMRAM is reported in three pieces, so that code reading the map must handle more than one
  // descriptor.
  C.SmramDescriptorCount = 3;
  Platform P(C);
  auto* Base = static_cast<EFI_SMM_BASE2_PROTOCOL*>(P.LocateProtocol(gEfiSmmBase2ProtocolGuid));
  ASSERT_NE(Base, nullptr);
  BOOLEAN In = FALSE;
  ASSERT_EQ(Base->InSmm(Base, &In), EFI_SUCCESS);
  EXPECT_TRUE(In);
  EFI_SMM_SYSTEM_TABLE2* Smst = nullptr;
  ASSERT_EQ(Base->GetSmstLocation(Base, &Smst), EFI_SUCCESS);
  EXPECT_EQ(Smst, P.Smst());
  // Outside SMM the protocol still answers, but it no longer gives out the SMM system table.
  P.SetInSmm(false);
  ASSERT_EQ(Base->InSmm(Base, &In), EFI_SUCCESS);
  EXPECT_FALSE(In);
  EXPECT_EQ(Base->GetSmstLocation(Base, &Smst), EFI_UNSUPPORTED);

  auto* Access = static_cast<EFI_SMM_ACCESS2_PROTOCOL*>(P.LocateProtocol(gEfiSmmAccess2ProtocolGuid));
  ASSERT_NE(Access, nullptr);
  UINTN Size = 0;
  // The first call, with size 0, learns how many bytes the map needs. The second reuses that size
  // to fetch it.
  ASSERT_EQ(Access->GetCapabilities(Access, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  ASSERT_EQ(Size, 3 * sizeof(EFI_SMRAM_DESCRIPTOR));
  EFI_SMRAM_DESCRIPTOR Map[3];
  ASSERT_EQ(Access->GetCapabilities(Access, &Size, Map), EFI_SUCCESS);
  // The walk expects each piece to start where the previous one ended. Ending at Base() + Size()
  // then proves that the pieces cover SMRAM with no gap and no overlap.
  uint64_t Next = P.Smram().Base();
  for (const EFI_SMRAM_DESCRIPTOR& D : Map) {
    EXPECT_EQ(D.CpuStart, Next);
    EXPECT_EQ(D.PhysicalStart, D.CpuStart);
    Next += D.PhysicalSize;
  }
  EXPECT_EQ(Next, P.Smram().Base() + P.Smram().Size());

  // Each switch removes one service from a different place: the boot-services protocols, the SMM
  // protocols and the configuration tables. Looking up a missing one gives null, which lets a
  // driver's handling of its absence be tested.
  PlatformConfig Bare;
  Bare.InstallSmmAccess = false;
  Bare.InstallStatusCode = false;
  Bare.InstallDxeServices = false;
  Platform Q(Bare);
  EXPECT_EQ(Q.LocateProtocol(gEfiSmmAccess2ProtocolGuid), nullptr);
  EXPECT_EQ(Q.LocateSmmProtocol(gEfiSmmStatusCodeProtocolGuid), nullptr);
  EXPECT_EQ(Q.ConfigurationTable(gEfiDxeServicesTableGuid), nullptr);
}

TEST(EmuPlatformStartup, StatusCodesAreRecorded) {
  Platform P;
  auto* Sc = static_cast<EFI_SMM_STATUS_CODE_PROTOCOL*>(P.LocateSmmProtocol(gEfiSmmStatusCodeProtocolGuid));
  ASSERT_NE(Sc, nullptr);
  ASSERT_EQ(Sc->ReportStatusCode(Sc, 0x80000002, 0x00051008, 0, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Sc->ReportStatusCode(Sc, 1, 0x03108001, 2, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(P.StatusCodes().Size(), 2u);
  EXPECT_EQ(P.StatusCodes().Records()[1].Instance, 2u);
  EXPECT_EQ(P.StatusCodes().Count(0x80000002, 0x00051008), 1u);
  // Both numbers occur in the log, but in different records. Type and value must match within the
  // same record.
  EXPECT_FALSE(P.StatusCodes().Contains(1, 0x00051008));
  P.StatusCodes().Clear();
  EXPECT_EQ(P.StatusCodes().Size(), 0u);
}

TEST(EmuPlatformStartup, ConfigurationTables) {
  Platform P;
  EFI_SMM_SYSTEM_TABLE2* Smst = P.Smst();
  int T1 = 0, T2 = 0;
  EXPECT_EQ(Smst->NumberOfTableEntries, 0u);
  ASSERT_EQ(Smst->SmmInstallConfigurationTable(Smst, &kProtoA, &T1, 8), EFI_SUCCESS);
  ASSERT_EQ(Smst->SmmInstallConfigurationTable(Smst, &kProtoB, &T2, 8), EFI_SUCCESS);
  ASSERT_EQ(Smst->SmmInstallConfigurationTable(Smst, &kProtoA, &T2, 8), EFI_SUCCESS);  // replaces
  ASSERT_EQ(Smst->NumberOfTableEntries, 2u);
  // Installing under a known GUID swaps the pointer in the existing entry. The count stays at 2
  // and kProtoA stays first.
  EXPECT_EQ(Smst->SmmConfigurationTable[0].VendorTable, &T2);
  // A null table removes the entry, and the later one moves down: kProtoB is then at index 0.
  ASSERT_EQ(Smst->SmmInstallConfigurationTable(Smst, &kProtoA, nullptr, 0), EFI_SUCCESS);
  EXPECT_EQ(Smst->SmmInstallConfigurationTable(Smst, &kProtoA, nullptr, 0), EFI_NOT_FOUND);
  ASSERT_EQ(Smst->NumberOfTableEntries, 1u);
  EXPECT_TRUE(GuidEqual(Smst->SmmConfigurationTable[0].VendorGuid, kProtoB));

  // System table: the DXE services table from the start, the HOB list once set.
  EFI_SYSTEM_TABLE* St = P.SystemTable();
  EXPECT_EQ(St->NumberOfTableEntries, 1u);
  auto* Dxe = static_cast<DXE_SERVICES*>(P.ConfigurationTable(gEfiDxeServicesTableGuid));
  ASSERT_EQ(Dxe, P.DxeServices());
  // Even a builder with no HOBs added yields a list, which gets its own entry in the system table.
  P.SetHobList(emu::HobBuilder().Build());
  ASSERT_EQ(St->NumberOfTableEntries, 2u);
  EXPECT_EQ(P.ConfigurationTable(gEfiHobListGuid), P.HobList());
  P.ClearHobList();
  EXPECT_EQ(St->NumberOfTableEntries, 1u);
}

TEST(EmuPlatformStartup, HobListIsRelocatedToWhereItLies) {
  Platform P;
  // 4 bytes of payload follow the GUID. Its HOB is padded from 28 to 32 bytes because HOBs keep
  // 8-byte alignment.
  constexpr EFI_GUID G = {0xABCD, 1, 2, {3}};
  const uint32_t Payload = 0x12345678;
  emu::HobBuilder B;
  B.Guid(G, &Payload, sizeof(Payload));
  P.SetHobList(B.Build());
  const uint8_t* L = P.HobList();
  ASSERT_NE(L, nullptr);
  EXPECT_EQ(reinterpret_cast<uint64_t>(L) % 8, 0u);
  EFI_HOB_HANDOFF_INFO_TABLE Phit;
  // The header is copied out rather than read through a cast pointer, so the test makes no
  // assumption about the byte buffer's type.
  std::memcpy(&Phit, L, sizeof(Phit));
  EXPECT_EQ(Phit.Header.HobType, EFI_HOB_TYPE_HANDOFF);
  // A built list holds addresses relative to its own start. SetHobList copies it to its final
  // place and adds the real base to them.
  EXPECT_EQ(Phit.EfiMemoryBottom, reinterpret_cast<uint64_t>(L));
  // PHIT (56) + GUID HOB (24 + 4 padded to 32): the end HOB sits at 88.
  EXPECT_EQ(Phit.EfiEndOfHobList, reinterpret_cast<uint64_t>(L) + 88);
  EXPECT_EQ(B.OffsetOf(0), 56u);
  uint16_t EndType = 0;
  std::memcpy(&EndType, L + 88, 2);
  EXPECT_EQ(EndType, EFI_HOB_TYPE_END_OF_HOB_LIST);

  // Passing false leaves the addresses unadjusted, so the end of the list reads as the bare offset
  // 88. This allows lists whose addresses do not match where they lie.
  P.SetHobList(B.Build(), false);  // as given
  std::memcpy(&Phit, P.HobList(), sizeof(Phit));
  EXPECT_EQ(Phit.EfiEndOfHobList, 88u);
}

TEST(EmuPlatformStartup, FlashWindowFromDxeServices) {
  auto Flash = std::make_shared<emu::EmuFlash>(8 * 4096);
  Platform P({}, Flash);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR D;
  // An address anywhere inside the window returns the descriptor of the whole window, so
  // BaseAddress is the start of the flash and not the address asked about.
  ASSERT_EQ(P.DxeServices()->GetMemorySpaceDescriptor(Flash->Base() + 100, &D), EFI_SUCCESS);
  EXPECT_EQ(D.BaseAddress, Flash->Base());
  EXPECT_EQ(D.Length, Flash->Size());
  EXPECT_EQ(D.GcdMemoryType, EfiGcdMemoryTypeMemoryMappedIo);
  // This changes only what the DXE services report; the device keeps its eight blocks.
  P.SetFlashWindow(Flash->Base(), 4096);
  ASSERT_EQ(P.DxeServices()->GetMemorySpaceDescriptor(Flash->Base() + 100, &D), EFI_SUCCESS);
  EXPECT_EQ(D.Length, 4096u);
  // The first address past the narrowed window is unknown to the services although the flash still
  // has cells there.
  EXPECT_EQ(P.DxeServices()->GetMemorySpaceDescriptor(Flash->Base() + 4096, &D), EFI_NOT_FOUND);
  // Constructing the platform with a flash also binds that device to the flash interface table.
  EXPECT_EQ(emu::EmuFlash::Current(), Flash.get());
}

TEST(EmuPlatformStartup, UnusedEntriesAnswerUnsupported) {
  Platform P;
  EXPECT_EQ(P.RuntimeServices()->GetVariable(nullptr, nullptr, nullptr, nullptr, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(P.RuntimeServices()->SetVariable(nullptr, nullptr, 0, 0, nullptr), EFI_UNSUPPORTED);
  using AnyFn = EFI_STATUS(EFIAPI*)(VOID*, VOID*);
  EXPECT_EQ(reinterpret_cast<AnyFn>(P.BootServices()->ExitBootServices)(nullptr, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(P.SystemTable()->BootServices, P.BootServices());
  EXPECT_EQ(P.SystemTable()->RuntimeServices, P.RuntimeServices());
}

// ---- Restart ----

EFI_STATUS EFIAPI NopHandler(EFI_HANDLE, const VOID*, VOID*, UINTN*) { return EFI_SUCCESS; }

TEST(EmuPlatformRestart, KeepsTheFlashAndRebuildsEverythingElse) {
  auto Flash = std::make_shared<emu::EmuFlash>(4 * 4096);
  // A marker byte that has to survive the restart.
  Flash->Data()[0] = 0x11;
  Platform P({}, Flash);
  EFI_HANDLE D = nullptr;
  // From here on the test leaves something in each store the restart should empty: an SMI handler,
  // an SMM protocol, an SMRAM pool block and a boot-services pool block.
  ASSERT_EQ(P.Smst()->SmiHandlerRegister(NopHandler, &kProtoA, &D), EFI_SUCCESS);
  int If = 0;
  ASSERT_EQ(P.InstallSmmProtocol(kProtoB, &If), EFI_SUCCESS);
  VOID* Pool = nullptr;
  ASSERT_EQ(P.Smst()->SmmAllocatePool(EfiRuntimeServicesData, 64, &Pool), EFI_SUCCESS);
  VOID* BsPool = nullptr;
  ASSERT_EQ(P.BootServices()->AllocatePool(EfiBootServicesData, 64, &BsPool), EFI_SUCCESS);
  P.SetHobList(emu::HobBuilder().Guid(kProtoA, nullptr, 0).Build());
  // The flash is also left without power, so the platform's restart has to bring it back up, not
  // merely keep it.
  Flash->CutPowerAt(1, emu::CutMode::Prefix, 1);
  uint8_t Byte;
  EXPECT_EQ(Flash->Read(Flash->Base(), 1, &Byte), EFI_DEVICE_ERROR);

  P.Restart();
  // The same device object is kept, and its contents with it.
  EXPECT_EQ(P.Flash(), Flash.get());
  EXPECT_FALSE(Flash->PowerLost());
  EXPECT_EQ(Flash->Data()[0], 0x11);
  EXPECT_EQ(P.SmiHandlerCount(kProtoA), 0u);
  EXPECT_EQ(P.LocateSmmProtocol(kProtoB), nullptr);
  // The platform's own start-up protocols are installed anew, while kProtoB, which the test had
  // added, is gone.
  EXPECT_NE(P.LocateSmmProtocol(gEfiSmmStatusCodeProtocolGuid), nullptr);
  // Both pools start empty, so Pool and BsPool no longer refer to live blocks and must not be
  // freed.
  EXPECT_EQ(P.Smram().PoolBlocksInUse(), 0u);
  EXPECT_EQ(P.BootPoolBlocksInUse(), 0u);
  ASSERT_NE(P.HobList(), nullptr);  // the same HOBs, laid out again
  EXPECT_EQ(P.ConfigurationTable(gEfiHobListGuid), P.HobList());
  EXPECT_EQ(Platform::Current(), &P);
}

TEST(EmuPlatformRestart, OnlyOnePlatformIsCurrent) {
  Platform A;
  {
    // Construction makes a platform current, so B takes over from A.
    Platform B;
    EXPECT_EQ(Platform::Current(), &B);
    A.MakeCurrent();
    EXPECT_EQ(Platform::Current(), &A);
  }
  // Destroying a platform clears the current one only if it is that platform. Clearing it
  // regardless would leave A without its services here.
  EXPECT_EQ(Platform::Current(), &A);  // B was not current when it went
  VOID* V = nullptr;
  // A's services go on working, and from its own SMRAM, after another platform has come and gone.
  ASSERT_EQ(A.Smst()->SmmAllocatePool(EfiRuntimeServicesData, 8, &V), EFI_SUCCESS);
  EXPECT_TRUE(A.IsInSmram(reinterpret_cast<uint64_t>(V)));
}

}  // namespace
