// Boots the driver from hostile flash. Each input picks one of a few real
// flash images (written by the driver itself, or laid out record by record
// with features the driver never writes) and a list of structured mutations
// of it: record sizes, update links, flags, signatures, GUID indexes, names,
// extensions, GUID slots, area headers (with or without their checksums made
// to add up again), area state bytes, truncation, duplicated records, records
// of the nested default stores. The machine then boots from that flash and
// must stay consistent:
//   - the boot ends (an error status is allowed: the flash may be beyond use);
//   - a GetNextVariableName walk ends, with EFI_NOT_FOUND;
//   - every listed name reads back with GetVariable, the size it reports on
//     a size query being the size it then returns, or fails the same way
//     twice (a record whose data cannot be located), never as absent;
//   - a successful SetVariable (a new variable, and an update of a listed
//     one) reads back, and on a flash store survives a reboot, after which
//     the boot succeeds and the walk still ends (a loss the platform is told
//     of is left out of that last check);
//   - those two writes leave every other listed variable's value as it read
//     before them (unless the platform is told of a loss, or the update is
//     of a default store).
// A violation prints what failed and aborts, so libFuzzer reports it.
//
// Input: byte 0 selects the image, byte 1 the store-set mode, byte 2 the
// data written; then up to 24 mutations, each an opcode and its operands
// (missing operand bytes read as 0).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "emu/Machine.h"
#include "fuzz/FuzzInput.h"
#include "smmenv/SmmEnv.h"
#include "testsupport/StoreBuilder.h"
#include "varstore/access/StoreHeader.h"
#include "varstore/defaults/Defaults.h"
#include "varstore/store/Nvar.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kAreaSize = 0x10000;
constexpr uint32_t kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr uint32_t kNvBsRt = kNvBs | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr size_t kMaxMutations = 24;
constexpr size_t kWalkLimit = 40000;  // far more names than two stores and the volatile store can hold

constexpr EFI_GUID kVendor = {0x0B00F1A5, 0x4A11, 0x4C0D, {0x9E, 0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76}};
constexpr EFI_GUID kOther = {0x0B00F1A6, 0x4A11, 0x4C0D, {0x9E, 0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x77}};
constexpr EFI_GUID kProbeGuid = {0x0B00F1A7, 0x4A11, 0x4C0D, {0x9E, 0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x78}};
const std::u16string kProbeName = u"FuzzProbe";

[[noreturn]] void Violation(const std::string& What) {
  std::fprintf(stderr, "BootFlashFuzz: %s\n", What.c_str());
  std::abort();
}

std::string Hex(uint64_t V) {
  char B[24];
  std::snprintf(B, sizeof(B), "0x%llX", static_cast<unsigned long long>(V));
  return B;
}

std::string Narrow(const std::u16string& S) {
  std::string Out;
  for (char16_t C : S.substr(0, 40)) Out += (C >= 0x20 && C < 0x7F) ? static_cast<char>(C) : '?';
  return Out;
}

emu::StoreVariable Var(const std::u16string& Name, Bytes Data, uint32_t Attributes = kNvBsRt,
                       const EFI_GUID& Guid = kVendor) {
  emu::StoreVariable V;
  V.Name = Name;
  V.Guid = Guid;
  V.Attributes = Attributes;
  V.Data = std::move(Data);
  return V;
}

emu::StoreVariable Container(const std::u16string& Name, const std::vector<emu::StoreVariable>& Nested) {
  return Var(Name, emu::BuildMemoryStore(0x400, Nested), kNvBs, vs::gDefaultsContainerGuid);
}

emu::MachineConfig Config() {
  emu::MachineConfig C;
  C.Platform.SmramSize = 4u << 20;
  C.Flash.AreaSize = kAreaSize;
  C.Flash.AreaCount = 2;
  return C;
}

// One image to start from, and where its records lie.
struct Base {
  Bytes Flash;
  std::vector<size_t> Records;  // offsets of every "NVAR" in the device, nested stores included
  size_t InForce = 0;           // offset of the area the image has in force
};

void FindRecords(Base& B) {
  const uint8_t Sig[4] = {'N', 'V', 'A', 'R'};
  for (size_t I = 0; I + vs::NVAR_HEADER_SIZE <= B.Flash.size(); ++I) {
    if (std::memcmp(B.Flash.data() + I, Sig, 4) == 0) B.Records.push_back(I);
  }
  if (B.Records.empty()) B.Records.push_back(emu::kStoreHeaderSize);
  B.InForce = B.Flash[kAreaSize + emu::kStateByteOffset] == vs::STATE_BYTE_IN_FORCE ? kAreaSize : 0;
}

