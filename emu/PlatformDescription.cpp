#include "emu/PlatformDescription.h"

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>

#include "emu/HostText.h"
#include "emu/Json.h"
#include "varstore/defaults/Defaults.h"

namespace emu {

namespace {

using json::Type;
using json::Value;


// Decimal or 0x-hexadecimal text, whole and without sign.
bool ParseUnsignedText(std::string_view T, uint64_t* Out) {
  std::optional<uint64_t> V = ParseUnsigned(T);
  if (!V) return false;
  *Out = *V;
  return true;
}

// Reads one description into a MachineConfig; the first error wins.
class Reader {
 public:
  // Empty until something fails; Fail relies on that to recognise the first error.
  std::string Error;

  bool Fail(const Value& At, const std::string& Path, const std::string& What) {
    if (Error.empty()) {
      Error = "line " + std::to_string(At.Line()) + ", column " + std::to_string(At.Column()) + ": " + Path + ": " + What;
    }
    return false;
  }

  // Checks the JSON type before a value is read as that type. No conversion is tried, so the
  // string "true" is refused where a boolean is expected.
  bool Expect(const Value& V, const std::string& Path, Type T) {
    if (V.Is(T)) return true;
    return Fail(V, Path, std::string("expected ") + json::TypeName(T) + ", found " + json::TypeName(V.Kind()));
  }

  // Every member of V must be one of Keys.
  bool KnownKeys(const Value& V, const std::string& Path, std::initializer_list<const char*> Keys) {
    // The type check comes first, so after KnownKeys succeeds the callers can use Find on V
    // without testing again that it is an object.
    if (!Expect(V, Path, Type::Object)) return false;
    for (const auto& [K, Member] : V.Members()) {
      bool Known = false;
      for (const char* Key : Keys) Known = Known || K == Key;
      // A misspelt key is an error; if it were ignored, the setting would silently stay at its
      // default.
      if (!Known) return Fail(Member, Join(Path, K), "unknown key");
    }
    return true;
  }

  // The root has an empty path, so its members are reported as "flash" and not ".flash"; one level
  // down the result is "flash.areas".
  static std::string Join(const std::string& Path, const std::string& Key) { return Path.empty() ? Key : Path + "." + Key; }
  // Positions count from 0, so the third entry of a list is reported as "pre_memory_list[2]".
  static std::string Index(const std::string& Path, size_t I) { return Path + "[" + std::to_string(I) + "]"; }

  bool Bool(const Value& V, const std::string& Path, bool* Out) {
    if (!Expect(V, Path, Type::Bool)) return false;
    *Out = V.AsBool();
    return true;
  }

  // Takes a JSON number or a string. The string form exists for hexadecimal, which JSON numbers
  // cannot express: 4096 and "0x1000" give the same value.
  bool U64(const Value& V, const std::string& Path, uint64_t* Out) {
    if (V.Is(Type::Number)) {
      if (V.GetUint64(Out)) return true;
      return Fail(V, Path, "expected a non-negative integer, found " + V.Text());
    }
    if (V.Is(Type::String)) {
      if (ParseUnsignedText(V.Text(), Out)) return true;
      return Fail(V, Path, "expected a decimal or 0x-hexadecimal integer, found \"" + V.Text() + "\"");
    }
    return Fail(V, Path, std::string("expected an integer, found ") + json::TypeName(V.Kind()));
  }

  // Max itself is allowed. The value is stored before the range test, so after a failure the
  // target can hold a number above Max; this relies on the caller dropping the whole config when
  // reading fails.
  bool U64Max(const Value& V, const std::string& Path, uint64_t Max, uint64_t* Out) {
    if (!U64(V, Path, Out)) return false;
    if (*Out > Max) return Fail(V, Path, "value " + std::to_string(*Out) + " is above the largest allowed, " + std::to_string(Max));
    return true;
  }

  template <typename T>
  bool Unsigned(const Value& V, const std::string& Path, T* Out) {
    // The inner cast back to T matters for 8-bit and 16-bit types: ~T{0} is promoted to int and
    // equals -1, which would widen to 2^64 - 1 and disable the limit. Cast back to uint16_t it is
    // 65535, so 65536 is refused instead of being cut to 0.
    uint64_t W;
    if (!U64Max(V, Path, static_cast<uint64_t>(static_cast<T>(~T{0})), &W)) return false;
    *Out = static_cast<T>(W);
    return true;
  }

