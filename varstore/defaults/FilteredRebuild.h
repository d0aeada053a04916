// Rebuilding a store from another one: copy the variables of a source store
// into a fresh memory image through an optional filter, then run optional
// post-copy hooks that may copy further variables. Also the named classes of
// variables the filters test and the list of variables that survive rebuilds.
#pragma once

#include "varstore/store/VarStore.h"

namespace vs {

struct DefaultsState;

// {4599D26F-1A11-49B8-B91F-858745CFF824}
inline constexpr const EFI_GUID& gDefaultsGuid = gDefaultsContainerGuid;
// {77FA9ABD-0359-4D32-BD60-28F4E78F784B}: preserved, but not protected.
constexpr EFI_GUID gPreservedOnlyGuid = {0x77FA9ABD, 0x0359, 0x4D32, {0xBD, 0x60, 0x28, 0xF4, 0xE7, 0x8F, 0x78, 0x4B}};

// Variables that survive rebuilds (15 entries) and the vendor's own variables.
extern const NameListEntry PreserveList[];
extern const NameListEntry VendorList[];

// Class predicates. D gives the store list (IsDefaultsVariable); the others ignore it.
using VarClassPredicate = bool (*)(DefaultsState& D, const CHAR16* Name, const EFI_GUID* Guid);
bool IsDefaultsContainer(DefaultsState& D, const CHAR16* Name, const EFI_GUID* Guid);
bool IsDefaultsVariable(DefaultsState& D, const CHAR16* Name, const EFI_GUID* Guid);
bool IsVendorVariable(DefaultsState& D, const CHAR16* Name, const EFI_GUID* Guid);
bool IsPreservedVariable(DefaultsState& D, const CHAR16* Name, const EFI_GUID* Guid);
bool IsProtectedVariable(DefaultsState& D, const CHAR16* Name, const EFI_GUID* Guid);

// Class tables: null-terminated; a table matches when any member does. The
// driver entry defines them (it names every class's members).
extern const VarClassPredicate PreservedClasses[];
extern const VarClassPredicate EssentialClasses[];
bool MatchesClassTable(DefaultsState& D, const VarClassPredicate* Table, const CHAR16* Name, const EFI_GUID* Guid);

// Copy filter: true copies the variable, false skips it.
using StoreFilter = bool (*)(DefaultsState& D, const void* Context, const CHAR16* Name, const EFI_GUID* Guid);
// Filter whose context is a class table (const VarClassPredicate*).
bool ClassTableFilter(DefaultsState& D, const void* Context, const CHAR16* Name, const EFI_GUID* Guid);

// Post-copy hooks reach the rebuild's source and destination through these two.
// Both answer EFI_UNSUPPORTED when no hook table is running.
using GetFromSourceFn = EFI_STATUS (*)(DefaultsState& D, const CHAR16* Name, const EFI_GUID* Guid, UINT32* Attributes,
                                       UINTN* DataSize, VOID* Data);
using CopyFromSourceFn = EFI_STATUS (*)(DefaultsState& D, const CHAR16* Name, const EFI_GUID* Guid);
EFI_STATUS GetFromSource(DefaultsState& D, const CHAR16* Name, const EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize,
                         VOID* Data);
EFI_STATUS CopyFromSource(DefaultsState& D, const CHAR16* Name, const EFI_GUID* Guid);

using PostCopyHook = EFI_STATUS (*)(DefaultsState& D, GetFromSourceFn Get, CopyFromSourceFn Copy);
EFI_STATUS BootOptionCarryOver(DefaultsState& D, GetFromSourceFn Get, CopyFromSourceFn Copy);

// Hook tables: null-terminated; the driver entry defines them (it names every
// chain's members).
extern const PostCopyHook ResetPostCopyHooks[];
extern const PostCopyHook ReclaimPostCopyHooks[];
// Runs the table with the context (Source, Destination) recorded; stops at the
// first error. An empty table succeeds.
EFI_STATUS RunPostCopyHooks(DefaultsState& D, const PostCopyHook* Table, VarStoreInfo* Source, VarStoreInfo* Destination);

// Copies every variable of Source that passes Filter (all when Filter is null)
// into Destination, an initialised image; variables Destination already holds
// keep its copy. Then runs Hooks (null: none). Takes one scratch block for the
// name walk and releases it on every path. The lookups of the copy go through
// a table in pool memory when the pool has room for it (freed before the
// hooks run); without it the stores are walked, with the same result.
EFI_STATUS CopyStoreFiltered(DefaultsState& D, VarStoreInfo* Source, VarStoreInfo* Destination, StoreFilter Filter,
                             const void* FilterContext, const PostCopyHook* Hooks);
// Creates Destination as a memory store (scratch block) shaped like Source and
// fills it with CopyStoreFiltered. On failure the block is released and
// Destination->Begin is null; on success the caller releases it (ScratchFree).
EFI_STATUS RebuildStoreFiltered(DefaultsState& D, VarStoreInfo* Source, StoreFilter Filter, const void* FilterContext,
                                VarStoreInfo* Destination, const PostCopyHook* Hooks);

}  // namespace vs
