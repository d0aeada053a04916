#include "tools/lib/VarstoreCli.h"

#include "tools/lib/SecureBootCommands.h"
#include "varstore/secureboot/SecureBoot.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "emu/Machine.h"
#include "emu/PlatformDescription.h"
#include "tools/lib/PlatformCommands.h"
#include "tools/lib/SetupDecode.h"
#include "tools/lib/StoreDump.h"
#include "tools/lib/VarstoreText.h"
#include "varstore/comm/CommBuffer.h"
#include "varstore/policy/VarCheck.h"
#include "varstore/services/Reclaim.h"

namespace vstool {

namespace {

// Relative, so the image is looked for, and created, in the current directory.
constexpr const char* DEFAULT_IMAGE = "varstore.img";
// What set gives a new variable when --attrs is absent, and the attribute set the overview passes
// to its storage query.
constexpr uint32_t DEFAULT_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Main picks Human or Json. Line is chosen by CmdScript for a run without --json, where each
// command must fit on one output line.
enum class OutMode { Human, Json, Line };

// A command's outcome: Code 0 with output, or a reason ("get: Boot0001: EFI_NOT_FOUND").
struct Outcome {
  // Zero means success, so callers test the code alone and pass a nonzero Outcome straight up. At
  // the top it becomes the process exit status.
  int Code = EXIT_OK;
  std::string Error;
};

// For work that was tried and did not succeed. The code can be overridden: a bad platform
// description, for example, is reported with EXIT_USAGE.
Outcome Fail(std::string Message, int Code = EXIT_FAILED) { return {Code, std::move(Message)}; }
// For mistakes in what the user typed. Inside a script one such failure is enough to make the
// whole script end with EXIT_USAGE.
Outcome Usage(std::string Message) { return {EXIT_USAGE, std::move(Message)}; }

// ---- Command-line options of one command ----

struct OptSpec {
  std::set<std::string> Flags;   // --name
  std::set<std::string> Valued;  // --name VALUE or --name=VALUE
  std::map<std::string, std::string> Short;  // "-g" -> "--guid"
};

// Options are keyed by their long name with the dashes, such as "--guid", whichever spelling was
// typed.
struct Parsed {
  std::map<std::string, std::string> Values;
  std::set<std::string> Flags;
  std::vector<std::string> Positional;
  // Covers switches and options with a value alike, so an option given with an empty value still
  // counts as given.
  bool Has(const std::string& K) const { return Flags.count(K) != 0 || Values.count(K) != 0; }
  // The pointer refers into Values, so it must not outlive this Parsed. Null means the option was
  // not given, which differs from an empty value.
  const std::string* Value(const std::string& K) const {
    auto It = Values.find(K);
    return It == Values.end() ? nullptr : &It->second;
  }
};

// Sorts the words into switches, valued options and positionals in one pass. It stops at the first
// mistake with Error set; Out may then be partly filled, so callers drop it.
bool ParseOptions(const std::vector<std::string>& Args, const OptSpec& Spec, Parsed* Out, std::string* Error) {
  bool OnlyPositional = false;
  for (size_t I = 0; I < Args.size(); ++I) {
    std::string A = Args[I];
    // Words taken as positionals: everything after "--", the empty word, a lone "-" (script's
    // standard input), and a dash followed by a digit. So "-5" is a positional, while "--5" is
    // still looked up as an option.
    if (OnlyPositional || A.size() < 2 || A[0] != '-' || (A[1] != '-' && std::isdigit(static_cast<unsigned char>(A[1])))) {
      Out->Positional.push_back(A);
      continue;
    }
    // The marker itself is dropped. It lets a variable whose name begins with a dash be given, as
    // in "get -- -name".
    if (A == "--") {
      OnlyPositional = true;
      continue;
    }
    // Short names are expanded before the '=' split and must match the whole word. "-g X" works,
    // but "-g=X" matches nothing here and ends as an unknown option.
    auto S = Spec.Short.find(A);
    if (S != Spec.Short.end()) A = S->second;
    std::string Value;
    bool HasValue = false;
    // The first '=' splits, so later ones stay in the value: "--string=a=b" gives "a=b".
    // "--string=" gives an empty value that still counts as present, which is why HasValue is kept
    // apart from Value.
    size_t Eq = A.find('=');
    if (A.rfind("--", 0) == 0 && Eq != std::string::npos) {
      Value = A.substr(Eq + 1);
      A = A.substr(0, Eq);
      HasValue = true;
    }
    // "--hex" can be a switch for one command and take a value for another, so the meaning of a
    // name comes from the Spec passed in.
    if (Spec.Flags.count(A)) {
      if (HasValue) {
        *Error = "option " + A + " takes no value";
        return false;
      }
      Out->Flags.insert(A);
    } else if (Spec.Valued.count(A)) {
      if (!HasValue) {
        if (I + 1 >= Args.size()) {
          *Error = "option " + A + " needs a value";
          return false;
        }
        // The next word is taken whatever it looks like: "--string --hex" stores "--hex" as the
        // text. The loop index moves on, so that word is not parsed again.
        Value = Args[++I];
      }
      // A repeated option overwrites the earlier value, so the last one counts.
      Out->Values[A] = Value;
    } else {
      *Error = "unknown option " + A;
      return false;
    }
  }
  return true;
}

// ---- Help ----

struct CommandHelp {
  const char* Name;
  const char* Synopsis;
  const char* Text;
};

const CommandHelp HELP[] = {
    {"secureboot", SECURE_BOOT_SYNOPSIS, SECURE_BOOT_HELP},
    {"list", "list [--guid GUID]", "List the variables GetNextVariableName returns: GUID, name, attributes, data size."},
    {"get", "get NAME [--guid GUID] [--hex | --raw | --text | --utf16 | --out FILE] [--decode [--table N] [--field F,...]]",
     "Read a variable. Without --guid the variable is looked up by name (it must be unique).\n"
     "  --hex      data as one hex string      --raw    data bytes to standard output\n"
     "  --text     data as UTF-8 text          --utf16  data as UCS-2 text\n"
     "  --out F    data bytes into file F\n"
     "  --decode   setup variable data by field (Setup, CpuSetup, MeSetup, SaSetup, PchSetup);\n"
     "             --table N picks the field table (0-4 or a variable name), --field F shows only F"},
    {"set", "set NAME [--guid GUID] [--attrs ATTRS] [--append] (--hex HEX | --string TEXT | --utf16 TEXT | --file PATH | --empty)",
     "Write a variable. ATTRS: a number or names joined by ',' (nv, bs, rt, hw, aw, at, ap);\n"
     "default: the existing variable's attributes, else nv,bs,rt. Without --guid: the existing\n"
     "variable of that name, else the GUID the setup map knows for the name, else EFI global.\n"
     "  --string TEXT   UTF-8 bytes, no terminator   --utf16 TEXT   UCS-2 with its 0 character\n"
     "  --append        adds the append-write attribute (ap)"},
    {"set --field", "set NAME [--guid GUID] --field FIELD VALUE",
     "Write one field of a setup variable (Setup, CpuSetup, MeSetup, SaSetup, PchSetup), found by\n"
     "name through the setup field map; the rest of the variable and its attributes are kept."},
    {"password", PASSWORD_HELP_SYNOPSIS, PASSWORD_HELP_TEXT},
    {"mailbox", MAILBOX_HELP_SYNOPSIS, MAILBOX_HELP_TEXT},
    {"delete", "delete NAME [--guid GUID] [--attrs ATTRS]", "Delete a variable (SetVariable with no data; attributes default 0)."},
    {"query", "query [--attrs ATTRS]",
     "QueryVariableInfo: maximum storage, remaining storage, maximum variable size. Default: nv,bs,rt and bs,rt."},
    {"dump", "dump [--data] [--no-nested] [--no-boot]",
     "The store's anatomy: the areas and their state bytes, every record (offset, size, flags, state,\n"
     "name, GUID), the update chains, the free space and the GUID table, and the default stores\n"
     "nested in StdDefaults/MfgDefaults. --data adds each record's data, --no-boot reads the image\n"
     "file as it is without booting (nothing is repaired or saved)."},
    {"fields", "fields [TYPE | NAME]",
     "The setup field map: without an argument the five tables, else the rows of one table\n"
     "(by type 0-4 or by variable name)."},
    {"guids", "guids", "The GUID short names the tool accepts and prints."},
    {"script", "script [FILE | -]",
     "Run commands from FILE (or standard input) in this one boot, one output line each.\n"
     "Besides the commands above: smi, install, exit-boot-services, ready-to-lock, reboot,\n"
     "powercut, fail-flash. '#' starts a comment."},
    {"smi", "smi GUID HEX", "Deliver a communication buffer holding HEX to the SMI handler GUID; prints the buffer afterwards."},
    {"install", "install GUID", "Install protocol GUID in the SMM protocol database (its notifications run)."},
    {"exit-boot-services", "exit-boot-services",
     "Signal the exit-boot-services event group and install the SMM exit-boot-services protocol."},
    {"ready-to-lock", "ready-to-lock", "Install the SMM ready-to-lock protocol."},
    {"reboot", "reboot", "Restart the platform on the same flash and boot again; prints the entry's status."},
    {"powercut", "powercut N [prefix | random-bits | partial-erase] [SEED]",
     "Cut the flash power at its Nth operation from now (the operation is left torn as the mode says);\n"
     "every later flash operation fails until the next reboot."},
    {"fail-flash", "fail-flash N", "Make the flash's Nth operation from now fail with no effect."},
    {"help", "help [COMMAND]", "Help on the tool or on one command."},
};

// Exact match by linear search. The pointer refers to the static table, so it stays valid for the
// whole run.
const CommandHelp* FindHelp(const std::string& Name) {
  for (const CommandHelp& H : HELP) {
    if (Name == H.Name) return &H;
  }
  return nullptr;
}

void PrintUsage(std::ostream& Out) {
  Out << "usage: varstore [--image PATH] [--platform FILE] [--driver-image FILE] [--via smm|comm] [--json] [COMMAND [ARGS]]\n"
         "\n"
         "Boots the emulated platform once on the flash image (default ./varstore.img, created on\n"
         "first use) and answers COMMAND through the driver's own interfaces. Without a command it\n"
         "prints the store and its variables.\n"
         "\n"
         "  --image PATH     flash image file\n"
         "  --platform FILE  platform description (JSON, see docs/platform.md)\n"
         "  --driver-image FILE  boot VarStoreSmm from this PE32+ image or firmware file\n"
         "  --via smm|comm   variable requests through the SMM variable protocol (default) or\n"
         "                   the communication buffer SMI handler\n"
         "  --json           output for programs\n"
         "\n"
         "commands:\n";
  for (const CommandHelp& H : HELP) Out << "  " << H.Synopsis << "\n";
  Out << "\nvarstore COMMAND --help describes one command. Exit status: 0 success, 1 failure, 2 usage.\n";
}

// ---- Variable services, through the protocol or the communication buffer ----

class Services {
 public:
  // Tool owns the object through a pointer to this base class, so destroying it there needs a
  // virtual destructor.
  virtual ~Services() = default;
  // Both implementations write Attributes and Data on success only, so a caller's earlier values
  // survive an error. Enumerate relies on this.
  virtual EFI_STATUS Get(const std::u16string& Name, const EFI_GUID& Guid, uint32_t* Attributes, std::vector<uint8_t>* Data) = 0;
  // Name and Guid: the previous variable in, the next one out.
  virtual EFI_STATUS GetNext(std::u16string* Name, EFI_GUID* Guid) = 0;
  // Empty Data is how CmdDelete asks for a deletion. It is passed on as a size of zero and not
  // turned into a separate call.
  virtual EFI_STATUS Set(const std::u16string& Name, const EFI_GUID& Guid, uint32_t Attributes, const std::vector<uint8_t>& Data) = 0;
  // Look at the status before the three results: the communication buffer version fills them from
  // the reply even when the status is an error.
  virtual EFI_STATUS Query(uint32_t Attributes, uint64_t* MaxStorage, uint64_t* Remaining, uint64_t* MaxSize) = 0;
};

// Calls the driver's table directly. Buffer sizes are settled by calling once, reading the size
// the driver reports, and calling again.
class SmmServices : public Services {
 public:
  explicit SmmServices(emu::Machine& M) : M_(M) {}
  EFI_STATUS Get(const std::u16string& Name, const EFI_GUID& Guid, uint32_t* Attributes, std::vector<uint8_t>* Data) override {
    // Fetched for each request. Without an installed protocol there is nothing to call, and
    // EFI_NOT_READY goes back instead.
    vs::VariableServicesTable* T = Table();
    if (!T) return EFI_NOT_READY;
    std::vector<CHAR16> N = ToChar16z(Name);
    // The driver gets local copies of the name and GUID, so the caller's const arguments are not
    // exposed to a write.
    EFI_GUID G = Guid;
    UINT32 A = 0;
    UINTN Size = 0;
    // The first call announces a size of zero and serves as a probe. The vector holds one byte
    // because data() of an empty vector may be null.
    std::vector<uint8_t> Buffer(1);
    EFI_STATUS S = T->GetVariable(N.data(), &G, &A, &Size, Buffer.data());
    // Retried once with the reported size. If that is too small again, the status is returned like
    // any other error instead of looping.
    if (S == EFI_BUFFER_TOO_SMALL) {
      Buffer.resize(Size ? Size : 1);
      S = T->GetVariable(N.data(), &G, &A, &Size, Buffer.data());
    }
    if (EFI_ERROR(S)) return S;
    // Cuts the buffer to the size the driver returned. This also drops the spare byte: a variable
    // with no data leaves a vector of length zero, not one.
    Buffer.resize(Size);
    *Data = std::move(Buffer);
    *Attributes = A;
    return S;
  }
  // The name goes in and comes out through the same buffer, which therefore needs room for the
  // next name as well as the present one.
  EFI_STATUS GetNext(std::u16string* Name, EFI_GUID* Guid) override {
    vs::VariableServicesTable* T = Table();
    if (!T) return EFI_NOT_READY;
    std::vector<CHAR16> Buffer = ToChar16z(*Name);
    // Room for 64 characters, the terminator included, so that names of ordinary length need no
    // second call.
    if (Buffer.size() < 64) Buffer.resize(64, 0);
    // The interface counts bytes while the vector counts two-byte characters: 64 characters are
    // announced as 128.
    UINTN Size = Buffer.size() * 2;
    EFI_STATUS S = T->GetNextVariableName(&Size, Buffer.data(), Guid);
    if (S == EFI_BUFFER_TOO_SMALL) {
      // Built anew from the caller's name, so the retry does not depend on what the first call
      // left in the old buffer.
      std::vector<CHAR16> Bigger = ToChar16z(*Name);
      // Size came back in bytes. Halving and adding one rounds an odd size up and leaves a spare
      // character: 200 bytes become 101 characters, announced as 202 bytes.
      Bigger.resize(Size / 2 + 1, 0);
      Buffer = Bigger;
      Size = Buffer.size() * 2;
      S = T->GetNextVariableName(&Size, Buffer.data(), Guid);
    }
    if (EFI_ERROR(S)) return S;
    Name->clear();
    // Ends at the terminator, or at the end of the buffer if there is none, so a missing
    // terminator cannot lead the read outside.
    for (size_t I = 0; I < Buffer.size() && Buffer[I]; ++I) Name->push_back(Buffer[I]);
    return S;
  }
  EFI_STATUS Set(const std::u16string& Name, const EFI_GUID& Guid, uint32_t Attributes, const std::vector<uint8_t>& Data) override {
    vs::VariableServicesTable* T = Table();
    if (!T) return EFI_NOT_READY;
    std::vector<CHAR16> N = ToChar16z(Name);
    EFI_GUID G = Guid;
    std::vector<uint8_t> D = Data;
    // Empty data is passed as size zero with a null pointer, since data() of an empty vector has
    // no specified value.
    return T->SetVariable(N.data(), &G, Attributes, D.size(), D.empty() ? nullptr : D.data());
  }
  EFI_STATUS Query(uint32_t Attributes, uint64_t* MaxStorage, uint64_t* Remaining, uint64_t* MaxSize) override {
    vs::VariableServicesTable* T = Table();
    if (!T) return EFI_NOT_READY;
    return T->QueryVariableInfo(Attributes, MaxStorage, Remaining, MaxSize);
  }

