// SMM environment services: pool, SMRAM range test, configuration-table and HOB
// lookups, status codes and the certificate scratch heap. Every driver image
// links its own copy; all state lives in one SmmEnv object owned by the driver.
#pragma once

#include "smmenv/BaseLib.h"
#include "uefi/PiSmm.h"

namespace smmenv {

constexpr UINTN CERT_HEAP_BLOCK_SIZE = 65536;
constexpr UINTN CERT_HEAP_UNIT = 128;

// Lives at the start of the 64 KiB heap block.
struct CertHeapHeader {
  UINT8* DataBase;   // start of the arena, right after this header
  UINT64 DataSize;   // block size less the header
  struct CertHeapDesc* DescTop;  // lowest descriptor in use; null until first use
  struct CertHeapDesc* DescEnd;  // highest descriptor slot, at the top of the arena
  UINT8* HighWater;  // highest end address ever handed out
};
static_assert(sizeof(CertHeapHeader) == 40);
static_assert(__builtin_offsetof(CertHeapHeader, DescTop) == 16);
static_assert(__builtin_offsetof(CertHeapHeader, HighWater) == 32);

struct CertHeapDesc {
  UINT64 Address;
  UINT8 Units;  // count of 128-byte units
  UINT8 InUse;
  UINT8 Reserved[6];
};
static_assert(sizeof(CertHeapDesc) == 16);

struct SmmEnv {
  EFI_HANDLE ImageHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_BOOT_SERVICES* BootServices;
  EFI_SMM_SYSTEM_TABLE2* Smst;
  EFI_SMRAM_DESCRIPTOR* SmramRanges;  // filled once at start-up
  UINTN SmramRangeCount;
  EFI_SMM_STATUS_CODE_PROTOCOL* StatusCode;  // null when absent
  VOID* HobList;                             // cached after first lookup
  CertHeapHeader* CertHeap;                  // null until set up
};

// Status-code values reported by this system.
constexpr EFI_STATUS_CODE_TYPE STATUS_PROGRESS = 0x00000001;
constexpr EFI_STATUS_CODE_TYPE STATUS_ERROR_MAJOR = 0x80000002;
constexpr EFI_STATUS_CODE_VALUE STATUS_FLASH_UPDATE = 0x03108001;
constexpr EFI_STATUS_CODE_VALUE STATUS_FLASH_ERROR = 0x00051008;
constexpr EFI_STATUS_CODE_VALUE STATUS_DEFAULTS_RESET = 0x03108002;
// A reclaim kept only the essential variables to make room for a write; the
// report's Instance is the number of variables it dropped.
constexpr EFI_STATUS_CODE_VALUE STATUS_RECLAIM_DROPPED = 0x03108003;
// No SMRAM range is known, so no caller buffer can be checked: the load fails.
constexpr EFI_STATUS_CODE_VALUE STATUS_NO_SMRAM_RANGES = 0x03108004;
// The main store holds a record whose size covers further records, which no
// walk reaches: reported once at load.
constexpr EFI_STATUS_CODE_VALUE STATUS_RECORDS_SWALLOWED = 0x03108005;
// The ready-to-lock notification could not be registered: the lock is taken
// at exit of boot services or the switch to runtime instead.
constexpr EFI_STATUS_CODE_VALUE STATUS_READY_TO_LOCK_UNREGISTERED = 0x03108006;

// Takes the SMRAM ranges through the SMM access protocol (size query, allocation,
// second call) and the status-code protocol. SystemTable must be set; a null
// Smst is taken through EFI_SMM_BASE2_PROTOCOL GetSmstLocation.
// Returns the status of taking the ranges (none taken: no ranges are known);
// a missing status-code protocol only leaves StatusCode null.
EFI_STATUS InitSmmEnv(SmmEnv& Env);
// Releases the range buffer taken by InitSmmEnv (a failed load does this).
void ReleaseSmramRanges(SmmEnv& Env);

// Pool (SMRAM pool of type EfiRuntimeServicesData).
void* AllocatePool(SmmEnv& Env, UINTN Size);
void* AllocateZeroPool(SmmEnv& Env, UINTN Size);
void* AllocateCopyPool(SmmEnv& Env, UINTN Size, const void* Source);
void* ReallocatePool(SmmEnv& Env, UINTN OldSize, UINTN NewSize, void* Old);
void FreePool(SmmEnv& Env, void* Buffer);
// Whole SMRAM pages; null on failure.
void* AllocatePages(SmmEnv& Env, UINTN Pages);
void FreePages(SmmEnv& Env, void* Buffer, UINTN Pages);

bool IsInSmram(const SmmEnv& Env, UINT64 Address);
// True when [Address, Address + Size) overlaps no SMRAM range and does not
// wrap. Size 0 tests the single address. With no range known it is false:
// a buffer cannot be shown to be outside SMRAM then.
bool IsBufferOutsideSmram(const SmmEnv& Env, UINT64 Address, UINT64 Size);

EFI_STATUS GetSystemConfigurationTable(SmmEnv& Env, const EFI_GUID& Guid, void** Table);
void* GetHobList(SmmEnv& Env);
void* GetSmmConfigurationTable(SmmEnv& Env, const EFI_GUID& Guid);
// Next GUID-extension HOB after *Hob. The list end comes from the hand-off HOB
// (type 1, EfiEndOfHobList = address of the end HOB) at the head of the cached
// list when there is one; a HOB shorter than its 8-byte header (length 0
// included), one that runs past that end, or a start outside the list stops the
// walk with EFI_NOT_FOUND.
EFI_STATUS GetNextGuidHob(SmmEnv& Env, const EFI_GUID& Guid, void** Hob);

EFI_STATUS ReportStatus(SmmEnv& Env, EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance = 0);

// One byte of port I/O through the SMM system table's CPU I/O services.
// Without a table or an I/O function: EFI_UNSUPPORTED. A failed read leaves
// 0xFF in *Value, what a port without a device gives.
EFI_STATUS IoRead8(const SmmEnv& Env, UINT16 Port, UINT8* Value);
EFI_STATUS IoWrite8(const SmmEnv& Env, UINT16 Port, UINT8 Value);
// CMOS RAM byte Offset (0..127) through index port 0x70 and data port 0x71.
EFI_STATUS CmosRead8(const SmmEnv& Env, UINT8 Offset, UINT8* Value);
EFI_STATUS CmosWrite8(const SmmEnv& Env, UINT8 Offset, UINT8 Value);

// Certificate scratch heap. A request of 0 bytes takes one unit, so that no
// block ever shares its address with the next.
EFI_STATUS CertHeapInit(SmmEnv& Env);
void* CertHeapAlloc(SmmEnv& Env, UINTN Size);
void CertHeapFree(SmmEnv& Env, void* Pointer);
void CertHeapReset(SmmEnv& Env);

}  // namespace smmenv
