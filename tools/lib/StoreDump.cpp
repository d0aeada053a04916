#include "tools/lib/StoreDump.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "tools/lib/Secrets.h"
#include "tools/lib/VarstoreText.h"
#include "varstore/access/StoreHeader.h"
#include "varstore/store/StoreBounds.h"

namespace vstool {

namespace {


uint16_t Rd16(const uint8_t* P) { return static_cast<uint16_t>(P[0] | (P[1] << 8)); }
uint64_t Rd64(const uint8_t* P) {
  uint64_t V = 0;
  // Goes from the highest byte down, which reads a little-endian value at any alignment.
  for (int I = 7; I >= 0; --I) V = (V << 8) | P[I];
  return V;
}

// Name and GUID of a full record, its own data and extension.
void DecodeFull(const uint8_t* R, const vs::VarStoreInfo* S, DumpRecord& D) {
  const uint8_t Flags = D.Flags;
  EFI_GUID G;
  if (vs::RecordGuid(R, S, &G)) {
    D.HasGuid = true;
    D.Guid = G;
  }
  // The slot number is kept even when RecordGuid fails, so that RecordLabel can still name the
  // unusable slot.
  if (!(Flags & vs::REC_GUID_INLINE)) D.GuidIndex = R[vs::NVAR_OFF_GUID];
  const size_t NameOff = (Flags & vs::REC_GUID_INLINE) ? vs::NVAR_OFF_NAME_INLINE : vs::NVAR_OFF_NAME_INDEX;
  // Len counts bytes and includes the terminator, which both loops leave out: "Boot" takes 5 bytes
  // in ASCII or 10 in UCS-2 and yields four characters either way. With a length of 0, DataOffset
  // stays unset and DecodeData reports no data.
  const size_t Len = vs::StoredNameLength(R, S);
  if (Len != 0) {
    D.HasName = true;
    if (Flags & vs::REC_ASCII_NAME) {
      for (size_t I = 0; I + 1 < Len; ++I) D.Name += static_cast<char16_t>(R[NameOff + I]);
    } else {
      for (size_t I = 0; I + 2 <= Len - 2; I += 2) D.Name += static_cast<char16_t>(Rd16(R + NameOff + I));
    }
    D.DataOffset = NameOff + Len;
  }
  UINT32 A = 0;
  if (!EFI_ERROR(vs::AttributesOf(R, S, &A))) D.Attributes = A;
}

// Own data and extension of a well-formed record whose data starts at DataOffset.
void DecodeData(const uint8_t* R, DumpRecord& D) {
  if (D.DataOffset == 0 || D.DataOffset > D.Size) return;
  uint16_t Ext = 0;
  if (D.Flags & vs::REC_EXTENDED) {
    // The last two bytes of an extended record give the extension's size, and that size includes
    // these two bytes. In a 60-byte record with data at 20 and an extension of 12, the extension
    // starts at 48 and 60 - 20 - 12 = 28 bytes of data remain.
    Ext = Rd16(R + D.Size - 2);
    if (Ext < 2 || Ext > D.Size - D.DataOffset) {
      // Returning before HasData is set keeps a wrong size out of DataSize, so the renderers show
      // the note and no data.
      D.Note = "extension size " + std::to_string(Ext) + " does not fit";
      return;
    }
    D.ExtSize = Ext;
    const uint8_t* E = R + D.Size - Ext;
    D.ExtAttributes = E[0];
    // The stamp sits between the attribute byte and the closing size field, so the extension must
    // have room for the three of them before the stamp is read.
    if ((D.Flags & vs::REC_AUTHENTICATED) && Ext >= 1 + vs::AUTH_STAMP_SIZE + 2) {
      D.HasAuthStamp = true;
      D.AuthStamp = Rd64(E + 1);
    }
  }
  D.HasData = true;
  D.DataSize = D.Size - D.DataOffset - Ext;
}

void AnalyseStore(vs::VarStoreInfo* S, const uint8_t* FlashBase, DumpStore& Out) {
  const uintptr_t B = reinterpret_cast<uintptr_t>(S->Begin);
  const uintptr_t E = B + S->Size;
  auto Off = [B](const void* P) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(P) - B); };
  Out.Base = static_cast<uint64_t>(B - reinterpret_cast<uintptr_t>(FlashBase));
  Out.Size = S->Size;
  vs::InitStore(S);
  vs::ScanStore(S);
  Out.FirstRecord = S->HeaderSize;
  Out.Free = Off(S->Free);
  const uint64_t Slots = S->GuidCount;
  const uint64_t TableBytes = Slots * vs::NVAR_GUID_SLOT;
  Out.GuidTableBottom = TableBytes <= S->Size ? S->Size - TableBytes : 0;