 private:
  // Each request of this class comes through here, so the machine is made current before its table
  // is used. The pointer is not kept, because a reboot between two script commands could leave an
  // old one behind.
  vs::VariableServicesTable* Table() {
    M_.MakeCurrent();
    return M_.SmmVariable();
  }
  // Not owned. The machine must outlive this object, which the member order in Tool ensures.
  emu::Machine& M_;
};

// Sends each request as one block: a fixed header, then the name, then the data. The reply
// overwrites the same block, with the status in its first eight bytes and the results in the
// header fields.
class CommServices : public Services {
  // Larger than any record can hold: a size beyond it is not believed.
  static constexpr uint64_t MAX_DATA = 0x1000000;

 public:
  explicit CommServices(emu::Machine& M) : M_(M) {}
  // Works in up to two passes. For a 300-byte variable the first pass offers no room for data and
  // gets EFI_BUFFER_TOO_SMALL with DataSize 300; the second sends a block 300 bytes longer and
  // copies the data out.
  EFI_STATUS Get(const std::u16string& Name, const EFI_GUID& Guid, uint32_t* Attributes, std::vector<uint8_t>* Data) override {
    uint64_t Want = 0;
    for (int Pass = 0; Pass < 2; ++Pass) {
      std::vector<CHAR16> N = ToChar16z(Name);
      const size_t NameSize = N.size() * 2;
      // Header, name and data room follow one another without padding. NameSize is in bytes, two
      // for each character.
      const size_t Length = sizeof(vs::VarCommVariable) + NameSize + Want;
      // Asked for again in each pass, as the longer block of the second pass may need a new buffer
      // and so a new address.
      uint8_t* B = Buffer(Length);
      vs::VarCommVariable H{};
      H.Function = vs::VarCommFnGetVariable;
      H.VendorGuid = Guid;
      H.NameSize = NameSize;
      H.DataSize = Want;
      // Headers are copied in and out with memcpy, so the code does not depend on the alignment of
      // the buffer.
      std::memcpy(B, &H, sizeof H);
      std::memcpy(B + sizeof H, N.data(), NameSize);
      EFI_STATUS S = Deliver(B, Length);
      // H now holds the reply, not the request. Want and NameSize still hold what was sent, and
      // the checks below compare against those.
      std::memcpy(&H, B, sizeof H);
      // Only the first pass may retry, and only for a size within MAX_DATA. Otherwise the
      // too-small status is returned as an error just below, and no huge buffer is requested.
      if (S == EFI_BUFFER_TOO_SMALL && Pass == 0 && H.DataSize <= MAX_DATA) {
        Want = H.DataSize;
        continue;
      }
      if (EFI_ERROR(S)) return S;
      // A reply that claims success with more data than was offered is refused. Copying DataSize
      // bytes would otherwise run past the room reserved for them.
      if (H.DataSize > Want) return EFI_BAD_BUFFER_SIZE;
      // Located with the name size that was sent, not the one in the reply, so a changed NameSize
      // field cannot move the read.
      const uint8_t* D = B + sizeof H + NameSize;
      Data->assign(D, D + H.DataSize);
      *Attributes = H.Attributes;
      return S;
    }
    return EFI_BUFFER_TOO_SMALL;
  }
  EFI_STATUS GetNext(std::u16string* Name, EFI_GUID* Guid) override {
    // In bytes: at least 128, and at least the current name with its terminator. A 100-character
    // name gives 202.
    size_t Capacity = std::max<size_t>(128, (Name->size() + 1) * 2);
    for (int Pass = 0; Pass < 2; ++Pass) {
      std::vector<CHAR16> N = ToChar16z(*Name);
      const size_t Length = sizeof(vs::VarCommName) + Capacity;
      uint8_t* B = Buffer(Length);
      vs::VarCommName H{};
      H.Function = vs::VarCommFnGetNextVariableName;
      H.NameSize = Capacity;
      H.VendorGuid = *Guid;
      std::memcpy(B, &H, sizeof H);
      // The buffer is reused between requests, so the name area is cleared first. Otherwise
      // remains of an earlier request would follow the terminator of a shorter name.
      std::memset(B + sizeof H, 0, Capacity);
      // The limit keeps the copy inside the name area even if the converted name were longer than
      // the capacity.
      std::memcpy(B + sizeof H, N.data(), std::min(Capacity, N.size() * 2));
      EFI_STATUS S = Deliver(B, Length);
      std::memcpy(&H, B, sizeof H);
      // The retry needs a reported size that is really larger and below 1 MiB. With 128 offered
      // and 300 reported, the second pass offers 300; a size that does not grow could not help and
      // ends as an error.
      if (S == EFI_BUFFER_TOO_SMALL && Pass == 0 && H.NameSize > Capacity && H.NameSize < 0x100000) {
        Capacity = H.NameSize;
        continue;
      }
      if (EFI_ERROR(S)) return S;
      Name->clear();
      // Reads whole two-byte characters and stops at a zero or at the capacity. The bound holds
      // even when the reply has no terminator.
      for (size_t I = 0; I + 2 <= Capacity; I += 2) {
        CHAR16 C;
        std::memcpy(&C, B + sizeof H + I, 2);
        if (C == 0) break;
        Name->push_back(C);
      }
      *Guid = H.VendorGuid;
      return S;
    }
    return EFI_BUFFER_TOO_SMALL;
  }
  // One pass is enough, because nothing but the status is read back.
  EFI_STATUS Set(const std::u16string& Name, const EFI_GUID& Guid, uint32_t Attributes, const std::vector<uint8_t>& Data) override {
    std::vector<CHAR16> N = ToChar16z(Name);
    const size_t NameSize = N.size() * 2;
    const size_t Length = sizeof(vs::VarCommVariable) + NameSize + Data.size();
    uint8_t* B = Buffer(Length);
    vs::VarCommVariable H{};
    H.Function = vs::VarCommFnSetVariable;
    H.VendorGuid = Guid;
    H.Attributes = Attributes;
    H.NameSize = NameSize;
    H.DataSize = Data.size();
    std::memcpy(B, &H, sizeof H);
    std::memcpy(B + sizeof H, N.data(), NameSize);
    // Skipped for empty data, whose pointer may be null; memcpy needs valid pointers even for a
    // length of zero.
    if (!Data.empty()) std::memcpy(B + sizeof H + NameSize, Data.data(), Data.size());
    return Deliver(B, Length);
  }
  // The request has no variable part, so its length is the structure alone. The results are copied
  // out whatever the status is.
  EFI_STATUS Query(uint32_t Attributes, uint64_t* MaxStorage, uint64_t* Remaining, uint64_t* MaxSize) override {
    uint8_t* B = Buffer(sizeof(vs::VarCommQuery));
    vs::VarCommQuery Q{};
    Q.Function = vs::VarCommFnQueryVariableInfo;
    Q.Attributes = Attributes;
    std::memcpy(B, &Q, sizeof Q);
    EFI_STATUS S = Deliver(B, sizeof Q);
    std::memcpy(&Q, B, sizeof Q);
    *MaxStorage = Q.MaximumVariableStorageSize;
    *Remaining = Q.RemainingVariableStorageSize;
    *MaxSize = Q.MaximumVariableSize;
    return S;
  }

