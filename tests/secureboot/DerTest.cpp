// The DER reader: headers, OIDs and times on their own; whole certificates
// made by OpenSSL, compared field by field with OpenSSL's own reading; and
// hand-built encodings that break one rule each. Inputs are exact-size
// vectors, so any read past an input shows under the address sanitizer.
#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "tests/secureboot/CertHeapEnv.h"
#include "tests/secureboot/TestPki.h"
#include "varstore/secureboot/Der.h"

namespace {

using namespace testpki;
using vs::X509CertInfo;

// ---- a small DER writer ----

Bytes Tlv(uint8_t Id, const Bytes& Content) {
  // Builds one element as identifier octet, length octets, then content. Nothing is checked
  // against the identifier, so tests can pair a tag with content that does not suit it. At most
  // two length octets are written, so Content has to stay below 65536 octets.
  Bytes Out{Id};
  const size_t L = Content.size();
  // Uses the shortest length form that fits: 12 octets give 0C, 200 give 81 C8, and 300 (0x012C)
  // give 82 01 2C. Overlong forms therefore have to be written out by hand, as the header table
  // does.
  if (L < 0x80) {
    Out.push_back(static_cast<uint8_t>(L));
  } else if (L < 0x100) {
    Out.insert(Out.end(), {0x81, static_cast<uint8_t>(L)});
  } else {
    Out.insert(Out.end(), {0x82, static_cast<uint8_t>(L >> 8), static_cast<uint8_t>(L)});
  }
  Out.insert(Out.end(), Content.begin(), Content.end());
  return Out;
}
// An empty list gives the two octets 30 00, which the empty basic constraints rows depend on.
Bytes Seq(std::initializer_list<Bytes> Parts) { return Tlv(0x30, Concat(Parts)); }
// Takes a vector where Seq takes a braced list, for callers that only know their parts at run
// time, such as Synth with its optional and trailing fields.
Bytes SeqOf(const std::vector<Bytes>& Parts) {
  Bytes C;
  for (const Bytes& P : Parts) C.insert(C.end(), P.begin(), P.end());
  return Tlv(0x30, C);
}
Bytes SetOf(std::initializer_list<Bytes> Parts) { return Tlv(0x31, Concat(Parts)); }
Bytes Int(const Bytes& Content) { return Tlv(0x02, Content); }
Bytes Oct(const Bytes& Content) { return Tlv(0x04, Content); }
// Pad becomes the first content octet and states how many low bits of the last octet are unused.
// Bits(1, {0x86}) gives 03 02 01 86. Pad is written as given, with no check that those bits are
// zero.
Bytes Bits(uint8_t Pad, const Bytes& Content) { return Tlv(0x03, Concat({Bytes{Pad}, Content})); }
// V goes in unchanged, so rows can encode 0x01, which is neither the 0x00 nor the 0xFF that DER
// allows.
Bytes Bool(uint8_t V) { return {0x01, 0x01, V}; }
Bytes Null() { return {0x05, 0x00}; }
Bytes Text(uint8_t Tag, const std::string& S) { return Tlv(Tag, Bytes(S.begin(), S.end())); }
Bytes Utf8(const std::string& S) { return Text(0x0C, S); }
Bytes Utc(const std::string& S) { return Text(0x17, S); }
Bytes Gen(const std::string& S) { return Text(0x18, S); }
// Joins the context class 0x80, the constructed bit 0x20 and the tag number: Ctx(3, ...) starts
// with A3, and Ctx(1, ..., false) with 81. N has to be below 31, because the low five bits all set
// announce a longer tag number.
Bytes Ctx(uint8_t N, const Bytes& Content, bool Constructed = true) {
  return Tlv(static_cast<uint8_t>(0x80 | (Constructed ? 0x20 : 0) | N), Content);
}

// Encodes the arcs in base 128, most significant group first, with the top bit set on all octets
// of an arc but its last. Needs at least two arcs, since the first two share one value.
Bytes OidContent(const std::vector<uint32_t>& Arcs) {
  Bytes Out;
  auto Put = [&](uint32_t V) {
    // Five groups of seven bits are enough for a 32-bit value.
    uint8_t Tmp[5];
    int N = 0;
    // Collects groups from the low end, so they are written out in reverse. 113549 is stored as
    // 0D, 77, 06 and comes out as 86 F7 0D. Testing at the end of the loop lets an arc of 0 still
    // produce one octet.
    do {
      Tmp[N++] = static_cast<uint8_t>(V & 0x7F);
      V >>= 7;
    } while (V != 0);
    while (N > 1) Out.push_back(static_cast<uint8_t>(Tmp[--N] | 0x80));
    Out.push_back(Tmp[0]);
  };
  // The first two arcs are packed as first * 40 + second: 1.2 becomes 42 (0x2A) and 2.5 becomes 85
  // (0x55).
  Put(Arcs[0] * 40 + Arcs[1]);
  for (size_t I = 2; I < Arcs.size(); ++I) Put(Arcs[I]);
  return Out;
}
Bytes Oid(const std::vector<uint32_t>& Arcs) { return Tlv(0x06, OidContent(Arcs)); }

const std::vector<uint32_t> kCn = {2, 5, 4, 3}, kO = {2, 5, 4, 10}, kOu = {2, 5, 4, 11}, kC = {2, 5, 4, 6};
// The reader treats these two unlike the kinds above: the e-mail goes to the name's Email and not
// to its Entries, and the serialNumber attribute is passed over, which makes it a useful filler.
const std::vector<uint32_t> kEmail = {1, 2, 840, 113549, 1, 9, 1}, kSerialNumberAttr = {2, 5, 4, 5};
const std::vector<uint32_t> kSha256Rsa = {1, 2, 840, 113549, 1, 1, 11}, kRsa = {1, 2, 840, 113549, 1, 1, 1};
// kBasic and kKeyUsage are extensions whose values the reader interprets. kSki stands in the rows
// for one whose value it does not look into.
const std::vector<uint32_t> kKeyUsage = {2, 5, 29, 15}, kBasic = {2, 5, 29, 19}, kSki = {2, 5, 29, 14};

// Wraps a single type and value in a SET of its own, so each Atv is one whole element of a name.
// Rows that need two values in one SET build it by hand.
Bytes Atv(const std::vector<uint32_t>& Type, const Bytes& Value) { return SetOf({Seq({Oid(Type), Value})}); }
Bytes NameOf(const std::vector<Bytes>& Rdns) { return SeqOf(Rdns); }
// Without a value for Critical the BOOLEAN is left out altogether, which differs from encoding
// FALSE. The given octet is written as it is, so 0x00 and 0x01 can be tried as well as 0xFF. Value
// is the inner encoding and gets its OCTET STRING here.
Bytes Ext(const std::vector<uint32_t>& Id, std::optional<uint8_t> Critical, const Bytes& Value) {
  return Critical ? Seq({Oid(Id), Bool(*Critical), Oct(Value)}) : Seq({Oid(Id), Oct(Value)});
}

// A hand-built certificate, version 3 by default, with one field per member.
struct Synth {
  // The encoded number is one less than the version's name, so 2 means version 3; the element is
  // A0 03 02 01 02. Resetting the optional leaves it out, which reads as version 1.
  std::optional<Bytes> Version = Ctx(0, Int({0x02}));
  Bytes Serial = Int({0x01, 0x02});
  Bytes SigAlg = Seq({Oid(kSha256Rsa), Null()});
  Bytes Issuer = NameOf({Atv(kCn, Utf8("Issuer"))});
  Bytes Validity = Seq({Utc("200101000000Z"), Utc("400101000000Z")});
  Bytes Subject = NameOf({Atv(kCn, Utf8("Subject")), Atv(kO, Utf8("Org"))});
  // The key is twelve filler octets behind a padding count of 0. The baseline row expects a key
  // length of 12, so the count octet is not part of what the reader reports.
  Bytes Spki = Seq({Seq({Oid(kRsa), Null()}), Bits(0, Bytes(12, 0xAB))});
  // Holds whatever follows the key: unique IDs, extensions or stray elements, in encoding order.
  // The default has a CA flag with path length 1, and a key usage of 0x86 with one unused bit.
  std::vector<Bytes> Tail = {Ctx(3, Seq({Ext(kBasic, 0xFF, Seq({Bool(0xFF), Int({0x01})})),
                                          Ext(kKeyUsage, 0xFF, Bits(1, {0x86}))}))};
  Bytes OuterAlg = Seq({Oid(kSha256Rsa), Null()});
  // Filler as well: the baseline is accepted with it, so reading a certificate does not involve
  // verifying its signature.
  Bytes OuterSig = Bits(0, Bytes(16, 0xCD));
  std::vector<Bytes> OuterTail;

