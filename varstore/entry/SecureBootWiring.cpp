#include "varstore/entry/SecureBootWiring.h"

#include "varstore/secureboot/SecureBoot.h"
#include "varstore/services/SetVariable.h"
#include "varstore/services/Variables.h"

namespace vs {

namespace {

VarDriver& Drv(VOID* Context) { return *static_cast<VarDriver*>(Context); }

EFI_STATUS CoreRead(VOID* Context, const CHAR16* Name, const EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize,
                    VOID* Data) {
  return ReadVariable(Drv(Context), const_cast<CHAR16*>(Name), const_cast<EFI_GUID*>(Guid), Attributes, DataSize, Data);
}

EFI_STATUS CoreWrite(VOID* Context, const CHAR16* Name, const EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize,
                     const VOID* Data) {
  return WriteVariable(Drv(Context), const_cast<CHAR16*>(Name), const_cast<EFI_GUID*>(Guid), Attributes, DataSize,
                       const_cast<VOID*>(Data));
}

EFI_STATUS CoreFind(VOID* Context, const CHAR16* Name, const EFI_GUID* Guid, UINT32* Attributes, const UINT8** Data,
                    UINTN* DataSize) {
  *Data = nullptr;
  *DataSize = 0;
  VarLocation Loc;
  if (!FindVariable(Drv(Context), Name, Guid, false, &Loc, nullptr)) return EFI_NOT_FOUND;
  EFI_STATUS Status = AttributesOf(Loc.Record, Loc.Store, Attributes);
  if (EFI_ERROR(Status)) return Status;
  UINT8* Bytes = nullptr;
  UINTN Size = 0;
  if (DataOf(Loc.Record, Loc.NameLength, Loc.Store, &Bytes, &Size)) {
    *Data = Bytes;
    *DataSize = Size;
  }
  return EFI_SUCCESS;
}

EFI_STATUS CorePatchByte(VOID* Context, const CHAR16* Name, const EFI_GUID* Guid, UINT8 Value) {
  VarDriver& D = Drv(Context);
  VarLocation Loc;
  if (!FindVariable(D, Name, Guid, false, &Loc, nullptr)) return EFI_UNSUPPORTED;
  VarStoreInfo* Store = Loc.Store;
  // Only a memory-only store that is not a default store: its image is the store.
  if (!Store || (Store->Flags & STORE_DEFAULTS) || Store->Ops != &D.RamOps.Ops) return EFI_UNSUPPORTED;
  if (!Loc.Newest || (RecFlags(Loc.Newest) & REC_EXTENDED)) return EFI_UNSUPPORTED;  // a checksum covers the data
  UINT8* Bytes = nullptr;
  UINTN Size = 0;
  if (!DataOf(Loc.Record, Loc.NameLength, Store, &Bytes, &Size) || Size != 1) return EFI_UNSUPPORTED;
  StoreAccessOps* Ops = Store->Ops;
  bool Ok = Ops->BeginUpdate(Ops, Bytes, 1);
  if (Ok) Ok = Ops->ProgramRange(Ops, Bytes, 1, &Value);
  Ops->EndUpdate(Ops, Bytes, 1);
  return Ok ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

UINT8 CoreReadCmos(VOID* Context, UINT8 Index) {
  UINT8 Value = 0;
  if (EFI_ERROR(smmenv::CmosRead8(Drv(Context).Env, Index, &Value))) return 0;
  return Value;
}

EFI_STATUS EFIAPI CryptoServiceNotify(const EFI_GUID*, VOID* Interface, EFI_HANDLE) {
  if (gVarDriver == nullptr) return EFI_SUCCESS;
  VarDriver& D = *gVarDriver;
  VOID* Found = Interface;
  if (!Found && D.Env.Smst) D.Env.Smst->SmmLocateProtocol(&gSmmCryptoServiceProtocolGuid, nullptr, &Found);
  if (Found) D.SecureBoot.Crypto = static_cast<SmmCryptoService*>(Found);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PreBootWindowNotify(const EFI_GUID*, VOID*, EFI_HANDLE) {
  if (gVarDriver != nullptr) ClosePreBootWindow(gVarDriver->SecureBoot);
  return EFI_SUCCESS;
}

}  // namespace

void WireSecureBoot(VarDriver& D) {
  SecureBootState& S = D.SecureBoot;
  InitSecureBootState(S);
  S.Core.Context = &D;
  S.Core.Read = CoreRead;
  S.Core.Write = CoreWrite;
  S.Core.Find = CoreFind;
  S.Core.PatchByte = CorePatchByte;
  S.Core.ReadCmos = CoreReadCmos;
  S.Core.Runtime = &D.Runtime;
  S.Env = &D.Env;
}

EFI_STATUS SetUpSecureBoot(VarDriver& D) {
  WireSecureBoot(D);
  EFI_SMM_SYSTEM_TABLE2* Smst = D.Env.Smst;
  EFI_STATUS Status = LoadSecureBootState(D.SecureBoot);
  if (!Smst) return Status;
  if (!EFI_ERROR(Status)) {
    VOID* Crypto = nullptr;
    if (!EFI_ERROR(Smst->SmmLocateProtocol(&gSmmCryptoServiceProtocolGuid, nullptr, &Crypto)) && Crypto) {
      D.SecureBoot.Crypto = static_cast<SmmCryptoService*>(Crypto);
    } else {
      VOID* Registration = nullptr;
      Smst->SmmRegisterProtocolNotify(&gSmmCryptoServiceProtocolGuid, CryptoServiceNotify, &Registration);
    }
  }
  // Also after a failed load: an unclosable window would outlive the boot.
  VOID* Registration = nullptr;
  Smst->SmmRegisterProtocolNotify(&gPreBootWindowEndGuid, PreBootWindowNotify, &Registration);
  return Status;
}

// Every ServicesState of this driver is the base of a VarDriver.
EFI_STATUS SecureBootVerifyWrite(ServicesState& S, const CHAR16* Name, const EFI_GUID* Guid, const UINT32* Attributes,
                                 VOID** Data, UINTN* DataSize, const VOID* OldData, UINTN OldDataSize, VarAuthInfo* Auth) {
  return VerifyAuthenticatedWrite(static_cast<VarDriver&>(S).SecureBoot, Name, Guid, Attributes, Data, DataSize, OldData,
                                  OldDataSize, Auth);
}

EFI_STATUS SecureBootEnableReadMember(ServicesState& S, CHAR16* Name, EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize,
                                      VOID* Data) {
  VarDriver& D = static_cast<VarDriver&>(S);
  if (!D.SecureBoot.Core.Write) return EFI_UNSUPPORTED;  // not wired: no Secure Boot
  return SecureBootEnableReadHook(D.SecureBoot, Name, Guid, Attributes, DataSize, Data);
}
EFI_STATUS SecureBootEnableWriteMember(ServicesState& S, CHAR16* Name, EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize,
                                       VOID* Data) {
  VarDriver& D = static_cast<VarDriver&>(S);
  if (!D.SecureBoot.Core.Write) return EFI_UNSUPPORTED;  // not wired: no Secure Boot
  return SecureBootEnableWriteHook(D.SecureBoot, Name, Guid, Attributes, DataSize, Data);
}
EFI_STATUS SecureBootSetupGuardMember(ServicesState& S, CHAR16* Name, EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize,
                                      VOID* Data) {
  VarDriver& D = static_cast<VarDriver&>(S);
  if (!D.SecureBoot.Core.Write) return EFI_UNSUPPORTED;  // not wired: no Secure Boot
  return SecureBootSetupGuard(D.SecureBoot, Name, Guid, Attributes, DataSize, Data);
}
EFI_STATUS KeyVariableMember(ServicesState& S, CHAR16* Name, EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize, VOID* Data) {
  VarDriver& D = static_cast<VarDriver&>(S);
  if (!D.SecureBoot.Core.Write) return EFI_UNSUPPORTED;  // not wired: no Secure Boot
  return KeyVariableHook(D.SecureBoot, Name, Guid, Attributes, DataSize, Data);
}
EFI_STATUS ReadOnlyModeGuardMember(ServicesState& S, CHAR16* Name, EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize,
                                   VOID* Data) {
  VarDriver& D = static_cast<VarDriver&>(S);
  if (!D.SecureBoot.Core.Write) return EFI_UNSUPPORTED;  // not wired: no Secure Boot
  return ReadOnlyModeGuard(D.SecureBoot, Name, Guid, Attributes, DataSize, Data);
}

}  // namespace vs
