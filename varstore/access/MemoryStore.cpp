#include "varstore/access/MemoryStore.h"

namespace vs {

EFI_STATUS CreateMemoryStore(AccessState& D, VarStoreInfo* Store, UINT64 Size, UINT32 HeaderSize, UINT8 Flags) {
  if (!Store) return EFI_INVALID_PARAMETER;
  UINT8* Block = ScratchAlloc(&D.Scratch, Size);
  if (!Block) return EFI_OUT_OF_RESOURCES;
  smmenv::SetMem(Block, Size, 0xFF);
  smmenv::ZeroMem(Store, sizeof(*Store));
  Store->Begin = Block;
  Store->Size = Size;
  Store->HeaderSize = HeaderSize;
  Store->Flags = Flags;
  Store->Ops = &D.RamOps.Ops;
  InitStore(Store);
  return EFI_SUCCESS;
}

}  // namespace vs
