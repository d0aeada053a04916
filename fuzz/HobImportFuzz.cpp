// Boots the driver on a hostile HOB list: the hand-off HOB first (its end
// address honest, as the only bound a HOB list has), then HOBs the input
// chooses, each with hostile lengths, types, GUIDs, nested sizes or
// truncation: the flash-area HOB, pre-memory list HOBs, variable HOBs in
// both header formats, HOBs of other types, and raw bytes. The list sits in
// an exactly sized heap block, so the sanitizer reports any read past it.
//
// Checks after a boot that succeeds:
//   - the store the driver accepted is walkable: GetNextVariableName ends
//     with EFI_NOT_FOUND and no listed name reads as absent or changes its
//     size between the size query and the read;
//   - "ZulPeiVarStr", when written, is a sound list (its count, entry sizes
//     and terminated names add up, no name and GUID twice), and the exact
//     list when every list HOB was well formed and reachable;
//   - when every header of the variable HOB in use was well formed, each
//     plain variable it left in force reads back with its last value.
// The flash starts from the same image for every input.
//
// Input: byte 0, bit 0 leaves out the end HOB, bit 1 the sound flash-area
// HOB that otherwise comes first; then up to 12 HOBs, each a kind byte and
// its operands (missing operand bytes read as 0).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "emu/BootHobs.h"
#include "emu/HobBuilder.h"
#include "emu/Machine.h"
#include "fuzz/FuzzInput.h"
#include "varstore/entry/BringUp.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kAreaSize = 0x10000;
constexpr size_t kMaxHobs = 12;
constexpr size_t kWalkLimit = 40000;
constexpr size_t kListMax = 0xC000;
constexpr uint32_t kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr uint32_t kNvBsRt = kNvBs | EFI_VARIABLE_RUNTIME_ACCESS;

constexpr EFI_GUID kVendor = {0x40B1A7E5, 0x11D2, 0x4F3A, {0x8C, 0x01, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA}};
constexpr EFI_GUID kOther = {0x40B1A7E6, 0x11D2, 0x4F3A, {0x8C, 0x01, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAB}};
constexpr EFI_GUID kListGuid = {0x01368881, 0xC4AD, 0x4B1D, {0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B}};
const char16_t* const kNames[] = {u"HobA", u"HobB", u"HobC", u"\u00C9t\u00E9", u"\u4E2D"};

[[noreturn]] void Violation(const std::string& What) {
  std::fprintf(stderr, "HobImportFuzz: %s\n", What.c_str());
  std::abort();
}

std::string Hex(uint64_t V) {
  char B[24];
  std::snprintf(B, sizeof(B), "0x%llX", static_cast<unsigned long long>(V));
  return B;
}

using fuzzinput::Reader;

emu::MachineConfig Config() {
  emu::MachineConfig C;
  C.Platform.SmramSize = 4u << 20;
  C.Flash.AreaSize = kAreaSize;
  C.Flash.AreaCount = 2;
  emu::StoreVariable V;
  V.Name = u"Kept";
  V.Guid = kVendor;
  V.Data = {1, 2, 3};
  C.FlashVariables = {V};
  return C;
}

const EFI_GUID& PickGuid(uint8_t B) { return (B & 1) ? kOther : kVendor; }
std::u16string PickName(uint8_t B) { return kNames[B % 5]; }

// What the input's HOBs should leave behind, as far as it can be known.
struct Expect {
  // False once a piece may end the walk (raw bytes, a length past the list,
  // an end HOB): nothing behind it can be counted on.
  bool Reachable = true;
  // The first flash-area HOB decides the main store; a hostile one may make
  // it too small for what the other HOBs bring.
  bool FlashHobSeen = false;
  bool StoreKnown = true;
  // Pre-memory list: the entries in order; unknown once an entry was not well formed.
  bool ListKnown = true;
  bool ListSeen = false;
  Bytes List = Bytes(2, 0);
  uint16_t ListCount = 0;
  // Variable HOB: the first authenticated one, else the first plain one.
  bool AuthSeen = false, PlainSeen = false;
  bool VarsKnown = false;
  struct Value {
    uint32_t Attributes;
    std::optional<Bytes> Data;  // none: deleted
  };
  std::map<std::u16string, Value> Vars;  // by name, all with kVendor
};