 private:
  // One buffer outside SMRAM, reused until it is too small or a reboot
  // released it (the machine's boot count tells).
  uint8_t* Buffer(size_t Size) {
    // Three reasons to ask for a buffer: none yet, one too small, or a boot count that differs
    // from the one noted at allocation. The returned pointer holds until the next call that meets
    // one of them.
    if (!Buf_ || Size > BufSize_ || BootCount_ != M_.BootCount()) {
      // The 4096-byte minimum lets a run of small requests share one buffer: a 200-byte request
      // followed by one of 3000 bytes allocates once.
      BufSize_ = std::max<size_t>(Size, 4096);
      Buf_ = static_cast<uint8_t*>(M_.CommBuffer(BufSize_));
      BootCount_ = M_.BootCount();
    }
    return Buf_;
  }
  // Hands the block to the driver's handler and returns the status that the handler left in the
  // buffer. The dispatch status counts only when no handler answered.
  EFI_STATUS Deliver(uint8_t* B, size_t Length) {
    // Communicate takes the length by pointer, so it gets a copy and Length stays as it was.
    size_t Size = Length;
    EFI_STATUS Dispatch = M_.Communicate(vs::gVarCommGuid, B, &Size);
    uint64_t Status;
    // These eight bytes held the request's function code, and a handler overwrites them with its
    // status. The test below tells the two apart by the top hex digit: an error such as
    // EFI_NOT_FOUND, 0x800000000000000E, starts with 8 and not with C.
    std::memcpy(&Status, B, 8);
    // No handler ran: the buffer still holds the function code.
    if (EFI_ERROR(Dispatch) && (Status >> 60) == 0xC) return Dispatch;
    // Also reached when the dispatch reported an error but the buffer holds a status. The
    // handler's own answer then wins, as it is the more exact one.
    return Status;
  }
  emu::Machine& M_;
  uint8_t* Buf_ = nullptr;
  size_t BufSize_ = 0;
  // Boot count at the time of the allocation. A difference from the machine's count marks Buf_ as
  // stale.
  size_t BootCount_ = 0;
};

// ---- Files ----

bool ReadFile(const std::string& Path, std::vector<uint8_t>* Out) {
  std::ifstream F(Path, std::ios::binary);
  if (!F) return false;
  // Replaces whatever Out held. An empty file gives an empty vector and is not an error in itself.
  Out->assign(std::istreambuf_iterator<char>(F), std::istreambuf_iterator<char>());
  return !F.bad();
}

// Writes a temporary file next to the target and renames it over the target. If the temporary file
// cannot be opened or the rename fails, the old target stays as it was. Used for the flash image
// and for "get --out".
bool WriteFileAtomic(const std::string& Path, const std::vector<uint8_t>& Bytes, std::string* Error) {
  const std::string Tmp = Path + ".tmp";
  {
    // The inner block closes the stream, and so flushes it, before the rename below. A rename
    // while data was still buffered could put a short file in place.
    std::ofstream F(Tmp, std::ios::binary | std::ios::trunc);
    if (!F) {
      *Error = "cannot write " + Tmp + ": " + std::strerror(errno);
      return false;
    }
    F.write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
    if (!F) {
      *Error = "cannot write " + Tmp;
      return false;
    }
  }
  if (std::rename(Tmp.c_str(), Path.c_str()) != 0) {
    *Error = "cannot replace " + Path + ": " + std::strerror(errno);
    // Done after the message is built, because remove may change errno. It clears the temporary
    // file that can no longer take the target's place.
    std::remove(Tmp.c_str());
    return false;
  }
  return true;
}

bool FileExists(const std::string& Path) {
  std::ifstream F(Path, std::ios::binary);
  return static_cast<bool>(F);
}

// Geometry of an image file made elsewhere: its areas by their volume headers.
std::optional<emu::FlashGeometry> InferGeometry(const std::vector<uint8_t>& Bytes) {
  // One or two areas are accepted. None, or more than two, gives no geometry, and the caller
  // reports the image as not usable.
  std::vector<DumpArea> Areas = FindAreas(Bytes);
  if (Areas.empty() || Areas.size() > 2) return std::nullopt;
  // The geometry can express just areas of equal size lying back to back. Two areas of 0x40000 at
  // 0 and 0x40000 pass; with the second at 0x80000, or of another size, only the first is kept.
  if (Areas.size() == 2 && (Areas[1].Size != Areas[0].Size || Areas[1].Offset != Areas[0].Offset + Areas[0].Size)) {
    Areas.resize(1);
  }
  emu::FlashGeometry G;
  // The file as a whole is the device, so bytes before and after the areas are part of the flash
  // and are written back with it.
  G.FlashSize = Bytes.size();
  G.AreaSize = Areas[0].Size;
  G.AreaCount = static_cast<uint32_t>(Areas.size());
  G.BaseOffset = Areas[0].Offset;
  // A lone area with room for a second behind it keeps the usual two areas.
  if (G.AreaCount == 1 && G.BaseOffset + 2 * G.AreaSize <= G.FlashSize) G.AreaCount = 2;
  // Checked last, after the count may have grown to two. A 0x100000-byte image with one 0x40000
  // area at 0x80000 gets two, since 0x80000 + 2 * 0x40000 ends exactly at the file's end. Check
  // returns a message, and an empty one means the geometry holds.
  if (!G.Check().empty()) return std::nullopt;
  return G;
}

// ---- The tool ----

struct Globals {
  std::string Image = DEFAULT_IMAGE;
  std::string PlatformFile;
  std::string DriverImage;  // VarStoreSmm image or firmware file to boot instead of the linked-in driver
  // RunVarstore accepts just "smm" and "comm". Tool::Open compares with "comm" and takes the table
  // for the other.
  std::string Via = "smm";
  bool Json = false;
};

class Tool {
 public:
  Tool(Globals G, std::istream& In, std::ostream& Out, std::ostream& Err) : G_(std::move(G)), In_(In), Out_(Out), Err_(Err) {}

  int Main(const std::string& Command, const std::vector<std::string>& Args);

 private:
  // Session: the machine, booted once on the image.
  Outcome Open();
  Outcome Save();
  Outcome LoadConfig(emu::MachineConfig* Config);
  Outcome NeedServices(const std::string& Command);
  std::vector<DumpArea> MachineAreas();

  Outcome Run(const std::string& Command, const std::vector<std::string>& Args, OutMode Mode, std::ostream& Out);
  Outcome CmdOverview(OutMode Mode, std::ostream& Out);
  Outcome CmdList(const std::vector<std::string>& Args, OutMode Mode, std::ostream& Out);
  Outcome CmdGet(const std::vector<std::string>& Args, OutMode Mode, std::ostream& Out);
  Outcome CmdSet(const std::vector<std::string>& Args, OutMode Mode, std::ostream& Out);
  Outcome CmdDelete(const std::vector<std::string>& Args, OutMode Mode, std::ostream& Out);
  Outcome CmdQuery(const std::vector<std::string>& Args, OutMode Mode, std::ostream& Out);
  Outcome CmdDump(const std::vector<std::string>& Args, OutMode Mode, std::ostream& Out);
  Outcome CmdFields(const std::vector<std::string>& Args, OutMode Mode, std::ostream& Out);
  Outcome CmdGuids(const std::vector<std::string>& Args, OutMode Mode, std::ostream& Out);
  Outcome CmdScript(const std::vector<std::string>& Args, OutMode Mode, std::ostream& Out);
  Outcome CmdSmi(const std::vector<std::string>& Args, OutMode Mode, std::ostream& Out);
  Outcome CmdInstall(const std::vector<std::string>& Args, OutMode Mode, std::ostream& Out);
  Outcome CmdExitBootServices(const std::vector<std::string>& Args, OutMode Mode, std::ostream& Out);
  Outcome CmdReadyToLock(const std::vector<std::string>& Args, OutMode Mode, std::ostream& Out);
  Outcome CmdReboot(const std::vector<std::string>& Args, OutMode Mode, std::ostream& Out);
  Outcome CmdPowerCut(const std::vector<std::string>& Args, OutMode Mode, std::ostream& Out);
  Outcome CmdFailFlash(const std::vector<std::string>& Args, OutMode Mode, std::ostream& Out);
  // password, mailbox and set --field (tools/lib/PlatformCommands.h).
  Outcome CmdBoard(const std::string& Command, const std::vector<std::string>& Args, OutMode Mode, std::ostream& Out);
  VariableIo BoardIo();
  Outcome CmdSecureBoot(const std::vector<std::string>& Args, OutMode Mode, std::ostream& Out);

  // Attributes and Size keep their zeros when the walk was asked for names alone or when reading
  // the variable failed.
  struct VarInfo {
    std::u16string Name;
    EFI_GUID Guid;
    uint32_t Attributes = 0;
    uint64_t Size = 0;
  };
  Outcome Enumerate(const std::string& Command, std::vector<VarInfo>* Vars, bool WithData);
  // The GUID for NAME: --guid, else the one variable of that name.
  Outcome ResolveGuid(const std::string& Command, const std::u16string& Name, const Parsed& P, bool ForWrite, EFI_GUID* Guid,
                      bool* Exists);

  Globals G_;
  std::istream& In_;
  std::ostream& Out_;
  std::ostream& Err_;
  // Set while a script's lines run; it makes a script command within a script fail.
  bool InScript_ = false;

