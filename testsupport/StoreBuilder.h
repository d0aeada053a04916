// Test fixture that lays out NVAR store areas byte by byte: full records with
// inline or indexed GUIDs, ASCII or UCS-2 names, data-only updates and their
// links, authentication and checksum extensions, GUID slots, interrupted and
// deliberately broken records. Areas are placed into exactly-sized heap
// blocks, so that a sanitizer flags any read past the area.
//
//   StoreBuilder B(4096);
//   size_t A = B.Add(Rec::Var(u"Setup", kGuidA, {1, 2, 3}).Runtime());
//   B.AddUpdate(A, Rec::Update({4, 5}));              // linked behind A
//   B.Add(Rec::Var(u"Lang", kGuidB).Ascii().Inline().Deleted());
//   B.AddRaw(Bytes(40, 0x00), /*SizeField=*/40);        // interrupted write
//   HeapStore S(B);                                     // InitStore + ScanStore
//   UINT8* R = vs::FindInStore(u"Setup", &kGuidA, &S.Info, nullptr);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "varstore/entry/VarDriver.h"
#include "varstore/store/VarStore.h"

namespace vstest {

using namespace vs;  // tests read better with the format's names unqualified
using Bytes = std::vector<uint8_t>;

// Distinct, recognisable vendor GUIDs for tests.
EFI_GUID TestGuid(uint32_t N);
bool SameGuid(const EFI_GUID& A, const EFI_GUID& B);
std::string GuidText(const EFI_GUID& G);

// Bytes of a value, little-endian.
Bytes Le(uint64_t V, size_t Width);
Bytes Concat(std::initializer_list<Bytes> Parts);

// One record to lay out. Build with Var() or Update(), adjust with the
// setters (each returns *this), then hand to StoreBuilder::Add.
struct Rec {
  enum class NameForm { Auto, Ascii, Ucs2 };
  enum class GuidForm { Auto, Inline, Index };

  bool DataOnly = false;
  std::u16string Name;
  EFI_GUID Guid{};
  Bytes Data;
  uint8_t Flags = REC_VALID;  // besides name/GUID/data-only/extended, which are derived
  NameForm NameAs = NameForm::Auto;
  GuidForm GuidAs = GuidForm::Auto;
  std::optional<uint8_t> IndexByte;  // written as is instead of a real slot index
  bool Unterminated = false;         // name written without its terminator
  std::optional<Bytes> ExtBody;      // extension without its ExtSize (ExtAttributes first)
  std::optional<uint16_t> ExtSizeField;
  bool WithChecksum = false;
  bool BreakChecksum = false;
  // Raw header overrides, applied after everything else (checksum included).
  std::optional<uint32_t> SignatureField;
  std::optional<uint16_t> SizeField;
  std::optional<uint32_t> NextField;
  std::optional<uint8_t> FlagsField;

  static Rec Var(std::u16string Name, const EFI_GUID& Guid, Bytes Data = {});
  static Rec Update(Bytes Data = {});

  Rec& Runtime() { Flags |= REC_RUNTIME; return *this; }
  Rec& HwError() { Flags |= REC_HW_ERROR; return *this; }
  Rec& Deleted() { Flags &= static_cast<uint8_t>(~REC_VALID); return *this; }
  Rec& Ascii() { NameAs = NameForm::Ascii; return *this; }
  Rec& Ucs2() { NameAs = NameForm::Ucs2; return *this; }
  Rec& Inline() { GuidAs = GuidForm::Inline; return *this; }
  Rec& Indexed() { GuidAs = GuidForm::Index; return *this; }
  Rec& Index(uint8_t I) { GuidAs = GuidForm::Index; IndexByte = I; return *this; }
  Rec& NoTerminator() { Unterminated = true; return *this; }
  // Authenticated full record: ExtAttributes (0x10 or 0x20), stamp, digest; ExtSize 43.
  Rec& Auth(uint8_t ExtAttributes, uint64_t Stamp, const Bytes& Digest = Bytes(KEY_DIGEST_SIZE, 0xD1));
  // Authenticated data-only record: ExtAttributes 0, stamp; ExtSize 11.
  Rec& AuthUpdate(uint64_t Stamp);
  Rec& Ext(Bytes Body) { ExtBody = std::move(Body); return *this; }
  Rec& ExtSize(uint16_t V) { ExtSizeField = V; return *this; }
  // Sets EXT_CHECKSUM and adds a checksum byte in front of ExtSize.
  Rec& Checksum(bool Good = true) { WithChecksum = true; BreakChecksum = !Good; return *this; }
  Rec& Signature(uint32_t V) { SignatureField = V; return *this; }
  Rec& Unsigned() { return Signature(NVAR_UNWRITTEN_SIGNATURE); }
  Rec& Size(uint16_t V) { SizeField = V; return *this; }
  Rec& Next(uint32_t V) { NextField = V; return *this; }
  Rec& RawFlags(uint8_t V) { FlagsField = V; return *this; }
};

// An area image under construction: records from the header upward, GUID
// slots from the top down, everything else 0xFF.
class StoreBuilder {
 public:
  explicit StoreBuilder(size_t AreaSize, size_t HeaderSize = 0, uint8_t HeaderFill = 0x5A);

