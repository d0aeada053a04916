// SetVariable: hooked path, argument checks and the store write.
//
// The store write never rewrites a record in place: a new variable gets a full
// record at the free pointer, a new value of an existing one a data-only record
// chained behind its newest record, and a deletion clears REC_VALID of the full
// record. A full or damaged store is rebuilt (ReclaimAndWrite). Every check
// comes before the first byte is written.
#include "varstore/services/SetVariable.h"

#include "varstore/access/ChainCheck.h"
#include "varstore/access/ScratchPool.h"
#include "varstore/defaults/Defaults.h"
#include "varstore/defaults/FilteredRebuild.h"
#include "varstore/services/HookChains.h"
#include "varstore/services/Reclaim.h"
#include "varstore/services/ServicesState.h"
#include "varstore/services/Variables.h"
#include "varstore/store/DeleteMarker.h"
#include "varstore/store/NameIndex.h"
#include "varstore/store/StoreAccessOps.h"

namespace vs {

namespace {

UINT32 StorePosition(const ServicesState& D, const VarStoreInfo* Store) {
  return static_cast<UINT32>(Store - D.StoreSet.Stores);
}

// Stored name length (terminator included) when Name ends within Limit bytes, else 0.
UINTN NameSizeWithin(const CHAR16* Name, UINT64 Limit) {
  for (UINTN I = 0; (I + 1) * sizeof(CHAR16) <= Limit; ++I) {
    if (Name[I] == 0) return (I + 1) * sizeof(CHAR16);
  }
  return 0;
}

// Free area intact: the last append (if any) is a well-formed record, the
// free pointer stands on erased bytes and so does the next free GUID slot;
// and no scan met a torn link that a record at Free could complete.
bool IsCleanStore(const VarStoreInfo* S) {
  if (S->NeedsRebuild) return false;
  UINTN Begin = reinterpret_cast<UINTN>(S->Begin);
  UINTN End = Begin + S->Size;
  UINTN Free = reinterpret_cast<UINTN>(S->Free);
  if (Free < Begin || Free > End || End - Free < 6) return false;
  if (S->LastRecordSize != 0) {
    if (S->LastRecordSize > Free - Begin) return false;
    if (!IsWellFormed(S->Free - S->LastRecordSize, S)) return false;
  }
  if (smmenv::ReadU32(S->Free) != 0xFFFFFFFF || smmenv::ReadU16(S->Free + 4) != 0xFFFF) return false;
  INT16 Count = static_cast<INT16>(S->GuidCount);
  if (Count < 0) return false;
  UINTN Top = reinterpret_cast<UINTN>(S->GuidTop);
  UINTN SlotOffset = NVAR_GUID_SLOT * static_cast<UINTN>(Count);
  if (Top < Begin || Top - Begin < SlotOffset) return false;
  UINTN Slot = Top - SlotOffset;
  if (End - Slot < 4) return false;
  return smmenv::ReadU32(reinterpret_cast<const void*>(Slot)) == 0xFFFFFFFF;
}

// Whether Store lives on a medium whose programs can tear (the flash main
// store; not a memory store, nor the main store in memory-only mode).
bool CanTear(const ServicesState& D, const VarStoreInfo* Store) {
  return Store != nullptr && Store == D.StoreSet.Main && Store->Ops == &D.FlashOps.Ops;
}

// Clears REC_VALID of the full record Record: one byte, programmed alone.
bool ClearValid(StoreAccessOps* Ops, UINT8* Record) {
  UINT8* FlagsByte = Record + NVAR_OFF_FLAGS;
  UINT8 Cleared = static_cast<UINT8>(*FlagsByte & ~REC_VALID);
  bool Ok = Ops->BeginUpdate(Ops, FlagsByte, 1);
  if (Ok) Ok = Ops->ProgramRange(Ops, FlagsByte, 1, &Cleared);
  Ops->EndUpdate(Ops, FlagsByte, 1);
  return Ok;
}

// A torn program of the one bit leaves it unsettled, and a record whose bit
// reads 1 looks untouched: each boot would read the variable as present or
// gone by chance. On a medium that can tear, a delete marker goes first, so
// that start-up knows the delete was under way (SettleInterruptedDelete). A
// store with no room for the marker, or not clean, gets the bare program.
EFI_STATUS DeleteRecord(ServicesState& D, const VarLocation& S, bool Clean) {
  StoreAccessOps* Ops = S.Store->Ops;
  if (Clean && CanTear(D, S.Store)) {
    EFI_STATUS Status = AppendDeleteMarker(S.Store, S.Record);
    // A marker that failed on the medium leaves the variable as it was.
    if (Status == EFI_DEVICE_ERROR) return Status;
  }
  return ClearValid(Ops, S.Record) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// Where a write goes and what it replaces: step 3 of the store write.
struct WriteTarget {
  VarLocation F;  // readers' location (Record null: none)
  VarLocation S;  // writers' location (Record null: none)
  VarStoreInfo* Store;
  UINT8* Current;  // current value, from S or else F
  UINTN CurrentSize;
  VarAuthInfo Auth;
};

// Where the current data of L lies: the lookup already knows the newest
// record, so the chain is not walked again from the full record.
UINT8* CurrentOf(const VarLocation& L) { return L.Newest ? L.Newest : L.Record; }

EFI_STATUS LocateTarget(ServicesState& D, const CHAR16* Name, const EFI_GUID* Guid, UINT32 Attributes, WriteTarget* T) {
  smmenv::ZeroMem(T, sizeof(*T));
  VarStoreInfo* Selected = (Attributes & EFI_VARIABLE_NON_VOLATILE) ? D.StoreSet.Main : D.StoreSet.Volatile;
  FindVariable(D, Name, Guid, true, &T->F, &T->S);
  if (T->S.Record) {
    if (RuntimeOnly(D) && !(RecFlags(T->S.Record) & REC_RUNTIME)) return EFI_INVALID_PARAMETER;
    // The non-volatile attribute of a variable cannot change.
    if ((Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) && T->S.Store != Selected) return EFI_INVALID_PARAMETER;
    CollectAuthInfo(T->S.Record, T->S.Store, &T->Auth, T->S.Newest);
    if (!DataOf(CurrentOf(T->S), T->S.NameLength, T->S.Store, &T->Current, &T->CurrentSize)) {
      T->Current = nullptr;
      T->CurrentSize = 0;
    }
    T->Store = T->S.Store;
  } else {
    if (T->F.Record) {
      // A variable with only a default can be written, but only non-volatile.
      if ((Attributes & (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS)) == EFI_VARIABLE_BOOTSERVICE_ACCESS)
        return EFI_INVALID_PARAMETER;
      CollectAuthInfo(T->F.Record, T->F.Store, &T->Auth, T->F.Newest);
      if (!DataOf(CurrentOf(T->F), T->F.NameLength, T->F.Store, &T->Current, &T->CurrentSize)) {
        T->Current = nullptr;
        T->CurrentSize = 0;
      }
    }
    T->Store = Selected;
  }
  return T->Store ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

}  // namespace

EFI_STATUS HookedSetVariable(ServicesState& D, CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize,
                             VOID* Data) {
  EFI_STATUS Status = ValidateSetVariable(D, VariableName, VendorGuid, Attributes, DataSize, Data);
  if (EFI_ERROR(Status)) return Status;
  OpenPlatformBracket(D);
  Status = RunSetVariableHooks(D, VariableName, VendorGuid, Attributes, DataSize, Data);
  if (Status == EFI_UNSUPPORTED) Status = WriteVariable(D, VariableName, VendorGuid, Attributes, DataSize, Data);
  RunPostSetVariableHooks(D, VariableName, VendorGuid, Attributes, DataSize, Data, Status);
  ClosePlatformBracket(D);
  return Status;
}

EFI_STATUS ValidateSetVariable(ServicesState& D, const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes,
                               UINTN DataSize, const VOID* Data) {
  if (!VariableName || VariableName[0] == 0 || !VendorGuid) return EFI_INVALID_PARAMETER;
  if (Attributes & ~VARIABLE_ATTRIBUTES_ALLOWED) return EFI_INVALID_PARAMETER;
  if ((Attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) == EFI_VARIABLE_RUNTIME_ACCESS)
    return EFI_INVALID_PARAMETER;
  if (DataSize != 0 && !Data) return EFI_INVALID_PARAMETER;
  if (D.Runtime && Attributes != 0) {
    if (!(Attributes & EFI_VARIABLE_NON_VOLATILE)) return EFI_INVALID_PARAMETER;
    if (!(Attributes & EFI_VARIABLE_RUNTIME_ACCESS) && D.RuntimeCheckOn) return EFI_INVALID_PARAMETER;
  }

  return D.Hooks->CheckRequest(D, VariableName, VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS WriteVariable(ServicesState& D, CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize,
                         VOID* Data) {
  if (DataSize > 0xFFFF) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = ValidateSetVariable(D, VariableName, VendorGuid, Attributes, DataSize, Data);
  if (EFI_ERROR(Status)) return Status;

  // Steps 3 and 4: locate, then make sure the memory image still is the
  // store; a re-synchronised store has moved its records, so look again once.
  WriteTarget T;
  for (int Attempt = 0;; ++Attempt) {
    Status = LocateTarget(D, VariableName, VendorGuid, Attributes, &T);
    if (EFI_ERROR(Status)) return Status;
    Status = VerifyStore(D, T.Store);
    if (EFI_ERROR(Status)) return Status;
    if (Status == EFI_SUCCESS) break;
    if (Attempt == 1) return EFI_DEVICE_ERROR;
  }
  VarStoreInfo* Target = T.Store;

  // An update linked behind chains that run together (or into another
  // record) would change another variable: such a store is rebuilt first.
  CheckUpdateChains(&D.Scratch, Target);
  bool Clean = IsCleanStore(Target);
  if (NameSizeWithin(VariableName, Target->Size) == 0) return EFI_OUT_OF_RESOURCES;

  VOID* WriteData = Data;
  UINTN WriteSize = DataSize;
  Status = VerifyAuthenticatedWrite(D, VariableName, VendorGuid, &Attributes, &WriteData, &WriteSize, T.Current,
                                    T.CurrentSize, &T.Auth);
  if (Status == EFI_ALREADY_STARTED) return EFI_SUCCESS;
  if (EFI_ERROR(Status)) return Status;

  UINTN W = Attributes != 0 ? WriteSize : 0;
  bool Container = IsDefaultsContainer(D, VariableName, VendorGuid);
  bool Append = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  bool Write = (Append || W != 0) && (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS);

  if (!Write) {
    if (!T.S.Record) return EFI_NOT_FOUND;  // a default cannot be deleted
    if (D.Runtime && !(T.S.Store->Flags & STORE_NV)) return EFI_INVALID_PARAMETER;
    if (Container) return EFI_WRITE_PROTECTED;
    if (!T.S.Store->Ops) return EFI_UNSUPPORTED;
    Status = DeleteRecord(D, T.S, Clean);
    if (EFI_ERROR(Status)) return Status;
    if (T.F.Store == T.S.Store) IndexDelete(D, VariableName, VendorGuid, T.S.Store);
    return EFI_SUCCESS;
  }

  // The old value that an appending write puts in front of the new bytes: the
  // current value, also when it comes from a default.
  const VOID* OldData = Append ? T.Current : nullptr;
  UINTN OldSize = Append ? T.CurrentSize : 0;
  // Could any store hold the record the rebuild would write? If not, rebuilding
  // cannot help: refuse before anything is touched.
  if (!RecordCouldFit(Target, VariableName, Attributes, W, OldSize)) return EFI_OUT_OF_RESOURCES;

  if (!T.S.Record) {
    // A container may be created by start-up and trusted callers only once the
    // platform is locked.
    if (Container && D.ReadyToLock && !D.Hooks->IsTrustedRequest(D)) return EFI_WRITE_PROTECTED;
    if (T.F.Record && !Append && W == T.CurrentSize && smmenv::CompareMem(WriteData, T.Current, W) == 0)
      return EFI_SUCCESS;  // keeps coming from its default
    if (Clean) {
      Status = AppendRecord(VariableName, VendorGuid, Attributes, W, WriteData, Target, nullptr, &T.Auth, OldData, OldSize);
      if (Status == EFI_SUCCESS) {
        UINT8* Record = Target->Free - Target->LastRecordSize;
        if (Container) {
          RelocateDefaultsStores(D);
          IndexRebuild(D);
        } else if (!T.F.Record) {
          IndexInsert(D, Record, Target);
        } else if (StorePosition(D, Target) < StorePosition(D, T.F.Store)) {
          // The new record now stands before the default readers met so far.
          IndexUpdate(D, Record, Target);
        }
      }
    }
  } else {
    if (Container) {
      Status = ValidateDefaultsUpdate(D, VariableName, WriteData, W);
      if (EFI_ERROR(Status)) return Status;
    }
    if (Clean) {
      if (!Target->Ops) return EFI_UNSUPPORTED;
      Status = AppendUpdate(T.S.Record, T.S.NameLength, Attributes, W, WriteData, T.S.Newest, &T.Auth, Target, Target->Ops);
      if (Status == EFI_SUCCESS && Container) {
        RelocateDefaultsStores(D);
        IndexRebuild(D);
      }
    }
  }

  if (Clean && Status != EFI_OUT_OF_RESOURCES && !(Status == EFI_DEVICE_ERROR && !IsCleanStore(Target))) return Status;
  return ReclaimAndWrite(D, Target, T.S.Record, VariableName, VendorGuid, Attributes, W, WriteData, &T.Auth, T.Current,
                         T.CurrentSize);
}

void SettleInterruptedDelete(ServicesState& D) {
  VarStoreInfo* Main = D.StoreSet.Main;
  if (!CanTear(D, Main)) return;
  UINT8* Marker = TrailingDeletedRecord(Main);
  if (Marker == nullptr) return;
  // Every earlier record of the marked variable is meant to read deleted: one
  // that reads valid is the delete a cut interrupted, completed now (a whole
  // program settles the bit). The newest one that reads deleted may be the
  // torn program itself; it is programmed again before this load writes
  // anything, since once a record lands behind the marker no later start-up
  // could tell. A boot that only reads writes nothing.
  UINT8* Newest = nullptr;
  bool Completed = false;
  for (UINT8* R = EarlierRecordOf(Main, Marker, nullptr); R != nullptr; R = EarlierRecordOf(Main, Marker, R)) {
    Newest = R;
    Completed = false;
    if (!(RecFlags(R) & REC_VALID)) continue;
    Completed = ClearValid(Main->Ops, R);
    // The image reads the bit back as the medium holds it; marked, the store
    // is rebuilt from what this boot reads (start-up does so next).
    if (!Completed) Main->NeedsRebuild = 1;
  }
  if (Newest != nullptr && !Completed && !(RecFlags(Newest) & REC_VALID)) {
    SettleAtFirstChange(&D.FlashOps, Newest + NVAR_OFF_FLAGS);
  }
}

EFI_STATUS ValidateDefaultsUpdate(ServicesState& D, const CHAR16* ContainerName, const VOID* Value, UINTN Size) {
  VarStoreInfo New;
  smmenv::ZeroMem(&New, sizeof(New));
  New.Begin = static_cast<UINT8*>(const_cast<VOID*>(Value));
  New.Size = Size;
  New.Flags = DEFAULTS_STORE_FLAGS;
  InitStore(&New);

  VarStoreInfo Current;
  if (!D.StoreSet.Main || !OpenDefaultsStore(ContainerName, D.StoreSet.Main, &Current)) return EFI_NOT_FOUND;

  UINT8* NameBuf = ScratchAlloc(&D.Scratch, Size);
  UINT8* NewBuf = ScratchAlloc(&D.Scratch, Size);
  UINT8* CurBuf = ScratchAlloc(&D.Scratch, Size);
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  if (NameBuf && NewBuf && CurBuf) {
    // The blocks are block-sized whatever Size asked for; a name widened from
    // single-byte form, or a current value, may need more than Size bytes.
    UINTN Capacity = ScratchBlockSize(&D.Scratch);
    CHAR16* Name = reinterpret_cast<CHAR16*>(NameBuf);
    EFI_GUID Guid;
    smmenv::ZeroMem(&Guid, sizeof(Guid));
    Name[0] = 0;
    // What the new container may grow or shrink by: one "PlatformLang" change.
    INT64 StoreDelta = static_cast<INT64>(Size) - static_cast<INT64>(Current.Size);
    for (;;) {
      UINTN NameSize = Capacity;
      Status = GetNextInStore(&NameSize, Name, &Guid, &New);
      if (Status == EFI_NOT_FOUND) {
        Status = StoreDelta == 0 ? EFI_SUCCESS : EFI_ACCESS_DENIED;
        break;
      }
      if (EFI_ERROR(Status)) break;

      UINT32 NewAttr = 0;
      UINTN NewSize = Capacity;
      Status = GetFromStore(Name, &Guid, &NewAttr, &NewSize, NewBuf, &New, nullptr);
      if (EFI_ERROR(Status)) {
        if (Status == EFI_NOT_FOUND) Status = EFI_ACCESS_DENIED;
        break;
      }
      Status = ValidateSetVariable(D, Name, &Guid, NewAttr, NewSize, NewBuf);
      bool Protected = Status == EFI_WRITE_PROTECTED;
      if (EFI_ERROR(Status) && !Protected) {
        Status = EFI_ACCESS_DENIED;
        break;
      }
      UINT32 CurAttr = 0;
      UINTN CurSize = Capacity;
      Status = GetFromStore(Name, &Guid, &CurAttr, &CurSize, CurBuf, &Current, nullptr);
      if (EFI_ERROR(Status)) {
        if (Status == EFI_NOT_FOUND) Status = EFI_ACCESS_DENIED;
        break;
      }
      Status = EFI_ACCESS_DENIED;
      if (NewSize != CurSize) {
        INT64 Delta = static_cast<INT64>(NewSize) - static_cast<INT64>(CurSize);
        if (!GuidEqual(Guid, gEfiGlobalVariableGuid) || !smmenv::StrEqual(Name, u"PlatformLang") || StoreDelta != Delta) break;
        StoreDelta = 0;
      }
      if (NewAttr != CurAttr) break;
      if (Protected && (NewSize != CurSize || smmenv::CompareMem(NewBuf, CurBuf, NewSize) != 0)) break;
    }
  }
  if (CurBuf) ScratchFree(&D.Scratch, CurBuf);
  if (NewBuf) ScratchFree(&D.Scratch, NewBuf);
  if (NameBuf) ScratchFree(&D.Scratch, NameBuf);
  return Status;
}

}  // namespace vs