// Images the driver wrote: variables in every name form, both default
// stores, data-only updates, deletes and appends; optionally filled until the
// store was rebuilt into the second area.
Base DriverWritten(bool Rebuilt) {
  emu::MachineConfig C = Config();
  C.FlashVariables = {Var(u"Color", {1, 2, 3, 4}),
                      Var(u"Lang", {'e', 'n'}, kNvBs),
                      Var(u"\u03A9mega", {0x0A, 0x0B}, kNvBsRt, kOther),
                      Var(u"Caf\u00E9", {5}),
                      Var(u"Big", Bytes(600, 0x42), kNvBs, kOther),
                      Container(u"StdDefaults", {Var(u"Color", {9, 9, 9, 9}), Var(u"DefOnly", {7}, kNvBs)}),
                      Container(u"MfgDefaults", {Var(u"Color", {8, 8, 8, 8}), Var(u"MfgOnly", {6})})};
  emu::Machine M(C);
  if (!M.Valid() || M.Boot() != EFI_SUCCESS) Violation("the base image does not boot: " + M.Error());
  // Same attributes, new data: data-only records linked behind the full ones.
  for (uint8_t I = 0; I < 3; ++I) M.SetVariable(u"Color", kVendor, kNvBsRt, {I, I, I, I});
  M.SetVariable(u"Log", kVendor, kNvBsRt, {1});
  M.SetVariable(u"Log", kVendor, kNvBsRt | EFI_VARIABLE_APPEND_WRITE, {2, 3});
  M.SetVariable(u"Lang", kVendor, 0, {});
  M.SetVariable(u"Late", kOther, kNvBs, Bytes(40, 0x55));
  if (Rebuilt) {
    for (uint8_t I = 0; I < 24; ++I) M.SetVariable(u"Fill", kOther, kNvBs, Bytes(4000, I));
  }
  Base B;
  B.Flash = M.Flash().Snapshot();
  FindRecords(B);
  return B;
}

// An image laid out record by record: inline GUIDs, checksummed and
// authenticated records, chains two deep, a hardware-error record, a deleted
// one, the nested default store, and an interrupted write at the end.
Base Crafted() {
  using vstest::Rec;
  vstest::StoreBuilder S(kAreaSize, emu::kStoreHeaderSize);
  const emu::StoreVariable Setup = emu::DefaultSecureBootSetup();
  S.Add(Rec::Var(Setup.Name, Setup.Guid, Setup.Data));
  S.Add(Rec::Var(u"Inline", kVendor, {1, 2, 3}).Inline().Runtime());
  const size_t Chain = S.Add(Rec::Var(u"Chain", kOther, {1}).Runtime());
  S.AddUpdate(Chain, Rec::Update({2, 2}));
  S.AddUpdate(Chain, Rec::Update({3, 3, 3}));
  S.Add(Rec::Var(u"Sum", kOther, {9, 9}).Checksum());
  const size_t Auth = S.Add(Rec::Var(u"AuthVar", kVendor, {7}).Auth(0x20, 5));
  S.AddUpdate(Auth, Rec::Update({8}).AuthUpdate(6));
  S.Add(Rec::Var(u"Gone", kVendor, {0}).Deleted());
  S.Add(Rec::Var(u"Caf\u00E9", kVendor, {4}).Ascii());
  S.Add(Rec::Var(u"\u03A9", kOther, {5}));
  S.Add(Rec::Var(u"Hw", kProbeGuid, {6}).HwError());
  S.Add(Rec::Var(u"StdDefaults", vs::gDefaultsContainerGuid,
                 emu::BuildMemoryStore(0x400, {Var(u"Chain", {0x0D}), Var(u"DefOnly", {0x0E}, kNvBs)})));
  S.AddRaw(Bytes(40, 0x00), 40);
  Base B;
  B.Flash = S.Area();
  const Bytes Header = emu::StoreHeader(kAreaSize, vs::STATE_BYTE_IN_FORCE);
  std::memcpy(B.Flash.data(), Header.data(), Header.size());
  B.Flash.resize(2 * kAreaSize, 0xFF);
  FindRecords(B);
  return B;
}

const std::vector<Base>& Bases() {
  static const std::vector<Base> All = {DriverWritten(false), DriverWritten(true), Crafted()};
  return All;
}

