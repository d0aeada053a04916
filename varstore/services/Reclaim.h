// Store reclaim: compact a full or damaged store into a fresh image, write the
// pending variable there and commit the image; replace a store's contents with
// a prepared image; and check before each write that the memory image still is
// the image of the store on its medium.
#pragma once

#include "varstore/store/Append.h"
#include "varstore/store/VarStore.h"

namespace vs {

struct ServicesState;

// Non-error results of VerifyStore besides EFI_SUCCESS.
constexpr EFI_STATUS STORE_RESYNCED = 3;   // re-read from the medium, missing variables copied back
constexpr EFI_STATUS STORE_SWITCHED = 5;   // the medium held another valid image; preserved variables carried over

// Size of the full record a rebuild gives the variable (index GUID form, the
// name stored as ASCII when it can be), or 0 when that size overflows.
UINTN FullRecordSize(const CHAR16* Name, UINT32 Attributes, UINTN DataSize, UINTN OldDataSize);
// False when no store could ever hold the variable as one full record: the
// record would exceed the 16-bit record size, or (Store given) an otherwise
// empty store of that shape. Such a write is refused with EFI_OUT_OF_RESOURCES
// up front; rebuilding the store could not make room for it. OldDataSize is the
// current value's size for an appending write (attribute 0x40), else 0.
bool RecordCouldFit(const VarStoreInfo* Store, const CHAR16* Name, UINT32 Attributes, UINTN DataSize,
                    UINTN OldDataSize);

// The write path's answer to a full or damaged store. S is the variable's full
// record in Store, or null. CurrentData/CurrentSize: the current value (for an
// appending write it precedes the new data). Two attempts: every live variable,
// then only the essential classes. On failure every variable keeps its value
// (on a single-area flash store a failure after the erase loses what the
// one-by-one copy had not yet rewritten).
EFI_STATUS ReclaimAndWrite(ServicesState& D, VarStoreInfo* Store, UINT8* S, const CHAR16* Name, const EFI_GUID* Guid,
                           UINT32 Attributes, UINTN DataSize, const VOID* Data, const VarAuthInfo* Auth,
                           const VOID* CurrentData, UINTN CurrentSize);

// Rebuilds Store from its own live variables, with no pending write: what a
// torn write left behind is dropped and every byte of the store is then one
// programmed in full. On failure the store keeps (or is re-read to) the
// contents it had, except for a single-area store whose in-place erase came
// before the failure.
EFI_STATUS RebuildStore(ServicesState& D, VarStoreInfo* Store);

// Replaces Store's contents with those of Image (a memory store of the same
// size and header size). Resets the enumeration position, relocates the
// default stores (Store is Main) and rebuilds the name index.
EFI_STATUS CommitImage(ServicesState& D, VarStoreInfo* Store, VarStoreInfo* Image);

// EFI_SUCCESS when the memory image still is the store in force on the medium;
// STORE_RESYNCED or STORE_SWITCHED after a re-synchronisation; else an error.
EFI_STATUS VerifyStore(ServicesState& D, VarStoreInfo* Store);

}  // namespace vs
