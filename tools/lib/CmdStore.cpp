// Commands on the store image and the tables the tool knows: dump, fields, guids.
#include <cstring>

#include "tools/lib/Commands.h"
#include "tools/lib/ImageFile.h"
#include "tools/lib/SetupDecode.h"

namespace vstool {

Outcome CmdDump(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out) {
  Parsed P;
  std::string E;
  if (!ParseOptions(Args, {{"--data", "--no-nested", "--no-boot"}, {}, {}}, &P, &E)) return Usage("dump: " + E);
  if (!P.Positional.empty()) return Usage("dump: unexpected argument " + P.Positional[0]);
  std::vector<uint8_t> Flash;
  std::vector<DumpArea> Areas;
  if (P.Has("--no-boot") && !Ctx.M) {
    if (Ctx.InScript) return Usage("dump: --no-boot is for a run of its own");
    emu::MachineConfig Config;
    if (Outcome O = Ctx.LoadConfig(&Config); O.Code) return O;
    bool TooLarge = false;
    std::string Error;
    if (KindOf(Ctx.G.Image) == PathKind::Missing) return Fail("dump: " + Ctx.G.Image + ": no such image");
    if (!ReadBounded(Ctx.G.Image, MAX_IMAGE_BYTES, &Flash, &TooLarge, &Error)) {
      return Fail("dump: " + Error + (TooLarge ? ", the largest flash image the tool reads" : ""));
    }
    emu::FlashGeometry Geo = Config.Flash;
    if (Flash.size() != Geo.DeviceSize() && Ctx.G.PlatformFile.empty()) {
      std::optional<emu::FlashGeometry> Inferred = InferGeometry(Flash);
      if (!Inferred) return Fail("dump: " + Ctx.G.Image + ": no store areas found");
      Geo = *Inferred;
    }
    for (uint32_t I = 0; I < Geo.AreaCount; ++I) Areas.push_back({Geo.AreaOffset(I), Geo.AreaSize});
  } else {
    if (Outcome O = Ctx.Open(); O.Code) return O;
    Flash = Ctx.M->Flash().Snapshot();
    Areas = Ctx.MachineAreas();
  }
  StoreDumpResult R = AnalyseFlash(Flash, Areas, !P.Has("--no-nested"));
  if (Mode == OutMode::Json) {
    std::string J = DumpJson(R);
    J.insert(1, "\"command\":\"dump\",");
    Out << J << "\n";
  } else if (Mode == OutMode::Line) {
    Out << "dump: " << DumpSummary(R) << "\n";
  } else {
    if (Areas.size() == 1 && (Ctx.M ? Ctx.SingleArea() : true)) Out << "note: " << ONE_AREA_RISK << "\n";
    PrintDump(R, Out, P.Has("--data"), Flash, Ctx.G.ShowSecrets);
  }
  return {};
}

Outcome CmdFields(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out) {
  Parsed P;
  std::string E;
  if (!ParseOptions(Args, {}, &P, &E)) return Usage("fields: " + E);
  if (P.Positional.size() > 1) return Usage("fields: give one table type or variable name");
  if (P.Positional.empty()) {
    if (Mode == OutMode::Json) {
      JsonWriter J;
      J.BeginObject().Field("command", "fields").Key("tables").BeginArray();
      for (const setupdecode::SetupVariable& V : setupdecode::SetupVariables()) {
        J.BeginObject().Field("type", static_cast<uint32_t>(V.Type)).Field("name", V.Name);
        J.Field("rows", static_cast<uint64_t>(setupdecode::FieldTable(V.Type).size())).Field("dataSize", setupdecode::TableDataSize(V.Type));
        if (V.Guid) J.Field("guid", FormatGuid(*V.Guid)).Field("guidName", GuidLabel(*V.Guid));
        J.EndObject();
      }
      J.EndArray().EndObject();
      Out << J.Text() << "\n";
    } else if (Mode == OutMode::Line) {
      Out << "fields:";
      for (const setupdecode::SetupVariable& V : setupdecode::SetupVariables()) {
        Out << " " << static_cast<int>(V.Type) << "=" << V.Name << "(" << setupdecode::FieldTable(V.Type).size() << " rows, "
            << setupdecode::TableDataSize(V.Type) << " bytes)";
      }
      Out << "\n";
    } else {
      Out << "type  variable  rows  bytes  vendor GUID\n";
      for (const setupdecode::SetupVariable& V : setupdecode::SetupVariables()) {
        Out << Pad(std::to_string(V.Type), 6) << Pad(V.Name, 10) << Pad(std::to_string(setupdecode::FieldTable(V.Type).size()), 6)
            << Pad(std::to_string(setupdecode::TableDataSize(V.Type)), 7)
            << (V.Guid ? FormatGuid(*V.Guid) + "  " + GuidLabel(*V.Guid) : std::string("(any)")) << "\n";
      }
    }
    return {};
  }
  std::optional<uint8_t> Type = setupdecode::ParseTableType(P.Positional[0]);
  if (!Type) return Usage("fields: " + P.Positional[0] + ": not a field table (0-4 or Setup, CpuSetup, MeSetup, SaSetup, PchSetup)");
  auto Rows = setupdecode::FieldTable(*Type);
  const char* TName = setupdecode::VariableForType(*Type)->Name;
  if (Mode == OutMode::Json) {
    JsonWriter J;
    J.BeginObject().Field("command", "fields").Field("type", static_cast<uint32_t>(*Type)).Field("name", TName);
    J.Field("dataSize", setupdecode::TableDataSize(*Type)).Key("rows").BeginArray();
    for (const auto& R : Rows) {
      J.BeginObject().Field("name", setupdecode::FieldName(R)).Field("offset", R.Offset).Field("size", R.Size).EndObject();
    }
    J.EndArray().EndObject();
    Out << J.Text() << "\n";
  } else if (Mode == OutMode::Line) {
    Out << "fields: " << TName << " " << Rows.size() << " rows " << setupdecode::TableDataSize(*Type) << " bytes";
    for (const auto& R : Rows) Out << " " << setupdecode::FieldName(R) << "@" << R.Offset << ":" << R.Size;
    Out << "\n";
  } else {
    Out << "table " << static_cast<int>(*Type) << " (" << TName << "): " << Rows.size() << " rows, " << setupdecode::TableDataSize(*Type)
        << " bytes\n";
    Out << "offset  size  name\n";
    for (const auto& R : Rows) Out << Pad(Hex(R.Offset, 4), 8) << Pad(std::to_string(R.Size), 6) << setupdecode::FieldName(R) << "\n";
  }
  return {};
}

Outcome CmdGuids(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out) {
  if (!Args.empty()) return Usage("guids: unexpected argument " + Args[0]);
  if (Mode == OutMode::Json) {
    JsonWriter J;
    J.BeginObject().Field("command", "guids").Key("guids").BeginArray();
    for (const KnownGuid& K : KnownGuids()) {
      J.BeginObject().Field("name", K.Short).Field("guid", FormatGuid(K.Guid)).Field("description", K.Description).EndObject();
    }
    J.EndArray().EndObject();
    Out << J.Text() << "\n";
  } else if (Mode == OutMode::Line) {
    Out << "guids:";
    for (const KnownGuid& K : KnownGuids()) Out << " " << K.Short << "=" << FormatGuid(K.Guid);
    Out << "\n";
  } else {
    for (const KnownGuid& K : KnownGuids()) Out << Pad(K.Short, 20) << " " << FormatGuid(K.Guid) << "  " << K.Description << "\n";
  }
  return {};
}

}  // namespace vstool
