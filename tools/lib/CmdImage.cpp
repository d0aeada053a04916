// Commands on whole images: create, repair, diff, and the exchange formats
// other tools use.
#include <map>
#include <optional>

#include "tools/lib/Commands.h"
#include "tools/lib/ImageFile.h"

namespace vstool {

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
    J.Field("areas", G.AreaCount).Field("areaSize", G.AreaSize).Field("baseOffset", G.BaseOffset).EndObject();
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
