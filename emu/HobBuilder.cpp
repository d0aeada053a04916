/*
 * Assembles a HOB list as bytes. Each call that adds a HOB stores a finished piece at once, and
 * Build joins the pieces in the order added, between an optional hand-off HOB and an optional end
 * HOB. Build changes no state, so one builder can produce the same list for several base
 * addresses.
 */
#include "emu/HobBuilder.h"

#include <cstring>
#include <stdexcept>

namespace emu {

namespace {

// These overwrite bytes in host order and never grow the vector, so the range must already exist.
// The memcpy allows any alignment.
void Put16(std::vector<uint8_t>& B, size_t At, uint16_t V) { std::memcpy(B.data() + At, &V, 2); }
void Put32(std::vector<uint8_t>& B, size_t At, uint32_t V) { std::memcpy(B.data() + At, &V, 4); }
void Put64(std::vector<uint8_t>& B, size_t At, uint64_t V) { std::memcpy(B.data() + At, &V, 8); }

std::vector<uint8_t> MakeHob(uint16_t Type, const void* Body, size_t BodySize) {
  // Rounds header plus body up to a multiple of 8: a 3-byte body gives (8 + 3 + 7) / 8 * 8 = 16,
  // and the last 5 bytes stay zero.
  const size_t Length = (sizeof(EFI_HOB_GENERIC_HEADER) + BodySize + 7) / 8 * 8;
  // 0xFFF8 is the largest multiple of 8 that a 16-bit length can hold.
  if (Length > 0xFFF8) throw std::length_error("HOB too large for its 16-bit length");
  std::vector<uint8_t> H(Length, 0);
  Put16(H, 0, Type);
  Put16(H, 2, static_cast<uint16_t>(Length));
  if (BodySize != 0) std::memcpy(H.data() + sizeof(EFI_HOB_GENERIC_HEADER), Body, BodySize);
  return H;
}

}  // namespace

HobBuilder& HobBuilder::NoHandoff() {
  Handoff_ = false;
  return *this;
}

HobBuilder& HobBuilder::BootMode(uint32_t Mode) {
  BootMode_ = Mode;
  return *this;
}

HobBuilder& HobBuilder::Guid(const EFI_GUID& Name, const void* Data, size_t Size) {
  std::vector<uint8_t> Body(sizeof(EFI_GUID) + Size);
  std::memcpy(Body.data(), &Name, sizeof(EFI_GUID));
  if (Size != 0) std::memcpy(Body.data() + sizeof(EFI_GUID), Data, Size);
  Pieces_.push_back({MakeHob(EFI_HOB_TYPE_GUID_EXTENSION, Body.data(), Body.size())});
  return *this;
}

HobBuilder& HobBuilder::Guid(const EFI_GUID& Name, const std::vector<uint8_t>& Data) {
  return Guid(Name, Data.data(), Data.size());
}

HobBuilder& HobBuilder::Hob(uint16_t Type, const std::vector<uint8_t>& Body) {
  Pieces_.push_back({MakeHob(Type, Body.data(), Body.size())});
  return *this;
}

// A length that is not a multiple of 8 shifts all later HOBs off their 8-byte alignment.
HobBuilder& HobBuilder::RawBytes(const std::vector<uint8_t>& Bytes) {
  Pieces_.push_back({Bytes});
  return *this;
}

HobBuilder& HobBuilder::NoEnd() {
  End_ = false;
  return *this;
}

// Each RawBytes call counts as one piece. An index past the last piece yields the end of the
// pieces, which is where the end HOB goes.
size_t HobBuilder::OffsetOf(size_t Index) const {
  size_t Offset = Handoff_ ? kPhitSize : 0;
  for (size_t I = 0; I < Index && I < Pieces_.size(); ++I) Offset += Pieces_[I].Bytes.size();
  return Offset;
}

std::vector<uint8_t> HobBuilder::Build(uint64_t Base) const {
  std::vector<uint8_t> Out;
  if (Handoff_) Out.resize(kPhitSize, 0);
  for (const Piece& P : Pieces_) Out.insert(Out.end(), P.Bytes.begin(), P.Bytes.end());
  // Taken before the end HOB is appended, so it is that HOB's offset; after NoEnd it is the size
  // of the whole list.
  const size_t EndOffset = Out.size();
  if (End_) {
    std::vector<uint8_t> EndHob = MakeHob(EFI_HOB_TYPE_END_OF_HOB_LIST, nullptr, 0);
    Out.insert(Out.end(), EndHob.begin(), EndHob.end());
  }
  // Filled in last because the fields need the final size. With Base 0x1000 and no pieces, the end
  // HOB lies at 0x1038, and the memory top and the free memory bottom are both 0x1040.
  if (Handoff_) {
    const uint64_t EndOfList = Base + EndOffset;
    Put16(Out, 0, EFI_HOB_TYPE_HANDOFF);
    Put16(Out, 2, static_cast<uint16_t>(kPhitSize));
    Put32(Out, 8, EFI_HOB_HANDOFF_TABLE_VERSION);
    Put32(Out, 12, BootMode_);
    Put64(Out, offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryTop), Base + Out.size());
    Put64(Out, offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryBottom), Base);
    Put64(Out, offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryTop), Base + Out.size());
    Put64(Out, offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryBottom), EndOfList + sizeof(EFI_HOB_GENERIC_HEADER));
    Put64(Out, kPhitEndOfHobList, EndOfList);
  }
  return Out;
}

}  // namespace emu