  // GUID table, slot 0 at the top.
  for (uint64_t I = 0; I < Slots && (I + 1) * vs::NVAR_GUID_SLOT <= S->Size; ++I) {
    EFI_GUID G;
    std::memcpy(&G, S->Begin + S->Size - (I + 1) * vs::NVAR_GUID_SLOT, sizeof G);
    Out.Guids.push_back(G);
  }
  Out.GuidUses.assign(Out.Guids.size(), 0);

  // Every record from the end of the header up to the free pointer.
  uintptr_t A = B + (S->HeaderSize <= S->Size ? S->HeaderSize : S->Size);
  const uintptr_t F = reinterpret_cast<uintptr_t>(S->Free);
  while (A < F) {
    const uint8_t* R = reinterpret_cast<const uint8_t*>(A);
    DumpRecord D;
    D.Offset = Off(R);
    if (F - A < vs::NVAR_HEADER_SIZE) {
      D.Size = static_cast<uint16_t>(F - A);
      D.Note = "bytes too short for a record header";
      Out.Records.push_back(D);
      break;
    }
    D.Signature = vs::RecSignature(R);
    D.Size = vs::RecSize(R);
    D.Next = vs::RecNext(R);
    D.Flags = vs::RecFlags(R);
    if (vs::IsWellFormed(R, S)) {
      if (D.Flags & vs::REC_DATA_ONLY) {
        D.State = RecordState::NewerVersion;
        D.DataOffset = vs::NVAR_OFF_DATA_ONLY;
      } else {
        D.State = (D.Flags & vs::REC_VALID) ? RecordState::Visible : RecordState::Deleted;
        DecodeFull(R, S, D);
        if (D.GuidIndex >= 0 && static_cast<size_t>(D.GuidIndex) < Out.GuidUses.size()) ++Out.GuidUses[D.GuidIndex];
      }
      DecodeData(R, D);
      uintptr_t T = vs::LinkTarget(R, S);
      if (T) D.LinkTo = static_cast<int64_t>(Off(reinterpret_cast<const void*>(T)));
      else if (D.Next != vs::NVAR_NO_NEXT) D.Note = "torn link: not followed, ends the chain; the next write rebuilds the store";
      // The whole area, as the driver's scan judges it.
      vs::VarStoreInfo Whole = *S;
      Whole.Free = reinterpret_cast<uint8_t*>(E);
      std::string Hidden;
      for (const uint8_t* H = vs::HiddenRecordIn(const_cast<uint8_t*>(R), &Whole, nullptr); H;
           H = vs::HiddenRecordIn(const_cast<uint8_t*>(R), &Whole, H)) {
        Hidden += (Hidden.empty() ? "" : ", ") + Hex(Off(H), 6);
      }
      if (!Hidden.empty()) {
        if (!D.Note.empty()) D.Note += "; ";
        D.Note += "size swallows records at " + Hidden + ", which no walk reaches";
      }
      Out.Records.push_back(D);
      A += D.Size;
      continue;
    }
    D.State = RecordState::Incomplete;
    D.Note = D.Signature == vs::NVAR_UNWRITTEN_SIGNATURE ? "signature not written" : "not well-formed";
    uint16_t Span = vs::RecordSpan(R, S, F);
    if (!Span) {
      // The walk of the driver stops here too.
      D.Note += "; size unusable, walk stops";
      D.Size = static_cast<uint16_t>(std::min<uintptr_t>(F - A, 0xFFFF));
      Out.Records.push_back(D);
      break;
    }
    Out.Records.push_back(D);
    A += Span;
  }

