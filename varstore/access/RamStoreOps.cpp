// Store operations for stores that live only in memory: the image is the store.
#include "varstore/access/RamStoreOps.h"

#include "varstore/access/AccessState.h"
#include "varstore/access/StoreHeader.h"
#include "varstore/store/StoreAccessOps.h"

namespace vs {

namespace {

RamStoreOps* Self(StoreAccessOps* Ops) { return reinterpret_cast<RamStoreOps*>(Ops); }

BOOLEAN EFIAPI RamBeginUpdate(StoreAccessOps*, UINT8*, UINTN) { return TRUE; }
BOOLEAN EFIAPI RamEndUpdate(StoreAccessOps*, UINT8*, UINTN) { return TRUE; }

BOOLEAN EFIAPI RamEraseRange(StoreAccessOps* Ops, UINT8* Address, UINTN Size) {
  if (Size != 0 && Address == nullptr) return FALSE;
  smmenv::SetMem(Address, Size, 0xFF);
  if (Size != 0 && Self(Ops)->Driver != nullptr) NoteStoreWrite(*Self(Ops)->Driver, Address);
  return TRUE;
}

BOOLEAN EFIAPI RamProgramRange(StoreAccessOps* Ops, UINT8* Destination, UINTN Size, const UINT8* Source) {
  if (Size != 0 && (Destination == nullptr || Source == nullptr)) return FALSE;
  if (Destination != Source) smmenv::CopyMem(Destination, Source, Size);
  if (Size != 0 && Self(Ops)->Driver != nullptr) NoteStoreWrite(*Self(Ops)->Driver, Destination);
  return TRUE;
}

EFI_STATUS EFIAPI RamFormatStore(StoreAccessOps* Ops, UINT8* Image, UINTN Size) {
  if (Image == nullptr) return EFI_INVALID_PARAMETER;
  AccessState* D = Self(Ops)->Driver;
  if (D != nullptr && !D->Runtime) smmenv::ReportStatus(D->Env, smmenv::STATUS_PROGRESS, smmenv::STATUS_FLASH_UPDATE);
  // A store with a volume header keeps it and its file header; one without is emptied whole.
  UINT32 HeaderLength = StoreHeaderLengthIn(Image, Size);
  UINTN Keep = HeaderLength != 0 ? HeaderLength + FFS_HEADER_LENGTH : 0;
  if (!Ops->BeginUpdate(Ops, Image, Size)) {
    Ops->EndUpdate(Ops, Image, Size);
    return EFI_DEVICE_ERROR;
  }
  BOOLEAN Erased = Ops->EraseRange(Ops, Image + Keep, Size - Keep);
  Ops->EndUpdate(Ops, Image, Size);
  return Erased ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI RamFinishFormat(StoreAccessOps*, BOOLEAN, UINT8*) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI RamConvertStorePointers(StoreAccessOps*, UINT8*) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI RamCheckStore(StoreAccessOps*, UINT8*) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI RamLoadStore(StoreAccessOps*, UINT8*, UINTN, BOOLEAN, UINT32*) { return EFI_SUCCESS; }

}  // namespace

void InitRamStoreOps(RamStoreOps* Ops, AccessState* Driver) {
  Ops->Ops.BeginUpdate = RamBeginUpdate;
  Ops->Ops.EndUpdate = RamEndUpdate;
  Ops->Ops.EraseRange = RamEraseRange;
  Ops->Ops.ProgramRange = RamProgramRange;
  Ops->Ops.FormatStore = RamFormatStore;
  Ops->Ops.FinishFormat = RamFinishFormat;
  Ops->Ops.ConvertStorePointers = RamConvertStorePointers;
  Ops->Ops.CheckStore = RamCheckStore;
  Ops->Ops.LoadStore = RamLoadStore;
  Ops->Driver = Driver;
}

}  // namespace vs
