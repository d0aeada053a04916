// Variable properties and set-variable check handlers.
#include "varstore/policy/VarCheck.h"

#include "smmenv/SmmEnv.h"
#include "varstore/policy/Mor.h"
#include "varstore/policy/PolicyState.h"
#include "varstore/policy/StandardVars.h"
#include "varstore/policy/VarPolicy.h"

namespace vs {

namespace {

// EFI_VARIABLE_AUTHENTICATION_2: 16-byte time stamp, then WIN_CERTIFICATE whose
// 32-bit dwLength opens it.
constexpr UINTN AUTH2_LENGTH_OFFSET = 16;
constexpr UINTN AUTH2_TIMESTAMP_SIZE = 16;

constexpr CHAR16 kHwErrRecPrefix[] = u"HwErrRec";
constexpr UINTN HW_ERR_REC_NAME_CHARS = 12;

bool IsHexDigit(CHAR16 C) { return (C >= u'0' && C <= u'9') || (C >= u'A' && C <= u'F') || (C >= u'a' && C <= u'f'); }

bool IsHwErrRecName(const CHAR16* Name) {
  for (UINTN I = 0; I < HW_ERR_REC_NAME_CHARS; ++I) {
    CHAR16 C = Name[I];
    if (C == 0) return false;
    if (I < 8 ? C != kHwErrRecPrefix[I] : !IsHexDigit(C)) return false;
  }
  return Name[HW_ERR_REC_NAME_CHARS] == 0;
}

// The payload the property and handler checks judge: for a time-based
// authenticated write, the bytes after the EFI_VARIABLE_AUTHENTICATION_2
// descriptor. A descriptor that does not fit in the data leaves no payload;
// nothing outside the caller's bytes is read.
void CheckPayload(UINT32 Attributes, UINTN DataSize, const VOID* Data, UINTN* PayloadSize, const VOID** Payload) {
  *PayloadSize = DataSize;
  *Payload = Data;
  if (!(Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)) return;
  const UINT8* Bytes = static_cast<const UINT8*>(Data);
  if (!Bytes || DataSize < AUTH2_LENGTH_OFFSET + sizeof(UINT32)) {
    *PayloadSize = 0;
    *Payload = Bytes ? Bytes + DataSize : nullptr;
    return;
  }
  UINTN Descriptor = AUTH2_TIMESTAMP_SIZE + smmenv::ReadU32(Bytes + AUTH2_LENGTH_OFFSET);
  if (Descriptor > DataSize) Descriptor = DataSize;
  *PayloadSize = DataSize - Descriptor;
  *Payload = Bytes + Descriptor;
}

constexpr UINTN kTableGrowth = 8;

struct NamedGuid {
  EFI_GUID Guid;
  const CHAR16* Name;
};

// Built-in patterns: the last four characters of each are "####".
constexpr NamedGuid kPatterns[VAR_CHECK_BUILTIN_PATTERNS] = {
    {gEfiGlobalVariableGuid, u"Boot####"},
    {gEfiGlobalVariableGuid, u"Driver####"},
    {gEfiGlobalVariableGuid, u"SysPrep####"},
    {gEfiGlobalVariableGuid, u"Key####"},
    {gEfiGlobalVariableGuid, u"PlatformRecovery####"},
    {gEfiHardwareErrorVariableGuid, u"HwErrRec####"},
};

constexpr EFI_GUID kSetupGuid = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
constexpr EFI_GUID kBoardInfoGuid = {0x1E785E1A, 0x8EC4, 0x49E4, {0x82, 0x75, 0xFB, 0xBD, 0xED, 0xED, 0x18, 0xE7}};
constexpr EFI_GUID kCpuSetupVolatileGuid = {0xB08F97FF, 0xE6E8, 0x4193, {0xA9, 0x97, 0x5E, 0x9E, 0x9B, 0x0A, 0xDB, 0x32}};
constexpr EFI_GUID kSecureBootEnableGuid = {0xF0A30BC7, 0xAF08, 0x4556, {0x99, 0xC4, 0x00, 0x10, 0x09, 0xC9, 0x3A, 0x44}};

// Read-only for untrusted writers once boot services are gone.
constexpr NamedGuid kPostExitBootProtected[] = {
    {kSetupGuid, u"SetupVolatileData"},
    {kSetupGuid, u"InitSetupVariable"},
    {kSetupGuid, u"SetupCpuFeatures"},
    {kBoardInfoGuid, u"BoardInfoSetup"},
    {kCpuSetupVolatileGuid, u"CpuSetupVolatileData"},
    {kSecureBootEnableGuid, u"SecureBootEnable"},
};

inline const CHAR16* EntryName(const VarPropertyEntry* E) {
  return reinterpret_cast<const CHAR16*>(reinterpret_cast<const UINT8*>(E) + sizeof(VarPropertyEntry));
}

// Lower case is refused here, so Boot00AF falls under Boot#### but Boot00af does not.
inline bool IsUpperHexDigit(CHAR16 C) { return (C >= u'0' && C <= u'9') || (C >= u'A' && C <= u'F'); }

// Name against a pattern ending in four '#'. Reads Name no further than the
// pattern's length plus its terminator.
bool MatchesPattern(const CHAR16* Name, const CHAR16* Pattern) {
  // A pattern needs at least four characters, or Length - 4 would wrap. A shorter Name stops the
  // loops at its own terminator, which equals no prefix character and is no hex digit.
  const UINTN Length = smmenv::StrLen(Pattern);
  for (UINTN I = 0; I < Length - 4; ++I) {
    if (Name[I] != Pattern[I]) return false;
  }
  for (UINTN I = Length - 4; I < Length; ++I) {
    if (!IsUpperHexDigit(Name[I])) return false;
  }
  return Name[Length] == 0;
}

// Registered entries are searched first, so a property set for Boot0001 outranks the one for
// Boot####. With Wildcard false a built-in slot is found only by its literal pattern name, which
// keeps SetVarProperty from storing Boot0001 over the whole pattern. The result points into the
// live state, and a pattern slot not yet set has Revision 0, so readers must check Revision first.
VarProperty* Lookup(VarCheckState& S, const CHAR16* Name, const EFI_GUID& Guid, bool Wildcard) {
  for (UINTN I = 0; I < S.PropertyCount; ++I) {
    VarPropertyEntry* E = S.Properties[I];
    if (GuidEqual(E->VendorGuid, Guid) && smmenv::StrEqual(EntryName(E), Name)) return &E->Property;
  }
  for (UINTN I = 0; I < VAR_CHECK_BUILTIN_PATTERNS; ++I) {
    if (!GuidEqual(kPatterns[I].Guid, Guid)) continue;
    if ((Wildcard && MatchesPattern(Name, kPatterns[I].Name)) || smmenv::StrEqual(Name, kPatterns[I].Name)) {
      return &S.PatternProperties[I];
    }
  }
  return nullptr;
}

// Appends Item to a pointer-sized array that grows by kTableGrowth slots; the
// array is left as it was when it cannot grow.
template <typename T>
EFI_STATUS Append(PolicyState& D, T*& Array, UINTN& Count, UINTN& Capacity, T Item) {
  if (Count == Capacity) {
    const UINTN NewCapacity = Capacity + kTableGrowth;
    T* Grown = static_cast<T*>(smmenv::AllocatePool(D.Env, NewCapacity * sizeof(T)));
    if (Grown == nullptr) return EFI_OUT_OF_RESOURCES;
    smmenv::CopyMem(Grown, Array, Count * sizeof(T));
    if (Array != nullptr) smmenv::FreePool(D.Env, Array);
    Array = Grown;
    Capacity = NewCapacity;
  }
  Array[Count++] = Item;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS InitVarChecks(PolicyState& D) {
  if (D.Checks != nullptr) return EFI_ALREADY_STARTED;
  auto* S = static_cast<VarCheckState*>(smmenv::AllocateZeroPool(D.Env, sizeof(VarCheckState)));
  if (S == nullptr) return EFI_OUT_OF_RESOURCES;
  S->Protocol.RegisterCheckHandler = VarCheckRegisterHandlerEntry;
  S->Protocol.SetVarProperty = VarCheckSetPropertyEntry;
  S->Protocol.GetVarProperty = VarCheckGetPropertyEntry;
  S->Protocol.RequestSource = REQUEST_SOURCE_UNTRUSTED;
  D.Checks = S;
  EFI_STATUS Status = RegisterCheckHandler(D, ValidatePolicyWriteHandler);
  if (EFI_ERROR(Status)) return Status;
  if (!S->Locked) Status = RegisterCheckHandler(D, PostExitBootCheckHandler);
  return Status;
}

EFI_STATUS RegisterCheckHandler(PolicyState& D, VarCheckHandler Handler) {
  if (Handler == nullptr) return EFI_INVALID_PARAMETER;
  if (D.Checks == nullptr) return EFI_NOT_READY;
  VarCheckState& S = *D.Checks;
  if (S.Locked) return EFI_ACCESS_DENIED;
  return Append(D, S.Handlers, S.HandlerCount, S.HandlerCapacity, Handler);
}

EFI_STATUS SetVarProperty(PolicyState& D, const CHAR16* Name, const EFI_GUID* VendorGuid, const VarProperty* Property) {
  if (Name == nullptr || Name[0] == 0 || VendorGuid == nullptr || Property == nullptr) return EFI_INVALID_PARAMETER;
  if (smmenv::ReadU16(&Property->Revision) != VAR_PROPERTY_REVISION) return EFI_INVALID_PARAMETER;
  if (D.Checks == nullptr) return EFI_NOT_READY;
  VarCheckState& S = *D.Checks;
  if (S.Locked) return EFI_ACCESS_DENIED;

  if (VarProperty* Found = Lookup(S, Name, *VendorGuid, false)) {
    smmenv::CopyMem(Found, Property, sizeof(VarProperty));
    return EFI_SUCCESS;
  }
  const UINTN NameSize = smmenv::StrSize(Name);
  auto* E = static_cast<VarPropertyEntry*>(smmenv::AllocateZeroPool(D.Env, sizeof(VarPropertyEntry) + NameSize));
  if (E == nullptr) return EFI_OUT_OF_RESOURCES;
  smmenv::CopyMem(&E->VendorGuid, VendorGuid, sizeof(EFI_GUID));
  smmenv::CopyMem(&E->Property, Property, sizeof(VarProperty));
  smmenv::CopyMem(reinterpret_cast<UINT8*>(E) + sizeof(VarPropertyEntry), Name, NameSize);
  const EFI_STATUS Status = Append(D, S.Properties, S.PropertyCount, S.PropertyCapacity, E);
  if (EFI_ERROR(Status)) smmenv::FreePool(D.Env, E);
  return Status;
}

EFI_STATUS GetVarProperty(PolicyState& D, const CHAR16* Name, const EFI_GUID* VendorGuid, VarProperty* Property) {
  if (Name == nullptr || Name[0] == 0 || VendorGuid == nullptr || Property == nullptr) return EFI_INVALID_PARAMETER;
  if (D.Checks == nullptr) return EFI_NOT_FOUND;
  const VarProperty* Found = Lookup(*D.Checks, Name, *VendorGuid, true);
  if (Found == nullptr || Found->Revision != VAR_PROPERTY_REVISION) return EFI_NOT_FOUND;
  smmenv::CopyMem(Property, Found, sizeof(VarProperty));
  return EFI_SUCCESS;
}

EFI_STATUS CheckSetVariable(PolicyState& D, const CHAR16* Name, const EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize,
                            const VOID* Data, UINT8 RequestSource) {
  if (D.Checks == nullptr || !D.Checks->Locked) return EFI_SUCCESS;
  VarCheckState& S = *D.Checks;
  if (Name == nullptr || VendorGuid == nullptr) return EFI_INVALID_PARAMETER;
  const bool Trusted = RequestSource == VAR_CHECK_TRUSTED;

  const VarProperty* P = Lookup(S, Name, *VendorGuid, true);
  if (P != nullptr && P->Revision == VAR_PROPERTY_REVISION) {
    if (!Trusted && (P->Property & VAR_PROPERTY_READ_ONLY) != 0) return EFI_WRITE_PROTECTED;
    const bool Deletion = Attributes == 0 || (DataSize == 0 && (Attributes & EFI_VARIABLE_APPEND_WRITE) == 0);
    if (!Deletion) {
      if (P->Attributes != 0 && (Attributes & ~EFI_VARIABLE_APPEND_WRITE) != P->Attributes) return EFI_INVALID_PARAMETER;
      if (DataSize != 0 && (DataSize < P->MinSize || DataSize > P->MaxSize)) return EFI_INVALID_PARAMETER;
    }
  }

  for (UINTN I = 0; I < S.HandlerCount; ++I) {
    // The handler form is the protocol's; handlers only read the request.
    const EFI_STATUS Status = S.Handlers[I](const_cast<CHAR16*>(Name), const_cast<EFI_GUID*>(VendorGuid), Attributes, DataSize,
                                            const_cast<VOID*>(Data));
    if (!EFI_ERROR(Status)) continue;
    if (Status == EFI_WRITE_PROTECTED && Trusted) continue;
    // A handler that cannot judge yet must not silence the handlers behind it.
    if (Status == EFI_NOT_READY) continue;
    return Status;
  }
  return EFI_SUCCESS;
}

void LockVarChecks(PolicyState& D) {
  if (D.Checks != nullptr) D.Checks->Locked = 1;
}

bool VarChecksLocked(const PolicyState& D) { return D.Checks != nullptr && D.Checks->Locked != 0; }

EFI_STATUS PostExitBootCheck(PolicyState& D, const CHAR16* Name, const EFI_GUID* VendorGuid) {
  if (!D.ExitBootServices) return EFI_SUCCESS;
  if (Name == nullptr || VendorGuid == nullptr) return EFI_SUCCESS;
  for (const NamedGuid& P : kPostExitBootProtected) {
    if (GuidEqual(P.Guid, *VendorGuid) && smmenv::StrEqual(P.Name, Name)) return EFI_WRITE_PROTECTED;
  }
  return EFI_SUCCESS;
}

UINT8 GetRequestSource(const PolicyState& D) { return D.Checks != nullptr ? D.Checks->Protocol.RequestSource : REQUEST_SOURCE_UNTRUSTED; }

void SetRequestSource(PolicyState& D, UINT8 Value) {
  if (D.Checks != nullptr) D.Checks->Protocol.RequestSource = Value;
}

bool IsTrustedRequest(const PolicyState& D) { return !D.ReadyToLock || GetRequestSource(D) == REQUEST_SOURCE_TRUSTED; }

UINT8 CheckRequestSource(const PolicyState& D) { return IsTrustedRequest(D) ? VAR_CHECK_TRUSTED : VAR_CHECK_UNTRUSTED; }

TrustedRequestScope::TrustedRequestScope(PolicyState& D) : Driver(D) {
  if (D.Checks == nullptr) return;
  ++D.Checks->TrustedDepth;
  SetRequestSource(D, REQUEST_SOURCE_TRUSTED);
}

TrustedRequestScope::~TrustedRequestScope() {
  VarCheckState* S = Driver.Checks;
  if (S == nullptr) return;
  if (S->TrustedDepth != 0) --S->TrustedDepth;
  // An inner call leaves the outer one trusted; the last one ends the trust.
  SetRequestSource(Driver, S->TrustedDepth != 0 ? REQUEST_SOURCE_TRUSTED : REQUEST_SOURCE_UNTRUSTED);
}

EFI_STATUS EFIAPI VarCheckRegisterHandlerEntry(VarCheckHandler Handler) {
  return PolicyInstance() ? RegisterCheckHandler(*PolicyInstance(), Handler) : EFI_NOT_READY;
}

EFI_STATUS EFIAPI VarCheckSetPropertyEntry(CHAR16* Name, EFI_GUID* Guid, VarProperty* Property) {
  return PolicyInstance() ? SetVarProperty(*PolicyInstance(), Name, Guid, Property) : EFI_NOT_READY;
}

EFI_STATUS EFIAPI VarCheckGetPropertyEntry(CHAR16* Name, EFI_GUID* Guid, VarProperty* Property) {
  return PolicyInstance() ? GetVarProperty(*PolicyInstance(), Name, Guid, Property) : EFI_NOT_READY;
}

EFI_STATUS EFIAPI PostExitBootCheckHandler(CHAR16* Name, EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize, VOID* Data) {
  return PolicyInstance() ? PostExitBootCheck(*PolicyInstance(), Name, Guid) : EFI_SUCCESS;
}

EFI_STATUS TrackExitBootServices(PolicyState& D, bool InSmm) {
  if (InSmm) {
    if (D.Env.Smst == nullptr || D.Env.Smst->SmmRegisterProtocolNotify == nullptr) return EFI_NOT_READY;
    VOID* Registration = nullptr;
    return D.Env.Smst->SmmRegisterProtocolNotify(&gSmmExitBootServicesProtocolGuid, ExitBootServicesSmmNotify, &Registration);
  }
  if (D.Env.BootServices == nullptr || D.Env.BootServices->CreateEventEx == nullptr) return EFI_NOT_READY;
  EFI_EVENT Event = nullptr;
  return D.Env.BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ExitBootServicesEventNotify, nullptr,
                                           &gEfiEventExitBootServicesGuid, &Event);
}

EFI_STATUS EFIAPI ExitBootServicesSmmNotify(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle) {
  if (PolicyInstance() == nullptr) return EFI_SUCCESS;
  PolicyInstance()->ExitBootServices = 1;
  // Inside SMM the lock can be taken here; the event outside SMM only sets the flag.
  ReadyToLockFallback(*PolicyInstance());
  return EFI_SUCCESS;
}

VOID EFIAPI ExitBootServicesEventNotify(EFI_EVENT Event, VOID* Context) {
  if (PolicyInstance() != nullptr) PolicyInstance()->ExitBootServices = 1;
}

EFI_STATUS CheckSetVariableRequest(PolicyState& D, const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                                   UINT32 Attributes, UINTN DataSize, const VOID* Data) {
  UINT32 Checked = Attributes;
  bool Write = ((Attributes & EFI_VARIABLE_APPEND_WRITE) || DataSize != 0) && (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS);
  if (Write) {
    Checked &= ~EFI_VARIABLE_APPEND_WRITE;
    if (GuidEqual(*VendorGuid, gEfiGlobalVariableGuid)) {
      if (!IsStandardGlobalVariable(VariableName, Checked)) return EFI_INVALID_PARAMETER;
    } else if (GuidEqual(*VendorGuid, gEfiImageSecurityDatabaseGuid)) {
      if (!IsStandardSecurityDbVariable(VariableName, Checked)) return EFI_INVALID_PARAMETER;
    } else if (Checked & EFI_VARIABLE_HARDWARE_ERROR_RECORD) {
      if (!GuidEqual(*VendorGuid, gEfiHardwareErrorVariableGuid) || !IsHwErrRecName(VariableName))
        return EFI_INVALID_PARAMETER;
    }
  }

  UINTN PayloadSize;
  const VOID* Payload;
  CheckPayload(Attributes, DataSize, Data, &PayloadSize, &Payload);
  EFI_STATUS Status = CheckSetVariable(D, const_cast<CHAR16*>(VariableName), const_cast<EFI_GUID*>(VendorGuid), Checked,
                                       PayloadSize, const_cast<VOID*>(Payload), CheckRequestSource(D));
  if (Status == EFI_NOT_READY || !EFI_ERROR(Status)) return EFI_SUCCESS;
  return Status;
}

}  // namespace vs