  // Bytes of an interrupted write at or past the free pointer.
  const uintptr_t Bottom = B + Out.GuidTableBottom;
  uintptr_t P = F;
  while (P + vs::NVAR_HEADER_SIZE <= Bottom) {
    const uint8_t* R = reinterpret_cast<const uint8_t*>(P);
    bool Blank = true;
    for (size_t I = 0; I < vs::NVAR_HEADER_SIZE; ++I) Blank = Blank && R[I] == 0xFF;
    if (Blank) break;
    DumpRecord D;
    D.Offset = Off(R);
    D.Signature = vs::RecSignature(R);
    D.Size = vs::RecSize(R);
    D.Next = vs::RecNext(R);
    D.Flags = vs::RecFlags(R);
    D.State = RecordState::Incomplete;
    D.BeyondFree = true;
    D.Note = "past the free pointer";
    Out.Records.push_back(D);
    if (D.Size < vs::NVAR_MIN_SIZE || D.Size == 0xFFFF || D.Size > Bottom - P) break;
    P += D.Size;
  }

  // Free space between the records (and debris) and the GUID table.
  uintptr_t FreeStart = std::max(F, P);
  Out.FreeBytes = Bottom > FreeStart ? Bottom - FreeStart : 0;
  for (uintptr_t Q = FreeStart; Q < Bottom && Q < E; ++Q) {
    if (*reinterpret_cast<const uint8_t*>(Q) != 0xFF) {
      Out.FreeClean = false;
      Out.FreeDirtyAt = Off(reinterpret_cast<const void*>(Q));
      break;
    }
  }

  // Deleted or superseded: a later full record of the same variable supersedes.
  std::map<uint64_t, size_t> ByOffset;
  for (size_t I = 0; I < Out.Records.size(); ++I) ByOffset[Out.Records[I].Offset] = I;
  for (size_t I = 0; I < Out.Records.size(); ++I) {
    DumpRecord& D = Out.Records[I];
    if (D.State != RecordState::Deleted) continue;
    const uint8_t* R = S->Begin + D.Offset;
    for (size_t J = I + 1; J < Out.Records.size(); ++J) {
      const DumpRecord& L = Out.Records[J];
      if (L.State != RecordState::Visible && L.State != RecordState::Deleted) continue;
      // The marker a delete on flash leaves (deleted, no data, no extension) supersedes nothing.
      if (L.State == RecordState::Deleted && L.DataSize == 0 && !(L.Flags & vs::REC_EXTENDED)) continue;
      if (vs::SameVariable(R, S, S->Begin + L.Offset, S)) {
        D.State = RecordState::Superseded;
        break;
      }
    }
  }

  // Update chains, followed as the driver follows them (Newest).
  for (size_t I = 0; I < Out.Records.size(); ++I) {
    DumpRecord& H = Out.Records[I];
    if (H.State != RecordState::Visible && H.State != RecordState::Superseded && H.State != RecordState::Deleted) continue;
    DumpChain C;
    C.Head = H.Offset;
    C.Records.push_back(H.Offset);
    int64_t L = H.LinkTo;
    while (L >= 0) {
      auto It = ByOffset.find(static_cast<uint64_t>(L));
      if (It == ByOffset.end()) break;
      DumpRecord& N = Out.Records[It->second];
      if (N.State != RecordState::NewerVersion || N.ChainHead >= 0) {
        if (N.State == RecordState::Incomplete && N.Note.find("chain") == std::string::npos) N.Note += "; linked from the chain of " + Hex(H.Offset);
        break;
      }
      N.ChainHead = static_cast<int64_t>(H.Offset);
      C.Records.push_back(N.Offset);
      L = N.LinkTo;
    }
    if (H.State == RecordState::Visible) Out.Records[ByOffset[C.Records.back()]].Current = true;
    if (C.Records.size() > 1) Out.Chains.push_back(C);
  }
  for (DumpRecord& D : Out.Records) {
    if (D.State == RecordState::NewerVersion && D.ChainHead < 0 && D.Note.empty()) D.Note = "not linked from any chain";
  }
}

