// Variable properties and set-variable check handlers. Both are open for
// additions until LockVarChecks; from then on they are fixed and every
// SetVariable is judged by CheckSetVariable.
#pragma once

#include "uefi/PiSmm.h"

namespace vs {

struct PolicyState;

// A variable's check property; also the wire form of the communication buffer.
struct VarProperty {
  UINT16 Revision;  // VAR_PROPERTY_REVISION for a property in force
  UINT16 Property;  // VAR_PROPERTY_READ_ONLY
  UINT32 Attributes;  // 0: any; else the exact attributes, append bit aside
  UINT64 MinSize;
  UINT64 MaxSize;
};
static_assert(sizeof(VarProperty) == 24);
static_assert(offsetof(VarProperty, Property) == 2);
static_assert(offsetof(VarProperty, Attributes) == 4);
static_assert(offsetof(VarProperty, MinSize) == 8);
static_assert(offsetof(VarProperty, MaxSize) == 16);

constexpr UINT16 VAR_PROPERTY_REVISION = 1;
constexpr UINT16 VAR_PROPERTY_READ_ONLY = 0x0001;

// RequestSource values of CheckSetVariable.
constexpr UINT8 VAR_CHECK_TRUSTED = 2;
constexpr UINT8 VAR_CHECK_UNTRUSTED = 3;

// Values of the protocol's request-source byte.
constexpr UINT8 REQUEST_SOURCE_TRUSTED = 0;
constexpr UINT8 REQUEST_SOURCE_UNTRUSTED = 1;

using VarCheckHandler = EFI_STATUS(EFIAPI*)(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize, VOID* Data);

// {B0D8F3C1-B7DE-4C11-BC89-2FB562C8C411}
constexpr EFI_GUID gVarCheckProtocolGuid = {0xB0D8F3C1, 0xB7DE, 0x4C11, {0xBC, 0x89, 0x2F, 0xB5, 0x62, 0xC8, 0xC4, 0x11}};
// {296EB418-C4C8-4E05-AB59-39E8AF56F00A}: SMM exit-boot-services protocol.
constexpr EFI_GUID gSmmExitBootServicesProtocolGuid = {0x296EB418, 0xC4C8, 0x4E05, {0xAB, 0x59, 0x39, 0xE8, 0xAF, 0x56, 0xF0, 0x0A}};
// {27ABF055-B1B8-4C26-8048-748F37BAA2DF}: ExitBootServices event group.
constexpr EFI_GUID gEfiEventExitBootServicesGuid = {0x27ABF055, 0xB1B8, 0x4C26, {0x80, 0x48, 0x74, 0x8F, 0x37, 0xBA, 0xA2, 0xDF}};
// {414E6BDD-E47B-47CC-B244-BB61020CF516}
constexpr EFI_GUID gEfiHardwareErrorVariableGuid = {0x414E6BDD, 0xE47B, 0x47CC, {0xB2, 0x44, 0xBB, 0x61, 0x02, 0x0C, 0xF5, 0x16}};

struct VarCheckProtocol {
  EFI_STATUS(EFIAPI* RegisterCheckHandler)(VarCheckHandler Handler);
  EFI_STATUS(EFIAPI* SetVarProperty)(CHAR16* Name, EFI_GUID* Guid, VarProperty* Property);
  EFI_STATUS(EFIAPI* GetVarProperty)(CHAR16* Name, EFI_GUID* Guid, VarProperty* Property);
  // REQUEST_SOURCE_UNTRUSTED except while the trusted SetVariable entry runs.
  UINT8 RequestSource;
};
static_assert(offsetof(VarCheckProtocol, SetVarProperty) == 8);
static_assert(offsetof(VarCheckProtocol, GetVarProperty) == 16);
static_assert(offsetof(VarCheckProtocol, RequestSource) == 24);

constexpr UINTN VAR_CHECK_BUILTIN_PATTERNS = 6;

// One registered property: a pool block of the header and the name behind it.
struct VarPropertyEntry {
  EFI_GUID VendorGuid;
  VarProperty Property;
  // CHAR16 Name[] follows, null-terminated.
};
static_assert(sizeof(VarPropertyEntry) == 40);

struct VarCheckState {
  VarCheckProtocol Protocol;  // installed as is; holds the request-source byte
  VarPropertyEntry** Properties;
  UINTN PropertyCount;
  UINTN PropertyCapacity;
  VarCheckHandler* Handlers;
  UINTN HandlerCount;
  UINTN HandlerCapacity;
  // Properties of the built-in pattern table, filled in place by SetVarProperty.
  VarProperty PatternProperties[VAR_CHECK_BUILTIN_PATTERNS];
  UINT8 Locked;
  // Open TrustedRequestScopes. The byte in Protocol is writable by any SMM
  // code, so nesting is counted here and never read back from it.
  UINTN TrustedDepth;
};

// Allocates the state (empty lists, request source untrusted), then registers
// ValidatePolicyWrite as the first check handler and the post-exit-boot handler
// as the second. The policy engine need not be initialised yet.
EFI_STATUS InitVarChecks(PolicyState& D);

EFI_STATUS RegisterCheckHandler(PolicyState& D, VarCheckHandler Handler);
EFI_STATUS SetVarProperty(PolicyState& D, const CHAR16* Name, const EFI_GUID* VendorGuid, const VarProperty* Property);
EFI_STATUS GetVarProperty(PolicyState& D, const CHAR16* Name, const EFI_GUID* VendorGuid, VarProperty* Property);
// RequestSource: VAR_CHECK_TRUSTED or anything else for untrusted.
EFI_STATUS CheckSetVariable(PolicyState& D, const CHAR16* Name, const EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize,
                            const VOID* Data, UINT8 RequestSource);
void LockVarChecks(PolicyState& D);

// The checks of a SetVariable request whose arguments passed: the standard
// names and attributes of the global, security-database and hardware-error
// variables, then CheckSetVariable on the payload (for a time-based
// authenticated write, the bytes after its descriptor) with the request's
// source. EFI_SUCCESS or the refusal.
EFI_STATUS CheckSetVariableRequest(PolicyState& D, const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                                   UINT32 Attributes, UINTN DataSize, const VOID* Data);
bool VarChecksLocked(const PolicyState& D);

// The built-in handler: after ExitBootServices six setup variables are read-only.
EFI_STATUS PostExitBootCheck(PolicyState& D, const CHAR16* Name, const EFI_GUID* VendorGuid);

// Request source. The trusted SetVariable entry holds a TrustedRequestScope for
// the length of its call; the write path asks CheckRequestSource for the value
// it passes to CheckSetVariable.
UINT8 GetRequestSource(const PolicyState& D);
void SetRequestSource(PolicyState& D, UINT8 Value);
// Trusted before the ready-to-lock point, or while the byte reads
// REQUEST_SOURCE_TRUSTED; any other byte value counts as untrusted.
bool IsTrustedRequest(const PolicyState& D);
// VAR_CHECK_TRUSTED or VAR_CHECK_UNTRUSTED, as IsTrustedRequest decides.
UINT8 CheckRequestSource(const PolicyState& D);

// Sets the byte to trusted; when the outermost scope ends the byte is
// untrusted again, whatever it held when the first one began.
class TrustedRequestScope {
 public:
  explicit TrustedRequestScope(PolicyState& D);
  ~TrustedRequestScope();
  TrustedRequestScope(const TrustedRequestScope&) = delete;
  TrustedRequestScope& operator=(const TrustedRequestScope&) = delete;

 private:
  PolicyState& Driver;
};

// Protocol entries and handlers reached without context (through PolicyInstance()).
EFI_STATUS EFIAPI VarCheckRegisterHandlerEntry(VarCheckHandler Handler);
EFI_STATUS EFIAPI VarCheckSetPropertyEntry(CHAR16* Name, EFI_GUID* Guid, VarProperty* Property);
EFI_STATUS EFIAPI VarCheckGetPropertyEntry(CHAR16* Name, EFI_GUID* Guid, VarProperty* Property);
EFI_STATUS EFIAPI PostExitBootCheckHandler(CHAR16* Name, EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize, VOID* Data);

// Exit-boot-services tracking: inside SMM a notification on the SMM
// exit-boot-services protocol, outside it a notify-signal event (TPL_NOTIFY)
// in the ExitBootServices group.
EFI_STATUS TrackExitBootServices(PolicyState& D, bool InSmm);
// The two callbacks: both set PolicyState::ExitBootServices and nothing else.
EFI_STATUS EFIAPI ExitBootServicesSmmNotify(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle);
VOID EFIAPI ExitBootServicesEventNotify(EFI_EVENT Event, VOID* Context);

}  // namespace vs
