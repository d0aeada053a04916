// Secure Boot state: the mode and its non-volatile shadow, the volatile mode
// variables, the platform's "SecureBootSetup" settings, the pre-boot window,
// the hooks that guard them and the authenticated-write verifier.
//
// Nothing here reaches the driver instance: the composition root hands in the
// variable core (reads and writes behind the hook chains), the CMOS reader and
// the runtime flag, and wires the hooks into the chains.
#pragma once

#include "smmenv/SmmEnv.h"
#include "uefi/UefiSignature.h"
#include "varstore/secureboot/CryptoService.h"
#include "varstore/store/Append.h"

namespace vs {

// {97E8965F-C761-4F48-B6E4-9FFA9CB2A2D6}: "DeploymentModeNv".
constexpr EFI_GUID gDeploymentModeNvGuid = {0x97E8965F, 0xC761, 0x4F48, {0xB6, 0xE4, 0x9F, 0xFA, 0x9C, 0xB2, 0xA2, 0xD6}};
// {550E42E1-B6FA-4E99-BBD9-1A901F001D7A}: "VendorKeysNv".
constexpr EFI_GUID gVendorKeysNvGuid = {0x550E42E1, 0xB6FA, 0x4E99, {0xBB, 0xD9, 0x1A, 0x90, 0x1F, 0x00, 0x1D, 0x7A}};
// {7B59104A-C00D-4158-87FF-F04D6396A915}: "SecureBootSetup".
constexpr EFI_GUID gSecureBootSetupGuid = {0x7B59104A, 0xC00D, 0x4158, {0x87, 0xFF, 0xF0, 0x4D, 0x63, 0x96, 0xA9, 0x15}};
// {F0A30BC7-AF08-4556-99C4-001009C93A44}: the virtual "SecureBootEnable".
constexpr EFI_GUID gSecureBootEnableGuid = {0xF0A30BC7, 0xAF08, 0x4556, {0x99, 0xC4, 0x00, 0x10, 0x09, 0xC9, 0x3A, 0x44}};
// {6E057ECF-FA99-4F39-95BC-59F9921D17E4}: its installation ends the pre-boot window.
constexpr EFI_GUID gPreBootWindowEndGuid = {0x6E057ECF, 0xFA99, 0x4F39, {0x95, 0xBC, 0x59, 0xF9, 0x92, 0x1D, 0x17, 0xE4}};

// WIN_CERTIFICATE_UEFI_GUID CertType values.
constexpr EFI_GUID gEfiCertPkcs7Guid = {0x4AAFD29D, 0x68DF, 0x49EE, {0x8A, 0xA9, 0x34, 0x7D, 0x37, 0x56, 0x65, 0xA7}};
constexpr EFI_GUID gEfiCertTypeRsa2048Sha256Guid = {0xA7717414, 0xC616, 0x4977, {0x94, 0x20, 0x84, 0x47, 0x12, 0xA7, 0x35, 0xBF}};

constexpr UINT32 SECURE_BOOT_MODE_USER = 0;
constexpr UINT32 SECURE_BOOT_MODE_SETUP = 1;
constexpr UINT32 SECURE_BOOT_MODE_AUDIT = 2;
constexpr UINT32 SECURE_BOOT_MODE_DEPLOYED = 3;

constexpr UINTN SECURE_BOOT_SETUP_SIZE = 7;
constexpr UINT8 CMOS_SECURE_BOOT_INDEX = 0x78;
constexpr UINT8 CMOS_SECURE_BOOT_OVERRIDE = 0x04;  // "SecureBootSetup" writes pass unchecked

enum KeyVarKind : UINT32 {
  KEY_VAR_PK = 0,
  KEY_VAR_KEK = 1,
  KEY_VAR_SECURITY_DATABASE = 2,
  KEY_VAR_OS_RECOVERY = 3,
  KEY_VAR_PRIVATE = 4,
};

// The variable services as Secure Boot uses them: the core behind the hook
// chains, so nothing here re-enters a chain.
struct SecureBootVarCore {
  VOID* Context;
  EFI_STATUS (*Read)(VOID* Context, const CHAR16* Name, const EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize,
                     VOID* Data);
  EFI_STATUS (*Write)(VOID* Context, const CHAR16* Name, const EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize,
                      const VOID* Data);
  // The current data where it lies in the store (readers' view) and the
  // stored attributes; EFI_NOT_FOUND when absent.
  EFI_STATUS (*Find)(VOID* Context, const CHAR16* Name, const EFI_GUID* Guid, UINT32* Attributes, const UINT8** Data,
                     UINTN* DataSize);
  // Overwrites the stored 1-byte value in place. EFI_UNSUPPORTED unless the
  // value lies in a memory-only store that is not a default store, where no
  // flash copy can disagree with the image.
  EFI_STATUS (*PatchByte)(VOID* Context, const CHAR16* Name, const EFI_GUID* Guid, UINT8 Value);
  UINT8 (*ReadCmos)(VOID* Context, UINT8 Index);
  const UINT8* Runtime;  // the services' one-way runtime flag (may be null)
};

// Largest value a store write takes; an append's payload is deduplicated in a
// copy of this size.
constexpr UINTN SECURE_BOOT_PAYLOAD_MAX = 0xFFFF;

struct SecureBootState {
  SecureBootVarCore Core;
  smmenv::SmmEnv* Env;  // certificate scratch heap for the X.509 reader
  UINT32 Mode;          // SECURE_BOOT_MODE_*
  UINT8 VendorKeys;     // only goes from 1 to 0
  UINT8 PreBootWindow;  // open at load; closed once, for the rest of the boot
  UINT8 Settings[SECURE_BOOT_SETUP_SIZE];
  SmmCryptoService* Crypto;  // null until located: authenticated writes are refused
  UINT8 Digest[CRYPTO_MAX_DIGEST_SIZE];
  UINTN DigestSize;
  UINT8 KeyDigest[KEY_DIGEST_SIZE];
  UINT8 PayloadCopy[SECURE_BOOT_PAYLOAD_MAX];
};

// Window open, defaults in the settings copy; the core stays as given.
void InitSecureBootState(SecureBootState& S);

EFI_STATUS LoadSecureBootState(SecureBootState& S);
EFI_STATUS RefreshSecureBootSettings(SecureBootState& S);
EFI_STATUS SetSecureBootMode(SecureBootState& S, UINT32 NewMode);
EFI_STATUS SetModeByte(SecureBootState& S, const CHAR16* Name, UINT8 Value);
bool IsKeyChangeAuthorized(SecureBootState& S);
bool IsPkEnrolled(SecureBootState& S);
KeyVarKind ClassifyKeyVar(const CHAR16* Name, const EFI_GUID* Guid);
void ClosePreBootWindow(SecureBootState& S);
// Closed by the notification, and in any case once the services run at runtime.
bool PreBootWindowOpen(const SecureBootState& S);
// A mode that disagrees with PK (a power cut between the PK write and the mode
// write) is settled as the key-variable hook would have settled it.
EFI_STATUS SettleModeWithPk(SecureBootState& S);

// "SystemAccess" holds 0 with attributes exactly BS.
bool SystemAccessGranted(SecureBootState& S);

// Hooks; each steps aside with EFI_UNSUPPORTED.
EFI_STATUS SecureBootEnableReadHook(SecureBootState& S, const CHAR16* Name, const EFI_GUID* Guid, UINT32* Attributes,
                                    UINTN* DataSize, VOID* Data);
EFI_STATUS SecureBootEnableWriteHook(SecureBootState& S, const CHAR16* Name, const EFI_GUID* Guid, UINT32 Attributes,
                                     UINTN DataSize, const VOID* Data);
EFI_STATUS SecureBootSetupGuard(SecureBootState& S, const CHAR16* Name, const EFI_GUID* Guid, UINT32 Attributes,
                                UINTN DataSize, const VOID* Data);
EFI_STATUS KeyVariableHook(SecureBootState& S, const CHAR16* Name, const EFI_GUID* Guid, UINT32 Attributes,
                           UINTN DataSize, const VOID* Data);
EFI_STATUS ReadOnlyModeGuard(SecureBootState& S, const CHAR16* Name, const EFI_GUID* Guid, UINT32 Attributes,
                             UINTN DataSize, const VOID* Data);

// Authenticated-write verification (once per store write, after the lookup).
// On success *Data/*DataSize describe the payload to store and *Auth holds the
// new stamp and digest; EFI_ALREADY_STARTED: nothing to write.
EFI_STATUS VerifyAuthenticatedWrite(SecureBootState& S, const CHAR16* Name, const EFI_GUID* Guid,
                                    const UINT32* Attributes, VOID** Data, UINTN* DataSize, const VOID* OldData,
                                    UINTN OldDataSize, VarAuthInfo* Auth);
// Seconds since 1970 of a valid EFI_TIME; EFI_INVALID_PARAMETER and 0 otherwise.
EFI_STATUS TimeToSeconds(const EFI_TIME& Time, UINT64* Seconds);

}  // namespace vs
