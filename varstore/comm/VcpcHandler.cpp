// The "VCPC" SMI handler. A dump spans SMIs: page 0 takes a copy of the whole
// table, later pages read that copy; any other command discards it.
#include "varstore/comm/VcpcHandler.h"

#include "varstore/comm/CommState.h"

namespace vs {

namespace {

inline UINT16 EntrySize(const UINT8* E) { return smmenv::ReadU16(E + POLICY_SIZE_OFFSET); }

void DiscardDump(CommState& D) {
  PolicyEngine& E = *D.Policy;
  if (E.DumpBuffer != nullptr) smmenv::FreePool(D.Env, E.DumpBuffer);
  E.DumpBuffer = nullptr;
  E.DumpSize = 0;
  E.DumpCommand = 0;
}

void WriteDumpParams(UINT8* Out, UINT32 TotalSize, UINT32 PageSize, UINT8 HasMore) {
  smmenv::WriteU32(Out + VCPC_TOTAL_SIZE_OFFSET, TotalSize);
  smmenv::WriteU32(Out + VCPC_PAGE_SIZE_OFFSET, PageSize);
  Out[VCPC_HAS_MORE_OFFSET] = HasMore;
}

EFI_STATUS VcpcDump(CommState& D, const UINT8* Msg, UINT8* Out, UINTN Size, UINT32 Command) {
  PolicyEngine& E = *D.Policy;
  if (Size < VCPC_DUMP_MESSAGE_SIZE) return EFI_INVALID_PARAMETER;
  const UINT32 Page = smmenv::ReadU32(Msg + VCPC_PAGE_REQUESTED_OFFSET);

  if (Page == 0) {
    DiscardDump(D);
    WriteDumpParams(Out, 0, 0, 0);
    UINT32 DumpSize = 0;
    EFI_STATUS Status = DumpPolicies(D, nullptr, &DumpSize);
    if (Status == EFI_BUFFER_TOO_SMALL && DumpSize != 0) {
      smmenv::WriteU32(Out + VCPC_TOTAL_SIZE_OFFSET, DumpSize);
      UINT8* Buffer = static_cast<UINT8*>(smmenv::AllocatePool(D.Env, DumpSize));
      if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
      UINT32 Filled = DumpSize;
      Status = DumpPolicies(D, Buffer, &Filled);
      // A dump is only held when the buffer really holds the whole table.
      if (EFI_ERROR(Status) || Filled != DumpSize) {
        smmenv::FreePool(D.Env, Buffer);
        return EFI_ERROR(Status) ? Status : EFI_ABORTED;
      }
      E.DumpBuffer = Buffer;
      E.DumpSize = DumpSize;
      E.DumpCommand = Command;
      Out[VCPC_HAS_MORE_OFFSET] = 1;
    }
    return Status;
  }

  if (E.DumpBuffer == nullptr) {
    WriteDumpParams(Out, 0, 0, 0);
    return EFI_TIMEOUT;
  }
  smmenv::WriteU32(Out + VCPC_TOTAL_SIZE_OFFSET, E.DumpSize);
  const UINT32 Pages = static_cast<UINT32>((static_cast<UINT64>(E.DumpSize) + VCPC_DUMP_PAGE_SIZE - 1) / VCPC_DUMP_PAGE_SIZE);
  if (Page > Pages) return EFI_INVALID_PARAMETER;
  const UINT64 Offset = static_cast<UINT64>(Page - 1) * VCPC_DUMP_PAGE_SIZE;
  const UINT32 Length = Page == Pages ? static_cast<UINT32>(E.DumpSize - Offset) : static_cast<UINT32>(VCPC_DUMP_PAGE_SIZE);
  smmenv::CopyMem(Out + VCPC_PAGE_DATA_OFFSET, E.DumpBuffer + Offset, Length);
  smmenv::WriteU32(Out + VCPC_PAGE_SIZE_OFFSET, Length);
  if (Page == Pages) {
    Out[VCPC_HAS_MORE_OFFSET] = 0;
    DiscardDump(D);
  } else {
    Out[VCPC_HAS_MORE_OFFSET] = 1;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS RegisterVarPolicySmiHandler(CommState& D) {
  if (D.Env.Smst == nullptr || D.Env.Smst->SmiHandlerRegister == nullptr) return EFI_NOT_READY;
  EFI_HANDLE Handle = nullptr;
  return D.Env.Smst->SmiHandlerRegister(VarPolicySmiHandler, &gVarPolicySmiHandlerGuid, &Handle);
}

EFI_STATUS HandleVcpcMessage(CommState& D, VOID* Buffer, UINTN* SizePtr) {
  if (Buffer == nullptr || SizePtr == nullptr || D.Policy == nullptr) return EFI_INVALID_PARAMETER;
  PolicyEngine& E = *D.Policy;
  // The size is read once; the caller may change it while we run.
  const UINTN Size = *SizePtr;
  if (Size > VCPC_MAX_MESSAGE_SIZE) return EFI_INVALID_PARAMETER;
  if (D.CommBufferCheck == nullptr || D.CommBufferCheck->CheckBuffer == nullptr) return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(D.CommBufferCheck->CheckBuffer(Buffer, Size))) return EFI_INVALID_PARAMETER;
  if (Size < VCPC_HEADER_SIZE) return EFI_INVALID_PARAMETER;

  // Every input is read from this copy; the shared buffer only receives outputs.
  UINT8* Msg = E.Message;
  smmenv::CopyMem(Msg, Buffer, Size);
  smmenv::ZeroMem(Msg + Size, VCPC_MAX_MESSAGE_SIZE - Size);
  UINT8* Out = static_cast<UINT8*>(Buffer);

  if (smmenv::ReadU32(Msg) != VCPC_SIGNATURE || smmenv::ReadU32(Msg + 4) != VCPC_REVISION) {
    smmenv::WriteU64(Out + VCPC_RESULT_OFFSET, EFI_INVALID_PARAMETER);
    return EFI_SUCCESS;
  }
  const UINT32 Command = smmenv::ReadU32(Msg + 8);
  if (E.DumpBuffer != nullptr && Command != E.DumpCommand) DiscardDump(D);

  EFI_STATUS Result = EFI_ABORTED;
  switch (Command) {
    case VCPC_CMD_DISABLE:
      Result = DisablePolicy(D);
      break;
    case VCPC_CMD_IS_ENABLED:
      if (Size < VCPC_STATE_OFFSET + sizeof(VcpcIsEnabledParams)) {
        Result = EFI_INVALID_PARAMETER;
      } else {
        BOOLEAN State = FALSE;
        IsPolicyEnabled(D, &State);
        Out[VCPC_STATE_OFFSET] = State;
        Result = EFI_SUCCESS;
      }
      break;
    case VCPC_CMD_REGISTER: {
      const UINT8* Entry = Msg + VCPC_ENTRY_OFFSET;
      if (Size < VCPC_REGISTER_MIN_SIZE || smmenv::ReadU32(Entry + POLICY_VERSION_OFFSET) != POLICY_ENTRY_VERSION ||
          EntrySize(Entry) < POLICY_HEADER_SIZE || Size < VCPC_ENTRY_OFFSET + EntrySize(Entry)) {
        Result = EFI_INVALID_PARAMETER;
      } else {
        Result = RegisterPolicy(D, Entry);
      }
      break;
    }
    case VCPC_CMD_DUMP:
      Result = VcpcDump(D, Msg, Out, Size, Command);
      break;
    case VCPC_CMD_LOCK:
      Result = LockPolicyInterface(D);
      break;
    default:
      Result = EFI_UNSUPPORTED;
      break;
  }
  smmenv::WriteU64(Out + VCPC_RESULT_OFFSET, Result);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI VarPolicySmiHandler(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer, UINTN* CommBufferSize) {
  if (CommInstance() == nullptr) return EFI_INVALID_PARAMETER;
  return HandleVcpcMessage(*CommInstance(), CommBuffer, CommBufferSize);
}

}  // namespace vs
