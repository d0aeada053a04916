#include "tools/lib/VarstoreText.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "setupmap/SetupFieldMap.h"
#include "uefi/PiSmm.h"
#include "uefi/UefiTables.h"
#include "varstore/access/StoreStatus.h"
#include "varstore/comm/CommBuffer.h"
#include "varstore/comm/VcpcHandler.h"
#include "varstore/defaults/Defaults.h"
#include "varstore/defaults/FilteredRebuild.h"
#include "varstore/entry/BringUp.h"
#include "varstore/entry/DriverEntry.h"
#include "varstore/policy/VarCheck.h"
#include "varstore/policy/VarPolicy.h"
#include "varstore/services/StoreUpdateProtocol.h"
#include "varstore/services/Variables.h"

namespace vstool {

namespace {

// Takes the eight trailing bytes as flat arguments, so that a table row needs no nested braces.
constexpr EFI_GUID G(UINT32 A, UINT16 B, UINT16 C, UINT8 D0, UINT8 D1, UINT8 D2, UINT8 D3, UINT8 D4, UINT8 D5, UINT8 D6,
                     UINT8 D7) {
  return {A, B, C, {D0, D1, D2, D3, D4, D5, D6, D7}};
}

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes from 0x80 up become where char is signed.
std::string Lower(std::string_view S) {
  std::string R(S);
  for (char& C : R) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  return R;
}

}  // namespace

// Short names must be written in lower case, because ParseGuid lowers its input before comparing
// and would never match a capital. Both lookups scan from the top, so the earlier row wins if a
// name or GUID appears twice. The table is built on the first call and not changed afterwards,
// which keeps pointers into it valid.
const std::vector<KnownGuid>& KnownGuids() {
  // Variable vendor GUIDs first (the ones people type), then the protocols,
  // handlers and event groups a script addresses.
  static const std::vector<KnownGuid> Table = {
      {"global", "EFI global variable", gEfiGlobalVariableGuid},
      {"imagedb", "EFI image security database (db, dbx, dbt, dbr)", gEfiImageSecurityDatabaseGuid},
      {"defaults", "default stores container (StdDefaults, MfgDefaults)", vs::gDefaultsContainerGuid},
      {"setup", "\"Setup\" variable", G(0xEC87D643, 0xEBA4, 0x4BB5, 0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9)},
      {"sasetup", "\"SaSetup\" variable", G(0x72C5E28C, 0x7783, 0x43A1, 0x87, 0x67, 0xFA, 0xD7, 0x3F, 0xCC, 0xAF, 0xA4)},
      {"vendor", "firmware vendor (ZulPeiVarStr, preserved variables)", vs::gFirmwareVendorGuid},
      {"hwerr", "hardware error record variables", vs::gEfiHardwareErrorVariableGuid},
      {"mor", "memory overwrite request control", G(0xE20939BE, 0x32D4, 0x41BE, 0xA1, 0x50, 0x89, 0x7F, 0x85, 0xD4, 0x98, 0x29)},
      {"morlock", "memory overwrite request control lock",
       G(0xBB983CCF, 0x151D, 0x40E1, 0xA0, 0x7B, 0x4A, 0x17, 0xBE, 0x16, 0x82, 0x92)},
      {"securebootenable", "SecureBootEnable", G(0xF0A30BC7, 0xAF08, 0x4556, 0x99, 0xC4, 0x00, 0x10, 0x09, 0xC9, 0x3A, 0x44)},
      {"securebootsetup", "Secure Boot setup", G(0x7B59104A, 0xC00D, 0x4158, 0x87, 0xFF, 0xF0, 0x4D, 0x63, 0x96, 0xA9, 0x15)},
      {"deploymentmode", "DeploymentModeNv", G(0x97E8965F, 0xC761, 0x4F48, 0xB6, 0xE4, 0x9F, 0xFA, 0x9C, 0xB2, 0xA2, 0xD6)},
      {"vendorkeys", "VendorKeysNv", G(0x550E42E1, 0xB6FA, 0x4E99, 0xBB, 0xD9, 0x1A, 0x90, 0x1F, 0x00, 0x1D, 0x7A)},
      {"tlsca", "TLS CA certificates", G(0xFD2340D0, 0x3DAB, 0x4349, 0xA6, 0xC7, 0x3B, 0x4F, 0x12, 0xB4, 0x8E, 0xAE)},
      {"preserveall", "preserved whole vendor", G(0x2FE2CBFC, 0xB9AA, 0x4A93, 0xAB, 0x5B, 0x40, 0x17, 0x3B, 0x58, 0x1C, 0x42)},
      {"preservedonly", "preserved-only variables", vs::gPreservedOnlyGuid},
      {"boardinfo", "board information", G(0x1E785E1A, 0x8EC4, 0x49E4, 0x82, 0x75, 0xFB, 0xBD, 0xED, 0xED, 0x18, 0xE7)},
      {"cpusetupvolatile", "CpuSetupVolatileData",
       G(0xB08F97FF, 0xE6E8, 0x4193, 0xA9, 0x97, 0x5E, 0x9E, 0x9B, 0x0A, 0xDB, 0x32)},
      // Handlers, protocols, event groups.
      {"varcomm", "variable communication handler / private variable protocol", vs::gVarCommGuid},
      {"smmvariable", "SMM variable protocol", vs::gEfiSmmVariableProtocolGuid},
      {"policyhandler", "variable policy SMI handler", vs::gVarPolicySmiHandlerGuid},
      {"policy", "variable policy protocol", vs::gVarPolicyProtocolGuid},
      {"varcheck", "variable check protocol", vs::gVarCheckProtocolGuid},
      {"storeupdate", "store update protocol", vs::gStoreUpdateProtocolGuid},
      {"readytolock", "SMM ready-to-lock protocol", vs::gEfiSmmReadyToLockProtocolGuid},
      {"exitbootservices", "exit-boot-services event group", vs::gEfiEventExitBootServicesGuid},
      {"smmexitbootservices", "SMM exit-boot-services protocol", vs::gSmmExitBootServicesProtocolGuid},
      {"closeprebootwindow", "Secure Boot pre-boot window close protocol",
       G(0x6E057ECF, 0xFA99, 0x4F39, 0x95, 0xBC, 0x59, 0xF9, 0x92, 0x1D, 0x17, 0xE4)},
      {"smmcrypto", "SMM crypto service", G(0x91ABC830, 0x16FC, 0x4D9E, 0xA1, 0x89, 0x5F, 0xC8, 0xBB, 0x41, 0x14, 0x02)},
      {"settingprovider", "setting provider configuration table",
       G(0x8D4982D8, 0xEB15, 0x4F44, 0xAB, 0xE9, 0xE6, 0x07, 0x5F, 0xE0, 0x6B, 0x15)},
      {"commbuffercheck", "communication-buffer check protocol", gCommBufferCheckProtocolGuid},
      {"setupfieldmap", "setup field map protocol", setupmap::gSetupFieldMapProtocolGuid},
      {"runtimeswitch", "runtime-attribute switch configuration table", vs::gRuntimeAttributeSwitchGuid},
      {"flashareahob", "flash-area HOB", vs::gFlashAreaHobGuid},
      {"platformflash", "platform flash protocol", vs::gPlatformFlashProtocolGuid},
      {"defaultsimage", "built-in defaults image file", vs::gDefaultsImageFileGuid},
      {"nvarstorefile", "NVAR store file", vs::gNvarStoreFileGuid},
      {"ffs2", "EFI firmware file system 2", gEfiFirmwareFileSystem2Guid},
  };
  return Table;
}

// Returns a pointer into the static table, so the caller must not free it; null means the GUID has
// no short name.
const KnownGuid* FindKnownGuid(const EFI_GUID& G) {
  for (const KnownGuid& K : KnownGuids()) {
    if (GuidEqual(K.Guid, G)) return &K;
  }
  return nullptr;
}

// Either form it returns can be typed back in, since ParseGuid accepts short names as well as the
// full notation.
std::string GuidLabel(const EFI_GUID& G) {
  const KnownGuid* K = FindKnownGuid(G);
  return K ? K->Short : FormatGuid(G);
}

namespace {

// The UEFI (and TCG) spellings of the GUIDs people type, as "EfiGlobalVariable",
// "EFI_GLOBAL_VARIABLE" or "gEfiGlobalVariableGuid": compared without case,
// underscores, a leading g and a trailing guid.
struct GuidAlias {
  const char* Name;
  const char* Short;
};
constexpr GuidAlias ALIASES[] = {
    {"efiglobalvariable", "global"},
    {"efiimagesecuritydatabase", "imagedb"},
    {"efihardwareerrorvariable", "hwerr"},
    {"efimemoryoverwritecontroldata", "mor"},
    {"memoryonlyresetcontrol", "mor"},
    {"efimemoryoverwriterequestcontrollock", "morlock"},
    {"efisecurebootenabledisable", "securebootenable"},
    {"efismmvariableprotocol", "smmvariable"},
    {"efismmreadytolockprotocol", "readytolock"},
    {"efieventexitbootservices", "exitbootservices"},
    {"efifirmwarefilesystem2", "ffs2"},
};

std::string AliasKey(std::string_view Text) {
  std::string K;
  for (char C : Text) {
    if (C != '_') K += static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  }
  if (K.size() > 4 && K.compare(K.size() - 4, 4, "guid") == 0) K.resize(K.size() - 4);
  if (K.size() > 1 && K[0] == 'g' && K.compare(0, 4, "gefi") == 0) K.erase(0, 1);
  return K;
}

}  // namespace

std::optional<EFI_GUID> ParseGuid(std::string_view Text) {
  std::string L = Lower(Text);
  for (const KnownGuid& K : KnownGuids()) {
    if (L == K.Short) return K.Guid;
  }
  const std::string Key = AliasKey(Text);
  for (const GuidAlias& A : ALIASES) {
    if (Key != A.Name) continue;
    for (const KnownGuid& K : KnownGuids()) {
      if (std::string_view(K.Short) == A.Short) return K.Guid;
    }
  }
  EFI_GUID R;
  if (!emu::ParseGuid(Text, &R)) return std::nullopt;
  return R;
}

std::optional<GuidName> SplitGuidName(std::string_view Text) {
  constexpr size_t GUID_TEXT = 36;
  if (Text.size() <= GUID_TEXT + 1) return std::nullopt;
  EFI_GUID G;
  if (Text[GUID_TEXT] == '-' && emu::ParseGuid(Text.substr(0, GUID_TEXT), &G)) {
    return GuidName{G, std::string(Text.substr(GUID_TEXT + 1))};
  }
  const size_t At = Text.size() - GUID_TEXT;
  if (Text[At - 1] == '-' && emu::ParseGuid(Text.substr(At), &G)) return GuidName{G, std::string(Text.substr(0, At - 1))};
  return std::nullopt;
}

std::string StatusName(EFI_STATUS Status) {
  if (const char* Name = emu::StatusName(Status)) return Name;
  if (EFI_ERROR(Status)) {
    if (Status == 0x800000000000005FULL) return "PASSWORD_REQUEST_CONSUMED";
  } else {
    if (Status == vs::StoreFormatted) return "StoreFormatted";
    if (Status == vs::StoreRemarked) return "StoreRemarked";
    if (Status == vs::EmptiedInPlace) return "STORE_EMPTIED_IN_PLACE";
  }
  return Hex(Status);
}

namespace {

struct AttrName {
  uint32_t Bit;
  const char* Short;
  const char* Long;
};
// Row order is the order in which names are printed. Short names must be lower case, since
// ParseAttributes compares them with lowered input, whereas Long is lowered at the comparison.
constexpr AttrName ATTRS[] = {
    {EFI_VARIABLE_NON_VOLATILE, "nv", "NON_VOLATILE"},
    {EFI_VARIABLE_BOOTSERVICE_ACCESS, "bs", "BOOTSERVICE_ACCESS"},
    {EFI_VARIABLE_RUNTIME_ACCESS, "rt", "RUNTIME_ACCESS"},
    {EFI_VARIABLE_HARDWARE_ERROR_RECORD, "hw", "HARDWARE_ERROR_RECORD"},
    {EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, "aw", "AUTHENTICATED_WRITE_ACCESS"},
    {EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, "at", "TIME_BASED_AUTHENTICATED_WRITE_ACCESS"},
    {EFI_VARIABLE_APPEND_WRITE, "ap", "APPEND_WRITE"},
};

}  // namespace

std::vector<std::string> AttributeNames(uint32_t Attributes) {
  std::vector<std::string> R;
  // Left keeps the bits no row has claimed, so unknown bits are still shown. For 0x107 the result
  // is nv, bs, rt and one hex word for 0x100.
  uint32_t Left = Attributes;
  for (const AttrName& A : ATTRS) {
    if (Attributes & A.Bit) {
      R.push_back(A.Short);
      Left &= ~A.Bit;
    }
  }
  if (Left) R.push_back(Hex(Left));
  return R;
}

// Zero is spelled out as "none", which ParseAttributes accepts, so an empty mask does not print as
// an empty string.
std::string FormatAttributes(uint32_t Attributes) {
  if (Attributes == 0) return "none";
  std::string R;
  for (const std::string& N : AttributeNames(Attributes)) {
    if (!R.empty()) R += ',';
    R += N;
  }
  return R;
}

// Takes either one number for the whole mask or a list of names separated by ',', '|' or '+'.
// "nv,bs,rt" gives 1|2|4 = 7, the same as "7" or "0x7". The two forms do not mix: "nv,0x4" is
// rejected because the second word is not a name. Blanks are not trimmed, so "nv, bs" fails as
// well.
std::optional<uint32_t> ParseAttributes(std::string_view Text) {
  if (Text.empty()) return std::nullopt;
  if (std::isdigit(static_cast<unsigned char>(Text[0]))) {
    std::optional<uint64_t> N = ParseNumber(Text);
    if (!N || *N > 0xFFFFFFFFULL) return std::nullopt;
    return static_cast<uint32_t>(*N);
  }
  uint32_t R = 0;
  size_t Pos = 0;
  // The test is <= so that a trailing separator is noticed: for "nv," Pos becomes 3, equal to the
  // size, and the empty word is rejected. For "nv" Pos also becomes 3, but the size is 2 and the
  // loop ends.
  while (Pos <= Text.size()) {
    size_t End = Text.find_first_of(",|+", Pos);
    if (End == std::string_view::npos) End = Text.size();
    std::string Word = Lower(Text.substr(Pos, End - Pos));
    // 13 is the length of "efi_variable_", so the full specification names work as well as the
    // long names in the table.
    if (Word.rfind("efi_variable_", 0) == 0) Word = Word.substr(13);
    if (Word.empty()) return std::nullopt;
    bool Found = false;
    // Adds no bits, so "none,nv" means the same as "nv".
    if (Word == "none") Found = true;
    for (const AttrName& A : ATTRS) {
      if (Word == A.Short || Word == Lower(A.Long)) {
        R |= A.Bit;
        Found = true;
      }
    }
    if (!Found) return std::nullopt;
    Pos = End + 1;
  }
  return R;
}

std::optional<std::vector<uint8_t>> ParseHex(std::string_view Text) {
  std::vector<uint8_t> R;
  if (!emu::ParseHexBytes(Text, &R, " \t:-", true)) return std::nullopt;
  return R;
}

std::string HexProblem(std::string_view Text) {
  const size_t Skip = Text.size() >= 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X') ? 2 : 0;
  size_t Digits = 0;
  bool Pending = false;
  for (size_t I = Skip; I < Text.size(); ++I) {
    const char C = Text[I];
    if (C == ' ' || C == ':' || C == '-' || C == '\t') {
      if (Pending) return "separator inside a byte at position " + std::to_string(I + 1) + " (two digits per byte)";
      continue;
    }
    if (emu::HexDigit(C) < 0) {
      return "'" + Printable(std::string(1, C)) + "' at position " + std::to_string(I + 1) + " is not a hex digit";
    }
    ++Digits;
    Pending = !Pending;
  }
  if (Pending) return "odd number of hex digits (" + std::to_string(Digits) + "); two digits per byte";
  return "";
}

std::vector<std::string> HexDumpLines(const uint8_t* Data, size_t Size, const std::vector<bool>* Hidden) {
  std::vector<std::string> Lines;
  for (size_t Off = 0; Off < Size; Off += 16) {
    char B[100];
    int N = std::snprintf(B, sizeof B, "%04zx:", Off);
    std::string L(B, static_cast<size_t>(N));
    std::string Ascii;
    for (size_t I = 0; I < 16; ++I) {
      if (Off + I < Size && Hidden && Off + I < Hidden->size() && (*Hidden)[Off + I]) {
        L += " **";
        Ascii += '*';
      } else if (Off + I < Size) {
        std::snprintf(B, sizeof B, " %02x", Data[Off + I]);
        L += B;
        unsigned char C = Data[Off + I];
        Ascii += (C >= 0x20 && C < 0x7F) ? static_cast<char>(C) : '.';
      } else {
        L += "   ";
      }
    }
    L += "  |" + Ascii + "|";
    Lines.push_back(L);
  }
  return Lines;
}

// Adds the terminator that firmware interfaces expect after a name. The vector owns the
// characters, so it must outlive any pointer taken from it.
std::vector<CHAR16> ToChar16z(const std::u16string& Name) {
  std::vector<CHAR16> R(Name.begin(), Name.end());
  R.push_back(0);
  return R;
}

namespace {

// A control character a terminal would act on: C0 (but newline and tab),
// DEL, and C1.
bool IsControl(uint32_t Cp) { return (Cp < 0x20 && Cp != '\n' && Cp != '\t') || (Cp >= 0x7F && Cp <= 0x9F); }

}  // namespace

std::string Printable(std::string_view Text) {
  std::string R;
  R.reserve(Text.size());
  size_t I = 0;
  while (I < Text.size()) {
    const size_t Start = I;
    uint32_t Cp = 0;
    if (!emu::DecodeUtf8(Text, &I, &Cp)) {
      R += "\\x" + ToHex(reinterpret_cast<const uint8_t*>(Text.data() + I), 1);
      ++I;
      continue;
    }
    if (IsControl(Cp)) {
      char B[12];
      std::snprintf(B, sizeof B, Cp < 0x100 ? "\\x%02x" : "\\u%04x", static_cast<unsigned>(Cp));
      R += B;
    } else {
      R.append(Text.substr(Start, I - Start));
    }
  }
  return R;
}

std::string JsonQuote(std::string_view Text) {
  std::string R = "\"";
  size_t I = 0;
  while (I < Text.size()) {
    const size_t Start = I;
    uint32_t Cp = 0;
    // Bytes that are not UTF-8 would make the document invalid: U+FFFD.
    if (!emu::DecodeUtf8(Text, &I, &Cp)) {
      R += "\\ufffd";
      ++I;
      continue;
    }
    switch (Cp) {
      case '"': R += "\\\""; break;
      case '\\': R += "\\\\"; break;
      case '\n': R += "\\n"; break;
      case '\r': R += "\\r"; break;
      case '\t': R += "\\t"; break;
      default:
        if (IsControl(Cp)) {
          char B[8];
          std::snprintf(B, sizeof B, "\\u%04x", static_cast<unsigned>(Cp));
          R += B;
        } else {
          R.append(Text.substr(Start, I - Start));
        }
    }
  }
  R += '"';
  return R;
}

// Runs before every key, value and opening bracket to place the comma. First_ has one entry per
// open container, true until something is written in it. A value right after its key only clears
// AfterKey_, as the key has already dealt with the comma. Key a, Number 1, Key b, Number 2 in an
// object gives {"a":1,"b":2}. Outside any container nothing is inserted, so a document should have
// a single top-level value.
void JsonWriter::Separate() {
  if (AfterKey_) {
    AfterKey_ = false;
    return;
  }
  if (!First_.empty()) {
    if (!First_.back()) Out_ += ',';
    First_.back() = false;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  Separate();
  Out_ += '{';
  // Pushed after Separate, which has to update the parent's entry and not the new one.
  First_.push_back(true);
  return *this;
}
// Does not call Separate, as a closing bracket takes no comma. The parent's entry was already
// cleared when this object was opened, so the next sibling gets its comma. Begin and End calls
// must balance: the bracket kind is not checked, and pop_back on an empty stack is undefined.
JsonWriter& JsonWriter::EndObject() {
  Out_ += '}';
  First_.pop_back();
  return *this;
}
JsonWriter& JsonWriter::BeginArray() {
  Separate();
  Out_ += '[';
  First_.push_back(true);
  return *this;
}
JsonWriter& JsonWriter::EndArray() {
  Out_ += ']';
  First_.pop_back();
  return *this;
}
// Must be followed by exactly one value or container, and makes sense only inside an object;
// neither rule is checked here.
JsonWriter& JsonWriter::Key(std::string_view K) {
  Separate();
  Out_ += JsonQuote(K);
  Out_ += ':';
  AfterKey_ = true;
  return *this;
}
JsonWriter& JsonWriter::String(std::string_view V) {
  Separate();
  Out_ += JsonQuote(V);
  return *this;
}
// Writes all digits of the integer. Readers that store JSON numbers as doubles lose precision
// above 2^53.
JsonWriter& JsonWriter::Number(uint64_t V) {
  Separate();
  Out_ += std::to_string(V);
  return *this;
}
JsonWriter& JsonWriter::Signed(int64_t V) {
  Separate();
  Out_ += std::to_string(V);
  return *this;
}
JsonWriter& JsonWriter::Bool(bool V) {
  Separate();
  Out_ += V ? "true" : "false";
  return *this;
}
JsonWriter& JsonWriter::Null() {
  Separate();
  Out_ += "null";
  return *this;
}

}  // namespace vstool
