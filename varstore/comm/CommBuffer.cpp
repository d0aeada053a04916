// Variable communication buffer handler.
#include "varstore/comm/CommBuffer.h"

#include "varstore/comm/CommState.h"
#include "varstore/policy/Mor.h"
#include "varstore/policy/SetVariableEntries.h"
#include "varstore/policy/VarCheck.h"
#include "varstore/policy/VarPolicy.h"
#include "varstore/services/QueryInfo.h"
#include "varstore/services/SetVariable.h"
#include "varstore/services/Variables.h"
#include "varstore/store/NameIndex.h"

namespace vs {
namespace {

using smmenv::CopyMem;

// A pool copy of caller bytes, released when the request ends on every path.
class PoolCopy {
 public:
  explicit PoolCopy(CommState& D) : D_(D) {}
  // Request data may hold a secret (the MOR lock key): cleared before release.
  ~PoolCopy() {
    if (P_ == nullptr) return;
    smmenv::SecureZeroMem(P_, Size_);
    smmenv::FreePool(D_.Env, P_);
  }
  PoolCopy(const PoolCopy&) = delete;
  PoolCopy& operator=(const PoolCopy&) = delete;

  // Copies Size bytes; the block gets one zero byte of slack when Size is odd so
  // that it can be read as CHAR16 throughout.
  bool Take(const UINT8* Source, UINTN Size) {
    // Size 5 allocates 6 and 4 allocates 4, while 0 still gets one byte so that a null P_ can only
    // mean failure. Callers bound Size by the request length first, so the rounding cannot wrap.
    // Call Take once per object, since a second call would lose the first block.
    UINTN Alloc = Size + (Size & 1);
    P_ = static_cast<UINT8*>(smmenv::AllocatePool(D_.Env, Alloc == 0 ? 1 : Alloc));
    if (P_ == nullptr) return false;
    Size_ = Alloc == 0 ? 1 : Alloc;
    CopyMem(P_, Source, Size);
    if (Alloc != Size) P_[Size] = 0;
    return true;
  }
  UINT8* Bytes() const { return P_; }
  CHAR16* Chars() const { return reinterpret_cast<CHAR16*>(P_); }

