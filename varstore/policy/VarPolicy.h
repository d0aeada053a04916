// Variable policy engine: rules attached to a variable name, a family of names
// with '#' hex-digit wildcards, or a whole vendor GUID; its SMM protocol and
// the "VCPC" SMI handler for callers outside SMM.
#pragma once

#include "uefi/PiSmm.h"

namespace vs {

struct VarDriver;

// Stored and wire form of one policy (packed, little-endian). Entries sit back
// to back in the policy table and in messages, so fields are read through the
// byte-copy helpers at the POLICY_* offsets, never through this struct.
struct PolicyEntry {
  UINT32 Version;
  UINT16 Size;
  UINT16 OffsetToName;
  EFI_GUID Namespace;
  UINT32 MinSize;
  UINT32 MaxSize;
  UINT32 AttributesMustHave;
  UINT32 AttributesCantHave;
  UINT8 LockPolicyType;
  UINT8 Reserved[3];
  // Type 3 only, followed by the state name:
  // EFI_GUID StateNamespace; UINT8 StateValue; UINT8 Reserved; CHAR16 StateName[];
  // then CHAR16 Name[] at OffsetToName, ending exactly at Size.
};
static_assert(sizeof(PolicyEntry) == 44);
static_assert(offsetof(PolicyEntry, Size) == 4);
static_assert(offsetof(PolicyEntry, OffsetToName) == 6);
static_assert(offsetof(PolicyEntry, Namespace) == 8);
static_assert(offsetof(PolicyEntry, MinSize) == 24);
static_assert(offsetof(PolicyEntry, MaxSize) == 28);
static_assert(offsetof(PolicyEntry, AttributesMustHave) == 32);
static_assert(offsetof(PolicyEntry, AttributesCantHave) == 36);
static_assert(offsetof(PolicyEntry, LockPolicyType) == 40);

constexpr UINTN POLICY_VERSION_OFFSET = 0;
constexpr UINTN POLICY_SIZE_OFFSET = 4;
constexpr UINTN POLICY_NAME_OFFSET_OFFSET = 6;
constexpr UINTN POLICY_NAMESPACE_OFFSET = 8;
constexpr UINTN POLICY_MIN_SIZE_OFFSET = 24;
constexpr UINTN POLICY_MAX_SIZE_OFFSET = 28;
constexpr UINTN POLICY_MUST_HAVE_OFFSET = 32;
constexpr UINTN POLICY_CANT_HAVE_OFFSET = 36;
constexpr UINTN POLICY_LOCK_TYPE_OFFSET = 40;
constexpr UINTN POLICY_STATE_NAMESPACE_OFFSET = 44;
constexpr UINTN POLICY_STATE_VALUE_OFFSET = 60;
constexpr UINTN POLICY_STATE_NAME_OFFSET = 62;
constexpr UINTN POLICY_HEADER_SIZE = 44;

constexpr UINT32 POLICY_ENTRY_VERSION = 0x10000;
constexpr UINT32 POLICY_NO_MAX_SIZE = 0xFFFFFFFF;
constexpr UINTN POLICY_MAX_WILDCARDS = 255;

constexpr UINT8 POLICY_LOCK_NONE = 0;
constexpr UINT8 POLICY_LOCK_NOW = 1;
constexpr UINT8 POLICY_LOCK_ON_CREATE = 2;
constexpr UINT8 POLICY_LOCK_ON_VAR_STATE = 3;

constexpr UINT8 POLICY_PRIORITY_EXACT = 0;
constexpr UINT8 POLICY_PRIORITY_NAMESPACE = 255;

constexpr UINTN POLICY_TABLE_GRANULE = 4096;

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

// The communication region is 16384 bytes, 24 of them the communication header.
constexpr UINTN VCPC_MAX_MESSAGE_SIZE = 0x4000;
constexpr UINTN VCPC_DUMP_PAGE_SIZE = 16327;
constexpr UINTN VCPC_DUMP_MESSAGE_SIZE = VCPC_PAGE_DATA_OFFSET + VCPC_DUMP_PAGE_SIZE;
static_assert(VCPC_DUMP_MESSAGE_SIZE == 16360);
constexpr UINTN VCPC_REGISTER_MIN_SIZE = VCPC_ENTRY_OFFSET + POLICY_HEADER_SIZE;
static_assert(VCPC_REGISTER_MIN_SIZE == 64);

// {DA1B0D11-D1A7-46C4-9DC9-F3714875C6EB}: SMI handler of the "VCPC" messages.
constexpr EFI_GUID gVarPolicySmiHandlerGuid = {0xDA1B0D11, 0xD1A7, 0x46C4, {0x9D, 0xC9, 0xF3, 0x71, 0x48, 0x75, 0xC6, 0xEB}};
// {5640E7E6-C937-4952-BA87-956B514231ED}
constexpr EFI_GUID gVarPolicyProtocolGuid = {0x5640E7E6, 0xC937, 0x4952, {0xBA, 0x87, 0x95, 0x6B, 0x51, 0x42, 0x31, 0xED}};

constexpr UINT64 VAR_POLICY_PROTOCOL_REVISION = 0x10000;

struct VarPolicyProtocol {
  UINT64 Revision;
  EFI_STATUS(EFIAPI* DisablePolicy)();
  EFI_STATUS(EFIAPI* IsPolicyEnabled)(BOOLEAN* State);
  EFI_STATUS(EFIAPI* RegisterPolicy)(const PolicyEntry* Entry);
  EFI_STATUS(EFIAPI* DumpPolicies)(UINT8* Policies, UINT32* Size);
  EFI_STATUS(EFIAPI* LockPolicyInterface)();
  EFI_GET_VARIABLE GetVariable;
  EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
  EFI_SET_VARIABLE SetVariable;  // the trusted entry
  EFI_QUERY_VARIABLE_INFO QueryVariableInfo;
};
static_assert(offsetof(VarPolicyProtocol, DisablePolicy) == 8);
static_assert(offsetof(VarPolicyProtocol, LockPolicyInterface) == 40);
static_assert(offsetof(VarPolicyProtocol, GetVariable) == 48);
static_assert(offsetof(VarPolicyProtocol, SetVariable) == 64);
static_assert(sizeof(VarPolicyProtocol) == 80);

// The GetVariable the engine consults for lock-on-create and lock-on-state.
using PolicyVarReader = EFI_STATUS (*)(VarDriver& D, CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes, UINTN* DataSize, VOID* Data);

struct PolicyTable {
  UINT8* Data;  // pool block; entries back to back in registration order
  UINT32 UsedSize;
  UINT32 Capacity;  // whole 4096-byte pages
  UINT32 Count;
};

struct PolicyEngine {
  PolicyVarReader GetVariable;  // null: not initialised
  UINT8 InterfaceLocked;
  PolicyTable Table;
  // Dump in progress for the SMI handler; spans SMIs.
  UINT8* DumpBuffer;
  UINT32 DumpSize;
  UINT32 DumpCommand;
  // SMRAM copy of the message being handled.
  UINT8* Message;
  VarPolicyProtocol Protocol;  // installed by the entry once it fills the services
};

// Allocates the engine (empty table, not locked) with Reader as its GetVariable,
// and locates the communication-buffer check protocol into
// VarDriver::CommBufferCheck unless start-up already did. The protocol's policy
// functions are set; its four services are the entry's (SetPolicyServices).
EFI_STATUS InitPolicyEngine(VarDriver& D, PolicyVarReader Reader);
void SetPolicyServices(VarDriver& D, EFI_GET_VARIABLE GetVariable, EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName,
                       EFI_SET_VARIABLE TrustedSetVariable, EFI_QUERY_VARIABLE_INFO QueryVariableInfo);

// Entry holds at least Size bytes when Size is at least 44.
bool IsValidPolicyEntry(const UINT8* Entry);
// Best policy for Name (a null-terminated CHAR16 string at any alignment) in
// VendorGuid's namespace; null when none applies.
const UINT8* FindBestPolicy(const VarDriver& D, const void* Name, const EFI_GUID& VendorGuid, UINT8* Priority);

EFI_STATUS RegisterPolicy(VarDriver& D, const UINT8* Entry);
EFI_STATUS DisablePolicy(VarDriver& D);
EFI_STATUS IsPolicyEnabled(VarDriver& D, BOOLEAN* State);
EFI_STATUS DumpPolicies(VarDriver& D, UINT8* Buffer, UINT32* Size);
EFI_STATUS LockPolicyInterface(VarDriver& D);
bool PolicyInterfaceLocked(const VarDriver& D);
EFI_STATUS ValidatePolicyWrite(VarDriver& D, CHAR16* Name, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize, VOID* Data);
// A pool block the caller frees with smmenv::FreePool.
EFI_STATUS BuildLockNowEntry(VarDriver& D, const EFI_GUID* VendorGuid, const CHAR16* Name, UINT8** Entry);
EFI_STATUS LockVariableRequest(VarDriver& D, CHAR16* Name, EFI_GUID* VendorGuid);

// SmiHandlerRegister(VarPolicySmiHandler, gVarPolicySmiHandlerGuid).
EFI_STATUS RegisterVarPolicySmiHandler(VarDriver& D);

// Handles one "VCPC" message of *Size bytes at Buffer.
EFI_STATUS HandleVcpcMessage(VarDriver& D, VOID* Buffer, UINTN* Size);

// Registered with SmiHandlerRegister under gVarPolicySmiHandlerGuid.
EFI_STATUS EFIAPI VarPolicySmiHandler(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer, UINTN* CommBufferSize);
// Check handler form of ValidatePolicyWrite (the first check handler).
EFI_STATUS EFIAPI ValidatePolicyWriteHandler(CHAR16* Name, EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize, VOID* Data);

// Protocol entries.
EFI_STATUS EFIAPI VarPolicyDisableEntry();
EFI_STATUS EFIAPI VarPolicyIsEnabledEntry(BOOLEAN* State);
EFI_STATUS EFIAPI VarPolicyRegisterEntry(const PolicyEntry* Entry);
EFI_STATUS EFIAPI VarPolicyDumpEntry(UINT8* Policies, UINT32* Size);
EFI_STATUS EFIAPI VarPolicyLockEntry();

}  // namespace vs
