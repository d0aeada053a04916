// QueryVariableInfo. No running counters are kept: every call measures the
// compacted store a reclaim would write, from one walk of the store, without
// writing that image. The walk lays the records out as the copy into a fresh
// image would: one record per variable, at the first visible record of its
// name and GUID, with the newest data of that record; a variable whose data
// is empty is copied again at each further record of the same name, as the
// copy cannot tell an empty copy from none.
#include "varstore/services/QueryInfo.h"

#include "varstore/access/ScratchPool.h"
#include "varstore/defaults/FilteredRebuild.h"
#include "varstore/services/ServicesState.h"
#include "varstore/services/SetVariable.h"
#include "varstore/store/Append.h"
#include "varstore/store/NameIndex.h"

namespace vs {

namespace {
constexpr UINT64 MAX_VARIABLE_RECORD = 0xFFFF;
// A record header and an inline GUID.
constexpr UINT64 RECORD_OVERHEAD = NVAR_HEADER_SIZE + NVAR_GUID_SLOT;
constexpr UINT32 AUTH_KIND = EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

// Free pointer and GUID table of a compacted image, both from its Begin.
struct Compacted {
  UINT64 Size;
  UINT64 Free;
  UINT64 GuidCount;
};

// The stored name of a full record.
struct StoredName {
  const UINT8* Base;
  UINTN Chars;  // terminator excluded
  bool Ascii;
};

CHAR16 CharAt(const StoredName& N, UINTN I) {
  return N.Ascii ? static_cast<CHAR16>(N.Base[I]) : static_cast<CHAR16>(smmenv::ReadU16(N.Base + 2 * I));
}

// The record's name, GUID and stored name length when enumeration would
// return it: a name terminated inside the record and not empty, and a usable
// GUID.
bool Enumerable(const UINT8* R, const VarStoreInfo* S, StoredName* Name, EFI_GUID* Guid, UINTN* Length) {
  UINTN Len = StoredNameLength(R, S);
  UINT8 Flags = RecFlags(R);
  Name->Ascii = (Flags & REC_ASCII_NAME) != 0;
  if (!Len || Len <= (Name->Ascii ? 1u : 2u) || !RecordGuid(R, S, Guid)) return false;
  Name->Base = R + ((Flags & REC_GUID_INLINE) ? NVAR_OFF_NAME_INLINE : NVAR_OFF_NAME_INDEX);
  Name->Chars = Name->Ascii ? Len - 1 : Len / 2 - 1;
  *Length = Len;
  return true;
}

// The same hash as the name index's: ASCII and UCS-2 spellings agree.
UINT32 HashOf(const StoredName& N, const EFI_GUID& G) { return IndexHashOfStored(N.Base, N.Chars, N.Ascii, &G); }

bool SameKey(const StoredName& A, const EFI_GUID& GA, const StoredName& B, const EFI_GUID& GB) {
  if (A.Chars != B.Chars || smmenv::CompareMem(&GA, &GB, sizeof(EFI_GUID)) != 0) return false;
  for (UINTN I = 0; I < A.Chars; ++I) {
    if (CharAt(A, I) != CharAt(B, I)) return false;
  }
  return true;
}

// Scratch layout: the compacted image's GUID table, then a table of the
// variables met so far (hash, offset of their first record + 1; 0: empty).
struct Seen {
  UINT32 Hash;
  UINT32 FirstPlusOne;
};

struct Walk {
  EFI_GUID* Guids;  // NVAR_MAX_GUIDS entries
  Seen* Table;
  UINT64 TableSize;
  UINT64 TableUsed;
  UINT64 LastGuid;  // slot the previous record's GUID took: records tend to share GUIDs
};

// Slot of Guid in the compacted image's table, or C->GuidCount.
UINT64 FindGuid(Walk* W, const Compacted* C, const EFI_GUID& Guid) {
  if (W->LastGuid < C->GuidCount && smmenv::CompareMem(&W->Guids[W->LastGuid], &Guid, sizeof(EFI_GUID)) == 0)
    return W->LastGuid;
  for (UINT64 I = 0; I < C->GuidCount; ++I) {
    if (smmenv::CompareMem(&W->Guids[I], &Guid, sizeof(EFI_GUID)) == 0) return W->LastGuid = I;
  }
  return C->GuidCount;
}

// Appends the record that copying (Name, Guid) from First writes, as the
// append does it; EFI_OUT_OF_RESOURCES where the append would fail.
EFI_STATUS Place(Compacted* C, Walk* W, const UINT8* First, const StoredName& Name, const EFI_GUID& Guid,
                 UINT32 Attributes, UINTN DataSize) {
  if (C->Free > C->Size) return EFI_OUT_OF_RESOURCES;
  UINT64 Avail = C->Size - C->Free;
  UINT64 Reserve = NVAR_GUID_SLOT * (C->GuidCount + 1) + APPEND_FREE_GAP;
  if (Avail < Reserve) return EFI_OUT_OF_RESOURCES;
  UINT64 Room = Avail - Reserve;

  // A source record's inline GUID stays inline; an indexed one takes the
  // image's slot for it, a new slot, or goes inline once all are taken.
  const bool SourceInline = (RecFlags(First) & REC_GUID_INLINE) != 0;
  UINT64 Index = SourceInline ? C->GuidCount : FindGuid(W, C, Guid);
  bool Inline = SourceInline || (Index == C->GuidCount && C->GuidCount >= NVAR_MAX_GUIDS);
  bool NewSlot = !Inline && Index == C->GuidCount;
  bool Narrow = true;
  if (!Name.Ascii) {
    for (UINTN I = 0; I < Name.Chars && Narrow; ++I) Narrow = CharAt(Name, I) < 0x100;
  }
  UINT64 NameLength = Narrow ? Name.Chars + 1 : 2 * (Name.Chars + 1);
  UINT64 Total = NVAR_HEADER_SIZE + (Inline ? NVAR_GUID_SLOT : 1) + NameLength +
                 ((Attributes & AUTH_KIND) ? EXT_SIZE_FULL_AUTH : 0) + DataSize;
  if (Total > NVAR_MAX_SIZE || Total + (NewSlot ? NVAR_GUID_SLOT : 0) > Room) return EFI_OUT_OF_RESOURCES;
  C->Free += Total;
  if (NewSlot) {
    W->LastGuid = C->GuidCount;
    smmenv::CopyMem(&W->Guids[C->GuidCount++], &Guid, sizeof(EFI_GUID));
  }
  return EFI_SUCCESS;
}

// EFI_UNSUPPORTED: the walk cannot keep track of this store (its table is
// full, or offsets do not fit); measure on an image instead.
EFI_STATUS MeasureByWalk(VarStoreInfo* Store, Walk* W, Compacted* C) {
  const UINTN Begin = reinterpret_cast<UINTN>(Store->Begin);
  if (Store->Size >= 0xFFFFFFFFull) return EFI_UNSUPPORTED;
  for (UINT8* R = FirstVisible(Store); R; R = NextVisible(R, Store)) {
    StoredName Name;
    EFI_GUID Guid;
    UINTN Length;
    if (!Enumerable(R, Store, &Name, &Guid, &Length)) continue;
    // The name goes through a buffer of the store's size, widened.
    if (Name.Ascii && 2 * (Name.Chars + 1) > Store->Size) return EFI_BUFFER_TOO_SMALL;

    const UINT32 H = HashOf(Name, Guid);
    UINT64 I = (static_cast<UINT64>(H) * W->TableSize) >> 32;
    const UINT8* First = nullptr;
    UINTN FirstLength = 0;
    for (;;) {
      Seen& E = W->Table[I];
      if (E.FirstPlusOne == 0) break;
      if (E.Hash == H) {
        const UINT8* F = Store->Begin + (E.FirstPlusOne - 1);
        StoredName FName;
        EFI_GUID FGuid;
        if (Enumerable(F, Store, &FName, &FGuid, &FirstLength) && SameKey(Name, Guid, FName, FGuid)) {
          First = F;
          break;
        }
      }
      if (++I == W->TableSize) I = 0;
    }
    if (!First) {
      if (W->TableUsed + 1 >= W->TableSize) return EFI_UNSUPPORTED;  // one slot stays empty
      W->Table[I].Hash = H;
      W->Table[I].FirstPlusOne = static_cast<UINT32>(reinterpret_cast<UINTN>(R) - Begin + 1);
      ++W->TableUsed;
      First = R;
      FirstLength = Length;
    }

    UINT32 Attributes = 0;
    UINT8* Data = nullptr;
    UINTN DataSize = 0;
    if (EFI_ERROR(AttributesOf(First, Store, &Attributes))) return EFI_INVALID_PARAMETER;
    if (!DataOf(const_cast<UINT8*>(First), FirstLength, Store, &Data, &DataSize)) return EFI_ABORTED;
    // A copy with data is found by the next record of the name; an empty one is not.
    if (First != R && DataSize != 0) continue;
    EFI_STATUS Status = Place(C, W, First, Name, Guid, Attributes, DataSize);
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS MeasureByImage(ServicesState& D, VarStoreInfo* Store, Compacted* C) {
  VarStoreInfo Image;
  smmenv::ZeroMem(&Image, sizeof(Image));
  EFI_STATUS Status = RebuildStoreFiltered(D, Store, nullptr, nullptr, &Image, nullptr);
  if (EFI_ERROR(Status)) {
    if (Image.Begin) ScratchFree(&D.Scratch, Image.Begin);
    return Status;
  }
  C->Size = Image.Size;
  C->Free = static_cast<UINT64>(reinterpret_cast<UINTN>(Image.Free) - reinterpret_cast<UINTN>(Image.Begin));
  C->GuidCount = Image.GuidCount;
  ScratchFree(&D.Scratch, Image.Begin);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS MeasureCompacted(ServicesState& D, VarStoreInfo* Store, UINT64* Free, UINT64* GuidCount) {
  if (!Store || !Free || !GuidCount) return EFI_INVALID_PARAMETER;
  if (Store->HeaderSize > Store->Size) return EFI_VOLUME_CORRUPTED;
  Compacted C = {Store->Size, Store->HeaderSize, 0};
  // The image would take a block of the store's size: without one, no figures.
  UINT8* Block = ScratchAlloc(&D.Scratch, Store->Size);
  if (!Block) return EFI_OUT_OF_RESOURCES;
  UINTN BlockSize = ScratchBlockSize(&D.Scratch);
  EFI_STATUS Status = EFI_UNSUPPORTED;
  const UINTN GuidBytes = NVAR_MAX_GUIDS * sizeof(EFI_GUID);
  if (BlockSize > GuidBytes + 2 * sizeof(Seen)) {
    Walk W;
    W.Guids = reinterpret_cast<EFI_GUID*>(Block);
    W.Table = reinterpret_cast<Seen*>(Block + GuidBytes);
    W.TableSize = (BlockSize - GuidBytes) / sizeof(Seen);
    // No more visible records than the used bytes hold: a table twice that
    // never fills, and only that much is cleared.
    const UINTN First = reinterpret_cast<UINTN>(Store->FirstRecord), Top = reinterpret_cast<UINTN>(Store->Free);
    const UINT64 Used = Top > First ? Top - First : 0;
    const UINT64 Enough = 2 * (Used / NVAR_MIN_SIZE) + 2;
    if (W.TableSize > Enough) W.TableSize = Enough;
    if (W.TableSize > 0xFFFFFFFFull) W.TableSize = 0xFFFFFFFFull;
    W.TableUsed = 0;
    W.LastGuid = 0;
    smmenv::ZeroMem(W.Table, static_cast<UINTN>(W.TableSize * sizeof(Seen)));
    Status = MeasureByWalk(Store, &W, &C);
  }
  ScratchFree(&D.Scratch, Block);
  if (Status == EFI_UNSUPPORTED) {
    C = {Store->Size, Store->HeaderSize, 0};
    Status = MeasureByImage(D, Store, &C);
  }
  if (EFI_ERROR(Status)) return Status;
  *Free = C.Free;
  *GuidCount = C.GuidCount;
  return EFI_SUCCESS;
}

EFI_STATUS QueryVariableInfo(ServicesState& D, UINT32 Attributes, UINT64* MaximumVariableStorageSize,
                             UINT64* RemainingVariableStorageSize, UINT64* MaximumVariableSize) {
  if (Attributes == 0 || (Attributes & ~VARIABLE_ATTRIBUTES_ALLOWED) || Attributes == EFI_VARIABLE_NON_VOLATILE ||
      (Attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) == EFI_VARIABLE_RUNTIME_ACCESS)
    return EFI_INVALID_PARAMETER;
  if (!MaximumVariableStorageSize || !RemainingVariableStorageSize || !MaximumVariableSize) return EFI_INVALID_PARAMETER;

  VarStoreInfo* Store = (Attributes & EFI_VARIABLE_NON_VOLATILE) ? D.StoreSet.Main : D.StoreSet.Volatile;
  if (!Store) return EFI_INVALID_PARAMETER;

  UINT64 Free = 0, GuidCount = 0;
  EFI_STATUS Status = MeasureCompacted(D, Store, &Free, &GuidCount);
  if (EFI_ERROR(Status)) return Status;
  // The gap between the last record and the GUID table, less one slot held
  // back for a new GUID.
  UINT64 Used = Free + NVAR_GUID_SLOT * (GuidCount + 1);
  UINT64 Remaining = Store->Size > Used ? Store->Size - Used : 0;

  UINT64 Largest = Remaining < MAX_VARIABLE_RECORD ? Remaining : MAX_VARIABLE_RECORD;
  *MaximumVariableStorageSize = Store->Size;
  *RemainingVariableStorageSize = Remaining;
  *MaximumVariableSize = Largest > RECORD_OVERHEAD ? Largest - RECORD_OVERHEAD : 0;
  return EFI_SUCCESS;
}

}  // namespace vs
