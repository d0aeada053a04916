#include "emu/FirmwareFile.h"

#include <cstring>

namespace emu {

namespace {

uint32_t Size24(const uint8_t* P) { return P[0] | (P[1] << 8) | (uint32_t{P[2]} << 16); }

bool Fail(std::string* Error, const char* Why) {
  *Error = Why;
  return false;
}

uint8_t Sum8(const uint8_t* P, size_t N) {
  uint8_t S = 0;
  for (size_t I = 0; I < N; ++I) S = static_cast<uint8_t>(S + P[I]);
  return S;
}

}  // namespace

bool ParseFirmwareFile(const uint8_t* Data, size_t Size, FirmwareFile* File, std::string* Error) {
  *File = FirmwareFile{};
  if (Size < sizeof(EFI_FFS_FILE_HEADER)) return Fail(Error, "not a PE image or firmware file (too short)");
  const uint8_t Attributes = Data[19];
  size_t HeaderSize = sizeof(EFI_FFS_FILE_HEADER);
  uint64_t FileSize = Size24(Data + 20);
  if (Attributes & kFfsAttribLargeFile) {
    HeaderSize = 32;
    if (Size < HeaderSize) return Fail(Error, "truncated firmware file header");
    std::memcpy(&FileSize, Data + 24, 8);
  }
  if (FileSize < HeaderSize || FileSize > Size) return Fail(Error, "firmware file size does not match the file");
  // The header checksum covers the header with the state and file checksum as zero.
  std::vector<uint8_t> Header(Data, Data + HeaderSize);
  Header[17] = 0;
  Header[23] = 0;
  if (Sum8(Header.data(), HeaderSize) != 0) return Fail(Error, "firmware file header checksum is wrong");
  const uint8_t* Body = Data + HeaderSize;
  const size_t BodySize = static_cast<size_t>(FileSize - HeaderSize);
  if (Attributes & kFfsAttribChecksum) {
    if (static_cast<uint8_t>(Sum8(Body, BodySize) + Data[17]) != 0) return Fail(Error, "firmware file data checksum is wrong");
  } else if (Data[17] != 0xAA) {
    return Fail(Error, "firmware file data checksum is wrong");
  }
  // State as written under erase polarity 1 (complemented) or 0: header and data valid, nothing else.
  const uint8_t Valid = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
  if (Data[23] != Valid && Data[23] != static_cast<uint8_t>(~Valid)) return Fail(Error, "firmware file state is not valid");
  std::memcpy(&File->Name, Data, sizeof(EFI_GUID));
  File->Type = Data[18];
  if (File->Type != kFvFileTypeMm) return Fail(Error, "firmware file is not of type MM");

  size_t Off = 0;
  while (Off < BodySize) {
    if (BodySize - Off < 4) return Fail(Error, "truncated section header");
    uint64_t SecSize = Size24(Body + Off);
    const uint8_t Type = Body[Off + 3];
    size_t SecHeader = 4;
    if (SecSize == 0xFFFFFF) {
      if (BodySize - Off < 8) return Fail(Error, "truncated section header");
      uint32_t Big;
      std::memcpy(&Big, Body + Off + 4, 4);
      SecSize = Big;
      SecHeader = 8;
    }
    if (SecSize < SecHeader || SecSize > BodySize - Off) return Fail(Error, "section runs past the file");
    const uint8_t* Content = Body + Off + SecHeader;
    const size_t ContentSize = static_cast<size_t>(SecSize - SecHeader);
    if (Type == kSectionPe32) {
      if (!File->Pe32.empty()) return Fail(Error, "more than one PE32 section");
      File->Pe32.assign(Content, Content + ContentSize);
    } else if (Type == kSectionMmDepex) {
      if (File->HasDepex) return Fail(Error, "more than one dependency section");
      File->Depex.assign(Content, Content + ContentSize);
      File->HasDepex = true;
    }
    Off += static_cast<size_t>(SecSize);
    Off = (Off + 3) & ~size_t{3};
  }
  return true;
}

bool EvaluateDepex(const std::vector<uint8_t>& Depex, bool (*Installed)(const EFI_GUID&, void*), void* Context) {
  enum : uint8_t { kBefore = 0, kAfter, kPush, kAnd, kOr, kNot, kTrue, kFalse, kEnd, kSor };
  std::vector<bool> Stack;
  size_t I = 0;
  while (I < Depex.size()) {
    const uint8_t Op = Depex[I++];
    switch (Op) {
      case kPush: {
        if (Depex.size() - I < sizeof(EFI_GUID)) return false;
        EFI_GUID G;
        std::memcpy(&G, Depex.data() + I, sizeof G);
        I += sizeof G;
        Stack.push_back(Installed(G, Context));
        break;
      }
      case kAnd:
      case kOr: {
        if (Stack.size() < 2) return false;
        const bool B = Stack.back();
        Stack.pop_back();
        const bool A = Stack.back();
        Stack.back() = Op == kAnd ? (A && B) : (A || B);
        break;
      }
      case kNot:
        if (Stack.empty()) return false;
        Stack.back() = !Stack.back();
        break;
      case kTrue:
      case kFalse:
        Stack.push_back(Op == kTrue);
        break;
      case kEnd:
        return I == Depex.size() && Stack.size() == 1 && Stack.back();
      default:  // BEFORE, AFTER and SOR have no meaning in an MM expression
        return false;
    }
  }
  return false;
}

}  // namespace emu
