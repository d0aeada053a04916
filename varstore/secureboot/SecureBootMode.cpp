// Secure Boot mode variables, transitions and the hooks that guard them.
//
// Internal writes go through the variable core behind the hook chains, so the
// guards here never block the driver's own mode updates. Every mode change
// writes "DeploymentModeNv" first and "SetupMode" after it.
#include "varstore/policy/SystemAccess.h"
#include "varstore/secureboot/SecureBoot.h"

namespace vs {

namespace {

constexpr UINT8 kDefaultSettings[SECURE_BOOT_SETUP_SIZE] = {0x00, 0x01, 0x01, 0x01, 0x04, 0x04, 0x04};

constexpr UINT32 ATTR_BS = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 ATTR_BS_RT = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 ATTR_NV_BS = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 ATTR_NV_BS_RT = ATTR_NV_BS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 ATTR_AUTH_BITS = EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

constexpr const CHAR16* kReadOnlyModeVariables[] = {
    u"SetupMode",  u"SecureBoot", u"AuditMode",  u"DeployedMode", u"VendorKeys", u"SignatureSupport",
    u"dbDefault",  u"dbxDefault", u"dbtDefault", u"dbrDefault",   u"PKDefault",  u"KEKDefault",
    nullptr,
};

bool NameIs(const CHAR16* Name, const CHAR16* Expected) {
  UINTN I = 0;
  for (; Expected[I] != 0; ++I) {
    if (Name[I] != Expected[I]) return false;
  }
  return Name[I] == 0;
}

bool IsUpperHex(CHAR16 C) { return (C >= u'0' && C <= u'9') || (C >= u'A' && C <= u'F'); }

bool IsOsRecoveryName(const CHAR16* Name) {
  constexpr CHAR16 kPrefix[] = u"OsRecovery";
  UINTN I = 0;
  for (; kPrefix[I] != 0; ++I) {
    if (Name[I] != kPrefix[I]) return false;
  }
  for (UINTN J = 0; J < 4; ++J) {
    if (!IsUpperHex(Name[I + J])) return false;
  }
  return Name[I + 4] == 0;
}

EFI_STATUS CoreRead(SecureBootState& S, const CHAR16* Name, const EFI_GUID& Guid, UINT32* Attributes, UINTN* Size,
                    VOID* Data) {
  if (!S.Core.Read) return EFI_NOT_FOUND;
  return S.Core.Read(S.Core.Context, Name, &Guid, Attributes, Size, Data);
}

EFI_STATUS CoreWrite(SecureBootState& S, const CHAR16* Name, const EFI_GUID& Guid, UINT32 Attributes, UINTN Size,
                     const VOID* Data) {
  if (!S.Core.Write) return EFI_DEVICE_ERROR;
  return S.Core.Write(S.Core.Context, Name, &Guid, Attributes, Size, Data);
}

bool Exists(SecureBootState& S, const CHAR16* Name, const EFI_GUID& Guid) {
  if (!S.Core.Find) return false;
  UINT32 Attributes = 0;
  const UINT8* Data = nullptr;
  UINTN Size = 0;
  return S.Core.Find(S.Core.Context, Name, &Guid, &Attributes, &Data, &Size) == EFI_SUCCESS;
}

// The first data byte of a stored variable; false when absent or empty.
bool FirstByte(SecureBootState& S, const CHAR16* Name, const EFI_GUID& Guid, UINT8* Value) {
  if (!S.Core.Find) return false;
  UINT32 Attributes = 0;
  const UINT8* Data = nullptr;
  UINTN Size = 0;
  if (S.Core.Find(S.Core.Context, Name, &Guid, &Attributes, &Data, &Size) != EFI_SUCCESS || !Data || Size == 0)
    return false;
  *Value = Data[0];
  return true;
}

EFI_STATUS SystemAccessRead(VOID* Context, const CHAR16* Name, const EFI_GUID* Guid, UINT32* Attributes, UINTN* Size,
                            VOID* Data) {
  SecureBootState& S = *static_cast<SecureBootState*>(Context);
  return CoreRead(S, Name, *Guid, Attributes, Size, Data);
}

// KeyChangeGrantChecks: "SecureBootSetup" with attributes exactly BS and byte 1 set.
bool SetupGrantsKeyChange(SecureBootState& S) {
  UINT8 Buffer[SECURE_BOOT_SETUP_SIZE];
  UINT32 Attributes = 0;
  UINTN Size = sizeof(Buffer);
  EFI_STATUS Status = CoreRead(S, u"SecureBootSetup", gSecureBootSetupGuid, &Attributes, &Size, Buffer);
  return Status == EFI_SUCCESS && Attributes == ATTR_BS && Size > 1 && Buffer[1] == 1;
}

using BoolCheck = bool (*)(SecureBootState& S);
constexpr BoolCheck kSystemAccessChecks[] = {SystemAccessGranted, nullptr};
constexpr BoolCheck kKeyChangeGrantChecks[] = {SetupGrantsKeyChange, nullptr};

bool AnyCheck(const BoolCheck* Table, SecureBootState& S) {
  for (const BoolCheck* C = Table; *C; ++C) {
    if ((*C)(S)) return true;
  }
  return false;
}

// The guard's conditions for a change of the settings: the CMOS override bit,
// or the window open and the system access switch granting it.
bool SettingsChangeAllowed(SecureBootState& S, bool* Override) {
  UINT8 Cmos = S.Core.ReadCmos ? S.Core.ReadCmos(S.Core.Context, CMOS_SECURE_BOOT_INDEX) : 0;
  *Override = (Cmos & CMOS_SECURE_BOOT_OVERRIDE) != 0;
  if (*Override) return true;
  if (!PreBootWindowOpen(S)) return false;
  return AnyCheck(kSystemAccessChecks, S);
}

UINT8 SetupModeFor(UINT32 Mode) { return Mode == SECURE_BOOT_MODE_SETUP || Mode == SECURE_BOOT_MODE_AUDIT ? 1 : 0; }

// The mode a PK write leaves behind, or the current one when nothing changes.
UINT32 ModeAfterPkWrite(UINT32 Mode, bool Enrolled) {
  if (Enrolled && Mode == SECURE_BOOT_MODE_SETUP) return SECURE_BOOT_MODE_USER;
  if (Enrolled && Mode == SECURE_BOOT_MODE_AUDIT) return SECURE_BOOT_MODE_DEPLOYED;
  if (!Enrolled && (Mode == SECURE_BOOT_MODE_USER || Mode == SECURE_BOOT_MODE_DEPLOYED)) return SECURE_BOOT_MODE_SETUP;
  return Mode;
}

}  // namespace

void InitSecureBootState(SecureBootState& S) {
  S.Mode = SECURE_BOOT_MODE_USER;
  S.VendorKeys = 1;
  S.PreBootWindow = 1;
  smmenv::CopyMem(S.Settings, kDefaultSettings, sizeof(S.Settings));
  S.Crypto = nullptr;
  smmenv::ZeroMem(S.Digest, sizeof(S.Digest));
  S.DigestSize = 0;
  smmenv::ZeroMem(S.KeyDigest, sizeof(S.KeyDigest));
}

bool PreBootWindowOpen(const SecureBootState& S) {
  if (S.Core.Runtime && *S.Core.Runtime) return false;
  return S.PreBootWindow != 0;
}

void ClosePreBootWindow(SecureBootState& S) { S.PreBootWindow = 0; }

bool SystemAccessGranted(SecureBootState& S) { return IsSystemAccessZero(SystemAccessRead, &S); }

EFI_STATUS LoadSecureBootState(SecureBootState& S) {
  UINT8 Value = 0;
  S.Mode = FirstByte(S, u"DeploymentModeNv", gDeploymentModeNvGuid, &Value) ? Value : SECURE_BOOT_MODE_USER;
  S.VendorKeys = FirstByte(S, u"VendorKeysNv", gVendorKeysNvGuid, &Value) ? Value : 1;
  SettleModeWithPk(S);
  // "SetupMode" exists from load on: a volatile variable cannot be created at
  // runtime, so a later mode change must find it to change it.
  if (!Exists(S, u"SetupMode", gEfiGlobalVariableGuid)) SetModeByte(S, u"SetupMode", SetupModeFor(S.Mode));
  return RefreshSecureBootSettings(S);
}

EFI_STATUS SettleModeWithPk(SecureBootState& S) {
  UINT32 Wanted = ModeAfterPkWrite(S.Mode, IsPkEnrolled(S));
  if (Wanted == S.Mode) return EFI_SUCCESS;
  return SetSecureBootMode(S, Wanted);
}

EFI_STATUS RefreshSecureBootSettings(SecureBootState& S) {
  if (!PreBootWindowOpen(S)) return EFI_SUCCESS;
  // The read fills at most the copy; a larger variable leaves it unchanged.
  UINTN Size = sizeof(S.Settings);
  return CoreRead(S, u"SecureBootSetup", gSecureBootSetupGuid, nullptr, &Size, S.Settings);
}

EFI_STATUS SetModeByte(SecureBootState& S, const CHAR16* Name, UINT8 Value) {
  if (S.Core.Find && S.Core.PatchByte) {
    UINT32 Attributes = 0;
    const UINT8* Data = nullptr;
    UINTN Size = 0;
    if (S.Core.Find(S.Core.Context, Name, &gEfiGlobalVariableGuid, &Attributes, &Data, &Size) == EFI_SUCCESS &&
        Size == 1) {
      if (Data && Data[0] == Value) return EFI_SUCCESS;
      EFI_STATUS Status = S.Core.PatchByte(S.Core.Context, Name, &gEfiGlobalVariableGuid, Value);
      if (Status != EFI_UNSUPPORTED) return Status;
    }
  }
  return CoreWrite(S, Name, gEfiGlobalVariableGuid, ATTR_BS_RT, 1, &Value);
}

EFI_STATUS SetSecureBootMode(SecureBootState& S, UINT32 NewMode) {
  const UINT32 Old = S.Mode;
  // Out of Audit only into Deployed, out of Deployed only into Setup.
  bool Allowed = Old == SECURE_BOOT_MODE_USER || Old == SECURE_BOOT_MODE_SETUP ||
                 (Old == SECURE_BOOT_MODE_AUDIT && NewMode == SECURE_BOOT_MODE_DEPLOYED) ||
                 (Old == SECURE_BOOT_MODE_DEPLOYED && NewMode == SECURE_BOOT_MODE_SETUP);
  if (!Allowed || NewMode > SECURE_BOOT_MODE_DEPLOYED) return EFI_INVALID_PARAMETER;
  UINT8 Byte = static_cast<UINT8>(NewMode);
  EFI_STATUS Status = CoreWrite(S, u"DeploymentModeNv", gDeploymentModeNvGuid, ATTR_NV_BS_RT, 1, &Byte);
  if (EFI_ERROR(Status)) return Status;
  S.Mode = NewMode;
  bool WriteSetupMode = false;
  if (Old == SECURE_BOOT_MODE_USER) {
    WriteSetupMode = NewMode == SECURE_BOOT_MODE_SETUP || NewMode == SECURE_BOOT_MODE_AUDIT;
  } else if (Old == SECURE_BOOT_MODE_SETUP) {
    WriteSetupMode = NewMode == SECURE_BOOT_MODE_USER;
  } else {
    // Audit -> Deployed enrolls PK (SetupMode 0); Deployed -> Setup removes it.
    WriteSetupMode = true;
  }
  if (!WriteSetupMode) return Status;
  return SetModeByte(S, u"SetupMode", SetupModeFor(NewMode));
}

bool IsKeyChangeAuthorized(SecureBootState& S) {
  if (!PreBootWindowOpen(S)) return false;
  RefreshSecureBootSettings(S);
  if (!AnyCheck(kSystemAccessChecks, S)) return false;
  if (AnyCheck(kKeyChangeGrantChecks, S)) return true;
  return S.Settings[1] == 1;
}

bool IsPkEnrolled(SecureBootState& S) {
  if (!S.Core.Find) return false;
  UINT32 Attributes = 0;
  const UINT8* Data = nullptr;
  UINTN Size = 0;
  if (S.Core.Find(S.Core.Context, u"PK", &gEfiGlobalVariableGuid, &Attributes, &Data, &Size) != EFI_SUCCESS) return false;
  return (Attributes & ATTR_AUTH_BITS) != 0;
}

KeyVarKind ClassifyKeyVar(const CHAR16* Name, const EFI_GUID* Guid) {
  if (!Name || !Guid) return KEY_VAR_PRIVATE;
  if (GuidEqual(*Guid, gEfiImageSecurityDatabaseGuid)) return KEY_VAR_SECURITY_DATABASE;
  bool Global = GuidEqual(*Guid, gEfiGlobalVariableGuid);
  if (Global && NameIs(Name, u"PK")) return KEY_VAR_PK;
  if (Global && NameIs(Name, u"KEK")) return KEY_VAR_KEK;
  if (Global && NameIs(Name, u"OsRecoveryOrder")) return KEY_VAR_OS_RECOVERY;
  if (IsOsRecoveryName(Name)) return KEY_VAR_OS_RECOVERY;
  return KEY_VAR_PRIVATE;
}

EFI_STATUS SecureBootEnableReadHook(SecureBootState& S, const CHAR16* Name, const EFI_GUID* Guid, UINT32* Attributes,
                                    UINTN* DataSize, VOID* Data) {
  if (!Name || !Guid || !DataSize || !GuidEqual(*Guid, gSecureBootEnableGuid) || !NameIs(Name, u"SecureBootEnable") ||
      *DataSize != 1)
    return EFI_UNSUPPORTED;
  return CoreRead(S, u"SecureBoot", gEfiGlobalVariableGuid, Attributes, DataSize, Data);
}

EFI_STATUS SecureBootEnableWriteHook(SecureBootState& S, const CHAR16* Name, const EFI_GUID* Guid, UINT32,
                                     UINTN DataSize, const VOID* Data) {
  if (!Name || !Guid || !GuidEqual(*Guid, gSecureBootEnableGuid) || !NameIs(Name, u"SecureBootEnable") || DataSize != 1)
    return EFI_UNSUPPORTED;
  bool Override = false;
  if (!SettingsChangeAllowed(S, &Override)) return EFI_WRITE_PROTECTED;
  if (!Data) return EFI_INVALID_PARAMETER;
  UINT8 Buffer[SECURE_BOOT_SETUP_SIZE];
  UINT32 Attributes = 0;
  UINTN Size = sizeof(Buffer);
  EFI_STATUS Status = CoreRead(S, u"SecureBootSetup", gSecureBootSetupGuid, &Attributes, &Size, Buffer);
  if (EFI_ERROR(Status)) return Status;
  if (Size == 0) return EFI_NOT_FOUND;
  Buffer[0] = static_cast<const UINT8*>(Data)[0] & 1;
  return CoreWrite(S, u"SecureBootSetup", gSecureBootSetupGuid, Attributes, Size, Buffer);
}

EFI_STATUS SecureBootSetupGuard(SecureBootState& S, const CHAR16* Name, const EFI_GUID* Guid, UINT32, UINTN DataSize,
                                const VOID*) {
  if (!Name || !Guid || !GuidEqual(*Guid, gSecureBootSetupGuid) || !NameIs(Name, u"SecureBootSetup"))
    return EFI_UNSUPPORTED;
  bool Override = false;
  if (!SettingsChangeAllowed(S, &Override)) return EFI_WRITE_PROTECTED;
  if (Override) return EFI_UNSUPPORTED;
  return DataSize == SECURE_BOOT_SETUP_SIZE ? EFI_UNSUPPORTED : EFI_WRITE_PROTECTED;
}

EFI_STATUS KeyVariableHook(SecureBootState& S, const CHAR16* Name, const EFI_GUID* Guid, UINT32 Attributes,
                           UINTN DataSize, const VOID* Data) {
  KeyVarKind Kind = ClassifyKeyVar(Name, Guid);
  if (Kind == KEY_VAR_PRIVATE) return EFI_UNSUPPORTED;
  EFI_STATUS Result = CoreWrite(S, Name, *Guid, Attributes, DataSize, Data);
  if (EFI_ERROR(Result)) return Result;

  if (IsKeyChangeAuthorized(S) && S.Mode != SECURE_BOOT_MODE_SETUP && S.Mode != SECURE_BOOT_MODE_AUDIT) {
    if (S.VendorKeys != 0) {
      UINT8 Zero = 0;
      Result = CoreWrite(S, u"VendorKeysNv", gVendorKeysNvGuid, ATTR_NV_BS, 1, &Zero);
      if (!EFI_ERROR(Result)) {
        S.VendorKeys = 0;
        Result = SetModeByte(S, u"VendorKeys", 0);
      }
    } else {
      Result = EFI_SUCCESS;
    }
  }
  if (EFI_ERROR(Result) || Kind != KEY_VAR_PK) return Result;

  UINT32 Wanted = ModeAfterPkWrite(S.Mode, IsPkEnrolled(S));
  if (Wanted == S.Mode) return EFI_SUCCESS;
  return SetSecureBootMode(S, Wanted);
}

EFI_STATUS ReadOnlyModeGuard(SecureBootState& S, const CHAR16* Name, const EFI_GUID* Guid, UINT32, UINTN, const VOID*) {
  if (!Name || !Guid) return EFI_UNSUPPORTED;
  bool Protected = false;
  if (GuidEqual(*Guid, gEfiGlobalVariableGuid)) {
    for (const CHAR16* const* N = kReadOnlyModeVariables; *N && !Protected; ++N) Protected = NameIs(Name, *N);
  } else if (GuidEqual(*Guid, gDeploymentModeNvGuid)) {
    Protected = NameIs(Name, u"DeploymentModeNv");
  } else if (GuidEqual(*Guid, gVendorKeysNvGuid)) {
    Protected = NameIs(Name, u"VendorKeysNv");
  }
  if (!Protected) return EFI_UNSUPPORTED;
  if (!PreBootWindowOpen(S) || Exists(S, Name, *Guid)) return EFI_WRITE_PROTECTED;
  return EFI_UNSUPPORTED;
}

}  // namespace vs
