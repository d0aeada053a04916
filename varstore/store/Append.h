// Appending records: a full record, a data-only update behind the newest
// record, a copy between stores, and the recovery after a failed append.
#pragma once

#include "varstore/store/VarStore.h"

namespace vs {

struct StoreAccessOps;

struct VarAuthInfo {
  UINT32 AuthFlags;  // bit 0: from a STORE_NV store; 0x10/0x20: authenticated-write kind
  UINT64 AuthStamp;
  UINT8 KeyDigest[KEY_DIGEST_SIZE];
};

// Records end this far below the first unused GUID slot.
constexpr UINTN APPEND_FREE_GAP = NVAR_HEADER_SIZE;

EFI_STATUS AppendRecord(const CHAR16* Name, const EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize, const VOID* Data,
                        VarStoreInfo* Store, const UINT8* Replaced, const VarAuthInfo* Auth, const VOID* OldData,
                        UINTN OldDataSize);
EFI_STATUS AppendUpdate(UINT8* Full, UINTN NameLength, UINT32 Attributes, UINTN DataSize, const VOID* Data,
                        UINT8* NewestRecord, const VarAuthInfo* Auth, VarStoreInfo* Store, StoreAccessOps* Ops);
// Appends a delete marker for the full record Full of Store: a full record
// with Full's GUID field and name, no data, no extension and REC_VALID clear,
// committed by its signature like any record. A reader skips it as it skips
// any deleted record; start-up takes it, as the store's last record, for a
// delete of that variable that was under way. Results as AppendRecord's;
// EFI_INVALID_PARAMETER when Full is not a well-formed full record with a name.
EFI_STATUS AppendDeleteMarker(VarStoreInfo* Store, const UINT8* Full);
void CollectAuthInfo(UINT8* Record, const VarStoreInfo* Store, VarAuthInfo* Info, UINT8* NewestRecord = nullptr);
void RecoverAfterFailedAppend(VarStoreInfo* Store, UINT8* End, UINTN Size, UINT8* Reference);

}  // namespace vs