using fuzzinput::Reader;

uint16_t Get16(const Bytes& F, size_t At) { return At + 2 <= F.size() ? static_cast<uint16_t>(F[At] | F[At + 1] << 8) : 0; }
void Put(Bytes& F, size_t At, uint64_t V, size_t Width) {
  for (size_t I = 0; I < Width && At + I < F.size(); ++I) F[At + I] = static_cast<uint8_t>(V >> (8 * I));
}

// Makes the volume header's 16-bit sum and the file header's 8-bit sum add
// up again after a header change.
void FixHeaderSums(Bytes& F, size_t Area) {
  Put(F, Area + emu::kFvChecksumOffset, 0, 2);
  const uint16_t Sum = emu::Sum16(F.data() + Area, vs::FV_HEADER_LENGTH);
  Put(F, Area + emu::kFvChecksumOffset, static_cast<uint16_t>(0x10000 - Sum), 2);
  const size_t File = Area + emu::kFileHeaderOffset;
  const uint8_t State = F[File + 23], FileSum = F[File + 17];
  F[File + 16] = 0;
  F[File + 17] = 0;
  F[File + 23] = 0;
  F[File + 16] = static_cast<uint8_t>(0x100 - emu::Sum8(F.data() + File, vs::FFS_HEADER_LENGTH));
  F[File + 17] = FileSum;
  F[File + 23] = State;
}

