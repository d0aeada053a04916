// Platform events, SMIs, fault injection and scripts: the commands that
// reproduce what the rest of the firmware does to the driver.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "tools/lib/Commands.h"
#include "tools/lib/ImageFile.h"
#include "tools/lib/Secrets.h"
#include "varstore/comm/CommBuffer.h"
#include "varstore/policy/VarCheck.h"

namespace vstool {

namespace {

// The buffer after a GetVariable of a variable holding setup passwords, with
// those bytes hidden. Request is the buffer as sent, Reply as returned, both
// from the 8-byte boundary the handler serves.
std::vector<bool> SmiSecretMask(const uint8_t* Request, const uint8_t* Reply, size_t Size) {
  constexpr size_t HEADER = sizeof(vs::VarCommVariable);
  if (Size < HEADER) return {};
  vs::VarCommVariable H;
  std::memcpy(&H, Request, HEADER);
  if (H.Function != vs::VarCommFnGetVariable || H.NameSize > Size - HEADER) return {};
  std::u16string Name;
  for (size_t I = 0; I + 1 < H.NameSize; I += 2) {
    const char16_t C = static_cast<char16_t>(Request[HEADER + I] | (Request[HEADER + I + 1] << 8));
    if (C == 0) break;
    Name += C;
  }
  uint64_t DataSize;
  std::memcpy(&DataSize, Reply + offsetof(vs::VarCommVariable, DataSize), sizeof DataSize);
  const size_t At = HEADER + static_cast<size_t>(H.NameSize);
  DataSize = std::min<uint64_t>(DataSize, Size - At);
  std::vector<SecretSpan> Spans = SecretSpans(Name, H.VendorGuid, Reply + At, DataSize);
  if (Spans.empty()) return {};
  std::vector<bool> Mask(At, false);
  std::vector<bool> Data = SecretMask(Spans, DataSize);
  Mask.insert(Mask.end(), Data.begin(), Data.end());
  return Mask;
}

}  // namespace

Outcome CmdSmi(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out) {
  Parsed P;
  std::string E;
  if (!ParseOptions(Args, {{"--null-buffer", "--null-size"}, {"--offset", "--size"}, {}}, &P, &E)) return Usage("smi: " + E);
  if (P.Positional.size() != 2) return Usage("smi: give a handler GUID and the buffer as hex");
  std::optional<EFI_GUID> Handler = ParseGuid(P.Positional[0]);
  if (!Handler) return Usage("smi: " + P.Positional[0] + ": not a GUID or a known GUID name");
  std::optional<std::vector<uint8_t>> Bytes = ParseHex(P.Positional[1]);
  if (!Bytes) return Usage("smi: " + P.Positional[1] + ": " + HexProblem(P.Positional[1]));
  if (Bytes->empty()) return Usage("smi: give at least one byte");
  // Where the buffer starts past a page boundary, and the size handed over
  // (the caller's claim, which may differ from the bytes given).
  uint64_t Offset = 0, Claimed = Bytes->size();
  if (const std::string* V = P.Value("--offset")) {
    std::optional<uint64_t> N = ParseNumber(*V);
    if (!N || *N >= 4096) return Usage("smi: --offset " + *V + ": 0 to 4095");
    Offset = *N;
  }
  if (const std::string* V = P.Value("--size")) {
    std::optional<uint64_t> N = ParseNumber(*V);
    if (!N) return Usage("smi: --size " + *V + ": not a number");
    Claimed = *N;
  }
  if (Outcome O = Ctx.Open(); O.Code) return O;
  uint8_t* Page = static_cast<uint8_t*>(Ctx.M->CommBuffer(Offset + Bytes->size()));
  uint8_t* B = Page + Offset;
  std::memcpy(B, Bytes->data(), Bytes->size());
  size_t Size = static_cast<size_t>(Claimed);
  EFI_STATUS S = Ctx.M->Communicate(*Handler, P.Has("--null-buffer") ? nullptr : B, P.Has("--null-size") ? nullptr : &Size);
  std::vector<uint8_t> After(B, B + Bytes->size());
  // The handler serves a buffer from its next 8-byte boundary.
  const size_t Skip = (8 - reinterpret_cast<uintptr_t>(B) % 8) % 8;
  std::vector<bool> Mask;
  if (!Ctx.G.ShowSecrets && !P.Has("--null-buffer") && After.size() > Skip) {
    Mask = SmiSecretMask(Bytes->data() + Skip, After.data() + Skip, After.size() - Skip);
    if (!Mask.empty()) Mask.insert(Mask.begin(), Skip, false);
  }
  const std::string Shown = MaskedHex(After.data(), After.size(), Mask);
  if (Mode == OutMode::Json) {
    JsonWriter J;
    J.BeginObject().Field("command", "smi").Field("handler", FormatGuid(*Handler)).Field("dispatch", StatusName(S));
    J.Field("size", static_cast<uint64_t>(Size)).Field("buffer", Shown);
    if (!P.Has("--null-buffer") && After.size() >= Skip + 8) {
      uint64_t St;
      std::memcpy(&St, After.data() + Skip, 8);
      J.Field("returnStatus", StatusName(St));
    }
    J.EndObject();
    Out << J.Text() << "\n";
  } else {
    Out << "smi: " << Shown << "\n";
  }
  return {};
}

Outcome CmdInstall(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out) {
  if (Args.size() != 1) return Usage("install: give one protocol GUID");
  std::optional<EFI_GUID> Guid = ParseGuid(Args[0]);
  if (!Guid) return Usage("install: " + Args[0] + ": not a GUID or a known GUID name");
  if (Outcome O = Ctx.Open(); O.Code) return O;
  // An interface of its own for each installation; the protocols this
  // driver waits for carry no functions it calls.
  static uint64_t Dummy[16];
  EFI_STATUS S = Ctx.M->InstallSmmProtocol(*Guid, Dummy);
  if (EFI_ERROR(S)) return FailStatus("install: " + GuidLabel(*Guid) + ": " + StatusName(S), S);
  EmitSimple(Mode, Out, "install", GuidLabel(*Guid) + ": " + StatusName(S));
  return {};
}

Outcome CmdExitBootServices(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out) {
  if (!Args.empty()) return Usage("exit-boot-services: takes no arguments");
  if (Outcome O = Ctx.Open(); O.Code) return O;
  size_t Events = Ctx.M->SignalEventGroup(vs::gEfiEventExitBootServicesGuid);
  static uint64_t Dummy[4];
  EFI_STATUS S = Ctx.M->InstallSmmProtocol(vs::gSmmExitBootServicesProtocolGuid, Dummy);
  if (EFI_ERROR(S)) return FailStatus("exit-boot-services: SMM exit-boot-services protocol: " + StatusName(S), S);
  EmitSimple(Mode, Out, "exit-boot-services", std::to_string(Events) + " event" + (Events == 1 ? "" : "s") + " signalled, protocol installed: " + StatusName(S));
  return {};
}

Outcome CmdReadyToLock(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out) {
  if (!Args.empty()) return Usage("ready-to-lock: takes no arguments");
  if (Outcome O = Ctx.Open(); O.Code) return O;
  static uint64_t Dummy[4];
  EFI_STATUS S = Ctx.M->InstallSmmProtocol(vs::gEfiSmmReadyToLockProtocolGuid, Dummy);
  if (EFI_ERROR(S)) return FailStatus("ready-to-lock: " + StatusName(S), S);
  EmitSimple(Mode, Out, "ready-to-lock", StatusName(S));
  return {};
}

Outcome CmdReboot(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out) {
  if (!Args.empty()) return Usage("reboot: takes no arguments");
  if (Outcome O = Ctx.Open(); O.Code) return O;
  EFI_STATUS S = Ctx.M->Reboot();
  if (Mode == OutMode::Json) {
    JsonWriter J;
    J.BeginObject().Field("command", "reboot").Field("entryStatus", StatusName(S)).Field("boot", static_cast<uint64_t>(Ctx.M->BootCount())).EndObject();
    Out << J.Text() << "\n";
  } else if (Mode == OutMode::Line) {
    Out << "reboot: " << StatusName(S) << "\n";
  } else {
    Out << "driver entry: " << StatusName(S) << "\n";
  }
  if (EFI_ERROR(S)) return FailStatus("reboot: driver entry failed: " + StatusName(S), S);
  return {};
}

Outcome CmdPowerCut(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out) {
  if (Args.empty() || Args.size() > 3) return Usage("powercut: give N [prefix|random-bits|partial-erase] [SEED]");
  std::optional<uint64_t> N = ParseNumber(Args[0]);
  if (!N || *N == 0) return Usage("powercut: " + Args[0] + ": not a positive number");
  emu::CutMode CMode = emu::CutMode::Prefix;
  if (Args.size() >= 2) {
    if (Args[1] == "prefix") CMode = emu::CutMode::Prefix;
    else if (Args[1] == "random-bits") CMode = emu::CutMode::RandomBits;
    else if (Args[1] == "partial-erase") CMode = emu::CutMode::PartialErase;
    else return Usage("powercut: " + Args[1] + ": not a cut mode (prefix, random-bits, partial-erase)");
  }
  uint64_t Seed = 1;
  if (Args.size() == 3) {
    std::optional<uint64_t> S = ParseNumber(Args[2]);
    if (!S) return Usage("powercut: " + Args[2] + ": not a number");
    Seed = *S;
  }
  if (Outcome O = Ctx.Open(); O.Code) return O;
  Ctx.M->CutPowerAt(*N, CMode, Seed);
  EmitSimple(Mode, Out, "powercut", "at flash operation " + std::to_string(*N) + " from now (" + emu::CutModeName(CMode) + ")");
  return {};
}

Outcome CmdFailFlash(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out) {
  if (Args.size() != 1) return Usage("fail-flash: give N");
  std::optional<uint64_t> N = ParseNumber(Args[0]);
  if (!N || *N == 0) return Usage("fail-flash: " + Args[0] + ": not a positive number");
  if (Outcome O = Ctx.Open(); O.Code) return O;
  Ctx.M->FailFlashOperation(*N);
  EmitSimple(Mode, Out, "fail-flash", "flash operation " + std::to_string(*N) + " from now fails");
  return {};
}

Outcome CmdScript(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out) {
  if (Ctx.InScript) return Usage("script: scripts do not nest");
  if (Args.size() > 1) return Usage("script: give one file (or - for standard input)");
  // The whole script is read first, bounded: a device or a huge file is refused.
  std::string Text;
  if (!Args.empty() && Args[0] != "-") {
    std::vector<uint8_t> Bytes;
    bool TooLarge = false;
    std::string Error;
    if (!ReadBounded(Args[0], MAX_TEXT_BYTES, &Bytes, &TooLarge, &Error)) {
      return Fail("script: " + Error + (TooLarge ? ", the largest script the tool reads" : ""));
    }
    Text.assign(Bytes.begin(), Bytes.end());
  } else {
    std::vector<char> Chunk(65536);
    while (Text.size() <= MAX_TEXT_BYTES && Ctx.In.read(Chunk.data(), static_cast<std::streamsize>(Chunk.size())).gcount() > 0) {
      Text.append(Chunk.data(), static_cast<size_t>(Ctx.In.gcount()));
    }
    if (Text.size() > MAX_TEXT_BYTES) {
      return Fail("script: standard input: more than " + std::to_string(MAX_TEXT_BYTES) + " bytes, the largest script the tool reads");
    }
  }
  std::istringstream Source(Text);
  std::istream* Src = &Source;
  if (Outcome O = Ctx.Open(); O.Code) return O;
  Ctx.InScript = true;
  const OutMode LineMode = Mode == OutMode::Json ? OutMode::Json : OutMode::Line;
  std::string Line;
  size_t LineNo = 0, Commands = 0, Failed = 0;
  bool Usage_ = false;
  while (std::getline(*Src, Line)) {
    ++LineNo;
    std::vector<std::string> Words;
    std::string E;
    Outcome O;
    std::ostringstream Buf;
    std::string Command;
    if (!SplitLine(Line, &Words, &E)) {
      O = Usage("line " + std::to_string(LineNo) + ": " + E);
    } else if (Words.empty()) {
      continue;
    } else {
      Command = Words[0];
      Words.erase(Words.begin());
      O = Ctx.Run(Command, Words, LineMode, Buf);
    }
    ++Commands;
    if (O.Code) {
      ++Failed;
      if (O.Code == EXIT_USAGE) Usage_ = true;
      if (LineMode == OutMode::Json) {
        JsonWriter J;
        J.BeginObject().Field("line", static_cast<uint64_t>(LineNo)).Field("command", Command).Field("error", O.Error).Key("status");
        if (O.Status) J.String(StatusName(*O.Status));
        else J.Null();
        J.EndObject();
        Out << J.Text() << "\n";
      } else {
        Out << O.Error << "\n";
      }
    } else {
      std::string Result = Buf.str();
      // Exactly one line per command.
      for (char& C : Result) {
        if (C == '\n') C = ' ';
      }
      while (!Result.empty() && Result.back() == ' ') Result.pop_back();
      Out << Result << "\n";
    }
  }
  Ctx.InScript = false;
  if (Failed) {
    return {Usage_ ? EXIT_USAGE : EXIT_FAILED,
            "script: " + std::to_string(Failed) + " of " + std::to_string(Commands) + " commands failed", std::nullopt};
  }
  return {};
}
}  // namespace vstool