  // Lays the record out at the free offset; returns its offset. Throws when it
  // would not fit inside the area.
  size_t Add(const Rec& R);
  // Appends a data-only record and links it behind the newest record of the
  // chain that starts at Full; returns its offset.
  size_t AddUpdate(size_t Full, Rec Update);
  // Raw bytes at the free offset (interrupted writes, junk); with SizeField,
  // bytes 4..5 are overwritten with it. Returns the offset.
  size_t AddRaw(const Bytes& Raw, std::optional<uint16_t> SizeField = std::nullopt);
  // Encodes without placing (GUID slots are still taken when indexed).
  Bytes Encode(const Rec& R);

  void Link(size_t From, size_t To);  // programs Next = To - From
  void SetNext(size_t At, uint32_t Next);
  void Delete(size_t At);             // clears REC_VALID in place
  size_t ChainTail(size_t Full) const;

  // GUID table.
  size_t GuidIndex(const EFI_GUID& G);  // finds or adds; throws when full
  void SetSlot(size_t Index, const EFI_GUID& G);
  size_t SlotCount() const { return Slots; }
  size_t SlotOffset(size_t Index) const { return Image.size() - NVAR_GUID_SLOT * (Index + 1); }

  size_t FreeOffset() const { return Free; }
  void SetFreeOffset(size_t F) { Free = F; }
  size_t HeaderSize() const { return Header; }
  size_t Size() const { return Image.size(); }
  Bytes& Mutable() { return Image; }
  const Bytes& Area() const { return Image; }
  uint8_t& operator[](size_t Off) { return Image.at(Off); }

 private:
  Bytes Image;
  size_t Header;
  size_t Free;
  size_t Slots = 0;
};

// An area copied into a heap block of exactly its size, with a descriptor.
// Move-only; the descriptor keeps pointing at the block.
struct HeapStore {
  explicit HeapStore(const Bytes& Area, uint8_t Flags = STORE_NV, uint32_t HeaderSize = 0, bool Scan = true);
  explicit HeapStore(const StoreBuilder& B, uint8_t Flags = STORE_NV, bool Scan = true);
  HeapStore(HeapStore&&) = default;
  HeapStore& operator=(HeapStore&&) = default;

  UINT8* At(size_t Off) const { return Mem.get() + Off; }
  size_t Off(const UINT8* P) const { return static_cast<size_t>(P - Mem.get()); }
  size_t FreeOffset() const { return Off(Info.Free); }

  std::unique_ptr<UINT8[]> Mem;
  size_t Len = 0;
  vs::VarStoreInfo Info{};
};

// Appends Store to Set, keeping its memory in Areas (the first non-volatile
// store that holds no defaults becomes the main one, the first volatile one
// the volatile store); returns its descriptor in the set.
vs::VarStoreInfo* AddHeapStore(vs::VarStoreSet& Set, std::vector<HeapStore>& Areas, HeapStore Store);

// A driver instance whose store set is made of heap stores. gVarDriver points
// at it while it lives.
struct TestDriver {
  TestDriver();
  ~TestDriver();
  TestDriver(const TestDriver&) = delete;
  TestDriver& operator=(const TestDriver&) = delete;

  // Appends a store to the set; returns its descriptor in the set.
  vs::VarStoreInfo* AddStore(HeapStore Store);
  vs::VarStoreInfo* AddStore(const StoreBuilder& B, uint8_t Flags) { return AddStore(HeapStore(B, Flags)); }
  vs::VarStoreInfo* Store(size_t I) { return &D->StoreSet.Stores[I]; }

  std::unique_ptr<vs::VarDriver> D;
  std::vector<HeapStore> Areas;
};

// UCS-2 name of a CHAR16 buffer up to its terminator (or Max characters).
std::u16string NameOf(const CHAR16* S, size_t Max = 1024);
// Every (name, GUID) GetNextVariableName walks from the empty name, in order.
struct NameAndGuid {
  std::u16string Name;
  EFI_GUID Guid;
};
std::vector<NameAndGuid> WalkNames(vs::VarDriver& D, size_t Limit = 100000);

}  // namespace vstest