Bytes NameBytes(const std::u16string& Name) {
  Bytes B;
  for (char16_t C : Name) {
    B.push_back(static_cast<uint8_t>(C));
    B.push_back(static_cast<uint8_t>(C >> 8));
  }
  B.push_back(0);
  B.push_back(0);
  return B;
}

void AddFlashAreaHob(emu::HobBuilder& L, Expect& E, emu::Machine& M, Reader& In) {
  emu::FlashAreaHob H = M.AreaHob();
  const emu::FlashAreaHob Sound = H;
  const uint8_t Op = In.U8();
  const uint64_t Main = H.MainAreaAddress, Backup = H.BackupAreaAddress, End = M.Flash().Base() + M.Flash().Size();
  switch (Op % 8) {
    case 0: break;
    case 1: std::swap(H.MainAreaAddress, H.BackupAreaAddress); break;
    case 2: H.MainAreaAddress = 0; break;
    case 3: H.BackupAreaAddress = In.U8() & 1 ? 0 : Main; break;
    case 4: H.MainAreaAddress = End - (In.U8() % 3) * 0x1000; break;  // runs off the device
    case 5: H.MainAreaAddress = Main + 0x1000 * (In.U8() % 4); H.BackupAreaAddress = Backup + 0x1000 * (In.U8() % 4); break;
    case 6: H.MainAreaAddress = In.U32(); H.MainAreaAddress |= static_cast<uint64_t>(In.U8()) << 32; break;
    case 7: break;
  }
  const uint32_t Sizes[] = {static_cast<uint32_t>(kAreaSize), 0x8000, 0x20000, 0, 0xFFFFFFFF, 400, 0x1000, In.U32()};
  const uint8_t SizeOp = In.U8();
  H.AreaSize = (SizeOp & 0x80) ? Sizes[SizeOp % 8] : static_cast<uint32_t>(kAreaSize);
  H.StoreSetFlags = In.U8() & 0x0F;
  Bytes Data = emu::FlashAreaHobData(H);
  const uint8_t Cut = In.U8();
  if (Cut & 0x80) Data.resize(Cut % Data.size());  // a HOB too short for its fields
  L.Guid(vs::gFlashAreaHobGuid, Data);
  if (!E.FlashHobSeen && E.Reachable) {
    E.FlashHobSeen = true;
    E.StoreKnown = !(Cut & 0x80) && H.MainAreaAddress == Sound.MainAreaAddress &&
                   H.BackupAreaAddress == Sound.BackupAreaAddress && H.AreaSize == Sound.AreaSize;
  }
}

void AddListHob(emu::HobBuilder& L, Expect& E, Reader& In) {
  emu::PreMemoryEntry P;
  const uint8_t Op = In.U8();
  P.Guid = PickGuid(Op);
  P.Name = PickName(Op >> 1);
  P.Extra = In.Take(In.U8() % 24);
  const Bytes Real = emu::PreMemoryEntryData(P);
  const uint16_t RealLength = static_cast<uint16_t>(Real.size() - 18);
  bool Sound = true;
  switch ((Op >> 4) % 8) {
    case 0: case 1: case 2: break;
    case 3: P.EntryLength = static_cast<uint16_t>(RealLength + 1 + In.U8() % 8); break;  // past the HOB
    case 4: P.EntryLength = static_cast<uint16_t>(In.U8() % (RealLength + 1)); break;  // cuts the name short
    case 5: P.EntryLength = 0xFFFF; break;
    case 6: P.EntryLength = In.U16(); break;
    case 7: P.Extra.assign(0x3000 + In.U8() * 16, 0x77); break;  // a few of these overflow the list
  }
  Bytes Data = emu::PreMemoryEntryData(P);
  if (P.EntryLength && *P.EntryLength != Data.size() - 18) Sound = false;
  const uint8_t Cut = In.U8();
  if (Cut & 0x80) {
    Data.resize(Cut % (Data.size() + 1));
    Sound = false;
  }
  // A sound entry could still end in a terminator-free name only if the
  // name had none; every name here has its terminator.
  L.Guid(vs::gPreMemoryListHobGuid, Data);
  E.ListSeen = true;
  if (!Sound || !E.Reachable) E.ListKnown = false;
  if (!E.ListKnown) return;
  // The list is dropped whole when an entry would outgrow it (checked
  // before duplicates: a repeated entry that would not fit drops it too),
  // and keeps the first of every name and GUID.
  if (E.List.size() + Data.size() > kListMax) {
    E.List.clear();  // overflow: nothing written
    E.ListKnown = false;
    E.ListSeen = false;
    E.ListCount = 0xFFFF;
    return;
  }
  const Bytes Name = NameBytes(P.Name);
  for (size_t Off = 2; Off < E.List.size();) {
    const size_t Len = E.List[Off] | (E.List[Off + 1] << 8);
    if (std::memcmp(E.List.data() + Off + 2, &P.Guid, 16) == 0 && E.List.size() >= Off + 18 + Name.size() &&
        std::memcmp(E.List.data() + Off + 18, Name.data(), Name.size()) == 0) {
      return;
    }
    Off += Len + 18;
  }
  E.List.insert(E.List.end(), Data.begin(), Data.end());
  ++E.ListCount;
}

