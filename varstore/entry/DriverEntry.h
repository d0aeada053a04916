// Image entry, driver entry, service installation and mirroring of VarStoreSmm.
#pragma once

#include "varstore/entry/VarDriver.h"

namespace vs {

struct ServicesState;

// "NvramMailBox" (vendor gVarCommGuid), written by the boot-time side.
struct NvramMailBox {
  UINT64 BootContext;   // +0x2E0: boot-time main store descriptor, +0x2E8: volatile
  UINT64 BootCallback;  // EFI_STATUS (EFIAPI*)(void)
  UINT64 SyncStatus;    // two bytes: [0] stop mirroring, [1] refreshed bits 0x01/0x02
  UINT8 MergeRequested;
  UINT8 Reserved[7];
};
static_assert(sizeof(NvramMailBox) == 32);
static_assert(__builtin_offsetof(NvramMailBox, MergeRequested) == 24);

constexpr UINTN BOOT_CONTEXT_MAIN_OFFSET = 0x2E0;
constexpr UINTN BOOT_CONTEXT_VOLATILE_OFFSET = 0x2E8;

using BootCallbackFn = EFI_STATUS(EFIAPI*)();

// {ED32D533-99E6-4209-9CC0-2D72CDD998A7}
constexpr EFI_GUID gEfiSmmVariableProtocolGuid = {0xED32D533, 0x99E6, 0x4209, {0x9C, 0xC0, 0x2D, 0x72, 0xCD, 0xD9, 0x98, 0xA7}};
// {47B7FA8C-F4BD-4AF6-8200-333086F0D2C8}
constexpr EFI_GUID gEfiSmmReadyToLockProtocolGuid = {0x47B7FA8C, 0xF4BD, 0x4AF6, {0x82, 0x00, 0x33, 0x30, 0x86, 0xF0, 0xD2, 0xC8}};

// The four variable services in the order both variable protocols carry them.
struct VariableServicesTable {
  EFI_GET_VARIABLE GetVariable;
  EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
  EFI_SET_VARIABLE SetVariable;
  EFI_QUERY_VARIABLE_INFO QueryVariableInfo;
};
static_assert(sizeof(VariableServicesTable) == 32);

// Mirroring after a SetVariable entry: decides what changed and mirrors it.
EFI_STATUS MirrorAfterSetVariable(VarDriver& D, UINT32 Attributes, UINTN DataSize, EFI_STATUS Status,
                                  bool MainChanged, bool VolatileChanged);

EFI_STATUS DriverEntry(VarDriver& D);

// The policy engine's variable reader: GetVariable, but blind to the
// runtime-only rule, so that a lock on a variable's state still sees a state
// variable without runtime access after the switch to runtime.
EFI_STATUS PolicyVariableReader(ServicesState& D, CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes,
                                UINTN* DataSize, VOID* Data);

}  // namespace vs

// The image entry of VarStoreSmm (PE32+ entry point and emulator entry).
extern "C" EFI_STATUS EFIAPI VarStoreSmmEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
