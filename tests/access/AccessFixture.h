// Shared set-up for the store-access and append tests, which sit below the
// driver: the store-access layer's own state (scratch pool on a heap buffer,
// a status-code recorder; no driver instance), memory stores, and a
// flash-backed main store on the emulated NOR flash.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "emu/EmuFlash.h"
#include "varstore/access/FlashStoreOps.h"
#include "varstore/access/RamStoreOps.h"
#include "varstore/access/AccessState.h"
#include "varstore/access/StoreHeader.h"
#include "varstore/store/Append.h"
#include "varstore/store/StoreAccessOps.h"
#include "varstore/store/VarStore.h"

namespace accesstest {

struct StatusRecord {
  uint32_t Type;
  uint32_t Value;
};

// Status-code protocol that records into a process-wide list.
inline std::vector<StatusRecord>& StatusLog() {
  static std::vector<StatusRecord> Log;
  return Log;
}

inline EFI_STATUS EFIAPI RecordStatus(const EFI_SMM_STATUS_CODE_PROTOCOL*, EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                      UINT32, const EFI_GUID*, const VOID*) {
  StatusLog().push_back({Type, Value});
  return EFI_SUCCESS;
}

inline size_t CountStatus(uint32_t Type, uint32_t Value) {
  size_t N = 0;
  for (const auto& R : StatusLog()) N += (R.Type == Type && R.Value == Value) ? 1 : 0;
  return N;
}
inline size_t FlashErrors() { return CountStatus(smmenv::STATUS_ERROR_MAJOR, smmenv::STATUS_FLASH_ERROR); }
inline size_t FormatReports() { return CountStatus(smmenv::STATUS_PROGRESS, smmenv::STATUS_FLASH_UPDATE); }

// The store-access layer's state with a scratch pool of three blocks of
// BlockSize bytes.
struct TestDriver {
  explicit TestDriver(size_t BlockSize = 0x10000) : Scratch(3 * BlockSize) {
    D = std::make_unique<vs::AccessState>();
    D->Scratch.Base = Scratch.data();
    D->Scratch.Size = static_cast<UINT32>(Scratch.size());
    D->Scratch.InUse = 0;
    StatusProto.ReportStatusCode = RecordStatus;
    D->Env.StatusCode = &StatusProto;
    vs::InitRamStoreOps(&D->RamOps, D.get());
    StatusLog().clear();
  }
  vs::AccessState& operator*() { return *D; }
  vs::AccessState* operator->() { return D.get(); }

  std::unique_ptr<vs::AccessState> D;
  std::vector<uint8_t> Scratch;
  EFI_SMM_STATUS_CODE_PROTOCOL StatusProto{};
};

// A store over a caller-owned buffer, served by the driver's RamStoreOps.
inline void DescribeMemoryStore(vs::AccessState& D, vs::VarStoreInfo* S, uint8_t* Buffer, size_t Size, UINT32 HeaderSize = 0,
                                UINT8 Flags = 0) {
  std::memset(S, 0, sizeof(*S));
  S->Begin = Buffer;
  S->Size = Size;
  S->HeaderSize = HeaderSize;
  S->Flags = Flags;
  S->Ops = &D.RamOps.Ops;
  vs::InitStore(S);
}

inline std::u16string U(const char* S) {
  std::u16string R;
  for (; *S; ++S) R.push_back(static_cast<unsigned char>(*S));
  return R;
}

inline EFI_GUID MakeGuid(uint32_t N) { return EFI_GUID{0x11110000u + N, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, static_cast<UINT8>(N)}}; }

constexpr UINT32 NV_BS_RT = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 BS_RT = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Reads a variable's data; empty optional-like result via Found.
inline std::vector<uint8_t> ReadVar(const vs::VarStoreInfo* S, const std::u16string& Name, const EFI_GUID& Guid, bool* Found = nullptr,
                                    UINT32* Attributes = nullptr) {
  std::vector<uint8_t> Buf(0x10000);
  UINTN Size = Buf.size();
  EFI_STATUS St = vs::GetFromStore(Name.c_str(), &Guid, Attributes, &Size, Buf.data(), S, nullptr);
  if (Found) *Found = !EFI_ERROR(St);
  if (EFI_ERROR(St)) return {};
  Buf.resize(Size);
  return Buf;
}

