#include "varstore/access/StoreCopy.h"

#include "varstore/store/Nvar.h"

namespace vs {

EFI_STATUS CopyVariable(ScratchPool& Scratch, const CHAR16* Name, const EFI_GUID* Guid, VarStoreInfo* Source,
                        VarStoreInfo* Target, const CopyLookup* Known) {
  if (Guid == nullptr || Source == nullptr || Target == nullptr) return EFI_INVALID_PARAMETER;
  // The probe sees a copy only when it has data: an empty one is copied again.
  UINTN Probe = 0;
  if (Known == nullptr) {
    if (GetFromStore(Name, Guid, nullptr, &Probe, nullptr, Target, nullptr) == EFI_BUFFER_TOO_SMALL) return EFI_ALREADY_STARTED;
  } else if (Name != nullptr && Known->TargetRecord != nullptr) {
    if (ReadRecord(Known->TargetRecord, Known->TargetNameLength, nullptr, &Probe, nullptr, Target) == EFI_BUFFER_TOO_SMALL)
      return EFI_ALREADY_STARTED;
  }

  // A missing name is reported only once a block could be had: without one
  // the answer is the shortage, as for any other copy.
  UINT8* Block = ScratchAlloc(&Scratch, Source->Size);
  if (Block == nullptr) return EFI_OUT_OF_RESOURCES;
  if (Name == nullptr) {
    ScratchFree(&Scratch, Block);
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Attributes = 0;
  UINTN DataSize = Source->Size;
  UINT8* Record = nullptr;
  EFI_STATUS Status;
  if (Known == nullptr) {
    Status = GetFromStore(Name, Guid, &Attributes, &DataSize, Block, Source, &Record);
  } else {
    Record = Known->SourceRecord;
    Status = Record == nullptr ? EFI_NOT_FOUND
                               : ReadRecord(Record, Known->SourceNameLength, &Attributes, &DataSize, Block, Source);
  }
  if (!EFI_ERROR(Status)) {
    VarAuthInfo Auth{};
    CollectAuthInfo(Record, Source, &Auth);
    bool Authenticated = Record != nullptr && (RecFlags(Record) & REC_AUTHENTICATED) != 0;
    Status = AppendRecord(Name, Guid, Attributes, DataSize, Block, Target, Record, Authenticated ? &Auth : nullptr,
                          nullptr, 0);
  }
  ScratchFree(&Scratch, Block);
  return Status;
}

}  // namespace vs
