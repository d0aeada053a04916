// Secure Boot views and enrollment for the varstore tool. Every byte read from
// a variable or a file is hostile: list walks are bounded, certificates are
// parsed by OpenSSL from exactly their bytes, files are size-capped.
#include "tools/lib/SecureBootCommands.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>

#include "tools/lib/VarstoreCli.h"
#include "tools/lib/VarstoreText.h"
#include "uefi/UefiSignature.h"
#include "varstore/secureboot/SecureBoot.h"

namespace vstool {

const char* const SECURE_BOOT_SYNOPSIS =
    "secureboot [show NAME [--guid GUID] | enroll NAME FILE [--guid GUID] [--attrs ATTRS] [--append] [--time \"YYYY-MM-DD "
    "HH:MM:SS\"] [--pre-boot]]";
const char* const SECURE_BOOT_HELP =
    "Without arguments: the Secure Boot mode (\"DeploymentModeNv\"), SetupMode, SecureBoot, VendorKeys, AuditMode,\n"
    "DeployedMode and which key variables (PK, KEK, db, dbx, dbt, dbr) are enrolled.\n"
    "show NAME: each signature list of the variable: type, owner; for X.509 the subject, issuer, serial and validity;\n"
    "for hashes the count and the hashes.\n"
    "enroll NAME FILE: write a key variable from FILE: an .auth file as sign-efi-sig-list makes it (written as it is),\n"
    "an .esl file or a DER/PEM X.509 certificate (sent with an unsigned time-based descriptor stamped --time, default\n"
    "now, which the driver takes only in Setup mode). PK and KEK use the EFI global GUID, db/dbx/dbt/dbr the image\n"
    "security database GUID; the attributes are the standard 0x27 (NV, BS, RT, time-based authenticated), plus\n"
    "APPEND_WRITE with --append. The pre-boot window is ended first, as it is before an operating system runs;\n"
    "--pre-boot keeps it open (firmware setup's view).";

namespace {

constexpr uint32_t ATTR_KEY = 0x27;
constexpr size_t MAX_KEY_FILE = 1u << 20;
constexpr size_t LIST_HEADER = 28;
constexpr size_t OWNER = 16;

struct Sx509Free {
  void operator()(X509* X) const { X509_free(X); }
};
using X509Ptr = std::unique_ptr<X509, Sx509Free>;

uint32_t U32(const uint8_t* P) {
  uint32_t V;
  std::memcpy(&V, P, 4);
  return V;
}

EFI_GUID GuidAt(const uint8_t* P) {
  EFI_GUID G;
  std::memcpy(&G, P, 16);
  return G;
}

struct TypeName {
  EFI_GUID Guid;
  const char* Name;
  size_t HashSize;  // 0: not a plain hash
};

const TypeName kTypes[] = {
    {gEfiCertX509Guid, "X509", 0},
    {gEfiCertSha256Guid, "SHA256", 32},
    {gEfiCertRsa2048Guid, "RSA2048", 0},
    {gEfiCertRsa2048Sha256Guid, "RSA2048_SHA256", 0},
    {gEfiCertRsa2048Sha1Guid, "RSA2048_SHA1", 0},
    {gEfiCertSha1Guid, "SHA1", 20},
    {gEfiCertSha224Guid, "SHA224", 28},
    {gEfiCertSha384Guid, "SHA384", 48},
    {gEfiCertSha512Guid, "SHA512", 64},
    {{0x3BD2A492, 0x96C0, 0x4079, {0xB4, 0x20, 0xFC, 0xF9, 0x8E, 0xF1, 0x03, 0xED}}, "X509_SHA256", 0},
    {{0x7076876E, 0x80C2, 0x4EE6, {0xAA, 0xD2, 0x28, 0xB3, 0x49, 0xA6, 0x86, 0x5B}}, "X509_SHA384", 0},
    {{0x446DBF63, 0x2502, 0x4CDA, {0xBC, 0xFA, 0x24, 0x65, 0xD2, 0xB0, 0xFE, 0x9D}}, "X509_SHA512", 0},
    {{0x452E8CED, 0xDFFF, 0x4B8C, {0xAE, 0x01, 0x51, 0x18, 0x86, 0x2E, 0x68, 0x2C}}, "EXTERNAL_MANAGEMENT", 0},
};

const TypeName* FindType(const EFI_GUID& G) {
  for (const TypeName& T : kTypes) {
    if (GuidEqual(T.Guid, G)) return &T;
  }
  return nullptr;
}

struct ListView {
  EFI_GUID Type;
  uint32_t HeaderSize;
  uint32_t SignatureSize;
  std::vector<std::pair<EFI_GUID, std::vector<uint8_t>>> Signatures;  // owner, data
};

// Whole lists from the start; *Rest gets the bytes after the last one that
// fits (a list that does not fit, or one that cannot hold its header, ends the walk).
std::vector<ListView> WalkLists(const std::vector<uint8_t>& B, size_t* Rest) {
  std::vector<ListView> Lists;
  size_t Off = 0;
  while (B.size() - Off >= LIST_HEADER) {
    const uint8_t* P = B.data() + Off;
    const uint32_t Size = U32(P + 16), Header = U32(P + 20), SigSize = U32(P + 24);
    if (Size < LIST_HEADER || Size > B.size() - Off || Header > Size - LIST_HEADER) break;
    ListView L{GuidAt(P), Header, SigSize, {}};
    if (SigSize > OWNER) {
      const size_t Count = (Size - LIST_HEADER - Header) / SigSize;
      const uint8_t* S = P + LIST_HEADER + Header;
      for (size_t I = 0; I < Count; ++I, S += SigSize) {
        L.Signatures.push_back({GuidAt(S), std::vector<uint8_t>(S + OWNER, S + SigSize)});
      }
    }
    Lists.push_back(std::move(L));
    Off += Size;
  }
  *Rest = B.size() - Off;
  return Lists;
}

std::string NameText(X509_NAME* N) {
  if (!N) return "";
  BIO* B = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(B, N, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* P = nullptr;
  long L = BIO_get_mem_data(B, &P);
  std::string S(P, static_cast<size_t>(L));
  BIO_free(B);
  return S;
}

std::string TimeText(const ASN1_TIME* T) {
  if (!T) return "";
  BIO* B = BIO_new(BIO_s_mem());
  ASN1_TIME_print(B, T);
  char* P = nullptr;
  long L = BIO_get_mem_data(B, &P);
  std::string S(P, static_cast<size_t>(L));
  BIO_free(B);
  return S;
}

std::string SerialText(X509* X) {
  const ASN1_INTEGER* I = X509_get0_serialNumber(X);
  if (!I) return "";
  return ToHex(I->data, static_cast<size_t>(I->length));
}

// A DER certificate occupying exactly Data.
X509Ptr ParseDer(const std::vector<uint8_t>& Data) {
  if (Data.empty() || Data.size() > static_cast<size_t>(INT32_MAX)) return nullptr;
  const unsigned char* P = Data.data();
  X509Ptr X(d2i_X509(nullptr, &P, static_cast<long>(Data.size())));
  if (!X || P != Data.data() + Data.size()) return nullptr;
  return X;
}

struct CertInfo {
  std::string Subject, Issuer, Serial, NotBefore, NotAfter;
};

std::optional<CertInfo> Describe(const std::vector<uint8_t>& Der) {
  X509Ptr X = ParseDer(Der);
  if (!X) return std::nullopt;
  return CertInfo{NameText(X509_get_subject_name(X.get())), NameText(X509_get_issuer_name(X.get())), SerialText(X.get()),
                  TimeText(X509_get0_notBefore(X.get())), TimeText(X509_get0_notAfter(X.get()))};
}

struct KeyVarName {
  const char16_t* Name;
  const EFI_GUID* Guid;
};

const KeyVarName kKeyVars[] = {
    {u"PK", &gEfiGlobalVariableGuid},      {u"KEK", &gEfiGlobalVariableGuid},     {u"db", &gEfiImageSecurityDatabaseGuid},
    {u"dbx", &gEfiImageSecurityDatabaseGuid}, {u"dbt", &gEfiImageSecurityDatabaseGuid}, {u"dbr", &gEfiImageSecurityDatabaseGuid},
};

const EFI_GUID* DefaultGuidFor(const std::u16string& Name) {
  for (const KeyVarName& K : kKeyVars) {
    if (Name == K.Name) return K.Guid;
  }
  return nullptr;
}

const char* ModeName(int Mode) {
  switch (Mode) {
    case 0: return "User";
    case 1: return "Setup";
    case 2: return "Audit";
    case 3: return "Deployed";
    default: return "unknown";
  }
}

struct Args {
  std::vector<std::string> Positional;
  std::optional<std::string> Guid, Attrs, Time;
  bool Append = false, PreBoot = false;
};

bool ParseArgs(const std::vector<std::string>& In, Args* Out, std::string* Error) {
  for (size_t I = 0; I < In.size(); ++I) {
    const std::string& A = In[I];
    auto Value = [&](std::optional<std::string>* Into) {
      if (I + 1 >= In.size()) {
        *Error = A + " needs a value";
        return false;
      }
      *Into = In[++I];
      return true;
    };
    if (A == "--guid") {
      if (!Value(&Out->Guid)) return false;
    } else if (A == "--attrs") {
      if (!Value(&Out->Attrs)) return false;
    } else if (A == "--time") {
      if (!Value(&Out->Time)) return false;
    } else if (A == "--append") {
      Out->Append = true;
    } else if (A == "--pre-boot") {
      Out->PreBoot = true;
    } else if (A.size() > 1 && A[0] == '-') {
      *Error = A + ": unknown option";
      return false;
    } else {
      Out->Positional.push_back(A);
    }
  }
  return true;
}

SecureBootOutcome Failed(std::string Message, int Code = EXIT_FAILED) { return {Code, "secureboot: " + std::move(Message), false}; }

// ---- secureboot (the overview) ----

SecureBootOutcome Overview(SecureBootIo& Io, bool Json, std::ostream& Out) {
  auto ByteOf = [&](const std::u16string& Name, const EFI_GUID& Guid) -> int {
    uint32_t A = 0;
    std::vector<uint8_t> D;
    if (Io.Get(Name, Guid, &A, &D) != EFI_SUCCESS || D.empty()) return -1;
    return D[0];
  };
  const int Mode = ByteOf(u"DeploymentModeNv", vs::gDeploymentModeNvGuid);
  struct Flag {
    const char* Name;
    int Value;
  };
  const Flag Flags[] = {
      {"SetupMode", ByteOf(u"SetupMode", gEfiGlobalVariableGuid)},
      {"SecureBoot", ByteOf(u"SecureBoot", gEfiGlobalVariableGuid)},
      {"VendorKeys", ByteOf(u"VendorKeys", gEfiGlobalVariableGuid)},
      {"AuditMode", ByteOf(u"AuditMode", gEfiGlobalVariableGuid)},
      {"DeployedMode", ByteOf(u"DeployedMode", gEfiGlobalVariableGuid)},
  };
  struct Enrolled {
    std::string Name;
    bool Present;
    size_t Lists, Signatures, Bytes;
  };
  std::vector<Enrolled> Keys;
  for (const KeyVarName& K : kKeyVars) {
    uint32_t A = 0;
    std::vector<uint8_t> D;
    Enrolled E{Ucs2ToUtf8(K.Name), false, 0, 0, 0};
    if (Io.Get(K.Name, *K.Guid, &A, &D) == EFI_SUCCESS) {
      size_t Rest = 0;
      std::vector<ListView> L = WalkLists(D, &Rest);
      E.Present = true;
      E.Lists = L.size();
      for (const ListView& V : L) E.Signatures += V.Signatures.size();
      E.Bytes = D.size();
    }
    Keys.push_back(E);
  }
  if (Json) {
    JsonWriter J;
    J.BeginObject().Field("command", "secureboot");
    if (Mode >= 0) {
      J.Field("mode", ModeName(Mode)).Field("deploymentModeNv", Mode);
    } else {
      J.Key("mode").Null();
    }
    for (const Flag& F : Flags) {
      J.Key(F.Name);
      if (F.Value >= 0) {
        J.Signed(F.Value);
      } else {
        J.Null();
      }
    }
    J.Key("keys").BeginArray();
    for (const Enrolled& E : Keys) {
      J.BeginObject().Field("name", E.Name).Field("enrolled", E.Present);
      if (E.Present) J.Field("lists", static_cast<uint64_t>(E.Lists)).Field("signatures", static_cast<uint64_t>(E.Signatures)).Field("size", static_cast<uint64_t>(E.Bytes));
      J.EndObject();
    }
    J.EndArray().EndObject();
    Out << J.Text() << "\n";
    return {};
  }
  Out << "mode          " << (Mode >= 0 ? std::string(ModeName(Mode)) + " (DeploymentModeNv " + std::to_string(Mode) + ")"
                                        : std::string("User (no DeploymentModeNv)"))
      << "\n";
  for (const Flag& F : Flags) {
    std::string N = F.Name;
    N.resize(14, ' ');
    Out << N << (F.Value >= 0 ? std::to_string(F.Value) : std::string("absent")) << "\n";
  }
  for (const Enrolled& E : Keys) {
    std::string N = E.Name;
    N.resize(14, ' ');
    Out << N;
    if (E.Present) {
      Out << "enrolled: " << E.Lists << (E.Lists == 1 ? " list, " : " lists, ") << E.Signatures
          << (E.Signatures == 1 ? " signature, " : " signatures, ") << E.Bytes << " bytes\n";
    } else {
      Out << "not enrolled\n";
    }
  }
  return {};
}

// ---- secureboot show NAME ----

SecureBootOutcome Show(SecureBootIo& Io, const Args& A, bool Json, std::ostream& Out) {
  if (A.Positional.size() != 2) return Failed("show: needs one variable name", EXIT_USAGE);
  std::optional<std::u16string> Name = Utf8ToUcs2(A.Positional[1]);
  if (!Name || Name->empty()) return Failed("show: " + A.Positional[1] + ": not a variable name", EXIT_USAGE);
  EFI_GUID Guid = gEfiGlobalVariableGuid;
  if (A.Guid) {
    std::optional<EFI_GUID> G = ParseGuid(*A.Guid);
    if (!G) return Failed("show: " + *A.Guid + ": not a GUID", EXIT_USAGE);
    Guid = *G;
  } else if (const EFI_GUID* D = DefaultGuidFor(*Name)) {
    Guid = *D;
  }
  uint32_t Attributes = 0;
  std::vector<uint8_t> Data;
  EFI_STATUS S = Io.Get(*Name, Guid, &Attributes, &Data);
  if (S != EFI_SUCCESS) return Failed("show: " + A.Positional[1] + ": " + StatusName(S));
  size_t Rest = 0;
  const std::vector<ListView> Lists = WalkLists(Data, &Rest);
  JsonWriter J;
  if (Json) {
    J.BeginObject().Field("command", "secureboot show").Field("name", A.Positional[1]).Field("guid", FormatGuid(Guid));
    J.Field("attributes", Attributes).Field("size", static_cast<uint64_t>(Data.size())).Key("lists").BeginArray();
  } else {
    Out << A.Positional[1] << " " << FormatGuid(Guid) << " " << FormatAttributes(Attributes) << ", " << Data.size()
        << " bytes, " << Lists.size() << (Lists.size() == 1 ? " signature list\n" : " signature lists\n");
  }
  size_t Index = 0;
  for (const ListView& L : Lists) {
    const TypeName* T = FindType(L.Type);
    const std::string Type = T ? T->Name : FormatGuid(L.Type);
    if (Json) {
      J.BeginObject().Field("type", Type).Field("typeGuid", FormatGuid(L.Type)).Field("headerSize", L.HeaderSize);
      J.Field("signatureSize", L.SignatureSize).Key("signatures").BeginArray();
    } else {
      Out << "list " << Index << ": " << Type << ", " << L.Signatures.size()
          << (L.Signatures.size() == 1 ? " signature" : " signatures") << " of " << L.SignatureSize << " bytes";
      if (L.HeaderSize) Out << ", header " << L.HeaderSize << " bytes";
      Out << "\n";
    }
    for (const auto& [Owner, Sig] : L.Signatures) {
      const bool Cert = GuidEqual(L.Type, gEfiCertX509Guid);
      std::optional<CertInfo> C = Cert ? Describe(Sig) : std::nullopt;
      if (Json) {
        J.BeginObject().Field("owner", FormatGuid(Owner));
        if (C) {
          J.Field("subject", C->Subject).Field("issuer", C->Issuer).Field("serial", C->Serial);
          J.Field("notBefore", C->NotBefore).Field("notAfter", C->NotAfter);
        } else if (Cert) {
          J.Field("error", "not a DER X.509 certificate");
        } else {
          J.Field("data", ToHex(Sig));
        }
        J.EndObject();
      } else {
        Out << "  owner " << FormatGuid(Owner) << "\n";
        if (C) {
          Out << "    subject  " << C->Subject << "\n    issuer   " << C->Issuer << "\n    serial   " << C->Serial
              << "\n    valid    " << C->NotBefore << " to " << C->NotAfter << "\n";
        } else if (Cert) {
          Out << "    (not a DER X.509 certificate, " << Sig.size() << " bytes)\n";
        } else {
          Out << "    " << ToHex(Sig) << "\n";
        }
      }
    }
    if (Json) J.EndArray().EndObject();
    ++Index;
  }
  if (Json) {
    J.EndArray().Field("trailingBytes", static_cast<uint64_t>(Rest)).EndObject();
    Out << J.Text() << "\n";
  } else if (Rest) {
    Out << Rest << " trailing bytes are not a signature list\n";
  }
  return {};
}

// ---- secureboot enroll NAME FILE ----

bool ReadKeyFile(const std::string& Path, std::vector<uint8_t>* Out, std::string* Error) {
  std::ifstream F(Path, std::ios::binary);
  if (!F) {
    *Error = Path + ": cannot read: " + std::strerror(errno);
    return false;
  }
  Out->clear();
  char Buf[4096];
  while (F.read(Buf, sizeof(Buf)) || F.gcount() > 0) {
    Out->insert(Out->end(), Buf, Buf + F.gcount());
    if (Out->size() > MAX_KEY_FILE) {
      *Error = Path + ": larger than " + std::to_string(MAX_KEY_FILE) + " bytes: no key file";
      return false;
    }
  }
  return true;
}

bool ParseTime(const std::string& Text, EFI_TIME* T) {
  unsigned Y, Mo, D, H, Mi, S;
  char Tail;
  if (std::sscanf(Text.c_str(), "%4u-%2u-%2u %2u:%2u:%2u%c", &Y, &Mo, &D, &H, &Mi, &S, &Tail) != 6) return false;
  if (Y < 1970 || Y > 9999 || Mo < 1 || Mo > 12 || D < 1 || D > 31 || H > 23 || Mi > 59 || S > 59) return false;
  *T = EFI_TIME{};
  T->Year = static_cast<UINT16>(Y);
  T->Month = static_cast<UINT8>(Mo);
  T->Day = static_cast<UINT8>(D);
  T->Hour = static_cast<UINT8>(H);
  T->Minute = static_cast<UINT8>(Mi);
  T->Second = static_cast<UINT8>(S);
  return true;
}

EFI_TIME Now() {
  std::time_t Now = std::time(nullptr);
  std::tm U{};
  gmtime_r(&Now, &U);
  EFI_TIME T{};
  T.Year = static_cast<UINT16>(U.tm_year + 1900);
  T.Month = static_cast<UINT8>(U.tm_mon + 1);
  T.Day = static_cast<UINT8>(U.tm_mday);
  T.Hour = static_cast<UINT8>(U.tm_hour);
  T.Minute = static_cast<UINT8>(U.tm_min);
  T.Second = static_cast<UINT8>(U.tm_sec > 59 ? 59 : U.tm_sec);
  return T;
}

// An unsigned EFI_VARIABLE_AUTHENTICATION_2 in front of Payload.
std::vector<uint8_t> UnsignedAuth(const EFI_TIME& T, const std::vector<uint8_t>& Payload) {
  std::vector<uint8_t> B(40, 0);
  std::memcpy(B.data(), &T, 16);
  const uint32_t Length = 24;
  const uint16_t Revision = 0x0200, Type = 0x0EF1;
  std::memcpy(B.data() + 16, &Length, 4);
  std::memcpy(B.data() + 20, &Revision, 2);
  std::memcpy(B.data() + 22, &Type, 2);
  std::memcpy(B.data() + 24, &vs::gEfiCertPkcs7Guid, 16);
  B.insert(B.end(), Payload.begin(), Payload.end());
  return B;
}

SecureBootOutcome Enroll(SecureBootIo& Io, const Args& A, bool Json, std::ostream& Out) {
  if (A.Positional.size() != 3) return Failed("enroll: needs a variable name and a file", EXIT_USAGE);
  const std::string& Name8 = A.Positional[1];
  std::optional<std::u16string> Name = Utf8ToUcs2(Name8);
  if (!Name || Name->empty()) return Failed("enroll: " + Name8 + ": not a variable name", EXIT_USAGE);
  const EFI_GUID* Default = DefaultGuidFor(*Name);
  EFI_GUID Guid{};
  if (A.Guid) {
    std::optional<EFI_GUID> G = ParseGuid(*A.Guid);
    if (!G) return Failed("enroll: " + *A.Guid + ": not a GUID", EXIT_USAGE);
    Guid = *G;
  } else if (Default) {
    Guid = *Default;
  } else {
    return Failed("enroll: " + Name8 + ": not a key variable (PK, KEK, db, dbx, dbt, dbr): give --guid and --attrs", EXIT_USAGE);
  }
  uint32_t Attributes = ATTR_KEY;
  if (A.Attrs) {
    std::optional<uint32_t> P = ParseAttributes(*A.Attrs);
    if (!P) return Failed("enroll: " + *A.Attrs + ": not attributes", EXIT_USAGE);
    Attributes = *P;
  } else if (!Default) {
    return Failed("enroll: " + Name8 + ": give --attrs for a variable outside the standard table", EXIT_USAGE);
  }
  if (A.Append) Attributes |= EFI_VARIABLE_APPEND_WRITE;
  EFI_TIME Stamp = Now();
  if (A.Time && !ParseTime(*A.Time, &Stamp)) return Failed("enroll: " + *A.Time + ": not a time \"YYYY-MM-DD HH:MM:SS\"", EXIT_USAGE);

  std::vector<uint8_t> File;
  std::string Error;
  if (!ReadKeyFile(A.Positional[2], &File, &Error)) return Failed("enroll: " + Error);
  KeyFileKind Kind;
  std::vector<uint8_t> Payload;
  if (!ClassifyKeyFile(File, &Kind, &Payload, &Error)) return Failed("enroll: " + A.Positional[2] + ": " + Error);
  const std::vector<uint8_t> Data = Kind == KeyFileKind::Auth ? File : UnsignedAuth(Stamp, Payload);

  if (!A.PreBoot && Io.EndPreBootWindow) Io.EndPreBootWindow();
  const EFI_STATUS S = Io.Set(*Name, Guid, Attributes, Data);
  const char* KindText = Kind == KeyFileKind::Auth ? "auth" : Kind == KeyFileKind::Esl ? "esl" : "certificate";
  if (S != EFI_SUCCESS) {
    std::string Why = "enroll: " + Name8 + ": " + StatusName(S);
    if (S == EFI_SECURITY_VIOLATION && Kind != KeyFileKind::Auth)
      Why += " (an unsigned " + std::string(KindText) + " is taken only in Setup mode: sign it with sign-efi-sig-list)";
    if (S == EFI_SECURITY_VIOLATION && Kind == KeyFileKind::Auth)
      Why += " (wrong signer, a time stamp not newer than the stored one, or an append signed without -a)";
    return {EXIT_FAILED, "secureboot: " + Why, false};
  }
  if (Json) {
    JsonWriter J;
    J.BeginObject().Field("command", "secureboot enroll").Field("name", Name8).Field("guid", FormatGuid(Guid));
    J.Field("attributes", Attributes).Field("file", KindText).Field("size", static_cast<uint64_t>(Data.size())).EndObject();
    Out << J.Text() << "\n";
  } else {
    Out << "enrolled " << Name8 << " from " << KindText << " (" << Data.size() << " bytes, " << FormatAttributes(Attributes)
        << ")\n";
  }
  return {0, "", true};
}

}  // namespace

bool ClassifyKeyFile(const std::vector<uint8_t>& B, KeyFileKind* Kind, std::vector<uint8_t>* Payload, std::string* Error) {
  // EFI_VARIABLE_AUTHENTICATION_2 with a PKCS#7 WIN_CERTIFICATE_UEFI_GUID.
  if (B.size() >= 40) {
    const uint32_t Length = U32(B.data() + 16);
    uint16_t Type;
    std::memcpy(&Type, B.data() + 22, 2);
    if (Type == 0x0EF1 && GuidEqual(GuidAt(B.data() + 24), vs::gEfiCertPkcs7Guid)) {
      if (Length < 24 || Length > B.size() - 16) {
        *Error = "an authentication descriptor whose length runs past the file";
        return false;
      }
      *Kind = KeyFileKind::Auth;
      Payload->assign(B.begin() + 16 + Length, B.end());
      return true;
    }
  }
  // A certificate, PEM or DER.
  static constexpr char kPem[] = "-----BEGIN";
  if (B.size() >= sizeof(kPem) - 1 && std::memcmp(B.data(), kPem, sizeof(kPem) - 1) == 0) {
    BIO* Bio = BIO_new_mem_buf(B.data(), static_cast<int>(B.size()));
    X509Ptr X(PEM_read_bio_X509(Bio, nullptr, nullptr, nullptr));
    BIO_free(Bio);
    if (!X) {
      *Error = "PEM, but no X.509 certificate in it";
      return false;
    }
    int Len = i2d_X509(X.get(), nullptr);
    std::vector<uint8_t> Der(static_cast<size_t>(Len));
    unsigned char* P = Der.data();
    i2d_X509(X.get(), &P);
    *Kind = KeyFileKind::Certificate;
    *Payload = {};
    EFI_GUID Owner{};
    const uint32_t SigSize = static_cast<uint32_t>(OWNER + Der.size()), ListSize = static_cast<uint32_t>(LIST_HEADER + SigSize), Zero = 0;
    Payload->resize(LIST_HEADER);
    std::memcpy(Payload->data(), &gEfiCertX509Guid, 16);
    std::memcpy(Payload->data() + 16, &ListSize, 4);
    std::memcpy(Payload->data() + 20, &Zero, 4);
    std::memcpy(Payload->data() + 24, &SigSize, 4);
    Payload->insert(Payload->end(), reinterpret_cast<const uint8_t*>(&Owner), reinterpret_cast<const uint8_t*>(&Owner) + 16);
    Payload->insert(Payload->end(), Der.begin(), Der.end());
    return true;
  }
  if (!B.empty() && B[0] == 0x30 && ParseDer(B)) {
    *Kind = KeyFileKind::Certificate;
    EFI_GUID Owner{};
    const uint32_t SigSize = static_cast<uint32_t>(OWNER + B.size()), ListSize = static_cast<uint32_t>(LIST_HEADER + SigSize), Zero = 0;
    Payload->assign(LIST_HEADER, 0);
    std::memcpy(Payload->data(), &gEfiCertX509Guid, 16);
    std::memcpy(Payload->data() + 16, &ListSize, 4);
    std::memcpy(Payload->data() + 20, &Zero, 4);
    std::memcpy(Payload->data() + 24, &SigSize, 4);
    Payload->insert(Payload->end(), reinterpret_cast<const uint8_t*>(&Owner), reinterpret_cast<const uint8_t*>(&Owner) + 16);
    Payload->insert(Payload->end(), B.begin(), B.end());
    return true;
  }
  // Signature lists that cover the file exactly (an empty file is an empty list set).
  size_t Rest = 0;
  std::vector<ListView> Lists = WalkLists(B, &Rest);
  bool Known = Rest == 0;
  for (const ListView& L : Lists) Known = Known && FindType(L.Type) && L.SignatureSize > OWNER;
  if (Known) {
    *Kind = KeyFileKind::Esl;
    *Payload = B;
    return true;
  }
  *Error = "not an .auth file, an .esl file or an X.509 certificate";
  return false;
}

SecureBootOutcome RunSecureBootCommand(SecureBootIo& Io, const std::vector<std::string>& In, bool Json, std::ostream& Out) {
  Args A;
  std::string Error;
  if (!ParseArgs(In, &A, &Error)) return Failed(Error, EXIT_USAGE);
  if (A.Positional.empty()) return Overview(Io, Json, Out);
  if (A.Positional[0] == "show") return Show(Io, A, Json, Out);
  if (A.Positional[0] == "enroll") return Enroll(Io, A, Json, Out);
  return Failed(A.Positional[0] + ": no such subcommand (show, enroll)", EXIT_USAGE);
}

}  // namespace vstool
