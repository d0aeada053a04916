// One run of the varstore tool: the global options, the machine booted once
// on the image, the variable services, and what the commands share (outcome,
// output mode, variable lookup). Commands (tools/lib/Commands.h) work on a
// Session; nothing here is seen outside tools/lib.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <utility>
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

// An image file larger than this is no flash image the tool reads.
constexpr uint64_t MAX_IMAGE_BYTES = 64ULL << 20;
// Scripts and platform descriptions are text of this size at most.
constexpr uint64_t MAX_TEXT_BYTES = 16ULL << 20;

// A command's outcome: Code 0 with output, or a reason ("get: Boot0001:
// EFI_NOT_FOUND") and, when a service answered, its status.
struct Outcome {
  int Code = EXIT_OK;
  std::string Error;
  std::optional<EFI_STATUS> Status;
};

inline Outcome Fail(std::string Message, int Code = EXIT_FAILED) { return {Code, std::move(Message), std::nullopt}; }
inline Outcome Usage(std::string Message) { return {EXIT_USAGE, std::move(Message), std::nullopt}; }
// A failure a service's status caused; the message ends with the status name.
inline Outcome FailStatus(std::string Message, EFI_STATUS S) { return {EXIT_FAILED, std::move(Message), S}; }

struct Globals {
  std::string Image = DEFAULT_IMAGE;
  bool ImageGiven = false;   // --image: a missing file is an error, not a new image
  std::string PlatformFile;
  std::string DriverImage;   // VarStoreSmm image or firmware file to boot instead of the linked-in driver
  std::string Via = "smm";
  std::string Output;        // --output: the run's flash goes here, the image stays as it is
  bool Format = false;       // --format: a file that is no store becomes an empty one
  bool Json = false;
  bool ShowSecrets = false;  // --show-secrets: setup passwords shown as stored (scrambled, reversibly)
  bool OutIsTerminal = false;  // standard output is a terminal (no raw bytes to it)
};

// How a session may treat the image.
enum class OpenMode {
  Store,   // an image the driver takes as a store (the usual case)
  Repair,  // also a damaged store whose areas have no valid state
  Create,  // a new image (the file must not exist, unless --format)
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

  // For a command whose row reads but whose arguments ask it to write
  // (secureboot enroll): the run saves, once the image is known writable.
  Outcome MarkWriting(const std::string& Command);
  // Boots the machine on the image (once; later calls return at once).
  Outcome Open(OpenMode How = OpenMode::Store);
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

  // What the driver changed in the image while it booted, compared with the
  // file ("" when nothing); read-only runs report it and discard it.
  std::string BootChanges() const { return BootChanges_; }
  // The same, for a command that reports it itself (no note then).
  std::string TakeBootChanges() { return std::exchange(BootChanges_, std::string()); }
  // The command table row of the running command changes the store.
  bool Writing() const { return Writing_; }
  // The driver keeps the main store in a single flash area: a rebuild or a
  // defaults reset erases it in place, and a power cut before the variables
  // are written back loses them.
  bool SingleArea() const;
  // Overrides of the platform geometry for a new image (create).
  std::optional<emu::FlashGeometry> NewGeometry;

  Globals G;
  std::istream& In;
  bool InScript = false;
  bool RawOutput = false;  // the output holds data bytes (get --raw): not filtered
  bool PartialOutput = false;  // the output stands even when the command fails (import)

  std::unique_ptr<emu::Machine> M;
  std::unique_ptr<Services> Svc;
  std::vector<uint8_t> Loaded;
  bool Created = false;
  // Lines for standard error after the output ("note: ...").
  std::vector<std::string> Notes;

 private:
  void Report(const std::string& Command, const Outcome& O, OutMode Mode);

  std::ostream& Out_;
  std::ostream& Err_;
  std::string BootChanges_;
  bool Writing_ = false;
};

// The variable name of a command's one positional: "Name", "GUID-Name" or
// "Name-GUID"; an embedded GUID becomes --guid (one given as well must agree).
Outcome TakeVariableName(const std::string& Command, Parsed* P, std::u16string* Name, std::string* Name8);

// ---- Output helpers the commands share ----

void VarJson(JsonWriter& J, const std::u16string& Name, const EFI_GUID& Guid, uint32_t Attributes, uint64_t Size);
std::string Pad(std::string S, size_t W);
// One-line result of the script-only commands.
void EmitSimple(OutMode Mode, std::ostream& Out, const std::string& Command, const std::string& Text, JsonWriter* Extra = nullptr);
void PrintUsage(std::ostream& Out);

// What a one-area store risks, for warnings and the lines that show geometry.
constexpr const char* ONE_AREA_RISK =
    "one-area store: a power cut during a rebuild or defaults reset loses variables; use two areas (create --areas 2)";

}  // namespace vstool
