#include "tools/lib/Session.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <set>
#include <sstream>

#include "emu/PlatformDescription.h"
#include "tools/lib/Commands.h"
#include "tools/lib/ImageFile.h"
#include "tools/lib/SetupDecode.h"
#include "uefi/PiSmm.h"

namespace vstool {

Outcome Session::LoadConfig(emu::MachineConfig* Config) {
  if (!G.PlatformFile.empty()) {
    std::string Error;
    if (!emu::LoadPlatformDescription(G.PlatformFile, Config, &Error)) return Fail("platform: " + Error, EXIT_USAGE);
  }
  if (!G.DriverImage.empty()) Config->DriverImage = G.DriverImage;
  return {};
}

namespace {

// {FFF12B8D-7696-4C8B-A985-2747075B4F50}: the PI file system GUID of a
// volume that holds a variable store directly (the OVMF-style layout).
constexpr EFI_GUID kSystemNvDataFvGuid = {0xFFF12B8D, 0x7696, 0x4C8B, {0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50}};

std::string AreaList(const std::vector<DumpArea>& Areas) {
  std::string R;
  for (size_t I = 0; I < Areas.size(); ++I) R += (I ? " or " : "") + Hex(Areas[I].Offset);
  return R;
}

// Why the driver would not take Bytes as a store ("" when it would): no
// area it selects. Repair also takes areas with a store header whose state
// is not valid (an interrupted header write).
std::string NotAStore(const std::vector<uint8_t>& Bytes, const std::vector<DumpArea>& Areas, OpenMode How) {
  if (!Bytes.empty() && std::all_of(Bytes.begin(), Bytes.end(), [&](uint8_t B) { return B == Bytes[0]; })) {
    return "all " + std::to_string(Bytes.size()) + " bytes are " + Hex(Bytes[0], 2) +
           (Bytes[0] == 0xFF ? " (an erased flash)" : "") + ", no store";
  }
  StoreDumpResult R = AnalyseFlash(Bytes, Areas, false);
  for (const DumpStore& S : R.Stores) {
    if (S.Selected) return "";
  }
  bool AnyHeader = false;
  std::string States;
  for (const DumpStore& S : R.Stores) {
    if (!S.HeaderValid) continue;
    const uint8_t* P = Bytes.data() + S.Base;
    EFI_GUID Fs;
    std::memcpy(&Fs, P + 0x10, sizeof Fs);
    if (GuidEqual(Fs, kSystemNvDataFvGuid)) {
      return S.Label + " is a firmware volume holding a variable store of the OVMF layout, not an NVAR store "
             "('varstore import FILE' converts it)";
    }
    AnyHeader = true;
    States += (States.empty() ? "" : ", ") + S.Label + " state byte " + Hex(S.StateByte, 2);
  }
  if (AnyHeader) {
    if (How == OpenMode::Repair) return "";
    return "no store area in a valid state (" + States + "); 'varstore repair' lets the driver restore it";
  }
  return "no store area header at " + AreaList(Areas) + ", not a store image";
}

// What the boot changed, area by area: state bytes and how many bytes.
std::string DescribeChanges(const std::vector<uint8_t>& Before, const std::vector<uint8_t>& After,
                            const std::vector<DumpArea>& Areas) {
  if (Before.size() != After.size()) return "the image was laid out anew";
  StoreDumpResult B = AnalyseFlash(Before, Areas, false), A = AnalyseFlash(After, Areas, false);
  std::string R;
  for (size_t I = 0; I < Areas.size() && I < B.Stores.size() && I < A.Stores.size(); ++I) {
    const DumpArea& Ar = Areas[I];
    if (Ar.Offset > Before.size() || Ar.Size > Before.size() - Ar.Offset) continue;
    size_t Diff = 0;
    for (uint64_t K = Ar.Offset; K < Ar.Offset + Ar.Size; ++K) Diff += Before[K] != After[K];
    if (Diff == 0) continue;
    const DumpStore& Sb = B.Stores[I];
    const DumpStore& Sa = A.Stores[I];
    std::string What;
    if (!Sb.HeaderValid && Sa.HeaderValid) What = "formatted";
    else if (Sb.StateByte != Sa.StateByte) What = "state " + DescribeState(Sb.StateByte, Sb.HeaderValid) + " -> " + DescribeState(Sa.StateByte, Sa.HeaderValid);
    else if (Sb.Count(RecordState::Incomplete) > Sa.Count(RecordState::Incomplete)) What = "incomplete records cleared";
    else What = "records rewritten";
    R += (R.empty() ? "" : "; ") + Sb.Label + " " + What + " (" + std::to_string(Diff) + " bytes)";
  }
  return R.empty() ? "bytes outside the store areas changed" : R;
}

}  // namespace

Outcome Session::Open(OpenMode How) {
  if (M) return {};
  emu::MachineConfig Config;
  if (Outcome O = LoadConfig(&Config); O.Code) return O;
  if (NewGeometry) Config.Flash = *NewGeometry;
  std::vector<uint8_t> Bytes;
  const PathKind Kind = KindOf(G.Image);
  if (Kind == PathKind::Folder) return Fail(G.Image + ": is a folder, not an image file");
  if (Kind == PathKind::Other) return Fail(G.Image + ": not a regular file");
  bool Exists = Kind == PathKind::Regular;
  if (How == OpenMode::Create && Exists && !G.Format) {
    return Fail(G.Image + ": exists; --format replaces it with a new empty store");
  }
  if (!Exists && How != OpenMode::Create && G.ImageGiven) {
    return Fail(G.Image + ": no such image (varstore --image " + G.Image + " create makes one)");
  }
  if (Exists && How == OpenMode::Create) Exists = false;  // --format: laid out anew
  if (Exists) {
    const uint64_t Limit = G.PlatformFile.empty() ? MAX_IMAGE_BYTES : Config.Flash.DeviceSize();
    bool TooLarge = false;
    std::string Error;
    if (!ReadBounded(G.Image, Limit, &Bytes, &TooLarge, &Error)) {
      if (TooLarge) {
        return Fail(G.Image + ": larger than " + std::to_string(Limit) + " bytes, " +
                    (G.PlatformFile.empty() ? "the largest flash image the tool reads" : "the platform's flash"));
      }
      return Fail(Error);
    }
    if (Bytes.size() != Config.Flash.DeviceSize()) {
      std::optional<emu::FlashGeometry> Inferred = G.PlatformFile.empty() ? InferGeometry(Bytes) : std::nullopt;
      if (!Inferred && !G.Format) {
        std::string Why = NotAStore(Bytes, {{0, Bytes.size()}}, How);
        return Fail(G.Image + ": " + std::to_string(Bytes.size()) + " bytes, the platform's flash has " +
                    std::to_string(Config.Flash.DeviceSize()) + (Why.empty() ? "" : "; " + Why));
      }
      if (Inferred) Config.Flash = *Inferred;
    }
    if (Bytes.size() % emu::EmuFlash::kBlockSize != 0 && !G.Format) {
      return Fail(G.Image + ": size " + std::to_string(Bytes.size()) + " is not a whole number of 4 KiB blocks");
    }
    std::vector<DumpArea> Areas;
    for (uint32_t I = 0; I < Config.Flash.AreaCount; ++I) Areas.push_back({Config.Flash.AreaOffset(I), Config.Flash.AreaSize});
    if (std::string Why = NotAStore(Bytes, Areas, How); !Why.empty()) {
      if (!G.Format) return Fail(G.Image + ": " + Why + "; --format makes it an empty store");
      Exists = false;  // laid out anew with the platform's geometry
      Config.Flash = emu::MachineConfig{}.Flash;
      if (!G.PlatformFile.empty()) {
        emu::MachineConfig Again;
        LoadConfig(&Again);
        Config.Flash = Again.Flash;
      }
    }
  }
  M = std::make_unique<emu::Machine>(Config);
  if (!M->Valid()) {
    std::string E = M->Error();
    M.reset();
    return Fail("platform: " + E, EXIT_USAGE);
  }
  if (Exists) {
    if (!M->Flash().RestoreSnapshot(Bytes)) {
      M.reset();
      return Fail(G.Image + ": does not fit the flash device");
    }
    Loaded = std::move(Bytes);
  } else {
    Created = true;
  }
  if (G.Via == "comm") {
    Svc = MakeCommServices(*M);
  } else {
    Svc = MakeSmmServices(*M);
  }
  M->Boot();
  if (Exists) {
    std::vector<uint8_t> Now = M->Flash().Snapshot();
    if (Now != Loaded) BootChanges_ = DescribeChanges(Loaded, Now, MachineAreas());
  }
  return {};
}

Outcome Session::Save() {
  if (!M) return {};
  const bool ToOutput = !G.Output.empty();
  // A read-only run (no writing command ran) leaves the file as it was,
  // whatever the driver changed at boot.
  if (!Writing_ && !Created) {
    if (!BootChanges_.empty()) {
      Notes.push_back("note: the driver changed the image at boot (" + BootChanges_ +
                      "); not saved, as this command only reads ('varstore repair' saves it)");
    }
    return {};
  }
  if (ToOutput && !Writing_) return {};  // --output belongs to a writing command
  std::vector<uint8_t> Now = M->Flash().Snapshot();
  if (!ToOutput && !Created && Now == Loaded) return {};
  const std::string& Target = ToOutput ? G.Output : G.Image;
  std::string Error;
  if (!SaveFile(Target, Now, &Error)) return Fail("save: " + Error);
  if (!ToOutput) Loaded = std::move(Now);
  Created = false;
  return {};
}

bool Session::SingleArea() const {
  if (!M) return false;
  const emu::MachineConfig& C = M->Config();
  if (!C.HobList || !C.FlashAreaHob) return false;  // memory only: nothing is erased
  const emu::FlashAreaHob H = M->AreaHob();
  constexpr uint32_t MEMORY_ONLY = 0x08;
  return H.MainAreaAddress != 0 && H.AreaSize != 0 && H.BackupAreaAddress == 0 && (H.StoreSetFlags & MEMORY_ONLY) == 0;
}

Outcome Session::NeedServices(const std::string& Command) {
  if (Outcome O = Open(); O.Code) return O;
  if (!M->ImageError().empty()) return Fail(Command + ": driver image: " + M->ImageError());
  if (EFI_ERROR(M->LastBootStatus())) return FailStatus(Command + ": driver entry failed: " + StatusName(M->LastBootStatus()), M->LastBootStatus());
  if (M->SmmVariable() == nullptr) return Fail(Command + ": the SMM variable protocol is not installed");
  return {};
}

std::vector<DumpArea> Session::MachineAreas() {
  std::vector<DumpArea> Areas;
  // The areas as the flash-area HOB names them (main first), when it names
  // areas inside the device; else as the geometry lays them out.
  const emu::MachineConfig& C = M->Config();
  const emu::FlashAreaHob H = M->AreaHob();
  const uint64_t Base = M->Flash().Base(), Size = M->Flash().Size();
  auto Inside = [&](uint64_t A) { return A >= Base && H.AreaSize <= Size && A - Base <= Size - H.AreaSize; };
  if (C.HobList && C.FlashAreaHob && H.AreaSize != 0 && Inside(H.MainAreaAddress)) {
    Areas.push_back({H.MainAreaAddress - Base, H.AreaSize});
    if (H.BackupAreaAddress != 0 && Inside(H.BackupAreaAddress)) Areas.push_back({H.BackupAreaAddress - Base, H.AreaSize});
    return Areas;
  }
  const emu::FlashGeometry& Geo = M->Config().Flash;
  for (uint32_t I = 0; I < Geo.AreaCount; ++I) Areas.push_back({Geo.AreaOffset(I), Geo.AreaSize});
  return Areas;
}

Outcome Session::Enumerate(const std::string& Command, std::vector<VarInfo>* Vars, bool WithData) {
  std::u16string Name;
  EFI_GUID Guid{};
  std::set<std::pair<std::u16string, std::string>> Seen;
  for (;;) {
    EFI_STATUS S = Svc->GetNext(&Name, &Guid);
    if (S == EFI_NOT_FOUND) break;
    if (EFI_ERROR(S)) return FailStatus(Command + ": GetNextVariableName: " + StatusName(S), S);
    // A walk that comes back to a name it gave is a driver fault; stop there.
    if (!Seen.insert({Name, FormatGuid(Guid)}).second) return Fail(Command + ": GetNextVariableName repeats " + Ucs2ToUtf8(Name));
    VarInfo V;
    V.Name = Name;
    V.Guid = Guid;
    if (WithData) {
      std::vector<uint8_t> Data;
      if (!EFI_ERROR(Svc->Get(Name, Guid, &V.Attributes, &Data))) V.Size = Data.size();
    }
    Vars->push_back(V);
  }
  return {};
}

Outcome Session::ResolveGuid(const std::string& Command, const std::u16string& Name, const Parsed& P, bool ForWrite, EFI_GUID* Guid,
                          bool* Exists) {
  const std::string N8 = Ucs2ToUtf8(Name);
  *Exists = false;
  if (const std::string* Text = P.Value("--guid")) {
    std::optional<EFI_GUID> Parsed = ParseGuid(*Text);
    if (!Parsed) return Usage(Command + ": " + *Text + ": not a GUID or a known GUID name (see varstore guids)");
    *Guid = *Parsed;
    uint32_t A;
    std::vector<uint8_t> D;
    *Exists = !EFI_ERROR(Svc->Get(Name, *Guid, &A, &D));
    return {};
  }
  std::vector<VarInfo> Vars;
  if (Outcome O = Enumerate(Command, &Vars, false); O.Code) return O;
  std::vector<EFI_GUID> Matches;
  for (const VarInfo& V : Vars) {
    if (V.Name == Name) Matches.push_back(V.Guid);
  }
  if (Matches.size() > 1) {
    std::string List;
    for (const EFI_GUID& Match : Matches) List += (List.empty() ? "" : ", ") + GuidLabel(Match);
    return Usage(Command + ": " + N8 + ": several variables of this name (" + List + "); give --guid");
  }
  if (Matches.size() == 1) {
    *Guid = Matches[0];
    *Exists = true;
    return {};
  }
  // Not there: the GUID the setup map fixes for the name, else EFI global.
  if (std::optional<uint8_t> T = setupdecode::TableTypeForName(Name)) {
    const setupdecode::SetupVariable* V = setupdecode::VariableForType(*T);
    if (V && V->Guid) {
      *Guid = *V->Guid;
      return {};
    }
  }
  if (!ForWrite) return FailStatus(Command + ": " + N8 + ": " + StatusName(EFI_NOT_FOUND), EFI_NOT_FOUND);
  *Guid = gEfiGlobalVariableGuid;
  return {};
}

Outcome TakeVariableName(const std::string& Command, Parsed* P, std::u16string* Name, std::string* Name8) {
  std::string Text = P->Positional[0];
  if (std::optional<GuidName> GN = SplitGuidName(Text)) {
    if (const std::string* Given = P->Value("--guid")) {
      std::optional<EFI_GUID> G = ParseGuid(*Given);
      if (G && !GuidEqual(*G, GN->Guid)) {
        return Usage(Command + ": " + Text + " names GUID " + FormatGuid(GN->Guid) + ", --guid " + *Given + " another");
      }
    }
    P->Values["--guid"] = FormatGuid(GN->Guid);
    Text = GN->Name;
  }
  std::optional<std::u16string> N = Utf8ToUcs2(Text);
  if (!N || N->empty()) return Usage(Command + ": " + Text + ": not a variable name (UTF-8 text of characters up to U+FFFF)");
  *Name = *N;
  *Name8 = Text;
  return {};
}

void VarJson(JsonWriter& J, const std::u16string& Name, const EFI_GUID& Guid, uint32_t Attributes, uint64_t Size) {
  J.Field("name", Ucs2ToUtf8(Name)).Field("guid", FormatGuid(Guid)).Field("guidName", GuidLabel(Guid));
  J.Field("attributes", Attributes).Field("attributeNames", FormatAttributes(Attributes)).Field("size", Size);
}

std::string Pad(std::string S, size_t W) {
  if (S.size() < W) S.append(W - S.size(), ' ');
  return S;
}

void EmitSimple(OutMode Mode, std::ostream& Out, const std::string& Command, const std::string& Text, JsonWriter* Extra) {
  if (Mode == OutMode::Json) {
    if (Extra) {
      Out << Extra->Text() << "\n";
    } else {
      JsonWriter J;
      J.BeginObject().Field("command", Command).Field("result", Text).EndObject();
      Out << J.Text() << "\n";
    }
  } else {
    Out << Command << ": " << Text << "\n";
  }
}

void PrintUsage(std::ostream& Out) {
  Out << "usage: varstore [--image PATH] [--output FILE] [--format] [--platform FILE] [--driver-image FILE]\n"
         "                [--via smm|comm] [--json] [--show-secrets] [COMMAND [ARGS]]\n"
         "\n"
         "Boots the emulated platform once on the flash image (default ./varstore.img, created on\n"
         "first use) and answers COMMAND through the driver's own interfaces. Without a command it\n"
         "prints the store and its variables. Only commands that write save the image; a file that\n"
         "holds no store is refused.\n"
         "\n"
         "  --image PATH     flash image file (must exist: varstore create PATH makes one)\n"
         "  --output FILE    a writing command saves into FILE and leaves the image as it was\n"
         "  --format         make a file that holds no store an empty store\n"
  "  --platform FILE  platform description (JSON, see docs/platform.md)\n"
         "  --driver-image FILE  boot VarStoreSmm from this PE32+ image or firmware file\n"
         "  --via smm|comm   variable requests through the SMM variable protocol (default) or\n"
         "                   the communication buffer SMI handler\n"
         "  --json           output for programs\n"
         "  --show-secrets   show the setup password fields of ZULVEMSetup as stored (a scramble\n"
         "                   anyone can undo); without it get, dump --data, diff and smi print them\n"
         "                   as ** (files the tool writes always keep every byte)\n"
         "  --version        the tool's version\n"
         "\n"
         "commands:\n";
  for (const Command& C : Commands()) {
    if (C.Synopsis) Out << "  " << C.Synopsis << "\n";
  }
  Out << "\nvarstore COMMAND --help describes one command. Exit status: 0 success, 1 failure, 2 usage.\n";
}

Outcome Session::Run(const std::string& Command, const std::vector<std::string>& Args, OutMode Mode, std::ostream& Out) {
  const vstool::Command* C = FindCommand(Command);
  for (const std::string& A : Args) {
    if (A == "--help" || A == "-h") {
      if (!C || !C->Synopsis) break;
      Out << "usage: varstore " << C->Synopsis << "\n\n" << C->Text << "\n";
      return {};
    }
  }
  if (!C) return Usage(Command + ": no such command (varstore --help lists them)");
  if (C->Writes && C->Handler != &CmdCreate) {  // create checks the path it is given
    if (Outcome O = MarkWriting(Command); O.Code) return O;
  }
  return C->Handler(*this, Args, Mode, Out);
}

Outcome Session::MarkWriting(const std::string& Command) {
  if (Writing_) return {};
  // Refused before anything runs: the result could not be kept.
  const std::string& Target = G.Output.empty() ? G.Image : G.Output;
  if (KindOf(Target) != PathKind::Missing || !G.Output.empty()) {
    if (std::string Why = WhyNotWritable(Target); !Why.empty()) return Fail(Command + ": " + Why);
  }
  Writing_ = true;
  return {};
}

Outcome CmdHelp(Session&, const ArgList& Args, OutMode, std::ostream& Out) {
  if (Args.empty()) {
    PrintUsage(Out);
    return {};
  }
  const Command* C = FindCommand(Args[0]);
  if (!C || !C->Synopsis) return Usage("help: " + Args[0] + ": no such command");
  Out << "usage: varstore " << C->Synopsis << "\n\n" << C->Text << "\n";
  return {};
}

void Session::Report(const std::string& Command, const Outcome& O, OutMode Mode) {
  if (Mode == OutMode::Json) {
    // Programs read standard output: the failure as one object there too.
    JsonWriter J;
    J.BeginObject().Field("command", Command.empty() ? "status" : Command).Field("error", O.Error);
    J.Key("status");
    if (O.Status) J.String(StatusName(*O.Status));
    else J.Null();
    J.Field("exitCode", O.Code).EndObject();
    Out_ << J.Text() << "\n";
  }
  Err_ << Printable("varstore: " + O.Error) << "\n";
}

int Session::Main(const std::string& Command, const std::vector<std::string>& Args) {
  const OutMode Mode = G.Json ? OutMode::Json : OutMode::Human;
  std::ostringstream Buf;
  Outcome O = Command.empty() ? CmdOverview(*this, Mode, Buf) : Run(Command, Args, Mode, Buf);
  if (O.Code == EXIT_OK && !G.Output.empty() && !Writing_) {
    O = Usage((Command.empty() ? std::string("status") : Command) + ": only reads; --output is for commands that write");
  }
  // The overview and a script show what they have even when a part failed.
  if (O.Code == EXIT_OK || Command.empty() || Command == "script" || PartialOutput) {
    // Data bytes go out as they are only where the user asked for them.
    Out_ << (RawOutput ? Buf.str() : Printable(Buf.str()));
  }
  const bool Wrote = Writing_ || Created;
  Outcome Saved = Save();
  // Said once per run that wrote through the driver (or made the image).
  if (Wrote && SingleArea()) Notes.push_back(std::string("warning: ") + ONE_AREA_RISK);
  for (const std::string& N : Notes) Err_ << Printable("varstore: " + N) << "\n";
  // A script reported its failed lines itself; its summary is for people.
  if (O.Code) {
    if (Command == "script" && Mode == OutMode::Json) Err_ << Printable("varstore: " + O.Error) << "\n";
    else Report(Command, O, Mode);
  } else if (Saved.Code) {
    Report(Command, Saved, Mode);
  }
  Out_.flush();
  return O.Code ? O.Code : Saved.Code;
}

int RunVarstore(const std::vector<std::string>& Args, std::istream& In, std::ostream& Out, std::ostream& Err, bool OutIsTerminal) {
  Globals G;
  G.OutIsTerminal = OutIsTerminal;
  const bool Json = std::find(Args.begin(), Args.end(), "--json") != Args.end();
  auto UsageError = [&](const std::string& Message) {
    if (Json) {
      JsonWriter J;
      J.BeginObject().Field("command", "").Field("error", Message).Key("status").Null().Field("exitCode", EXIT_USAGE).EndObject();
      Out << J.Text() << "\n";
    }
    Err << Printable("varstore: " + Message) << "\n";
    return EXIT_USAGE;
  };
  size_t I = 0;
  for (; I < Args.size(); ++I) {
    std::string A = Args[I];
    std::string Value;
    bool HasValue = false;
    if (A.rfind("--", 0) == 0 && A.find('=') != std::string::npos) {
      Value = A.substr(A.find('=') + 1);
      A = A.substr(0, A.find('='));
      HasValue = true;
    }
    auto Take = [&](std::string* To) {
      if (HasValue) {
        *To = Value;
        return true;
      }
      if (I + 1 >= Args.size()) return false;
      *To = Args[++I];
      return true;
    };
    if (A == "--image") {
      if (!Take(&G.Image) || G.Image.empty()) return UsageError("--image needs a path");
      G.ImageGiven = true;
    } else if (A == "--output" || A == "-o") {
      if (!Take(&G.Output) || G.Output.empty()) return UsageError("--output needs a path");
    } else if (A == "--platform") {
      if (!Take(&G.PlatformFile) || G.PlatformFile.empty()) return UsageError("--platform needs a file");
    } else if (A == "--driver-image") {
      if (!Take(&G.DriverImage) || G.DriverImage.empty()) return UsageError("--driver-image needs a file");
    } else if (A == "--via") {
      if (!Take(&G.Via) || (G.Via != "smm" && G.Via != "comm")) return UsageError("--via takes smm or comm");
    } else if (A == "--json") {
      G.Json = true;
    } else if (A == "--show-secrets") {
      G.ShowSecrets = true;
    } else if (A == "--format") {
      G.Format = true;
    } else if (A == "--version") {
      if (Json) {
        JsonWriter J;
        J.BeginObject().Field("command", "version").Field("version", TOOL_VERSION).EndObject();
        Out << J.Text() << "\n";
      } else {
        Out << "varstore " << TOOL_VERSION << "\n";
      }
      return EXIT_OK;
    } else if (A == "--help" || A == "-h") {
      PrintUsage(Out);
      return EXIT_OK;
    } else if (!A.empty() && A[0] == '-') {
      return UsageError("unknown option " + A + " (varstore --help)");
    } else {
      break;
    }
  }
  std::string Command = I < Args.size() ? Args[I++] : "";
  std::vector<std::string> Rest;
  for (; I < Args.size(); ++I) {
    // --json, --format, --show-secrets and --output are accepted after the command too.
    if (Args[I] == "--json") {
      G.Json = true;
      continue;
    }
    if (Args[I] == "--format") {
      G.Format = true;
      continue;
    }
    if (Args[I] == "--show-secrets") {
      G.ShowSecrets = true;
      continue;
    }
    if ((Args[I] == "--output" || Args[I] == "-o") && I + 1 < Args.size()) {
      G.Output = Args[++I];
      continue;
    }
    if (Args[I].rfind("--output=", 0) == 0) {
      G.Output = Args[I].substr(9);
      continue;
    }
    Rest.push_back(Args[I]);
  }
  if (!G.Output.empty() && KindOf(G.Output) == PathKind::Folder) return UsageError("--output " + G.Output + ": is a folder");
  Session T(G, In, Out, Err);
  return T.Main(Command, Rest);
}

int RunVarstore(const std::vector<std::string>& Args, std::ostream& Out, std::ostream& Err) {
  return RunVarstore(Args, std::cin, Out, Err, false);
}

}  // namespace vstool