// Empty when neither name nor GUID was decoded; otherwise a question mark stands for the missing
// half, or the slot number if that is known.
std::string RecordLabel(const DumpRecord& D) {
  if (!D.HasName && !D.HasGuid) return "";
  std::string L = D.HasName ? Ucs2ToUtf8(D.Name) : "?";
  L += "  ";
  L += D.HasGuid ? GuidLabel(D.Guid) : (D.GuidIndex >= 0 ? "slot " + std::to_string(D.GuidIndex) + " (unusable)" : "?");
  return L;
}

}  // namespace

const char* RecordStateName(RecordState S) {
  switch (S) {
    case RecordState::Visible: return "visible";
    case RecordState::NewerVersion: return "newer version";
    case RecordState::Superseded: return "superseded";
    case RecordState::Deleted: return "deleted";
    case RecordState::Incomplete: return "incomplete";
  }
  return "?";
}

size_t DumpStore::Count(RecordState S) const {
  size_t N = 0;
  for (const DumpRecord& D : Records) N += D.State == S ? 1 : 0;
  return N;
}

DumpStore AnalyseDefaultsData(const uint8_t* Data, uint64_t Size) {
  // The read side takes non-const pointers: a private copy.
  std::vector<uint8_t> Copy(Data, Data + Size);
  vs::VarStoreInfo N{};
  N.Begin = Copy.data();
  N.Size = Size;
  N.HeaderSize = 0;
  N.Flags = vs::STORE_NV | vs::STORE_DEFAULTS | vs::STORE_HIDE_EARLIER;
  vs::InitStore(&N);
  DumpStore S;
  S.Nested = true;
  S.HeaderValid = true;
  AnalyseStore(&N, Copy.data(), S);
  return S;
}

const DumpRecord* OwnerRecord(const DumpStore& S, const DumpRecord& D) {
  if (D.State == RecordState::Incomplete) return nullptr;
  if (D.State != RecordState::NewerVersion) return D.HasName && D.HasGuid ? &D : nullptr;
  if (D.ChainHead < 0) return nullptr;
  for (const DumpRecord& H : S.Records) {
    if (static_cast<int64_t>(H.Offset) == D.ChainHead) return H.HasName && H.HasGuid ? &H : nullptr;
  }
  return nullptr;
}

std::vector<DumpArea> FindAreas(const std::vector<uint8_t>& Flash) {
  std::vector<DumpArea> Areas;
  // Probes at 4 KiB steps and jumps over a volume once it is accepted: one of 0x10000 bytes at
  // 0x20000 moves the next probe to 0x30000. Requiring a nonzero multiple of 4096 keeps the loop
  // advancing and on the grid.
  for (uint64_t Off = 0; Off + vs::STORE_HEADER_PROBE <= Flash.size();) {
    const uint8_t* P = Flash.data() + Off;
    const uint64_t Len = Rd64(P + 0x20);
    if (vs::StoreHeaderLengthIn(P, Flash.size() - Off) != 0 && Len != 0 && Len % 4096 == 0 && Len <= Flash.size() - Off) {
      Areas.push_back({Off, Len});
      Off += Len;
    } else {
      Off += 4096;
    }
  }
  return Areas;
}