  // Null until Open succeeds, so it doubles as the sign that a session exists. Declared before
  // Svc_, which refers to it: members are destroyed in reverse order, so the services go first.
  std::unique_ptr<emu::Machine> M_;
  std::unique_ptr<Services> Svc_;
  // The image bytes as last read or written. Save compares the flash with them to see whether the
  // file needs writing.
  std::vector<uint8_t> Loaded_;
  // True when no image file was found at Open, until the first successful save. It makes Save
  // write the file even though there is nothing to compare with.
  bool Created_ = false;
  EFI_STATUS EntryStatus_ = EFI_NOT_STARTED;
};

// Without a platform file Config keeps its defaults, and that is a success.
Outcome Tool::LoadConfig(emu::MachineConfig* Config) {
  if (G_.PlatformFile.empty()) return {};
  std::string Error;
  // Counted as a usage error, since the file was named on the command line.
  if (!emu::LoadPlatformDescription(G_.PlatformFile, Config, &Error)) return Fail("platform: " + Error, EXIT_USAGE);
  return {};
}

Outcome Tool::Open() {
  if (M_) return {};
  emu::MachineConfig Config;
  if (Outcome O = LoadConfig(&Config); O.Code) return O;
  if (!G_.DriverImage.empty()) Config.DriverImage = G_.DriverImage;
  std::vector<uint8_t> Bytes;
  const bool Exists = FileExists(G_.Image);
  if (Exists) {
    if (!ReadFile(G_.Image, &Bytes)) return Fail(G_.Image + ": cannot read: " + std::strerror(errno));
    if (Bytes.size() != Config.Flash.DeviceSize()) {
      std::optional<emu::FlashGeometry> Inferred = G_.PlatformFile.empty() ? InferGeometry(Bytes) : std::nullopt;
      if (!Inferred) {
        return Fail(G_.Image + ": " + std::to_string(Bytes.size()) + " bytes, the platform's flash has " +
                    std::to_string(Config.Flash.DeviceSize()));
      }
      Config.Flash = *Inferred;
    }
    if (Bytes.size() % emu::EmuFlash::kBlockSize != 0) {
      return Fail(G_.Image + ": size " + std::to_string(Bytes.size()) + " is not a whole number of 4 KiB blocks");
    }
  }
  M_ = std::make_unique<emu::Machine>(Config);
  if (!M_->Valid()) {
    std::string E = M_->Error();
    M_.reset();
    return Fail("platform: " + E, EXIT_USAGE);
  }
  if (Exists) {
    if (!M_->Flash().RestoreSnapshot(Bytes)) {
      M_.reset();
      return Fail(G_.Image + ": does not fit the flash device");
    }
    Loaded_ = std::move(Bytes);
  } else {
    Created_ = true;
  }
  if (G_.Via == "comm") {
    Svc_ = std::make_unique<CommServices>(*M_);
  } else {
    Svc_ = std::make_unique<SmmServices>(*M_);
  }
  EntryStatus_ = M_->Boot();
  return {};
}

// Called once by Main, after the command. A script's changes are therefore written together at its
// end.
Outcome Tool::Save() {
  // Commands that never opened the machine, such as fields, guids or a dump with --no-boot, leave
  // the image file alone.
  if (!M_) return {};
  std::vector<uint8_t> Now = M_->Flash().Snapshot();
  // An unchanged flash is not written back, so reading commands do not touch an existing file
  // unless the boot itself altered the store.
  if (!Created_ && Now == Loaded_) return {};
  std::string Error;
  if (!WriteFileAtomic(G_.Image, Now, &Error)) return Fail("save: " + Error);
  // Updated only after the write succeeded, so the reference keeps matching the file.
  Loaded_ = std::move(Now);
  Created_ = false;
  return {};
}

Outcome Tool::NeedServices(const std::string& Command) {
  if (Outcome O = Open(); O.Code) return O;
  if (!M_->ImageError().empty()) return Fail(Command + ": driver image: " + M_->ImageError());
  if (EFI_ERROR(M_->LastBootStatus())) return Fail(Command + ": driver entry failed: " + StatusName(M_->LastBootStatus()));
  if (M_->SmmVariable() == nullptr) return Fail(Command + ": the SMM variable protocol is not installed");
  return {};
}

// Offsets are relative to the start of the flash, as AnalyseFlash expects, with the main area
// first.
std::vector<DumpArea> Tool::MachineAreas() {
  std::vector<DumpArea> Areas;
  // The areas as the flash-area HOB names them (main first), when it names
  // areas inside the device; else as the geometry lays them out.
  const emu::MachineConfig& C = M_->Config();
  const emu::FlashAreaHob H = M_->AreaHob();
  const uint64_t Base = M_->Flash().Base(), Size = M_->Flash().Size();
  // True if a whole area starting at address A fits in the device. Written with subtractions so
  // that no sum can overflow: in a 0x100000-byte device with 0x40000-byte areas, the highest
  // accepted offset is 0xC0000.
  auto Inside = [&](uint64_t A) { return A >= Base && H.AreaSize <= Size && A - Base <= Size - H.AreaSize; };
  if (C.HobList && C.FlashAreaHob && H.AreaSize != 0 && Inside(H.MainAreaAddress)) {
    // The HOB holds addresses, so the device's base is taken off to get an offset.
    Areas.push_back({H.MainAreaAddress - Base, H.AreaSize});
    // A zero backup address counts as no backup area. One outside the device is left out, and the
    // main area is still returned.
    if (H.BackupAreaAddress != 0 && Inside(H.BackupAreaAddress)) Areas.push_back({H.BackupAreaAddress - Base, H.AreaSize});
    return Areas;
  }
  // Reached when the machine has no such HOB or its main area does not fit. The geometry's offsets
  // are already relative to the device.
  const emu::FlashGeometry& Geo = M_->Config().Flash;
  for (uint32_t I = 0; I < Geo.AreaCount; ++I) Areas.push_back({Geo.AreaOffset(I), Geo.AreaSize});
  return Areas;
}

// Walks the variables by feeding each returned name and GUID back in, starting from an empty name.
// On an error, Vars keeps what was found so far, which the overview still prints.
Outcome Tool::Enumerate(const std::string& Command, std::vector<VarInfo>* Vars, bool WithData) {
  std::u16string Name;
  EFI_GUID Guid{};
  // Keyed by name and GUID together, as one name may exist under several GUIDs. The GUID goes in
  // as text because a set needs an ordering.
  std::set<std::pair<std::u16string, std::string>> Seen;
  for (;;) {
    EFI_STATUS S = Svc_->GetNext(&Name, &Guid);
    // The regular end of the walk; it is also the first answer from an empty store.
    if (S == EFI_NOT_FOUND) break;
    if (EFI_ERROR(S)) return Fail(Command + ": GetNextVariableName: " + StatusName(S));
    // A walk that comes back to a name it gave is a driver fault; stop there.
    if (!Seen.insert({Name, FormatGuid(Guid)}).second) return Fail(Command + ": GetNextVariableName repeats " + Ucs2ToUtf8(Name));
    VarInfo V;
    V.Name = Name;
    V.Guid = Guid;
    if (WithData) {
      std::vector<uint8_t> Data;
      // A variable that cannot be read is still listed, with size and attributes zero, so one bad
      // variable does not hide the others.
      if (!EFI_ERROR(Svc_->Get(Name, Guid, &V.Attributes, &Data))) V.Size = Data.size();
    }
    Vars->push_back(V);
  }
  return {};
}

// Settles which GUID a bare name means: --guid first, then a single existing variable of that
// name, then the setup map. If these give nothing, a write falls back to the EFI global GUID and
// other commands report EFI_NOT_FOUND. Guid is set whenever the result is a success.
Outcome Tool::ResolveGuid(const std::string& Command, const std::u16string& Name, const Parsed& P, bool ForWrite, EFI_GUID* Guid,
                          bool* Exists) {
  const std::string N8 = Ucs2ToUtf8(Name);
  *Exists = false;
  // An explicit GUID skips the search by name, so it works even when the name is ambiguous.
  if (const std::string* G = P.Value("--guid")) {
    std::optional<EFI_GUID> Parsed = ParseGuid(*G);
    if (!Parsed) return Usage(Command + ": " + *G + ": not a GUID or a known GUID name (see varstore guids)");
    *Guid = *Parsed;
    // Scratch results: the read serves only to learn whether the variable exists.
    uint32_t A;
    std::vector<uint8_t> D;
    *Exists = !EFI_ERROR(Svc_->Get(Name, *Guid, &A, &D));
    return {};
  }
  // Names are enough for the match, so the walk is asked not to read each variable's data.
  std::vector<VarInfo> Vars;
  if (Outcome O = Enumerate(Command, &Vars, false); O.Code) return O;
  std::vector<EFI_GUID> Matches;
  for (const VarInfo& V : Vars) {
    if (V.Name == Name) Matches.push_back(V.Guid);
  }
  // Guessing could read or change the wrong variable. The candidates are listed so that the user
  // can repeat the command with --guid.
  if (Matches.size() > 1) {
    std::string List;
    for (const EFI_GUID& M : Matches) List += (List.empty() ? "" : ", ") + GuidLabel(M);
    return Usage(Command + ": " + N8 + ": several variables of this name (" + List + "); give --guid");
  }
  if (Matches.size() == 1) {
    *Guid = Matches[0];
    *Exists = true;
    return {};
  }
  // Not there: the GUID the setup map fixes for the name, else EFI global.
  if (std::optional<uint8_t> T = setupdecode::TableTypeForName(Name)) {
    // A table's variable need not have a fixed GUID. Without one the search falls through to the
    // last step.
    const setupdecode::SetupVariable* V = setupdecode::VariableForType(*T);
    if (V && V->Guid) {
      *Guid = *V->Guid;
      // Success with Exists still false, for reads as well: the driver then answers the request
      // for the missing variable itself.
      return {};
    }
  }
  // Only set passes ForWrite, as it alone can sensibly name a variable that does not exist yet.
  if (!ForWrite) return Fail(Command + ": " + N8 + ": " + StatusName(EFI_NOT_FOUND));
  *Guid = gEfiGlobalVariableGuid;
  return {};
}

// ---- Output helpers ----

void VarJson(JsonWriter& J, const std::u16string& Name, const EFI_GUID& Guid, uint32_t Attributes, uint64_t Size) {
  // Adds fields to the object the caller has open; the caller also closes it. The fixed set of
  // keys keeps variables alike across commands.
  J.Field("name", Ucs2ToUtf8(Name)).Field("guid", FormatGuid(Guid)).Field("guidName", GuidLabel(Guid));
  J.Field("attributes", Attributes).Field("attributeNames", FormatAttributes(Attributes)).Field("size", Size);
}

// Widths are minimums: a longer string is returned uncut and pushes its row to the right, so no
// name is shortened.
std::string Pad(std::string S, size_t W) {
  if (S.size() < W) S.append(W - S.size(), ' ');
  return S;
}

// ---- Commands ----

Outcome Tool::CmdOverview(OutMode Mode, std::ostream& Out) {
  // Uses Open and not NeedServices, so the areas are still shown when the driver's entry failed.
  if (Outcome O = Open(); O.Code) return O;
  const EFI_STATUS Entry = M_->LastBootStatus();
  // Nested default stores are left out, as the overview lists areas only.
  StoreDumpResult D = AnalyseFlash(M_->Flash().Snapshot(), MachineAreas(), false);
  std::vector<VarInfo> Vars;
  // A failure to list the variables is kept here and returned after the output, so the areas and
  // the variables found so far are still shown.
  Outcome Listed;
  uint64_t Max = 0, Remaining = 0, MaxSize = 0;
  // Starts as an error, so the storage figures are left out when the query below is not made.
  EFI_STATUS Q = EFI_NOT_READY;
  if (!EFI_ERROR(Entry) && M_->SmmVariable()) {
    Listed = Enumerate("list", &Vars, true);
    Q = Svc_->Query(DEFAULT_ATTRIBUTES, &Max, &Remaining, &MaxSize);
  }
  if (Mode == OutMode::Json) {
    JsonWriter J;
    J.BeginObject().Field("image", G_.Image).Field("created", Created_).Field("flashSize", M_->Flash().Size());
    J.Field("entryStatus", StatusName(Entry));
    J.Key("areas").BeginArray();
    for (const DumpStore& S : D.Stores) {
      J.BeginObject().Field("label", S.Label).Field("offset", S.Base).Field("size", S.Size);
      J.Field("stateByte", static_cast<uint32_t>(S.StateByte)).Field("stateText", DescribeState(S.StateByte, S.HeaderValid));
      J.Field("selected", S.Selected).Field("records", static_cast<uint64_t>(S.Records.size())).Field("freeBytes", S.FreeBytes);
      J.EndObject();
    }
    J.EndArray();
    if (!EFI_ERROR(Q)) {
      J.Key("query").BeginObject().Field("maximumStorage", Max).Field("remainingStorage", Remaining).Field("maximumVariableSize", MaxSize).EndObject();
    }
    J.Key("variables").BeginArray();
    for (const VarInfo& V : Vars) {
      J.BeginObject();
      VarJson(J, V.Name, V.Guid, V.Attributes, V.Size);
      J.EndObject();
    }
    J.EndArray().EndObject();
    Out << J.Text() << "\n";
  } else if (Mode == OutMode::Line) {
    Out << "status: entry " << StatusName(Entry) << "; " << DumpSummary(D) << "; " << Vars.size() << " variables\n";
  } else {
    Out << G_.Image << (Created_ ? " (created)" : "") << ": flash " << Hex(M_->Flash().Size()) << " bytes, "
        << M_->Config().Flash.AreaCount << " area" << (M_->Config().Flash.AreaCount == 1 ? "" : "s") << " of "
        << Hex(M_->Config().Flash.AreaSize) << "\n";
    Out << "driver entry: " << StatusName(Entry) << "\n";
    for (const DumpStore& S : D.Stores) {
      Out << "  " << S.Label << " at " << Hex(S.Base) << ": " << DescribeState(S.StateByte, S.HeaderValid) << (S.Selected ? "  <- selected" : "");
      if (S.HeaderValid) {
        Out << "; " << S.Records.size() << " record" << (S.Records.size() == 1 ? "" : "s") << ", " << Hex(S.FreeBytes) << " bytes free";
      }
      Out << "\n";
    }
    if (!EFI_ERROR(Q)) {
      Out << "storage (nv,bs,rt): maximum " << Max << ", remaining " << Remaining << ", largest variable " << MaxSize << "\n";
    }
    Out << "\n" << Vars.size() << " variable" << (Vars.size() == 1 ? "" : "s") << ":\n";
    for (const VarInfo& V : Vars) {
      Out << "  " << Pad(GuidLabel(V.Guid), 36) << " " << Pad(Ucs2ToUtf8(V.Name), 24) << " " << Pad(FormatAttributes(V.Attributes), 12)
          << " " << V.Size << "\n";
    }
  }
  // A listing failure takes precedence over a failed entry. Both come after the output is
  // complete, because Main prints the overview even for a nonzero code.
  if (Listed.Code) return Listed;
  if (EFI_ERROR(Entry)) return Fail("driver entry failed: " + StatusName(Entry));
  return {};
}

Outcome Tool::CmdList(const std::vector<std::string>& Args, OutMode Mode, std::ostream& Out) {
  Parsed P;
  std::string E;
  // Arguments are checked before the machine is opened. A mistyped option therefore costs no boot
  // and does not create an image file.
  if (!ParseOptions(Args, {{}, {"--guid"}, {{"-g", "--guid"}}}, &P, &E)) return Usage("list: " + E);
  if (!P.Positional.empty()) return Usage("list: unexpected argument " + P.Positional[0]);
  // Unset means no filter. The GUID is parsed here, before the boot, for the same reason as the
  // options.
  std::optional<EFI_GUID> Filter;
  if (const std::string* G = P.Value("--guid")) {
    Filter = ParseGuid(*G);
    if (!Filter) return Usage("list: " + *G + ": not a GUID or a known GUID name");
  }
  if (Outcome O = NeedServices("list"); O.Code) return O;
  std::vector<VarInfo> All, Vars;
  if (Outcome O = Enumerate("list", &All, true); O.Code) return O;
  for (const VarInfo& V : All) {
    // Filtered after the full walk, since GetNextVariableName has no way to ask for one vendor.
    if (!Filter || GuidEqual(*Filter, V.Guid)) Vars.push_back(V);
  }
  if (Mode == OutMode::Json) {
    JsonWriter J;
    J.BeginObject().Field("command", "list").Key("variables").BeginArray();
    for (const VarInfo& V : Vars) {
      J.BeginObject();
      VarJson(J, V.Name, V.Guid, V.Attributes, V.Size);
      J.EndObject();
    }
    J.EndArray().EndObject();
    Out << J.Text() << "\n";
  } else if (Mode == OutMode::Line) {
    Out << "list: " << Vars.size() << " variable" << (Vars.size() == 1 ? "" : "s");
    for (const VarInfo& V : Vars) Out << " " << GuidLabel(V.Guid) << ":" << Ucs2ToUtf8(V.Name);
    Out << "\n";
  } else {
    for (const VarInfo& V : Vars) {
      Out << Pad(GuidLabel(V.Guid), 36) << " " << Pad(Ucs2ToUtf8(V.Name), 24) << " " << Pad(FormatAttributes(V.Attributes), 12) << " "
          << V.Size << "\n";
    }
  }
  return {};
}

Outcome Tool::CmdGet(const std::vector<std::string>& Args, OutMode Mode, std::ostream& Out) {
  Parsed P;
  std::string E;
  OptSpec Spec{{"--hex", "--raw", "--text", "--utf16", "--decode"}, {"--guid", "--out", "--table", "--field"}, {{"-g", "--guid"}}};
  if (!ParseOptions(Args, Spec, &P, &E)) return Usage("get: " + E);
  if (P.Positional.size() != 1) return Usage("get: give one variable name");
  std::optional<std::u16string> Name = Utf8ToUcs2(P.Positional[0]);
  if (!Name || Name->empty()) return Usage("get: " + P.Positional[0] + ": not a variable name");
  // Adds up truth values to count the output forms. More than one is refused, as their results
  // would compete for the same output.
  int Forms = P.Has("--hex") + P.Has("--raw") + P.Has("--text") + P.Has("--utf16") + P.Has("--out") + P.Has("--decode");
  if (Forms > 1) return Usage("get: choose one of --hex, --raw, --text, --utf16, --out, --decode");
  // --table or --field alone turns decoding on, so --decode need not be given with them.
  const bool Decode = P.Has("--decode") || P.Has("--table") || P.Has("--field");
  std::optional<uint8_t> Table;
  // An unknown table name is refused before the boot.
  if (const std::string* T = P.Value("--table")) {
    Table = setupdecode::ParseTableType(*T);
    if (!Table) return Usage("get: " + *T + ": not a field table (0-4 or Setup, CpuSetup, MeSetup, SaSetup, PchSetup)");
  }
  if (Outcome O = NeedServices("get"); O.Code) return O;
  EFI_GUID Guid;
  bool Exists;
  // With ForWrite false, an unknown name normally ends here as EFI_NOT_FOUND.
  if (Outcome O = ResolveGuid("get", *Name, P, false, &Guid, &Exists); O.Code) return O;
  const std::string N8 = P.Positional[0];
  uint32_t Attributes = 0;
  std::vector<uint8_t> Data;
  EFI_STATUS S = Svc_->Get(*Name, Guid, &Attributes, &Data);
  if (EFI_ERROR(S)) return Fail("get: " + N8 + ": " + StatusName(S));

  if (Decode) {
    // Without --table the choice depends on name and GUID together, so a variable that merely
    // shares a name need not match. --table overrides this and decodes any variable's bytes.
    if (!Table) Table = setupdecode::TableTypeForVariable(*Name, Guid);
    if (!Table) return Usage("get: " + N8 + " (" + GuidLabel(Guid) + "): no field table for this variable; give --table");
    setupdecode::DecodedSetup Dec = setupdecode::DecodeSetupData(*Table, Data.data(), Data.size());
    // Empty means show each field of the table.
    std::set<std::string> Only;
    if (const std::string* F = P.Value("--field")) {
      std::stringstream SS(*F);
      std::string Item;
      // "A,B" gives the two names A and B. Each is checked against the table, so a misspelt name
      // is an error and not an empty result.
      while (std::getline(SS, Item, ',')) {
        if (!setupdecode::FindField(*Table, Item)) return Usage("get: " + Item + ": no such field in table " + std::to_string(*Table));
        Only.insert(Item);
      }
    }
    // Not tested for null: this relies on each type that the parser or the lookup returns having
    // an entry in the setup map.
    const char* TableName = setupdecode::VariableForType(*Table)->Name;
    if (Mode == OutMode::Json) {
      JsonWriter J;
      J.BeginObject().Field("command", "get");
      VarJson(J, *Name, Guid, Attributes, Data.size());
      J.Field("table", static_cast<uint32_t>(*Table)).Field("tableName", TableName).Field("tableSize", Dec.TableSize);
      J.Field("trailingBytes", Dec.TrailingBytes()).Field("missingFields", static_cast<uint64_t>(Dec.MissingFields()));
      J.Key("fields").BeginArray();
      for (const setupdecode::DecodedField& F : Dec.Fields) {
        if (!Only.empty() && !Only.count(F.Name)) continue;
        J.BeginObject().Field("name", F.Name).Field("offset", F.Offset).Field("size", F.Size).Field("present", F.Present);
        // A field beyond the end of the data has no value. JSON leaves the key out and marks the
        // field as not present; the text forms print "-".
        if (F.Present) J.Field("value", F.Value);
        J.EndObject();
      }
      J.EndArray().EndObject();
      Out << J.Text() << "\n";
    } else if (Mode == OutMode::Line) {
      Out << "get: " << N8 << " " << GuidLabel(Guid) << " table " << TableName;
      for (const setupdecode::DecodedField& F : Dec.Fields) {
        if (!Only.empty() && !Only.count(F.Name)) continue;
        // One NAME=VALUE word per field, with the width of the value taken from the field's size.
        Out << " " << F.Name << "=" << (F.Present ? setupdecode::FormatValue(F.Value, F.Size) : "-");
      }
      Out << "\n";
    } else {
      Out << N8 << "  " << GuidLabel(Guid) << "  " << FormatAttributes(Attributes) << "  " << Data.size() << " bytes; table "
          << static_cast<int>(*Table) << " (" << TableName << "), " << Dec.Fields.size() << " fields, " << Dec.TableSize << " bytes\n";
      if (Dec.MissingFields()) Out << "  " << Dec.MissingFields() << " fields lie beyond the data\n";
      if (Dec.TrailingBytes()) Out << "  " << Dec.TrailingBytes() << " bytes beyond the last field\n";
      Out << "offset  size  value               name\n";
      for (const setupdecode::DecodedField& F : Dec.Fields) {
        if (!Only.empty() && !Only.count(F.Name)) continue;
        Out << Pad(Hex(F.Offset, 4), 8) << Pad(std::to_string(F.Size), 6)
            << Pad(F.Present ? setupdecode::FormatValue(F.Value, F.Size) : "-", 20) << F.Name << "\n";
      }
    }
    return {};
  }

  // The file is written before anything is reported, so a failed write produces no success line.
  // In human mode a success prints nothing.
  if (const std::string* File = P.Value("--out")) {
    std::string Err;
    if (!WriteFileAtomic(*File, Data, &Err)) return Fail("get: " + Err);
    if (Mode == OutMode::Json) {
      JsonWriter J;
      J.BeginObject().Field("command", "get");
      VarJson(J, *Name, Guid, Attributes, Data.size());
      J.Field("file", *File).EndObject();
      Out << J.Text() << "\n";
    } else if (Mode == OutMode::Line) {
      Out << "get: " << N8 << " " << GuidLabel(Guid) << " " << FormatAttributes(Attributes) << " " << Data.size() << " -> " << *File << "\n";
    }
    return {};
  }
  // Raw bytes are for human mode alone. They would break JSON and the one-line rule of scripts,
  // where the data appears as hex instead.
  if (P.Has("--raw") && Mode == OutMode::Human) {
    // Written with an explicit length and no newline, so zero bytes pass through and the output
    // equals the data.
    Out.write(reinterpret_cast<const char*>(Data.data()), static_cast<std::streamsize>(Data.size()));
    return {};
  }
  std::string Text;
  if (P.Has("--text")) Text.assign(Data.begin(), Data.end());
  if (P.Has("--utf16")) {
    std::u16string U;
    // Takes byte pairs, low byte first, up to the first zero character. 41 00 42 00 00 00 gives
    // "AB"; an odd last byte is ignored.
    for (size_t I = 0; I + 1 < Data.size(); I += 2) {
      char16_t C = static_cast<char16_t>(Data[I] | (Data[I + 1] << 8));
      if (C == 0) break;
      U += C;
    }
    Text = Ucs2ToUtf8(U);
  }
  if (Mode == OutMode::Json) {
    JsonWriter J;
    J.BeginObject().Field("command", "get");
    VarJson(J, *Name, Guid, Attributes, Data.size());
    J.Field("data", ToHex(Data));
    if (P.Has("--text") || P.Has("--utf16")) J.Field("text", Text);
    J.EndObject();
    Out << J.Text() << "\n";
  } else if (Mode == OutMode::Line) {
    // Text is quoted here, so line breaks in the data are escaped and the result stays on one
    // line.
    Out << "get: " << N8 << " " << GuidLabel(Guid) << " " << FormatAttributes(Attributes) << " " << Data.size() << " "
        << ((P.Has("--text") || P.Has("--utf16")) ? JsonQuote(Text) : ToHex(Data)) << "\n";
  } else if (P.Has("--hex")) {
    Out << ToHex(Data) << "\n";
  } else if (P.Has("--text") || P.Has("--utf16")) {
    Out << Text << "\n";
  } else {
    // Null for a GUID the tool has no short name for; then only the full form is printed.
    const KnownGuid* K = FindKnownGuid(Guid);
    Out << N8 << "  " << FormatGuid(Guid) << (K ? std::string("  ") + K->Short : "") << "\n";
    Out << "attributes " << Hex(Attributes) << " " << FormatAttributes(Attributes) << "\n";
    Out << "size " << Data.size() << "\n";
    for (const std::string& L : HexDumpLines(Data.data(), Data.size())) Out << L << "\n";
  }
  return {};
}

Outcome Tool::CmdSet(const std::vector<std::string>& Args, OutMode Mode, std::ostream& Out) {
  Parsed P;
  std::string E;
  OptSpec Spec{{"--append", "--empty"}, {"--guid", "--attrs", "--hex", "--string", "--utf16", "--file", "--field"}, {{"-g", "--guid"}, {"-a", "--attrs"}}};
  if (!ParseOptions(Args, Spec, &P, &E)) return Usage("set: " + E);
  if (P.Has("--field")) return CmdBoard("set", Args, Mode, Out);
  if (P.Positional.size() != 1) return Usage("set: give one variable name and its data (--hex, --string, --utf16, --file or --empty)");
  const std::string N8 = P.Positional[0];
  std::optional<std::u16string> Name = Utf8ToUcs2(N8);
  if (!Name || Name->empty()) return Usage("set: " + N8 + ": not a variable name");
  int Sources = P.Has("--hex") + P.Has("--string") + P.Has("--utf16") + P.Has("--file") + P.Has("--empty");
  if (Sources != 1) return Usage("set: " + N8 + ": give the data once: --hex, --string, --utf16, --file or --empty");
  std::vector<uint8_t> Data;
  if (const std::string* H = P.Value("--hex")) {
    std::optional<std::vector<uint8_t>> B = ParseHex(*H);
    if (!B) return Usage("set: " + N8 + ": --hex: not hex bytes");
    Data = *B;
  } else if (const std::string* S = P.Value("--string")) {
    Data.assign(S->begin(), S->end());
  } else if (const std::string* U = P.Value("--utf16")) {
    std::optional<std::u16string> W = Utf8ToUcs2(*U);
    if (!W) return Usage("set: " + N8 + ": --utf16: text beyond UCS-2");
    for (char16_t C : *W) {
      Data.push_back(static_cast<uint8_t>(C & 0xFF));
      Data.push_back(static_cast<uint8_t>(C >> 8));
    }
    Data.push_back(0);
    Data.push_back(0);
  } else if (const std::string* F = P.Value("--file")) {
    if (!ReadFile(*F, &Data)) return Fail("set: " + N8 + ": cannot read " + *F);
  }
  std::optional<uint32_t> Attrs;
  if (const std::string* A = P.Value("--attrs")) {
    Attrs = ParseAttributes(*A);
    if (!Attrs) return Usage("set: " + N8 + ": " + *A + ": not attributes (nv, bs, rt, hw, aw, at, ap or a number)");
  }
  if (Outcome O = NeedServices("set"); O.Code) return O;
  EFI_GUID Guid;
  bool Exists;
  if (Outcome O = ResolveGuid("set", *Name, P, true, &Guid, &Exists); O.Code) return O;
  if (!Attrs) {
    Attrs = DEFAULT_ATTRIBUTES;
    uint32_t Old = 0;
    std::vector<uint8_t> D;
    if (Exists && !EFI_ERROR(Svc_->Get(*Name, Guid, &Old, &D))) Attrs = Old;
  }
  if (P.Has("--append")) *Attrs |= EFI_VARIABLE_APPEND_WRITE;
  size_t OldSize = 0;
  if (P.Has("--append") && Exists) {
    uint32_t A = 0;
    std::vector<uint8_t> D;
    if (!EFI_ERROR(Svc_->Get(*Name, Guid, &A, &D))) OldSize = D.size();
  }
  // What the write cost: the driver reports a rebuild and the variables a
  // rebuild had to drop as status codes.
  const emu::StatusCodeRecorder& Codes = M_->Plat().StatusCodes();
  const size_t CodesBefore = Codes.Size();
  EFI_STATUS S = Svc_->Set(*Name, Guid, *Attrs, Data);
  if (S == EFI_OUT_OF_RESOURCES) {
    std::vector<CHAR16> N = ToChar16z(*Name);
    UINTN Full = vs::FullRecordSize(N.data(), *Attrs, Data.size(), OldSize);
    if (Full == 0 || Full > vs::NVAR_MAX_SIZE) {
      return Fail("set: " + N8 + ": " + StatusName(S) + ": its record would take " + (Full ? std::to_string(Full) : "too many") +
                  " bytes, more than the " + std::to_string(vs::NVAR_MAX_SIZE) +
                  " a record can hold; a store holding it could never be rebuilt");
    }
    return Fail("set: " + N8 + ": " + StatusName(S) + ": no room in the store, even after rebuilding it");
  }
  if (EFI_ERROR(S)) return Fail("set: " + N8 + ": " + StatusName(S));
  bool Rebuilt = false;
  uint64_t Dropped = 0;
  for (size_t I = CodesBefore; I < Codes.Size(); ++I) {
    const emu::StatusCodeRecord& R = Codes.Records()[I];
    if (R.Type == smmenv::STATUS_PROGRESS && R.Value == smmenv::STATUS_FLASH_UPDATE) Rebuilt = true;
    if (R.Type == smmenv::STATUS_ERROR_MAJOR && R.Value == smmenv::STATUS_RECLAIM_DROPPED) Dropped += R.Instance;
  }
  Rebuilt = Rebuilt || Dropped != 0;
  if (Mode == OutMode::Json) {
    JsonWriter J;
    J.BeginObject().Field("command", "set");
    VarJson(J, *Name, Guid, *Attrs, Data.size());
    J.Field("status", StatusName(S)).Field("rebuilt", Rebuilt).Field("dropped", Dropped).EndObject();
    Out << J.Text() << "\n";
  } else if (Mode == OutMode::Line) {
    Out << "set: " << N8 << " " << GuidLabel(Guid) << " " << FormatAttributes(*Attrs) << " " << Data.size() << ": " << StatusName(S);
    if (Rebuilt) Out << " rebuilt";
    if (Dropped) Out << " dropped " << Dropped;
    Out << "\n";
  } else {
    Out << "set " << N8 << " (" << GuidLabel(Guid) << "): " << Data.size() << " bytes, " << FormatAttributes(*Attrs);
    if (Dropped) {
      Out << "; the store was full: rebuilding it dropped " << Dropped << " variable" << (Dropped == 1 ? "" : "s")
          << " that are not essential";
    } else if (Rebuilt) {
      Out << "; the store was rebuilt to make room";
    }
    Out << "\n";
  }
  return {};
}

Outcome Tool::CmdDelete(const std::vector<std::string>& Args, OutMode Mode, std::ostream& Out) {
  Parsed P;
  std::string E;
  if (!ParseOptions(Args, {{}, {"--guid", "--attrs"}, {{"-g", "--guid"}, {"-a", "--attrs"}}}, &P, &E)) return Usage("delete: " + E);
  if (P.Positional.size() != 1) return Usage("delete: give one variable name");
  const std::string N8 = P.Positional[0];
  std::optional<std::u16string> Name = Utf8ToUcs2(N8);
  if (!Name || Name->empty()) return Usage("delete: " + N8 + ": not a variable name");
  // UEFI treats zero attributes as a request to delete, so the stored attributes need not be
  // known. --attrs is for trying other values.
  uint32_t Attrs = 0;
  if (const std::string* A = P.Value("--attrs")) {
    std::optional<uint32_t> V = ParseAttributes(*A);
    if (!V) return Usage("delete: " + N8 + ": " + *A + ": not attributes");
    Attrs = *V;
  }
  if (Outcome O = NeedServices("delete"); O.Code) return O;
  EFI_GUID Guid;
  bool Exists;
  // ForWrite is false, so a name that is not found does not end up as a delete request under the
  // global GUID.
  if (Outcome O = ResolveGuid("delete", *Name, P, false, &Guid, &Exists); O.Code) return O;
  // The empty data makes this a deletion; there is no separate delete request in Services.
  EFI_STATUS S = Svc_->Set(*Name, Guid, Attrs, {});
  if (EFI_ERROR(S)) return Fail("delete: " + N8 + ": " + StatusName(S));
  if (Mode == OutMode::Json) {
    JsonWriter J;
    J.BeginObject().Field("command", "delete").Field("name", N8).Field("guid", FormatGuid(Guid)).Field("guidName", GuidLabel(Guid));
    J.Field("status", StatusName(S)).EndObject();
    Out << J.Text() << "\n";
  } else if (Mode == OutMode::Line) {
    Out << "delete: " << N8 << " " << GuidLabel(Guid) << ": " << StatusName(S) << "\n";
  } else {
    Out << "deleted " << N8 << " (" << GuidLabel(Guid) << ")\n";
  }
  return {};
}

Outcome Tool::CmdQuery(const std::vector<std::string>& Args, OutMode Mode, std::ostream& Out) {
  Parsed P;
  std::string E;
  if (!ParseOptions(Args, {{}, {"--attrs"}, {{"-a", "--attrs"}}}, &P, &E)) return Usage("query: " + E);
  if (!P.Positional.empty()) return Usage("query: unexpected argument " + P.Positional[0]);
  std::vector<uint32_t> Sets;
  if (const std::string* A = P.Value("--attrs")) {
    std::optional<uint32_t> V = ParseAttributes(*A);
    if (!V) return Usage("query: " + *A + ": not attributes");
    Sets.push_back(*V);
  } else {
    // One non-volatile set and one volatile set, 0x7 and 0x6.
    Sets = {DEFAULT_ATTRIBUTES, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS};
  }
  if (Outcome O = NeedServices("query"); O.Code) return O;
  struct Row {
    uint32_t Attrs;
    uint64_t Max, Remaining, MaxSize;
  };
  std::vector<Row> Rows;
  for (uint32_t A : Sets) {
    Row R{A, 0, 0, 0};
    EFI_STATUS S = Svc_->Query(A, &R.Max, &R.Remaining, &R.MaxSize);
    // The first failing set ends the command. Printing starts after the loop, so no partial table
    // appears.
    if (EFI_ERROR(S)) return Fail("query: " + FormatAttributes(A) + ": " + StatusName(S));
    Rows.push_back(R);
  }
  if (Mode == OutMode::Json) {
    JsonWriter J;
    J.BeginObject().Field("command", "query").Key("results").BeginArray();
    for (const Row& R : Rows) {
      J.BeginObject().Field("attributes", R.Attrs).Field("attributeNames", FormatAttributes(R.Attrs));
      J.Field("maximumStorage", R.Max).Field("remainingStorage", R.Remaining).Field("maximumVariableSize", R.MaxSize).EndObject();
    }
    J.EndArray().EndObject();
    Out << J.Text() << "\n";
  } else if (Mode == OutMode::Line) {
    Out << "query:";
    for (const Row& R : Rows) {
      Out << " " << FormatAttributes(R.Attrs) << " max " << R.Max << " remaining " << R.Remaining << " largest " << R.MaxSize << ";";
    }
    Out << "\n";
  } else {
    for (const Row& R : Rows) {
      Out << Pad(FormatAttributes(R.Attrs), 12) << " maximum storage " << R.Max << ", remaining " << R.Remaining
          << ", largest variable " << R.MaxSize << "\n";
    }
  }
  return {};
}

Outcome Tool::CmdDump(const std::vector<std::string>& Args, OutMode Mode, std::ostream& Out) {
  Parsed P;
  std::string E;
  if (!ParseOptions(Args, {{"--data", "--no-nested", "--no-boot"}, {}, {}}, &P, &E)) return Usage("dump: " + E);
  if (!P.Positional.empty()) return Usage("dump: unexpected argument " + P.Positional[0]);
  std::vector<uint8_t> Flash;
  std::vector<DumpArea> Areas;
  // Reads the file without creating a machine. M_ stays null, so Main's Save has nothing to write.
  // Once a session exists, its live flash is dumped instead.
  if (P.Has("--no-boot") && !M_) {
    if (InScript_) return Usage("dump: --no-boot is for a run of its own");
    emu::MachineConfig Config;
    if (Outcome O = LoadConfig(&Config); O.Code) return O;
    if (!ReadFile(G_.Image, &Flash)) return Fail("dump: " + G_.Image + ": cannot read: " + std::strerror(errno));
    emu::FlashGeometry Geo = Config.Flash;
    // The same rule as in Open: a geometry is guessed only for a size that does not match and
    // without a platform file.
    if (Flash.size() != Geo.DeviceSize() && G_.PlatformFile.empty()) {
      std::optional<emu::FlashGeometry> Inferred = InferGeometry(Flash);
      if (!Inferred) return Fail("dump: " + G_.Image + ": no store areas found");
      Geo = *Inferred;
    }
    // There is no machine and so no HOB to ask; the geometry's layout gives the areas.
    for (uint32_t I = 0; I < Geo.AreaCount; ++I) Areas.push_back({Geo.AreaOffset(I), Geo.AreaSize});
  } else {
    // Open alone is enough. A store on which the driver's entry failed can still be dumped.
    if (Outcome O = Open(); O.Code) return O;
    // Taken after the boot and after earlier script commands, so the dump includes what they
    // changed in the flash.
    Flash = M_->Flash().Snapshot();
    Areas = MachineAreas();
  }
  StoreDumpResult R = AnalyseFlash(Flash, Areas, !P.Has("--no-nested"));
  if (Mode == OutMode::Json) {
    Out << DumpJson(R) << "\n";
  } else if (Mode == OutMode::Line) {
    Out << "dump: " << DumpSummary(R) << "\n";
  } else {
    // The flash bytes are passed along with the analysis, from which the data of the records is
    // printed on request.
    PrintDump(R, Out, P.Has("--data"), Flash);
  }
  return {};
}

// Works from the built-in setup map and never opens the machine, so it needs no image and creates
// none.
Outcome Tool::CmdFields(const std::vector<std::string>& Args, OutMode Mode, std::ostream& Out) {
  Parsed P;
  std::string E;
  // The empty specification accepts no options, so each one is reported as unknown.
  if (!ParseOptions(Args, {}, &P, &E)) return Usage("fields: " + E);
  if (P.Positional.size() > 1) return Usage("fields: give one table type or variable name");
  if (P.Positional.empty()) {
    if (Mode == OutMode::Json) {
      JsonWriter J;
      J.BeginObject().Field("command", "fields").Key("tables").BeginArray();
      for (const setupdecode::SetupVariable& V : setupdecode::SetupVariables()) {
        J.BeginObject().Field("type", static_cast<uint32_t>(V.Type)).Field("name", V.Name);
        J.Field("rows", static_cast<uint64_t>(setupdecode::FieldTable(V.Type).size())).Field("dataSize", setupdecode::TableDataSize(V.Type));
        // Left out when the map fixes no GUID for the variable; the table form prints "(any)"
        // there.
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
  // As in CmdGet, relies on a successfully parsed type having an entry in the map.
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
    // Each row as NAME@OFFSET:SIZE, with offset and size in decimal.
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

Outcome Tool::CmdGuids(const std::vector<std::string>& Args, OutMode Mode, std::ostream& Out) {
  // No options exist here, so the argument list is tested directly instead of being parsed.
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

// One-line result of the script-only commands.
void EmitSimple(OutMode Mode, std::ostream& Out, const std::string& Command, const std::string& Text, JsonWriter* Extra = nullptr) {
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

Outcome Tool::CmdSmi(const std::vector<std::string>& Args, OutMode Mode, std::ostream& Out) {
  if (Args.size() != 2) return Usage("smi: give a handler GUID and the buffer as hex");
  std::optional<EFI_GUID> Handler = ParseGuid(Args[0]);
  if (!Handler) return Usage("smi: " + Args[0] + ": not a GUID or a known GUID name");
  std::optional<std::vector<uint8_t>> Bytes = ParseHex(Args[1]);
  // At least one byte is needed, as there must be a buffer to deliver.
  if (!Bytes || Bytes->empty()) return Usage("smi: " + Args[1] + ": not hex bytes");
  // Open and not NeedServices: a handler can be called even when the driver's entry failed.
  if (Outcome O = Open(); O.Code) return O;
  uint8_t* B = static_cast<uint8_t*>(M_->CommBuffer(Bytes->size()));
  // The bytes go in exactly as given, without a header, so the caller supplies the whole request
  // including its function code.
  std::memcpy(B, Bytes->data(), Bytes->size());
  size_t Size = Bytes->size();
  EFI_STATUS S = M_->Communicate(*Handler, B, &Size);
  // Copies the length that was sent, not Size, which the call can change. The buffer was requested
  // for that length, so the copy stays inside it.
  std::vector<uint8_t> After(B, B + Bytes->size());
  if (Mode == OutMode::Json) {
    JsonWriter J;
    J.BeginObject().Field("command", "smi").Field("handler", FormatGuid(*Handler)).Field("dispatch", StatusName(S));
    J.Field("size", static_cast<uint64_t>(Size)).Field("buffer", ToHex(After));
    // A status needs eight bytes, so a shorter buffer has none to show. The dispatch status is
    // reported separately and does not make the command fail.
    if (After.size() >= 8) {
      uint64_t St;
      std::memcpy(&St, After.data(), 8);
      J.Field("returnStatus", StatusName(St));
    }
    J.EndObject();
    Out << J.Text() << "\n";
  } else {
    Out << "smi: " << ToHex(After) << "\n";
  }
  return {};
}

Outcome Tool::CmdInstall(const std::vector<std::string>& Args, OutMode Mode, std::ostream& Out) {
  if (Args.size() != 1) return Usage("install: give one protocol GUID");
  std::optional<EFI_GUID> Guid = ParseGuid(Args[0]);
  if (!Guid) return Usage("install: " + Args[0] + ": not a GUID or a known GUID name");
  // The boot comes first, so the driver has had its chance to register for the protocol before it
  // is installed.
  if (Outcome O = Open(); O.Code) return O;
  // An interface of its own for each installation; the protocols this
  // driver waits for carry no functions it calls.
  static uint64_t Dummy[16];
  EFI_STATUS S = M_->InstallSmmProtocol(*Guid, Dummy);
  if (EFI_ERROR(S)) return Fail("install: " + GuidLabel(*Guid) + ": " + StatusName(S));
  EmitSimple(Mode, Out, "install", GuidLabel(*Guid) + ": " + StatusName(S));
  return {};
}

Outcome Tool::CmdExitBootServices(const std::vector<std::string>& Args, OutMode Mode, std::ostream& Out) {
  if (!Args.empty()) return Usage("exit-boot-services: takes no arguments");
  if (Outcome O = Open(); O.Code) return O;
  // The event group is signalled before the SMM protocol is installed, so its handlers run first.
  // The returned count is used just for the message.
  size_t Events = M_->SignalEventGroup(vs::gEfiEventExitBootServicesGuid);
  // Static, because a protocol database keeps the interface pointer after this method has
  // returned.
  static uint64_t Dummy[4];
  EFI_STATUS S = M_->InstallSmmProtocol(vs::gSmmExitBootServicesProtocolGuid, Dummy);
  if (EFI_ERROR(S)) return Fail("exit-boot-services: SMM exit-boot-services protocol: " + StatusName(S));
  EmitSimple(Mode, Out, "exit-boot-services", std::to_string(Events) + " event" + (Events == 1 ? "" : "s") + " signalled, protocol installed: " + StatusName(S));
  return {};
}

Outcome Tool::CmdReadyToLock(const std::vector<std::string>& Args, OutMode Mode, std::ostream& Out) {
  if (!Args.empty()) return Usage("ready-to-lock: takes no arguments");
  if (Outcome O = Open(); O.Code) return O;
  // Static for the same reason as in CmdExitBootServices: the pointer has to stay valid after the
  // return.
  static uint64_t Dummy[4];
  EFI_STATUS S = M_->InstallSmmProtocol(vs::gEfiSmmReadyToLockProtocolGuid, Dummy);
  if (EFI_ERROR(S)) return Fail("ready-to-lock: " + StatusName(S));
  EmitSimple(Mode, Out, "ready-to-lock", StatusName(S));
  return {};
}

Outcome Tool::CmdReboot(const std::vector<std::string>& Args, OutMode Mode, std::ostream& Out) {
  if (!Args.empty()) return Usage("reboot: takes no arguments");
  if (Outcome O = Open(); O.Code) return O;
  // Keeps the machine object and its flash, and Svc_ stays usable. The table is looked up for each
  // request, and the changed boot count makes the communication buffer be replaced.
  EFI_STATUS S = M_->Reboot();
  if (Mode == OutMode::Json) {
    JsonWriter J;
    J.BeginObject().Field("command", "reboot").Field("entryStatus", StatusName(S)).Field("boot", static_cast<uint64_t>(M_->BootCount())).EndObject();
    Out << J.Text() << "\n";
  } else if (Mode == OutMode::Line) {
    Out << "reboot: " << StatusName(S) << "\n";
  } else {
    Out << "driver entry: " << StatusName(S) << "\n";
  }
  // A failed entry fails the command but keeps the session, so later script lines can still dump
  // the flash or reboot again.
  if (EFI_ERROR(S)) return Fail("reboot: driver entry failed: " + StatusName(S));
  return {};
}

Outcome Tool::CmdPowerCut(const std::vector<std::string>& Args, OutMode Mode, std::ostream& Out) {
  if (Args.empty() || Args.size() > 3) return Usage("powercut: give N [prefix|random-bits|partial-erase] [SEED]");
  std::optional<uint64_t> N = ParseNumber(Args[0]);
  // Operations are counted from 1, so zero names none: N = 1 hits the very next one.
  if (!N || *N == 0) return Usage("powercut: " + Args[0] + ": not a positive number");
  emu::CutMode CMode = emu::CutMode::Prefix;
  if (Args.size() >= 2) {
    if (Args[1] == "prefix") CMode = emu::CutMode::Prefix;
    else if (Args[1] == "random-bits") CMode = emu::CutMode::RandomBits;
    else if (Args[1] == "partial-erase") CMode = emu::CutMode::PartialErase;
    else return Usage("powercut: " + Args[1] + ": not a cut mode (prefix, random-bits, partial-erase)");
  }
  // A fixed default, so that a run without a seed uses the same one each time.
  uint64_t Seed = 1;
  if (Args.size() == 3) {
    std::optional<uint64_t> S = ParseNumber(Args[2]);
    if (!S) return Usage("powercut: " + Args[2] + ": not a number");
    Seed = *S;
  }
  // Opened before the cut is set, so the flash operations of the first boot are not counted in N.
  if (Outcome O = Open(); O.Code) return O;
  // Only arms the cut. It strikes during later commands of the same script, so this line itself
  // succeeds.
  M_->CutPowerAt(*N, CMode, Seed);
  EmitSimple(Mode, Out, "powercut", "at flash operation " + std::to_string(*N) + " from now (" + emu::CutModeName(CMode) + ")");
  return {};
}

Outcome Tool::CmdFailFlash(const std::vector<std::string>& Args, OutMode Mode, std::ostream& Out) {
  if (Args.size() != 1) return Usage("fail-flash: give N");
  std::optional<uint64_t> N = ParseNumber(Args[0]);
  if (!N || *N == 0) return Usage("fail-flash: " + Args[0] + ": not a positive number");
  // As with powercut, the first boot's own flash operations are over before counting begins.
  if (Outcome O = Open(); O.Code) return O;
  // Arms a single failure; the line succeeds, and the effect shows in whichever later command
  // reaches that operation.
  M_->FailFlashOperation(*N);
  EmitSimple(Mode, Out, "fail-flash", "flash operation " + std::to_string(*N) + " from now fails");
  return {};
}

Outcome Tool::CmdScript(const std::vector<std::string>& Args, OutMode Mode, std::ostream& Out) {
  // The flag also covers a script read from standard input.
  if (InScript_) return Usage("script: scripts do not nest");
  if (Args.size() > 1) return Usage("script: give one file (or - for standard input)");
  // Owns the stream that Src points to, so it has to live as long as the loop. It stays null when
  // reading standard input.
  std::unique_ptr<std::ifstream> File;
  std::istream* Src = &In_;
  if (!Args.empty() && Args[0] != "-") {
    File = std::make_unique<std::ifstream>(Args[0]);
    if (!*File) return Fail("script: " + Args[0] + ": cannot read");
    Src = File.get();
  }
  // Opened before the first line, so an unusable image fails the script once and not again for
  // each command.
  if (Outcome O = Open(); O.Code) return O;
  InScript_ = true;
  // Human output may span many lines, so scripts use the one-line form unless JSON was asked for.
  const OutMode LineMode = Mode == OutMode::Json ? OutMode::Json : OutMode::Line;
  std::string Line;
  size_t LineNo = 0, Commands = 0, Failed = 0;
  // Remembers whether one of the failures was a usage error, which decides the code at the end.
  bool Usage_ = false;
  while (std::getline(*Src, Line)) {
    ++LineNo;
    std::vector<std::string> Words;
    std::string E;
    Outcome O;
    // Each command gets its own buffer. If it fails, its partial output is dropped and the error
    // line takes its place.
    std::ostringstream Buf;
    std::string Command;
    // An unterminated quote counts as a failed command, and the script goes on with the next line.
    if (!SplitLine(Line, &Words, &E)) {
      O = Usage("line " + std::to_string(LineNo) + ": " + E);
    } else if (Words.empty()) {
      // Blank and comment lines print nothing and are not counted as commands, but they do advance
      // LineNo, so reported numbers match the file.
      continue;
    } else {
      Command = Words[0];
      Words.erase(Words.begin());
      O = Run(Command, Words, LineMode, Buf);
    }
    ++Commands;
    if (O.Code) {
      ++Failed;
      if (O.Code == EXIT_USAGE) Usage_ = true;
      if (LineMode == OutMode::Json) {
        JsonWriter J;
        J.BeginObject().Field("line", static_cast<uint64_t>(LineNo)).Field("command", Command).Field("error", O.Error).EndObject();
        Out << J.Text() << "\n";
      } else {
        // Errors go to the normal output, in the place of the failed command's line. That keeps
        // output lines and commands in step.
        Out << O.Error << "\n";
      }
    } else {
      std::string Text = Buf.str();
      // Exactly one line per command.
      for (char& C : Text) {
        // Turns inner line breaks into spaces, and trailing spaces are trimmed next: "a\nb\n"
        // becomes "a b". A command without output gives an empty line.
        if (C == '\n') C = ' ';
      }
      while (!Text.empty() && Text.back() == ' ') Text.pop_back();
      Out << Text << "\n";
    }
  }
  InScript_ = false;
  if (Failed) {
    // The script runs to its end even after failures. A usage error among them outranks the
    // ordinary failures in the exit code.
    return {Usage_ ? EXIT_USAGE : EXIT_FAILED,
            "script: " + std::to_string(Failed) + " of " + std::to_string(Commands) + " commands failed"};
  }
  return {};
}

Outcome Tool::CmdSecureBoot(const std::vector<std::string>& Args, OutMode Mode, std::ostream& Out) {
  if (Outcome O = NeedServices("secureboot"); O.Code) return O;
  SecureBootIo Io;
  Io.Get = [this](const std::u16string& N, const EFI_GUID& G, uint32_t* A, std::vector<uint8_t>* D) { return Svc_->Get(N, G, A, D); };
  Io.Set = [this](const std::u16string& N, const EFI_GUID& G, uint32_t A, const std::vector<uint8_t>& D) { return Svc_->Set(N, G, A, D); };
  Io.EndPreBootWindow = [this] {
    static uint64_t Dummy[4];
    M_->InstallSmmProtocol(vs::gPreBootWindowEndGuid, Dummy);
  };
  SecureBootOutcome R = RunSecureBootCommand(Io, Args, Mode == OutMode::Json, Out);
  if (R.Code) return Fail(R.Error, R.Code);
  return {};
}

Outcome Tool::Run(const std::string& Command, const std::vector<std::string>& Args, OutMode Mode, std::ostream& Out) {
  for (const std::string& A : Args) {
    if (A == "--help" || A == "-h") {
      const CommandHelp* H = FindHelp(Command);
      if (!H) break;
      Out << "usage: varstore " << H->Synopsis << "\n\n" << H->Text << "\n";
      return {};
    }
  }
  if (Command == "list") return CmdList(Args, Mode, Out);
  if (Command == "get") return CmdGet(Args, Mode, Out);
  if (Command == "set") return CmdSet(Args, Mode, Out);
  if (Command == "delete") return CmdDelete(Args, Mode, Out);
  if (Command == "query") return CmdQuery(Args, Mode, Out);
  if (Command == "dump") return CmdDump(Args, Mode, Out);
  if (Command == "fields") return CmdFields(Args, Mode, Out);
  if (Command == "guids") return CmdGuids(Args, Mode, Out);
  if (Command == "script") return CmdScript(Args, Mode, Out);
  if (Command == "smi") return CmdSmi(Args, Mode, Out);
  if (Command == "install") return CmdInstall(Args, Mode, Out);
  if (Command == "exit-boot-services") return CmdExitBootServices(Args, Mode, Out);
  if (Command == "ready-to-lock") return CmdReadyToLock(Args, Mode, Out);
  if (Command == "reboot") return CmdReboot(Args, Mode, Out);
  if (Command == "powercut") return CmdPowerCut(Args, Mode, Out);
  if (Command == "fail-flash") return CmdFailFlash(Args, Mode, Out);
  if (Command == "status") return CmdOverview(Mode, Out);
  if (Command == "password" || Command == "mailbox") return CmdBoard(Command, Args, Mode, Out);
  if (Command == "secureboot") return CmdSecureBoot(Args, Mode, Out);
  if (Command == "help") {
    if (Args.empty()) {
      PrintUsage(Out);
      return {};
    }
    const CommandHelp* H = FindHelp(Args[0]);
    if (!H) return Usage("help: " + Args[0] + ": no such command");
    Out << "usage: varstore " << H->Synopsis << "\n\n" << H->Text << "\n";
    return {};
  }
  return Usage(Command + ": no such command (varstore --help lists them)");
}

VariableIo Tool::BoardIo() {
  VariableIo V;
  V.Get = [this](const std::u16string& Name, const EFI_GUID& Guid, uint32_t* Attributes, std::vector<uint8_t>* Data) {
    return Svc_->Get(Name, Guid, Attributes, Data);
  };
  V.Set = [this](const std::u16string& Name, const EFI_GUID& Guid, uint32_t Attributes, const std::vector<uint8_t>& Data) {
    return Svc_->Set(Name, Guid, Attributes, Data);
  };
  return V;
}

Outcome Tool::CmdBoard(const std::string& Command, const std::vector<std::string>& Args, OutMode Mode, std::ostream& Out) {
  if (Outcome O = NeedServices(Command); O.Code) return O;
  VariableIo V = BoardIo();
  const bool Json = Mode == OutMode::Json;
  CommandResult R;
  if (Command == "password") {
    R = CmdPassword(Args, Json, V, InScript_ ? nullptr : &In_, Out);
  } else if (Command == "mailbox") {
    R = CmdMailbox(Args, Json, V, M_->Driver(), Out);
  } else {
    Parsed P;
    std::string E;
    OptSpec Spec{{}, {"--guid", "--field"}, {{"-g", "--guid"}}};
    if (!ParseOptions(Args, Spec, &P, &E)) return Usage("set: " + E);
    if (P.Positional.size() != 2) return Usage("set: --field takes the variable name and one value: set NAME --field FIELD VALUE");
    std::optional<std::u16string> Name = Utf8ToUcs2(P.Positional[0]);
    if (!Name || Name->empty()) return Usage("set: " + P.Positional[0] + ": not a variable name");
    EFI_GUID Guid;
    bool Exists;
    if (Outcome O = ResolveGuid("set", *Name, P, false, &Guid, &Exists); O.Code) return O;
    R = SetSetupField(*Name, Guid, *P.Value("--field"), P.Positional[1], Json, V, Out);
  }
  return {R.Code, R.Error};
}

// The order is run, print, save, report. The returned value is the process exit status.
int Tool::Main(const std::string& Command, const std::vector<std::string>& Args) {
  const OutMode Mode = G_.Json ? OutMode::Json : OutMode::Human;
  // Output is collected first, so a command that fails halfway does not leave half a result on
  // standard output.
  std::ostringstream Buf;
  Outcome O = Command.empty() ? CmdOverview(Mode, Buf) : Run(Command, Args, Mode, Buf);
  // The overview and a script show what they have even when a part failed.
  if (O.Code == EXIT_OK || Command.empty() || Command == "script") Out_ << Buf.str();
  Out_.flush();
  // Runs whether or not the command succeeded, because the flash may have changed before the
  // failure: earlier lines of a script, for example, keep their effect.
  Outcome Saved = Save();
  // The command's error comes first. A save failure is reported when the command itself succeeded.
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

}  // namespace

// Splits a script line in the manner of a shell: spaces, tabs and carriage returns separate words,
// and quotes protect them. The carriage return is included so that files with CRLF line ends work.
bool SplitLine(std::string_view Line, std::vector<std::string>* Words, std::string* Error) {
  Words->clear();
  size_t I = 0;
  while (I < Line.size()) {
    while (I < Line.size() && (Line[I] == ' ' || Line[I] == '\t' || Line[I] == '\r')) ++I;
    // '#' starts a comment only where a word would begin, so "a#b" stays one word while "a #b"
    // gives just "a".
    if (I >= Line.size() || Line[I] == '#') break;
    std::string W;
    // Quoted and plain pieces that touch form one word: ab'c d'e becomes "abc de".
    while (I < Line.size() && Line[I] != ' ' && Line[I] != '\t' && Line[I] != '\r') {
      char C = Line[I];
      if (C == '\'') {
        // Single quotes take everything up to the next one literally, backslashes included.
        size_t End = Line.find('\'', I + 1);
        if (End == std::string_view::npos) {
          *Error = "unterminated ' quote";
          return false;
        }
        W.append(Line.substr(I + 1, End - I - 1));
        I = End + 1;
      } else if (C == '"') {
        ++I;
        bool Closed = false;
        while (I < Line.size()) {
          char D = Line[I++];
          // Ends the quoted piece, not the word: the outer loop goes on with whatever follows
          // directly.
          if (D == '"') {
            Closed = true;
            break;
          }
          if (D == '\\' && I < Line.size()) {
            char X = Line[I++];
            W += X == 'n' ? '\n' : X == 't' ? '\t' : X;
          } else {
            W += D;
          }
        }
        if (!Closed) {
          *Error = "unterminated \" quote";
          return false;
        }
      } else {
        W += C;
        ++I;
      }
    }
    // Pushed even when empty, so '' passes an empty argument.
    Words->push_back(W);
  }
  return true;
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
    } else if (A == "--driver-image") {
      if (!Take(&G.DriverImage) || G.DriverImage.empty()) {
        Err << "varstore: --driver-image needs a file\n";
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
  Tool T(G, In, Out, Err);
  return T.Main(Command, Rest);
}

// The variant for callers that supply no input stream: a script without a file then reads the
// process's standard input.
int RunVarstore(const std::vector<std::string>& Args, std::ostream& Out, std::ostream& Err) {
  return RunVarstore(Args, std::cin, Out, Err);
}

}  // namespace vstool
