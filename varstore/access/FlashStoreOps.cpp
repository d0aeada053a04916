// Store operations for the flash-backed main store. The memory image is a copy
// of the area in force; every operation changes the flash first and the image
// second, and a failed flash operation re-reads the flash into the image so the
// two never disagree.
#include "varstore/access/FlashStoreOps.h"

#include "varstore/access/AccessState.h"
#include "varstore/access/FlashInterface.h"
#include "varstore/access/FlashPrimitives.h"
#include "varstore/access/ScratchPool.h"
#include "varstore/access/StoreHeader.h"
#include "varstore/access/StoreStatus.h"
#include "varstore/store/StoreAccessOps.h"

namespace vs {

namespace {


FlashStoreOps* Self(StoreAccessOps* Ops) { return reinterpret_cast<FlashStoreOps*>(Ops); }

UINTN FlashAddressOf(const FlashStoreOps* F, const UINT8* Address) {
  return reinterpret_cast<UINTN>(Address) + static_cast<UINTN>(F->FlashDelta);
}

void SetDelta(FlashStoreOps* F, const UINT8* Image) {
  F->FlashDelta = static_cast<INTN>(F->MainArea - reinterpret_cast<UINTN>(Image));
}

void SwapAreas(FlashStoreOps* F) {
  UINTN Old = F->MainArea;
  F->MainArea = F->BackupArea;
  F->BackupArea = Old;
}

void ReportFlashError(FlashStoreOps* F, bool EvenAtRuntime) {
  AccessState* D = F->Driver;
  if (D == nullptr || (D->Runtime && !EvenAtRuntime)) return;
  smmenv::ReportStatus(D->Env, smmenv::STATUS_ERROR_MAJOR, smmenv::STATUS_FLASH_ERROR);
}

void ReportFormat(FlashStoreOps* F) {
  AccessState* D = F->Driver;
  if (D == nullptr || D->Runtime) return;
  smmenv::ReportStatus(D->Env, smmenv::STATUS_PROGRESS, smmenv::STATUS_FLASH_UPDATE);
}

bool Enable(FlashStoreOps* F) {
  if (!EFI_ERROR(F->Flash->WriteEnable())) return true;
  ReportFlashError(F, false);
  return false;
}

void Disable(FlashStoreOps* F) { F->Flash->WriteDisable(); }

// Re-reads flash into the image after a failed change. A failed read leaves
// nothing better to do; the caller reports the original failure.
void ReadBack(FlashStoreOps* F, UINTN FlashAddress, UINTN Size, UINT8* Image) {
  F->Flash->Read(FlashAddress, Size, Image);
}

bool AllErased(const UINT8* Address, UINTN Size) {
  UINTN I = 0;
  if ((reinterpret_cast<UINTN>(Address) & 7) == 0) {
    for (; I + 8 <= Size; I += 8) {
      if (smmenv::ReadU64(Address + I) != ~UINT64{0}) return false;
    }
  }
  for (; I < Size; ++I) {
    if (Address[I] != 0xFF) return false;
  }
  return true;
}

// What LoadStore's probe of an area tells about its state byte.
struct AreaProbe {
  UINT8 State;
  UINT32 StateOffset;  // 0: no valid header
  UINT8 Byte;
};

AreaProbe ProbeOf(const UINT8* Probe) {
  UINT32 Length = StoreHeaderLength(Probe);
  if (Length == 0) return AreaProbe{STATE_HEADER_INVALID, 0, 0xFF};
  UINT32 Offset = Length + static_cast<UINT32>(FFS_OFF_STORE_STATE);
  return AreaProbe{ImageState(Probe), Offset, Probe[Offset]};
}

// Retires the area other than the one in force when it still reads as a
// valid store that is not deleted; the byte becomes what FinishFormat leaves
// in a retired area. False only when that write failed (reported).
bool RetireArea(FlashStoreOps* F, const AreaProbe& Other) {
  if (F->BackupArea == 0 || !IsValidState(Other.State) || (Other.State & STATE_DELETED) != 0) return true;
  UINT8 Value = static_cast<UINT8>(Other.Byte & ~(STATE_DATA_VALID | STATE_MARKED_FOR_UPDATE | STATE_DELETED));
  if (!Enable(F)) return false;
  bool Written = FlashWrite(F, F->BackupArea + Other.StateOffset, 1, &Value);
  Disable(F);
  return Written;
}

// A torn program of a state byte can leave bits that read differently at
// every read, and the two state bytes decide which area a boot takes. An area
// left behind that has a header but is neither retired nor in force is what
// an unfinished rebuild leaves (its records complete or not); it is marked as
// holding no store, and the area taken is marked retired as well, since its
// own retirement may be the program that was torn (with the other area
// invalid it is still the one taken). A failed write leaves the states as
// they were; the load goes on with them.
// Returns the state byte of the area taken as it now stands.
UINT8 SettleUnfinishedRebuild(FlashStoreOps* F, const AreaProbe& Kept, const AreaProbe& Other) {
  if (F->BackupArea == 0 || Other.StateOffset == 0 || (Other.State & STATE_HEADER_INVALID) != 0 ||
      Other.State == static_cast<UINT8>(~STATE_BYTE_RETIRED)) {
    return Kept.Byte;
  }
  if (Kept.StateOffset == 0 || (Kept.State | STATE_DELETED) != static_cast<UINT8>(~STATE_BYTE_RETIRED)) return Kept.Byte;
  if (!Enable(F)) return Kept.Byte;
  // Only bits this system never programs stay as they read (a 1 written over a
  // cell that now reads 0 would be refused): the state then has
  // STATE_HEADER_INVALID set whatever the bits below it read.
  UINT8 Void = static_cast<UINT8>(Other.Byte & ~(STATE_HEADER_INVALID | 0x1F));
  UINT8 Retired = static_cast<UINT8>(Kept.Byte & STATE_BYTE_RETIRED);
  UINT8 Now = Kept.Byte;
  if (FlashWrite(F, F->BackupArea + Other.StateOffset, 1, &Void) &&
      FlashWrite(F, F->MainArea + Kept.StateOffset, 1, &Retired)) {
    Now = Retired;
  }
  Disable(F);
  return Now;
}

// Before the first check or change in a load, the state byte of the area in
// force is programmed again with the value it was taken with, which settles
// any of its cleared bits that a torn program left unsettled: nothing is
// written to an area whose being in force could still change, and the check
// then compares a byte that reads the same every time.
// LatchHeld: the caller has the flash write-enabled already.
void SettleInForceState(FlashStoreOps* F, bool LatchHeld) {
  if (F->StateSettled) return;
  F->StateSettled = 1;
  UINT8* Image = reinterpret_cast<UINT8*>(F->MainArea - static_cast<UINTN>(F->FlashDelta));
  UINT8* State = nullptr;
  UINT8 Value = 0;
  if (EFI_ERROR(StatePointer(Image, 0, &State, &Value))) return;
  UINT8 S = ImageState(Image);
  if (!IsValidState(S) || S == static_cast<UINT8>(~STATE_BYTE_COMPLETE)) return;
  if (!LatchHeld && !Enable(F)) return;
  FlashWrite(F, FlashAddressOf(F, State), 1, &Value);
  if (!LatchHeld) Disable(F);
}

UINT32 HeaderSizeOf(const UINT8* Image, UINTN Size) {
  UINT32 Length = StoreHeaderLengthIn(Image, Size);
  return Length != 0 ? Length + static_cast<UINT32>(FFS_HEADER_LENGTH) : 0;
}

// The byte SettleAtFirstChange named, with the flash write-enabled; false
// only when its program failed.
bool SettleNamedByte(FlashStoreOps* F) {
  if (F->SettleOffset == 0) return true;
  UINT8* Image = reinterpret_cast<UINT8*>(F->MainArea - static_cast<UINTN>(F->FlashDelta));
  UINT8* Byte = Image + F->SettleOffset;
  if (!FlashWrite(F, FlashAddressOf(F, Byte), 1, Byte)) return false;
  F->SettleOffset = 0;
  return true;
}

BOOLEAN EFIAPI FlashBeginUpdate(StoreAccessOps* Ops, UINT8*, UINTN) {
  FlashStoreOps* F = Self(Ops);
  if (!Enable(F)) return FALSE;
  SettleInForceState(F, true);
  return SettleNamedByte(F) ? TRUE : FALSE;
}

BOOLEAN EFIAPI FlashEndUpdate(StoreAccessOps* Ops, UINT8*, UINTN) {
  return EFI_ERROR(Self(Ops)->Flash->WriteDisable()) ? FALSE : TRUE;
}

BOOLEAN EFIAPI FlashEraseRange(StoreAccessOps* Ops, UINT8* Address, UINTN Size) {
  FlashStoreOps* F = Self(Ops);
  if (Size == 0) return TRUE;
  if (Address == nullptr) return FALSE;
  if (AllErased(Address, Size)) return TRUE;
  // Success or a read-back after failure: either way the image may change.
  if (F->Driver != nullptr) NoteStoreWrite(*F->Driver, Address);
  UINTN Target = FlashAddressOf(F, Address);
  if (FlashErase(F, Target, Size)) {
    smmenv::SetMem(Address, Size, 0xFF);
    return TRUE;
  }
  ReadBack(F, Target, Size, Address);
  return FALSE;
}

BOOLEAN EFIAPI FlashProgramRange(StoreAccessOps* Ops, UINT8* Destination, UINTN Size, const UINT8* Source) {
  FlashStoreOps* F = Self(Ops);
  if (Size == 0) return TRUE;
  if (Destination == nullptr || Source == nullptr) return FALSE;
  if (F->Driver != nullptr) NoteStoreWrite(*F->Driver, Destination);
  UINTN Target = FlashAddressOf(F, Destination);
  if (FlashWrite(F, Target, Size, Source)) {
    if (Destination != Source) smmenv::CopyMem(Destination, Source, Size);
    return TRUE;
  }
  ReadBack(F, Target, Size, Destination);
  return FALSE;
}

// With writes enabled: erases MainArea, programs the Keep header bytes of
// Image there and disables writes. The image is not touched: what it must
// hold afterwards depends on which area was erased.
bool EraseAndWriteHeader(FlashStoreOps* F, UINT8* Image, UINTN Size, UINTN Keep) {
  bool Ok = FlashErase(F, F->MainArea, Size) && FlashWrite(F, F->MainArea, Keep, Image);
  Disable(F);
  return Ok;
}

EFI_STATUS EFIAPI FlashFormatStore(StoreAccessOps* Ops, UINT8* Image, UINTN Size) {
  FlashStoreOps* F = Self(Ops);
  if (Image == nullptr) return EFI_INVALID_PARAMETER;
  if (F->Driver != nullptr) NoteStoreWrite(*F->Driver, Image);
  ReportFormat(F);
  if (Size < STORE_HEADER_PROBE) return EFI_BAD_BUFFER_SIZE;
  bool HeaderOk = EnsureHeader(Image, Size);
  UINT32 HeaderLength = StoreHeaderLengthIn(Image, Size);
  if (HeaderLength == 0) return EFI_UNSUPPORTED;
  UINTN Keep = HeaderLength + FFS_HEADER_LENGTH;
  UINT8* State = StoreStateByte(Image, HeaderLength);
  UINT8 StateBefore = *State;

  // Every failure exit leaves the image equal to the area in force: what an
  // erase cleared is cleared in the image too, and a header rewritten in
  // memory only is read back.
  if (F->BackupArea != 0) {
    if (!HeaderOk) {
      // Give the area being left a valid header, so that retiring it later
      // marks a state byte that readers look at.
      if (!Enable(F)) {
        ReadBack(F, F->MainArea, Keep, Image);
        return EFI_DEVICE_ERROR;
      }
      if (!EraseAndWriteHeader(F, Image, Size, Keep)) {
        ReadBack(F, F->MainArea, Size, Image);
        return EFI_DEVICE_ERROR;
      }
      smmenv::SetMem(Image + Keep, Size - Keep, 0xFF);
      StateBefore = *State;
    }
    SwapAreas(F);
    SetDelta(F, Image);
    *State = STATE_BYTE_REBUILDING;
    // Only the other area is touched from here on. Should it fail, the old
    // area stays in force and the image stays its copy: reading the other
    // area back would hand readers a retired image.
    bool Ok = Enable(F) && EraseAndWriteHeader(F, Image, Size, Keep);
    if (!Ok) {
      SwapAreas(F);
      SetDelta(F, Image);
      *State = StateBefore;
      return EFI_DEVICE_ERROR;
    }
    smmenv::SetMem(Image + Keep, Size - Keep, 0xFF);
    F->SettleOffset = 0;
    return EFI_SUCCESS;
  }

  if (!Enable(F)) {
    if (!HeaderOk) ReadBack(F, F->MainArea, Keep, Image);
    return EFI_DEVICE_ERROR;
  }
  if (!EraseAndWriteHeader(F, Image, Size, Keep)) {
    ReadBack(F, F->MainArea, Size, Image);
    return EFI_DEVICE_ERROR;
  }
  smmenv::SetMem(Image + Keep, Size - Keep, 0xFF);
  F->SettleOffset = 0;
  // The caller's scratch image holds the only copy of the old contents.
  return EmptiedInPlace;
}

EFI_STATUS EFIAPI FlashFinishFormat(StoreAccessOps* Ops, BOOLEAN Failed, UINT8* Image) {
  FlashStoreOps* F = Self(Ops);
  if (F->BackupArea == 0) return EFI_SUCCESS;
  if (Failed) {
    SwapAreas(F);
    SetDelta(F, Image);
    return EFI_SUCCESS;
  }
  // Retire the old area first: until the new one is marked in force, the old
  // one (valid, deleted) still wins over the new one (not valid).
  UINT8* State = nullptr;
  UINT8 Value = 0;
  EFI_STATUS Status = StatePointer(Image, STATE_DATA_VALID | STATE_MARKED_FOR_UPDATE | STATE_DELETED, &State, &Value);
  if (EFI_ERROR(Status)) return Status;
  if (!Enable(F)) return EFI_DEVICE_ERROR;
  bool Written = FlashWrite(F, F->BackupArea + static_cast<UINTN>(State - Image), 1, &Value);
  Disable(F);
  if (!Written) return EFI_DEVICE_ERROR;

  Status = StatePointer(Image, STATE_DATA_VALID | STATE_MARKED_FOR_UPDATE, &State, &Value);
  if (EFI_ERROR(Status)) return Status;
  bool Ok = Ops->BeginUpdate(Ops, State, 1) && Ops->ProgramRange(Ops, State, 1, &Value);
  Ops->EndUpdate(Ops, State, 1);
  return Ok ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI FlashConvertStorePointers(StoreAccessOps* Ops, UINT8* NewImage) {
  FlashStoreOps* F = Self(Ops);
  AccessState* D = F->Driver;
  if (D == nullptr || D->Env.SystemTable == nullptr || D->Env.SystemTable->RuntimeServices == nullptr ||
      D->Env.SystemTable->RuntimeServices->ConvertPointer == nullptr) {
    return EFI_UNSUPPORTED;
  }
  auto Convert = D->Env.SystemTable->RuntimeServices->ConvertPointer;
  Convert(0, reinterpret_cast<VOID**>(&F->MainArea));
  if (F->BackupArea != 0) Convert(0, reinterpret_cast<VOID**>(&F->BackupArea));
  Convert(0, reinterpret_cast<VOID**>(&F->Flash));
  VOID** Slots = reinterpret_cast<VOID**>(&F->Ops);
  for (UINTN I = 0; I < sizeof(StoreAccessOps) / sizeof(VOID*); ++I) Convert(0, &Slots[I]);
  SetDelta(F, NewImage);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FlashCheckStore(StoreAccessOps* Ops, UINT8* Image) {
  FlashStoreOps* F = Self(Ops);
  SettleInForceState(F, false);
  UINT32 HeaderLength = StoreHeaderLength(Image);
  if (HeaderLength == 0) return EFI_INVALID_PARAMETER;
  UINT8 Mine = ImageState(Image);
  if ((Mine & STATE_DATA_VALID) == 0) return EFI_INVALID_PARAMETER;
  UINT32 StateOffset = HeaderLength + FFS_OFF_STORE_STATE;
  UINT8 Main = FlashAreaState(F->Flash, F->MainArea, StateOffset);
  UINT8 Backup = F->BackupArea != 0 ? FlashAreaState(F->Flash, F->BackupArea, StateOffset) : STATE_HEADER_INVALID;
  if (Main == Mine && (Backup == STATE_HEADER_INVALID || MainIsCurrent(Main, Backup, nullptr))) return EFI_SUCCESS;
  constexpr UINT8 COMPLETE = static_cast<UINT8>(~STATE_BYTE_COMPLETE);
  if (Main == COMPLETE) return EFI_MEDIA_CHANGED;
  if (F->BackupArea == 0) return EFI_VOLUME_CORRUPTED;
  if (Backup == COMPLETE) return EFI_MEDIA_CHANGED;
  return EFI_VOLUME_CORRUPTED;
}

EFI_STATUS EFIAPI FlashLoadStore(StoreAccessOps* Ops, UINT8* Buffer, UINTN Size, BOOLEAN NoRepair, UINT32* HeaderSize) {
  FlashStoreOps* F = Self(Ops);
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  // Each area's state byte can lie anywhere below STORE_HEADER_PROBE; the two
  // probes are read into the start of Buffer one after the other.
  if (Size < STORE_HEADER_PROBE) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = F->Flash->Read(F->MainArea, STORE_HEADER_PROBE, Buffer);
  if (EFI_ERROR(Status)) return Status;
  AreaProbe MainProbe = ProbeOf(Buffer);
  AreaProbe BackupProbe{STATE_HEADER_INVALID, 0, 0xFF};
  if (F->BackupArea != 0) {
    Status = F->Flash->Read(F->BackupArea, STORE_HEADER_PROBE, Buffer);
    if (EFI_ERROR(Status)) return Status;
    BackupProbe = ProbeOf(Buffer);
  }
  bool BackupValid = false;
  bool Current = MainIsCurrent(MainProbe.State, BackupProbe.State, &BackupValid);
  // After a swap the probe of the area left behind is MainProbe.
  const AreaProbe& Other = (!Current && BackupValid) ? MainProbe : BackupProbe;
  const AreaProbe& Kept = (!Current && BackupValid) ? BackupProbe : MainProbe;
  if (!Current && BackupValid) {
    SwapAreas(F);
    Current = true;
  }
  F->StateSettled = 0;
  F->SettleOffset = 0;
  UINT8 KeptByte = Kept.Byte;
  if (Current && !NoRepair) KeptByte = SettleUnfinishedRebuild(F, Kept, Other);
  SetDelta(F, Buffer);
  Status = F->Flash->Read(F->MainArea, Size, Buffer);
  if (EFI_ERROR(Status)) return Status;
  // The area was taken on what its state byte read in the probe. Unsettled
  // bits may read otherwise by now; the image keeps the byte the choice was
  // made on, which the first check or change of this load then programs.
  if (Current && Kept.StateOffset != 0 && Kept.StateOffset < Size) Buffer[Kept.StateOffset] = KeptByte;

  EFI_STATUS Result = EFI_SUCCESS;
  if (!Current) {
    if (NoRepair) {
      Result = EFI_VOLUME_CORRUPTED;
    } else {
      UINTN MainBefore = F->MainArea;
      EFI_STATUS Formatted = Ops->FormatStore(Ops, Buffer, Size);
      // Undo the role swap only when the format got as far as making it.
      EFI_STATUS Finished = EFI_SUCCESS;
      if (!EFI_ERROR(Formatted) || F->MainArea != MainBefore) {
        Finished = Ops->FinishFormat(Ops, EFI_ERROR(Formatted) ? TRUE : FALSE, Buffer);
      }
      Result = (!EFI_ERROR(Formatted) && !EFI_ERROR(Finished)) ? StoreFormatted : EFI_DEVICE_ERROR;
    }
  }
  if (!EFI_ERROR(Result) && StoreFvLength(Buffer) != Size) Result = EFI_INVALID_PARAMETER;

  if (!NoRepair && !EFI_ERROR(Result) && ImageState(Buffer) == static_cast<UINT8>(~STATE_BYTE_COMPLETE)) {
    // A complete image from another writer becomes the area in force here.
    UINT8* State = nullptr;
    UINT8 Value = 0;
    Status = StatePointer(Buffer, STATE_MARKED_FOR_UPDATE, &State, &Value);
    if (EFI_ERROR(Status)) return Status;
    // Marked for update, the kept area would tie with a valid area left
    // behind, and a tie goes to the area named first. The other area is
    // retired first: a reset between the two writes then finds it deleted and
    // the kept area, still complete, wins either way round. If it cannot be
    // retired (reported), the kept area stays complete, which still wins over
    // it; the store loads as it is and the next load tries again.
    if (!RetireArea(F, Other)) {
      if (HeaderSize != nullptr) *HeaderSize = HeaderSizeOf(Buffer, Size);
      return Result;
    }
    if (!Ops->BeginUpdate(Ops, Buffer, Size)) {
      Ops->EndUpdate(Ops, Buffer, Size);
      return EFI_DEVICE_ERROR;
    }
    bool Written = Ops->ProgramRange(Ops, State, 1, &Value);
    Ops->EndUpdate(Ops, Buffer, Size);
    if (!Written) return EFI_DEVICE_ERROR;
    Result = StoreRemarked;
  }

  if (HeaderSize != nullptr) *HeaderSize = HeaderSizeOf(Buffer, Size);
  return Result;
}

}  // namespace

bool FlashWrite(FlashStoreOps* Ops, UINTN Address, UINTN Size, const VOID* Buffer) {
  if (Size == 0) return true;
  if (!EFI_ERROR(Ops->Flash->Write(Address, Size, Buffer))) return true;
  ReportFlashError(Ops, false);
  return false;
}

bool FlashErase(FlashStoreOps* Ops, UINTN Address, UINTN Size) {
  if (Size == 0) return true;
  if (Address + Size < Address) return false;
  UINTN Head = Address % FLASH_BLOCK_SIZE;
  UINTN Tail = FLASH_BLOCK_SIZE - 1 - ((Address + Size - 1) % FLASH_BLOCK_SIZE);
  // The device erases whole blocks; the bytes of the first and last block
  // outside the range are saved and written back.
  UINT8* Saved = nullptr;
  if (Head + Tail > 0) {
    if (Ops->Driver == nullptr) return false;
    Saved = ScratchAlloc(&Ops->Driver->Scratch, Head + Tail);
    if (Saved == nullptr) return false;
    if ((Head > 0 && EFI_ERROR(Ops->Flash->Read(Address - Head, Head, Saved))) ||
        (Tail > 0 && EFI_ERROR(Ops->Flash->Read(Address + Size, Tail, Saved + Head)))) {
      ScratchFree(&Ops->Driver->Scratch, Saved);
      return false;
    }
  }
  bool Erased = !EFI_ERROR(Ops->Flash->Erase(Address, Size));
  // Written back also after a failed erase: it may have cleared part of a
  // block, and rewriting bytes that survived changes nothing.
  bool Restored = true;
  if (Head > 0 && EFI_ERROR(Ops->Flash->Write(Address - Head, Head, Saved))) Restored = false;
  if (Tail > 0 && EFI_ERROR(Ops->Flash->Write(Address + Size, Tail, Saved + Head))) Restored = false;
  if (Saved != nullptr) ScratchFree(&Ops->Driver->Scratch, Saved);
  if (Erased && Restored) return true;
  ReportFlashError(Ops, true);
  return false;
}

void SettleAtFirstChange(FlashStoreOps* Ops, const UINT8* ImageByte) {
  if (Ops == nullptr || ImageByte == nullptr) return;
  UINTN Image = Ops->MainArea - static_cast<UINTN>(Ops->FlashDelta);
  UINTN At = reinterpret_cast<UINTN>(ImageByte);
  // Only a byte of the image past its start (offset 0 means none).
  if (At <= Image || At - Image > 0xFFFFFFFFu) return;
  Ops->SettleOffset = static_cast<UINT32>(At - Image);
}

void InitFlashStoreOps(FlashStoreOps* Ops, AccessState* Driver, FlashInterface* Flash, UINTN MainArea, UINTN BackupArea) {
  Ops->Ops.BeginUpdate = FlashBeginUpdate;
  Ops->Ops.EndUpdate = FlashEndUpdate;
  Ops->Ops.EraseRange = FlashEraseRange;
  Ops->Ops.ProgramRange = FlashProgramRange;
  Ops->Ops.FormatStore = FlashFormatStore;
  Ops->Ops.FinishFormat = FlashFinishFormat;
  Ops->Ops.ConvertStorePointers = FlashConvertStorePointers;
  Ops->Ops.CheckStore = FlashCheckStore;
  Ops->Ops.LoadStore = FlashLoadStore;
  Ops->BackupArea = BackupArea;
  Ops->FlashDelta = 0;
  Ops->MainArea = MainArea;
  Ops->Flash = Flash;
  Ops->Driver = Driver;
  Ops->StateSettled = 1;  // nothing to settle before a load
  Ops->SettleOffset = 0;
}

}  // namespace vs