StoreDumpResult AnalyseFlash(const std::vector<uint8_t>& Flash, const std::vector<DumpArea>& Areas, bool Nested) {
  StoreDumpResult R;
  R.FlashSize = Flash.size();
  // One private copy: the read side takes non-const pointers.
  std::vector<uint8_t> Copy = Flash;
  std::vector<uint8_t> States;
  std::vector<vs::VarStoreInfo> Infos;
  for (size_t I = 0; I < Areas.size(); ++I) {
    const DumpArea& A = Areas[I];
    DumpStore S;
    S.Label = "area " + std::to_string(I);
    S.Base = A.Offset;
    S.Size = A.Size;
    vs::VarStoreInfo Info{};
    if (A.Offset > Copy.size() || A.Size > Copy.size() - A.Offset) {
      S.Size = 0;
      R.Stores.push_back(S);
      States.push_back(vs::STATE_HEADER_INVALID);
      Infos.push_back(Info);
      continue;
    }
    uint8_t* P = Copy.data() + A.Offset;
    S.HeaderLength = vs::StoreHeaderLengthIn(P, A.Size);
    S.HeaderValid = S.HeaderLength != 0;
    if (A.Size >= 0x28) S.FvLength = Rd64(P + 0x20);
    if (S.HeaderValid) {
      S.StateByte = P[S.HeaderLength + vs::FFS_OFF_STORE_STATE];
      S.State = S.StateByte == 0xFF ? vs::STATE_HEADER_INVALID : static_cast<uint8_t>(~S.StateByte);
      Info.Begin = P;
      Info.Size = A.Size;
      Info.HeaderSize = S.HeaderLength + static_cast<uint32_t>(vs::FFS_HEADER_LENGTH);
      Info.Flags = vs::STORE_NV;
      AnalyseStore(&Info, Copy.data(), S);
    }
    States.push_back(S.State);
    Infos.push_back(Info);
    R.Stores.push_back(S);
  }
  int Selected = -1;
  if (!Areas.empty()) {
    const uint8_t Backup = States.size() > 1 ? States[1] : vs::STATE_HEADER_INVALID;
    bool BackupValid = false;
    if (vs::MainIsCurrent(States[0], Backup, &BackupValid)) {
      if (vs::IsValidState(States[0])) Selected = 0;
    } else if (BackupValid) {
      Selected = 1;
    }
  }
  if (Selected >= 0) R.Stores[Selected].Selected = true;

  if (Nested && Selected >= 0) {
    for (const char16_t* Name : {u"StdDefaults", u"MfgDefaults"}) {
      vs::VarStoreInfo N{};
      if (!vs::OpenDefaultsStore(Name, &Infos[Selected], &N)) continue;
      DumpStore S;
      S.Label = Ucs2ToUtf8(Name);
      S.Nested = true;
      S.HeaderValid = true;
      AnalyseStore(&N, Copy.data(), S);
      R.Stores.push_back(S);
    }
  }
  return R;
}

std::string DescribeState(uint8_t StateByte, bool HeaderValid) {
  if (!HeaderValid) return "no valid header";
  std::string R = Hex(StateByte, 2);
  // Returns early because a byte without any state would leave the list of bits empty.
  if (StateByte == 0xFF) return R + " (no state)";
  const uint8_t S = static_cast<uint8_t>(~StateByte);
  R += " (" + Hex(S, 2) + ":";
  static const char* const Bits[] = {"header under construction", "header valid", "data valid", "marked for update",
                                     "deleted", "header invalid", "bit 6", "bit 7"};
  bool First = true;
  for (int I = 0; I < 8; ++I) {
    if (S & (1u << I)) {
      R += First ? " " : ", ";
      R += Bits[I];
      First = false;
    }
  }
  R += ")";
  // The bit list is given for any byte; the closing word is added for the four exact combinations
  // that have a name here.
  switch (StateByte) {
    case vs::STATE_BYTE_IN_FORCE: R += " in force"; break;
    case vs::STATE_BYTE_COMPLETE: R += " complete"; break;
    case vs::STATE_BYTE_REBUILDING: R += " being rebuilt"; break;
    case vs::STATE_BYTE_RETIRED: R += " retired"; break;
    default: break;
  }
  return R;
}

