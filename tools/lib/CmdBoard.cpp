// The table's doors to the board and Secure Boot command sets
// (tools/lib/PlatformCommands.h, tools/lib/SecureBootCommands.h): they work
// on the session's variable services.
#include "tools/lib/Commands.h"
#include "tools/lib/PlatformCommands.h"
#include "tools/lib/SecureBootCommands.h"
#include "varstore/secureboot/SecureBoot.h"

namespace vstool {

namespace {

VariableIo BoardIo(Session& Ctx) {
  VariableIo V;
  V.Get = [&Ctx](const std::u16string& Name, const EFI_GUID& Guid, uint32_t* Attributes, std::vector<uint8_t>* Data) {
    return Ctx.Svc->Get(Name, Guid, Attributes, Data);
  };
  V.Set = [&Ctx](const std::u16string& Name, const EFI_GUID& Guid, uint32_t Attributes, const std::vector<uint8_t>& Data) {
    return Ctx.Svc->Set(Name, Guid, Attributes, Data);
  };
  return V;
}

}  // namespace

Outcome CmdPasswordSet(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out) {
  if (Outcome O = Ctx.NeedServices("password"); O.Code) return O;
  VariableIo V = BoardIo(Ctx);
  CommandResult R = CmdPassword(Args, Mode == OutMode::Json, V, Ctx.InScript ? nullptr : &Ctx.In, Out);
  return {R.Code, R.Error, std::nullopt};
}

Outcome CmdMailboxState(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out) {
  if (Outcome O = Ctx.NeedServices("mailbox"); O.Code) return O;
  VariableIo V = BoardIo(Ctx);
  CommandResult R = CmdMailbox(Args, Mode == OutMode::Json, V, Ctx.M->Driver(), Out);
  return {R.Code, R.Error, std::nullopt};
}

Outcome CmdSetField(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out) {
  Parsed P;
  std::string E;
  OptSpec Spec{{}, {"--guid", "--field"}, {{"-g", "--guid"}}};
  if (!ParseOptions(Args, Spec, &P, &E)) return Usage("set: " + E);
  if (P.Positional.size() != 2) return Usage("set: --field takes the variable name and one value: set NAME --field FIELD VALUE");
  std::optional<std::u16string> Name = std::u16string();
  std::string N8;
  Parsed One = P;
  One.Positional.resize(1);
  if (Outcome O = TakeVariableName("set", &One, &*Name, &N8); O.Code) return O;
  if (Outcome O = Ctx.NeedServices("set"); O.Code) return O;
  EFI_GUID Guid;
  bool Exists;
  if (Outcome O = Ctx.ResolveGuid("set", *Name, One, false, &Guid, &Exists); O.Code) return O;
  VariableIo V = BoardIo(Ctx);
  CommandResult R = SetSetupField(*Name, Guid, *P.Value("--field"), P.Positional[1], Mode == OutMode::Json, V, Out);
  return {R.Code, R.Error, std::nullopt};
}

Outcome CmdSecureBoot(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out) {
  // Only enrollment writes; viewing the state is a read.
  if (!Args.empty() && Args[0] == "enroll") {
    if (Outcome O = Ctx.MarkWriting("secureboot"); O.Code) return O;
  }
  if (Outcome O = Ctx.NeedServices("secureboot"); O.Code) return O;
  SecureBootIo Io;
  Io.Get = [&Ctx](const std::u16string& N, const EFI_GUID& G, uint32_t* A, std::vector<uint8_t>* D) { return Ctx.Svc->Get(N, G, A, D); };
  Io.Set = [&Ctx](const std::u16string& N, const EFI_GUID& G, uint32_t A, const std::vector<uint8_t>& D) { return Ctx.Svc->Set(N, G, A, D); };
  Io.EndPreBootWindow = [&Ctx] {
    static uint64_t Dummy[4];
    Ctx.M->InstallSmmProtocol(vs::gPreBootWindowEndGuid, Dummy);
  };
  SecureBootOutcome R = RunSecureBootCommand(Io, Args, Mode == OutMode::Json, Out);
  if (R.Code) return Fail(R.Error, R.Code);
  return {};
}

}  // namespace vstool