void Mutate(Bytes& F, const Base& B, Reader& In) {
  const size_t Rec = B.Records[In.U8() % B.Records.size()];
  const uint16_t Size = Get16(F, Rec + vs::NVAR_OFF_SIZE);
  const size_t Area = (In.U8() & 1) ? kAreaSize : 0;
  switch (In.U8() % 16) {
    case 0: {  // record size
      const uint16_t Choice[] = {0, 10, 11, 12, static_cast<uint16_t>(Size - 1), static_cast<uint16_t>(Size + 1),
                                 0xFFFE, 0xFFFF, static_cast<uint16_t>(Size * 2), In.U16()};
      Put(F, Rec + vs::NVAR_OFF_SIZE, Choice[In.U8() % 10], 2);
      break;
    }
    case 1: {  // update link
      const size_t To = B.Records[In.U8() % B.Records.size()];
      const uint32_t Choice[] = {vs::NVAR_NO_NEXT, Size, static_cast<uint32_t>(Size - 1),
                                 static_cast<uint32_t>(To - Rec) & 0xFFFFFF, In.U24(), 0};
      Put(F, Rec + vs::NVAR_OFF_NEXT, Choice[In.U8() % 6], 3);
      break;
    }
    case 2: {  // flags
      const uint8_t Op = In.U8();
      uint8_t& Flags = F[Rec + vs::NVAR_OFF_FLAGS];
      if (Op & 0x80) {
        Flags = In.U8();
      } else {
        Flags ^= static_cast<uint8_t>(1u << (Op & 7));
      }
      break;
    }
    case 3: {  // signature
      const uint8_t Op = In.U8();
      if (Op & 1) {
        Put(F, Rec, vs::NVAR_UNWRITTEN_SIGNATURE, 4);
      } else {
        F[Rec + (Op >> 1) % 4] ^= 0x20;
      }
      break;
    }
    case 4: {  // a body byte: GUID index, name characters, terminators, data
      const size_t At = Rec + vs::NVAR_HEADER_SIZE + In.U8() % 48;
      const uint8_t Op = In.U8() % 4;
      if (At < F.size()) F[At] = Op == 0 ? 0 : Op == 1 ? 0xFF : Op == 2 ? In.U8() : static_cast<uint8_t>(F[At] ^ 0x80);
      break;
    }
    case 5: {  // the name loses its terminator, or gains one early
      const uint8_t Fl = F[Rec + vs::NVAR_OFF_FLAGS];
      const size_t Name = Rec + ((Fl & vs::REC_GUID_INLINE) ? 26 : 11);
      const size_t Step = (Fl & vs::REC_ASCII_NAME) ? 1 : 2;
      const bool Early = In.U8() & 1;
      for (size_t I = Name; I + Step <= F.size() && I < Rec + Size; I += Step) {
        const bool Zero = F[I] == 0 && (Step == 1 || F[I + 1] == 0);
        if (Early && I > Name) {
          std::memset(F.data() + I, 0, Step);
          break;
        }
        if (!Early && Zero) {
          std::memset(F.data() + I, 'Z', Step);
          break;
        }
      }
      break;
    }
    case 6: {  // a GUID slot at the top of an area
      const size_t Slot = Area + kAreaSize - vs::NVAR_GUID_SLOT * (1 + In.U8() % 8);
      const uint8_t Op = In.U8() % 4;
      for (size_t I = 0; I < vs::NVAR_GUID_SLOT; ++I) {
        F[Slot + I] = Op == 0 ? 0xFF : Op == 1 ? 0 : Op == 2 ? F[Area + kAreaSize - vs::NVAR_GUID_SLOT + I] : In.U8();
      }
      break;
    }
    case 7: {  // an area header byte, the sums fixed up or left wrong
      const size_t At = Area + In.U8() % emu::kStoreHeaderSize;
      F[At] = In.U8();
      if (In.U8() & 1) FixHeaderSums(F, Area);
      break;
    }
    case 8: {  // an extended volume header: the records start elsewhere
      const uint16_t Ext = static_cast<uint16_t>(In.U8());
      Put(F, Area + 0x34, Ext, 2);
      Put(F, Area + Ext + 16, In.U8(), 4);
      if (In.U8() & 1) FixHeaderSums(F, Area);
      break;
    }
    case 9: {  // an area state byte
      const uint8_t Choice[] = {0xFF, vs::STATE_BYTE_IN_FORCE, vs::STATE_BYTE_COMPLETE, vs::STATE_BYTE_REBUILDING,
                                vs::STATE_BYTE_RETIRED, In.U8()};
      F[Area + emu::kStateByteOffset] = Choice[In.U8() % 6];
      break;
    }
    case 10: {  // truncation: erased, zeroed or cut short from a record on
      const size_t End = (Rec / kAreaSize + 1) * kAreaSize - vs::NVAR_GUID_SLOT * 8;
      const uint8_t Op = In.U8() % 3;
      const size_t From = Op == 2 ? Rec + Size / 2 : Rec;
      if (From < End) std::memset(F.data() + From, Op == 1 ? 0 : 0xFF, End - From);
      break;
    }
    case 11: {  // a record duplicated over another or behind the last
      const size_t To = (In.U8() & 1) ? B.Records[In.U8() % B.Records.size()] : B.Records.back() + Get16(F, B.Records.back() + 4);
      const size_t Len = Size < 11 || Size > 0x2000 ? 64 : Size;
      if (Rec + Len <= F.size() && To + Len <= F.size()) std::memmove(F.data() + To, B.Flash.data() + Rec, Len);
      break;
    }
    case 12: {  // the area in force copied into the other one, with a chosen state
      const size_t From = B.InForce, To = kAreaSize - B.InForce;
      std::memcpy(F.data() + To, F.data() + From, kAreaSize);
      const uint8_t Choice[] = {vs::STATE_BYTE_IN_FORCE, vs::STATE_BYTE_COMPLETE, vs::STATE_BYTE_REBUILDING, vs::STATE_BYTE_RETIRED};
      F[To + emu::kStateByteOffset] = Choice[In.U8() % 4];
      break;
    }
    case 13: {  // any byte of the device
      const size_t At = In.U24() % F.size();
      F[At] ^= static_cast<uint8_t>(1u << (In.U8() & 7));
      break;
    }
    case 14: {  // the extension size at the end of the record
      const uint16_t Choice[] = {0, 1, 2, 11, 43, Size, static_cast<uint16_t>(Size + 1), 0xFFFF};
      F[Rec + vs::NVAR_OFF_FLAGS] |= vs::REC_EXTENDED;
      if (Size >= 2) Put(F, Rec + Size - 2, Choice[In.U8() % 8], 2);
      break;
    }
    case 15: {  // the extension claims a checksum
      F[Rec + vs::NVAR_OFF_FLAGS] |= vs::REC_EXTENDED;
      const uint16_t Ext = Size >= 2 ? Get16(F, Rec + Size - 2) : 0;
      if (Ext != 0 && Ext <= Size) F[Rec + Size - Ext] |= vs::EXT_CHECKSUM;
      break;
    }
  }
}

struct Listed {
  std::u16string Name;
  EFI_GUID Guid;
  uint32_t Attributes;
  Bytes Data;
};

