// Board rules in the variable services: two GetVariable hooks that answer a
// read from another variable, a SetVariable hook that drops one "BootFlow"
// value, and the Super I/O sequences around every hooked write.
#pragma once

#include "uefi/UefiBase.h"

namespace vs {

struct PlatformState;

// {D53AB180-EACD-4C2B-BA2C-7BDCA97F517B}
constexpr EFI_GUID gSavedSetupFlagGuid = {0xD53AB180, 0xEACD, 0x4C2B, {0xBA, 0x2C, 0x7B, 0xDC, 0xA9, 0x7F, 0x51, 0x7B}};
// {7517573A-796D-4856-9E1C-86F033B506FA}
constexpr EFI_GUID gSavedSetupGuid = {0x7517573A, 0x796D, 0x4856, {0x9E, 0x1C, 0x86, 0xF0, 0x33, 0xB5, 0x06, 0xFA}};
// {0024FD50-3BC1-436C-BDDD-2C92515C1285}
constexpr EFI_GUID gBoardItemControlGuid = {0x0024FD50, 0x3BC1, 0x436C, {0xBD, 0xDD, 0x2C, 0x92, 0x51, 0x5C, 0x12, 0x85}};
// {4229A693-587D-45D7-BDC6-41ABBF4956F5}
constexpr EFI_GUID gBoardFlagTableGuid = {0x4229A693, 0x587D, 0x45D7, {0xBD, 0xC6, 0x41, 0xAB, 0xBF, 0x49, 0x56, 0xF5}};
// {EF152FB4-7B2F-427D-BDB4-7E0A05826E64}
constexpr EFI_GUID gBootFlowGuid = {0xEF152FB4, 0x7B2F, 0x427D, {0xBD, 0xB4, 0x7E, 0x0A, 0x05, 0x82, 0x6E, 0x64}};

constexpr UINT32 SAVED_SETUP_ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 BOOT_FLOW_DROPPED = 6;

EFI_STATUS SavedSetupSubstitution(PlatformState& D, CHAR16* Name, EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize, VOID* Data);
EFI_STATUS BoardItemSubstitution(PlatformState& D, CHAR16* Name, EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize, VOID* Data);
EFI_STATUS BootFlowFilter(PlatformState& D, CHAR16* Name, EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize, VOID* Data);

// The board's Super I/O set-up before a hooked write and tear-down after it.
void SuperIoPreWrite(PlatformState& D);
void SuperIoPostWrite(PlatformState& D);

}  // namespace vs