  bool String(const Value& V, const std::string& Path, std::string* Out) {
    if (!Expect(V, Path, Type::String)) return false;
    *Out = V.Text();
    return true;
  }

  bool Name(const Value& V, const std::string& Path, std::u16string* Out) {
    if (!Expect(V, Path, Type::String)) return false;
    if (V.Text().find('\0') != std::string::npos) return Fail(V, Path, "a variable name may not contain a NUL character");
    if (!json::Utf8ToUtf16(V.Text(), Out)) return Fail(V, Path, "not valid UTF-8");
    return true;
  }

  bool Guid(const Value& V, const std::string& Path, EFI_GUID* Out) {
    if (!Expect(V, Path, Type::String)) return false;
    if (!ParseGuid(V.Text(), Out)) return Fail(V, Path, "expected a GUID such as 8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
    return true;
  }

  // A string without any digits is accepted and gives an empty vector, which is how a variable
  // with no data can be written.
  bool Bytes(const Value& V, const std::string& Path, std::vector<uint8_t>* Out) {
    if (!Expect(V, Path, Type::String)) return false;
    if (!ParseHexBytes(V.Text(), Out)) return Fail(V, Path, "expected hexadecimal bytes such as \"01 02 ff\"");
    return true;
  }

  bool Status(const Value& V, const std::string& Path, EFI_STATUS* Out) {
    // The EFI_ prefix decides which reading applies, and so which error is given. "EFI_TIMEOUT" is
    // looked up in the table; text without the prefix must be an integer, so "TIMEOUT" is reported
    // as a bad number and not as an unknown name.
    if (V.Is(Type::String) && V.Text().rfind("EFI_", 0) == 0) {
      if (ParseStatusName(V.Text(), Out)) return true;
      return Fail(V, Path, "unknown status name \"" + V.Text() + "\"");
    }
    uint64_t W;
    if (!U64(V, Path, &W)) return false;
    *Out = W;
    return true;
  }

  // Name and guid are required; attributes and data keep the values StoreVariable starts with when
  // they are left out.
  bool Variable(const Value& V, const std::string& Path, StoreVariable* Out) {
    if (!KnownKeys(V, Path, {"name", "guid", "attributes", "data"})) return false;
    const Value* N = V.Find("name");
    const Value* G = V.Find("guid");
    if (N == nullptr) return Fail(V, Path, "a variable needs a \"name\"");
    if (G == nullptr) return Fail(V, Path, "a variable needs a \"guid\"");
    if (!Name(*N, Join(Path, "name"), &Out->Name) || !Guid(*G, Join(Path, "guid"), &Out->Guid)) return false;
    if (const Value* A = V.Find("attributes"); A && !Unsigned(*A, Join(Path, "attributes"), &Out->Attributes)) return false;
    if (const Value* D = V.Find("data"); D && !Bytes(*D, Join(Path, "data"), &Out->Data)) return false;
    return true;
  }

  bool Variables(const Value& V, const std::string& Path, std::vector<StoreVariable>* Out) {
    if (!Expect(V, Path, Type::Array)) return false;
    // A given list replaces what Out held instead of adding to it, so an empty array is a way to
    // ask for no variables.
    Out->clear();
    for (size_t I = 0; I < V.Items().size(); ++I) {
      StoreVariable S;
      if (!Variable(V.Items()[I], Index(Path, I), &S)) return false;
      Out->push_back(std::move(S));
    }
    return true;
  }

  // {"std_defaults": [variables], "mfg_defaults": [variables]} as the firmware
  // build lays the containers out, or {"data": bytes} as they are.
  bool DefaultsImage(const Value& V, const std::string& Path, MachineConfig* C) {
    if (!KnownKeys(V, Path, {"std_defaults", "mfg_defaults", "data"})) return false;
    std::vector<uint8_t> Image;
    if (const Value* D = V.Find("data")) {
      if (V.Find("std_defaults") || V.Find("mfg_defaults")) return Fail(V, Path, "give either \"data\" or the default lists");
      if (!Bytes(*D, Join(Path, "data"), &Image)) return false;
      C->DefaultsImage = std::move(Image);
      return true;
    }
    std::vector<StoreVariable> Containers;
    for (const auto& [Key, Name] : {std::pair<const char*, const char16_t*>{"std_defaults", u"StdDefaults"}, {"mfg_defaults", u"MfgDefaults"}}) {
      const Value* L = V.Find(Key);
      if (!L) continue;
      std::vector<StoreVariable> Vars;
      if (!Variables(*L, Join(Path, Key), &Vars)) return false;
      StoreVariable Container;
      Container.Name = Name;
      Container.Guid = vs::gDefaultsContainerGuid;
      Container.Attributes = 0x03;
      Container.Data = PackedStore(Vars);
      if (Container.Data.empty()) return Fail(*L, Join(Path, Key), "the defaults do not fit a store of 64 KiB");
      Containers.push_back(std::move(Container));
    }
    Image = PackedStore(Containers);
    if (Image.empty()) return Fail(V, Path, "the containers do not fit a store of 64 KiB");
    C->DefaultsImage = std::move(Image);
    return true;
  }

  // The smallest memory store (16-byte steps, at most 64 KiB) that holds Vars.
  static std::vector<uint8_t> PackedStore(const std::vector<StoreVariable>& Vars) {
    uint64_t Need = 16 * (Vars.size() + 1);
    for (const StoreVariable& S : Vars) Need += 64 + 2 * (S.Name.size() + 1) + S.Data.size();
    for (uint64_t Size = (Need + 15) / 16 * 16; Size <= 0x10000; Size += 16) {
      std::vector<uint8_t> B = BuildMemoryStore(Size, Vars);
      if (!B.empty()) return B;
    }
    return {};
  }

  bool Content(const Value& V, const std::string& Path, AreaContent* Out) {
    std::string S;
    if (!String(V, Path, &S)) return false;
    if (!ParseAreaContent(S, Out)) {
      return Fail(V, Path, "expected \"blank\", \"in-force\", \"complete\", \"rebuilding\" or \"retired\"");
    }
    return true;
  }

  // Writes each setting straight into C as it is read, then checks the combination at the end.
  // Limits on single values are reported at the value itself, problems between values at the flash
  // object.
  bool Flash(const Value& V, const std::string& Path, MachineConfig* C) {
    if (!KnownKeys(V, Path,
                   {"size", "area_size", "areas", "base_offset", "first_area", "second_area", "variables", "window"})) {
      return false;
    }
    FlashGeometry& G = C->Flash;
    if (const Value* X = V.Find("size"); X && !U64Max(*X, Join(Path, "size"), 1ULL << 32, &G.FlashSize)) return false;
    if (const Value* X = V.Find("area_size"); X && !U64Max(*X, Join(Path, "area_size"), kMaxAreaSize, &G.AreaSize)) {
      return false;
    }
    if (const Value* X = V.Find("areas"); X) {
      if (!Unsigned(*X, Join(Path, "areas"), &G.AreaCount)) return false;
      // The upper limit from Unsigned is only that of the field's type, so the count needs its own
      // test; 0 and 3 both fail here.
      if (G.AreaCount != 1 && G.AreaCount != 2) return Fail(*X, Join(Path, "areas"), "the number of areas must be 1 or 2");
    }
    if (const Value* X = V.Find("base_offset"); X && !U64Max(*X, Join(Path, "base_offset"), 1ULL << 32, &G.BaseOffset)) {
      return false;
    }
    if (const Value* X = V.Find("first_area"); X && !Content(*X, Join(Path, "first_area"), &C->FirstArea)) return false;
    if (const Value* X = V.Find("second_area"); X && !Content(*X, Join(Path, "second_area"), &C->SecondArea)) return false;
    if (const Value* X = V.Find("variables"); X && !Variables(*X, Join(Path, "variables"), &C->FlashVariables)) return false;
    if (const Value* X = V.Find("window"); X) {
      const std::string W = Join(Path, "window");
      if (!KnownKeys(*X, W, {"offset", "length"})) return false;
      // A window without an offset starts at 0, while the length has no default and must be given.
      std::pair<uint64_t, uint64_t> Window{0, 0};
      const Value* O = X->Find("offset");
      const Value* L = X->Find("length");
      if (L == nullptr) return Fail(*X, W, "a window needs a \"length\"");
      if (O && !U64(*O, Join(W, "offset"), &Window.first)) return false;
      if (!U64(*L, Join(W, "length"), &Window.second)) return false;
      if (Window.second == 0) return Fail(*L, Join(W, "length"), "the window length must not be 0");
      // Stored only when the window is complete, so FlashWindow never receives an offset without
      // its length.
      C->FlashWindow = Window;
    }
    // Has to follow all the geometry keys, because it judges them together with the defaults of
    // those left out. Running it earlier could refuse a size whose matching area_size had not been
    // read yet.
    const std::string Problem = G.Check();
    if (!Problem.empty()) return Fail(V, Path, Problem);
    // Tested after both keys are read, so the result does not depend on their order in the text.
    // It also applies when first_area is left out and the default is what makes the area blank.
    if (C->FirstArea == AreaContent::Blank && !C->FlashVariables.empty()) {
      return Fail(V, Path, "variables cannot be placed in a blank first area");
    }
    return true;
  }

  // Keeps three cases apart: a key left out never reaches this method and leaves Out as it was,
  // null selects kZeroAddress, and an integer up to 2^32 is stored as the offset.
  bool AreaOffset(const Value& V, const std::string& Path, std::optional<uint64_t>* Out) {
    if (V.Is(Type::Null)) {
      *Out = MachineConfig::kZeroAddress;
      return true;
    }
    uint64_t W;
    if (!U64Max(V, Path, 1ULL << 32, &W)) return false;
    *Out = W;
    return true;
  }

  bool AreaHob(const Value& V, const std::string& Path, MachineConfig* C) {
    if (!KnownKeys(V, Path, {"present", "store_set_flags", "main_area_offset", "backup_area_offset", "area_size"})) {
      return false;
    }
    if (const Value* X = V.Find("present"); X && !Bool(*X, Join(Path, "present"), &C->FlashAreaHob)) return false;
    if (const Value* X = V.Find("store_set_flags"); X && !Unsigned(*X, Join(Path, "store_set_flags"), &C->StoreSetFlags)) {
      return false;
    }
    if (const Value* X = V.Find("main_area_offset"); X && !AreaOffset(*X, Join(Path, "main_area_offset"), &C->HobMainAreaOffset)) {
      return false;
    }
    if (const Value* X = V.Find("backup_area_offset");
        X && !AreaOffset(*X, Join(Path, "backup_area_offset"), &C->HobBackupAreaOffset)) {
      return false;
    }
    if (const Value* X = V.Find("area_size"); X) {
      // Read through a 32-bit local, so HobAreaSize is assigned only after the value has passed
      // the range check.
      uint32_t S;
      if (!Unsigned(*X, Join(Path, "area_size"), &S)) return false;
      C->HobAreaSize = S;
    }
    return true;
  }

  // Entries are appended in the order of the text, and Out is not cleared first, unlike in
  // Variables. Names and GUIDs are not compared with earlier entries, so duplicates are kept.
  bool PreMemory(const Value& V, const std::string& Path, std::vector<PreMemoryEntry>* Out) {
    if (!Expect(V, Path, Type::Array)) return false;
    for (size_t I = 0; I < V.Items().size(); ++I) {
      const Value& E = V.Items()[I];
      const std::string P = Index(Path, I);
      if (!KnownKeys(E, P, {"name", "guid", "extra", "entry_length"})) return false;
      PreMemoryEntry Entry;
      const Value* N = E.Find("name");
      const Value* G = E.Find("guid");
      if (N == nullptr) return Fail(E, P, "an entry needs a \"name\"");
      if (G == nullptr) return Fail(E, P, "an entry needs a \"guid\"");
      if (!Name(*N, Join(P, "name"), &Entry.Name) || !Guid(*G, Join(P, "guid"), &Entry.Guid)) return false;
      if (const Value* X = E.Find("extra"); X && !Bytes(*X, Join(P, "extra"), &Entry.Extra)) return false;
      if (const Value* X = E.Find("entry_length"); X) {
        // The 16-bit local sets the limit for entry_length: 65535 is accepted, 65536 is an error.
        uint16_t L;
        if (!Unsigned(*X, Join(P, "entry_length"), &L)) return false;
        Entry.EntryLength = L;
      }
      Out->push_back(std::move(Entry));
    }
    return true;
  }

  bool VarHob(const Value& V, const std::string& Path, MachineConfig* C) {
    if (!KnownKeys(V, Path, {"format", "variables", "store_size"})) return false;
    // Filled locally and moved into C at the end. Even an empty object therefore sets VarHob, with
    // the defaults of VariableHob, whereas leaving the key out does not touch it.
    VariableHob H;
    if (const Value* X = V.Find("format"); X) {
      std::string F;
      if (!String(*X, Join(Path, "format"), &F)) return false;
      if (F == "authenticated") {
        H.Format = VariableHobFormat::Authenticated;
      } else if (F == "plain") {
        H.Format = VariableHobFormat::Plain;
      } else {
        return Fail(*X, Join(Path, "format"), "expected \"authenticated\" or \"plain\"");
      }
    }
    if (const Value* X = V.Find("store_size"); X) {
      uint32_t S;
      if (!Unsigned(*X, Join(Path, "store_size"), &S)) return false;
      H.StoreSize = S;
    }
    if (const Value* X = V.Find("variables"); X) {
      const std::string P = Join(Path, "variables");
      if (!Expect(*X, P, Type::Array)) return false;
      for (size_t I = 0; I < X->Items().size(); ++I) {
        const Value& E = X->Items()[I];
        const std::string Q = Index(P, I);
        // These entries also allow state and start_id, which Variable would refuse as unknown
        // keys, so they are read here and not through it.
        if (!KnownKeys(E, Q, {"name", "guid", "attributes", "data", "state", "start_id"})) return false;
        HobVariable Var;
        const Value* N = E.Find("name");
        const Value* G = E.Find("guid");
        if (N == nullptr) return Fail(E, Q, "a variable needs a \"name\"");
        if (G == nullptr) return Fail(E, Q, "a variable needs a \"guid\"");
        if (!Name(*N, Join(Q, "name"), &Var.Name) || !Guid(*G, Join(Q, "guid"), &Var.Guid)) return false;
        if (const Value* Y = E.Find("attributes"); Y && !Unsigned(*Y, Join(Q, "attributes"), &Var.Attributes)) return false;
        if (const Value* Y = E.Find("data"); Y && !Bytes(*Y, Join(Q, "data"), &Var.Data)) return false;
        if (const Value* Y = E.Find("state"); Y && !Unsigned(*Y, Join(Q, "state"), &Var.State)) return false;
        if (const Value* Y = E.Find("start_id"); Y && !Unsigned(*Y, Join(Q, "start_id"), &Var.StartId)) return false;
        H.Variables.push_back(std::move(Var));
      }
    }
    C->VarHob = std::move(H);
    return true;
  }

  bool Boot(const Value& V, const std::string& Path, BootSideConfig* B) {
    if (!KnownKeys(V, Path,
                   {"mailbox", "mailbox_size", "mailbox_status", "callback", "callback_status", "volatile_size",
                    "main_size", "merge_requested", "main_changes", "volatile_variables", "stop_mirroring"})) {
      return false;
    }
    if (const Value* X = V.Find("mailbox"); X) {
      std::string M;
      if (!String(*X, Join(Path, "mailbox"), &M)) return false;
      if (!ParseMailboxMode(M, &B->Mailbox)) {
        return Fail(*X, Join(Path, "mailbox"), "expected \"normal\", \"absent\", \"too-large\", \"too-short\" or \"error\"");
      }
    }
    if (const Value* X = V.Find("mailbox_size"); X) {
      // Goes through a 64-bit member because U64Max needs a uint64_t target while MailboxSize is a
      // size_t. The limit of 0x10000 keeps the cast below from losing bits.
      if (!U64Max(*X, Join(Path, "mailbox_size"), 0x10000, &MailboxSize_)) return false;
      B->MailboxSize = static_cast<size_t>(MailboxSize_);
    }
    if (const Value* X = V.Find("mailbox_status"); X && !Status(*X, Join(Path, "mailbox_status"), &B->MailboxStatus)) return false;
    if (const Value* X = V.Find("callback"); X) {
      bool Present = true;
      if (!Bool(*X, Join(Path, "callback"), &Present)) return false;
      // The sense is reversed: "callback": true in the text means NoCallback is false.
      B->NoCallback = !Present;
    }
    if (const Value* X = V.Find("callback_status"); X && !Status(*X, Join(Path, "callback_status"), &B->CallbackStatus)) {
      return false;
    }
    if (const Value* X = V.Find("volatile_size"); X && !U64Max(*X, Join(Path, "volatile_size"), 1ULL << 28, &B->VolatileSize)) {
      return false;
    }
    if (const Value* X = V.Find("main_size"); X && !U64Max(*X, Join(Path, "main_size"), 1ULL << 28, &B->MainSize)) return false;
    if (const Value* X = V.Find("merge_requested"); X && !Bool(*X, Join(Path, "merge_requested"), &B->MergeRequested)) {
      return false;
    }
    if (const Value* X = V.Find("main_changes"); X && !Variables(*X, Join(Path, "main_changes"), &B->MainChanges)) return false;
    if (const Value* X = V.Find("volatile_variables");
        X && !Variables(*X, Join(Path, "volatile_variables"), &B->VolatileVariables)) {
      return false;
    }
    if (const Value* X = V.Find("stop_mirroring"); X && !Bool(*X, Join(Path, "stop_mirroring"), &B->StopMirroring)) return false;
    return true;
  }

  // A byte string laid from offset 0, or an object of offset -> value.
  bool Cmos(const Value& V, const std::string& Path, PortIoConfig* P) {
    if (V.Is(Type::String)) {
      std::vector<uint8_t> B;
      if (!Bytes(V, Path, &B)) return false;
      if (B.size() > kCmosSize) return Fail(V, Path, "CMOS holds 128 bytes, found " + std::to_string(B.size()));
      std::copy(B.begin(), B.end(), P->Cmos.begin());
      return true;
    }
    if (!V.Is(Type::Object)) return Fail(V, Path, std::string("expected bytes or an object, found ") + json::TypeName(V.Kind()));
    for (const auto& [K, Member] : V.Members()) {
      uint64_t Offset;
      if (!ParseUnsignedText(K, &Offset) || Offset >= kCmosSize) {
        return Fail(Member, Join(Path, K), "expected a CMOS offset from 0 to 0x7f as the key");
      }
      if (!Unsigned(Member, Join(Path, K), &P->Cmos[Offset])) return false;
    }
    return true;
  }

  bool SuperIo(const Value& V, const std::string& Path, PortIoConfig* P) {
    if (!KnownKeys(V, Path, {"config_open", "registers"})) return false;
    if (const Value* X = V.Find("config_open"); X && !Bool(*X, Join(Path, "config_open"), &P->SuperIoConfigOpen)) return false;
    if (const Value* X = V.Find("registers"); X) {
      const std::string R = Join(Path, "registers");
      if (!Expect(*X, R, Type::Array)) return false;
      for (size_t I = 0; I < X->Items().size(); ++I) {
        const Value& E = X->Items()[I];
        const std::string Q = Index(R, I);
        if (!KnownKeys(E, Q, {"device", "register", "value"})) return false;
        SuperIoRegisterValue Reg{0, 0, 0};
        const Value* D = E.Find("device");
        const Value* G = E.Find("register");
        const Value* W = E.Find("value");
        if (G == nullptr || W == nullptr) return Fail(E, Q, "a register needs a \"register\" and a \"value\"");
        if (D && !Unsigned(*D, Join(Q, "device"), &Reg.Device)) return false;
        if (!Unsigned(*G, Join(Q, "register"), &Reg.Register) || !Unsigned(*W, Join(Q, "value"), &Reg.Value)) return false;
        if (Reg.Register >= 0x30 && D == nullptr) return Fail(E, Q, "a register from 0x30 up needs a \"device\"");
        P->SuperIo.push_back(Reg);
      }
    }
    return true;
  }

  bool Provider(const Value& V, const std::string& Path, SettingProviderConfig* P) {
    if (!KnownKeys(V, Path, {"present", "settings"})) return false;
    P->Present = true;
    if (const Value* X = V.Find("present"); X && !Bool(*X, Join(Path, "present"), &P->Present)) return false;
    if (const Value* X = V.Find("settings"); X) {
      const std::string R = Join(Path, "settings");
      if (!Expect(*X, R, Type::Array)) return false;
      for (size_t I = 0; I < X->Items().size(); ++I) {
        const Value& E = X->Items()[I];
        const std::string Q = Index(R, I);
        if (!KnownKeys(E, Q, {"id", "value", "size", "null_value", "status", "set_status"})) return false;
        ProvidedSetting S;
        const Value* Id = E.Find("id");
        if (Id == nullptr) return Fail(E, Q, "a setting needs an \"id\"");
        if (!U64(*Id, Join(Q, "id"), &S.SettingId)) return false;
        if (const Value* Y = E.Find("value"); Y && !Bytes(*Y, Join(Q, "value"), &S.Value)) return false;
        if (const Value* Y = E.Find("size"); Y) {
          uint64_t Size;
          if (!U64(*Y, Join(Q, "size"), &Size)) return false;
          S.Size = Size;
        }
        if (const Value* Y = E.Find("null_value"); Y && !Bool(*Y, Join(Q, "null_value"), &S.NullValue)) return false;
        if (const Value* Y = E.Find("status"); Y && !Status(*Y, Join(Q, "status"), &S.GetStatus)) return false;
        if (const Value* Y = E.Find("set_status"); Y && !Status(*Y, Join(Q, "set_status"), &S.SetStatus)) return false;
        P->Settings.push_back(std::move(S));
      }
    }
    return true;
  }

  bool Top(const Value& V, MachineConfig* C) {
    if (!V.Is(Type::Object)) {
      return Fail(V, "description", std::string("expected an object, found ") + json::TypeName(V.Kind()));
    }
    if (!KnownKeys(V, "",
                   {"flash", "flash_area_hob", "hob_list", "pre_memory_list", "variable_hob", "smram_size", "smram_ranges",
                    "in_smm", "smm_base", "smm_access", "status_code", "dxe_services", "smm_runtime_services",
                    "comm_buffer_check", "flash_protocol", "crypto_service", "boot_side", "cmos", "super_io",
                    "setting_provider", "secure_boot_settings", "defaults_image", "driver_image"})) {
      return false;
    }
    PlatformConfig& P = C->Platform;
    if (const Value* X = V.Find("flash"); X && !Flash(*X, "flash", C)) return false;
    if (const Value* X = V.Find("flash_area_hob"); X && !AreaHob(*X, "flash_area_hob", C)) return false;
    if (const Value* X = V.Find("hob_list"); X && !Bool(*X, "hob_list", &C->HobList)) return false;
    if (const Value* X = V.Find("pre_memory_list"); X && !PreMemory(*X, "pre_memory_list", &C->PreMemoryList)) return false;
    if (const Value* X = V.Find("variable_hob"); X && !VarHob(*X, "variable_hob", C)) return false;
    if (const Value* X = V.Find("defaults_image"); X && !DefaultsImage(*X, "defaults_image", C)) return false;
    if (const Value* X = V.Find("smram_size"); X) {
      uint64_t S;
      if (!U64Max(*X, "smram_size", 1ULL << 32, &S)) return false;
      if (S < 0x100000) return Fail(*X, "smram_size", "SMRAM must be at least 1 MiB");
      P.SmramSize = static_cast<size_t>(S);
    }
    if (const Value* X = V.Find("smram_ranges"); X) {
      uint64_t N;
      if (!U64Max(*X, "smram_ranges", 64, &N)) return false;
      if (N == 0) return Fail(*X, "smram_ranges", "at least one range is needed");
      P.SmramDescriptorCount = static_cast<size_t>(N);
    }
    if (const Value* X = V.Find("in_smm"); X && !Bool(*X, "in_smm", &P.InSmm)) return false;
    if (const Value* X = V.Find("smm_base"); X && !Bool(*X, "smm_base", &P.InstallSmmBase)) return false;
    if (const Value* X = V.Find("smm_access"); X && !Bool(*X, "smm_access", &P.InstallSmmAccess)) return false;
    if (const Value* X = V.Find("status_code"); X && !Bool(*X, "status_code", &P.InstallStatusCode)) return false;
    if (const Value* X = V.Find("dxe_services"); X && !Bool(*X, "dxe_services", &P.InstallDxeServices)) return false;
    if (const Value* X = V.Find("smm_runtime_services"); X && !Bool(*X, "smm_runtime_services", &C->SmmRuntimeServices)) {
      return false;
    }
    if (const Value* X = V.Find("comm_buffer_check"); X && !Bool(*X, "comm_buffer_check", &C->CommBufferCheck)) return false;
    if (const Value* X = V.Find("secure_boot_settings"); X && !Bool(*X, "secure_boot_settings", &C->SecureBootSettings))
      return false;
    if (const Value* X = V.Find("driver_image"); X) {
      if (!String(*X, "driver_image", &C->DriverImage)) return false;
      if (C->DriverImage.empty()) return Fail(*X, "driver_image", "an empty path");
    }
    if (const Value* X = V.Find("flash_protocol"); X) {
      std::string M;
      if (!String(*X, "flash_protocol", &M)) return false;
      if (M == "normal") {
        C->FlashProtocol = true;
        C->FlashProtocolBehaviour = FlashProtocolMode::Normal;
      } else if (M == "absent") {
        C->FlashProtocol = false;
      } else if (M == "fails") {
        C->FlashProtocol = true;
        C->FlashProtocolBehaviour = FlashProtocolMode::CallFails;
      } else if (M == "null-interface") {
        C->FlashProtocol = true;
        C->FlashProtocolBehaviour = FlashProtocolMode::NullInterface;
      } else {
        return Fail(*X, "flash_protocol", "expected \"normal\", \"absent\", \"fails\" or \"null-interface\"");
      }
    }
    if (const Value* X = V.Find("crypto_service"); X) {
      std::string M;
      if (!String(*X, "crypto_service", &M)) return false;
      if (M == "present") {
        C->CryptoService = CryptoServiceMode::Present;
      } else if (M == "absent") {
        C->CryptoService = CryptoServiceMode::Absent;
      } else if (M == "late") {
        C->CryptoService = CryptoServiceMode::Late;
      } else {
        return Fail(*X, "crypto_service", "expected \"present\", \"absent\" or \"late\"");
      }
    }
    if (const Value* X = V.Find("boot_side"); X && !Boot(*X, "boot_side", &C->BootSide)) return false;
    if (const Value* X = V.Find("cmos"); X && !Cmos(*X, "cmos", &P.Ports)) return false;
    if (const Value* X = V.Find("super_io"); X && !SuperIo(*X, "super_io", &P.Ports)) return false;
    if (const Value* X = V.Find("setting_provider"); X && !Provider(*X, "setting_provider", &C->SettingProvider)) return false;
    return true;
  }

 private:
  // Scratch space for Boot, which has U64Max fill it and then copies it into the config. It
  // carries nothing from one call to another.
  uint64_t MailboxSize_ = 0;
};

}  // namespace

// Error may be null when the caller needs no message, and is written only on failure. Syntax
// errors come from the JSON parser, errors of content from the Reader.
bool ParsePlatformDescription(std::string_view Text, MachineConfig* Out, std::string* Error) {
  Value V;
  std::string E;
  if (!json::Parse(Text, &V, &E)) {
    if (Error != nullptr) *Error = E;
    return false;
  }
  // Starts from the defaults on every call, so nothing from an earlier description in Out carries
  // over into the new one.
  MachineConfig C;
  Reader R;
  if (!R.Top(V, &C)) {
    if (Error != nullptr) *Error = R.Error;
    return false;
  }
  *Out = std::move(C);
  return true;
}

bool LoadPlatformDescription(const std::string& Path, MachineConfig* Out, std::string* Error) {
  std::error_code Ec;
  if (std::filesystem::is_directory(Path, Ec)) {
    if (Error != nullptr) *Error = Path + ": is a folder";
    return false;
  }
  std::ifstream In(Path, std::ios::binary);
  if (!In) {
    if (Error != nullptr) *Error = Path + ": cannot be read";
    return false;
  }
  // Read bounded: a description is small text, a device or a huge file is refused.
  std::string Text;
  std::vector<char> Chunk(65536);
  while (Text.size() <= kMaxDescriptionBytes && In.read(Chunk.data(), static_cast<std::streamsize>(Chunk.size())).gcount() > 0) {
    Text.append(Chunk.data(), static_cast<size_t>(In.gcount()));
  }
  if (Text.size() > kMaxDescriptionBytes) {
    if (Error != nullptr) *Error = Path + ": more than " + std::to_string(kMaxDescriptionBytes) + " bytes, no platform description";
    return false;
  }
  std::string E;
  if (!ParsePlatformDescription(Text, Out, &E)) {
    if (Error != nullptr) *Error = Path + ": " + E;
    return false;
  }
  return true;
}

}  // namespace emu
