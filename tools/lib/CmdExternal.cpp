// The driver's other outside interfaces, as other firmware components (and
// rogue ones) use them: flash bytes changed behind the driver, the store
// update protocol, the runtime-attribute switch, and the flash counters.
#include <cstring>

#include "tools/lib/Commands.h"
#include "tools/lib/ImageFile.h"
#include "varstore/services/StoreUpdateProtocol.h"
#include "varstore/services/Variables.h"

namespace vstool {

namespace {

std::optional<uint64_t> Number(const std::string& Text) { return ParseNumber(Text); }

// Offset and length inside the flash device, or a usage error.
Outcome FlashRange(Session& Ctx, const std::string& Command, uint64_t Offset, uint64_t Length) {
  const uint64_t Size = Ctx.M->Flash().Size();
  if (Offset > Size || Length > Size - Offset) {
    return Usage(Command + ": " + Hex(Offset) + " + " + Hex(Length) + " lies outside the flash (" + Hex(Size) + " bytes)");
  }
  return {};
}

}  // namespace

Outcome CmdFlashWrite(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out) {
  if (Args.size() != 2) return Usage("flash-write: give OFFSET and the bytes as hex");
  std::optional<uint64_t> Offset = Number(Args[0]);
  if (!Offset) return Usage("flash-write: " + Args[0] + ": not an offset");
  std::optional<std::vector<uint8_t>> Bytes = ParseHex(Args[1]);
  if (!Bytes) return Usage("flash-write: " + Args[1] + ": " + HexProblem(Args[1]));
  if (Outcome O = Ctx.Open(); O.Code) return O;
  if (Outcome O = FlashRange(Ctx, "flash-write", *Offset, Bytes->size()); O.Code) return O;
  // The cells as another writer leaves them: the driver's image in SMRAM does not know.
  std::memcpy(Ctx.M->Flash().Data() + *Offset, Bytes->data(), Bytes->size());
  EmitSimple(Mode, Out, "flash-write", std::to_string(Bytes->size()) + " bytes at " + Hex(*Offset));
  return {};
}

Outcome CmdFlashErase(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out) {
  if (Args.size() != 2) return Usage("flash-erase: give OFFSET and LENGTH");
  std::optional<uint64_t> Offset = Number(Args[0]), Length = Number(Args[1]);
  if (!Offset || !Length) return Usage("flash-erase: OFFSET and LENGTH are numbers");
  if (Outcome O = Ctx.Open(); O.Code) return O;
  if (Outcome O = FlashRange(Ctx, "flash-erase", *Offset, *Length); O.Code) return O;
  std::memset(Ctx.M->Flash().Data() + *Offset, 0xFF, *Length);
  EmitSimple(Mode, Out, "flash-erase", Hex(*Length) + " bytes at " + Hex(*Offset));
  return {};
}

Outcome CmdCounters(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out) {
  if (!Args.empty()) return Usage("counters: takes no arguments");
  if (Outcome O = Ctx.Open(); O.Code) return O;
  // Since the previous counters command (or the start of the run): in a
  // script, what the commands between two of them cost.
  const emu::EmuFlash::Counters C = Ctx.M->Flash().Stats();
  Ctx.M->Flash().ResetStats();
  if (Mode == OutMode::Json) {
    JsonWriter J;
    J.BeginObject().Field("command", "counters").Field("operations", C.Operations).Field("reads", C.Reads);
    J.Field("writes", C.Writes).Field("erases", C.Erases).Field("writeEnables", C.Enables).Field("writeDisables", C.Disables);
    J.Field("bytesRead", C.BytesRead).Field("bytesProgrammed", C.BytesProgrammed).Field("blocksErased", C.BlocksErased).EndObject();
    Out << J.Text() << "\n";
  } else {
    Out << (Mode == OutMode::Line ? "counters: " : "") << C.Operations << " operations: " << C.Reads << " reads (" << C.BytesRead
        << " bytes), " << C.Writes << " writes (" << C.BytesProgrammed << " bytes programmed), " << C.Erases << " erases ("
        << C.BlocksErased << " blocks), " << C.Enables << " write-enables, " << C.Disables << " write-disables\n";
  }
  return {};
}

Outcome CmdUpdateStore(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out) {
  Parsed P;
  std::string E;
  if (!ParseOptions(Args, {{"--commit"}, {}, {}}, &P, &E)) return Usage("update-store: " + E);
  if (P.Positional.size() != 1) return Usage("update-store: give the store image file");
  const std::string File = P.Positional[0];
  std::vector<uint8_t> Image;
  bool TooLarge = false;
  if (!ReadBounded(File, MAX_IMAGE_BYTES, &Image, &TooLarge, &E)) return Fail("update-store: " + E);
  if (std::string Why = WhyNotWritable(File); !Why.empty()) return Fail("update-store: " + Why);
  if (Outcome O = Ctx.NeedServices("update-store"); O.Code) return O;
  Ctx.M->MakeCurrent();
  auto* Proto = static_cast<vs::StoreUpdateProtocol*>(Ctx.M->Plat().LocateSmmProtocol(vs::gStoreUpdateProtocolGuid));
  if (!Proto) return Fail("update-store: the store update protocol is not installed");
  EFI_STATUS S = Proto->UpdateStoreImage(Proto, Image.empty() ? nullptr : Image.data(), Image.size(), P.Has("--commit"));
  if (!EFI_ERROR(S) && !SaveFile(File, Image, &E)) return Fail("update-store: " + E);
  if (EFI_ERROR(S)) return FailStatus("update-store: " + File + ": " + StatusName(S), S);
  EmitSimple(Mode, Out, "update-store", File + (P.Has("--commit") ? " merged and committed: " : " merged: ") + StatusName(S));
  return {};
}

Outcome CmdRelocate(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out) {
  if (Args.size() != 2 && Args.size() != 3) return Usage("relocate: give NEWMAIN [NEWBACKUP] SIZE (flash offsets)");
  std::optional<uint64_t> Main = Number(Args[0]), Backup = Args.size() == 3 ? Number(Args[1]) : std::optional<uint64_t>(0),
                          Size = Number(Args.back());
  if (!Main || !Backup || !Size) return Usage("relocate: NEWMAIN, NEWBACKUP and SIZE are numbers");
  if (Outcome O = Ctx.NeedServices("relocate"); O.Code) return O;
  if (Outcome O = FlashRange(Ctx, "relocate", *Main, *Size); O.Code) return O;
  if (Args.size() == 3) {
    if (Outcome O = FlashRange(Ctx, "relocate", *Backup, *Size); O.Code) return O;
  }
  Ctx.M->MakeCurrent();
  auto* Proto = static_cast<vs::StoreUpdateProtocol*>(Ctx.M->Plat().LocateSmmProtocol(vs::gStoreUpdateProtocolGuid));
  if (!Proto) return Fail("relocate: the store update protocol is not installed");
  const uint64_t Base = Ctx.M->Flash().Base();
  EFI_STATUS S = Proto->RelocateStoreAreas(Proto, Base + *Main, Args.size() == 3 ? Base + *Backup : 0, *Size);
  if (EFI_ERROR(S)) return FailStatus("relocate: " + StatusName(S), S);
  EmitSimple(Mode, Out, "relocate", "main store now at " + Hex(*Main) + ": " + StatusName(S));
  return {};
}

Outcome CmdRuntimeCheck(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out) {
  if (Args.size() != 1 || (Args[0] != "on" && Args[0] != "off")) return Usage("runtime-check: give on or off");
  if (Outcome O = Ctx.NeedServices("runtime-check"); O.Code) return O;
  Ctx.M->MakeCurrent();
  // Found as other SMM code finds it: the SMM configuration table holds the function's address.
  const auto* Table = static_cast<const uint64_t*>(Ctx.M->Plat().SmmConfigurationTable(vs::gRuntimeAttributeSwitchGuid));
  if (!Table || *Table == 0) return Fail("runtime-check: the runtime-attribute switch table is not installed");
  using SwitchFn = EFI_STATUS(EFIAPI*)(BOOLEAN);
  SwitchFn Switch = reinterpret_cast<SwitchFn>(static_cast<uintptr_t>(*Table));
  EFI_STATUS S = Switch(Args[0] == "off" ? TRUE : FALSE);
  if (EFI_ERROR(S)) return FailStatus("runtime-check: " + StatusName(S), S);
  EmitSimple(Mode, Out, "runtime-check", std::string("runtime-attribute check ") + (Args[0] == "off" ? "disabled" : "enabled") + ": " +
                                             StatusName(S));
  return {};
}

}  // namespace vstool