  // Encodes the signed part from the members as they are at the time of the call.
  Bytes Tbs() const {
    std::vector<Bytes> Parts;
    if (Version) Parts.push_back(*Version);
    // The order of these pointers is the order of the fields in the encoding, and the reader goes
    // by position, so it must not change.
    for (const Bytes* B : {&Serial, &SigAlg, &Issuer, &Validity, &Subject, &Spki}) Parts.push_back(*B);
    Parts.insert(Parts.end(), Tail.begin(), Tail.end());
    return SeqOf(Parts);
  }
  // All enclosing lengths are worked out again on each call. An edit to one member therefore
  // leaves the elements around it well formed, and a refusal can be put down to that edit.
  Bytes Build() const {
    std::vector<Bytes> Parts = {Tbs(), OuterAlg, OuterSig};
    Parts.insert(Parts.end(), OuterTail.begin(), OuterTail.end());
    return SeqOf(Parts);
  }
};

// Joins the arcs with dots, so an OID can be compared with text and a mismatch prints readably. A
// Count of 0 gives an empty string.
std::string Dotted(const vs::OidArcs& O) {
  std::string S;
  for (uint64_t I = 0; I < O.Count; ++I) S += (I ? "." : "") + std::to_string(O.Arcs[I]);
  return S;
}

// Takes calendar values as people write them and shifts them to what std::tm wants: years from
// 1900, months from 0. timegm reads the result as UTC, so the expected values do not depend on the
// time zone of the machine. Seconds(2020, 1, 1, 0, 0, 0) is 1577836800.
int64_t Seconds(int Year, int Month, int Day, int Hour, int Minute, int Second) {
  std::tm T{};
  T.tm_year = Year - 1900;
  T.tm_mon = Month - 1;
  T.tm_mday = Day;
  T.tm_hour = Hour;
  T.tm_min = Minute;
  T.tm_sec = Second;
  return static_cast<int64_t>(timegm(&T));
}

// ---- headers ----

TEST(DerHeader, Table) {
  // The members after Ok have defaults, so a refused row can stop there; they are compared only
  // when the read succeeds.
  struct Case {
    const char* Name;
    Bytes In;
    bool Ok;
    uint8_t Class = 0;
    uint8_t Constructed = 0;
    uint32_t Tag = 0;
    uint32_t Length = 0;
    size_t HeaderSize = 0;
  };
  // In BF 87 68 01 00 the first octet gives class 2, constructed, and a tag number that follows: 7
  // * 128 + 0x68 = 1000. Then comes length 1, so the header is 4 octets. The reader takes up to
  // four length octets and does not insist on the shortest form: 84 00 00 00 01 reads as 1. A
  // universal BOOLEAN is the one type here whose content is checked too.
  const Case Cases[] = {
      {"short form", {0x02, 0x01, 0x05}, true, 0, 0, 2, 1, 2},
      {"sequence", {0x30, 0x00}, true, 0, 1, 16, 0, 2},
      {"indefinite form reads as length 0", {0x30, 0x80, 0x02, 0x01, 0x00, 0x00, 0x00}, true, 0, 1, 16, 0, 2},
      {"four length octets", {0x04, 0x84, 0x00, 0x00, 0x00, 0x01, 0xAA}, true, 0, 0, 4, 1, 6},
      {"two length octets", Concat({{0x04, 0x82, 0x01, 0x00}, Bytes(256, 0)}), true, 0, 0, 4, 256, 4},
      {"five length octets", {0x04, 0x85, 0x00, 0x00, 0x00, 0x00, 0x01, 0xAA}, false},
      {"length octet 0xFF", {0x04, 0xFF, 0x00}, false},
      {"length octets cut", {0x04, 0x82, 0x01}, false},
      {"length beyond the range", {0x04, 0x03, 0x00, 0x00}, false},
      {"long length beyond the range", {0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, false},
      {"nothing", {}, false},
      {"no length octet", {0x30}, false},
      {"high tag number", {0x1F, 0x81, 0x01, 0x00}, true, 0, 0, 129, 0, 4},
      {"high tag, context, constructed", {0xBF, 0x87, 0x68, 0x01, 0x00}, true, 2, 1, 1000, 1, 4},
      {"high tag cut", {0x1F, 0x81}, false},
      {"high tag without length", {0x1F, 0x01}, false},
      {"application class", {0x41, 0x00}, true, 1, 0, 1, 0, 2},
      {"private class", {0xC5, 0x00}, true, 3, 0, 5, 0, 2},
      {"BOOLEAN TRUE", {0x01, 0x01, 0xFF}, true, 0, 0, 1, 1, 2},
      {"BOOLEAN FALSE", {0x01, 0x01, 0x00}, true, 0, 0, 1, 1, 2},
      {"BOOLEAN 0x01", {0x01, 0x01, 0x01}, false},
      {"BOOLEAN of two octets", {0x01, 0x02, 0xFF, 0xFF}, false},
      {"empty BOOLEAN", {0x01, 0x00}, false},
      {"context tag 1 is no BOOLEAN", {0x81, 0x01, 0x01}, true, 2, 0, 1, 1, 2},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    vs::DerTlv T{};
    // An empty vector may return any pointer from data(), so the empty row passes null explicitly.
    const uint8_t* P = C.In.empty() ? nullptr : C.In.data();
    // A mismatch here ends the whole test, not just the row; SCOPED_TRACE adds the row's name to
    // the failure.
    ASSERT_EQ(vs::ReadDerHeader(P, C.In.size(), &T), C.Ok ? 0 : -1);
    if (!C.Ok) continue;
    EXPECT_EQ(T.Identifier, C.In[0]);
    EXPECT_EQ(T.Class, C.Class);
    EXPECT_EQ(T.Constructed, C.Constructed);
    EXPECT_EQ(T.Tag, C.Tag);
    EXPECT_EQ(T.Length, C.Length);
    // Content has to point into the input just behind the header, which also checks the header
    // size without a field for it.
    EXPECT_EQ(T.Content, C.In.data() + C.HeaderSize);
  }
}

// ---- object identifiers ----

TEST(DerOid, Table) {
  // Filled up with size * 1000, this becomes 1.2.2000.3000 and so on to 19000. Arcs from 17000 up
  // need three octets and the others after 1.2 need two, so both lengths are read on the way to
  // the limit.
  std::vector<uint32_t> Twenty = {1, 2};
  while (Twenty.size() < 20) Twenty.push_back(static_cast<uint32_t>(Twenty.size() * 1000));
  // One arc more than the longest list accepted, so the two rows stand on either side of the
  // limit.
  std::vector<uint32_t> TwentyOne = Twenty;
  TwentyOne.push_back(7);
  struct Case {
    const char* Name;
    Bytes In;
    std::string Want;  // empty: refused
  };
  // The octets 88 37 give 8 * 128 + 55 = 1079. Values from 80 up belong to first arc 2, whose
  // second arc is then 1079 - 80 = 999. In the row with the cut arc, 0x86 announces another octet
  // but the content ends.
  const Case Cases[] = {
      {"sha256WithRSAEncryption", Oid(kSha256Rsa), "1.2.840.113549.1.1.11"},
      {"first arcs 0.9", Oid({0, 9, 2342, 19200300, 100, 1, 25}), "0.9.2342.19200300.100.1.25"},
      {"first value above 80 stays under arc 2", {0x06, 0x03, 0x88, 0x37, 0x01}, "2.999.1"},
      {"20 arcs", Oid(Twenty), [&] { vs::OidArcs A{}; A.Count = 20; for (int I = 0; I < 20; ++I) A.Arcs[I] = Twenty[I]; return Dotted(A); }()},
      {"21 arcs", Oid(TwentyOne), ""},
      {"empty", {0x06, 0x00}, ""},
      {"arc cut off", {0x06, 0x02, 0x2A, 0x86}, ""},
      {"not universal", {0x86, 0x01, 0x2A}, ""},
      {"not an OID", {0x04, 0x01, 0x2A}, ""},
      {"content beyond the range", {0x06, 0x05, 0x2A}, ""},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    vs::OidArcs A{};
    const uint8_t* Next = nullptr;
    const int R = vs::DerReadOid(C.In.data(), C.In.data() + C.In.size(), &A, &Next);
    // An empty Want stands for refusal; that works because an accepted OID has at least one arc
    // and so never prints as an empty string.
    ASSERT_EQ(R, C.Want.empty() ? -1 : 0);
    if (R == 0) {
      EXPECT_EQ(Dotted(A), C.Want);
      // Next is where a caller goes on reading, so it must be one past the element. Here that is
      // the end of the input.
      EXPECT_EQ(Next, C.In.data() + C.In.size());
    }
  }
}

// ---- times ----

TEST(DerTime, Table) {
  struct Case {
    const char* Text;
    // 23 is UTCTime with a two-digit year, 24 is GeneralizedTime with four digits. The same text
    // under the other tag is refused.
    uint32_t Tag;
    bool Ok;
    int64_t Want;
  };
  // Two-digit years up to 49 count from 2000 and the others from 1900. For 700101000000Z the 0 is
  // the true value, while the 1950 and 1969 rows get it because earlier times are raised to 0. A
  // fraction of a second is dropped. Second 60 is accepted and runs into the next minute, but 61
  // is refused.
  const Case Cases[] = {
      {"200101000000Z", 23, true, Seconds(2020, 1, 1, 0, 0, 0)},
      {"491231235959Z", 23, true, Seconds(2049, 12, 31, 23, 59, 59)},
      {"380119031408Z", 23, true, 0x80000000LL},  // one past the signed 32-bit range
      {"380119031407Z", 23, true, 0x7FFFFFFFLL},
      {"500101000000Z", 23, true, 0},  // 1950: before 1970, kept as 0
      {"691231235959Z", 23, true, 0},
      {"700101000000Z", 23, true, 0},
      {"000229120000Z", 23, true, Seconds(2000, 2, 29, 12, 0, 0)},
      {"99991231235959Z", 24, true, Seconds(9999, 12, 31, 23, 59, 59)},
      {"20491231235959Z", 24, true, Seconds(2049, 12, 31, 23, 59, 59)},
      {"20491231235959.125Z", 24, true, Seconds(2049, 12, 31, 23, 59, 59)},
      {"21000301000000Z", 24, true, Seconds(2100, 3, 1, 0, 0, 0)},
      {"19691301000000Z", 24, true, 0},  // out of range before 1970: 0, not refused
      {"491231235960Z", 23, true, Seconds(2049, 12, 31, 23, 59, 59) + 1},  // leap second
      {"49 1 1 0 0 0Z", 23, true, Seconds(2049, 1, 1, 0, 0, 0)},
      {"4912310x5959Z", 23, true, Seconds(2049, 12, 31, 0, 59, 59)},  // a field starting with a letter is 0
      {"4912312359Z", 23, false, 0},
      {"491231235959", 23, false, 0},
      {"4912312359590", 23, false, 0},
      {"491231235959+0100", 23, false, 0},
      {"4912312359-0100Z", 23, false, 0},
      {"491331000000Z", 23, false, 0},
      {"491200000000Z", 23, false, 0},
      {"490132000000Z", 23, false, 0},
      {"491231240000Z", 23, false, 0},
      {"491231236000Z", 23, false, 0},
      {"491231235961Z", 23, false, 0},
      {"2049123123595Z", 24, false, 0},
      {"20491231235959", 24, false, 0},
      {"20491231235959Z", 23, false, 0},
      {"491231235959Z", 24, false, 0},
      {"491231235959Z", 4, false, 0},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(std::string(C.Text) + " tag " + std::to_string(C.Tag));
    const std::string T = C.Text;
    // Copies the text without its terminating zero. Inside a C string that zero would be a
    // readable octet, and a read one past the end would go unnoticed.
    std::vector<char> Exact(T.begin(), T.end());
    // No row expects this value, so a call that reports success without storing a result is
    // caught.
    INT64 S = -12345;
    ASSERT_EQ(vs::DerTimeToSeconds(Exact.data(), Exact.size(), C.Tag, &S), C.Ok ? 0 : -1);
    if (C.Ok) { EXPECT_EQ(S, C.Want); }
  }
}

// ---- certificates made by OpenSSL ----

uint32_t NameKindOf(int Nid) {
  // Maps OpenSSL's attribute numbers to the reader's kinds. The 0 for anything else tells
  // ExpectName that the reader is expected to pass the entry over, so no kind constant may be 0.
  switch (Nid) {
    case NID_domainComponent: return vs::X509_NAME_DOMAIN_COMPONENT;
    case NID_commonName: return vs::X509_NAME_COMMON_NAME;
    case NID_countryName: return vs::X509_NAME_COUNTRY;
    case NID_localityName: return vs::X509_NAME_LOCALITY;
    case NID_stateOrProvinceName: return vs::X509_NAME_STATE;
    case NID_organizationName: return vs::X509_NAME_ORGANIZATION;
    case NID_organizationalUnitName: return vs::X509_NAME_ORGANIZATIONAL_UNIT;
    default: return 0;
  }
}

// Walks OpenSSL's entries in order and expects the reader to have kept those of a recognised kind
// in the same order. K is the next entry due on the reader's side and ends up as the expected
// count. The e-mail is followed apart from that.
void ExpectName(const X509_NAME* Want, const vs::X509NameInfo& Got) {
  size_t K = 0;
  std::optional<std::string> Email;
  for (int I = 0; I < X509_NAME_entry_count(Want); ++I) {
    const X509_NAME_ENTRY* E = X509_NAME_get_entry(Want, I);
    const ASN1_STRING* V = X509_NAME_ENTRY_get_data(E);
    // Built with an explicit length because the value may contain zero octets.
    std::string Value(reinterpret_cast<const char*>(ASN1_STRING_get0_data(V)), ASN1_STRING_length(V));
    const int Nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(E));
    if (Nid == NID_pkcs9_emailAddress) {
      // Overwritten by each further address, so the last one is expected, as in the reader.
      Email = Value;
    } else if (const uint32_t Kind = NameKindOf(Nid); Kind != 0) {
      // Keeps the index below within the entries the reader filled. A failure leaves this function
      // only; the caller carries on with its other checks.
      ASSERT_LT(K, Got.Count);
      EXPECT_EQ(Got.Entries[K].Kind, Kind);
      // The reader drops zero octets from a name's text, so they have to go from OpenSSL's value
      // before the two are compared.
      Value.erase(std::remove(Value.begin(), Value.end(), '\0'), Value.end());
      EXPECT_EQ(std::string(Got.Entries[K].Text), Value);
      ++K;
    }
  }
  EXPECT_EQ(Got.Count, K);
  // A name without an address must have a null Email, not an empty string.
  ASSERT_EQ(Got.Email != nullptr, Email.has_value());
  if (Email) { EXPECT_EQ(std::string(Got.Email), *Email); }
}

std::string DottedOf(const ASN1_OBJECT* O) {
  char Buf[128];
  // The last argument asks for the numeric form. Without it OpenSSL would print a name for OIDs it
  // knows, and that would not match what Dotted gives.
  OBJ_obj2txt(Buf, sizeof(Buf), O, 1);
  return Buf;
}

// Accepts both time types, since OpenSSL tells them apart itself. It uses EXPECT because ASSERT
// returns without a value and cannot be used in a function that returns one.
int64_t TimeOf(const ASN1_TIME* T) {
  std::tm Tm{};
  EXPECT_EQ(ASN1_TIME_to_tm(T, &Tm), 1);
  const int64_t S = static_cast<int64_t>(timegm(&Tm));
  return S < 0 ? 0 : S;  // the reader keeps times before 1970 as 0
}

// Every field the reader fills, against OpenSSL's reading of the same bytes.
void ExpectMatchesOpenSsl(const Identity& Id, const X509CertInfo& R) {
  X509* C = Id.Cert.get();
  // Both sides report the encoded number, 0 for version 1 and 2 for version 3, so no adjustment is
  // needed.
  EXPECT_EQ(R.Version, static_cast<uint32_t>(X509_get_version(C)));
  const ASN1_INTEGER* Serial = X509_get0_serialNumber(C);
  // The reader reports a serial without its leading zero octets, so the loop below takes them off
  // OpenSSL's copy too.
  Bytes S(ASN1_STRING_get0_data(Serial), ASN1_STRING_get0_data(Serial) + ASN1_STRING_length(Serial));
  while (!S.empty() && S[0] == 0) S.erase(S.begin());
  EXPECT_EQ(Bytes(R.SerialNumber, R.SerialNumber + R.SerialLength), S);
  EXPECT_EQ(Dotted(R.TbsSignatureAlgorithm), DottedOf(X509_get0_tbs_sigalg(C)->algorithm));
  ExpectName(X509_get_issuer_name(C), R.Issuer);
  ExpectName(X509_get_subject_name(C), R.Subject);
  EXPECT_EQ(R.NotBefore, TimeOf(X509_get0_notBefore(C)));
  EXPECT_EQ(R.NotAfter, TimeOf(X509_get0_notAfter(C)));
  const ASN1_OBJECT* KeyAlg = nullptr;
  // Only the algorithm is wanted, so the other outputs are null. KeyAlg then points into the
  // certificate and must not be freed.
  X509_PUBKEY_get0_param(const_cast<ASN1_OBJECT**>(&KeyAlg), nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(C));
  EXPECT_EQ(Dotted(R.PublicKeyAlgorithm), DottedOf(KeyAlg));
  const ASN1_BIT_STRING* Key = X509_get0_pubkey_bitstr(C);
  // OpenSSL keeps the padding count apart from the data of a BIT STRING, so both sides hold just
  // the key octets.
  EXPECT_EQ(Bytes(R.PublicKey, R.PublicKey + R.PublicKeyLength),
            Bytes(ASN1_STRING_get0_data(Key), ASN1_STRING_get0_data(Key) + ASN1_STRING_length(Key)));
  const ASN1_BIT_STRING* Sig = nullptr;
  const X509_ALGOR* SigAlg = nullptr;
  X509_get0_signature(&Sig, &SigAlg, C);
  // This is the algorithm named next to the signature; the one inside the signed part was compared
  // above.
  EXPECT_EQ(Dotted(R.SignatureAlgorithm), DottedOf(SigAlg->algorithm));
  EXPECT_EQ(Bytes(R.Signature, R.Signature + R.SignatureLength),
            Bytes(ASN1_STRING_get0_data(Sig), ASN1_STRING_get0_data(Sig) + ASN1_STRING_length(Sig)));

  // The search starts after position -1, that is at the first extension, and returns a negative
  // number if there is none of this type.
  const bool HasBasic = X509_get_ext_by_NID(C, NID_basic_constraints, -1) >= 0;
  const bool HasUsage = X509_get_ext_by_NID(C, NID_key_usage, -1) >= 0;
  // OpenSSL gives -1 when there is no path length, which keeps that case apart from a path length
  // of 0.
  const long PathLen = X509_get_pathlen(C);
  // Compared for equality, so a flag set for an extension that is absent, or that the reader
  // should pass over, fails as well.
  EXPECT_EQ(R.ExtFlags, (HasBasic ? vs::X509_EXT_BASIC_CONSTRAINTS : 0u) | (PathLen >= 0 ? vs::X509_EXT_PATH_LEN : 0u) |
                            (HasUsage ? vs::X509_EXT_KEY_USAGE : 0u));
  // Compared as true or false because the reader stores the BOOLEAN's octet, 0xFF and not 1.
  EXPECT_EQ(R.IsCa != 0, HasBasic && (X509_get_extension_flags(C) & EXFLAG_CA) != 0);
  if (PathLen >= 0) { EXPECT_EQ(R.PathLen, static_cast<uint32_t>(PathLen)); }
  // OpenSSL keeps the first two KeyUsage octets as they are encoded (bit 0
  // of the BIT STRING is 0x80 of the first octet); the reader numbers them.
  const uint32_t Ku = X509_get_key_usage(C);
  uint32_t Want = 0;
  // Without the extension OpenSSL returns a value with all bits set, which must not be turned into
  // expected bits.
  if (HasUsage) {
    // Reverses the first octet. keyCertSign and cRLSign are 0x04 and 0x02 for OpenSSL; they match
    // at I = 5 and 6 and give 0x60.
    for (int I = 0; I < 8; ++I) Want |= (Ku & (0x80u >> I)) ? 1u << I : 0;
    // decipherOnly is bit 8, the first bit of the second octet, which OpenSSL holds in the upper
    // half of its value.
    if (Ku & 0x8000u) Want |= 1u << 8;
  }
  EXPECT_EQ(R.KeyUsage, Want);

  // Compares pointers, not contents: the result refers to the caller's buffer, which has to live
  // as long as the result is used.
  EXPECT_EQ(R.Encoded, Id.Der.data());
  EXPECT_EQ(R.EncodedLength, Id.Der.size());
  unsigned char* Tbs = nullptr;
  // Encodes the signed part afresh into memory that OpenSSL allocates because Tbs is null, hence
  // the free below. The match shows that the reader's range includes the header of that SEQUENCE.
  const int TbsSize = i2d_re_X509_tbs(C, &Tbs);
  ASSERT_GT(TbsSize, 0);
  EXPECT_EQ(Bytes(R.Tbs, R.Tbs + R.TbsLength), Bytes(Tbs, Tbs + TbsSize));
  OPENSSL_free(Tbs);
}

TEST(DerCertificate, ReadsRealCertificatesAsOpenSslDoes) {
  const Identity Ca = Root("DER test CA", 0);
  struct Case {
    const char* Name;
    // A function, so that each row can change its own copy of the base. The lambdas capture Base
    // and Long by reference, and both outlive the loop.
    std::function<CertSpec()> Spec;
    int KeyIndex = 1;
    bool Ec = false;
    bool SelfSigned = false;
  };
  const auto Base = [] {
    CertSpec S;
    S.Subject = {{"CN", "Leaf"}, {"O", "Example Org"}, {"C", "DE"}};
    return S;
  };
  // Long enough that the elements holding it need two length octets.
  const std::string Long(1000, 'n');
  const Case Cases[] = {
      {"v3 CA with pathlen and key usage",
       [&] {
         CertSpec S = Base();
         S.Extensions = {{"basicConstraints", "critical,CA:TRUE,pathlen:3"}, {"keyUsage", "critical,keyCertSign,cRLSign"}};
         return S;
       }},
      {"v3 leaf, CA:FALSE, usage across both octets",
       [&] {
         CertSpec S = Base();
         // Bits 0, 2, 4 and 8 are set, so the expected value is 0x115. decipherOnly is there to
         // make the encoding run into a second octet.
         S.Extensions = {{"basicConstraints", "CA:FALSE"},
                         {"keyUsage", "digitalSignature,keyEncipherment,keyAgreement,decipherOnly"}};
         return S;
       }},
      {"v3 with extensions the reader passes over",
       [&] {
         CertSpec S = Base();
         // The reader interprets none of these, so ExtFlags has to come out as 0 even though one
         // of them is critical.
         S.Extensions = {{"subjectKeyIdentifier", "hash"},
                         {"authorityKeyIdentifier", "keyid,issuer:always"},
                         {"extendedKeyUsage", "critical,codeSigning"},
                         {"subjectAltName", "DNS:example.com,email:a@example.com"},
                         {"crlDistributionPoints", "URI:http://example.com/ca.crl"},
                         {"nsComment", "a comment"}};
         return S;
       }},
      {"v3 without extensions", [&] { CertSpec S = Base(); S.Extensions = {}; return S; }},
      {"v1", [&] { CertSpec S = Base(); S.Version = 1; return S; }},
      {"v2 without unique IDs", [&] { CertSpec S = Base(); S.Version = 2; return S; }},
      {"validity to 2049 (last UTCTime year)",
       [&] { CertSpec S = Base(); S.NotBefore = "491231000000Z"; S.NotAfter = "491231235959Z"; return S; }},
      {"validity to 9999 (GeneralizedTime)",
       [&] { CertSpec S = Base(); S.NotBefore = "20500101000000Z"; S.NotAfter = "99991231235959Z"; return S; }},
      {"notBefore 1950", [&] { CertSpec S = Base(); S.NotBefore = "500101000000Z"; return S; }},
      {"long and many names, e-mail",
       [&] {
         CertSpec S;
         // Nine of these entries are of a recognised kind. serialNumber and title are passed over,
         // and of the two addresses the second is expected.
         S.Subject = {{"DC", "com"},        {"DC", "example"}, {"C", "US"},          {"ST", "State " + Long},
                      {"L", "Town"},        {"O", Long},       {"OU", "Unit 1"},     {"OU", "Unit 2"},
                      {"CN", "Name " + Long}, {"emailAddress", "first@example.com"}, {"serialNumber", "12345"},
                      {"title", "ignored"}, {"emailAddress", "second@example.com"}};
         return S;
       }},
      {"20 recognised name entries",
       [&] {
         CertSpec S;
         S.Subject.clear();
         for (int I = 0; I < 20; ++I) S.Subject.push_back({"OU", "unit " + std::to_string(I)});
         // Brings the subject to 21 entries while the recognised ones stay at 20, which shows that
         // the limit does not count the others.
         S.Subject.push_back({"title", "not counted"});
         return S;
       }},
      {"20-octet serial", [&] { CertSpec S = Base(); S.Serial = Bytes(20, 0x5A); return S; }},
      {"SHA-384 signature", [&] { CertSpec S = Base(); S.Digest = EVP_sha384(); return S; }},
      {"EC key", [&] { return Base(); }, 0, true},
      {"self-signed", [&] { return Base(); }, 2, false, true},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    EVP_PKEY* Key = C.Ec ? EcKey(C.KeyIndex) : RsaKey(C.KeyIndex);
    // The issuer takes part only in rows that are not self-signed; there its name must come back
    // as the Issuer.
    const Identity Id = C.SelfSigned ? SelfSigned(C.Spec(), Key) : Issued(C.Spec(), Key, Ca);
    // A heap for each row, so that no row's result depends on what earlier rows left in it.
    CertHeapEnv H;
    const X509CertInfo* R = vs::ReadX509Certificate(H.Env, Id.Der.data(), Id.Der.size());
    ASSERT_NE(R, nullptr);
    ExpectMatchesOpenSsl(Id, *R);
  }
}

TEST(DerCertificate, NamesBeyondTheLimits) {
  CertSpec S;
  S.Subject.clear();
  // One entry more than the 20 accepted in the test above.
  for (int I = 0; I < 21; ++I) S.Subject.push_back({"CN", "n" + std::to_string(I)});
  const Identity TooMany = SelfSigned(S, RsaKey(1));
  CertHeapEnv H;
  EXPECT_EQ(vs::ReadX509Certificate(H.Env, TooMany.Der.data(), TooMany.Der.size()), nullptr) << "21 recognised entries";

  // Texts that do not fit the scratch heap refuse the certificate.
  S.Subject.clear();
  // Three entries are far below the limit on their number, so it is the 90000 octets of text that
  // cause the refusal.
  for (int I = 0; I < 3; ++I) S.Subject.push_back({"O", std::string(30000, 'a' + I)});
  const Identity Huge = SelfSigned(S, RsaKey(1));
  // A second heap, so that the refusal cannot come from what the first read used up.
  CertHeapEnv H2;
  EXPECT_EQ(vs::ReadX509Certificate(H2.Env, Huge.Der.data(), Huge.Der.size()), nullptr);
}

// ---- hand-built encodings, one broken rule each ----

TEST(DerCertificate, HandBuiltEncodings) {
  // Gives a complete Tail, so a row that uses it loses the default extensions and is judged by its
  // own alone.
  const auto Exts = [](std::initializer_list<Bytes> E) { return std::vector<Bytes>{Ctx(3, Seq(E))}; };
  Bytes Serial20(20, 0x42);
  // Two zeros and then eighteen octets of 0x42: exactly 20 octets as encoded, of which 18 are left
  // once the zeros are taken off.
  Serial20[0] = Serial20[1] = 0;
  struct Case {
    const char* Name;
    std::function<void(Synth&)> Edit;
    bool Accepted;
    // Optional, and run only when a certificate was returned.
    std::function<void(const X509CertInfo&)> Check = nullptr;
  };
  // Key usage bits are numbered from the top bit of the first octet, so each octet is reversed and
  // the first one ends up lowest. In the row with five octets, 01 02 04 08 turn into 80 40 20 10,
  // which makes 0x10204080, and the fifth is ignored.
  const Case Cases[] = {
      {"baseline version 3", [](Synth&) {}, true,
       [](const X509CertInfo& R) {
         EXPECT_EQ(R.Version, 2u);
         // All three flags: basic constraints, path length and key usage.
         EXPECT_EQ(R.ExtFlags, 0x7u);
         EXPECT_EQ(R.IsCa, 0xFF);
         EXPECT_EQ(R.PathLen, 1u);
         EXPECT_EQ(R.KeyUsage, 0x61u);  // 0x86 reversed: bits 0, 5, 6
         EXPECT_EQ(R.SerialLength, 2u);
         // Checked before an entry is used by index; a failure leaves just this lambda.
         ASSERT_EQ(R.Subject.Count, 2u);
         EXPECT_STREQ(R.Subject.Entries[1].Text, "Org");
         EXPECT_EQ(R.PublicKeyLength, 12u);
         EXPECT_EQ(R.SignatureLength, 16u);
       }},
      {"version value 3", [](Synth& S) { S.Version = Ctx(0, Int({0x03})); }, false},
      {"version INTEGER of two octets", [](Synth& S) { S.Version = Ctx(0, Int({0x00, 0x02})); }, false},
      {"version wrapper without INTEGER", [](Synth& S) { S.Version = Ctx(0, Oct({0x02})); }, false},
      {"version 2 with extensions", [](Synth& S) { S.Version = Ctx(0, Int({0x01})); }, false},
      {"version 2 with unique IDs",
       [](Synth& S) {
         S.Version = Ctx(0, Int({0x01}));
         // Also replaces the default extensions, which would get a version 2 certificate refused,
         // as the row above shows.
         S.Tail = {Ctx(1, {0x00, 0xAA}, false), Ctx(2, {0x00, 0xBB}, false)};
       },
       true, [](const X509CertInfo& R) { EXPECT_EQ(R.Version, 1u); }},
      {"version 3, unique IDs then extensions",
       [](Synth& S) {
         std::vector<Bytes> T = {Ctx(1, {0x00, 0xAA}, false), Ctx(2, {0x00, 0xBB}, false)};
         // The extensions have to come after the unique IDs, so the default Tail is appended to
         // the new elements.
         T.insert(T.end(), S.Tail.begin(), S.Tail.end());
         S.Tail = T;
       },
       true, [](const X509CertInfo& R) { EXPECT_EQ(R.ExtFlags, 0x7u); }},
      {"version 3, universal element after the key", [](Synth& S) { S.Tail = {Int({0x01})}; }, false},
      {"version 3, universal element after a unique ID",
       [](Synth& S) { S.Tail = {Ctx(1, {0x00}, false), Int({0x01})}; }, false},
      {"version 3, context tag 5 ends the reading", [](Synth& S) { S.Tail = {Ctx(5, {0xFF, 0xFF}), Int({0x01})}; }, true,
       [](const X509CertInfo& R) { EXPECT_EQ(R.ExtFlags, 0u); }},
      {"version 1 with trailing fields",
       [](Synth& S) {
         S.Version.reset();
         // The default extensions are still in front of this element. With version 1 neither is
         // looked at, hence ExtFlags 0 and no refusal.
         S.Tail.push_back(Int({0x01}));
       },
       true, [](const X509CertInfo& R) { EXPECT_EQ(R.Version, 0u); EXPECT_EQ(R.ExtFlags, 0u); }},
      {"serial of 21 octets", [](Synth& S) { S.Serial = Int(Bytes(21, 0x11)); }, false},
      {"serial of 20 octets, two leading zeros", [&](Synth& S) { S.Serial = Int(Serial20); }, true,
       [&](const X509CertInfo& R) {
         EXPECT_EQ(R.SerialLength, 18u);
         EXPECT_EQ(Bytes(R.SerialNumber, R.SerialNumber + 18), Bytes(Serial20.begin() + 2, Serial20.end()));
       }},
      {"empty serial", [](Synth& S) { S.Serial = Int({}); }, false},
      {"serial not an INTEGER", [](Synth& S) { S.Serial = Oct({0x01}); }, false},
      {"signature algorithm OID of 21 arcs",
       [](Synth& S) { S.SigAlg = Seq({Oid({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21})}); },
       false},
      {"signature algorithm without OID", [](Synth& S) { S.SigAlg = Seq({Null()}); }, false},
      {"name element not a SET", [](Synth& S) { S.Issuer = NameOf({Seq({Oid(kCn), Utf8("x")})}); }, false},
      {"name value not universal", [](Synth& S) { S.Issuer = NameOf({Atv(kCn, Ctx(0, Utf8("x")))}); }, false},
      {"name SET with two values, only the first read",
       [](Synth& S) { S.Issuer = NameOf({SetOf({Seq({Oid(kCn), Utf8("first")}), Seq({Oid(kO), Utf8("second")})})}); },
       true, [](const X509CertInfo& R) {
         // The second pair in the SET is an organisation, a recognised kind, so a count of 1 shows
         // that it was not read.
         ASSERT_EQ(R.Issuer.Count, 1u);
         EXPECT_STREQ(R.Issuer.Entries[0].Text, "first");
       }},
      {"name values: 0x00 dropped, e-mail replaced",
       [](Synth& S) {
         // 00 42 00 4D is "BM" in two-octet characters; dropping the zeros leaves plain text.
         S.Subject = NameOf({Atv(kCn, Tlv(0x1E, {0x00, 'B', 0x00, 'M'})), Atv(kEmail, Text(0x16, "a@x")),
                             Atv(kSerialNumberAttr, Utf8("skipped")), Atv(kEmail, Text(0x16, "b@y"))});
       },
       true, [](const X509CertInfo& R) {
         // Neither the addresses nor the skipped attribute count as entries.
         ASSERT_EQ(R.Subject.Count, 1u);
         EXPECT_STREQ(R.Subject.Entries[0].Text, "BM");
         ASSERT_NE(R.Subject.Email, nullptr);
         EXPECT_STREQ(R.Subject.Email, "b@y");
       }},
      {"21 recognised entries",
       [](Synth& S) {
         std::vector<Bytes> R(21, Atv(kOu, Utf8("u")));
         S.Subject = NameOf(R);
       },
       false},
      {"20 recognised entries among others",
       [](Synth& S) {
         std::vector<Bytes> R(20, Atv(kC, Text(0x13, "DE")));
         // Five entries of an unrecognised kind go in after the third, making 25 in all, while the
         // count stays at 20.
         R.insert(R.begin() + 3, 5, Atv(kSerialNumberAttr, Utf8("other")));
         S.Subject = NameOf(R);
       },
       true, [](const X509CertInfo& R) { EXPECT_EQ(R.Subject.Count, 20u); }},
      {"UTCTime year 49 is 2049", [](Synth& S) { S.Validity = Seq({Utc("491231235959Z"), Gen("99991231235959Z")}); }, true,
       [](const X509CertInfo& R) {
         EXPECT_EQ(R.NotBefore, Seconds(2049, 12, 31, 23, 59, 59));
         EXPECT_EQ(R.NotAfter, Seconds(9999, 12, 31, 23, 59, 59));
       }},
      {"UTCTime year 50 is 1950, kept as 0", [](Synth& S) { S.Validity = Seq({Utc("500101000000Z"), Utc("490101000000Z")}); },
       true, [](const X509CertInfo& R) { EXPECT_EQ(R.NotBefore, 0); }},
      {"UTCTime without Z", [](Synth& S) { S.Validity = Seq({Utc("200101000000"), Utc("400101000000Z")}); }, false},
      {"UTCTime with a time-zone offset",
       [](Synth& S) { S.Validity = Seq({Utc("200101000000Z"), Utc("4001010000+0100")}); }, false},
      {"validity time of another type", [](Synth& S) { S.Validity = Seq({Utc("200101000000Z"), Utf8("400101000000Z")}); },
       false},
      {"validity with one time", [](Synth& S) { S.Validity = Seq({Utc("200101000000Z")}); }, false},
      {"empty public key BIT STRING", [](Synth& S) { S.Spki = Seq({Seq({Oid(kRsa), Null()}), Tlv(0x03, {})}); }, false},
      {"critical FALSE encoded", [&](Synth& S) { S.Tail = Exts({Ext(kBasic, 0x00, Seq({}))}); }, false},
      {"critical 0x01", [&](Synth& S) { S.Tail = Exts({Ext(kBasic, 0x01, Seq({}))}); }, false},
      {"critical TRUE is read", [&](Synth& S) { S.Tail = Exts({Ext(kKeyUsage, 0xFF, Bits(7, {0x80}))}); }, true,
       [](const X509CertInfo& R) {
         EXPECT_EQ(R.ExtFlags, vs::X509_EXT_KEY_USAGE);
         // 0x80 with seven unused bits is bit 0 alone, so the value is 1.
         EXPECT_EQ(R.KeyUsage, 1u);
       }},
      {"critical flag then a constructed OCTET STRING",
       [&](Synth& S) { S.Tail = Exts({Seq({Oid(kBasic), Bool(0xFF), Tlv(0x24, Oct(Seq({})))})}); }, false},
      {"constructed OCTET STRING without the flag",
       [&](Synth& S) { S.Tail = Exts({Seq({Oid(kSki), Tlv(0x24, Oct({0x01}))})}); }, true},
      {"extension value neither flag nor OCTET STRING", [&](Synth& S) { S.Tail = Exts({Seq({Oid(kSki), Int({0x01})})}); },
       false},
      {"extension value not universal", [&](Synth& S) { S.Tail = Exts({Seq({Oid(kSki), Ctx(4, {0x01}, false)})}); }, false},
      {"extension without OID", [&](Synth& S) { S.Tail = Exts({Seq({Oct({0x01})})}); }, false},
      {"extension not a SEQUENCE", [&](Synth& S) { S.Tail = Exts({SetOf({Oid(kSki), Oct({0x01})})}); }, false},
      {"extensions wrapper without SEQUENCE", [&](Synth& S) { S.Tail = {Ctx(3, Oct({0x00}))}; }, false},
      {"key usage not a BIT STRING", [&](Synth& S) { S.Tail = Exts({Ext(kKeyUsage, std::nullopt, Oct({0x80}))}); }, false},
      {"key usage BIT STRING empty", [&](Synth& S) { S.Tail = Exts({Ext(kKeyUsage, std::nullopt, Tlv(0x03, {}))}); }, false},
      {"key usage of five octets keeps four",
       [&](Synth& S) { S.Tail = Exts({Ext(kKeyUsage, std::nullopt, Bits(0, {0x01, 0x02, 0x04, 0x08, 0xFF}))}); }, true,
       [](const X509CertInfo& R) { EXPECT_EQ(R.KeyUsage, 0x10204080u); }},
      {"key usage of padding only", [&](Synth& S) { S.Tail = Exts({Ext(kKeyUsage, std::nullopt, Bits(0, {}))}); }, true,
       [](const X509CertInfo& R) {
         // The flag tells that the extension is present, which sets this apart from a certificate
         // without key usage, where the value would be 0 too.
         EXPECT_EQ(R.ExtFlags, vs::X509_EXT_KEY_USAGE);
         EXPECT_EQ(R.KeyUsage, 0u);
       }},
      {"basic constraints empty", [&](Synth& S) { S.Tail = Exts({Ext(kBasic, std::nullopt, Seq({}))}); }, true,
       [](const X509CertInfo& R) {
         EXPECT_EQ(R.ExtFlags, vs::X509_EXT_BASIC_CONSTRAINTS);
         EXPECT_EQ(R.IsCa, 0);
       }},
      {"basic constraints path length only", [&](Synth& S) { S.Tail = Exts({Ext(kBasic, std::nullopt, Seq({Int({0x01, 0x00})}))}); },
       true, [](const X509CertInfo& R) {
         // The CA flag may be left out while a path length is given; 01 00 reads as 1 * 256 + 0.
         EXPECT_EQ(R.ExtFlags, vs::X509_EXT_BASIC_CONSTRAINTS | vs::X509_EXT_PATH_LEN);
         EXPECT_EQ(R.PathLen, 256u);
       }},
      {"cA 0x01", [&](Synth& S) { S.Tail = Exts({Ext(kBasic, std::nullopt, Seq({Bool(0x01)}))}); }, false},
      {"cA then not an INTEGER", [&](Synth& S) { S.Tail = Exts({Ext(kBasic, std::nullopt, Seq({Bool(0xFF), Oct({1})}))}); },
       false},
      {"basic constraints not a SEQUENCE", [&](Synth& S) { S.Tail = Exts({Ext(kBasic, std::nullopt, Bool(0xFF))}); }, false},
      {"basic constraints of another element", [&](Synth& S) { S.Tail = Exts({Ext(kBasic, std::nullopt, Seq({Null()}))}); },
       false},
      {"unknown extension content is not read",
       [&](Synth& S) { S.Tail = Exts({Ext({1, 2, 3}, 0xFF, {0xFF, 0xFF, 0xFF})}); }, true},
      {"outer signature with padding bits", [](Synth& S) { S.OuterSig = Bits(1, Bytes(16, 0xCD)); }, false},
      {"outer signature BIT STRING empty", [](Synth& S) { S.OuterSig = Tlv(0x03, {}); }, false},
      {"outer signature missing", [](Synth& S) { S.OuterSig = {}; }, false},
      {"bytes after the outer signature", [](Synth& S) { S.OuterTail = {Int({0x01}), {0xFF}}; }, true},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    // A fresh baseline for each row, so edits do not add up.
    Synth S;
    C.Edit(S);
    // Kept in a variable because the result points into these octets while Check runs.
    const Bytes Der = S.Build();
    CertHeapEnv H;
    const X509CertInfo* R = vs::ReadX509Certificate(H.Env, Der.data(), Der.size());
    ASSERT_EQ(R != nullptr, C.Accepted);
    if (R != nullptr && C.Check) C.Check(*R);
  }
}

TEST(DerCertificate, OuterElement) {
  Synth S;
  const Bytes Der = S.Build();
  CertHeapEnv H;
  // Most calls pass a temporary that is gone after the statement, so their results are only
  // compared with null. The input of the last read is a named variable because its result is used
  // afterwards.
  const auto Read = [&](const Bytes& B) { return vs::ReadX509Certificate(H.Env, B.data(), B.size()); };
  ASSERT_NE(Read(Der), nullptr);
  EXPECT_EQ(Read(Bytes(Der.begin(), Der.end() - 1)), nullptr) << "outer SEQUENCE beyond the given length";
  Bytes Set = Der;
  Set[0] = 0x31;
  EXPECT_EQ(Read(Set), nullptr);
  Bytes Indefinite = Concat({{0x30, 0x80}, Bytes(Der.begin() + 4, Der.end()), {0x00, 0x00}});
  EXPECT_EQ(Read(Indefinite), nullptr) << "the indefinite form reads as an empty SEQUENCE";
  EXPECT_EQ(Read({}), nullptr);
  Bytes Longer = Concat({Der, Bytes(7, 0xEE)});
  const X509CertInfo* R = Read(Longer);
  ASSERT_NE(R, nullptr) << "bytes after the certificate are not read";
  // The length comes from the certificate's own header, not from the size of the buffer, so the
  // seven extra octets are not counted.
  EXPECT_EQ(R->EncodedLength, Der.size());
}

// Every single-octet change of a real certificate is read or refused without
// reading outside the input (the address sanitizer watches the exact-size copy).
TEST(DerCertificate, SurvivesEveryOctetChange) {
  CertSpec Spec;
  Spec.Subject = {{"CN", "Sweep"}, {"O", "Org"}, {"emailAddress", "s@example.com"}};
  Spec.Extensions = {{"basicConstraints", "critical,CA:TRUE,pathlen:1"}, {"keyUsage", "digitalSignature"},
                     {"subjectKeyIdentifier", "hash"}};
  const Identity Id = SelfSigned(Spec, RsaKey(1));
  CertHeapEnv H;
  size_t Accepted = 0;
  for (size_t I = 0; I < Id.Der.size(); ++I) {
    // Clears the octet, sets all its bits, sets just the top bit, or flips the lowest bit. At a
    // length octet these give lengths that are zero, indefinite, too large or off by one.
    for (uint8_t V : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x80}, static_cast<uint8_t>(Id.Der[I] ^ 0x01)}) {
      Bytes B = Id.Der;
      B[I] = V;
      // One heap serves the whole sweep. Without the reset, earlier reads would use it up and
      // later refusals would say nothing about the changed octet.
      smmenv::CertHeapReset(H.Env);
      if (vs::ReadX509Certificate(H.Env, B.data(), B.size()) != nullptr) ++Accepted;
    }
    Bytes Cut(Id.Der.begin(), Id.Der.begin() + I);
    smmenv::CertHeapReset(H.Env);
    EXPECT_EQ(vs::ReadX509Certificate(H.Env, Cut.data(), Cut.size()), nullptr);
  }
  // Makes sure the sweep also gets through the reader to the end; if everything were refused
  // early, the checks above would still pass.
  EXPECT_GT(Accepted, 0u) << "changes inside the key and signature octets keep the structure";
}

}  // namespace
