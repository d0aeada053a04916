#include "emu/BootHobs.h"

#include <cstring>

#include "varstore/entry/BringUp.h"

namespace emu {

namespace {

// The Put helpers do not grow the buffer, so callers size it first. Copying bytes also allows
// unaligned fields, such as a 64-bit count at offset 36.
void Put16(std::vector<uint8_t>& B, size_t At, uint16_t V) { std::memcpy(B.data() + At, &V, 2); }
void Put32(std::vector<uint8_t>& B, size_t At, uint32_t V) { std::memcpy(B.data() + At, &V, 4); }
void Put64(std::vector<uint8_t>& B, size_t At, uint64_t V) { std::memcpy(B.data() + At, &V, 8); }

std::vector<uint8_t> NameBytes(const std::u16string& Name) {
  // The extra zeroed unit is the terminator: an empty name gives 2 bytes, a two-letter name 6.
  std::vector<uint8_t> B((Name.size() + 1) * 2, 0);
  if (!Name.empty()) std::memcpy(B.data(), Name.data(), Name.size() * 2);
  return B;
}

}  // namespace

std::vector<uint8_t> FlashAreaHobData(const FlashAreaHob& H) {
  std::vector<uint8_t> B(kFlashAreaHobDataSize, 0);
  Put64(B, 0, H.MainAreaAddress);
  Put64(B, 8, H.BackupAreaAddress);
  Put32(B, 16, H.AreaSize);
  Put32(B, 24, H.StoreSetFlags);
  return B;
}

std::vector<uint8_t> PreMemoryEntryData(const PreMemoryEntry& E) {
  std::vector<uint8_t> Body = NameBytes(E.Name);
  Body.insert(Body.end(), E.Extra.begin(), E.Extra.end());
  std::vector<uint8_t> B(18, 0);
  // Counts only what follows the 18-byte prefix: a two-letter name with 3 extra bytes states 9.
  Put16(B, 0, E.EntryLength ? *E.EntryLength : static_cast<uint16_t>(Body.size()));
  std::memcpy(B.data() + 2, &E.Guid, sizeof(EFI_GUID));
  B.insert(B.end(), Body.begin(), Body.end());
  return B;
}

const EFI_GUID& VariableHobGuid(VariableHobFormat F) {
  return F == VariableHobFormat::Authenticated ? vs::gAuthVariableHobGuid : vs::gPlainVariableHobGuid;
}

std::vector<uint8_t> VariableHobData(const VariableHob& H) {
  const bool Auth = H.Format == VariableHobFormat::Authenticated;
  const size_t HeaderSize = Auth ? kAuthVariableHeader : kPlainVariableHeader;
  const size_t NameSizeAt = Auth ? 36 : 8;
  const size_t DataSizeAt = Auth ? 40 : 12;
  const size_t GuidAt = Auth ? 44 : 16;

  std::vector<uint8_t> B(kVariableHobStoreHeader, 0);
  std::memcpy(B.data(), &VariableHobGuid(H.Format), sizeof(EFI_GUID));
  B[20] = 0x5A;  // formatted
  B[21] = 0xFE;  // healthy
  for (const HobVariable& V : H.Variables) {
    // Pads before a header, not after the data, so the last variable has no trailing gap. A plain
    // variable at 28 with a 4-byte name and 1 data byte ends at 65; the next starts at 68.
    B.resize((B.size() + 3) & ~size_t{3}, 0xFF);
    const size_t At = B.size();
    B.resize(At + HeaderSize, 0);
    const std::vector<uint8_t> Name = NameBytes(V.Name);
    Put16(B, At, V.StartId);
    B[At + 2] = V.State;
    Put32(B, At + 4, V.Attributes);
    if (Auth) {
      Put64(B, At + 8, V.MonotonicCount);
      // TimeStamp (16 bytes at +16) stays zero.
      Put32(B, At + 32, V.PubKeyIndex);
    }
    Put32(B, At + NameSizeAt, V.NameSize ? *V.NameSize : static_cast<uint32_t>(Name.size()));
    Put32(B, At + DataSizeAt, V.DataSize ? *V.DataSize : static_cast<uint32_t>(V.Data.size()));
    std::memcpy(B.data() + At + GuidAt, &V.Guid, sizeof(EFI_GUID));
    B.insert(B.end(), Name.begin(), Name.end());
    B.insert(B.end(), V.Data.begin(), V.Data.end());
  }
  // Filled in last, because the total is known only after the loop.
  Put32(B, 16, H.StoreSize ? *H.StoreSize : static_cast<uint32_t>(B.size()));
  return B;
}

}  // namespace emu
