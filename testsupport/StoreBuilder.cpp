/*
 * Builds NVAR store images in memory and turns them into stores that a driver instance can use. A
 * Rec describes one record; StoreBuilder encodes it, places it at the free offset and takes GUID
 * slots from the top of the same image. HeapStore copies the finished image to its own block and
 * initialises a descriptor for it, and AddHeapStore() copies that descriptor into a store set.
 * Bytes changed in the builder after that copy do not reach the store.
 */
#include "testsupport/StoreBuilder.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "varstore/services/Variables.h"

namespace vstest {

// All 32 bits of N land in Data1 and Data2, so different N give different GUIDs. N = 1 gives Data1
// 0x7E570001 and a first Data4 byte of 0xA7.
EFI_GUID TestGuid(uint32_t N) {
  EFI_GUID G{};
  G.Data1 = 0x7E570000u | (N & 0xFFFF);
  G.Data2 = static_cast<uint16_t>(N >> 16);
  G.Data3 = 0x4E57;
  for (int I = 0; I < 8; ++I) G.Data4[I] = static_cast<uint8_t>(0xA0 + I + N * 7);
  return G;
}

bool SameGuid(const EFI_GUID& A, const EFI_GUID& B) { return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0; }

std::string GuidText(const EFI_GUID& G) {
  char Buf[40];
  std::snprintf(Buf, sizeof Buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2, G.Data3,
                G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return Buf;
}

// Width may be at most 8, as a shift by 64 bits or more is undefined.
Bytes Le(uint64_t V, size_t Width) {
  Bytes B(Width);
  for (size_t I = 0; I < Width; ++I) B[I] = static_cast<uint8_t>(V >> (8 * I));
  return B;
}

namespace {
// resize + memcpy: GCC 12 misreports vector::insert on short vectors at -O2 and above.
void Append(Bytes& Out, const void* P, size_t N) {
  size_t At = Out.size();
  Out.resize(At + N);
  if (N) std::memcpy(Out.data() + At, P, N);
}
void Append(Bytes& Out, const Bytes& B) { Append(Out, B.data(), B.size()); }
}  // namespace

Bytes Concat(std::initializer_list<Bytes> Parts) {
  Bytes Out;
  for (const Bytes& P : Parts) Append(Out, P);
  return Out;
}

Rec Rec::Var(std::u16string Name, const EFI_GUID& Guid, Bytes Data) {
  Rec R;
  R.Name = std::move(Name);
  R.Guid = Guid;
  R.Data = std::move(Data);
  return R;
}

Rec Rec::Update(Bytes Data) {
  Rec R;
  R.DataOnly = true;
  R.Data = std::move(Data);
  return R;
}

// The body holds one attribute byte, the stamp and the digest; Encode() adds the two bytes of
// ExtSize, which gives 1 + 8 + 32 + 2 = 43 with the default digest.
Rec& Rec::Auth(uint8_t ExtAttributes, uint64_t Stamp, const Bytes& Digest) {
  Flags |= REC_AUTHENTICATED;
  ExtBody = Concat({{ExtAttributes}, Le(Stamp, AUTH_STAMP_SIZE), Digest});
  return *this;
}

Rec& Rec::AuthUpdate(uint64_t Stamp) {
  Flags |= REC_AUTHENTICATED;
  ExtBody = Concat({{0}, Le(Stamp, AUTH_STAMP_SIZE)});
  return *this;
}

StoreBuilder::StoreBuilder(size_t AreaSize, size_t HeaderSize, uint8_t HeaderFill)
    : Image(AreaSize, 0xFF), Header(HeaderSize), Free(HeaderSize) {
  if (HeaderSize > AreaSize) throw std::invalid_argument("header larger than the area");
  std::memset(Image.data(), HeaderFill, HeaderSize);
}

// A linear search makes equal GUIDs share a slot. When none matches, SetSlot() raises Slots by
// one, so the new index is Slots - 1.
size_t StoreBuilder::GuidIndex(const EFI_GUID& G) {
  for (size_t I = 0; I < Slots; ++I) {
    if (std::memcmp(&Image[SlotOffset(I)], &G, 16) == 0) return I;
  }
  if (Slots == NVAR_MAX_GUIDS) throw std::length_error("GUID table full");
  SetSlot(Slots, G);
  return Slots - 1;
}

// An Index beyond the current count also takes in the slots skipped: SetSlot(3) on an empty table
// makes the count 4, and slots 0 to 2 keep whatever bytes the image has there.
void StoreBuilder::SetSlot(size_t Index, const EFI_GUID& G) {
  if (NVAR_GUID_SLOT * (Index + 1) > Image.size()) throw std::out_of_range("slot outside the area");
  std::memcpy(&Image[SlotOffset(Index)], &G, 16);
  if (Index >= Slots) Slots = Index + 1;
}

Bytes StoreBuilder::Encode(const Rec& R) {
  // The 0xFF fill leaves the next field erased, so Link() can program it later by clearing bits.
  Bytes Out(NVAR_HEADER_SIZE, 0xFF);
  // These four bits are derived from the record's form below; a test that wants them inconsistent
  // uses FlagsField, which is applied last.
  uint8_t Flags = R.Flags & static_cast<uint8_t>(~(REC_ASCII_NAME | REC_GUID_INLINE | REC_DATA_ONLY | REC_EXTENDED));
  if (R.DataOnly) {
    Flags |= REC_DATA_ONLY;
  } else {
    bool Inline = R.GuidAs == Rec::GuidForm::Inline;
    // Auto goes inline only when the table is full and lacks this GUID; otherwise the record is
    // indexed, taking a new slot if needed. A forced Index form with a new GUID and a full table
    // throws in GuidIndex().
    if (R.GuidAs == Rec::GuidForm::Auto && Slots == NVAR_MAX_GUIDS) {
      Inline = true;
      for (size_t I = 0; I < Slots; ++I) {
        if (std::memcmp(&Image[SlotOffset(I)], &R.Guid, 16) == 0) Inline = false;
      }
    }
    if (Inline) {
      Flags |= REC_GUID_INLINE;
      Append(Out, &R.Guid, sizeof(EFI_GUID));
    } else {
      // A given IndexByte bypasses GuidIndex(), so no slot is added for the GUID.
      Out.push_back(R.IndexByte ? *R.IndexByte : static_cast<uint8_t>(GuidIndex(R.Guid)));
    }
    bool Ascii = R.NameAs == Rec::NameForm::Ascii;
    if (R.NameAs == Rec::NameForm::Auto) {
      Ascii = true;
      // Auto picks one byte per character up to 0xFF, not just 0x7F, and for an empty name as
      // well. One character from 0x100 up switches the whole name to two bytes each.
      for (char16_t C : R.Name) Ascii = Ascii && C < 0x100;
    }
    if (Ascii) {
      Flags |= REC_ASCII_NAME;
      for (char16_t C : R.Name) Out.push_back(static_cast<uint8_t>(C));
      if (!R.Unterminated) Out.push_back(0);
    } else {
      for (char16_t C : R.Name) {
        Out.push_back(static_cast<uint8_t>(C));
        Out.push_back(static_cast<uint8_t>(C >> 8));
      }
      if (!R.Unterminated) Append(Out, Bytes{0, 0});
    }
  }
  Append(Out, R.Data);

  size_t ChecksumAt = 0;
  if (R.ExtBody || R.WithChecksum || R.ExtSizeField) {
    Flags |= REC_EXTENDED;
    Bytes Ext = R.ExtBody ? *R.ExtBody : Bytes{};
    // The checksum byte is the last of the body, right before ExtSize. It is 0 for now so that it
    // adds nothing to the sum taken later; its position is saved because the final size and flags
    // are not yet known.
    if (R.WithChecksum) {
      if (Ext.empty()) Ext.push_back(0);
      Ext[0] |= EXT_CHECKSUM;
      Ext.push_back(0);
      ChecksumAt = Out.size() + Ext.size() - 1;
    }
    Append(Out, Ext);
    // ExtSize counts its own two bytes, hence the + 2; a 41-byte body gives 43, or 44 with a
    // checksum byte.
    uint16_t ExtSize = R.ExtSizeField ? *R.ExtSizeField : static_cast<uint16_t>(Ext.size() + 2);
    Append(Out, Le(ExtSize, 2));
  }
  if (Out.size() > 0xFFFF) throw std::length_error("record larger than 16 bits");

  std::memcpy(&Out[0], "NVAR", 4);
  Out[4] = static_cast<uint8_t>(Out.size());
  Out[5] = static_cast<uint8_t>(Out.size() >> 8);
  Out[9] = Flags;
  if (R.WithChecksum) {
    // The sum covers size, flags and everything from NVAR_OFF_GUID on, but not the signature or
    // the next field, so linking a record later leaves its checksum valid. The stored byte brings
    // the total to 0 modulo 256: a sum of 0x37 stores 0xC9, or 0xCA when it is to be broken.
    uint8_t Sum = static_cast<uint8_t>(Out[4] + Out[5] + Out[9]);
    for (size_t I = NVAR_OFF_GUID; I < Out.size(); ++I) Sum = static_cast<uint8_t>(Sum + Out[I]);
    Out[ChecksumAt] = static_cast<uint8_t>(-Sum + (R.BreakChecksum ? 1 : 0));
  }
  if (R.SignatureField) {
    Bytes S = Le(*R.SignatureField, 4);
    std::copy(S.begin(), S.end(), Out.begin());
  }
  if (R.SizeField) {
    Out[4] = static_cast<uint8_t>(*R.SizeField);
    Out[5] = static_cast<uint8_t>(*R.SizeField >> 8);
  }
  if (R.NextField) {
    Out[6] = static_cast<uint8_t>(*R.NextField);
    Out[7] = static_cast<uint8_t>(*R.NextField >> 8);
    Out[8] = static_cast<uint8_t>(*R.NextField >> 16);
  }
  if (R.FlagsField) Out[9] = *R.FlagsField;
  return Out;
}

size_t StoreBuilder::Add(const Rec& R) { return AddRaw(Encode(R)); }

size_t StoreBuilder::AddRaw(const Bytes& Raw, std::optional<uint16_t> SizeField) {
  // The first test keeps the subtraction in the second from wrapping around.
  if (Raw.size() > Image.size() || Free > Image.size() - Raw.size()) throw std::length_error("record outside the area");
  size_t At = Free;
  std::copy(Raw.begin(), Raw.end(), Image.begin() + static_cast<std::ptrdiff_t>(At));
  if (SizeField) {
    if (Raw.size() < 6) throw std::invalid_argument("no room for a size field");
    Image[At + 4] = static_cast<uint8_t>(*SizeField);
    Image[At + 5] = static_cast<uint8_t>(*SizeField >> 8);
  }
  Free += Raw.size();
  return At;
}

size_t StoreBuilder::AddUpdate(size_t Full, Rec Update) {
  // The tail must be found before Add() moves Free: a next field that already points at the free
  // offset counts as the end now, but would lead to the new record itself afterwards.
  size_t Tail = ChainTail(Full);
  Update.DataOnly = true;
  size_t At = Add(Update);
  Link(Tail, At);
  return At;
}

// Replaces all 24 bits, setting as well as clearing them, unlike Link().
void StoreBuilder::SetNext(size_t At, uint32_t Next) {
  Image.at(At + 6) = static_cast<uint8_t>(Next);
  Image.at(At + 7) = static_cast<uint8_t>(Next >> 8);
  Image.at(At + 8) = static_cast<uint8_t>(Next >> 16);
}

void StoreBuilder::Link(size_t From, size_t To) {
  // Programming a link only clears bits, as on flash.
  uint32_t Old = Image.at(From + 6) | (Image.at(From + 7) << 8) | (Image.at(From + 8) << 16);
  // An erased field of 0xFFFFFF takes the distance unchanged, while a field already programmed
  // keeps only the bits both values share: 0x30 linked again with 0x50 becomes 0x10.
  SetNext(From, Old & static_cast<uint32_t>(To - From));
}

void StoreBuilder::Delete(size_t At) { Image.at(At + 9) &= static_cast<uint8_t>(~REC_VALID); }

size_t StoreBuilder::ChainTail(size_t Full) const {
  size_t At = Full;
  for (;;) {
    // Next is a distance from the current record, not an offset in the area. One that leads to
    // Free or beyond ends the chain like an erased field.
    uint32_t Next = Image.at(At + 6) | (Image.at(At + 7) << 8) | (Image.at(At + 8) << 16);
    if (Next == NVAR_NO_NEXT || At + Next >= Free) return At;
    At += Next;
  }
}

HeapStore::HeapStore(const Bytes& Area, uint8_t Flags, uint32_t HeaderSize, bool Scan)
    : Mem(std::make_unique<UINT8[]>(Area.size())), Len(Area.size()) {
  if (!Area.empty()) std::memcpy(Mem.get(), Area.data(), Area.size());
  // Info points into the heap block, whose address stays the same when the unique_ptr moves, so
  // the defaulted moves keep the descriptor valid.
  Info.Begin = Mem.get();
  Info.Size = Len;
  Info.Flags = Flags;
  Info.HeaderSize = HeaderSize;
  vs::InitStore(&Info);
  if (Scan) vs::ScanStore(&Info);
}

HeapStore::HeapStore(const StoreBuilder& B, uint8_t Flags, bool Scan)
    : HeapStore(B.Area(), Flags, static_cast<uint32_t>(B.HeaderSize()), Scan) {}

TestDriver::TestDriver() : D(std::make_unique<vs::VarDriver>()) {
  vs::InitVarDriver(D.get());
  vs::gVarDriver = D.get();
}

TestDriver::~TestDriver() {
  // Clears the global only while it still points here, so a driver installed later stays in place.
  if (vs::gVarDriver == D.get()) vs::gVarDriver = nullptr;
}

vs::VarStoreInfo* TestDriver::AddStore(HeapStore Store) { return AddHeapStore(D->StoreSet, Areas, std::move(Store)); }

vs::VarStoreInfo* AddHeapStore(vs::VarStoreSet& Set, std::vector<HeapStore>& Areas, HeapStore Store) {
  if (Set.Count >= vs::MAX_STORES) throw std::length_error("store set full");
  Areas.reserve(vs::MAX_STORES);
  Areas.push_back(std::move(Store));
  // The set gets a copy of the descriptor that shares the block owned by Areas. Later changes to
  // one descriptor do not show in the other, and Areas must outlive the use of the set.
  vs::VarStoreInfo* S = &Set.Stores[Set.Count++];
  *S = Areas.back().Info;
  if (!Set.Main && (S->Flags & (STORE_NV | STORE_DEFAULTS)) == STORE_NV) Set.Main = S;
  if (!Set.Volatile && !(S->Flags & STORE_NV)) Set.Volatile = S;
  return S;
}

std::u16string NameOf(const CHAR16* S, size_t Max) {
  std::u16string Out;
  for (size_t I = 0; I < Max && S[I] != 0; ++I) Out.push_back(S[I]);
  return Out;
}

std::vector<NameAndGuid> WalkNames(vs::VarDriver& D, size_t Limit) {
  std::vector<NameAndGuid> Out;
  CHAR16 Name[1024] = {0};
  EFI_GUID Guid{};
  for (size_t I = 0; I < Limit; ++I) {
    // Size is both input and output of the call, so it is reset to the full buffer each time,
    // while Name and Guid carry over as the position to continue from. Any status but success ends
    // the walk, and Limit bounds one that would not end.
    UINTN Size = sizeof(Name);
    EFI_STATUS St = vs::GetNextVariableName(D, &Size, Name, &Guid);
    if (St != EFI_SUCCESS) break;
    Out.push_back({NameOf(Name), Guid});
  }
  return Out;
}

}  // namespace vstest
