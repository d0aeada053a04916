// Commands on whole images: create, repair, diff, and the exchange formats
// other tools use.
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>

#include "tools/lib/Commands.h"
#include "tools/lib/Exchange.h"
#include "tools/lib/ImageFile.h"
#include "tools/lib/Secrets.h"
#include "varstore/entry/BringUp.h"
#include "varstore/secureboot/SecureBoot.h"

namespace vstool {

namespace {

// Every variable the services give, with its data; time-based
// authenticated ones with the time of their last write from the store.
Outcome ReadVariables(Session& Ctx, const std::string& Command, std::vector<ExchangeVar>* Out) {
  std::vector<VarInfo> Vars;
  if (Outcome O = Ctx.Enumerate(Command, &Vars, false); O.Code) return O;
  StoreDumpResult Dump = AnalyseFlash(Ctx.M->Flash().Snapshot(), Ctx.MachineAreas(), false);
  for (const VarInfo& V : Vars) {
    ExchangeVar X;
    X.Name = V.Name;
    X.Guid = V.Guid;
    EFI_STATUS S = Ctx.Svc->Get(V.Name, V.Guid, &X.Attributes, &X.Data);
    if (EFI_ERROR(S)) return FailStatus(Command + ": " + Ucs2ToUtf8(V.Name) + ": " + StatusName(S), S);
    if (X.Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) {
      for (const DumpStore& St : Dump.Stores) {
        if (!St.Selected) continue;
        for (const DumpRecord& R : St.Records) {
          if (R.State != RecordState::Visible || R.Name != V.Name || !GuidEqual(R.Guid, V.Guid)) continue;
          // The stamp of the record holding the current data: the head or its newest version.
          uint64_t Stamp = R.HasAuthStamp ? R.AuthStamp : 0;
          for (const DumpRecord& C : St.Records) {
            if (C.Current && C.ChainHead == static_cast<int64_t>(R.Offset) && C.HasAuthStamp) Stamp = C.AuthStamp;
          }
          X.Time = SecondsToTime(Stamp);
        }
      }
    }
    Out->push_back(std::move(X));
  }
  return {};
}

std::string VarLabel(const std::u16string& Name, const EFI_GUID& Guid) { return GuidLabel(Guid) + ":" + Ucs2ToUtf8(Name); }

enum class Format { Json, Ovmf };

std::optional<Format> FormatNamed(const Parsed& P, const std::string& File, std::string* Error) {
  if (const std::string* A = P.Value("--as")) {
    if (*A == "json") return Format::Json;
    if (*A == "ovmf") return Format::Ovmf;
    *Error = *A + ": not a format (json, ovmf)";
    return std::nullopt;
  }
  const bool Fd = File.size() > 3 && File.compare(File.size() - 3, 3, ".fd") == 0;
  return Fd ? Format::Ovmf : Format::Json;
}

}  // namespace

Outcome CmdExport(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out) {
  Parsed P;
  std::string E;
  if (!ParseOptions(Args, {{}, {"--as", "--template", "--size"}, {}}, &P, &E)) return Usage("export: " + E);
  if (P.Positional.size() != 1) return Usage("export: give the file to write (- for standard output, JSON only)");
  const std::string File = P.Positional[0];
  std::optional<Format> F = FormatNamed(P, File, &E);
  if (!F) return Usage("export: " + E);
  if (File == "-" && *F != Format::Json) return Usage("export: an OVMF varstore goes to a file");
  if (File != "-") {
    if (std::string Why = WhyNotWritable(File); !Why.empty()) return Fail("export: " + Why);
  }
  if (Outcome O = Ctx.NeedServices("export"); O.Code) return O;
  std::vector<ExchangeVar> Vars;
  if (Outcome O = ReadVariables(Ctx, "export", &Vars); O.Code) return O;
  // One order whatever the store's: by GUID, then name. A set that went out
  // and came in again (where PK is written last) comes out the same.
  std::sort(Vars.begin(), Vars.end(), [](const ExchangeVar& A, const ExchangeVar& B) {
    const int G = std::memcmp(&A.Guid, &B.Guid, sizeof(EFI_GUID));
    return G != 0 ? G < 0 : A.Name < B.Name;
  });
  std::vector<uint8_t> Bytes;
  if (*F == Format::Json) {
    const std::string J = ToJson(Vars);
    if (File == "-") {
      // The exchange format keeps every byte; a terminal is a person, not a pipe.
      if (Ctx.G.OutIsTerminal && !Ctx.G.ShowSecrets) {
        for (const ExchangeVar& V : Vars) {
          std::vector<SecretSpan> Spans = SecretSpans(V.Name, V.Guid, V.Data.data(), V.Data.size());
          if (!Spans.empty()) {
            return Usage("export: " + Ucs2ToUtf8(V.Name) + " holds setup passwords, which the export keeps; write them to a file "
                         "or a pipe, not a terminal (or give --show-secrets)");
          }
        }
      }
      Out << J;
      return {};
    }
    Bytes.assign(J.begin(), J.end());
  } else {
    OvmfStore Store;
    if (const std::string* T = P.Value("--template")) {
      // The VM's own file: everything but the variables stays as it was.
      bool TooLarge = false;
      if (!ReadBounded(*T, MAX_IMAGE_BYTES, &Bytes, &TooLarge, &E)) return Fail("export: --template " + E);
      if (std::string Why = FindOvmfStore(Bytes, &Store); !Why.empty()) return Fail("export: --template " + *T + ": " + Why);
    } else {
      uint64_t Size = 0x40000;
      if (const std::string* S = P.Value("--size")) {
        std::optional<uint64_t> N = ParseNumber(*S);
        if (!N || *N < 0x1000 || *N % 0x1000 != 0 || *N > MAX_IMAGE_BYTES) return Usage("export: --size " + *S + ": a multiple of 4 KiB");
        Size = *N;
      }
      Bytes = NewOvmfFile(Size, &Store);
    }
    if (!WriteOvmfVariables(&Bytes, Store, Vars)) return Fail("export: the variables do not fit the varstore's " + Hex(Store.StoreSize) + " bytes");
  }
  if (!SaveFile(File, Bytes, &E)) return Fail("export: " + E);
  if (Mode == OutMode::Json) {
    JsonWriter J;
    J.BeginObject().Field("command", "export").Field("file", File).Field("format", *F == Format::Json ? "json" : "ovmf");
    J.Field("variables", static_cast<uint64_t>(Vars.size())).EndObject();
    Out << J.Text() << "\n";
  } else {
    Out << (Mode == OutMode::Line ? "export: " : "exported ") << Vars.size() << " variable" << (Vars.size() == 1 ? "" : "s") << " to "
        << File << (*F == Format::Json ? " (JSON)" : " (OVMF varstore)") << "\n";
  }
  return {};
}

Outcome CmdImport(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out) {
  Parsed P;
  std::string E;
  if (!ParseOptions(Args, {{}, {"--as"}, {}}, &P, &E)) return Usage("import: " + E);
  if (P.Positional.size() != 1) return Usage("import: give the file to read");
  const std::string File = P.Positional[0];
  std::vector<uint8_t> Bytes;
  bool TooLarge = false;
  if (!ReadBounded(File, MAX_IMAGE_BYTES, &Bytes, &TooLarge, &E)) return Fail("import: " + E);
  std::optional<Format> F;
  if (P.Value("--as")) {
    F = FormatNamed(P, File, &E);
    if (!F) return Usage("import: " + E);
  } else {
    size_t I = 0;
    while (I < Bytes.size() && (Bytes[I] == ' ' || Bytes[I] == '\n' || Bytes[I] == '\r' || Bytes[I] == '\t')) ++I;
    F = I < Bytes.size() && (Bytes[I] == '{' || Bytes[I] == '[') ? Format::Json : Format::Ovmf;
  }
  std::vector<ExchangeVar> Vars;
  size_t Skipped = 0;
  if (*F == Format::Json) {
    // The parsed document costs a multiple of its text: text-sized input only.
    if (Bytes.size() > MAX_TEXT_BYTES) {
      return Fail("import: " + File + ": more than " + std::to_string(MAX_TEXT_BYTES) + " bytes, the largest JSON file the tool reads");
    }
    if (!FromJson(std::string_view(reinterpret_cast<const char*>(Bytes.data()), Bytes.size()), &Vars, &E)) {
      return Fail("import: " + File + ": " + E);
    }
  } else {
    OvmfStore Store;
    if (std::string Why = FindOvmfStore(Bytes, &Store); !Why.empty()) return Fail("import: " + File + ": not an OVMF varstore: " + Why);
    Vars = ReadOvmfVariables(Bytes, Store, &Skipped);
  }
  // The variables come in as the pre-memory phase hands them over: a
  // variable HOB the driver replays at its entry. A HOB's length is 16 bits,
  // so a large set goes in several boots, one HOB each.
  constexpr size_t HOB_ROOM = 0xFFF8 - 8 - sizeof(EFI_GUID);
  // Volatile variables last: each boot starts a new volatile store. PK after
  // everything: once it is enrolled, the other key variables need signatures.
  std::stable_partition(Vars.begin(), Vars.end(), [](const ExchangeVar& V) { return (V.Attributes & EFI_VARIABLE_NON_VOLATILE) != 0; });
  std::stable_partition(Vars.begin(), Vars.end(), [](const ExchangeVar& V) { return V.Name != u"PK" || !GuidEqual(V.Guid, gEfiGlobalVariableGuid); });
  // Time-based authenticated variables are written as such a write arrives:
  // behind an (unsigned) EFI_VARIABLE_AUTHENTICATION_2 carrying their time.
  std::vector<ExchangeVar> Written = Vars;
  for (ExchangeVar& V : Written) {
    if ((V.Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) == 0) continue;
    std::array<uint8_t, 16> T = V.Time.value_or(std::array<uint8_t, 16>{});
    for (size_t I = 7; I < 16; ++I) T[I] = 0;  // no nanoseconds, zone or daylight on a replacement
    std::vector<uint8_t> D(40, 0);
    std::memcpy(D.data(), T.data(), 16);
    const uint32_t Length = 24;
    const uint16_t Revision = 0x0200, Type = 0x0EF1;  // WIN_CERTIFICATE_UEFI_GUID, no certificate data
    std::memcpy(D.data() + 16, &Length, 4);
    std::memcpy(D.data() + 20, &Revision, 2);
    std::memcpy(D.data() + 22, &Type, 2);
    std::memcpy(D.data() + 24, &vs::gEfiCertPkcs7Guid, 16);
    D.insert(D.end(), V.Data.begin(), V.Data.end());
    V.Data = std::move(D);
  }
  std::vector<std::vector<ExchangeVar>> Chunks(1);
  std::vector<std::string> Refused;
  constexpr size_t STORE_HEADER = 28, AUTH_HEADER = 60;
  size_t Used = STORE_HEADER;
  std::vector<std::vector<size_t>> Which(1);  // indexes into Vars of each chunk's variables
  for (size_t K = 0; K < Written.size(); ++K) {
    const ExchangeVar& V = Written[K];
    const size_t Span = (AUTH_HEADER + (V.Name.size() + 1) * 2 + V.Data.size() + 3) & ~size_t{3};
    if (STORE_HEADER + Span > HOB_ROOM) {
      Refused.push_back(VarLabel(V.Name, V.Guid) + " (larger than a variable HOB carries)");
      continue;
    }
    if (Used + Span > HOB_ROOM) {
      Chunks.emplace_back();
      Which.emplace_back();
      Used = STORE_HEADER;
    }
    Chunks.back().push_back(V);
    Which.back().push_back(K);
    Used += Span;
  }
  // A first boot without it tells the driver's own repairs from the import.
  if (Outcome O = Ctx.Open(); O.Code) return O;
  for (const std::vector<ExchangeVar>& C : Chunks) {
    if (C.empty()) continue;
    Ctx.M->Config().ExtraHobs.push_back({vs::gAuthVariableHobGuid, VariableHobBytes(C)});
    Ctx.M->Reboot();
    Ctx.M->Config().ExtraHobs.pop_back();  // replayed once, not at every later reboot
  }
  if (Outcome O = Ctx.NeedServices("import"); O.Code) return O;
  for (const std::vector<size_t>& C : Which) {
    for (size_t K : C) {
      const ExchangeVar& V = Vars[K];
      uint32_t A = 0;
      std::vector<uint8_t> D;
      EFI_STATUS S = Ctx.Svc->Get(V.Name, V.Guid, &A, &D);
      if (EFI_ERROR(S) || D != V.Data || A != (V.Attributes & ~EFI_VARIABLE_APPEND_WRITE)) Refused.push_back(VarLabel(V.Name, V.Guid));
    }
  }
  const size_t Taken = Vars.size() - Refused.size();
  Ctx.PartialOutput = true;
  if (Mode == OutMode::Json) {
    JsonWriter J;
    J.BeginObject().Field("command", "import").Field("file", File).Field("format", *F == Format::Json ? "json" : "ovmf");
    J.Field("imported", static_cast<uint64_t>(Taken)).Field("skippedHeaders", static_cast<uint64_t>(Skipped)).Key("refused").BeginArray();
    for (const std::string& R : Refused) J.String(R);
    J.EndArray().EndObject();
    Out << J.Text() << "\n";
  } else {
    Out << (Mode == OutMode::Line ? "import: " : "imported ") << Taken << " of " << Vars.size() << " variables from " << File;
    if (Skipped) Out << "; " << Skipped << " deleted or incomplete headers skipped";
    Out << "\n";
  }
  if (!Refused.empty()) {
    std::string List;
    for (const std::string& R : Refused) List += (List.empty() ? "" : ", ") + R;
    return Fail("import: the driver did not take " + std::to_string(Refused.size()) + " variable" + (Refused.size() == 1 ? "" : "s") +
                ": " + List);
  }
  return {};
}

Outcome CmdDiff(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out) {
  Parsed P;
  std::string E;
  if (!ParseOptions(Args, {}, &P, &E)) return Usage("diff: " + E);
  if (P.Positional.size() != 2) return Usage("diff: give two images");
  if (Ctx.M) return Usage("diff: give it a run of its own");
  // Each image boots on its own machine; neither is saved.
  std::vector<ExchangeVar> Sides[2];
  for (int I = 0; I < 2; ++I) {
    Globals G = Ctx.G;
    G.Image = P.Positional[I];
    G.ImageGiven = true;
    Session S(G, Ctx.In, Out, Out);
    if (Outcome O = S.NeedServices("diff"); O.Code) return O;
    if (Outcome O = ReadVariables(S, "diff", &Sides[I]); O.Code) return O;
  }
  using Key = std::pair<std::u16string, std::string>;
  std::map<Key, const ExchangeVar*> Before, After;
  for (const ExchangeVar& V : Sides[0]) Before[{V.Name, FormatGuid(V.Guid)}] = &V;
  for (const ExchangeVar& V : Sides[1]) After[{V.Name, FormatGuid(V.Guid)}] = &V;
  struct Change {
    const ExchangeVar* Old;
    const ExchangeVar* New;
  };
  std::vector<Change> Added, Removed, Changed;
  size_t Same = 0;
  for (const auto& [K, V] : Before) {
    auto It = After.find(K);
    if (It == After.end()) Removed.push_back({V, nullptr});
    else if (V->Attributes != It->second->Attributes || V->Data != It->second->Data || V->Time != It->second->Time) Changed.push_back({V, It->second});
    else ++Same;
  }
  for (const auto& [K, V] : After) {
    if (!Before.count(K)) Added.push_back({nullptr, V});
  }
  if (Mode == OutMode::Json) {
    JsonWriter J;
    J.BeginObject().Field("command", "diff").Field("same", static_cast<uint64_t>(Same));
    // Password bytes as "**" unless --show-secrets.
    auto Data = [&](const ExchangeVar& V) {
      if (Ctx.G.ShowSecrets) return ToHex(V.Data);
      return MaskedHex(V.Data.data(), V.Data.size(), SecretMask(SecretSpans(V.Name, V.Guid, V.Data.data(), V.Data.size()), V.Data.size()));
    };
    auto List = [&](const char* Name, const std::vector<Change>& L) {
      J.Key(Name).BeginArray();
      for (const Change& C : L) {
        const ExchangeVar* V = C.New ? C.New : C.Old;
        J.BeginObject();
        VarJson(J, V->Name, V->Guid, V->Attributes, V->Data.size());
        if (C.Old && C.New) {
          J.Field("attributesBefore", C.Old->Attributes).Field("dataBefore", Data(*C.Old)).Field("data", Data(*C.New));
        } else {
          J.Field("data", Data(*V));
        }
        J.EndObject();
      }
      J.EndArray();
    };
    List("added", Added);
    List("removed", Removed);
    List("changed", Changed);
    J.EndObject();
    Out << J.Text() << "\n";
    return {};
  }
  if (Mode == OutMode::Line) {
    Out << "diff: " << Added.size() << " added, " << Removed.size() << " removed, " << Changed.size() << " changed, " << Same << " same\n";
    return {};
  }
  for (const Change& C : Removed) Out << "- " << VarLabel(C.Old->Name, C.Old->Guid) << "  " << FormatAttributes(C.Old->Attributes) << "  " << C.Old->Data.size() << " bytes\n";
  for (const Change& C : Added) Out << "+ " << VarLabel(C.New->Name, C.New->Guid) << "  " << FormatAttributes(C.New->Attributes) << "  " << C.New->Data.size() << " bytes\n";
  for (const Change& C : Changed) {
    Out << "~ " << VarLabel(C.New->Name, C.New->Guid) << ":";
    if (C.Old->Attributes != C.New->Attributes) Out << " attributes " << FormatAttributes(C.Old->Attributes) << " -> " << FormatAttributes(C.New->Attributes) << ";";
    if (C.Old->Data != C.New->Data) {
      size_t At = 0;
      while (At < C.Old->Data.size() && At < C.New->Data.size() && C.Old->Data[At] == C.New->Data[At]) ++At;
      Out << " data " << C.Old->Data.size() << " -> " << C.New->Data.size() << " bytes, first difference at " << Hex(At) << ";";
    }
    if (C.Old->Time != C.New->Time) Out << " time changed;";
    Out << "\n";
  }
  Out << Added.size() << " added, " << Removed.size() << " removed, " << Changed.size() << " changed, " << Same << " same\n";
  return {};
}

Outcome CmdCreate(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out) {
  Parsed P;
  std::string E;
  OptSpec Spec{{}, {"--area-size", "--areas", "--base-offset", "--flash-size"}, {}};
  if (!ParseOptions(Args, Spec, &P, &E)) return Usage("create: " + E);
  if (P.Positional.size() > 1) return Usage("create: give at most one image path");
  if (Ctx.M) return Usage("create: the image is already open in this run");
  if (!P.Positional.empty()) {
    Ctx.G.Image = P.Positional[0];
    Ctx.G.ImageGiven = true;
  }
  emu::MachineConfig Config;
  if (Outcome O = Ctx.LoadConfig(&Config); O.Code) return O;
  emu::FlashGeometry Geo = Config.Flash;
  struct Field {
    const char* Option;
    uint64_t* To;
  };
  uint64_t Areas = Geo.AreaCount;
  for (const Field& F : {Field{"--area-size", &Geo.AreaSize}, Field{"--areas", &Areas}, Field{"--base-offset", &Geo.BaseOffset},
                         Field{"--flash-size", &Geo.FlashSize}}) {
    const std::string* V = P.Value(F.Option);
    if (!V) continue;
    std::optional<uint64_t> N = ParseNumber(*V);
    if (!N) return Usage(std::string("create: ") + F.Option + " " + *V + ": not a number");
    *F.To = *N;
  }
  if (Areas != 1 && Areas != 2) return Usage("create: --areas takes 1 or 2");
  Geo.AreaCount = static_cast<uint32_t>(Areas);
  if (Geo.DeviceSize() > MAX_IMAGE_BYTES) return Usage("create: a flash of more than " + std::to_string(MAX_IMAGE_BYTES) + " bytes");
  if (std::string Why = Geo.Check(); !Why.empty()) return Usage("create: " + Why);
  if (std::string Why = WhyNotWritable(Ctx.G.Image); !Why.empty()) return Fail("create: " + Why);
  Ctx.NewGeometry = Geo;
  if (Outcome O = Ctx.Open(OpenMode::Create); O.Code) return O;
  const EFI_STATUS Entry = Ctx.M->LastBootStatus();
  if (EFI_ERROR(Entry)) return FailStatus("create: driver entry failed: " + StatusName(Entry), Entry);
  const emu::FlashGeometry& G = Ctx.M->Config().Flash;
  if (Mode == OutMode::Json) {
    JsonWriter J;
    J.BeginObject().Field("command", "create").Field("image", Ctx.G.Image).Field("flashSize", G.DeviceSize());
    J.Field("areas", G.AreaCount).Field("areaSize", G.AreaSize).Field("baseOffset", G.BaseOffset);
    if (Ctx.SingleArea()) J.Field("risk", ONE_AREA_RISK);
    J.EndObject();
    Out << J.Text() << "\n";
  } else {
    Out << (Mode == OutMode::Line ? "create: " : "created ") << Ctx.G.Image << ": flash " << Hex(G.DeviceSize()) << " bytes, "
        << G.AreaCount << " area" << (G.AreaCount == 1 ? "" : "s") << " of " << Hex(G.AreaSize) << " at " << Hex(G.BaseOffset) << "\n";
  }
  return {};
}

Outcome CmdRepair(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out) {
  if (!Args.empty()) return Usage("repair: takes no arguments");
  if (Ctx.M) return Usage("repair: give it a run of its own (the driver repairs at boot)");
  if (Outcome O = Ctx.Open(OpenMode::Repair); O.Code) return O;
  const EFI_STATUS Entry = Ctx.M->LastBootStatus();
  const std::string Changes = Ctx.TakeBootChanges();
  if (Mode == OutMode::Json) {
    JsonWriter J;
    J.BeginObject().Field("command", "repair").Field("entryStatus", StatusName(Entry)).Field("repaired", !Changes.empty());
    J.Field("changes", Changes).EndObject();
    Out << J.Text() << "\n";
  } else {
    Out << (Mode == OutMode::Line ? "repair: " : "") << (Changes.empty() ? "nothing to repair" : "repaired: " + Changes) << "\n";
  }
  if (EFI_ERROR(Entry)) return FailStatus("repair: driver entry failed: " + StatusName(Entry), Entry);
  return {};
}

}  // namespace vstool
