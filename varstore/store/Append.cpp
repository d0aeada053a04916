// Appending records. A record is assembled in the store's memory image at Free
// and pushed through the store's operations so that its signature, which makes
// it count, lands last; an update becomes current only when its predecessor's
// link is programmed after it. Nothing is ever programmed over bytes that are
// not blank: flash would AND the values into something nobody wrote.
#include "varstore/store/Append.h"

#include "varstore/store/StoreAccessOps.h"

namespace vs {

namespace {

constexpr UINT8 NVAR_SIGNATURE_BYTES[4] = {'N', 'V', 'A', 'R'};
constexpr UINT32 AUTH_KIND_MASK = EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr UINTN FREE_GAP = APPEND_FREE_GAP;
constexpr UINTN MAX_NAME_CHARS = NVAR_MAX_SIZE;  // a longer name can never fit in a record

UINTN AddrOf(const void* P) { return reinterpret_cast<UINTN>(P); }

bool IsBlank(const UINT8* P, UINTN Size) {
  for (UINTN I = 0; I < Size; ++I) {
    if (P[I] != 0xFF) return false;
  }
  return true;
}

// Bytes a record may take at Free when the GUID table keeps GuidCount slots
// plus the gap below the next one; false when the descriptor is inconsistent
// (Free outside the area, GuidTop not at its end, a GuidCount that cannot be)
// or the table leaves no room. Written so that no step can wrap.
bool RoomAtFree(const VarStoreInfo* S, UINTN* Room) {
  UINTN Begin = AddrOf(S->Begin);
  if (S->Begin == nullptr || S->Size < NVAR_GUID_SLOT || S->Size > ~UINTN{0} - Begin) return false;
  if (AddrOf(S->GuidTop) != Begin + S->Size - NVAR_GUID_SLOT) return false;
  INT16 Count = static_cast<INT16>(S->GuidCount);
  if (Count < 0 || static_cast<UINTN>(Count) > NVAR_MAX_GUIDS) return false;
  UINTN Free = AddrOf(S->Free);
  if (Free < Begin || Free - Begin > S->Size) return false;
  UINTN Avail = S->Size - (Free - Begin);
  UINTN Reserve = NVAR_GUID_SLOT * (static_cast<UINTN>(Count) + 1) + FREE_GAP;
  if (Avail < Reserve) return false;
  *Room = Avail - Reserve;
  return true;
}

// Characters of a name, bounded; false when no terminator lies within reach.
bool NameChars(const CHAR16* Name, UINTN* Chars, bool* Ascii) {
  bool AllNarrow = true;
  for (UINTN I = 0; I <= MAX_NAME_CHARS; ++I) {
    if (Name[I] == 0) {
      *Chars = I;
      *Ascii = AllNarrow;
      return true;
    }
    if (Name[I] >= 0x100) AllNarrow = false;
  }
  return false;
}

bool Add(UINT64 A, UINT64 B, UINT64* Sum) { return !__builtin_add_overflow(A, B, Sum); }

// The extension of the well-formed record R whose data starts at DataOffset:
// its start and size, or false when the record carries none (flag clear, or an
// ExtSize below 2 or reaching back over the data offset).
bool Extension(const UINT8* R, UINTN DataOffset, const UINT8** Ext, UINTN* ExtSize) {
  if ((RecFlags(R) & REC_EXTENDED) == 0) return false;
  UINTN Size = RecSize(R);
  if (DataOffset + 2 > Size) return false;
  UINTN Length = smmenv::ReadU16(R + Size - 2);
  if (Length < 2 || Length > Size - DataOffset) return false;
  *Ext = R + Size - Length;
  *ExtSize = Length;
  return true;
}

UINTN NameOffset(const UINT8* R) { return (RecFlags(R) & REC_GUID_INLINE) ? NVAR_OFF_NAME_INLINE : NVAR_OFF_NAME_INDEX; }

// Data offset of a well-formed record, or 0 when a full record's name is unterminated.
UINTN DataOffsetOf(const UINT8* R, const VarStoreInfo* Store) {
  if (RecFlags(R) & REC_DATA_ONLY) return NVAR_OFF_DATA_ONLY;
  UINTN NameLength = StoredNameLength(R, Store);
  return NameLength == 0 ? 0 : NameOffset(R) + NameLength;
}

void WriteHeader(UINT8* P, UINT16 Size, UINT8 Flags) {
  smmenv::WriteU32(P + NVAR_OFF_SIGNATURE, NVAR_UNWRITTEN_SIGNATURE);
  smmenv::WriteU16(P + NVAR_OFF_SIZE, Size);
  smmenv::WriteU24(P + NVAR_OFF_NEXT, NVAR_NO_NEXT);
  P[NVAR_OFF_FLAGS] = Flags;
}

// Closes the append's bracket over the whole store and settles the
// descriptor: on success the record is the store's last; otherwise what the
// failed programs left (from P up to End) is recovered. EndUpdate only closes
// the bracket: what reached the medium is judged by the program results (Ok).
EFI_STATUS FinishAppend(VarStoreInfo* Store, StoreAccessOps* Ops, bool Ok, UINT8* P, UINTN Total, UINT8* End,
                        UINT8* Reference) {
  (void)Ops->EndUpdate(Ops, Store->Begin, Store->Size);
  if (Ok) {
    Store->Free = P + Total;
    Store->LastRecordSize = static_cast<UINT16>(Total);
    return EFI_SUCCESS;
  }
  RecoverAfterFailedAppend(Store, End, Total, Reference);
  return EFI_DEVICE_ERROR;
}

}  // namespace

EFI_STATUS AppendRecord(const CHAR16* Name, const EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize, const VOID* Data,
                        VarStoreInfo* Store, const UINT8* Replaced, const VarAuthInfo* Auth, const VOID* OldData,
                        UINTN OldDataSize) {
  if (Store == nullptr || Store->Ops == nullptr) return EFI_UNSUPPORTED;
  if (Name == nullptr || Guid == nullptr || (DataSize != 0 && Data == nullptr) ||
      (OldDataSize != 0 && OldData == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  StoreAccessOps* Ops = Store->Ops;

  UINT8 Flags = REC_VALID;
  if (Attributes & EFI_VARIABLE_RUNTIME_ACCESS) Flags |= REC_RUNTIME;
  if (Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) Flags |= REC_HW_ERROR;
  UINTN ExtSize = 0;
  if (Attributes & AUTH_KIND_MASK) {
    Flags |= REC_AUTHENTICATED | REC_EXTENDED;
    ExtSize = EXT_SIZE_FULL_AUTH;
  }

  UINTN Room = 0;
  if (!RoomAtFree(Store, &Room)) return EFI_OUT_OF_RESOURCES;

  UINTN Count = static_cast<UINTN>(static_cast<INT16>(Store->GuidCount));
  UINTN Index = Count;
  for (UINTN I = 0; I < Count; ++I) {
    if (smmenv::CompareMem(Store->GuidTop - NVAR_GUID_SLOT * I, Guid, NVAR_GUID_SLOT) == 0) {
      Index = I;
      break;
    }
  }
  bool Inline = (Replaced != nullptr && (RecFlags(Replaced) & REC_GUID_INLINE)) || (Index == Count && Count >= NVAR_MAX_GUIDS);
  if (Inline) Flags |= REC_GUID_INLINE;
  bool NewSlot = !Inline && Index == Count;

  UINTN Chars = 0;
  bool Ascii = false;
  if (!NameChars(Name, &Chars, &Ascii)) return EFI_OUT_OF_RESOURCES;
  if (Ascii) Flags |= REC_ASCII_NAME;
  UINTN NameLength = Ascii ? Chars + 1 : 2 * (Chars + 1);

  UINT64 Total = NVAR_HEADER_SIZE + (Inline ? NVAR_GUID_SLOT : 1) + NameLength + ExtSize;
  if (!Add(Total, OldDataSize, &Total) || !Add(Total, DataSize, &Total)) return EFI_OUT_OF_RESOURCES;
  // Size is a 16-bit field: a larger record would be stored truncated.
  if (Total > NVAR_MAX_SIZE) return EFI_OUT_OF_RESOURCES;
  if (Total + (NewSlot ? NVAR_GUID_SLOT : 0) > Room) return EFI_OUT_OF_RESOURCES;

  UINT8* P = Store->Free;
  UINT8* Slot = Store->GuidTop - NVAR_GUID_SLOT * Count;
  // A slot left behind by an interrupted append may already hold this GUID;
  // any other contents there, or in the record's place, need a rebuild.
  bool SlotHasGuid = NewSlot && smmenv::CompareMem(Slot, Guid, NVAR_GUID_SLOT) == 0;
  if (!IsBlank(P, Total) || (NewSlot && !SlotHasGuid && !IsBlank(Slot, NVAR_GUID_SLOT))) return EFI_OUT_OF_RESOURCES;

  UINTN Size = Store->Size;
  UINT8* End = P;
  bool Ok = Ops->BeginUpdate(Ops, Store->Begin, Size);
  if (Ok) {
    WriteHeader(P, static_cast<UINT16>(Total), Flags);
    UINT8* Q = P + NVAR_HEADER_SIZE;
    if (Inline) {
      smmenv::CopyMem(Q, Guid, NVAR_GUID_SLOT);
      Q += NVAR_GUID_SLOT;
    } else {
      if (NewSlot) {
        Ok = SlotHasGuid || Ops->ProgramRange(Ops, Slot, NVAR_GUID_SLOT, reinterpret_cast<const UINT8*>(Guid));
        // Taken even when the write failed: a half-programmed slot is never handed out again.
        Store->GuidCount = static_cast<UINT16>(Count + 1);
      }
      if (Ok) *Q++ = static_cast<UINT8>(Index);
    }
    if (!Ok) {
      smmenv::SetMem(P, NVAR_HEADER_SIZE, 0xFF);
    } else {
      for (UINTN I = 0; I < Chars; ++I) {
        if (Ascii) {
          *Q++ = static_cast<UINT8>(Name[I]);
        } else {
          smmenv::WriteU16(Q, Name[I]);
          Q += 2;
        }
      }
      if (Ascii) {
        *Q++ = 0;
      } else {
        smmenv::WriteU16(Q, 0);
        Q += 2;
      }
      smmenv::CopyMem(Q, OldData, OldDataSize);
      Q += OldDataSize;
      smmenv::CopyMem(Q, Data, DataSize);
      Q += DataSize;
      if (ExtSize != 0) {
        *Q++ = static_cast<UINT8>(Attributes & AUTH_KIND_MASK);
        smmenv::WriteU64(Q, Auth != nullptr ? Auth->AuthStamp : 0);
        Q += AUTH_STAMP_SIZE;
        if (Auth != nullptr) {
          smmenv::CopyMem(Q, Auth->KeyDigest, KEY_DIGEST_SIZE);
        } else {
          smmenv::ZeroMem(Q, KEY_DIGEST_SIZE);
        }
        Q += KEY_DIGEST_SIZE;
        smmenv::WriteU16(Q, EXT_SIZE_FULL_AUTH);
        Q += 2;
      }
      End = P + Total;
      Ok = Ops->ProgramRange(Ops, P, Total, P) && Ops->ProgramRange(Ops, P, 4, NVAR_SIGNATURE_BYTES);
    }
  }
  return FinishAppend(Store, Ops, Ok, P, Total, End, P);
}

EFI_STATUS AppendDeleteMarker(VarStoreInfo* Store, const UINT8* Full) {
  if (Store == nullptr || Store->Ops == nullptr) return EFI_UNSUPPORTED;
  if (Full == nullptr || !IsWellFormed(Full, Store) || (RecFlags(Full) & REC_DATA_ONLY)) return EFI_INVALID_PARAMETER;
  StoreAccessOps* Ops = Store->Ops;
  UINTN NameLength = StoredNameLength(Full, Store);
  if (NameLength == 0) return EFI_INVALID_PARAMETER;
  // The GUID field and the name, byte for byte: an index names a slot already
  // in use, so the marker takes no slot, and a reader matches it exactly as it
  // matches the record it marks.
  UINT8 Flags = static_cast<UINT8>(RecFlags(Full) & (REC_ASCII_NAME | REC_GUID_INLINE));
  UINTN Body = NameOffset(Full) - NVAR_HEADER_SIZE + NameLength;
  UINTN Total = NVAR_HEADER_SIZE + Body;
  UINTN Room = 0;
  if (Total > NVAR_MAX_SIZE || !RoomAtFree(Store, &Room) || Total > Room) return EFI_OUT_OF_RESOURCES;
  UINT8* P = Store->Free;
  if (!IsBlank(P, Total)) return EFI_OUT_OF_RESOURCES;

  UINT8* End = P;
  bool Ok = Ops->BeginUpdate(Ops, Store->Begin, Store->Size);
  if (Ok) {
    WriteHeader(P, static_cast<UINT16>(Total), Flags);
    smmenv::CopyMem(P + NVAR_HEADER_SIZE, Full + NVAR_HEADER_SIZE, Body);
    End = P + Total;
    Ok = Ops->ProgramRange(Ops, P, Total, P) && Ops->ProgramRange(Ops, P, 4, NVAR_SIGNATURE_BYTES);
  }
  return FinishAppend(Store, Ops, Ok, P, Total, End, P);
}

EFI_STATUS AppendUpdate(UINT8* Full, UINTN NameLength, UINT32 Attributes, UINTN DataSize, const VOID* Data,
                        UINT8* NewestRecord, const VarAuthInfo* Auth, VarStoreInfo* Store, StoreAccessOps* Ops) {
  if (Store == nullptr || Full == nullptr || (DataSize != 0 && Data == nullptr)) return EFI_INVALID_PARAMETER;
  if (Ops == nullptr) Ops = Store->Ops;
  if (Ops == nullptr) return EFI_UNSUPPORTED;

  UINT8 FullFlags = RecFlags(Full);
  bool Authenticated = (Attributes & AUTH_KIND_MASK) != 0;
  if (((FullFlags & REC_RUNTIME) != 0) != ((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0) ||
      ((Store->Flags & STORE_NV) != 0) != ((Attributes & EFI_VARIABLE_NON_VOLATILE) != 0) ||
      ((FullFlags & REC_HW_ERROR) != 0) != ((Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0) ||
      ((FullFlags & REC_AUTHENTICATED) != 0) != Authenticated) {
    return EFI_INVALID_PARAMETER;
  }

  // Link from the record that really is newest, whatever the caller saw.
  UINT8* Last = Newest(NewestRecord != nullptr ? NewestRecord : Full, Store);
  UINT8* Current = nullptr;
  UINTN CurrentSize = 0;
  if (Last == nullptr || !DataOf(Last, NameLength, Store, &Current, &CurrentSize)) return EFI_ABORTED;

  bool Appending = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  if (!Appending && DataSize == CurrentSize && smmenv::CompareMem(Data, Current, DataSize) == 0) return EFI_SUCCESS;

  UINT8 Flags = REC_VALID | REC_DATA_ONLY;
  UINTN ExtSize = 0;
  if (Authenticated) {
    Flags |= REC_AUTHENTICATED | REC_EXTENDED;
    ExtSize = EXT_SIZE_UPDATE_AUTH;
  }
  UINT64 Total = NVAR_HEADER_SIZE + ExtSize;
  if (!Add(Total, DataSize, &Total) || (Appending && !Add(Total, CurrentSize, &Total))) return EFI_OUT_OF_RESOURCES;
  if (Total > NVAR_MAX_SIZE) return EFI_OUT_OF_RESOURCES;
  UINTN Room = 0;
  if (!RoomAtFree(Store, &Room) || Total > Room) return EFI_OUT_OF_RESOURCES;

  UINT8* P = Store->Free;
  // A link that is not blank was torn by an earlier interrupted update; a new
  // one programmed over it would point nowhere. Such a store is rebuilt.
  if (RecNext(Last) != NVAR_NO_NEXT) return EFI_OUT_OF_RESOURCES;
  // A distance of 0xFFFFFF would read back as "no newer version".
  if (AddrOf(P) <= AddrOf(Last) || AddrOf(P) - AddrOf(Last) >= NVAR_NO_NEXT) return EFI_OUT_OF_RESOURCES;
  if (!IsBlank(P, Total)) return EFI_OUT_OF_RESOURCES;

  UINT64 Stamp = 0;
  if (Authenticated) {
    if (Auth != nullptr) {
      Stamp = Auth->AuthStamp;
    } else {
      VarAuthInfo Kept{};
      CollectAuthInfo(Full, Store, &Kept, Last);
      Stamp = Kept.AuthStamp;
    }
  }

  UINT8* End = P;
  UINT8* Reference = Full;
  bool Ok = Ops->BeginUpdate(Ops, Store->Begin, Store->Size);
  if (Ok) {
    WriteHeader(P, static_cast<UINT16>(Total), Flags);
    UINT8* Q = P + NVAR_HEADER_SIZE;
    if (Appending) {
      smmenv::CopyMem(Q, Current, CurrentSize);
      Q += CurrentSize;
    }
    smmenv::CopyMem(Q, Data, DataSize);
    Q += DataSize;
    if (Authenticated) {
      *Q++ = 0;
      smmenv::WriteU64(Q, Stamp);
      Q += AUTH_STAMP_SIZE;
      smmenv::WriteU16(Q, EXT_SIZE_UPDATE_AUTH);
    }
    End = P + Total;
    Ok = Ops->ProgramRange(Ops, P, Total, P) && Ops->ProgramRange(Ops, P, 4, NVAR_SIGNATURE_BYTES);
    if (Ok) {
      UINT8 Link[3];
      smmenv::WriteU24(Link, static_cast<UINT32>(AddrOf(P) - AddrOf(Last)));
      Reference = Last;
      Ok = Ops->ProgramRange(Ops, Last + NVAR_OFF_NEXT, sizeof(Link), Link);
    }
  }
  return FinishAppend(Store, Ops, Ok, P, Total, End, Reference);
}

void CollectAuthInfo(UINT8* Record, const VarStoreInfo* Store, VarAuthInfo* Info, UINT8* NewestRecord) {
  if (Store == nullptr || Info == nullptr) return;
  if (Store->Flags & STORE_NV) Info->AuthFlags |= 1;
  if (Record == nullptr || !IsWellFormed(Record, Store)) return;
  if ((RecFlags(Record) & (REC_AUTHENTICATED | REC_EXTENDED)) == 0) return;

  const UINT8* Ext = nullptr;
  UINTN ExtSize = 0;
  UINTN DataOffset = DataOffsetOf(Record, Store);
  if (DataOffset != 0 && Extension(Record, DataOffset, &Ext, &ExtSize)) {
    if (ExtSize >= 3) Info->AuthFlags |= Ext[0] & AUTH_KIND_MASK;
    if (ExtSize >= 1 + AUTH_STAMP_SIZE + KEY_DIGEST_SIZE + 2) {
      smmenv::CopyMem(Info->KeyDigest, Ext + 1 + AUTH_STAMP_SIZE, KEY_DIGEST_SIZE);
    }
  }

  UINT8* Last = Newest(NewestRecord != nullptr ? NewestRecord : Record, Store);
  if (Last == nullptr) return;
  DataOffset = DataOffsetOf(Last, Store);
  if (DataOffset != 0 && Extension(Last, DataOffset, &Ext, &ExtSize) && ExtSize >= 1 + AUTH_STAMP_SIZE + 2) {
    Info->AuthStamp = smmenv::ReadU64(Ext + 1);
  }
}

void RecoverAfterFailedAppend(VarStoreInfo* Store, UINT8* End, UINTN Size, UINT8* Reference) {
  if (Store == nullptr || Store->Free == nullptr) return;
  UINT8* P = Store->Free;
  if (End == P) return;
  UINTN Begin = AddrOf(Store->Begin);
  UINTN Limit = Store->Size > ~UINTN{0} - Begin ? ~UINTN{0} : Begin + Store->Size;
  UINTN At = AddrOf(P);
  if (At < Begin || At >= Limit || AddrOf(End) < At) return;
  UINTN Stop = AddrOf(End) > Limit ? Limit : AddrOf(End);

  // The header reached the medium: the size field is the record's.
  if (Size <= Limit - At && NVAR_HEADER_SIZE <= Limit - At && RecSize(P) == Size) {
    if (RecSignature(P) != NVAR_SIGNATURE) {
      Store->Free = P + Size;
      Store->LastRecordSize = 0;
      return;
    }
    // Judge the chain as readers will once Free lies past the record: under
    // the old Free the record at P is beyond the used part and never counts.
    VarStoreInfo After = *Store;
    After.Free = P + Size;
    if (Reference != nullptr && Newest(Reference, &After) == P) {
      Store->Free = P + Size;
      Store->LastRecordSize = 0;
    } else {
      Store->LastRecordSize = static_cast<UINT16>(Size);
    }
    return;
  }

  UINTN Q = At;
  while (Q < Stop && *reinterpret_cast<const UINT8*>(Q) == 0xFF) ++Q;
  if (Q == Stop) return;
  Store->Free = reinterpret_cast<UINT8*>(Q);
  Store->LastRecordSize = static_cast<UINT16>(Size);
}

}  // namespace vs
