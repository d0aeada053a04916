// Store descriptor, the ordered store set and the read-side operations over
// store areas. Everything here treats area contents as hostile: no operation
// reads outside [Begin, Begin + Size) of the store it is given.
#pragma once

#include "varstore/store/Nvar.h"

namespace vs {

struct StoreAccessOps;
struct StoreState;

constexpr UINT8 STORE_NV = 0x01;
constexpr UINT8 STORE_DEFAULTS = 0x02;
constexpr UINT8 STORE_HIDE_EARLIER = 0x04;

// Shared byte for byte with the boot-time side.
struct VarStoreInfo {
  UINT8* Begin;
  UINT64 Size;
  UINT8* GuidTop;      // slot 0; slot i at GuidTop - 16 * i
  UINT8* Free;         // end of the used part
  UINT8* FirstRecord;  // where walks start
  UINT16 GuidCount;    // signed 16-bit in comparisons
  UINT16 LastRecordSize;
  UINT32 Reserved0;
  UINT8* EnumCursor;
  UINT8 Flags;
  // Driver side only (a byte the boot-time side leaves unused): set by a scan
  // that met what a torn write may have left unsettled (an incomplete record,
  // a torn or missing link, programmed free space), so the store is rebuilt
  // before anything is appended behind those bytes.
  UINT8 NeedsRebuild;
  // Driver side only, like NeedsRebuild: set by a scan that met a record whose
  // size covers further well-formed records, which every walk then skips.
  UINT8 SwallowsRecords;
  // Driver side only: set once CheckChains has judged the update chains of
  // the contents the last scan saw (InitStore and ScanStore clear it).
  UINT8 ChainsChecked;
  UINT32 HeaderSize;
  StoreAccessOps* Ops;  // null for a read-only nested default store
};
static_assert(sizeof(VarStoreInfo) == 72);
static_assert(__builtin_offsetof(VarStoreInfo, Size) == 8);
static_assert(__builtin_offsetof(VarStoreInfo, GuidTop) == 16);
static_assert(__builtin_offsetof(VarStoreInfo, Free) == 24);
static_assert(__builtin_offsetof(VarStoreInfo, FirstRecord) == 32);
static_assert(__builtin_offsetof(VarStoreInfo, GuidCount) == 40);
static_assert(__builtin_offsetof(VarStoreInfo, LastRecordSize) == 42);
static_assert(__builtin_offsetof(VarStoreInfo, EnumCursor) == 48);
static_assert(__builtin_offsetof(VarStoreInfo, Flags) == 56);
static_assert(__builtin_offsetof(VarStoreInfo, NeedsRebuild) == 57);
static_assert(__builtin_offsetof(VarStoreInfo, SwallowsRecords) == 58);
static_assert(__builtin_offsetof(VarStoreInfo, ChainsChecked) == 59);
static_assert(__builtin_offsetof(VarStoreInfo, HeaderSize) == 60);
static_assert(__builtin_offsetof(VarStoreInfo, Ops) == 64);

constexpr UINT32 MAX_STORES = 10;

struct VarStoreSet {
  UINT32 StoreSetFlags;
  UINT32 Count;
  UINT32 EnumStoreIndex;
  VarStoreInfo Stores[MAX_STORES];
  VarStoreInfo* Main;
  VarStoreInfo* Volatile;
};

// Where a lookup found a variable.
struct VarLocation {
  UINT8* Record;  // full record
  UINT8* Newest;  // record holding the current data
  VarStoreInfo* Store;
  UINTN NameLength;  // stored name length in bytes, terminator included
};

// Name list entry; a list ends with an entry whose Name is null. "*" matches
// every name of the GUID.
struct NameListEntry {
  const CHAR16* Name;
  EFI_GUID Guid;
};

// {01368881-C4AD-4B1D-B631-D57A8EC8DB6B}: the firmware vendor's GUID ("ZulPeiVarStr",
// preserved vendor variables).
constexpr EFI_GUID gFirmwareVendorGuid = {0x01368881, 0xC4AD, 0x4B1D, {0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B}};

// {4599D26F-1A11-49B8-B91F-858745CFF824}: vendor GUID of the default-store variables.
constexpr EFI_GUID gDefaultsContainerGuid = {0x4599D26F, 0x1A11, 0x49B8, {0xB9, 0x1F, 0x85, 0x87, 0x45, 0xCF, 0xF8, 0x24}};

void InitStore(VarStoreInfo* Store);
void ScanStore(VarStoreInfo* Store);
// The next position after After (R itself when null) inside R's extent where a
// well-formed record starts, or null. Default-store containers and newer-version
// records are not searched: their data holds records by design.
UINT8* HiddenRecordIn(UINT8* R, const VarStoreInfo* Store, const UINT8* After);
// Update chains stay apart when every link readers follow leads to a record
// the walk meets and no record is reached by two links. Otherwise one
// variable's newest record is another's, or lies inside another record, and
// an update linked behind it changes what that other variable reads.
// Map is caller memory (contents not kept) holding one bit per byte of the
// used part: with ChainMapBytes(Store) bytes the check is one walk; a smaller
// map takes one walk per window it covers.
UINTN ChainMapBytes(const VarStoreInfo* Store);
bool ChainsStayApart(const VarStoreInfo* Store, UINT8* Map, UINTN MapBytes);
// Once per scan: a store whose chains do not stay apart is marked
// NeedsRebuild, so that the next write rebuilds it (each variable then one
// full record with its current data) instead of appending behind them.
void CheckChains(VarStoreInfo* Store, UINT8* Map, UINTN MapBytes);
// Returns Out on success, null when the variable is absent or has no data.
VarStoreInfo* OpenDefaultsStore(const CHAR16* Name, const VarStoreInfo* Parent, VarStoreInfo* Out);

bool IsWellFormed(const UINT8* R, const VarStoreInfo* Store);
UINT8* NextWellFormed(UINT8* R, const VarStoreInfo* Store);
UINT8* NextVisible(UINT8* R, const VarStoreInfo* Store);
UINT8* FirstVisible(const VarStoreInfo* Store);
bool IsVisible(const UINT8* R, const VarStoreInfo* Store);
UINT8* Newest(UINT8* R, const VarStoreInfo* Store);
// Current data of the variable whose full record is R; false when none.
bool DataOf(UINT8* R, UINTN NameLength, const VarStoreInfo* Store, UINT8** Data, UINTN* DataSize);
EFI_STATUS AttributesOf(const UINT8* R, const VarStoreInfo* Store, UINT32* Attributes);
// GUID of a full record (inline or from its slot); false when the slot is unusable.
bool RecordGuid(const UINT8* R, const VarStoreInfo* Store, EFI_GUID* Guid);
// Stored name length of a full record, terminator included; 0 when unterminated.
UINTN StoredNameLength(const UINT8* R, const VarStoreInfo* Store);
bool MatchRecord(const UINT8* R, const CHAR16* Name, const EFI_GUID* Guid, const VarStoreInfo* Store, UINTN* NameLength);
bool SameVariable(const UINT8* A, const VarStoreInfo* StoreA, const UINT8* B, const VarStoreInfo* StoreB);
UINT8* FindInStore(const CHAR16* Name, const EFI_GUID* Guid, const VarStoreInfo* Store, UINTN* NameLength);
EFI_STATUS ReadRecord(UINT8* R, UINTN NameLength, UINT32* Attributes, UINTN* DataSize, VOID* Data, const VarStoreInfo* Store);
EFI_STATUS GetFromStore(const CHAR16* Name, const EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize, VOID* Data, const VarStoreInfo* Store, UINT8** Record);
EFI_STATUS CopyName(UINT8* R, CHAR16* Name, UINTN* NameSize, EFI_GUID* Guid, VarStoreInfo* Store, bool RuntimeOnly);
EFI_STATUS NextInStore(const CHAR16* Name, const EFI_GUID* Guid, VarStoreInfo* Store, bool RuntimeOnly, UINT8** Next);
EFI_STATUS GetNextInStore(UINTN* NameSize, CHAR16* Name, EFI_GUID* Guid, VarStoreInfo* Store);
EFI_STATUS GetNextAcrossStores(UINTN* NameSize, CHAR16* Name, EFI_GUID* Guid, VarStoreSet* Set, bool RuntimeOnly);
// Readers' location always; Writers (optional) when a writable copy is wanted.
// Writers->Record is null when only default stores hold the variable.
bool FindVariable(StoreState& D, const CHAR16* Name, const EFI_GUID* Guid, bool WritableWanted, VarLocation* Readers, VarLocation* Writers);
bool InNameList(const NameListEntry* List, const CHAR16* Name, const EFI_GUID* Guid);

}  // namespace vs
