// One run of the varstore tool: the global options, the machine booted once
// on the image, the variable services, and what the commands share (outcome,
// output mode, variable lookup). Commands (tools/lib/Commands.h) work on a
// Session; nothing here is seen outside tools/lib.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "emu/Machine.h"
#include "tools/lib/CliOptions.h"
#include "tools/lib/StoreDump.h"
#include "tools/lib/VarServices.h"
#include "tools/lib/VarstoreCli.h"
#include "tools/lib/VarstoreText.h"

namespace vstool {

constexpr const char* DEFAULT_IMAGE = "varstore.img";
constexpr uint32_t DEFAULT_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Human: tables for people; Json: one object per command; Line: one line per
// command (inside a script).
enum class OutMode { Human, Json, Line };

// A command's outcome: Code 0 with output, or a reason ("get: Boot0001: EFI_NOT_FOUND").
struct Outcome {
  int Code = EXIT_OK;
  std::string Error;
};

inline Outcome Fail(std::string Message, int Code = EXIT_FAILED) { return {Code, std::move(Message)}; }
inline Outcome Usage(std::string Message) { return {EXIT_USAGE, std::move(Message)}; }

struct Globals {
  std::string Image = DEFAULT_IMAGE;
  std::string PlatformFile;
  std::string Via = "smm";
  bool Json = false;
};

struct VarInfo {
  std::u16string Name;
  EFI_GUID Guid;
  uint32_t Attributes = 0;
  uint64_t Size = 0;
};

class Session {
 public:
  Session(Globals Options, std::istream& Input, std::ostream& Out, std::ostream& Err) : G(std::move(Options)), In(Input), Out_(Out), Err_(Err) {}

  // Runs one command (empty: the overview), prints, saves; the exit status.
  int Main(const std::string& Command, const std::vector<std::string>& Args);
  // Dispatches one command through the command table (a script calls it per line).
  Outcome Run(const std::string& Command, const std::vector<std::string>& Args, OutMode Mode, std::ostream& Out);

  // Boots the machine on the image (once; later calls return at once).
  Outcome Open();
  Outcome Save();
  Outcome LoadConfig(emu::MachineConfig* Config);
  // Open, and the driver's entry succeeded and installed its protocol.
  Outcome NeedServices(const std::string& Command);
  std::vector<DumpArea> MachineAreas();
  Outcome Enumerate(const std::string& Command, std::vector<VarInfo>* Vars, bool WithData);
  // The GUID for NAME: --guid, else the one variable of that name, else the
  // setup map's GUID for it, else (ForWrite) EFI global.
  Outcome ResolveGuid(const std::string& Command, const std::u16string& Name, const Parsed& P, bool ForWrite, EFI_GUID* Guid,
                      bool* Exists);

  Globals G;
  std::istream& In;
  bool InScript = false;

  std::unique_ptr<emu::Machine> M;
  std::unique_ptr<Services> Svc;
  std::vector<uint8_t> Loaded;
  bool Created = false;

 private:
  std::ostream& Out_;
  std::ostream& Err_;
};

// ---- Output helpers the commands share ----

void VarJson(JsonWriter& J, const std::u16string& Name, const EFI_GUID& Guid, uint32_t Attributes, uint64_t Size);
std::string Pad(std::string S, size_t W);
// One-line result of the script-only commands.
void EmitSimple(OutMode Mode, std::ostream& Out, const std::string& Command, const std::string& Text, JsonWriter* Extra = nullptr);
void PrintUsage(std::ostream& Out);

}  // namespace vstool