std::string DescribeFlags(uint8_t Flags) {
  static const char* const Names[] = {"runtime", "ascii-name", "guid-inline", "data-only",
                                      "extended", "hw-error", "authenticated", "valid"};
  std::string R;
  // Lists from bit 7 down, and Names[I] labels bit I, so 0x82 reads "valid,ascii-name".
  for (int I = 7; I >= 0; --I) {
    if (Flags & (1u << I)) {
      if (!R.empty()) R += ',';
      R += Names[I];
    }
  }
  return R.empty() ? "none" : R;
}

namespace {

// The data of record D as the dump shows it: password bytes hidden, and all
// of an update no chain names when the store holds passwords (it may be a
// newer version of them whose link was torn).
void PrintRecordData(const DumpStore& S, const DumpRecord& D, const uint8_t* Data, bool HidesSecrets, bool ShowSecrets,
                     std::ostream& Out) {
  std::vector<bool> Mask;
  std::string Why;
  if (!ShowSecrets) {
    if (const DumpRecord* Owner = OwnerRecord(S, D)) {
      std::vector<SecretSpan> Spans = SecretSpans(Owner->Name, Owner->Guid, Data, D.DataSize);
      if (!Spans.empty()) {
        Mask = SecretMask(Spans, D.DataSize);
        Why = SecretSummary(Spans);
      }
    } else if (HidesSecrets) {
      Mask.assign(D.DataSize, true);
      Why = "an update no chain names, in a store holding setup passwords: hidden (--show-secrets shows it)";
    }
  }
  if (!Why.empty()) Out << "            " << Why << "\n";
  for (const std::string& L : HexDumpLines(Data, D.DataSize, Mask.empty() ? nullptr : &Mask)) Out << "            " << L << "\n";
}

// The store holds a record whose data has password bytes.
bool HoldsSecrets(const DumpStore& S, const std::vector<uint8_t>& Flash) {
  for (const DumpRecord& D : S.Records) {
    const DumpRecord* Owner = OwnerRecord(S, D);
    if (!Owner || !D.HasData) continue;
    const uint64_t At = S.Base + D.Offset + D.DataOffset;
    if (At > Flash.size() || D.DataSize > Flash.size() - At) continue;
    if (!SecretSpans(Owner->Name, Owner->Guid, Flash.data() + At, D.DataSize).empty()) return true;
  }
  return false;
}

}  // namespace