// Walks every name and reads every one; aborts on an unsound walk or read.
std::vector<Listed> WalkAndRead(emu::Machine& M, const char* When) {
  vs::VariableServicesTable* T = M.SmmVariable();
  if (T == nullptr) Violation(std::string(When) + ": the boot succeeded without the SMM variable protocol");
  std::vector<Listed> Out;
  std::vector<CHAR16> Name(0x10000, 0);
  EFI_GUID Guid{};
  for (size_t Steps = 0;; ++Steps) {
    if (Steps > kWalkLimit) Violation(std::string(When) + ": the GetNextVariableName walk does not end");
    UINTN Size = Name.size() * sizeof(CHAR16);
    const EFI_STATUS S = T->GetNextVariableName(&Size, Name.data(), &Guid);
    if (S == EFI_NOT_FOUND) break;
    if (S != EFI_SUCCESS) Violation(std::string(When) + ": GetNextVariableName failed with " + Hex(S) + " mid-walk");
    Listed L{std::u16string(reinterpret_cast<const char16_t*>(Name.data())), Guid, 0, {}};
    UINT32 Attributes = 0;
    UINTN DataSize = 0;
    std::vector<CHAR16> Query(L.Name.begin(), L.Name.end());
    Query.push_back(0);
    EFI_STATUS R = T->GetVariable(Query.data(), &L.Guid, &Attributes, &DataSize, nullptr);
    if (R == EFI_SUCCESS && DataSize == 0) {
      Out.push_back(L);
      continue;
    }
    if (R != EFI_BUFFER_TOO_SMALL) {
      // A record whose data cannot be located reads as an error; a listed
      // name is never absent, and the same question gets the same answer.
      UINTN Again = 0;
      const EFI_STATUS R2 = T->GetVariable(Query.data(), &L.Guid, &Attributes, &Again, nullptr);
      if (R == EFI_NOT_FOUND || !EFI_ERROR(R) || R2 != R) {
        Violation(std::string(When) + ": listed \"" + Narrow(L.Name) + "\" gives " + Hex(R) + ", then " + Hex(R2) +
                  " on a size query");
      }
      continue;
    }
    L.Data.assign(DataSize, 0);
    UINTN Got = DataSize;
    R = T->GetVariable(Query.data(), &L.Guid, &Attributes, &Got, L.Data.data());
    if (R != EFI_SUCCESS || Got != DataSize) {
      Violation(std::string(When) + ": listed \"" + Narrow(L.Name) + "\" reported " + Hex(DataSize) +
                " bytes, then read " + Hex(R) + " with " + Hex(Got));
    }
    L.Attributes = Attributes;
    Out.push_back(std::move(L));
  }
  return Out;
}

