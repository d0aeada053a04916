// Reset of the main store to its defaults.
//
// Defaults are served by absence: a variable without a record of its own in
// the main store reads from "StdDefaults" further down the list, so a reset
// removes from the main store every variable that has a default.
#include "varstore/services/DefaultsReset.h"

#include "varstore/access/MemoryStore.h"
#include "varstore/access/StoreCopy.h"
#include "varstore/defaults/Defaults.h"
#include "varstore/defaults/FilteredRebuild.h"
#include "varstore/services/Reclaim.h"

namespace vs {

EFI_STATUS ResetToDefaults(ServicesState& D, VarStoreInfo* Main, bool UseImage, UINT32 Mode, bool* Untouched) {
  if (Untouched) *Untouched = false;
  smmenv::ReportStatus(D.Env, smmenv::STATUS_PROGRESS, smmenv::STATUS_DEFAULTS_RESET);

  // The image is looked for first: without one the store stays as it is,
  // and filling a store-sized block for nothing would cost every such boot.
  VOID* ImageBuffer = nullptr;
  UINTN ImageSize = 0;
  if (UseImage && EFI_ERROR(FindDefaultsImage(D, &ImageBuffer, &ImageSize))) {
    if (Untouched) *Untouched = true;
    return EFI_SUCCESS;
  }

  VarStoreInfo New;
  smmenv::ZeroMem(&New, sizeof(New));
  EFI_STATUS Status = CreateMemoryStore(D, &New, Main->Size, Main->HeaderSize, Main->Flags);
  if (EFI_ERROR(Status)) {
    FreeDefaultsImage(D, ImageBuffer);
    return Status;
  }
  smmenv::CopyMem(New.Begin, Main->Begin, Main->HeaderSize);

  VarStoreInfo ImageStore;
  VarStoreInfo* Source = Main;
  if (UseImage) {
    smmenv::ZeroMem(&ImageStore, sizeof(ImageStore));
    ImageStore.Begin = static_cast<UINT8*>(ImageBuffer);
    ImageStore.Size = ImageSize;
    ImageStore.Flags = DEFAULTS_STORE_FLAGS;
    InitStore(&ImageStore);
    Source = &ImageStore;
  }

  Status = CopyVariable(D.Scratch, kStdDefaultsName, &gDefaultsContainerGuid, Source, &New);
  if (Status == EFI_NOT_FOUND) Status = EFI_SUCCESS;
  if (!EFI_ERROR(Status)) {
    Status = CopyVariable(D.Scratch, kMfgDefaultsName, &gDefaultsContainerGuid, Source, &New);
    if (Status == EFI_NOT_FOUND) Status = EFI_SUCCESS;
  }
  if (!EFI_ERROR(Status)) {
    VarStoreInfo Std;
    DefaultsResetContext Context;
    Context.StdDefaults = OpenDefaultsStore(kStdDefaultsName, Source, &Std);
    Context.Mode = Mode;
    Status = CopyStoreFiltered(D, Main, &New, DefaultsResetFilter, &Context,
                               (Mode & RESET_KEEP_PRESERVED) ? ResetPostCopyHooks : nullptr);
  }
  FreeDefaultsImage(D, ImageBuffer);

  if (!EFI_ERROR(Status) && New.Free != New.FirstRecord) {
    // The main store's used size as a scan sees it (bring-up calls this before
    // the main store has been scanned).
    VarStoreInfo Measured = *Main;
    InitStore(&Measured);
    ScanStore(&Measured);
    UINT64 NewUsed = static_cast<UINT64>(New.Free - New.Begin);
    UINT64 OldUsed = static_cast<UINT64>(Measured.Free - Measured.Begin);
    if (UseImage || NewUsed != OldUsed) Status = CommitImage(D, Main, &New);
  }
  ScratchFree(&D.Scratch, New.Begin);
  return Status;
}

}  // namespace vs
