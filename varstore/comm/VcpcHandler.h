// The "VCPC" SMI handler: the policy engine's interface for callers outside
// SMM. Every input is read once, from the engine's SMRAM copy of the message.
#pragma once

#include "varstore/policy/VarPolicy.h"

namespace vs {

struct CommState;

// "VCPC" message.
constexpr UINT32 VCPC_SIGNATURE = 0x43504356;  // "VCPC"
constexpr UINT32 VCPC_REVISION = 1;
constexpr UINT32 VCPC_CMD_DISABLE = 1;
constexpr UINT32 VCPC_CMD_IS_ENABLED = 2;
constexpr UINT32 VCPC_CMD_REGISTER = 3;
constexpr UINT32 VCPC_CMD_DUMP = 4;
constexpr UINT32 VCPC_CMD_LOCK = 5;

struct VcpcHeader {
  UINT32 Signature;
  UINT32 Revision;
  UINT32 Command;
  UINT64 Result;
} __attribute__((packed));
static_assert(sizeof(VcpcHeader) == 20);
static_assert(offsetof(VcpcHeader, Revision) == 4);
static_assert(offsetof(VcpcHeader, Command) == 8);
static_assert(offsetof(VcpcHeader, Result) == 12);

struct VcpcIsEnabledParams {
  UINT8 State;
} __attribute__((packed));
static_assert(sizeof(VcpcIsEnabledParams) == 1);

struct VcpcDumpParams {
  UINT32 PageRequested;
  UINT32 TotalSize;
  UINT32 PageSize;
  UINT8 HasMore;
} __attribute__((packed));
static_assert(sizeof(VcpcDumpParams) == 13);
static_assert(offsetof(VcpcDumpParams, TotalSize) == 4);
static_assert(offsetof(VcpcDumpParams, PageSize) == 8);
static_assert(offsetof(VcpcDumpParams, HasMore) == 12);

constexpr UINTN VCPC_HEADER_SIZE = sizeof(VcpcHeader);
constexpr UINTN VCPC_RESULT_OFFSET = 12;
constexpr UINTN VCPC_STATE_OFFSET = VCPC_HEADER_SIZE;
constexpr UINTN VCPC_ENTRY_OFFSET = VCPC_HEADER_SIZE;
constexpr UINTN VCPC_PAGE_REQUESTED_OFFSET = VCPC_HEADER_SIZE + offsetof(VcpcDumpParams, PageRequested);
constexpr UINTN VCPC_TOTAL_SIZE_OFFSET = VCPC_HEADER_SIZE + offsetof(VcpcDumpParams, TotalSize);
constexpr UINTN VCPC_PAGE_SIZE_OFFSET = VCPC_HEADER_SIZE + offsetof(VcpcDumpParams, PageSize);
constexpr UINTN VCPC_HAS_MORE_OFFSET = VCPC_HEADER_SIZE + offsetof(VcpcDumpParams, HasMore);
constexpr UINTN VCPC_PAGE_DATA_OFFSET = VCPC_HEADER_SIZE + sizeof(VcpcDumpParams);
static_assert(VCPC_PAGE_DATA_OFFSET == 33);

constexpr UINTN VCPC_DUMP_PAGE_SIZE = 16327;
constexpr UINTN VCPC_DUMP_MESSAGE_SIZE = VCPC_PAGE_DATA_OFFSET + VCPC_DUMP_PAGE_SIZE;
static_assert(VCPC_DUMP_MESSAGE_SIZE == 16360);
constexpr UINTN VCPC_REGISTER_MIN_SIZE = VCPC_ENTRY_OFFSET + POLICY_HEADER_SIZE;
static_assert(VCPC_REGISTER_MIN_SIZE == 64);

// {DA1B0D11-D1A7-46C4-9DC9-F3714875C6EB}: SMI handler of the "VCPC" messages.
constexpr EFI_GUID gVarPolicySmiHandlerGuid = {0xDA1B0D11, 0xD1A7, 0x46C4, {0x9D, 0xC9, 0xF3, 0x71, 0x48, 0x75, 0xC6, 0xEB}};

// SmiHandlerRegister(VarPolicySmiHandler, gVarPolicySmiHandlerGuid).
EFI_STATUS RegisterVarPolicySmiHandler(CommState& D);

// Handles one "VCPC" message of *Size bytes at Buffer.
EFI_STATUS HandleVcpcMessage(CommState& D, VOID* Buffer, UINTN* Size);

// Registered with SmiHandlerRegister under gVarPolicySmiHandlerGuid; reaches
// the driver through CommInstance().
EFI_STATUS EFIAPI VarPolicySmiHandler(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer, UINTN* CommBufferSize);

}  // namespace vs
