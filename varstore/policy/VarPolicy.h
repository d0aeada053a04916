// Variable policy engine: rules attached to a variable name, a family of names
// with '#' hex-digit wildcards, or a whole vendor GUID, and its SMM protocol.
// Callers outside SMM reach it through the "VCPC" handler (comm/).
#pragma once

#include "uefi/PiSmm.h"

namespace vs {

struct PolicyState;
struct ServicesState;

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

// Largest "VCPC" message; the engine holds an SMRAM copy of this size for its
// handler (comm/VcpcHandler.h).
constexpr UINTN VCPC_MAX_MESSAGE_SIZE = 0x4000;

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
using PolicyVarReader = EFI_STATUS (*)(ServicesState& D, CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes, UINTN* DataSize, VOID* Data);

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
  // Dump in progress for the "VCPC" handler; spans SMIs.
  UINT8* DumpBuffer;
  UINT32 DumpSize;
  UINT32 DumpCommand;
  // SMRAM copy of the "VCPC" message being handled.
  UINT8* Message;
  VarPolicyProtocol Protocol;  // installed by the entry once it fills the services
};

// Allocates the engine (empty table, not locked) with Reader as its GetVariable,
// and locates the communication-buffer check protocol into
// PolicyState::CommBufferCheck unless start-up already did. The protocol's policy
// functions are set; its four services are the entry's (SetPolicyServices).
EFI_STATUS InitPolicyEngine(PolicyState& D, PolicyVarReader Reader);
void SetPolicyServices(PolicyState& D, EFI_GET_VARIABLE GetVariable, EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName,
                       EFI_SET_VARIABLE TrustedSetVariable, EFI_QUERY_VARIABLE_INFO QueryVariableInfo);

// Entry holds at least Size bytes when Size is at least 44.
bool IsValidPolicyEntry(const UINT8* Entry);
// Best policy for Name (a null-terminated CHAR16 string at any alignment) in
// VendorGuid's namespace; null when none applies.
const UINT8* FindBestPolicy(const PolicyState& D, const void* Name, const EFI_GUID& VendorGuid, UINT8* Priority);

EFI_STATUS RegisterPolicy(PolicyState& D, const UINT8* Entry);
EFI_STATUS DisablePolicy(PolicyState& D);
EFI_STATUS IsPolicyEnabled(PolicyState& D, BOOLEAN* State);
EFI_STATUS DumpPolicies(PolicyState& D, UINT8* Buffer, UINT32* Size);
EFI_STATUS LockPolicyInterface(PolicyState& D);
bool PolicyInterfaceLocked(const PolicyState& D);
EFI_STATUS ValidatePolicyWrite(PolicyState& D, CHAR16* Name, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize, VOID* Data);
// A pool block the caller frees with smmenv::FreePool.
EFI_STATUS BuildLockNowEntry(PolicyState& D, const EFI_GUID* VendorGuid, const CHAR16* Name, UINT8** Entry);
EFI_STATUS LockVariableRequest(PolicyState& D, CHAR16* Name, EFI_GUID* VendorGuid);

// Check handler form of ValidatePolicyWrite (the first check handler).
EFI_STATUS EFIAPI ValidatePolicyWriteHandler(CHAR16* Name, EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize, VOID* Data);

// Protocol entries.
EFI_STATUS EFIAPI VarPolicyDisableEntry();
EFI_STATUS EFIAPI VarPolicyIsEnabledEntry(BOOLEAN* State);
EFI_STATUS EFIAPI VarPolicyRegisterEntry(const PolicyEntry* Entry);
EFI_STATUS EFIAPI VarPolicyDumpEntry(UINT8* Policies, UINT32* Size);
EFI_STATUS EFIAPI VarPolicyLockEntry();

}  // namespace vs
