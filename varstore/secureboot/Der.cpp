#include "varstore/secureboot/Der.h"

#include "smmenv/BaseLib.h"
#include "varstore/secureboot/Calendar.h"

namespace vs {

namespace {

// Header of the element at [P, End); -1 when nothing is left.
int HeaderIn(const UINT8* P, const UINT8* End, DerTlv* T) {
  if (P == nullptr || P >= End) return -1;
  return ReadDerHeader(P, static_cast<UINTN>(End - P), T);
}

bool Is(const DerTlv& T, UINT8 Class, UINT32 Tag) { return T.Class == Class && T.Tag == Tag; }
bool IsUniversal(const DerTlv& T, UINT32 Tag) { return Is(T, DER_CLASS_UNIVERSAL, Tag); }
const UINT8* EndOf(const DerTlv& T) { return T.Content + T.Length; }

// A universal element of Tag at [P, End).
int Expect(const UINT8* P, const UINT8* End, UINT32 Tag, DerTlv* T) {
  if (HeaderIn(P, End, T) != 0 || !IsUniversal(*T, Tag)) return -1;
  return 0;
}

template <UINTN N>
bool OidIs(const OidArcs& Oid, const UINT32 (&Arcs)[N]) {
  if (Oid.Count != N) return false;
  for (UINTN I = 0; I < N; ++I) {
    if (Oid.Arcs[I] != Arcs[I]) return false;
  }
  return true;
}

constexpr UINT32 kOidDomainComponent[] = {0, 9, 2342, 19200300, 100, 1, 25};
constexpr UINT32 kOidCommonName[] = {2, 5, 4, 3};
constexpr UINT32 kOidCountry[] = {2, 5, 4, 6};
constexpr UINT32 kOidLocality[] = {2, 5, 4, 7};
constexpr UINT32 kOidState[] = {2, 5, 4, 8};
constexpr UINT32 kOidOrganization[] = {2, 5, 4, 10};
constexpr UINT32 kOidOrganizationalUnit[] = {2, 5, 4, 11};
constexpr UINT32 kOidEmailAddress[] = {1, 2, 840, 113549, 1, 9, 1};
constexpr UINT32 kOidKeyUsage[] = {2, 5, 29, 15};
constexpr UINT32 kOidBasicConstraints[] = {2, 5, 29, 19};

UINT32 NameKind(const OidArcs& Oid) {
  if (OidIs(Oid, kOidDomainComponent)) return X509_NAME_DOMAIN_COMPONENT;
  if (OidIs(Oid, kOidCommonName)) return X509_NAME_COMMON_NAME;
  if (OidIs(Oid, kOidCountry)) return X509_NAME_COUNTRY;
  if (OidIs(Oid, kOidLocality)) return X509_NAME_LOCALITY;
  if (OidIs(Oid, kOidState)) return X509_NAME_STATE;
  if (OidIs(Oid, kOidOrganization)) return X509_NAME_ORGANIZATION;
  if (OidIs(Oid, kOidOrganizationalUnit)) return X509_NAME_ORGANIZATIONAL_UNIT;
  return 0;
}

// A NUL-terminated copy of [Src, Src + Size) from the scratch heap, without
// its 0x00 octets when DropZeros.
CHAR8* CopyText(smmenv::SmmEnv& Env, const UINT8* Src, UINTN Size, bool DropZeros) {
  CHAR8* Text = static_cast<CHAR8*>(smmenv::CertHeapAlloc(Env, Size + 1));
  if (Text == nullptr) return nullptr;
  UINTN N = 0;
  for (UINTN I = 0; I < Size; ++I) {
    if (DropZeros && Src[I] == 0) continue;
    Text[N++] = static_cast<CHAR8>(Src[I]);
  }
  Text[N] = 0;
  return Text;
}

// Value of a time field of Width characters: leading blanks or tabs, then
// the digits up to the first other character; 0 when none.
UINT32 TimeField(const CHAR8* P, UINTN Width) {
  UINTN I = 0;
  while (I < Width && (P[I] == ' ' || P[I] == '\t')) ++I;
  UINT32 V = 0;
  for (; I < Width && P[I] >= '0' && P[I] <= '9'; ++I) V = V * 10 + static_cast<UINT32>(P[I] - '0');
  return V;
}

UINT8 ReverseBits(UINT8 B) {
  UINT8 R = 0;
  for (int I = 0; I < 8; ++I) R = static_cast<UINT8>(R | (((B >> I) & 1) << (7 - I)));
  return R;
}

}  // namespace

int ReadDerHeader(const UINT8* P, UINTN Length, DerTlv* Out) {
  if (P == nullptr || Out == nullptr || Length == 0) return -1;
  UINTN I = 0;
  const UINT8 Id = P[I++];
  UINT32 Tag = Id & 0x1F;
  if (Tag == 31) {
    Tag = 0;
    UINT8 B;
    do {
      if (I >= Length) return -1;
      B = P[I++];
      Tag = (Tag << 7) | (B & 0x7F);
    } while (B & 0x80);
  }
  if (I >= Length) return -1;
  const UINT8 L = P[I++];
  UINT32 ContentLength = 0;
  if (L < 0x80) {
    ContentLength = L;
  } else if (L == 0xFF) {
    return -1;
  } else {
    const UINTN Octets = L & 0x7F;  // 0: the indefinite form, read as length 0
    if (Octets > 4 || Octets > Length - I) return -1;
    for (UINTN K = 0; K < Octets; ++K) ContentLength = (ContentLength << 8) | P[I++];
  }
  if (ContentLength > Length - I) return -1;
  Out->Identifier = Id;
  Out->Class = static_cast<UINT8>(Id >> 6);
  Out->Constructed = static_cast<UINT8>((Id >> 5) & 1);
  Out->Tag = Tag;
  Out->Length = ContentLength;
  Out->Content = P + I;
  if (Out->Class == DER_CLASS_UNIVERSAL && Tag == DER_TAG_BOOLEAN &&
      (ContentLength != 1 || (Out->Content[0] != 0x00 && Out->Content[0] != 0xFF))) {
    return -1;
  }
  return 0;
}

int DerReadOid(const UINT8* P, const UINT8* End, OidArcs* Out, const UINT8** Next) {
  DerTlv T;
  if (Expect(P, End, DER_TAG_OID, &T) != 0 || T.Length == 0) return -1;
  const UINT8* C = T.Content;
  const UINT8* const E = EndOf(T);
  Out->Count = 0;
  while (C < E) {
    UINT32 V = 0;
    UINT8 B;
    do {
      if (C >= E) return -1;  // arc cut off by the end of the content
      B = *C++;
      V = (V << 7) | (B & 0x7F);
    } while (B & 0x80);
    if (Out->Count == 0) {
      const UINT32 First = V / 40 < 2 ? V / 40 : 2;
      Out->Arcs[0] = First;
      Out->Arcs[1] = V - 40 * First;
      Out->Count = 2;
    } else {
      if (Out->Count >= OID_MAX_ARCS) return -1;
      Out->Arcs[Out->Count++] = V;
    }
  }
  *Next = E;
  return 0;
}

int DerReadAlgorithmIdentifier(const UINT8* P, const UINT8* End, OidArcs* Out, const UINT8** Next) {
  DerTlv T;
  const UINT8* After;
  if (Expect(P, End, DER_TAG_SEQUENCE, &T) != 0) return -1;
  if (DerReadOid(T.Content, EndOf(T), Out, &After) != 0) return -1;
  *Next = EndOf(T);  // parameters are passed over
  return 0;
}

int DerReadName(smmenv::SmmEnv& Env, const UINT8* P, const UINT8* End, X509NameInfo* Out, const UINT8** Next) {
  DerTlv Seq;
  if (Expect(P, End, DER_TAG_SEQUENCE, &Seq) != 0) return -1;
  const UINT8* const SeqEnd = EndOf(Seq);
  for (const UINT8* X = Seq.Content; X < SeqEnd;) {
    DerTlv Set, Atv, Value;
    if (Expect(X, SeqEnd, DER_TAG_SET, &Set) != 0) return -1;
    // Only the first AttributeTypeAndValue of each SET is read.
    if (Expect(Set.Content, EndOf(Set), DER_TAG_SEQUENCE, &Atv) != 0) return -1;
    OidArcs Type;
    const UINT8* V;
    if (DerReadOid(Atv.Content, EndOf(Atv), &Type, &V) != 0) return -1;
    if (HeaderIn(V, EndOf(Atv), &Value) != 0 || Value.Class != DER_CLASS_UNIVERSAL) return -1;
    if (OidIs(Type, kOidEmailAddress)) {
      if (Out->Email != nullptr) smmenv::CertHeapFree(Env, Out->Email);
      Out->Email = CopyText(Env, Value.Content, Value.Length, false);
      if (Out->Email == nullptr) return -1;
    } else if (const UINT32 Kind = NameKind(Type); Kind != 0) {
      if (Out->Count >= X509_NAME_MAX_ENTRIES) return -1;
      CHAR8* Text = CopyText(Env, Value.Content, Value.Length, true);
      if (Text == nullptr) return -1;
      Out->Entries[Out->Count].Kind = Kind;
      Out->Entries[Out->Count].Text = Text;
      ++Out->Count;
    }
    X = EndOf(Set);
  }
  *Next = SeqEnd;
  return 0;
}

int DerTimeToSeconds(const CHAR8* Text, UINTN Length, UINT32 Tag, INT64* Seconds) {
  if (Text == nullptr || Seconds == nullptr) return -1;
  UINT32 Year;
  const CHAR8* F;
  if (Tag == DER_TAG_UTC_TIME) {
    if (Length != 13 || Text[12] != 'Z') return -1;
    const UINT32 Yy = TimeField(Text, 2);
    Year = 1900 + Yy + (Yy < 50 ? 100 : 0);
    F = Text + 2;
  } else if (Tag == DER_TAG_GENERALIZED_TIME) {
    if (Length < 15 || Text[Length - 1] != 'Z') return -1;
    Year = TimeField(Text, 4);
    F = Text + 4;
  } else {
    return -1;
  }
  const UINT32 Month = TimeField(F, 2), Day = TimeField(F + 2, 2), Hour = TimeField(F + 4, 2);
  const UINT32 Minute = TimeField(F + 6, 2), Second = TimeField(F + 8, 2);
  if (Year < 1970 || Month < 1 || Month > 12 || Day < 1 || Day > 31 || Hour > 23 || Minute > 59 || Second > 60) {
    if (Year >= 1970) return -1;
    *Seconds = 0;
    return 0;
  }
  *Seconds = static_cast<INT64>(CalendarSeconds(Year, Month, Day, Hour, Minute, Second));
  return 0;
}

int DerReadValidity(const UINT8* P, const UINT8* End, INT64* NotBefore, INT64* NotAfter, const UINT8** Next) {
  DerTlv Seq, A, B;
  if (Expect(P, End, DER_TAG_SEQUENCE, &Seq) != 0) return -1;
  if (HeaderIn(Seq.Content, EndOf(Seq), &A) != 0 || A.Class != DER_CLASS_UNIVERSAL) return -1;
  if (DerTimeToSeconds(reinterpret_cast<const CHAR8*>(A.Content), A.Length, A.Tag, NotBefore) != 0) return -1;
  if (HeaderIn(EndOf(A), EndOf(Seq), &B) != 0 || B.Class != DER_CLASS_UNIVERSAL) return -1;
  if (DerTimeToSeconds(reinterpret_cast<const CHAR8*>(B.Content), B.Length, B.Tag, NotAfter) != 0) return -1;
  *Next = EndOf(Seq);
  return 0;
}

int DerReadSubjectPublicKeyInfo(const UINT8* P, const UINT8* End, X509CertInfo* Out, const UINT8** Next) {
  DerTlv Seq, Key;
  const UINT8* X;
  if (Expect(P, End, DER_TAG_SEQUENCE, &Seq) != 0) return -1;
  if (DerReadAlgorithmIdentifier(Seq.Content, EndOf(Seq), &Out->PublicKeyAlgorithm, &X) != 0) return -1;
  if (Expect(X, EndOf(Seq), DER_TAG_BIT_STRING, &Key) != 0 || Key.Length == 0) return -1;
  Out->PublicKey = Key.Content + 1;  // past the padding-bit count
  Out->PublicKeyLength = Key.Length - 1;
  *Next = EndOf(Seq);
  return 0;
}

int DerReadBasicConstraints(const UINT8* P, const UINT8* End, X509CertInfo* Out, const UINT8** Next) {
  DerTlv Seq, E;
  if (Expect(P, End, DER_TAG_SEQUENCE, &Seq) != 0) return -1;
  const UINT8* const SeqEnd = EndOf(Seq);
  Out->ExtFlags |= X509_EXT_BASIC_CONSTRAINTS;
  *Next = SeqEnd;
  if (Seq.Content >= SeqEnd) return 0;
  if (HeaderIn(Seq.Content, SeqEnd, &E) != 0) return -1;
  if (IsUniversal(E, DER_TAG_BOOLEAN)) {
    Out->IsCa = E.Content[0];
    if (EndOf(E) >= SeqEnd) return 0;
    if (HeaderIn(EndOf(E), SeqEnd, &E) != 0) return -1;
  }
  if (!IsUniversal(E, DER_TAG_INTEGER)) return -1;
  UINT32 PathLen = 0;
  for (UINT32 I = 0; I < E.Length; ++I) PathLen = (PathLen << 8) | E.Content[I];
  Out->PathLen = PathLen;
  Out->ExtFlags |= X509_EXT_PATH_LEN;
  return 0;
}

int DerReadExtensions(const UINT8* P, const UINT8* End, X509CertInfo* Out, const UINT8** Next) {
  DerTlv Seq;
  if (Expect(P, End, DER_TAG_SEQUENCE, &Seq) != 0) return -1;
  const UINT8* const SeqEnd = EndOf(Seq);
  for (const UINT8* X = Seq.Content; X < SeqEnd;) {
    DerTlv Ext, V;
    OidArcs Id;
    const UINT8* Y;
    if (Expect(X, SeqEnd, DER_TAG_SEQUENCE, &Ext) != 0) return -1;
    const UINT8* const ExtEnd = EndOf(Ext);
    if (DerReadOid(Ext.Content, ExtEnd, &Id, &Y) != 0) return -1;
    if (HeaderIn(Y, ExtEnd, &V) != 0 || V.Class != DER_CLASS_UNIVERSAL) return -1;
    if (V.Tag == DER_TAG_BOOLEAN) {
      // DER never encodes the default FALSE.
      if (V.Content[0] != 0xFF) return -1;
      if (Expect(EndOf(V), ExtEnd, DER_TAG_OCTET_STRING, &V) != 0 || V.Constructed) return -1;
    } else if (V.Tag != DER_TAG_OCTET_STRING) {
      return -1;
    }
    if (OidIs(Id, kOidKeyUsage)) {
      DerTlv Bits;
      if (Expect(V.Content, EndOf(V), DER_TAG_BIT_STRING, &Bits) != 0 || Bits.Length == 0) return -1;
      Out->ExtFlags |= X509_EXT_KEY_USAGE;
      UINT32 Usage = 0;
      for (UINT32 I = 0; I < 4 && I + 1 < Bits.Length; ++I) {
        Usage |= static_cast<UINT32>(ReverseBits(Bits.Content[1 + I])) << (8 * I);
      }
      Out->KeyUsage = Usage;
    } else if (OidIs(Id, kOidBasicConstraints)) {
      const UINT8* Z;
      if (DerReadBasicConstraints(V.Content, EndOf(V), Out, &Z) != 0) return -1;
    }
    X = ExtEnd;
  }
  *Next = SeqEnd;
  return 0;
}

int DerReadTbsCertificate(smmenv::SmmEnv& Env, const UINT8* P, const UINT8* End, X509CertInfo* Out,
                          const UINT8** Next) {
  DerTlv Tbs, E;
  if (Expect(P, End, DER_TAG_SEQUENCE, &Tbs) != 0) return -1;
  const UINT8* const TbsEnd = EndOf(Tbs);
  Out->Tbs = P;
  Out->TbsLength = static_cast<UINT64>(TbsEnd - P);
  if (HeaderIn(Tbs.Content, TbsEnd, &E) != 0) return -1;
  if (E.Class == DER_CLASS_CONTEXT) {
    DerTlv V;
    if (Expect(E.Content, EndOf(E), DER_TAG_INTEGER, &V) != 0 || V.Length != 1 || V.Content[0] > 2) return -1;
    Out->Version = V.Content[0];
    if (HeaderIn(EndOf(V), TbsEnd, &E) != 0) return -1;
  } else {
    Out->Version = 0;
  }
  if (!IsUniversal(E, DER_TAG_INTEGER) || E.Length < 1 || E.Length > sizeof(Out->SerialNumber)) return -1;
  UINT32 Skip = 0;
  while (Skip < E.Length && E.Content[Skip] == 0) ++Skip;
  Out->SerialLength = E.Length - Skip;
  smmenv::CopyMem(Out->SerialNumber, E.Content + Skip, E.Length - Skip);

  const UINT8* X = EndOf(E);
  if (DerReadAlgorithmIdentifier(X, TbsEnd, &Out->TbsSignatureAlgorithm, &X) != 0) return -1;
  if (DerReadName(Env, X, TbsEnd, &Out->Issuer, &X) != 0) return -1;
  if (DerReadValidity(X, TbsEnd, &Out->NotBefore, &Out->NotAfter, &X) != 0) return -1;
  if (DerReadName(Env, X, TbsEnd, &Out->Subject, &X) != 0) return -1;
  if (DerReadSubjectPublicKeyInfo(X, TbsEnd, Out, &X) != 0) return -1;
  *Next = TbsEnd;
  // A version 1 certificate ends here, whatever follows.
  if (X >= TbsEnd || Out->Version == 0) return 0;

  if (HeaderIn(X, TbsEnd, &E) != 0 || E.Class != DER_CLASS_CONTEXT) return -1;
  for (UINT32 UniqueId = 1; UniqueId <= 2; ++UniqueId) {
    if (E.Tag != UniqueId) continue;
    if (EndOf(E) >= TbsEnd) return 0;
    if (HeaderIn(EndOf(E), TbsEnd, &E) != 0 || E.Class != DER_CLASS_CONTEXT) return -1;
  }
  if (E.Tag != 3) return 0;
  if (Out->Version != 2) return -1;  // extensions exist only in version 3
  const UINT8* Y;
  return DerReadExtensions(E.Content, EndOf(E), Out, &Y);
}

X509CertInfo* ReadX509Certificate(smmenv::SmmEnv& Env, const UINT8* P, UINTN Length) {
  X509CertInfo* Cert = static_cast<X509CertInfo*>(smmenv::CertHeapAlloc(Env, sizeof(X509CertInfo)));
  if (Cert == nullptr) return nullptr;
  smmenv::ZeroMem(Cert, sizeof(X509CertInfo));
  DerTlv Outer, Sig;
  if (ReadDerHeader(P, Length, &Outer) != 0 || !IsUniversal(Outer, DER_TAG_SEQUENCE)) return nullptr;
  const UINT8* const End = EndOf(Outer);
  Cert->Encoded = P;
  Cert->EncodedLength = static_cast<UINT64>(End - P);
  const UINT8* X;
  if (DerReadTbsCertificate(Env, Outer.Content, End, Cert, &X) != 0) return nullptr;
  if (DerReadAlgorithmIdentifier(X, End, &Cert->SignatureAlgorithm, &X) != 0) return nullptr;
  // The outer signature is whole octets: no padding bits.
  if (Expect(X, End, DER_TAG_BIT_STRING, &Sig) != 0 || Sig.Length == 0 || Sig.Content[0] != 0) return nullptr;
  Cert->Signature = Sig.Content + 1;
  Cert->SignatureLength = Sig.Length - 1;
  return Cert;
}

}  // namespace vs
