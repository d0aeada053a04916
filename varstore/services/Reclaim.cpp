// Store reclaim and whole-image commit. On a two-area flash store the commit
// writes the other area and switches only at the very end, so a power loss
// loses at most the pending write; on one area the store is erased in place
// and rewritten variable by variable.
#include "varstore/services/Reclaim.h"

#include "varstore/access/MemoryStore.h"
#include "varstore/access/ScratchPool.h"
#include "varstore/access/StoreStatus.h"
#include "varstore/defaults/Defaults.h"
#include "varstore/defaults/FilteredRebuild.h"
#include "varstore/services/ServicesState.h"
#include "varstore/store/NameIndex.h"
#include "varstore/store/StoreAccessOps.h"

namespace vs {

namespace {

constexpr UINT32 AUTH_KIND_MASK = EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
// A store's free area ends this far below the first unused GUID slot.
constexpr UINTN FREE_GAP = NVAR_HEADER_SIZE;
// Attempt 2 (dropping what is not essential) is allowed for small writes only,
// unless the variable itself is on one of the lists.
constexpr UINTN SECOND_ATTEMPT_GROWTH = 512;
constexpr UINTN SECOND_ATTEMPT_SIZE = 1024;

UINTN AddrOf(const void* P) { return reinterpret_cast<UINTN>(P); }

void Release(ServicesState& D, VarStoreInfo* Image) {
  if (Image->Begin != nullptr) ScratchFree(&D.Scratch, Image->Begin);
  Image->Begin = nullptr;
}

// The record area and GUID slots of Image fit Store's layout, and Image's
// descriptor describes its own area (an image may come from outside SMM).
bool ImageFits(const VarStoreInfo* Store, const VarStoreInfo* Image, UINTN* RecordBytes, UINTN* GuidBytes) {
  UINTN IB = AddrOf(Image->Begin);
  if (Image->Begin == nullptr || Image->Size < NVAR_GUID_SLOT || Image->Size > ~UINTN{0} - IB) return false;
  UINTN First = AddrOf(Image->FirstRecord), Free = AddrOf(Image->Free);
  if (First < IB || Free < First || Free - IB > Image->Size) return false;
  if (AddrOf(Image->GuidTop) != IB + Image->Size - NVAR_GUID_SLOT) return false;
  INT16 Count = static_cast<INT16>(Image->GuidCount);
  if (Count < 0 || static_cast<UINTN>(Count) > NVAR_MAX_GUIDS) return false;
  UINTN Guids = NVAR_GUID_SLOT * static_cast<UINTN>(Count);
  if (Guids > Image->Size - (Free - IB)) return false;

  if (Store->HeaderSize > Store->Size) return false;
  UINTN Room = Store->Size - Store->HeaderSize;
  UINTN Records = Free - First;
  if (Records > Room || Guids > Room - Records) return false;
  *RecordBytes = Records;
  *GuidBytes = Guids;
  return true;
}

UINT32 VisibleCount(const VarStoreInfo* S) {
  UINT32 N = 0;
  for (UINT8* R = FirstVisible(S); R != nullptr; R = NextVisible(R, S)) ++N;
  return N;
}

void AfterContentsMoved(ServicesState& D, VarStoreInfo* Store) {
  D.StoreSet.EnumStoreIndex = 0;
  if (Store == D.StoreSet.Main) RelocateDefaultsStores(D);
  IndexRebuild(D);
}

// CommitImage; *Formatted tells whether the store's contents were given up.
EFI_STATUS Commit(ServicesState& D, VarStoreInfo* Store, VarStoreInfo* Image, bool* Formatted) {
  *Formatted = false;
  if (Store == nullptr || Image == nullptr) return EFI_INVALID_PARAMETER;
  StoreAccessOps* Ops = Store->Ops;
  if (Ops == nullptr) return EFI_UNSUPPORTED;
  UINTN RecordBytes = 0, GuidBytes = 0;
  if (!ImageFits(Store, Image, &RecordBytes, &GuidBytes)) return EFI_BAD_BUFFER_SIZE;

  EFI_STATUS R = Ops->FormatStore(Ops, Store->Begin, Store->Size);
  if (EFI_ERROR(R)) return R;
  *Formatted = true;
  InitStore(Store);

  if (R == EmptiedInPlace) {
    R = CopyStoreFiltered(D, Image, Store, nullptr, nullptr, nullptr);
  } else {
    bool Ok = Ops->BeginUpdate(Ops, Store->Begin, Store->Size) != 0;
    if (Ok) Ok = Ops->ProgramRange(Ops, Store->FirstRecord, RecordBytes, Image->FirstRecord) != 0;
    if (Ok) {
      Store->Free = Store->FirstRecord + RecordBytes;
      Store->GuidCount = Image->GuidCount;
      Ok = Ops->ProgramRange(Ops, Store->GuidTop + NVAR_GUID_SLOT - GuidBytes, GuidBytes,
                             Image->GuidTop + NVAR_GUID_SLOT - GuidBytes) != 0;
    }
    Ops->EndUpdate(Ops, Store->Begin, Store->Size);
    R = Ok ? EFI_SUCCESS : EFI_DEVICE_ERROR;
    if (!Ok) {
      // The old area stays in force on the medium. The image is to hold the
      // new contents whole (not what a failed program left of them), so that
      // VerifyStore's repair copies back only variables that really exist.
      UINT8* Top = Store->GuidTop + NVAR_GUID_SLOT;
      smmenv::SetMem(Store->FirstRecord, static_cast<UINTN>(Top - Store->FirstRecord), 0xFF);
      smmenv::CopyMem(Store->FirstRecord, Image->FirstRecord, RecordBytes);
      smmenv::CopyMem(Top - GuidBytes, Image->GuidTop + NVAR_GUID_SLOT - GuidBytes, GuidBytes);
      Store->Free = Store->FirstRecord + RecordBytes;
      Store->GuidCount = Image->GuidCount;
    }
  }

  EFI_STATUS F = Ops->FinishFormat(Ops, EFI_ERROR(R) ? TRUE : FALSE, Store->Begin);
  if (EFI_ERROR(R)) return R;
  if (EFI_ERROR(F)) {
    Ops->FinishFormat(Ops, TRUE, Store->Begin);
    return F;
  }
  AfterContentsMoved(D, Store);
  return F;
}

}  // namespace

UINTN FullRecordSize(const CHAR16* Name, UINT32 Attributes, UINTN DataSize, UINTN OldDataSize) {
  if (Name == nullptr) return 0;
  UINTN Chars = 0;
  bool Ascii = true;
  for (;; ++Chars) {
    if (Chars > NVAR_MAX_SIZE) return 0;  // no record can hold it
    if (Name[Chars] == 0) break;
    if (Name[Chars] >= 0x100) Ascii = false;
  }
  UINT64 Total = NVAR_HEADER_SIZE + 1 + (Ascii ? Chars + 1 : 2 * (Chars + 1));
  if (Attributes & AUTH_KIND_MASK) Total += EXT_SIZE_FULL_AUTH;
  if (__builtin_add_overflow(Total, DataSize, &Total) || __builtin_add_overflow(Total, OldDataSize, &Total)) return 0;
  return Total;
}

bool RecordCouldFit(const VarStoreInfo* Store, const CHAR16* Name, UINT32 Attributes, UINTN DataSize,
                    UINTN OldDataSize) {
  UINTN Total = FullRecordSize(Name, Attributes, DataSize, OldDataSize);
  if (Total == 0 || Total > NVAR_MAX_SIZE) return false;
  if (Store == nullptr) return true;
  // An otherwise empty store: the record, its GUID slot, the next slot and the gap.
  UINT64 Need = static_cast<UINT64>(Store->HeaderSize) + Total + 2 * NVAR_GUID_SLOT + FREE_GAP;
  return Need <= Store->Size;
}

EFI_STATUS CommitImage(ServicesState& D, VarStoreInfo* Store, VarStoreInfo* Image) {
  bool Formatted = false;
  return Commit(D, Store, Image, &Formatted);
}

EFI_STATUS RebuildStore(ServicesState& D, VarStoreInfo* Store) {
  if (Store == nullptr) return EFI_INVALID_PARAMETER;
  if (Store->Ops == nullptr) return EFI_UNSUPPORTED;
  VarStoreInfo Image{};
  bool Formatted = false;
  EFI_STATUS Result = RebuildStoreFiltered(D, Store, nullptr, nullptr, &Image, nullptr);
  if (!EFI_ERROR(Result)) Result = Commit(D, Store, &Image, &Formatted);
  Release(D, &Image);
  if (EFI_ERROR(Result)) VerifyStore(D, Store);
  return Result;
}

EFI_STATUS ReclaimAndWrite(ServicesState& D, VarStoreInfo* Store, UINT8* S, const CHAR16* Name, const EFI_GUID* Guid,
                           UINT32 Attributes, UINTN DataSize, const VOID* Data, const VarAuthInfo* Auth,
                           const VOID* CurrentData, UINTN CurrentSize) {
  if (Store == nullptr || Name == nullptr || Guid == nullptr) return EFI_INVALID_PARAMETER;
  if (Store->Ops == nullptr) return EFI_UNSUPPORTED;
  bool Appending = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  const VOID* OldData = Appending ? CurrentData : nullptr;
  UINTN OldSize = Appending ? CurrentSize : 0;
  // No rebuild can make room for a record that no store of this shape holds.
  if (!RecordCouldFit(Store, Name, Attributes, DataSize, OldSize)) return EFI_OUT_OF_RESOURCES;

  // The rebuild must leave the old value out; only the memory image changes.
  if (S != nullptr) S[NVAR_OFF_FLAGS] = static_cast<UINT8>(S[NVAR_OFF_FLAGS] & ~REC_VALID);

  VarStoreInfo Image{};
  bool Formatted = false;
  EFI_STATUS Result = EFI_SUCCESS;
  for (int Attempt = 1; Attempt <= 2; ++Attempt) {
    bool Essential = Attempt == 2;
    Result = RebuildStoreFiltered(D, Store, Essential ? ClassTableFilter : nullptr,
                                  Essential ? EssentialClasses : nullptr, &Image,
                                  Essential ? ReclaimPostCopyHooks : nullptr);
    if (EFI_ERROR(Result)) break;

    Result = AppendRecord(Name, Guid, Attributes, DataSize, Data, &Image, nullptr, Auth, OldData, OldSize);
    if (Result == EFI_OUT_OF_RESOURCES) {
      UINTN Growth = DataSize - CurrentSize;  // unsigned: a shrinking value counts as very large
      bool Allowed = Growth < SECOND_ATTEMPT_GROWTH || DataSize < SECOND_ATTEMPT_SIZE ||
                     InNameList(PreserveList, Name, Guid) || InNameList(VendorList, Name, Guid);
      if (Allowed && Attempt == 1) {
        Release(D, &Image);
        continue;
      }
      break;
    }
    // Counted before the commit reuses the store's image; S no longer counts.
    UINT32 Dropped = 0;
    if (Essential && !EFI_ERROR(Result)) {
      UINT32 Before = VisibleCount(Store), Kept = VisibleCount(&Image);
      Dropped = Before + 1 > Kept ? Before + 1 - Kept : 0;  // Image holds the new record too
    }
    if (!EFI_ERROR(Result)) Result = Commit(D, Store, &Image, &Formatted);
    // Losing variables to make room is the design of attempt 2, never silent;
    // reported also at runtime, as the loss is the platform's to know.
    if (!EFI_ERROR(Result) && Dropped != 0) {
      smmenv::ReportStatus(D.Env, smmenv::STATUS_ERROR_MAJOR, smmenv::STATUS_RECLAIM_DROPPED, Dropped);
    }
    break;
  }
  Release(D, &Image);
  if (!EFI_ERROR(Result)) return Result;

  if (S != nullptr && !Formatted) S[NVAR_OFF_FLAGS] = static_cast<UINT8>(S[NVAR_OFF_FLAGS] | REC_VALID);
  VerifyStore(D, Store);
  return Result;
}

EFI_STATUS VerifyStore(ServicesState& D, VarStoreInfo* Store) {
  if (Store == nullptr || Store->Ops == nullptr) return EFI_UNSUPPORTED;
  StoreAccessOps* Ops = Store->Ops;
  EFI_STATUS K = Ops->CheckStore(Ops, Store->Begin);
  if (!EFI_ERROR(K)) return EFI_SUCCESS;
  bool MediaChanged = K == EFI_MEDIA_CHANGED;

  VarStoreInfo Copy{};
  EFI_STATUS Status = CreateMemoryStore(D, &Copy, Store->Size, Store->HeaderSize, Store->Flags);
  if (EFI_ERROR(Status)) return Status;
  smmenv::CopyMem(Copy.Begin, Store->Begin, Store->Size);
  InitStore(&Copy);
  ScanStore(&Copy);

  UINT32 OldHeaderSize = Store->HeaderSize;
  EFI_STATUS L = Ops->LoadStore(Ops, Store->Begin, Store->Size, FALSE, &Store->HeaderSize);
  if (EFI_ERROR(L)) {
    // The reload may have stopped half-way; readers keep the image they had.
    smmenv::CopyMem(Store->Begin, Copy.Begin, Store->Size);
    Store->HeaderSize = OldHeaderSize;
    InitStore(Store);
    ScanStore(Store);
    Release(D, &Copy);
    return L;
  }
  // A switch to another writer's image is final once LoadStore returns (it
  // retires the area left behind); the variables carried over below are lost
  // to a reset before they are written, as they are to one before this call.
  bool Selective = MediaChanged && L != StoreFormatted;
  InitStore(Store);
  ScanStore(Store);

  Status = CopyStoreFiltered(D, &Copy, Store, Selective ? ClassTableFilter : nullptr,
                             Selective ? PreservedClasses : nullptr, Selective ? ResetPostCopyHooks : nullptr);
  if (EFI_ERROR(Status)) Status = CommitImage(D, Store, &Copy);
  Release(D, &Copy);
  if (EFI_ERROR(Status)) return Status;
  AfterContentsMoved(D, Store);
  return Selective ? STORE_SWITCHED : STORE_RESYNCED;
}

}  // namespace vs
