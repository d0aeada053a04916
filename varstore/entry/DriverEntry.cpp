// Image entry, driver entry and service installation of VarStoreSmm, the
// EFIAPI service entries, and the mirroring into the boot-time store copies.
#include "varstore/entry/DriverEntry.h"

#include "varstore/comm/CommBuffer.h"
#include "varstore/comm/VcpcHandler.h"
#include "varstore/defaults/Defaults.h"
#include "varstore/entry/BringUp.h"
#include "varstore/entry/SecureBootWiring.h"
#include "varstore/policy/Mor.h"
#include "varstore/policy/SetVariableEntries.h"
#include "varstore/policy/VarCheck.h"
#include "varstore/policy/VarPolicy.h"
#include "varstore/services/QueryInfo.h"
#include "varstore/services/Reclaim.h"
#include "varstore/services/SetVariable.h"
#include "varstore/services/StoreUpdateProtocol.h"
#include "varstore/services/Variables.h"
#include "varstore/store/NameIndex.h"

namespace vs {
namespace {

// ---- EFIAPI service entries (the protocols and the runtime-services table) ----

EFI_STATUS EFIAPI EntryGetVariable(CHAR16* Name, EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize, VOID* Data) {
  // The service tables carry no driver argument, so each entry takes the instance from gVarDriver
  // and answers EFI_NOT_READY until the image entry has set it.
  if (gVarDriver == nullptr) return EFI_NOT_READY;
  return GetVariable(*gVarDriver, Name, Guid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI EntryGetNextVariableName(UINTN* NameSize, CHAR16* Name, EFI_GUID* Guid) {
  if (gVarDriver == nullptr) return EFI_NOT_READY;
  return GetNextVariableName(*gVarDriver, NameSize, Name, Guid);
}

EFI_STATUS EFIAPI EntrySetVariable(CHAR16* Name, EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize, VOID* Data) {
  if (gVarDriver == nullptr) return EFI_NOT_READY;
  return SetVariable(*gVarDriver, Name, Guid, Attributes, DataSize, Data);
}

// This entry goes into the SMM variable protocol and the policy services, while EntrySetVariable
// goes into the runtime services table and the private protocol. Swapping them would change which
// callers reach TrustedSetVariable.
EFI_STATUS EFIAPI EntryTrustedSetVariable(CHAR16* Name, EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize, VOID* Data) {
  if (gVarDriver == nullptr) return EFI_NOT_READY;
  return TrustedSetVariable(*gVarDriver, Name, Guid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI EntryQueryVariableInfo(UINT32 Attributes, UINT64* MaxStorage, UINT64* Remaining, UINT64* MaxSize) {
  if (gVarDriver == nullptr) return EFI_NOT_READY;
  return QueryVariableInfo(*gVarDriver, Attributes, MaxStorage, Remaining, MaxSize);
}

// ---- Mailbox and boot-time copies ----

bool Outside(const VarDriver& D, const void* Address, UINT64 Size) {
  // Null counts as not outside, so an absent pointer is refused by the same test as one that
  // reaches into SMRAM.
  return Address != nullptr && smmenv::IsBufferOutsideSmram(D.Env, reinterpret_cast<UINT64>(Address), Size);
}

// Reads the boot-time descriptor whose address sits at Context + Offset; false
// when the pointer, the descriptor or its area would reach into SMRAM.
bool ReadBootDescriptor(const VarDriver& D, UINT64 Context, UINTN Offset, VarStoreInfo* Out) {
  // A context so high that Context + Offset wraps names no slot at all.
  if (Context == 0 || Context > ~UINT64{0} - Offset - 8) return false;
  // Two pointers are followed, each checked before it is read. With Context 0x1000 and Offset
  // 0x2E0, the 8 bytes at 0x12E0 give the descriptor's address, and the descriptor then gives
  // Begin and Size.
  const UINT8* Slot = reinterpret_cast<const UINT8*>(Context + Offset);
  if (!Outside(D, Slot, 8)) return false;
  const void* Desc = reinterpret_cast<const void*>(smmenv::ReadU64(Slot));
  if (!Outside(D, Desc, sizeof(VarStoreInfo))) return false;
  // The descriptor is copied first and Begin and Size are tested on the copy, so a later change to
  // the original cannot alter the values that were checked. Out may be filled even when the answer
  // is false; callers must go by the result.
  smmenv::CopyMem(Out, Desc, sizeof(VarStoreInfo));
  return Out->Size != 0 && Outside(D, Out->Begin, Out->Size);
}

// A boot-time main store may be merged only when it has the main store's
// size and its records end below its GUID table.
bool MergeableDescriptor(const VarStoreInfo& Boot, const VarStoreInfo& Main) {
  // The lower bound on Size keeps the subtraction of one GUID slot on the next line from wrapping.
  if (Boot.Size != Main.Size || Boot.Size < NVAR_GUID_SLOT) return false;
  if (Boot.GuidTop != Boot.Begin + Boot.Size - NVAR_GUID_SLOT) return false;
  // The count is read as signed 16-bit, so 0xFFFF becomes -1 and is refused instead of passing as
  // a huge table.
  const INT16 Count = static_cast<INT16>(Boot.GuidCount);
  if (Count < 0 || Count > static_cast<INT16>(NVAR_MAX_GUIDS)) return false;
  const UINTN Begin = reinterpret_cast<UINTN>(Boot.Begin);
  const UINTN Free = reinterpret_cast<UINTN>(Boot.Free);
  const UINTN First = reinterpret_cast<UINTN>(Boot.FirstRecord);
  // The GUID table grows down from the end of the store: with Count 3 its bottom lies three slots
  // below the end. Records must start inside the store and end at or below that bottom, or the two
  // areas would overlap.
  const UINTN TableBottom = Begin + Boot.Size - NVAR_GUID_SLOT * static_cast<UINTN>(Count);
  return First >= Begin && First <= Free && Free <= TableBottom;
}

// ---- Ready to lock ----

EFI_STATUS EFIAPI ReadyToLockNotify(const EFI_GUID*, VOID*, EFI_HANDLE) {
  if (gVarDriver == nullptr) return EFI_SUCCESS;
  return ReadyToLockHandler(*gVarDriver);
}

// ---- Service installation (driver entry step 11) ----

EFI_STATUS InstallServices(VarDriver& D) {
  EFI_SMM_SYSTEM_TABLE2* Smst = D.Env.Smst;
  PrepareMorLockKey(D);
  SetUpSecureBoot(D);

  CHAR16 HwErrName[] = u"HwErrRecSupport";
  EFI_GUID Global = gEfiGlobalVariableGuid;
  UINT16 One = 1;
  // The support flag and the two locks are best effort: without them the
  // variables stay writable, which is how a platform without them behaves.
  (void)HookedSetVariable(D, HwErrName, &Global,
                          EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                          sizeof(One), &One);
  if (!D.ReadyToLock) {
    (void)LockVariableRequest(D, HwErrName, &Global);
    if (!D.ReadyToLock) {
      CHAR16 ListName[] = u"ZulPeiVarStr";
      EFI_GUID ListGuid = gFirmwareVendorGuid;
      (void)LockVariableRequest(D, ListName, &ListGuid);
    }
  }

  EFI_STATUS Status = RegisterVarCommHandler(D);
  if (EFI_ERROR(Status)) return Status;

  VOID* Registration = nullptr;
  // The load goes on without the notification, but trust must still end:
  // the lock is then taken at exit of boot services or the switch to
  // runtime, whichever comes first, and the platform is told.
  if (EFI_ERROR(Smst->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, ReadyToLockNotify, &Registration))) {
    D.LockWithoutNotification = 1;
    smmenv::ReportStatus(D.Env, smmenv::STATUS_ERROR_MAJOR, smmenv::STATUS_READY_TO_LOCK_UNREGISTERED);
  }

  EntryTables& T = D.Entry;
  T.SmmVariable[0] = reinterpret_cast<VOID*>(EntryGetVariable);
  T.SmmVariable[1] = reinterpret_cast<VOID*>(EntryGetNextVariableName);
  T.SmmVariable[2] = reinterpret_cast<VOID*>(EntryTrustedSetVariable);
  T.SmmVariable[3] = reinterpret_cast<VOID*>(EntryQueryVariableInfo);
  SetPolicyServices(D, EntryGetVariable, EntryGetNextVariableName, EntryTrustedSetVariable, EntryQueryVariableInfo);

  // All four go onto one handle, each attempted whatever the one before it
  // returned; the status of the last installation is the result. A state
  // that library set-up could not allocate has no protocol to install.
  T.ServicesHandle = nullptr;
  Status = Smst->SmmInstallProtocolInterface(&T.ServicesHandle, &gEfiSmmVariableProtocolGuid, EFI_NATIVE_INTERFACE, T.SmmVariable);
  Status = Smst->SmmInstallProtocolInterface(&T.ServicesHandle, &gStoreUpdateProtocolGuid, EFI_NATIVE_INTERFACE,
                                             &gStoreUpdateProtocol);
  if (D.Checks != nullptr) {
    Status = Smst->SmmInstallProtocolInterface(&T.ServicesHandle, &gVarCheckProtocolGuid, EFI_NATIVE_INTERFACE,
                                               &D.Checks->Protocol);
  }
  if (D.Policy != nullptr) {
    Status = Smst->SmmInstallProtocolInterface(&T.ServicesHandle, &gVarPolicyProtocolGuid, EFI_NATIVE_INTERFACE,
                                               &D.Policy->Protocol);
  }
  return Status;
}

// ---- Library set-up ----

// Never fails the load: a service that cannot be set up stays absent and the
// requests that need it are refused (without SMRAM ranges the driver entry
// stops at once).
void LibrarySetup(VarDriver& D, bool InSmm) {
  smmenv::InitSmmEnv(D.Env);
  smmenv::CertHeapInit(D.Env);
  VOID* Check = nullptr;
  // When the protocol is not found, CommBufferCheck keeps the null that InitVarDriver gave it.
  if (!EFI_ERROR(D.Env.Smst->SmmLocateProtocol(&gCommBufferCheckProtocolGuid, nullptr, &Check))) {
    D.CommBufferCheck = static_cast<CommBufferCheckProtocol*>(Check);
  }
  // The check component reads through this driver's own GetVariable.
  InitVarChecks(D);
  InitPolicyEngine(D, PolicyVariableReader);
  RegisterVarPolicySmiHandler(D);
  TrackExitBootServices(D, InSmm);
}

}  // namespace

EFI_STATUS PolicyVariableReader(ServicesState& D, CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes,
                                UINTN* DataSize, VOID* Data) {
  const UINT8 Saved = D.RuntimeCheckOn;
  D.RuntimeCheckOn = 0;
  EFI_STATUS Status = GetVariable(D, VariableName, VendorGuid, Attributes, DataSize, Data);
  D.RuntimeCheckOn = Saved;
  return Status;
}

// Widens the caller's change flags by what a successful request implies, then hands them to
// MirrorToBootCopy. Status is returned unchanged on every path, so mirroring never alters the
// answer to the request.
EFI_STATUS MirrorAfterSetVariable(VarDriver& D, UINT32 Attributes, UINTN DataSize, EFI_STATUS Status, bool MainChanged,
                                  bool VolatileChanged) {
  // A failed request that changed nothing has nothing to mirror.
  if ((EFI_ERROR(Status) && !MainChanged && !VolatileChanged) || D.BootCopy.MirrorDisabled) return Status;
  // A nonzero first byte asks for mirroring to stop. The answer is latched in MirrorDisabled, so
  // clearing the byte later does not start it again.
  if (D.BootCopy.SyncStatus == nullptr || D.BootCopy.SyncStatus[0] != 0) {
    D.BootCopy.MirrorDisabled = 1;
    return Status;
  }
  bool Main = MainChanged;
  bool Volatile = VolatileChanged;
  if (!EFI_ERROR(Status)) {
    // Four bytes with non-volatile and boot-service access refresh the main copy; without the
    // non-volatile bit they refresh the volatile one. An append of zero bytes still counts as a
    // write.
    const bool Writes = DataSize != 0 || (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
    if (Writes && (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) != 0) {
      if (Attributes & EFI_VARIABLE_NON_VOLATILE) {
        Main = true;
      } else {
        Volatile = true;
      }
    } else {
      // A deletion, by zero size or by missing boot-service access, does not tell which store held
      // the variable, so both are refreshed.
      Main = Volatile = true;
    }
  }
  MirrorToBootCopy(D, Main, Volatile);
  return Status;
}

void MirrorToBootCopy(VarDriver& D, bool MainChanged, bool VolatileChanged) {
  BootCopyInfo& B = D.BootCopy;
  if (B.MirrorDisabled) return;
  const VarStoreInfo* Main = D.StoreSet.Main;
  const VarStoreInfo* Vol = D.StoreSet.Volatile;
  // Whole images are copied below, so the sizes must match exactly or the copy would not fit the
  // boot-time area. A mismatch ends mirroring for good and, where the status bytes exist, sets
  // byte 0 to tell the other side.
  if (B.SyncStatus == nullptr || B.MainBegin == nullptr || B.VolatileBegin == nullptr || Main == nullptr || Vol == nullptr ||
      Main->Size != B.MainSize || Vol->Size != B.VolatileSize || Main->HeaderSize != B.MainHeaderSize) {
    B.MirrorDisabled = 1;
    if (B.SyncStatus != nullptr) B.SyncStatus[0] = 1;
    return;
  }
  if (MainChanged) {
    // The bits accumulate: a main change followed by a volatile one leaves 0x03 if nobody clears
    // the byte in between.
    B.SyncStatus[1] = static_cast<UINT8>(B.SyncStatus[1] | 0x01);
    smmenv::CopyMem(B.MainBegin, Main->Begin, Main->Size);
  }
  if (VolatileChanged) {
    B.SyncStatus[1] = static_cast<UINT8>(B.SyncStatus[1] | 0x02);
    smmenv::CopyMem(B.VolatileBegin, Vol->Begin, Vol->Size);
  }
}

EFI_STATUS DriverEntry(VarDriver& D) {
  EFI_SYSTEM_TABLE* St = D.Env.SystemTable;
  EntryTables& T = D.Entry;
  T.RuntimeInForce = St->RuntimeServices;
  T.MailboxReader = St->RuntimeServices != nullptr ? St->RuntimeServices->GetVariable : nullptr;
  if (T.InSmm && D.Env.Smst != nullptr) {
    void* SmmRt = smmenv::GetSmmConfigurationTable(D.Env, gEfiSmmRuntimeServicesTableGuid);
    if (SmmRt != nullptr) T.RuntimeInForce = static_cast<EFI_RUNTIME_SERVICES*>(SmmRt);
  }

  // Without SMRAM ranges no address from outside can be checked, so none is
  // believed (boot-time stores, mailbox fields, communication buffers). The
  // load cannot go on; say why instead of failing on the first such address.
  if (D.Env.SmramRangeCount == 0 || D.Env.SmramRanges == nullptr) {
    smmenv::ReportStatus(D.Env, smmenv::STATUS_ERROR_MAJOR, smmenv::STATUS_NO_SMRAM_RANGES);
    return EFI_SECURITY_VIOLATION;
  }

  // Step 3: the mailbox, through the system table's own GetVariable.
  if (T.MailboxReader == nullptr) return EFI_NOT_FOUND;
  NvramMailBox Box;
  smmenv::ZeroMem(&Box, sizeof(Box));
  CHAR16 BoxName[] = u"NvramMailBox";
  EFI_GUID BoxGuid = gVarCommGuid;
  UINTN BoxSize = sizeof(Box);
  UINT32 BoxAttributes = 0;
  EFI_STATUS Status = T.MailboxReader(BoxName, &BoxGuid, &BoxAttributes, &BoxSize, &Box);
  if (EFI_ERROR(Status)) return Status;
  if (BoxSize < sizeof(Box)) return EFI_INVALID_PARAMETER;

  // Step 4: the stores in SMRAM, checked and repaired.
  Status = BringUpStores(D);
  if (EFI_ERROR(Status)) return Status;
  VarStoreInfo* Main = D.StoreSet.Main;
  VarStoreInfo* Vol = D.StoreSet.Volatile;

  VarStoreInfo BootMain, BootVol;
  smmenv::ZeroMem(&BootMain, sizeof(BootMain));
  smmenv::ZeroMem(&BootVol, sizeof(BootVol));
  const bool HaveBootMain = ReadBootDescriptor(D, Box.BootContext, BOOT_CONTEXT_MAIN_OFFSET, &BootMain);
  const bool HaveBootVol = ReadBootDescriptor(D, Box.BootContext, BOOT_CONTEXT_VOLATILE_OFFSET, &BootVol);

  // Step 5: merge the boot-time main store when asked and when it is sound.
  // A failed commit leaves the store as flash holds it, which the next write
  // verifies; the boot goes on either way.
  if (Box.MergeRequested != 0 && HaveBootMain && MergeableDescriptor(BootMain, *Main)) {
    (void)CommitImage(D, Main, &BootMain);
  }

  // Step 6: where the boot-time copies lie, for the mirroring.
  BootCopyInfo& B = D.BootCopy;
  if (HaveBootMain) {
    B.MainBegin = BootMain.Begin;
    B.MainSize = BootMain.Size;
    B.MainHeaderSize = BootMain.HeaderSize;
  }
  if (HaveBootVol) {
    B.VolatileBegin = BootVol.Begin;
    B.VolatileSize = BootVol.Size;
  }
  UINT8* Sync = reinterpret_cast<UINT8*>(Box.SyncStatus);
  B.SyncStatus = Outside(D, Sync, 2) ? Sync : nullptr;

  // Step 7: the volatile store starts as the boot-time one.
  if (!HaveBootVol || BootVol.Size != Vol->Size) return EFI_INVALID_PARAMETER;
  smmenv::CopyMem(Vol->Begin, BootVol.Begin, Vol->Size);
  InitStore(Vol);
  ScanStore(Vol);

  // Step 8: in memory-only mode the main store does too.
  if (D.StoreSet.StoreSetFlags & STORESET_MEMORY_ONLY) {
    if (!HaveBootMain || BootMain.Size != Main->Size) return EFI_INVALID_PARAMETER;
    smmenv::CopyMem(Main->Begin, BootMain.Begin, Main->Size);
    InitStore(Main);
    ScanStore(Main);
    RelocateDefaultsStores(D);
  }

  IndexRebuild(D);  // the index's first build: every store is in place
  // The walk keeps skipping the hidden records, so the store looks fuller
  // than it is and a reclaim may drop variables: say so once per boot.
  if (Main->SwallowsRecords) smmenv::ReportStatus(D.Env, smmenv::STATUS_ERROR_MAJOR, smmenv::STATUS_RECORDS_SWALLOWED);

  // The mailbox is consumed; a mailbox that stays (the boot-time side's own
  // store) is read again only by the next boot, which rewrites it anyway.
  (void)HookedSetVariable(D, BoxName, &BoxGuid, 0, 0, nullptr);

  Status = InstallServices(D);
  if (EFI_ERROR(Status)) return Status;

  // A pre-memory variable that cannot be replayed is lost to this boot only:
  // it never stops the load.
  (void)ImportPreMemoryVariables(D);
  MirrorToBootCopy(D, true, true);

  // Step 14: the boot-time side's callback.
  if (Box.BootCallback == 0) return EFI_INVALID_PARAMETER;
  Status = reinterpret_cast<BootCallbackFn>(Box.BootCallback)();
  if (EFI_ERROR(Status)) return Status;

  EFI_RUNTIME_SERVICES* Rt = T.RuntimeInForce;
  if (Rt != nullptr) {
    Rt->GetVariable = EntryGetVariable;
    Rt->GetNextVariableName = EntryGetNextVariableName;
    Rt->SetVariable = EntrySetVariable;
    Rt->QueryVariableInfo = EntryQueryVariableInfo;
  }

  T.PrivateVariable[0] = reinterpret_cast<VOID*>(EntryGetVariable);
  T.PrivateVariable[1] = reinterpret_cast<VOID*>(EntryGetNextVariableName);
  T.PrivateVariable[2] = reinterpret_cast<VOID*>(EntrySetVariable);
  T.PrivateVariable[3] = reinterpret_cast<VOID*>(EntryQueryVariableInfo);
  T.PrivateHandle = nullptr;
  // Its users reach the same services through the runtime table patched above.
  (void)D.Env.Smst->SmmInstallProtocolInterface(&T.PrivateHandle, &gVarCommGuid, EFI_NATIVE_INTERFACE, T.PrivateVariable);

  T.RuntimeSwitch = reinterpret_cast<UINT64>(&DisableRuntimeAttributeCheck);
  return D.Env.Smst->SmmInstallConfigurationTable(D.Env.Smst, &gRuntimeAttributeSwitchGuid, &T.RuntimeSwitch,
                                                  sizeof(T.RuntimeSwitch));
}

}  // namespace vs

extern "C" EFI_STATUS EFIAPI VarStoreSmmEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  using namespace vs;
  if (SystemTable == nullptr || SystemTable->BootServices == nullptr) return EFI_INVALID_PARAMETER;

  // The SMM system table comes first: the driver instance lives in SMRAM pool.
  EFI_SMM_SYSTEM_TABLE2* Smst = nullptr;
  BOOLEAN InSmm = FALSE;
  VOID* Base2 = nullptr;
  if (!EFI_ERROR(SystemTable->BootServices->LocateProtocol(&gEfiSmmBase2ProtocolGuid, nullptr, &Base2)) && Base2 != nullptr) {
    auto* B = static_cast<EFI_SMM_BASE2_PROTOCOL*>(Base2);
    B->InSmm(B, &InSmm);
    B->GetSmstLocation(B, &Smst);
  }
  if (Smst == nullptr) return EFI_LOAD_ERROR;
  VOID* Memory = nullptr;
  if (EFI_ERROR(Smst->SmmAllocatePool(EfiRuntimeServicesData, sizeof(VarDriver), &Memory)) || Memory == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  VarDriver* D = static_cast<VarDriver*>(Memory);
  // Pool memory arrives with undefined contents, so the instance is cleared before gVarDriver
  // makes it visible to the entries.
  InitVarDriver(D);
  gVarDriver = D;
  D->Env.ImageHandle = ImageHandle;
  D->Env.SystemTable = SystemTable;
  D->Env.BootServices = SystemTable->BootServices;
  D->Env.Smst = Smst;

  // DriverEntry reads this flag to decide whether to look for the SMM runtime services table.
  D->Entry.InSmm = InSmm != FALSE ? 1 : 0;
  LibrarySetup(*D, InSmm != FALSE);
  EFI_STATUS Status = DriverEntry(*D);
  // The instance and gVarDriver stay in place, since entries registered before the failure still
  // reach them.
  if (EFI_ERROR(Status)) smmenv::ReleaseSmramRanges(D->Env);
  return Status;
}