// Builds a store-image header: volume header (optionally with an extension
// header) and a file header whose state byte is StateByte.
inline UINT32 WriteStoreHeader(uint8_t* Image, uint64_t Size, UINT8 StateByte, UINT16 ExtOffset = 0, UINT32 ExtSize = 0) {
  std::memset(Image, 0xFF, 0x200 < Size ? 0x200 : Size);
  std::memset(Image, 0, 72);
  smmenv::WriteU64(Image + 0x20, Size);
  smmenv::WriteU32(Image + 0x28, 0x4856465F);
  smmenv::WriteU16(Image + 0x30, 72);
  smmenv::WriteU16(Image + 0x34, ExtOffset);
  if (ExtOffset != 0) smmenv::WriteU32(Image + ExtOffset + 16, ExtSize);
  UINT32 L = vs::StoreHeaderLength(Image);
  if (L != 0) Image[L + 23] = StateByte;
  return L;
}

// A flash-backed main store on an emulated device holding one or two areas
// of AreaSize bytes at the start of the device (area 0 at offset AreaOffset).
struct FlashStore {
  FlashStore(TestDriver& Drv, size_t Area = 0x4000, bool TwoAreas = true, size_t AreaOffset = 0)
      : Driver(Drv), AreaSize(Area), Flash(std::make_shared<emu::EmuFlash>(AreaOffset + 2 * Area)), Image(Area, 0) {
    AreaA = Flash->AddressOf(AreaOffset);
    AreaB = TwoAreas ? Flash->AddressOf(AreaOffset + AreaSize) : 0;
    Attach();
  }
  // Over an existing device (as after a reset), areas at its start.
  FlashStore(TestDriver& Drv, std::shared_ptr<emu::EmuFlash> Device, size_t Area, bool TwoAreas)
      : Driver(Drv), AreaSize(Area), Flash(std::move(Device)), Image(Area, 0) {
    AreaA = Flash->AddressOf(0);
    AreaB = TwoAreas ? Flash->AddressOf(AreaSize) : 0;
    Attach();
  }

  // A fresh FlashStoreOps over the same device, as after a reset.
  void Attach() {
    vs::InitFlashStoreOps(&Driver->FlashOps, Driver.D.get(), Flash->Interface(), AreaA, AreaB);
  }

  vs::FlashStoreOps& Ops() { return Driver->FlashOps; }
  vs::StoreAccessOps* AccessOps() { return &Driver->FlashOps.Ops; }

  EFI_STATUS Load(bool NoRepair = false) {
    UINT32 HeaderSize = 0;
    EFI_STATUS St = AccessOps()->LoadStore(AccessOps(), Image.data(), Image.size(), NoRepair ? TRUE : FALSE, &HeaderSize);
    std::memset(&Store, 0, sizeof(Store));
    Store.Begin = Image.data();
    Store.Size = Image.size();
    Store.HeaderSize = HeaderSize;
    Store.Flags = vs::STORE_NV;
    Store.Ops = AccessOps();
    if (!EFI_ERROR(St)) {
      vs::InitStore(&Store);
      vs::ScanStore(&Store);
    }
    return St;
  }

  const uint8_t* FlashBytes(UINTN Area) const { return Flash->Data() + Flash->OffsetOf(Area); }
  UINT8 StateByteOf(UINTN Area, UINT32 HeaderLength = 72) const { return FlashBytes(Area)[HeaderLength + 23]; }
  // The memory image equals the area in force, byte for byte.
  bool ImageMatchesFlash() const {
    return std::memcmp(Image.data(), FlashBytes(Driver->FlashOps.MainArea), Image.size()) == 0;
  }
  // First differing offset, for messages.
  std::string Mismatch() const {
    const uint8_t* F = FlashBytes(Driver->FlashOps.MainArea);
    for (size_t I = 0; I < Image.size(); ++I) {
      if (Image[I] != F[I]) return "offset " + std::to_string(I) + ": image " + std::to_string(Image[I]) + " flash " + std::to_string(F[I]);
    }
    return "equal";
  }

  TestDriver& Driver;
  size_t AreaSize;
  std::shared_ptr<emu::EmuFlash> Flash;
  std::vector<uint8_t> Image;
  UINTN AreaA = 0;
  UINTN AreaB = 0;
  vs::VarStoreInfo Store{};
};

}  // namespace accesstest