void PrintDump(const StoreDumpResult& R, std::ostream& Out, bool WithData, const std::vector<uint8_t>& Flash, bool ShowSecrets) {
  Out << "flash " << Hex(R.FlashSize) << " bytes\n";
  for (const DumpStore& S : R.Stores) {
    const bool HidesSecrets = WithData && !ShowSecrets && HoldsSecrets(S, Flash);
    Out << "\n";
    if (S.Nested) {
      Out << S.Label << ": nested default store at " << Hex(S.Base) << ", " << Hex(S.Size) << " bytes\n";
    } else {
      Out << S.Label << " at " << Hex(S.Base) << ", " << Hex(S.Size) << " bytes: " << DescribeState(S.StateByte, S.HeaderValid)
          << (S.Selected ? "  <- selected" : "") << "\n";
      if (!S.HeaderValid) continue;
      Out << "  header " << Hex(S.HeaderLength + vs::FFS_HEADER_LENGTH) << " bytes (volume header " << Hex(S.HeaderLength)
          << ", file header " << Hex(vs::FFS_HEADER_LENGTH) << "), FvLength " << Hex(S.FvLength)
          << (S.FvLength != S.Size ? " (differs from the area size)" : "") << "\n";
    }
    Out << "  records " << Hex(S.FirstRecord) << ".." << Hex(S.Free) << ": " << S.Records.size() << " (" << S.Count(RecordState::Visible)
        << " visible, " << S.Count(RecordState::NewerVersion) << " newer version, " << S.Count(RecordState::Superseded)
        << " superseded, " << S.Count(RecordState::Deleted) << " deleted, " << S.Count(RecordState::Incomplete) << " incomplete)\n";
    Out << "  free " << Hex(S.FreeBytes) << " bytes up to " << Hex(S.GuidTableBottom)
        << (S.FreeClean ? "" : ", not blank from " + Hex(S.FreeDirtyAt)) << "; GUID table " << S.Guids.size() << " slot"
        << (S.Guids.size() == 1 ? "" : "s") << "\n";
    for (const DumpRecord& D : S.Records) {
      char Line[160];
      std::snprintf(Line, sizeof Line, "  %8s  size %-6s flags 0x%02X %-14s", Hex(D.Offset, 6).c_str(), Hex(D.Size, 4).c_str(),
                    D.Flags, RecordStateName(D.State));
      Out << Line;
      if (D.State == RecordState::Visible || D.State == RecordState::Superseded || D.State == RecordState::Deleted) {
        Out << " " << RecordLabel(D) << "  " << FormatAttributes(D.Attributes);
      }
      if (D.HasData) Out << "  data " << D.DataSize;
      if (D.HasAuthStamp) Out << "  stamp " << Hex(D.AuthStamp);
      if (D.LinkTo >= 0) Out << "  -> " << Hex(static_cast<uint64_t>(D.LinkTo), 6);
      if (D.ChainHead >= 0) Out << "  (of " << Hex(static_cast<uint64_t>(D.ChainHead), 6) << ")";
      if (D.Current && D.ChainHead >= 0) Out << "  current";
      Out << "  [" << DescribeFlags(D.Flags) << "]";
      if (!D.Note.empty()) Out << "  " << D.Note;
      Out << "\n";
      if (WithData && D.HasData && D.DataSize) {
        const uint64_t At = S.Base + D.Offset + D.DataOffset;
        if (At <= Flash.size() && D.DataSize <= Flash.size() - At) {
          PrintRecordData(S, D, Flash.data() + At, HidesSecrets, ShowSecrets, Out);
        }
      }
    }
    if (!S.Chains.empty()) {
      Out << "  update chains:\n";
      for (const DumpChain& C : S.Chains) {
        const DumpRecord* H = nullptr;
        for (const DumpRecord& D : S.Records) {
          if (D.Offset == C.Head) H = &D;
        }
        Out << "    " << (H ? RecordLabel(*H) : "?") << ":";
        for (size_t I = 0; I < C.Records.size(); ++I) Out << (I ? " -> " : " ") << Hex(C.Records[I], 6);
        Out << "\n";
      }
    }
    if (!S.Guids.empty()) {
      Out << "  GUID table:\n";
      for (size_t I = 0; I < S.Guids.size(); ++I) {
        const KnownGuid* K = FindKnownGuid(S.Guids[I]);
        Out << "    [" << I << "] " << FormatGuid(S.Guids[I]);
        if (K) Out << "  " << K->Short;
        Out << "  (" << S.GuidUses[I] << " record" << (S.GuidUses[I] == 1 ? "" : "s") << ")\n";
      }
    }
  }
}