 private:
  CommState& D_;
  UINT8* P_ = nullptr;
  UINTN Size_ = 0;
};

// The CHAR16 at byte offset NameSize - 2 of the copy is the terminator.
bool TerminatedAtEnd(const PoolCopy& Name, UINTN NameSize) {
  // Needs NameSize >= 2, which the callers check first. For 10 bytes it tests bytes 8 and 9. An
  // earlier null is accepted, so the name can be shorter than NameSize suggests.
  return smmenv::ReadU16(Name.Bytes() + NameSize - 2) == 0;
}

// Checks shared by codes 0 and 2 (and the name checks of 4, 7, 8).
EFI_STATUS CheckEvenName(UINT64 NameSize, UINTN Room) {
  // With a Room of 12, sizes 2 to 12 pass when even, while 0, 3 and 14 are refused. Comparing with
  // Room before NameSize is added to an address keeps later pointer arithmetic inside the request.
  if (NameSize < 2 || (NameSize & 1) != 0 || NameSize > Room) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

EFI_STATUS DoVariable(CommState& D, UINT8* Buf, UINTN Len, bool Set) {
  if (Len <= sizeof(VarCommVariable)) return EFI_INVALID_PARAMETER;
  VarCommVariable Hdr;
  CopyMem(&Hdr, Buf, sizeof(Hdr));
  const UINTN Room = Len - sizeof(Hdr);
  EFI_STATUS Status = CheckEvenName(Hdr.NameSize, Room);
  if (EFI_ERROR(Status)) return Status;
  PoolCopy Name(D);
  if (!Name.Take(Buf + sizeof(Hdr), Hdr.NameSize)) return EFI_OUT_OF_RESOURCES;
  if (!TerminatedAtEnd(Name, Hdr.NameSize)) return EFI_INVALID_PARAMETER;
  if (Room - Hdr.NameSize != Hdr.DataSize) return EFI_INVALID_PARAMETER;
  UINT8* DataArea = Buf + sizeof(Hdr) + Hdr.NameSize;

  if (!Set) {
    UINTN DataSize = Hdr.DataSize;
    UINT32* Attributes = reinterpret_cast<UINT32*>(Buf + __builtin_offsetof(VarCommVariable, Attributes));
    Status = GetVariable(D, Name.Chars(), &Hdr.VendorGuid, Attributes, &DataSize, DataSize == 0 ? nullptr : DataArea);
    smmenv::WriteU64(Buf + __builtin_offsetof(VarCommVariable, DataSize), DataSize);
    return Status;
  }

  PoolCopy Data(D);
  if (Hdr.DataSize != 0 && !Data.Take(DataArea, Hdr.DataSize)) return EFI_OUT_OF_RESOURCES;
  return SetVariable(D, Name.Chars(), &Hdr.VendorGuid, Hdr.Attributes, Hdr.DataSize, Data.Bytes());
}

EFI_STATUS DoGetNextName(CommState& D, UINT8* Buf, UINTN Len) {
  if (Len <= sizeof(VarCommName)) return EFI_INVALID_PARAMETER;
  VarCommName Hdr;
  CopyMem(&Hdr, Buf, sizeof(Hdr));
  if (Len - sizeof(Hdr) != Hdr.NameSize || Hdr.NameSize < 2) return EFI_INVALID_PARAMETER;
  PoolCopy Name(D);
  if (!Name.Take(Buf + sizeof(Hdr), Hdr.NameSize)) return EFI_OUT_OF_RESOURCES;
  // A null CHAR16 must end within the first NameSize bytes.
  UINTN Chars = Hdr.NameSize / 2;
  UINTN Terminator = Chars;
  for (UINTN I = 0; I < Chars; ++I) {
    if (Name.Chars()[I] == 0) {
      Terminator = I;
      break;
    }
  }
  if (Terminator == Chars) return EFI_INVALID_PARAMETER;

  UINTN NameSize = Hdr.NameSize;
  EFI_STATUS Status = GetNextVariableName(D, &NameSize, Name.Chars(), &Hdr.VendorGuid);
  if (Status == EFI_SUCCESS) {
    // The returned name fits the capacity given; copy it with its terminator.
    UINTN N = 0;
    while (N < Chars && Name.Chars()[N] != 0) ++N;
    UINTN Bytes = (N < Chars ? N + 1 : N) * sizeof(CHAR16);
    CopyMem(Buf + sizeof(Hdr), Name.Bytes(), Bytes);
    CopyMem(Buf + __builtin_offsetof(VarCommName, VendorGuid), &Hdr.VendorGuid, sizeof(EFI_GUID));
  }
  smmenv::WriteU64(Buf + __builtin_offsetof(VarCommName, NameSize), NameSize);
  return Status;
}

EFI_STATUS DoQuery(CommState& D, UINT8* Buf, UINTN Len) {
  if (Len != sizeof(VarCommQuery)) return EFI_INVALID_PARAMETER;
  auto* Q = reinterpret_cast<VarCommQuery*>(Buf);
  UINT32 Attributes = smmenv::ReadU32(Buf + __builtin_offsetof(VarCommQuery, Attributes));
  return QueryVariableInfo(D, Attributes, &Q->MaximumVariableStorageSize, &Q->RemainingVariableStorageSize,
                           &Q->MaximumVariableSize);
}

EFI_STATUS DoLock(CommState& D, UINT8* Buf, UINTN Len) {
  if (Len <= sizeof(VarCommName)) return EFI_INVALID_PARAMETER;
  VarCommName Hdr;
  CopyMem(&Hdr, Buf, sizeof(Hdr));
  if (Len - sizeof(Hdr) != Hdr.NameSize || Hdr.NameSize < 2 || (Hdr.NameSize & 1) != 0) return EFI_INVALID_PARAMETER;
  PoolCopy Name(D);
  if (!Name.Take(Buf + sizeof(Hdr), Hdr.NameSize)) return EFI_OUT_OF_RESOURCES;
  if (!TerminatedAtEnd(Name, Hdr.NameSize)) return EFI_INVALID_PARAMETER;
  if (D.ReadyToLock) return EFI_ACCESS_DENIED;
  return LockVariableRequest(D, Name.Chars(), &Hdr.VendorGuid);
}

EFI_STATUS DoProperty(CommState& D, UINT8* Buf, UINTN Len, bool Set) {
  if (Set && D.ReadyToLock) return EFI_ACCESS_DENIED;
  if (Len <= sizeof(VarCommProperty)) return EFI_INVALID_PARAMETER;
  VarCommProperty Hdr;
  CopyMem(&Hdr, Buf, sizeof(Hdr));
  EFI_STATUS Status = CheckEvenName(Hdr.NameSize, Len - sizeof(Hdr));
  if (EFI_ERROR(Status)) return Status;
  PoolCopy Name(D);
  if (!Name.Take(Buf + sizeof(Hdr), Hdr.NameSize)) return EFI_OUT_OF_RESOURCES;
  if (!TerminatedAtEnd(Name, Hdr.NameSize)) return EFI_INVALID_PARAMETER;
  VarProperty Property;
  static_assert(sizeof(Property) == sizeof(Hdr.Property));
  CopyMem(&Property, Hdr.Property, sizeof(Property));
  if (Set) return SetVarProperty(D, Name.Chars(), &Hdr.VendorGuid, &Property);
  Status = GetVarProperty(D, Name.Chars(), &Hdr.VendorGuid, &Property);
  if (Status == EFI_SUCCESS) CopyMem(Buf + __builtin_offsetof(VarCommProperty, Property), &Property, sizeof(Property));
  return Status;
}

}  // namespace

void HandleVarComm(CommState& D, VOID* Buffer, UINTN Size) {
  if (Buffer == nullptr) return;
  if (D.CommBufferCheck == nullptr || D.CommBufferCheck->CheckBuffer == nullptr) return;
  if (EFI_ERROR(D.CommBufferCheck->CheckBuffer(Buffer, Size))) return;
  if (Size < 8) return;
  const UINTN Address = reinterpret_cast<UINTN>(Buffer);
  const UINTN Shift = ((Address + 7) & ~static_cast<UINTN>(7)) - Address;
  if (Size - 8 < Shift) return;
  UINT8* Buf = static_cast<UINT8*>(Buffer) + Shift;
  const UINTN Len = Size - Shift;

  EFI_STATUS Status;
  switch (smmenv::ReadU64(Buf)) {
    case VarCommFnGetVariable: Status = DoVariable(D, Buf, Len, false); break;
    case VarCommFnGetNextVariableName: Status = DoGetNextName(D, Buf, Len); break;
    case VarCommFnSetVariable: Status = DoVariable(D, Buf, Len, true); break;
    case VarCommFnQueryVariableInfo: Status = DoQuery(D, Buf, Len); break;
    case VarCommFnLockVariable: Status = DoLock(D, Buf, Len); break;
    case VarCommFnExitBootServices:
      if (Len != 8) {
        Status = EFI_INVALID_PARAMETER;
      } else {
        ReadyToLockFallback(D);  // the last boot-time act when no notification could come
        D.Runtime = 1;
        IndexEnterRuntime(D);  // kept unless the build discards it
        Status = EFI_SUCCESS;
      }
      break;
    case VarCommFnArmWriteFilter:
      if (Len != 8) {
        Status = EFI_INVALID_PARAMETER;
      } else if (D.WriteFilterArmed) {
        Status = EFI_ALREADY_STARTED;
      } else {
        D.WriteFilterArmed = 1;
        Status = EFI_SUCCESS;
      }
      break;
    case VarCommFnSetProperty: Status = DoProperty(D, Buf, Len, true); break;
    case VarCommFnGetProperty: Status = DoProperty(D, Buf, Len, false); break;
    default: Status = EFI_INVALID_PARAMETER; break;
  }
  smmenv::WriteU64(Buf + __builtin_offsetof(VarCommBuffer, ReturnStatus), Status);
}

EFI_STATUS EFIAPI VarCommSmiHandler(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer, UINTN* CommBufferSize) {
  if (CommInstance() != nullptr && CommBuffer != nullptr && CommBufferSize != nullptr) {
    HandleVarComm(*CommInstance(), CommBuffer, *CommBufferSize);
  }
  return EFI_SUCCESS;
}

EFI_STATUS RegisterVarCommHandler(CommState& D) {
  if (D.Env.Smst == nullptr) return EFI_NOT_READY;
  EFI_HANDLE Handle = nullptr;
  return D.Env.Smst->SmiHandlerRegister(VarCommSmiHandler, &gVarCommGuid, &Handle);
}

}  // namespace vs