void AddVariableHob(emu::HobBuilder& L, Expect& E, Reader& In) {
  emu::VariableHob H;
  const uint8_t Op = In.U8();
  H.Format = (Op & 1) ? emu::VariableHobFormat::Plain : emu::VariableHobFormat::Authenticated;
  bool Sound = true;
  std::map<std::u16string, Expect::Value> Vars;
  std::map<std::u16string, bool> Unknown;
  const size_t Count = 1 + (Op >> 1) % 4;
  for (size_t I = 0; I < Count; ++I) {
    emu::HobVariable V;
    const uint8_t VOp = In.U8();
    V.Name = PickName(VOp);
    V.Guid = kVendor;
    const uint8_t States[] = {emu::kVariableAdded, emu::kVariableAdded, 0x3C, 0x7F, 0xFF, In.U8()};
    V.State = States[(VOp >> 3) % 6];
    const uint32_t Attrs[] = {kNvBsRt, kNvBs, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                              kNvBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, 0xFFFFFFFF, In.U32()};
    const uint8_t AOp = In.U8();
    V.Attributes = Attrs[AOp % 6];
    V.Data = In.Take((AOp >> 3) % 24);
    const uint8_t SOp = In.U8();
    switch (SOp % 8) {
      case 0: case 1: case 2: case 3: break;
      case 4: V.StartId = In.U16(); Sound = false; break;
      case 5: V.NameSize = In.U8() % 2 ? 0xFFFFFFFF : In.U32(); Sound = false; break;
      case 6: V.DataSize = In.U8() % 2 ? 0xFFFFFFFF : In.U32(); Sound = false; break;
      case 7: V.NameSize = static_cast<uint32_t>(In.U8() % 12); Sound = false; break;  // odd, short, unterminated
    }
    if (V.State == 0xFF || V.Attributes == 0xFFFFFFFF) {
      // An empty header: the walk steps by the header alone, so what follows
      // it is read as another header.
      Sound = false;
    }
    if (V.State == emu::kVariableAdded && !Unknown[V.Name]) {
      // Plain writes are predictable; another kind of write, or a change of
      // attributes (refused), leaves the name's value unknown from there on.
      const uint32_t A = V.Attributes;
      const bool Plain = A == kNvBsRt || A == kNvBs || A == (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
      auto Was = Vars.find(V.Name);
      const bool Clash = Was != Vars.end() && Was->second.Data && Was->second.Attributes != A;
      if (!Plain || Clash) {
        Vars.erase(V.Name);
        Unknown[V.Name] = true;
      } else {
        Vars[V.Name] = Expect::Value{A, V.Data.empty() ? std::nullopt : std::optional<Bytes>(V.Data)};
      }
    }
    H.Variables.push_back(std::move(V));
  }
  const uint8_t StoreOp = In.U8();
  if (StoreOp & 0x80) {
    H.StoreSize = (StoreOp & 0x40) ? In.U32() : static_cast<uint32_t>(In.U8());
    Sound = false;
  }
  Bytes Data = emu::VariableHobData(H);
  const uint8_t Cut = In.U8();
  if (Cut & 0x80) {
    Data.resize(Cut % (Data.size() + 1));
    Sound = false;
  }
  L.Guid(emu::VariableHobGuid(H.Format), Data);
  // Only the first HOB of the format in force is replayed.
  const bool Auth = H.Format == emu::VariableHobFormat::Authenticated;
  const bool InForce = Auth ? !E.AuthSeen : (!E.AuthSeen && !E.PlainSeen);
  if (Auth) {
    E.AuthSeen = true;
  } else {
    E.PlainSeen = true;
  }
  if (InForce) {
    E.VarsKnown = Sound && E.Reachable;
    E.Vars = std::move(Vars);
  }
}

void AddOtherHob(emu::HobBuilder& L, Expect& E, Reader& In) {
  const uint8_t Op = In.U8();
  switch (Op % 4) {
    case 0: {  // any type
      const uint16_t Type = In.U16();
      L.Hob(Type, In.Take(In.U8() % 64));
      if (Type == EFI_HOB_TYPE_END_OF_HOB_LIST) E.Reachable = false;
      break;
    }
    case 1:  // no header, no padding: misaligns what follows
      L.RawBytes(In.Take(In.U8() % 48));
      E.Reachable = false;
      break;
    case 2: {  // a header whose length runs past the list
      E.Reachable = false;
      Bytes H = {0x04, 0x00, 0, 0, 0, 0, 0, 0};
      const uint16_t Len = In.U16();
      H[2] = static_cast<uint8_t>(Len);
      H[3] = static_cast<uint8_t>(Len >> 8);
      Bytes G = In.Take(16);
      H.insert(H.end(), G.begin(), G.end());
      L.RawBytes(H);
      break;
    }
    case 3: {  // a known GUID with a raw payload
      const EFI_GUID* Known[] = {&vs::gFlashAreaHobGuid, &vs::gPreMemoryListHobGuid, &vs::gAuthVariableHobGuid,
                                 &vs::gPlainVariableHobGuid};
      const size_t Which = (Op >> 2) % 4;
      L.Guid(*Known[Which], In.Take(In.U8() % 96));
      // Raw bytes make what the list and the variable HOB leave unknown.
      if (Which == 1) {
        E.ListSeen = true;
        E.ListKnown = false;
      } else if (Which >= 2) {
        const bool Auth = Which == 2;
        if (Auth ? !E.AuthSeen : (!E.AuthSeen && !E.PlainSeen)) E.VarsKnown = false;
        (Auth ? E.AuthSeen : E.PlainSeen) = true;
      }
      break;
    }
  }
}

struct Listed {
  std::u16string Name;
  EFI_GUID Guid;
};

void WalkAndRead(emu::Machine& M) {
  vs::VariableServicesTable* T = M.SmmVariable();
  if (T == nullptr) Violation("the boot succeeded without the SMM variable protocol");
  std::vector<CHAR16> Name(0x10000, 0);
  EFI_GUID Guid{};
  for (size_t Steps = 0;; ++Steps) {
    if (Steps > kWalkLimit) Violation("the GetNextVariableName walk does not end");
    UINTN Size = Name.size() * sizeof(CHAR16);
    const EFI_STATUS S = T->GetNextVariableName(&Size, Name.data(), &Guid);
    if (S == EFI_NOT_FOUND) return;
    if (S != EFI_SUCCESS) Violation("GetNextVariableName failed with " + Hex(S) + " mid-walk");
    UINTN DataSize = 0;
    UINT32 Attributes = 0;
    EFI_STATUS R = T->GetVariable(Name.data(), &Guid, &Attributes, &DataSize, nullptr);
    if (R == EFI_BUFFER_TOO_SMALL) {
      Bytes Data(DataSize);
      UINTN Got = DataSize;
      R = T->GetVariable(Name.data(), &Guid, &Attributes, &Got, Data.data());
      if (Got != DataSize) R = EFI_BAD_BUFFER_SIZE;
    }
    // A record whose data cannot be located reads as an error, but a listed
    // name is never absent.
    if (R == EFI_NOT_FOUND || R == EFI_BAD_BUFFER_SIZE || R == EFI_BUFFER_TOO_SMALL) {
      Violation("a listed variable reads " + Hex(R));
    }
  }
}

// "ZulPeiVarStr" as the driver wrote it: count, then entries back to back.
void CheckList(const Bytes& L) {
  if (L.size() < 2 || L.size() > kListMax) Violation("the pre-memory list has size " + Hex(L.size()));
  size_t Count = 0, Off = 2;
  std::vector<std::pair<size_t, size_t>> Seen;  // entry offset, name bytes
  while (Off < L.size()) {
    if (L.size() - Off < 18) Violation("the pre-memory list ends inside an entry header");
    const size_t Len = L[Off] | (L[Off + 1] << 8);
    if (Len > L.size() - Off - 18) Violation("a pre-memory list entry runs past the list");
    size_t NameBytes = 0;
    for (size_t I = 0; I + 1 < Len; I += 2) {
      if (L[Off + 18 + I] == 0 && L[Off + 19 + I] == 0) {
        NameBytes = I + 2;
        break;
      }
    }
    if (NameBytes == 0) Violation("a pre-memory list entry has no terminated name");
    for (const auto& [O, N] : Seen) {
      if (N == NameBytes && std::memcmp(L.data() + O + 2, L.data() + Off + 2, 16 + N) == 0) {
        Violation("the pre-memory list holds one name and GUID twice");
      }
    }
    Seen.emplace_back(Off, NameBytes);
    Off += Len + 18;
    ++Count;
  }
  if (Count != static_cast<size_t>(L[0] | (L[1] << 8))) Violation("the pre-memory list count is wrong");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static emu::Machine* M = [] {
    auto* N = new emu::Machine(Config());
    if (!N->Valid()) Violation("machine: " + N->Error());
    return N;
  }();
  static const Bytes Flash = M->Flash().Snapshot();

  Reader In(Data, Size);
  const uint8_t Head = In.U8();
  emu::HobBuilder L;
  if (Head & 1) L.NoEnd();  // the hand-off HOB's end address is then the list's end
  // Bit 1: no sound flash-area HOB first (the store is then in memory, or
  // wherever a HOB of the input puts it).
  const bool AreaHob = (Head & 2) == 0;
  M->Config().FlashAreaHob = AreaHob;
  Expect E;
  if (AreaHob) {
    L.Guid(vs::gFlashAreaHobGuid, emu::FlashAreaHobData(M->AreaHob()));
    E.FlashHobSeen = true;
  }
  for (size_t I = 0; I < kMaxHobs && !In.Empty(); ++I) {
    switch (In.U8() % 5) {
      case 0: AddFlashAreaHob(L, E, *M, In); break;
      case 1: case 2: AddListHob(L, E, In); break;
      case 3: AddVariableHob(L, E, In); break;
      case 4: AddOtherHob(L, E, In); break;
    }
  }
  M->Config().RawHobList = L.Build(0);
  if (!M->Flash().RestoreSnapshot(Flash)) Violation("flash snapshot size");
  const EFI_STATUS Booted = M->Reboot();
  static const bool Verbose = std::getenv("VARSTORE_FUZZ_VERBOSE") != nullptr;
  if (Verbose) {
    for (size_t I = 0; I < M->Config().RawHobList->size(); ++I) {
      std::fprintf(stderr, "%02X%s", (*M->Config().RawHobList)[I], I % 32 == 31 ? "\n" : " ");
    }
    std::fprintf(stderr, "\n");
    std::fprintf(stderr, "boot %s; list %s, %u entries, %zu bytes; variable HOB %s, %zu names\n", Hex(Booted).c_str(),
                 E.ListSeen ? (E.ListKnown ? "known" : "unknown") : "none", E.ListCount, E.List.size(),
                 E.VarsKnown ? "known" : "unknown", E.Vars.size());
  }
  if (Booted != EFI_SUCCESS) return 0;

  WalkAndRead(*M);

  if (!E.StoreKnown) {
    E.ListKnown = false;
    E.VarsKnown = false;
  }
  Bytes List;
  const EFI_STATUS Got = M->GetVariable(u"ZulPeiVarStr", kListGuid, &List);
  if (Got == EFI_SUCCESS) {
    CheckList(List);
    if (E.ListKnown && E.ListSeen) {
      E.List[0] = static_cast<uint8_t>(E.ListCount);
      E.List[1] = static_cast<uint8_t>(E.ListCount >> 8);
      if (List != E.List) Violation("the pre-memory list differs from the list HOBs");
    }
  } else if (Got != EFI_NOT_FOUND) {
    Violation("the pre-memory list reads " + Hex(Got));
  } else if (E.ListKnown && E.ListSeen) {
    Violation("well-formed list HOBs left no pre-memory list");
  }

  if (E.VarsKnown) {
    for (const auto& [Name, Want] : E.Vars) {
      Bytes V;
      const EFI_STATUS S = M->GetVariable(Name, kVendor, &V);
      const std::optional<Bytes>& Value = Want.Data;
      if (Value && (S != EFI_SUCCESS || V != *Value)) {
        Violation("a variable the variable HOB left in force does not read back (" + Hex(S) + ")");
      }
      if (!Value && S != EFI_NOT_FOUND) Violation("a variable the variable HOB deleted still reads (" + Hex(S) + ")");
    }
  }
  return 0;
}
