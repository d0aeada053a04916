// NVAR records: well-formedness, names, GUIDs, data and attributes. Every
// access is bounded by the record's own size, and the record by its area.
#include "varstore/store/StoreBounds.h"

namespace vs {

namespace {

UINTN NameOffset(UINT8 Flags) { return (Flags & REC_GUID_INLINE) ? NVAR_OFF_NAME_INLINE : NVAR_OFF_NAME_INDEX; }

// Stored name length of a full record whose Size bytes are known to be in the
// area; 0 when the terminator is not inside the record.
UINTN NameLengthIn(const UINT8* R, UINT16 Size) {
  UINT8 Flags = RecFlags(R);
  if (Flags & REC_DATA_ONLY) return 0;
  UINTN Off = NameOffset(Flags);
  if (Flags & REC_ASCII_NAME) {
    for (UINTN I = Off; I < Size; ++I) {
      if (R[I] == 0) return I - Off + 1;
    }
    return 0;
  }
  for (UINTN I = Off; I + 2 <= Size; I += 2) {
    if (smmenv::ReadU16(R + I) == 0) return I - Off + 2;
  }
  return 0;
}

// ExtSize of a record whose data begins at DataOffset: 0 without an
// extension; false when the stored ExtSize is below 2 or larger than what
// follows the data offset (the record then has no usable data or extension).
bool ExtensionSize(const UINT8* R, UINT16 Size, UINTN DataOffset, UINT16* ExtSize) {
  *ExtSize = 0;
  if (!(RecFlags(R) & REC_EXTENDED)) return true;
  if (DataOffset > Size) return false;
  UINT16 E = smmenv::ReadU16(R + Size - 2);
  if (E < 2 || E > Size - DataOffset) return false;
  *ExtSize = E;
  return true;
}

// Data offset of the record's own layout; 0 when a full record's name is not
// terminated inside it.
UINTN OwnDataOffset(const UINT8* R, UINT16 Size) {
  if (RecFlags(R) & REC_DATA_ONLY) return NVAR_OFF_DATA_ONLY;
  UINTN Len = NameLengthIn(R, Size);
  return Len ? NameOffset(RecFlags(R)) + Len : 0;
}

bool ChecksumHolds(const UINT8* R, UINT16 Size) {
  UINT8 Sum = static_cast<UINT8>(R[NVAR_OFF_SIZE] + R[NVAR_OFF_SIZE + 1] + R[NVAR_OFF_FLAGS]);
  for (UINTN I = NVAR_OFF_GUID; I < Size; ++I) Sum = static_cast<UINT8>(Sum + R[I]);
  return Sum == 0;
}

// Rule 6. ExtAttributes is looked for only where an extension can lie behind
// the header, independently of the name, so that damage to the name cannot
// switch the verification off.
bool ChecksumRuleHolds(const UINT8* R, UINT16 Size) {
  UINT8 Flags = RecFlags(R);
  if ((Flags & (REC_EXTENDED | REC_VALID)) != (REC_EXTENDED | REC_VALID)) return true;
  UINT16 E = 0;
  if (!ExtensionSize(R, Size, NVAR_OFF_DATA_ONLY, &E)) return true;
  if (!(R[Size - E] & EXT_CHECKSUM)) return true;
  return ChecksumHolds(R, Size);
}

}  // namespace

UINT16 RecordSpan(const UINT8* R, const VarStoreInfo* S, UINTN Limit) {
  if (!R || !S) return 0;
  UINTN A = Addr(R);
  if (!Within(A, NVAR_HEADER_SIZE, AreaBegin(S), Limit)) return 0;
  UINT16 Size = RecSize(R);
  if (Size < NVAR_MIN_SIZE || Size > NVAR_MAX_SIZE) return 0;
  return Size <= Limit - A ? Size : 0;
}

const UINT8* GuidSlot(const UINT8* R, UINTN RecSize, UINT8 Index, const VarStoreInfo* S) {
  UINTN Top = Addr(S->GuidTop);
  UINTN Down = static_cast<UINTN>(Index) * NVAR_GUID_SLOT;
  if (Top < Down) return nullptr;
  UINTN Slot = Top - Down;
  UINTN RecEnd = Addr(R) + RecSize;  // the record is inside the area, so this does not wrap
  if (Slot < RecEnd || !Within(Slot, NVAR_GUID_SLOT, AreaBegin(S), AreaEnd(S))) return nullptr;
  return Ptr(Slot);
}

bool IsWellFormed(const UINT8* R, const VarStoreInfo* S) {
  if (!R || !S) return false;
  UINTN F = UsedEnd(S);
  UINTN A = Addr(R);
  if (!Within(A, NVAR_HEADER_SIZE, AreaBegin(S), F)) return false;
  if (RecSignature(R) != NVAR_SIGNATURE) return false;
  if (RecFlags(R) == 0xFF) return false;
  UINT16 Size = RecSize(R);
  if (Size < NVAR_MIN_SIZE || Size > NVAR_MAX_SIZE) return false;
  if (Size > F - A) return false;
  // A link shorter than the record is damage. A link past the used part is
  // what a power cut leaves while the link is programmed; it ends the chain
  // here (LinkTarget) without disqualifying the record.
  UINT32 Next = RecNext(R);
  if (Next != NVAR_NO_NEXT && Next < Size) return false;
  return ChecksumRuleHolds(R, Size);
}

UINTN LinkTarget(const UINT8* R, const VarStoreInfo* S) {
  UINT32 Next = RecNext(R);
  if (Next == NVAR_NO_NEXT) return 0;
  UINTN A = Addr(R), F = UsedEnd(S);
  if (A >= F || Next >= F - A) return 0;
  // A newer version is always data-only. A link torn by a cut can name the
  // free position, which a later full record (or anything else) may fill.
  UINT8* T = Ptr(A + Next);
  if (!IsWellFormed(T, S) || !(RecFlags(T) & REC_DATA_ONLY)) return 0;
  return A + Next;
}

bool LinkIsTorn(const UINT8* R, const VarStoreInfo* S) { return RecNext(R) != NVAR_NO_NEXT && LinkTarget(R, S) == 0; }

bool IsVisible(const UINT8* R, const VarStoreInfo* S) {
  return IsWellFormed(R, S) && (RecFlags(R) & (REC_VALID | REC_DATA_ONLY)) == REC_VALID;
}

UINT8* Newest(UINT8* R, const VarStoreInfo* S) {
  UINT8* Last = nullptr;
  // Each link moves at least one record size forward, so this ends.
  while (IsWellFormed(R, S)) {
    Last = R;
    UINTN T = LinkTarget(R, S);
    if (!T) break;
    R = Ptr(T);
  }
  return Last;
}

UINTN StoredNameLength(const UINT8* R, const VarStoreInfo* S) {
  if (!S) return 0;
  UINT16 Size = RecordSpan(R, S, AreaEnd(S));
  return Size ? NameLengthIn(R, Size) : 0;
}

bool RecordGuid(const UINT8* R, const VarStoreInfo* S, EFI_GUID* Guid) {
  if (!S) return false;
  UINT16 Size = RecordSpan(R, S, AreaEnd(S));
  if (!Size || !Guid) return false;
  UINT8 Flags = RecFlags(R);
  if (Flags & REC_DATA_ONLY) return false;
  if (Flags & REC_GUID_INLINE) {
    if (Size < NVAR_OFF_NAME_INLINE) return false;
    *Guid = smmenv::ReadGuid(R + NVAR_OFF_GUID);
    return true;
  }
  const UINT8* Slot = GuidSlot(R, Size, R[NVAR_OFF_GUID], S);
  if (!Slot) return false;
  *Guid = smmenv::ReadGuid(Slot);
  return true;
}

bool DataOf(UINT8* R, UINTN NameLength, const VarStoreInfo* S, UINT8** Data, UINTN* DataSize) {
  UINT8* N = Newest(R, S);
  if (!N) return false;
  UINT16 Size = RecSize(N);
  UINT8 Flags = RecFlags(N);
  UINTN Off;
  if (Flags & REC_DATA_ONLY) {
    Off = NVAR_OFF_DATA_ONLY;
  } else {
    if (NameLength > Size) return false;
    Off = NameOffset(Flags) + NameLength;
    if (Off > Size) return false;
  }
  UINT16 E = 0;
  if (!ExtensionSize(N, Size, Off, &E)) return false;
  if (Data) *Data = N + Off;
  if (DataSize) *DataSize = Size - Off - E;
  return true;
}

EFI_STATUS AttributesOf(const UINT8* R, const VarStoreInfo* S, UINT32* Attributes) {
  if (!R || !S || !Attributes) return EFI_INVALID_PARAMETER;
  UINT16 Size = RecordSpan(R, S, AreaEnd(S));
  if (!Size) return EFI_INVALID_PARAMETER;
  UINT8 Flags = RecFlags(R);
  if (Flags & REC_DATA_ONLY) return EFI_INVALID_PARAMETER;
  UINT32 A = EFI_VARIABLE_BOOTSERVICE_ACCESS;
  if (Flags & REC_RUNTIME) A |= EFI_VARIABLE_RUNTIME_ACCESS;
  if (S->Flags & STORE_NV) A |= EFI_VARIABLE_NON_VOLATILE;
  if (Flags & REC_HW_ERROR) A |= EFI_VARIABLE_HARDWARE_ERROR_RECORD;
  if (Flags & REC_AUTHENTICATED) {
    UINTN Off = OwnDataOffset(R, Size);
    UINT16 E = 0;
    if (Off && ExtensionSize(R, Size, Off, &E) && E) {
      A |= R[Size - E] & (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS);
    }
  }
  *Attributes = A;
  return EFI_SUCCESS;
}

bool MatchRecord(const UINT8* R, const CHAR16* Name, const EFI_GUID* Guid, const VarStoreInfo* S, UINTN* NameLength) {
  if (!Name || !Guid || !S) return false;
  UINT16 Size = RecordSpan(R, S, AreaEnd(S));
  if (!Size) return false;
  UINT8 Flags = RecFlags(R);
  if (Flags & REC_DATA_ONLY) return false;
  UINTN Off = NameOffset(Flags);
  UINTN Len = 0;
  if (Flags & REC_ASCII_NAME) {
    for (UINTN K = 0;; ++K) {
      if (Off + K >= Size) return false;
      CHAR16 C = R[Off + K];
      if (C != Name[K]) return false;
      if (C == 0) { Len = K + 1; break; }
    }
  } else {
    for (UINTN K = 0;; ++K) {
      if (Off + 2 * K + 2 > Size) return false;
      CHAR16 C = smmenv::ReadU16(R + Off + 2 * K);
      if (C != Name[K]) return false;
      if (C == 0) { Len = 2 * K + 2; break; }
    }
  }
  EFI_GUID G;
  if (!RecordGuid(R, S, &G) || smmenv::CompareMem(&G, Guid, sizeof(EFI_GUID)) != 0) return false;
  if (NameLength) *NameLength = Len;
  return true;
}

bool SameVariable(const UINT8* A, const VarStoreInfo* SA, const UINT8* B, const VarStoreInfo* SB) {
  if (!SA || !SB) return false;
  UINT16 SizeA = RecordSpan(A, SA, AreaEnd(SA));
  UINT16 SizeB = RecordSpan(B, SB, AreaEnd(SB));
  if (!SizeA || !SizeB) return false;
  UINT8 FA = RecFlags(A), FB = RecFlags(B);
  if ((FA | FB) & REC_DATA_ONLY) return false;
  if ((FA ^ FB) & REC_ASCII_NAME) return false;
  if ((SA->Flags ^ SB->Flags) & STORE_NV) return false;
  EFI_GUID GA, GB;
  if (!RecordGuid(A, SA, &GA) || !RecordGuid(B, SB, &GB)) return false;
  if (smmenv::CompareMem(&GA, &GB, sizeof(EFI_GUID)) != 0) return false;
  UINTN LA = NameLengthIn(A, SizeA), LB = NameLengthIn(B, SizeB);
  if (!LA || LA != LB) return false;
  return smmenv::CompareMem(A + NameOffset(FA), B + NameOffset(FB), LA) == 0;
}

}  // namespace vs
