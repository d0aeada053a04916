#include "tools/lib/Exchange.h"

#include <cstring>

#include "emu/HostText.h"
#include "emu/Json.h"
#include "emu/StoreImage.h"
#include "tools/lib/VarstoreText.h"

namespace vstool {

namespace {

// {FFF12B8D-7696-4C8B-A985-2747075B4F50}
constexpr EFI_GUID kNvDataFv = {0xFFF12B8D, 0x7696, 0x4C8B, {0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50}};
// {AAF32C78-947B-439A-A180-2E144EC37792} and {DDCF3616-3275-4164-98B6-FE85707FFE7D}
constexpr EFI_GUID kAuthStore = {0xAAF32C78, 0x947B, 0x439A, {0xA1, 0x80, 0x2E, 0x14, 0x4E, 0xC3, 0x77, 0x92}};
constexpr EFI_GUID kPlainStore = {0xDDCF3616, 0x3275, 0x4164, {0x98, 0xB6, 0xFE, 0x85, 0x70, 0x7F, 0xFE, 0x7D}};

constexpr size_t STORE_HEADER = 28;
constexpr size_t AUTH_HEADER = 60;
constexpr size_t PLAIN_HEADER = 32;
constexpr uint16_t START_ID = 0x55AA;
constexpr uint8_t VAR_ADDED = 0x3F;
constexpr uint32_t EMPTY = 0xFFFFFFFF;

uint16_t Rd16(const uint8_t* P) { return static_cast<uint16_t>(P[0] | P[1] << 8); }
uint32_t Rd32(const uint8_t* P) { return static_cast<uint32_t>(P[0]) | static_cast<uint32_t>(P[1]) << 8 | static_cast<uint32_t>(P[2]) << 16 | static_cast<uint32_t>(P[3]) << 24; }
uint64_t Rd64(const uint8_t* P) { return Rd32(P) | static_cast<uint64_t>(Rd32(P + 4)) << 32; }
void Wr16(uint8_t* P, uint16_t V) { P[0] = static_cast<uint8_t>(V), P[1] = static_cast<uint8_t>(V >> 8); }
void Wr32(uint8_t* P, uint32_t V) {
  for (int I = 0; I < 4; ++I) P[I] = static_cast<uint8_t>(V >> (8 * I));
}
void Wr64(uint8_t* P, uint64_t V) {
  for (int I = 0; I < 8; ++I) P[I] = static_cast<uint8_t>(V >> (8 * I));
}

bool IsLeap(uint64_t Y) { return (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0; }
constexpr uint32_t DAYS_BEFORE[2][13] = {{0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
                                         {0, 0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335}};

std::string GuidText(const EFI_GUID& G) {
  std::string S = emu::FormatGuid(G);
  for (char& C : S) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  return S;
}

// One variable's header, name and data in the authenticated layout at P.
size_t PutVariable(uint8_t* P, const ExchangeVar& V, bool Auth) {
  const uint32_t NameSize = static_cast<uint32_t>((V.Name.size() + 1) * 2);
  const size_t H = Auth ? AUTH_HEADER : PLAIN_HEADER;
  std::memset(P, 0, H);
  Wr16(P, START_ID);
  P[2] = VAR_ADDED;
  Wr32(P + 4, V.Attributes);
  if (Auth) {
    if (V.Time) std::memcpy(P + 16, V.Time->data(), 16);
    Wr32(P + 36, NameSize);
    Wr32(P + 40, static_cast<uint32_t>(V.Data.size()));
    std::memcpy(P + 44, &V.Guid, 16);
  } else {
    Wr32(P + 8, NameSize);
    Wr32(P + 12, static_cast<uint32_t>(V.Data.size()));
    std::memcpy(P + 16, &V.Guid, 16);
  }
  uint8_t* N = P + H;
  for (size_t I = 0; I < V.Name.size(); ++I) Wr16(N + 2 * I, V.Name[I]);
  Wr16(N + 2 * V.Name.size(), 0);
  if (!V.Data.empty()) std::memcpy(N + NameSize, V.Data.data(), V.Data.size());
  return H + NameSize + V.Data.size();
}

size_t VariableSpan(const ExchangeVar& V, bool Auth) {
  return (Auth ? AUTH_HEADER : PLAIN_HEADER) + (V.Name.size() + 1) * 2 + V.Data.size();
}

size_t Align4(size_t N) { return (N + 3) & ~size_t{3}; }

}  // namespace

std::array<uint8_t, 16> SecondsToTime(uint64_t Seconds) {
  std::array<uint8_t, 16> T{};
  uint64_t Days = Seconds / 86400, Rest = Seconds % 86400;
  uint64_t Year = 1970;
  for (;;) {
    const uint64_t InYear = IsLeap(Year) ? 366 : 365;
    if (Days < InYear || Year >= 0xFFFF) break;
    Days -= InYear;
    ++Year;
  }
  const int L = IsLeap(Year) ? 1 : 0;
  uint32_t Month = 12;
  while (Month > 1 && DAYS_BEFORE[L][Month] > Days) --Month;
  Wr16(T.data(), static_cast<uint16_t>(Year));
  T[2] = static_cast<uint8_t>(Month);
  T[3] = static_cast<uint8_t>(Days - DAYS_BEFORE[L][Month] + 1);
  T[4] = static_cast<uint8_t>(Rest / 3600);
  T[5] = static_cast<uint8_t>(Rest / 60 % 60);
  T[6] = static_cast<uint8_t>(Rest % 60);
  return T;
}

std::optional<uint64_t> TimeToSeconds(const std::array<uint8_t, 16>& T) {
  const uint64_t Year = Rd16(T.data());
  const uint32_t Month = T[2], Day = T[3], Hour = T[4], Minute = T[5], Second = T[6];
  if (Year < 1970 || Month < 1 || Month > 12 || Day < 1 || Day > 31 || Hour > 23 || Minute > 59 || Second > 60) return std::nullopt;
  uint64_t S = 0;
  for (uint64_t Y = 1970; Y < Year; ++Y) S += (IsLeap(Y) ? 366 : 365) * 86400ULL;
  S += (DAYS_BEFORE[IsLeap(Year) ? 1 : 0][Month] + Day - 1) * 86400ULL + Hour * 3600ULL + Minute * 60ULL + Second;
  return S;
}

std::string ToJson(const std::vector<ExchangeVar>& Vars) {
  // One variable per line, keys in a fixed order: the same set gives the same bytes.
  std::string R = "{\n  \"version\": 2,\n  \"variables\": [";
  for (size_t I = 0; I < Vars.size(); ++I) {
    const ExchangeVar& V = Vars[I];
    R += I ? ",\n    {" : "\n    {";
    R += "\"name\": " + JsonQuote(Ucs2ToUtf8(V.Name)) + ", \"guid\": \"" + GuidText(V.Guid) + "\", \"attr\": " +
         std::to_string(V.Attributes) + ", \"data\": \"" + ToHex(V.Data) + "\"";
    if (V.Time) R += ", \"time\": \"" + ToHex(V.Time->data(), 16) + "\"";
    R += "}";
  }
  R += Vars.empty() ? "]\n}\n" : "\n  ]\n}\n";
  return R;
}

bool FromJson(std::string_view Text, std::vector<ExchangeVar>* Vars, std::string* Error) {
  emu::json::Value Doc;
  if (!emu::json::Parse(Text, &Doc, Error)) return false;
  auto Fail = [&](const std::string& E) {
    *Error = E;
    return false;
  };
  if (!Doc.Is(emu::json::Type::Object)) return Fail("not a JSON object");
  const emu::json::Value* Version = Doc.Find("version");
  uint64_t V = 0;
  if (!Version || !Version->GetUint64(&V) || V < 1 || V > 2) return Fail("\"version\": expected 1 or 2");
  const emu::json::Value* List = Doc.Find("variables");
  if (!List || !List->Is(emu::json::Type::Array)) return Fail("\"variables\": expected a list");
  std::vector<ExchangeVar> R;
  for (size_t I = 0; I < List->Items().size(); ++I) {
    const emu::json::Value& E = List->Items()[I];
    const std::string At = "variables[" + std::to_string(I) + "]";
    if (!E.Is(emu::json::Type::Object)) return Fail(At + ": expected an object");
    ExchangeVar X;
    const emu::json::Value* Name = E.Find("name");
    std::optional<std::u16string> N;
    if (!Name || !Name->Is(emu::json::Type::String) || !(N = Utf8ToUcs2(Name->Text())) || N->empty()) {
      return Fail(At + ".name: expected a variable name");
    }
    X.Name = *N;
    const emu::json::Value* Guid = E.Find("guid");
    if (!Guid || !Guid->Is(emu::json::Type::String) || !emu::ParseGuid(Guid->Text(), &X.Guid)) return Fail(At + ".guid: expected a GUID");
    const emu::json::Value* Attr = E.Find("attr");
    uint64_t A = 0;
    if (!Attr || !Attr->GetUint64(&A) || A > 0xFFFFFFFF) return Fail(At + ".attr: expected a 32-bit number");
    X.Attributes = static_cast<uint32_t>(A);
    const emu::json::Value* Data = E.Find("data");
    if (!Data || !Data->Is(emu::json::Type::String) || !emu::ParseHexBytes(Data->Text(), &X.Data, "")) {
      return Fail(At + ".data: expected hex bytes" + (Data && Data->Is(emu::json::Type::String) ? " (" + HexProblem(Data->Text()) + ")" : ""));
    }
    if (const emu::json::Value* Time = E.Find("time")) {
      std::vector<uint8_t> T;
      if (!Time->Is(emu::json::Type::String) || !emu::ParseHexBytes(Time->Text(), &T, "") || T.size() != 16) {
        return Fail(At + ".time: expected 16 bytes of EFI_TIME as hex");
      }
      std::array<uint8_t, 16> Bytes;
      std::memcpy(Bytes.data(), T.data(), 16);
      X.Time = Bytes;
    }
    R.push_back(std::move(X));
  }
  *Vars = std::move(R);
  return true;
}

std::string FindOvmfStore(const std::vector<uint8_t>& B, OvmfStore* Store) {
  if (B.size() < 0x48 + STORE_HEADER) return "too short for a firmware volume holding a variable store";
  if (Rd32(B.data() + 0x28) != 0x4856465F) return "no firmware volume header (\"_FVH\") at offset 0";
  EFI_GUID Fs;
  std::memcpy(&Fs, B.data() + 0x10, 16);
  if (!GuidEqual(Fs, kNvDataFv)) return "the firmware volume's file system is " + emu::FormatGuid(Fs) + ", not a variable store's";
  const uint64_t FvLength = Rd64(B.data() + 0x20);
  const uint16_t HeaderLength = Rd16(B.data() + 0x30);
  if (FvLength > B.size() || HeaderLength < 0x48 || HeaderLength % 8 != 0 || HeaderLength + STORE_HEADER > FvLength) {
    return "firmware volume length or header length does not fit the file";
  }
  const uint8_t* S = B.data() + HeaderLength;
  EFI_GUID Sig;
  std::memcpy(&Sig, S, 16);
  const bool Auth = GuidEqual(Sig, kAuthStore);
  if (!Auth && !GuidEqual(Sig, kPlainStore)) return "the variable store signature " + emu::FormatGuid(Sig) + " is of no known format";
  const uint32_t Size = Rd32(S + 16);
  if (Size < STORE_HEADER || Size > FvLength - HeaderLength) return "the variable store size " + Hex(Size) + " does not fit the volume";
  if (S[20] != 0x5A) return "the variable store is not formatted (format byte " + Hex(S[20], 2) + ")";
  Store->StoreOffset = HeaderLength;
  Store->StoreSize = Size;
  Store->Authenticated = Auth;
  return "";
}

std::vector<ExchangeVar> ReadOvmfVariables(const std::vector<uint8_t>& B, const OvmfStore& Store, size_t* Skipped) {
  std::vector<ExchangeVar> R;
  *Skipped = 0;
  const size_t H = Store.Authenticated ? AUTH_HEADER : PLAIN_HEADER;
  const uint64_t End = Store.StoreOffset + Store.StoreSize;
  uint64_t At = Store.StoreOffset + STORE_HEADER;
  while (At + H <= End) {
    const uint8_t* P = B.data() + At;
    if (Rd16(P) != START_ID) break;
    const uint8_t State = P[2];
    const uint32_t Attr = Rd32(P + 4);
    const uint32_t NameSize = Rd32(P + (Store.Authenticated ? 36 : 8));
    const uint32_t DataSize = Rd32(P + (Store.Authenticated ? 40 : 12));
    const bool Empty = State == 0xFF || Attr == EMPTY || NameSize == EMPTY || DataSize == EMPTY;
    const uint64_t Span = Empty ? 0 : uint64_t{NameSize} + DataSize;
    if (Span > End - At - H) break;  // a header claiming more than the store holds ends the walk
    if (State == VAR_ADDED && !Empty && NameSize >= 2 && NameSize % 2 == 0) {
      ExchangeVar V;
      std::memcpy(&V.Guid, P + (Store.Authenticated ? 44 : 16), 16);
      V.Attributes = Attr;
      const uint8_t* N = P + H;
      for (uint32_t I = 0; I + 2 <= NameSize; I += 2) {
        const char16_t C = Rd16(N + I);
        if (C == 0) break;
        V.Name += C;
      }
      V.Data.assign(N + NameSize, N + NameSize + DataSize);
      if (Store.Authenticated && (Attr & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)) {
        std::array<uint8_t, 16> T;
        std::memcpy(T.data(), P + 16, 16);
        V.Time = T;
      }
      if (!V.Name.empty()) R.push_back(std::move(V));
      else ++*Skipped;
    } else {
      ++*Skipped;
    }
    At = Align4(static_cast<size_t>(At + H + Span));
  }
  return R;
}

bool WriteOvmfVariables(std::vector<uint8_t>* B, const OvmfStore& Store, const std::vector<ExchangeVar>& Vars) {
  const uint64_t Begin = Store.StoreOffset + STORE_HEADER, End = Store.StoreOffset + Store.StoreSize;
  std::vector<uint8_t> Area(End - Begin, 0xFF);
  size_t At = 0;
  for (const ExchangeVar& V : Vars) {
    const size_t Span = VariableSpan(V, Store.Authenticated);
    if (Span > Area.size() - At) return false;
    PutVariable(Area.data() + At, V, Store.Authenticated);
    At = std::min(Area.size(), Align4(At + Span));
  }
  std::copy(Area.begin(), Area.end(), B->begin() + static_cast<std::ptrdiff_t>(Begin));
  return true;
}

std::vector<uint8_t> NewOvmfFile(uint64_t Size, OvmfStore* Store) {
  std::vector<uint8_t> B(Size, 0xFF);
  std::memset(B.data(), 0, 0x48);
  std::memcpy(B.data() + 0x10, &kNvDataFv, 16);
  Wr64(B.data() + 0x20, Size);
  Wr32(B.data() + 0x28, 0x4856465F);
  Wr32(B.data() + 0x2C, 0x0004FEFF);  // read/write enabled, sticky write, memory mapped, erase polarity 1
  Wr16(B.data() + 0x30, 0x48);
  B[0x37] = 2;
  Wr32(B.data() + 0x38, static_cast<uint32_t>(Size / 4096));
  Wr32(B.data() + 0x3C, 4096);
  Wr64(B.data() + 0x40, 0);
  Wr16(B.data() + 0x32, static_cast<uint16_t>(0x10000 - emu::Sum16(B.data(), 0x48)));
  uint8_t* S = B.data() + 0x48;
  std::memcpy(S, &kAuthStore, 16);
  Wr32(S + 16, static_cast<uint32_t>(Size - 0x48));
  S[20] = 0x5A;
  S[21] = 0xFE;
  std::memset(S + 22, 0, 6);
  Store->StoreOffset = 0x48;
  Store->StoreSize = static_cast<uint32_t>(Size - 0x48);
  Store->Authenticated = true;
  return B;
}

std::vector<uint8_t> VariableHobBytes(const std::vector<ExchangeVar>& Vars) {
  size_t Size = STORE_HEADER;
  for (const ExchangeVar& V : Vars) Size = Align4(Size) + VariableSpan(V, true);
  std::vector<uint8_t> B(Align4(Size), 0xFF);
  std::memcpy(B.data(), &kAuthStore, 16);
  Wr32(B.data() + 16, static_cast<uint32_t>(Size));
  B[20] = 0x5A;
  B[21] = 0xFE;
  std::memset(B.data() + 22, 0, 6);
  size_t At = STORE_HEADER;
  for (const ExchangeVar& V : Vars) {
    At = Align4(At);
    At += PutVariable(B.data() + At, V, true);
  }
  return B;
}

}  // namespace vstool
