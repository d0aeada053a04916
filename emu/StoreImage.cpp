#include "emu/StoreImage.h"

#include <cstring>

#include "emu/EmuFlash.h"
#include "varstore/access/RamStoreOps.h"
#include "varstore/access/StoreHeader.h"
#include "varstore/services/StoreUpdateProtocol.h"
#include "varstore/store/Append.h"

namespace emu {

namespace {

struct ContentName {
  AreaContent Content;
  const char* Name;
  uint8_t StateByte;
};
// Serves the name, parse and state byte lookups below, so a new AreaContent value needs its row
// here.
constexpr ContentName kContents[] = {
    {AreaContent::Blank, "blank", 0xFF},
    {AreaContent::InForce, "in-force", vs::STATE_BYTE_IN_FORCE},
    {AreaContent::Complete, "complete", vs::STATE_BYTE_COMPLETE},
    {AreaContent::Rebuilding, "rebuilding", vs::STATE_BYTE_REBUILDING},
    {AreaContent::Retired, "retired", vs::STATE_BYTE_RETIRED},
};

// memcpy allows any alignment of P and stores V in the host's byte order, which must be
// little-endian for the header fields.
void Put16(uint8_t* P, uint16_t V) { std::memcpy(P, &V, 2); }
void Put32(uint8_t* P, uint32_t V) { std::memcpy(P, &V, 4); }
void Put64(uint8_t* P, uint64_t V) { std::memcpy(P, &V, 8); }

}  // namespace

const char* AreaContentName(AreaContent C) {
  for (const auto& E : kContents) {
    if (E.Content == C) return E.Name;
  }
  return "?";
}

bool ParseAreaContent(const std::string& Name, AreaContent* Out) {
  for (const auto& E : kContents) {
    if (Name == E.Name) {
      *Out = E.Content;
      return true;
    }
  }
  // Out is left untouched when no name matches; the comparison is case-sensitive.
  return false;
}

uint8_t StateByteOf(AreaContent C) {
  for (const auto& E : kContents) {
    if (E.Content == C) return E.StateByte;
  }
  return 0xFF;
}

uint16_t Sum16(const uint8_t* Bytes, size_t Length) {
  uint16_t Sum = 0;
  // Words are read low byte first, and the sum wraps modulo 0x10000. A trailing odd byte would be
  // left out.
  for (size_t I = 0; I + 1 < Length; I += 2) Sum = static_cast<uint16_t>(Sum + (Bytes[I] | (Bytes[I + 1] << 8)));
  return Sum;
}

uint8_t Sum8(const uint8_t* Bytes, size_t Length) {
  uint8_t Sum = 0;
  for (size_t I = 0; I < Length; ++I) Sum = static_cast<uint8_t>(Sum + Bytes[I]);
  return Sum;
}

std::vector<uint8_t> StoreHeader(uint64_t AreaSize, uint8_t StateByte, uint32_t FvAttributes) {
  std::vector<uint8_t> H(kStoreHeaderSize, 0);
  uint8_t* Fv = H.data();
  // ZeroVector stays 0.
  std::memcpy(Fv + 0x10, &gEfiFirmwareFileSystem2Guid, sizeof(EFI_GUID));
  Put64(Fv + 0x20, AreaSize);
  Put32(Fv + 0x28, EFI_FVH_SIGNATURE);
  Put32(Fv + 0x2C, FvAttributes);
  Put16(Fv + 0x30, static_cast<uint16_t>(vs::FV_HEADER_LENGTH));
  Put16(Fv + 0x34, 0);  // no extension header
  Fv[kFvRevisionOffset] = EFI_FVH_REVISION;
  Put32(Fv + kFvBlockMapOffset, static_cast<uint32_t>(AreaSize / kStoreBlockSize));
  Put32(Fv + kFvBlockMapOffset + 4, static_cast<uint32_t>(kStoreBlockSize));
  // The terminating {0, 0} block map entry is already zero.
  Put16(Fv + kFvChecksumOffset, static_cast<uint16_t>(0x10000 - Sum16(Fv, vs::FV_HEADER_LENGTH)));

  uint8_t* F = H.data() + kFileHeaderOffset;
  std::memcpy(F, &vs::gNvarStoreFileGuid, sizeof(EFI_GUID));
  F[18] = kFfsTypeRaw;
  F[19] = 0;  // attributes: no file checksum, not a large file
  const uint32_t FileSize = static_cast<uint32_t>(AreaSize - vs::FV_HEADER_LENGTH);
  F[20] = static_cast<uint8_t>(FileSize);
  F[21] = static_cast<uint8_t>(FileSize >> 8);
  F[22] = static_cast<uint8_t>(FileSize >> 16);
  // Header checksum over the header with State and the file checksum taken as 0.
  F[16] = 0;
  F[17] = 0;
  F[23] = 0;
  F[16] = static_cast<uint8_t>(0x100 - Sum8(F, vs::FFS_HEADER_LENGTH));
  F[17] = kFfsFileChecksumUnused;
  F[23] = StateByte;
  return H;
}

StoreWriter::StoreWriter(uint8_t* Image, uint64_t Size, uint32_t HeaderSize) {
  // Ops_ is set up before Info_ takes a pointer into it. That pointer refers to this very object,
  // so a copied writer would still use the original's operations.
  vs::InitRamStoreOps(&Ops_, nullptr);
  Info_.Begin = Image;
  Info_.Size = Size;
  Info_.HeaderSize = HeaderSize;
  Info_.Flags = vs::STORE_NV;
  Info_.Ops = &Ops_.Ops;
  vs::InitStore(&Info_);
  vs::ScanStore(&Info_);
}

EFI_STATUS StoreWriter::Add(const StoreVariable& V) {
  std::u16string Name = V.Name;  // a terminated, writable copy
  EFI_GUID Guid = V.Guid;
  UINTN NameLength = 0;
  // Looked up before the append, while the earlier record is still the one a search finds; null
  // means the variable is new.
  UINT8* Old = vs::FindInStore(Name.c_str(), &Guid, &Info_, &NameLength);
  EFI_STATUS Status = vs::AppendRecord(Name.c_str(), &Guid, V.Attributes, V.Data.size(), V.Data.empty() ? nullptr : V.Data.data(),
                                       &Info_, Old, nullptr, nullptr, 0);
  // On failure the earlier record keeps REC_VALID, so the old value is not given up for one that
  // was not stored.
  if (EFI_ERROR(Status)) return Status;
  // The new record is committed before the old one is retired, as a writer must.
  if (Old != nullptr) {
    // Only one bit goes from 1 to 0, a change flash can take without an erase.
    const UINT8 Flags = static_cast<UINT8>(vs::RecFlags(Old) & ~vs::REC_VALID);
    Ops_.Ops.ProgramRange(&Ops_.Ops, Old + vs::NVAR_OFF_FLAGS, 1, &Flags);
  }
  return EFI_SUCCESS;
}

EFI_STATUS StoreWriter::AddAll(const std::vector<StoreVariable>& Vars) {
  for (const auto& V : Vars) {
    EFI_STATUS Status = Add(V);
    // Stops at the first failure; variables added before it remain in the image.
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS StoreWriter::Remove(const std::u16string& Name, const EFI_GUID& Guid) {
  std::u16string N = Name;
  UINTN NameLength = 0;
  UINT8* R = vs::FindInStore(N.c_str(), &Guid, &Info_, &NameLength);
  if (R == nullptr) return EFI_NOT_FOUND;
  const UINT8 Flags = static_cast<UINT8>(vs::RecFlags(R) & ~vs::REC_VALID);
  Ops_.Ops.ProgramRange(&Ops_.Ops, R + vs::NVAR_OFF_FLAGS, 1, &Flags);
  return EFI_SUCCESS;
}

std::vector<uint8_t> BuildArea(uint64_t AreaSize, AreaContent Content, const std::vector<StoreVariable>& Vars,
                               uint32_t FvAttributes) {
  std::vector<uint8_t> Area(AreaSize, 0xFF);
  // Tested ahead of the size rules, so a blank area may have any size. Asking for variables in it
  // yields the empty vector that signals failure.
  if (Content == AreaContent::Blank) return Vars.empty() ? Area : std::vector<uint8_t>{};
  if (AreaSize < kStoreHeaderSize || AreaSize % kStoreBlockSize != 0 || AreaSize > kMaxAreaSize) return {};
  const std::vector<uint8_t> H = StoreHeader(AreaSize, StateByteOf(Content), FvAttributes);
  std::memcpy(Area.data(), H.data(), H.size());
  if (!Vars.empty()) {
    // W writes through a raw pointer into Area, so Area must not be resized while W exists.
    StoreWriter W(Area.data(), AreaSize, kStoreHeaderSize);
    if (EFI_ERROR(W.AddAll(Vars))) return {};
  }
  return Area;
}

std::vector<uint8_t> BuildMemoryStore(uint64_t Size, const std::vector<StoreVariable>& Vars) {
  std::vector<uint8_t> Store(Size, 0xFF);
  if (!Vars.empty()) {
    StoreWriter W(Store.data(), Size, 0);
    if (EFI_ERROR(W.AddAll(Vars))) return {};
  }
  return Store;
}

std::string FlashGeometry::Check() const {
  if (AreaCount != 1 && AreaCount != 2) return "the number of areas must be 1 or 2";
  if (AreaSize == 0 || AreaSize % kStoreBlockSize != 0) return "the area size must be a non-zero multiple of 4 KiB";
  if (AreaSize < kStoreHeaderSize + 256) return "the area size is too small for a store";
  // kMaxAreaSize is 0x1000047, so the largest block multiple that passes is 0x1000000; its file
  // size, 0xFFFFB8, still fits 24 bits.
  if (AreaSize > kMaxAreaSize) return "the area size exceeds what the file header can describe";
  if (BaseOffset % kStoreBlockSize != 0) return "the base offset must be a multiple of 4 KiB";
  if (FlashSize % kStoreBlockSize != 0) return "the flash size must be a multiple of 4 KiB";
  // With FlashSize 0 the device size is derived from this same sum, so the test matters only for
  // an explicit FlashSize.
  if (DeviceSize() < BaseOffset + AreaCount * AreaSize) return "the areas do not fit in the flash";
  return {};
}

bool LayOutFlash(EmuFlash& Flash, const FlashGeometry& G, AreaContent First, AreaContent Second,
                 const std::vector<StoreVariable>& Vars) {
  // Check knows only the size stated in G, so the real device is compared as well.
  if (!G.Check().empty() || Flash.Size() < G.BaseOffset + G.AreaCount * G.AreaSize) return false;
  // Built completely before the flash is touched: if the variables do not fit, the device keeps
  // its old contents.
  const std::vector<uint8_t> A = BuildArea(G.AreaSize, First, Vars);
  if (A.empty()) return false;
  std::memcpy(Flash.Data() + G.AreaOffset(0), A.data(), A.size());
  if (G.AreaCount == 2) {
    // No variables are passed and the geometry has already been checked, so this build needs no
    // test for an empty result.
    const std::vector<uint8_t> B = BuildArea(G.AreaSize, Second);
    std::memcpy(Flash.Data() + G.AreaOffset(1), B.data(), B.size());
  }
  return true;
}

}  // namespace emu
