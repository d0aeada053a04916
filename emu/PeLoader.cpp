#include "emu/PeLoader.h"

#include <sys/mman.h>

#include <cstring>
#include <fstream>

namespace emu {

namespace {

constexpr uint32_t kPage = 4096;

uint16_t Rd16(const uint8_t* P) {
  uint16_t V;
  std::memcpy(&V, P, sizeof V);
  return V;
}
uint32_t Rd32(const uint8_t* P) {
  uint32_t V;
  std::memcpy(&V, P, sizeof V);
  return V;
}
uint64_t Rd64(const uint8_t* P) {
  uint64_t V;
  std::memcpy(&V, P, sizeof V);
  return V;
}

uint64_t PageUp(uint64_t V) { return (V + kPage - 1) / kPage * kPage; }

EFI_STATUS Refuse(std::string* Error, EFI_STATUS Status, std::string Why) {
  if (Error != nullptr) *Error = std::move(Why);
  return Status;
}

// The section holding [Rva, Rva + Length), or null.
const PeSection* SectionFor(const PeLayout& L, uint64_t Rva, uint64_t Length) {
  for (const PeSection& S : L.Sections) {
    if (Rva >= S.VirtualAddress && Rva - S.VirtualAddress < S.Extent && Length <= S.Extent - (Rva - S.VirtualAddress)) {
      return &S;
    }
  }
  return nullptr;
}

int ProtectionOf(uint32_t Characteristics) {
  if (Characteristics & pe::kScnMemExecute) return PROT_READ | PROT_EXEC;
  if (Characteristics & pe::kScnMemWrite) return PROT_READ | PROT_WRITE;
  return PROT_READ;
}

}  // namespace

EFI_STATUS ParsePeImage(const uint8_t* Data, size_t Size, PeLayout* Layout, std::string* Error) {
  if (Data == nullptr || Layout == nullptr) return Refuse(Error, EFI_INVALID_PARAMETER, "no image");
  *Layout = PeLayout{};
  if (Size < 0x40) return Refuse(Error, EFI_LOAD_ERROR, "truncated DOS header");
  if (Rd16(Data) != pe::kDosMagic) return Refuse(Error, EFI_LOAD_ERROR, "no MZ signature");
  const uint32_t PeOffset = Rd32(Data + pe::kDosLfanewOffset);
  if (PeOffset % 8 != 0 || PeOffset > Size || Size - PeOffset < 4 + pe::kCoffHeaderSize) {
    return Refuse(Error, EFI_LOAD_ERROR, "PE header offset outside the file");
  }
  if (Rd32(Data + PeOffset) != pe::kPeSignature) return Refuse(Error, EFI_LOAD_ERROR, "no PE signature");
  const uint8_t* Coff = Data + PeOffset + 4;
  const uint16_t Machine = Rd16(Coff);
  const uint16_t SectionCount = Rd16(Coff + 2);
  const uint16_t OptSize = Rd16(Coff + 16);
  const uint16_t FileFlags = Rd16(Coff + 18);
  if (Machine != pe::kMachineAmd64) return Refuse(Error, EFI_UNSUPPORTED, "machine is not AMD64");
  if (!(FileFlags & pe::kFileExecutable)) return Refuse(Error, EFI_UNSUPPORTED, "not an executable image");
  if (FileFlags & pe::kFileRelocsStripped) return Refuse(Error, EFI_UNSUPPORTED, "relocations stripped");

  const size_t OptOffset = PeOffset + 4 + pe::kCoffHeaderSize;
  if (OptSize < pe::kOptionalHeaderFixedSize || Size - OptOffset < OptSize) {
    return Refuse(Error, EFI_LOAD_ERROR, "truncated optional header");
  }
  const uint8_t* Opt = Data + OptOffset;
  if (Rd16(Opt + pe::kOptMagic) != pe::kMagicPe32Plus) return Refuse(Error, EFI_UNSUPPORTED, "not PE32+");
  if (Rd16(Opt + pe::kOptSubsystem) != pe::kSubsystemEfiRuntimeDriver) {
    return Refuse(Error, EFI_UNSUPPORTED, "subsystem is not an EFI runtime driver");
  }
  const uint32_t SectionAlignment = Rd32(Opt + pe::kOptSectionAlignment);
  const uint32_t FileAlignment = Rd32(Opt + pe::kOptFileAlignment);
  if (SectionAlignment != kPage) return Refuse(Error, EFI_UNSUPPORTED, "section alignment is not 4 KiB");
  if (FileAlignment < 512 || FileAlignment > SectionAlignment || (FileAlignment & (FileAlignment - 1)) != 0) {
    return Refuse(Error, EFI_LOAD_ERROR, "bad file alignment");
  }
  PeLayout L;
  L.ImageBase = Rd64(Opt + pe::kOptImageBase);
  L.SizeOfImage = Rd32(Opt + pe::kOptSizeOfImage);
  L.SizeOfHeaders = Rd32(Opt + pe::kOptSizeOfHeaders);
  L.EntryPoint = Rd32(Opt + pe::kOptEntryPoint);
  if (L.SizeOfImage == 0 || L.SizeOfImage % kPage != 0 || L.SizeOfImage > kPeMaxImageSize) {
    return Refuse(Error, EFI_LOAD_ERROR, "bad image size");
  }
  if (L.ImageBase % kPage != 0) return Refuse(Error, EFI_LOAD_ERROR, "image base not page aligned");

  const uint32_t DirCount = Rd32(Opt + pe::kOptNumberOfRvaAndSizes);
  if (DirCount > pe::kMaxDirectories || (OptSize - pe::kOptionalHeaderFixedSize) / 8 < DirCount) {
    return Refuse(Error, EFI_LOAD_ERROR, "data directories overrun the optional header");
  }
  auto Dir = [&](uint32_t Index, uint32_t* Rva, uint32_t* DirSize) {
    *Rva = *DirSize = 0;
    if (Index >= DirCount) return;
    *Rva = Rd32(Opt + pe::kOptDataDirectories + 8 * Index);
    *DirSize = Rd32(Opt + pe::kOptDataDirectories + 8 * Index + 4);
  };
  uint32_t Rva, DirSize;
  Dir(pe::kDirImport, &Rva, &DirSize);
  if (Rva != 0 || DirSize != 0) return Refuse(Error, EFI_UNSUPPORTED, "image has imports");
  Dir(pe::kDirBoundImport, &Rva, &DirSize);
  if (Rva != 0 || DirSize != 0) return Refuse(Error, EFI_UNSUPPORTED, "image has bound imports");
  Dir(pe::kDirDelayImport, &Rva, &DirSize);
  if (Rva != 0 || DirSize != 0) return Refuse(Error, EFI_UNSUPPORTED, "image has delay imports");
  Dir(pe::kDirTls, &Rva, &DirSize);
  if (Rva != 0 || DirSize != 0) return Refuse(Error, EFI_UNSUPPORTED, "image has thread-local storage");
  Dir(pe::kDirBaseReloc, &L.RelocRva, &L.RelocSize);

  const size_t SecOffset = OptOffset + OptSize;
  if (SectionCount == 0) return Refuse(Error, EFI_LOAD_ERROR, "no sections");
  if ((Size - SecOffset) / pe::kSectionHeaderSize < SectionCount) {
    return Refuse(Error, EFI_LOAD_ERROR, "truncated section table");
  }
  const uint64_t HeadersEnd = SecOffset + uint64_t{SectionCount} * pe::kSectionHeaderSize;
  if (L.SizeOfHeaders < HeadersEnd || L.SizeOfHeaders > Size || L.SizeOfHeaders > L.SizeOfImage) {
    return Refuse(Error, EFI_LOAD_ERROR, "bad header size");
  }

  uint64_t NextFree = PageUp(L.SizeOfHeaders);  // sections ascend, each page-aligned, none before this
  for (uint16_t I = 0; I < SectionCount; ++I) {
    const uint8_t* H = Data + SecOffset + size_t{I} * pe::kSectionHeaderSize;
    PeSection S{};
    std::memcpy(S.Name, H, 8);
    S.Name[8] = '\0';
    const uint32_t VirtualSize = Rd32(H + pe::kSecVirtualSize);
    const uint32_t RawSize = Rd32(H + pe::kSecSizeOfRawData);
    S.VirtualAddress = Rd32(H + pe::kSecVirtualAddress);
    S.RawOffset = Rd32(H + pe::kSecPointerToRawData);
    S.Characteristics = Rd32(H + pe::kSecCharacteristics);
    S.Extent = VirtualSize != 0 ? VirtualSize : RawSize;
    S.RawSize = (S.Characteristics & pe::kScnUninitializedData) ? 0 : (RawSize < S.Extent ? RawSize : S.Extent);
    const std::string Which = std::string("section ") + S.Name + ": ";
    if ((S.Characteristics & pe::kScnMemExecute) && (S.Characteristics & pe::kScnMemWrite)) {
      return Refuse(Error, EFI_UNSUPPORTED, Which + "writable and executable");
    }
    if (S.Extent == 0) continue;  // occupies nothing
    if (S.VirtualAddress % kPage != 0) return Refuse(Error, EFI_LOAD_ERROR, Which + "not page aligned");
    if (S.VirtualAddress < NextFree) return Refuse(Error, EFI_LOAD_ERROR, Which + "overlaps the headers or a section before it");
    if (uint64_t{S.VirtualAddress} + S.Extent > L.SizeOfImage) {
      return Refuse(Error, EFI_LOAD_ERROR, Which + "ends past the image size");
    }
    if (S.RawSize != 0 && (S.RawOffset > Size || Size - S.RawOffset < S.RawSize)) {
      return Refuse(Error, EFI_LOAD_ERROR, Which + "data past the end of the file");
    }
    NextFree = PageUp(uint64_t{S.VirtualAddress} + S.Extent);
    L.Sections.push_back(S);
  }

  const PeSection* EntrySection = SectionFor(L, L.EntryPoint, 1);
  if (L.EntryPoint == 0 || EntrySection == nullptr || !(EntrySection->Characteristics & pe::kScnMemExecute)) {
    return Refuse(Error, EFI_LOAD_ERROR, "entry point outside an executable section");
  }
  if (L.RelocSize != 0 && SectionFor(L, L.RelocRva, L.RelocSize) == nullptr) {
    return Refuse(Error, EFI_LOAD_ERROR, "relocation directory outside the sections");
  }
  *Layout = std::move(L);
  return EFI_SUCCESS;
}

namespace {

// Applies the relocation blocks to the mapped image at Base.
EFI_STATUS Relocate(uint8_t* Base, const PeLayout& L, uint64_t Delta, size_t* Count, std::string* Error) {
  *Count = 0;
  const uint8_t* P = Base + L.RelocRva;
  uint32_t Left = L.RelocSize;
  while (Left != 0) {
    if (Left < 8) return Refuse(Error, EFI_LOAD_ERROR, "truncated relocation block");
    const uint32_t PageRva = Rd32(P);
    const uint32_t BlockSize = Rd32(P + 4);
    if (BlockSize < 8 || BlockSize > Left || BlockSize % 2 != 0) {
      return Refuse(Error, EFI_LOAD_ERROR, "bad relocation block size");
    }
    for (uint32_t Off = 8; Off + 2 <= BlockSize; Off += 2) {
      const uint16_t Entry = Rd16(P + Off);
      const uint16_t Type = Entry >> 12;
      if (Type == pe::kRelAbsolute) continue;
      if (Type != pe::kRelDir64) {
        return Refuse(Error, EFI_UNSUPPORTED, "relocation type " + std::to_string(Type) + " not supported");
      }
      const uint64_t Target = uint64_t{PageRva} + (Entry & 0x0FFF);
      if (SectionFor(L, Target, 8) == nullptr) return Refuse(Error, EFI_LOAD_ERROR, "relocation outside the image sections");
      uint64_t V;
      std::memcpy(&V, Base + Target, 8);
      V += Delta;
      std::memcpy(Base + Target, &V, 8);
      ++*Count;
    }
    P += BlockSize;
    Left -= BlockSize;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS LoadPeImage(SmramArena& Smram, const uint8_t* Data, size_t Size, LoadedImage* Image, std::string* Error) {
  if (Image == nullptr) return Refuse(Error, EFI_INVALID_PARAMETER, "no image");
  *Image = LoadedImage{};
  PeLayout L;
  EFI_STATUS Status = ParsePeImage(Data, Size, &L, Error);
  if (EFI_ERROR(Status)) return Status;

  const size_t Pages = L.SizeOfImage / kPage;
  EFI_PHYSICAL_ADDRESS Address = 0;
  if (EFI_ERROR(Smram.ReservePages(Pages, &Address))) return Refuse(Error, EFI_OUT_OF_RESOURCES, "no SMRAM for the image");
  auto* Base = reinterpret_cast<uint8_t*>(Address);
  std::memcpy(Base, Data, L.SizeOfHeaders);
  for (const PeSection& S : L.Sections) std::memcpy(Base + S.VirtualAddress, Data + S.RawOffset, S.RawSize);

  size_t Count = 0;
  Status = Relocate(Base, L, Address - L.ImageBase, &Count, Error);
  if (EFI_ERROR(Status)) {
    Smram.FreePages(Address, Pages);
    return Status;
  }

  // Headers and gaps read-only; each section as its flags say.
  if (mprotect(Base, L.SizeOfImage, PROT_READ) != 0) {
    Smram.FreePages(Address, Pages);
    return Refuse(Error, EFI_DEVICE_ERROR, "cannot protect the image pages");
  }
  for (const PeSection& S : L.Sections) {
    mprotect(Base + S.VirtualAddress, PageUp(S.Extent), ProtectionOf(S.Characteristics));
  }
  __builtin___clear_cache(reinterpret_cast<char*>(Base), reinterpret_cast<char*>(Base + L.SizeOfImage));

  Image->Base = Address;
  Image->Pages = Pages;
  Image->EntryPoint = Address + L.EntryPoint;
  Image->Layout = std::move(L);
  Image->Relocations = Count;
  return EFI_SUCCESS;
}

void UnloadPeImage(SmramArena& Smram, LoadedImage* Image) {
  if (Image == nullptr || Image->Base == 0) return;
  mprotect(reinterpret_cast<void*>(Image->Base), Image->Pages * kPage, PROT_READ | PROT_WRITE);
  Smram.FreePages(Image->Base, Image->Pages);
  *Image = LoadedImage{};
}

bool ReadImageFile(const std::string& Path, std::vector<uint8_t>* Bytes, std::string* Error) {
  std::ifstream In(Path, std::ios::binary | std::ios::ate);
  if (!In) {
    *Error = "cannot open " + Path;
    return false;
  }
  const std::streamoff Length = In.tellg();
  if (Length < 0 || static_cast<uint64_t>(Length) > kPeMaxImageSize * 2) {
    *Error = Path + ": not a driver image (size)";
    return false;
  }
  Bytes->resize(static_cast<size_t>(Length));
  In.seekg(0);
  if (!In.read(reinterpret_cast<char*>(Bytes->data()), Length)) {
    *Error = "cannot read " + Path;
    return false;
  }
  return true;
}

}  // namespace emu
