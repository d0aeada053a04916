// The variable communication SMI handler: the wire format of VarCommBuffer and
// the order of its checks. Every input is read once, from SMRAM copies; the
// caller's buffer may change under the handler at any time.
#pragma once

#include "varstore/store/VarStore.h"

namespace vs {

struct CommState;

// {45AC8863-E3FA-4A38-A23C-00BCD10CBD50}: handler GUID, private variable
// protocol and the vendor GUID of "NvramMailBox".
constexpr EFI_GUID gVarCommGuid = {0x45AC8863, 0xE3FA, 0x4A38, {0xA2, 0x3C, 0x00, 0xBC, 0xD1, 0x0C, 0xBD, 0x50}};

constexpr UINT64 VarCommFnGetVariable = 0xC000000000000000ULL;
constexpr UINT64 VarCommFnGetNextVariableName = 0xC000000000000001ULL;
constexpr UINT64 VarCommFnSetVariable = 0xC000000000000002ULL;
constexpr UINT64 VarCommFnQueryVariableInfo = 0xC000000000000003ULL;
constexpr UINT64 VarCommFnLockVariable = 0xC000000000000004ULL;
constexpr UINT64 VarCommFnExitBootServices = 0xC000000000000005ULL;
constexpr UINT64 VarCommFnArmWriteFilter = 0xC000000000000006ULL;
constexpr UINT64 VarCommFnSetProperty = 0xC000000000000007ULL;
constexpr UINT64 VarCommFnGetProperty = 0xC000000000000008ULL;

// Common first field: the function code in, the request's EFI_STATUS out.
struct VarCommBuffer {
  union {
    UINT64 Function;
    EFI_STATUS ReturnStatus;
  };
};
static_assert(sizeof(VarCommBuffer) == 8);

// Codes 0 and 2; Name then Data follow.
struct VarCommVariable {
  union {
    UINT64 Function;
    EFI_STATUS ReturnStatus;
  };
  EFI_GUID VendorGuid;
  UINT32 Attributes;
  UINT32 Reserved;
  UINT64 NameSize;
  UINT64 DataSize;
};
static_assert(sizeof(VarCommVariable) == 48);
static_assert(__builtin_offsetof(VarCommVariable, VendorGuid) == 8);
static_assert(__builtin_offsetof(VarCommVariable, Attributes) == 24);
static_assert(__builtin_offsetof(VarCommVariable, NameSize) == 32);
static_assert(__builtin_offsetof(VarCommVariable, DataSize) == 40);

// Codes 1 and 4; Name follows.
struct VarCommName {
  union {
    UINT64 Function;
    EFI_STATUS ReturnStatus;
  };
  UINT64 NameSize;
  EFI_GUID VendorGuid;
};
static_assert(sizeof(VarCommName) == 32);
static_assert(__builtin_offsetof(VarCommName, NameSize) == 8);
static_assert(__builtin_offsetof(VarCommName, VendorGuid) == 16);

// Code 3, exactly this size.
struct VarCommQuery {
  union {
    UINT64 Function;
    EFI_STATUS ReturnStatus;
  };
  UINT32 Attributes;
  UINT32 Reserved;
  UINT64 MaximumVariableStorageSize;
  UINT64 RemainingVariableStorageSize;
  UINT64 MaximumVariableSize;
};
static_assert(sizeof(VarCommQuery) == 40);
static_assert(__builtin_offsetof(VarCommQuery, MaximumVariableStorageSize) == 16);
static_assert(__builtin_offsetof(VarCommQuery, MaximumVariableSize) == 32);

// Codes 7 and 8; Name follows. The property is the 24-byte VarProperty layout.
struct VarCommProperty {
  union {
    UINT64 Function;
    EFI_STATUS ReturnStatus;
  };
  EFI_GUID VendorGuid;
  UINT64 NameSize;
  UINT8 Property[24];
};
static_assert(sizeof(VarCommProperty) == 56);
static_assert(__builtin_offsetof(VarCommProperty, NameSize) == 24);
static_assert(__builtin_offsetof(VarCommProperty, Property) == 32);

// Serves one request in [Buffer, Buffer + Size) as the SMI handler does.
void HandleVarComm(CommState& D, VOID* Buffer, UINTN Size);

// PI SMI handler form; reaches the driver through CommInstance(). Always EFI_SUCCESS.
EFI_STATUS EFIAPI VarCommSmiHandler(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer, UINTN* CommBufferSize);

EFI_STATUS RegisterVarCommHandler(CommState& D);

}  // namespace vs
