// Image entry of SetupFieldMap: sets up the SMM environment and installs the
// protocol. Outside SMM the image loads without installing anything.
#include "setupmap/SetupFieldMap.h"
#include "smmenv/SmmEnv.h"

namespace setupmap {
namespace {

// The image's environment, kept for the life of the image.
smmenv::SmmEnv gEnv;

const SetupFieldMapProtocol PROTOCOL = {GetSetupFieldTable};

}  // namespace

extern "C" EFI_STATUS EFIAPI SetupFieldMapEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  if (SystemTable == nullptr || SystemTable->BootServices == nullptr) return EFI_INVALID_PARAMETER;
  smmenv::SmmEnv& Env = gEnv;
  smmenv::ZeroMem(&Env, sizeof(Env));
  Env.ImageHandle = ImageHandle;
  Env.SystemTable = SystemTable;
  Env.BootServices = SystemTable->BootServices;

  EFI_SMM_BASE2_PROTOCOL* SmmBase = nullptr;
  EFI_STATUS Status = Env.BootServices->LocateProtocol(&gEfiSmmBase2ProtocolGuid, nullptr, reinterpret_cast<VOID**>(&SmmBase));
  if (EFI_ERROR(Status)) return Status;
  if (SmmBase == nullptr) return EFI_NOT_FOUND;

  BOOLEAN InSmram = FALSE;
  Status = SmmBase->InSmm(SmmBase, &InSmram);
  if (EFI_ERROR(Status) || !InSmram) return EFI_SUCCESS;

  EFI_SMM_SYSTEM_TABLE2* Smst = nullptr;
  Status = SmmBase->GetSmstLocation(SmmBase, &Smst);
  if (EFI_ERROR(Status)) return Status;
  if (Smst == nullptr) return EFI_NOT_FOUND;
  Env.Smst = Smst;
  Status = smmenv::InitSmmEnv(Env);
  if (EFI_ERROR(Status)) return Status;

  // A load that cannot publish the table leaves nothing behind to undo, so the
  // install status does not change the image's status.
  EFI_HANDLE Handle = nullptr;
  Smst->SmmInstallProtocolInterface(&Handle, &gSetupFieldMapProtocolGuid, EFI_NATIVE_INTERFACE,
                                    const_cast<SetupFieldMapProtocol*>(&PROTOCOL));
  return EFI_SUCCESS;
}

}  // namespace setupmap