bool Reads(emu::Machine& M, const std::u16string& Name, const EFI_GUID& Guid, const Bytes& Want) {
  Bytes Got;
  return M.GetVariable(Name, Guid, &Got) == EFI_SUCCESS && Got == Want;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::vector<Base>& All = Bases();
  static emu::Machine* M = [] {
    auto* N = new emu::Machine(Config());
    if (!N->Valid()) Violation("machine: " + N->Error());
    return N;
  }();
  Reader In(Data, Size);
  const Base& B = All[In.U8() % All.size()];
  const uint8_t Mode = In.U8();
  const uint8_t Fill = In.U8();
  Bytes Flash = B.Flash;
  for (size_t I = 0; I < kMaxMutations && !In.Empty(); ++I) Mutate(Flash, B, In);

  // Manufacturing mode and defaults-first change the store order; memory
  // only (rarely) loads without repair and never writes the flash.
  const uint32_t Flags[] = {0, vs::STORESET_MANUFACTURING, vs::STORESET_STD_DEFAULTS_FIRST,
                            vs::STORESET_MANUFACTURING | vs::STORESET_STD_DEFAULTS_FIRST, vs::STORESET_RESET_DEFAULTS,
                            0, 0, vs::STORESET_MEMORY_ONLY};
  const uint32_t StoreSetFlags = Flags[Mode % 8];
  const bool OnFlash = (StoreSetFlags & vs::STORESET_MEMORY_ONLY) == 0;
  M->Config().StoreSetFlags = StoreSetFlags;
  if (!M->Flash().RestoreSnapshot(Flash)) Violation("flash snapshot size");
  // VARSTORE_FUZZ_SAVE=<prefix>: the flash as mutated and as the writes left it, for `varstore dump`.
  static const char* Save = std::getenv("VARSTORE_FUZZ_SAVE");
  if (Save != nullptr) M->Flash().SaveFile(std::string(Save) + ".before");
  const EFI_STATUS Booted = M->Reboot();
  static const bool Verbose = std::getenv("VARSTORE_FUZZ_VERBOSE") != nullptr;
  if (Booted != EFI_SUCCESS) {
    if (Verbose) std::fprintf(stderr, "boot: %s\n", Hex(Booted).c_str());
    return 0;
  }

  std::vector<Listed> Before = WalkAndRead(*M, "first boot");
  if (Verbose) std::fprintf(stderr, "boot: success, %zu names\n", Before.size());

  // A new variable, and an update of the first listed plain non-volatile one.
  const Bytes ProbeData(1 + Fill % 48, Fill);
  const bool ProbeSet = M->SetVariable(kProbeName, kProbeGuid, kNvBsRt, ProbeData) == EFI_SUCCESS;
  if (ProbeSet && !Reads(*M, kProbeName, kProbeGuid, ProbeData)) Violation("a successful SetVariable does not read back");
  // With a defaults store first, a write lands behind the default it hides.
  const bool MainFirst = (StoreSetFlags & (vs::STORESET_MANUFACTURING | vs::STORESET_STD_DEFAULTS_FIRST)) == 0;
  const Listed* Target = nullptr;
  for (const Listed& L : Before) {
    // "HwErrRecSupport" is written afresh at every boot.
    if (MainFirst && (L.Attributes & EFI_VARIABLE_NON_VOLATILE) && !(L.Attributes & 0x38) && L.Name != kProbeName &&
        L.Name != u"HwErrRecSupport") {
      Target = &L;
      break;
    }
  }
  Bytes NewData;
  bool Updated = false;
  if (Target != nullptr) {
    NewData = Target->Data;
    NewData.push_back(Fill);
    Updated = M->SetVariable(Target->Name, Target->Guid, Target->Attributes, NewData) == EFI_SUCCESS;
    if (Updated && !Reads(*M, Target->Name, Target->Guid, NewData)) {
      Violation("an update of \"" + Narrow(Target->Name) + "\" succeeded but does not read back");
    }
  }
  const std::vector<Listed> After = WalkAndRead(*M, "after the writes");
  // A rebuild of a full store may keep only the essential variables; it
  // says so, and a loss it reports is no finding.
  const auto Dropped = [&] { return M->Plat().StatusCodes().Contains(smmenv::STATUS_ERROR_MAJOR, smmenv::STATUS_RECLAIM_DROPPED); };
  const bool DroppedBefore = Dropped();
  // Neither write changes another variable (a new default store would).
  const bool NewDefaults = Target != nullptr && vstest::SameGuid(Target->Guid, vs::gDefaultsContainerGuid);
  if (!DroppedBefore && !NewDefaults) {
    for (const Listed& L : Before) {
      if ((L.Name == kProbeName && vstest::SameGuid(L.Guid, kProbeGuid)) || &L == Target) continue;
      const auto It = std::find_if(After.begin(), After.end(), [&](const Listed& A) { return A.Name == L.Name && vstest::SameGuid(A.Guid, L.Guid); });
      if (It == After.end() || It->Data != L.Data || It->Attributes != L.Attributes) {
        Violation("writing \"" + Narrow(kProbeName) + "\"" + (Target ? " and \"" + Narrow(Target->Name) + "\"" : std::string()) +
                  " changed \"" + Narrow(L.Name) + "\"");
      }
    }
  }
  if (!OnFlash) return 0;
  if (Save != nullptr) M->Flash().SaveFile(std::string(Save) + ".written");

  // A reset to defaults is asked for once: the next boot keeps what was written.
  M->Config().StoreSetFlags &= ~vs::STORESET_RESET_DEFAULTS;
  const EFI_STATUS Again = M->Reboot();
  if (Again != EFI_SUCCESS) Violation("the store the driver wrote does not boot again: " + Hex(Again));
  WalkAndRead(*M, "after the reboot");
  if (DroppedBefore || Dropped()) return 0;
  const bool ProbeLost = ProbeSet && !Reads(*M, kProbeName, kProbeGuid, ProbeData);
  const bool UpdateLost = Updated && !Reads(*M, Target->Name, Target->Guid, NewData);
  if (ProbeLost || UpdateLost) {
    Violation(ProbeLost ? std::string("a successful SetVariable is lost at reboot")
                        : "an update of \"" + Narrow(Target->Name) + "\" is lost at reboot");
  }
  return 0;
}