std::string DumpJson(const StoreDumpResult& R) {
  JsonWriter J;
  J.BeginObject().Field("flashSize", R.FlashSize).Key("stores").BeginArray();
  for (const DumpStore& S : R.Stores) {
    J.BeginObject().Field("label", S.Label).Field("offset", S.Base).Field("size", S.Size).Field("nested", S.Nested);
    // An area without a header has no volume length (its bytes would read as one).
    J.Field("headerValid", S.HeaderValid).Field("headerLength", S.HeaderLength).Key("fvLength");
    if (S.HeaderValid) J.Number(S.FvLength);
    else J.Null();
    J.Field("stateByte", static_cast<uint32_t>(S.StateByte)).Field("state", static_cast<uint32_t>(S.State));
    J.Field("stateText", DescribeState(S.StateByte, S.HeaderValid)).Field("selected", S.Selected);
    J.Field("firstRecord", S.FirstRecord).Field("free", S.Free).Field("freeBytes", S.FreeBytes).Field("freeClean", S.FreeClean);
    J.Field("guidTableBottom", S.GuidTableBottom);
    J.Key("counts").BeginObject();
    for (RecordState St : {RecordState::Visible, RecordState::NewerVersion, RecordState::Superseded, RecordState::Deleted,
                           RecordState::Incomplete}) {
      J.Field(RecordStateName(St), static_cast<uint64_t>(S.Count(St)));
    }
    J.EndObject();
    J.Key("records").BeginArray();
    for (const DumpRecord& D : S.Records) {
      J.BeginObject().Field("offset", D.Offset).Field("size", static_cast<uint32_t>(D.Size));
      J.Field("flags", static_cast<uint32_t>(D.Flags)).Field("flagNames", DescribeFlags(D.Flags));
      J.Field("state", RecordStateName(D.State)).Field("signature", D.Signature).Field("next", D.Next);
      if (D.HasName) J.Field("name", Ucs2ToUtf8(D.Name));
      if (D.HasGuid) J.Field("guid", FormatGuid(D.Guid)).Field("guidName", GuidLabel(D.Guid));
      if (D.GuidIndex >= 0) J.Field("guidIndex", D.GuidIndex);
      if (D.State != RecordState::Incomplete && D.State != RecordState::NewerVersion) J.Field("attributes", D.Attributes);
      if (D.HasData) J.Field("dataOffset", D.DataOffset).Field("dataSize", D.DataSize);
      if (D.ExtSize) J.Field("extSize", static_cast<uint32_t>(D.ExtSize)).Field("extAttributes", static_cast<uint32_t>(D.ExtAttributes));
      if (D.HasAuthStamp) J.Field("authStamp", D.AuthStamp);
      if (D.LinkTo >= 0) J.Field("linkTo", static_cast<uint64_t>(D.LinkTo));
      if (D.ChainHead >= 0) J.Field("chainHead", static_cast<uint64_t>(D.ChainHead));
      J.Field("current", D.Current);
      if (D.BeyondFree) J.Field("beyondFree", true);
      if (!D.Note.empty()) J.Field("note", D.Note);
      J.EndObject();
    }
    J.EndArray();
    J.Key("chains").BeginArray();
    for (const DumpChain& C : S.Chains) {
      J.BeginArray();
      for (uint64_t O : C.Records) J.Number(O);
      J.EndArray();
    }
    J.EndArray();
    J.Key("guids").BeginArray();
    for (size_t I = 0; I < S.Guids.size(); ++I) {
      J.BeginObject().Field("slot", static_cast<uint64_t>(I)).Field("guid", FormatGuid(S.Guids[I]));
      J.Field("guidName", GuidLabel(S.Guids[I])).Field("uses", S.GuidUses[I]).EndObject();
    }
    J.EndArray();
    J.EndObject();
  }
  J.EndArray().EndObject();
  return J.Text();
}

std::string DumpSummary(const StoreDumpResult& R) {
  std::string Out;
  for (const DumpStore& S : R.Stores) {
    if (!Out.empty()) Out += "; ";
    Out += S.Label;
    // Nested stores have no state byte, so just their label is given.
    if (!S.Nested) Out += " " + (S.HeaderValid ? Hex(S.StateByte, 2) : std::string("no header"));
    if (S.Selected) Out += " selected";
    if (!S.HeaderValid) continue;
    Out += ": " + std::to_string(S.Count(RecordState::Visible)) + " visible, " + std::to_string(S.Count(RecordState::NewerVersion)) +
           " newer version, " + std::to_string(S.Count(RecordState::Superseded)) + " superseded, " +
           std::to_string(S.Count(RecordState::Deleted)) + " deleted, " + std::to_string(S.Count(RecordState::Incomplete)) +
           " incomplete, free " + Hex(S.FreeBytes);
  }
  return Out;
}

}  // namespace vstool
