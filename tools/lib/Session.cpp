#include "tools/lib/Session.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <set>
#include <sstream>

#include "emu/PlatformDescription.h"
#include "tools/lib/Commands.h"
#include "tools/lib/ImageFile.h"
#include "tools/lib/SetupDecode.h"

namespace vstool {

Outcome Session::LoadConfig(emu::MachineConfig* Config) {
  if (G.PlatformFile.empty()) return {};
  std::string Error;
  if (!emu::LoadPlatformDescription(G.PlatformFile, Config, &Error)) return Fail("platform: " + Error, EXIT_USAGE);
  return {};
}

Outcome Session::Open() {
  if (M) return {};
  emu::MachineConfig Config;
  if (Outcome O = LoadConfig(&Config); O.Code) return O;
  std::vector<uint8_t> Bytes;
  const bool Exists = FileExists(G.Image);
  if (Exists) {
    if (!ReadFile(G.Image, &Bytes)) return Fail(G.Image + ": cannot read: " + std::strerror(errno));
    if (Bytes.size() != Config.Flash.DeviceSize()) {
      std::optional<emu::FlashGeometry> Inferred = G.PlatformFile.empty() ? InferGeometry(Bytes) : std::nullopt;
      if (!Inferred) {
        return Fail(G.Image + ": " + std::to_string(Bytes.size()) + " bytes, the platform's flash has " +
                    std::to_string(Config.Flash.DeviceSize()));
      }
      Config.Flash = *Inferred;
    }
    if (Bytes.size() % emu::EmuFlash::kBlockSize != 0) {
      return Fail(G.Image + ": size " + std::to_string(Bytes.size()) + " is not a whole number of 4 KiB blocks");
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
  return {};
}

Outcome Session::Save() {
  if (!M) return {};
  std::vector<uint8_t> Now = M->Flash().Snapshot();
  if (!Created && Now == Loaded) return {};
  std::string Error;
  if (!WriteFileAtomic(G.Image, Now, &Error)) return Fail("save: " + Error);
  Loaded = std::move(Now);
  Created = false;
  return {};
}

Outcome Session::NeedServices(const std::string& Command) {
  if (Outcome O = Open(); O.Code) return O;
  if (EFI_ERROR(M->LastBootStatus())) return Fail(Command + ": driver entry failed: " + StatusName(M->LastBootStatus()));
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
    if (EFI_ERROR(S)) return Fail(Command + ": GetNextVariableName: " + StatusName(S));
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
  if (!ForWrite) return Fail(Command + ": " + N8 + ": " + StatusName(EFI_NOT_FOUND));
  *Guid = gEfiGlobalVariableGuid;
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
  Out << "usage: varstore [--image PATH] [--platform FILE] [--via smm|comm] [--json] [COMMAND [ARGS]]\n"
         "\n"
         "Boots the emulated platform once on the flash image (default ./varstore.img, created on\n"
         "first use) and answers COMMAND through the driver's own interfaces. Without a command it\n"
         "prints the store and its variables.\n"
         "\n"
         "  --image PATH     flash image file\n"
         "  --platform FILE  platform description (JSON, see docs/platform.md)\n"
         "  --via smm|comm   variable requests through the SMM variable protocol (default) or\n"
         "                   the communication buffer SMI handler\n"
         "  --json           output for programs\n"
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
  return C->Handler(*this, Args, Mode, Out);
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

int Session::Main(const std::string& Command, const std::vector<std::string>& Args) {
  const OutMode Mode = G.Json ? OutMode::Json : OutMode::Human;
  std::ostringstream Buf;
  Outcome O = Command.empty() ? CmdOverview(*this, Mode, Buf) : Run(Command, Args, Mode, Buf);
  // The overview and a script show what they have even when a part failed.
  if (O.Code == EXIT_OK || Command.empty() || Command == "script") Out_ << Buf.str();
  Out_.flush();
  Outcome Saved = Save();
  if (O.Code) {
    Err_ << "varstore: " << O.Error << "\n";
    return O.Code;
  }
  if (Saved.Code) {
    Err_ << "varstore: " << Saved.Error << "\n";
    return Saved.Code;
  }
  return EXIT_OK;
}

int RunVarstore(const std::vector<std::string>& Args, std::istream& In, std::ostream& Out, std::ostream& Err) {
  Globals G;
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
      if (!Take(&G.Image) || G.Image.empty()) {
        Err << "varstore: --image needs a path\n";
        return EXIT_USAGE;
      }
    } else if (A == "--platform") {
      if (!Take(&G.PlatformFile) || G.PlatformFile.empty()) {
        Err << "varstore: --platform needs a file\n";
        return EXIT_USAGE;
      }
    } else if (A == "--via") {
      if (!Take(&G.Via) || (G.Via != "smm" && G.Via != "comm")) {
        Err << "varstore: --via takes smm or comm\n";
        return EXIT_USAGE;
      }
    } else if (A == "--json") {
      G.Json = true;
    } else if (A == "--help" || A == "-h") {
      PrintUsage(Out);
      return EXIT_OK;
    } else if (!A.empty() && A[0] == '-') {
      Err << "varstore: unknown option " << A << " (varstore --help)\n";
      return EXIT_USAGE;
    } else {
      break;
    }
  }
  std::string Command = I < Args.size() ? Args[I++] : "";
  std::vector<std::string> Rest;
  for (; I < Args.size(); ++I) {
    // --json is accepted after the command too.
    if (Args[I] == "--json") {
      G.Json = true;
      continue;
    }
    Rest.push_back(Args[I]);
  }
  Session T(G, In, Out, Err);
  return T.Main(Command, Rest);
}

int RunVarstore(const std::vector<std::string>& Args, std::ostream& Out, std::ostream& Err) {
  return RunVarstore(Args, std::cin, Out, Err);
}

}  // namespace vstool
