// Signature lists: the bounded walk, validation before a write, and duplicate
// removal on appends. Buffers are exact-size vectors, so a read past the end
// shows under the address sanitizer.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/secureboot/CertHeapEnv.h"
#include "tests/secureboot/TestPki.h"
#include "varstore/secureboot/SignatureList.h"

namespace {

using namespace testpki;
using vs::BeginSignatureLists;
using vs::SignatureListView;
using vs::SignatureListWalk;

// The two owners let tests show whether a comparison looks at the owner. kOwnerB also serves as a
// list type that nothing knows.
constexpr EFI_GUID kOwnerA = {0xAAAAAAAA, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
constexpr EFI_GUID kOwnerB = {0xBBBBBBBB, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};

// Not a real digest, only 32 equal bytes, the size of a SHA-256 hash. Different seeds give
// different signatures.
Bytes Hash(uint8_t Seed) { return Bytes(32, Seed); }

// A fixed part with arbitrary fields, no body.
Bytes RawHeader(const EFI_GUID& Type, uint32_t ListSize, uint32_t HeaderSize, uint32_t SigSize) {
  // Nothing is derived or checked here, unlike in SignatureList, so the fields can contradict each
  // other. The fixed part is 28 bytes: a 16-byte type and three 32-bit fields.
  EFI_SIGNATURE_LIST H{Type, ListSize, HeaderSize, SigSize};
  Bytes Out(sizeof(H));
  std::memcpy(Out.data(), &H, sizeof(H));
  return Out;
}

// A list whose fields are given and whose body is Body.
Bytes RawList(const EFI_GUID& Type, uint32_t ListSize, uint32_t HeaderSize, uint32_t SigSize, const Bytes& Body) {
  // ListSize is only what the header claims. With ListSize 0 and a 32-byte body the result is
  // still 60 bytes long.
  return Concat({RawHeader(Type, ListSize, HeaderSize, SigSize), Body});
}

// Reads the size field of the list that starts at Offset, 16 bytes in, behind the type. memcpy
// works at any alignment.
uint32_t ListSizeAt(const Bytes& B, size_t Offset) {
  uint32_t V;
  std::memcpy(&V, B.data() + Offset + 16, 4);
  return V;
}

// Made on first use and shared by all tests here, because making a key and signing is slow. It is
// never freed.
const Identity& Cert() {
  static const Identity* C = new Identity(Root("Signature list cert", 0));
  return *C;
}

// ---- walk ----

TEST(SignatureListWalk, EndsOnEveryMalformedList) {
  // 28 + 2 * 48 = 124 bytes, a well-formed list to put before or after the bad ones.
  const Bytes Good = SignatureList(gEfiCertSha256Guid, kOwnerA, {Hash(1), Hash(2)});
  struct Case {
    const char* Name;
    Bytes Buffer;
    std::vector<UINTN> Counts;  // signature counts of the lists visited
  };
  // A bad size ends the walk, so a good list behind it is not seen. A list with sound sizes but no
  // usable signature is visited with count 0, and the walk goes on. Header size 48 in a 76-byte
  // list leaves 76 - 28 - 48 = 0 bytes, count 0; header size 49 no longer fits and ends the walk.
  // 0xFFFFFFF0 + 28 wraps to 12 in 32 bits, which would pass a plain comparison with 76. Signature
  // size 17 is the smallest that counts: (62 - 28) / 17 = 2.
  const Case Cases[] = {
      {"two good lists", Concat({Good, Good}), {2, 2}},
      {"list size 0 ends the walk", Concat({Good, RawList(gEfiCertSha256Guid, 0, 0, 48, Hash(3))}), {2}},
      {"list size below the fixed part", Concat({Good, RawList(gEfiCertSha256Guid, 27, 0, 48, Hash(3))}), {2}},
      {"list size beyond the buffer", Concat({Good, RawHeader(gEfiCertSha256Guid, 200, 0, 48)}), {2}},
      {"header size wraps", Concat({RawList(gEfiCertSha256Guid, 76, 0xFFFFFFF0u, 48, Bytes(48, 1)), Good}), {}},
      {"header size beyond the list", Concat({RawList(gEfiCertSha256Guid, 76, 49, 48, Bytes(48, 1)), Good}), {}},
      {"header size filling the list", Concat({RawList(gEfiCertSha256Guid, 76, 48, 48, Bytes(48, 1)), Good}), {0, 2}},
      {"signature size 0 is passed over", Concat({RawList(gEfiCertSha256Guid, 76, 0, 0, Bytes(48, 1)), Good}), {0, 2}},
      {"signature size 16 holds no data", Concat({RawList(gEfiCertSha256Guid, 60, 0, 16, Bytes(32, 1)), Good}), {0, 2}},
      {"signature size 17", RawList(gEfiCertSha256Guid, 62, 0, 17, Bytes(34, 1)), {2}},
      {"trailing bytes", Concat({Good, Bytes(27, 0)}), {2}},
      {"empty", {}, {}},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    SignatureListWalk W = BeginSignatureLists(C.Buffer.empty() ? nullptr : C.Buffer.data(), C.Buffer.size());
    SignatureListView L;
    std::vector<UINTN> Seen;
    // No case has more than two lists. The limit of 10 turns a walk that doesn't advance into a
    // failed comparison instead of an endless loop.
    while (vs::NextSignatureList(&W, &L) && Seen.size() < 10) {
      Seen.push_back(L.SignatureCount);
      const uint8_t* Begin = C.Buffer.data();
      ASSERT_GE(L.List, Begin);
      ASSERT_LE(L.List + L.SignatureListSize, Begin + C.Buffer.size());
      // The last signature must end inside its list, which covers the ones before it too. With
      // count 0 the index SignatureCount - 1 would wrap, as the type is unsigned.
      if (L.SignatureCount != 0) {
        ASSERT_LE(vs::SignatureDataOf(L, L.SignatureCount - 1) + vs::SignatureDataSize(L), L.List + L.SignatureListSize);
      }
    }
    EXPECT_EQ(Seen, C.Counts);
  }
  // The data of each signature, as the lists store them.
  SignatureListWalk W = BeginSignatureLists(Good.data(), Good.size());
  SignatureListView L;
  ASSERT_TRUE(vs::NextSignatureList(&W, &L));
  // Indexes start at 0, so 1 is the second signature. The data leaves out the 16-byte owner, so it
  // is the 32 bytes of Hash(2).
  EXPECT_EQ(Bytes(vs::SignatureDataOf(L, 1), vs::SignatureDataOf(L, 1) + vs::SignatureDataSize(L)), Hash(2));
}

// ---- validation ----

TEST(SignatureListValidate, Verdicts) {
  const Bytes Sha = SignatureList(gEfiCertSha256Guid, kOwnerA, {Hash(1)});
  const Bytes X509 = SignatureList(gEfiCertX509Guid, kOwnerA, {Cert().Der});
  Bytes GarbageCert = Cert().Der;
  GarbageCert[0] = 0x31;  // a SET, not a certificate
  const Bytes X509Garbage = SignatureList(gEfiCertX509Guid, kOwnerA, {GarbageCert});
  // SignatureList takes only signatures of one size. GarbageCert differs from the good certificate
  // in one byte, not in length, so both fit in one list.
  Bytes TwoCerts = SignatureList(gEfiCertX509Guid, kOwnerA, {Cert().Der, GarbageCert});

  struct Case {
    const char* Name;
    Bytes Buffer;
    EFI_STATUS Want;
    // The number of lists accepted; 0 with every refusal.
    UINTN Count;
  };
  // EFI_SECURITY_VIOLATION means that not even a first list fits in the buffer;
  // EFI_INVALID_PARAMETER means that a list fits but breaks a rule. Bytes behind a good list that
  // can't be a list are let through: a last header of 28 bytes that claims 29 is only a trailer,
  // whereas a list size of 0 there is refused. The smallest list is 45 bytes, 28 and one 17-byte
  // signature. A 77-byte list with signature size 48 is refused, since 49 is no multiple of 48. A
  // garbage certificate is refused in first place but not in second.
  const Case Cases[] = {
      {"one hash list", Sha, EFI_SUCCESS, 1},
      {"two lists of two types", Concat({Sha, X509}), EFI_SUCCESS, 2},
      {"trailing 10 bytes", Concat({Sha, Bytes(10, 0xEE)}), EFI_SUCCESS, 1},
      {"trailing header claiming more than is left", Concat({Sha, RawHeader(gEfiCertSha256Guid, 29, 0, 1)}), EFI_SUCCESS, 1},
      {"empty", {}, EFI_SECURITY_VIOLATION, 0},
      {"first list shorter than its fixed part", Bytes(27, 0), EFI_SECURITY_VIOLATION, 0},
      {"first list larger than the buffer", Bytes(Sha.begin(), Sha.end() - 1), EFI_SECURITY_VIOLATION, 0},
      {"SHA-1 type", SignatureList(gEfiCertSha1Guid, kOwnerA, {Bytes(20, 1)}), EFI_INVALID_PARAMETER, 0},
      {"SHA-384 hash type", SignatureList(gEfiCertSha384Guid, kOwnerA, {Bytes(48, 1)}), EFI_INVALID_PARAMETER, 0},
      {"unknown type", SignatureList(kOwnerB, kOwnerA, {Hash(1)}), EFI_INVALID_PARAMETER, 0},
      {"every accepted type",
       Concat({SignatureList(gEfiCertX509Sha256Guid, kOwnerA, {Bytes(48, 1)}),
               SignatureList(gEfiCertX509Sha384Guid, kOwnerA, {Bytes(64, 1)}),
               SignatureList(gEfiCertX509Sha512Guid, kOwnerA, {Bytes(80, 1)}), Sha, X509,
               SignatureList(gEfiCertRsa2048Guid, kOwnerA, {Bytes(256, 1)}),
               SignatureList(gEfiCertRsa2048Sha256Guid, kOwnerA, {Hash(1)}),
               SignatureList(gEfiCertRsa2048Sha1Guid, kOwnerA, {Bytes(20, 1)}),
               SignatureList(gEfiCertExternalManagementGuid, kOwnerA, {Bytes(1, 0)})}),
       EFI_SUCCESS, 9},
      {"list size 44", RawList(gEfiCertSha256Guid, 44, 0, 16, Bytes(16, 1)), EFI_INVALID_PARAMETER, 0},
      {"list size 45, signature size 17", RawList(gEfiCertSha256Guid, 45, 0, 17, Bytes(17, 1)), EFI_SUCCESS, 1},
      {"list size 0 after a good list", Concat({Sha, RawList(gEfiCertSha256Guid, 0, 0, 48, Hash(2))}),
       EFI_INVALID_PARAMETER, 0},
      {"signature header", RawList(gEfiCertSha256Guid, 77, 1, 48, Bytes(49, 1)), EFI_INVALID_PARAMETER, 0},
      {"signature size 0", RawList(gEfiCertSha256Guid, 76, 0, 0, Bytes(48, 1)), EFI_INVALID_PARAMETER, 0},
      {"signature size 16", RawList(gEfiCertSha256Guid, 60, 0, 16, Bytes(32, 1)), EFI_INVALID_PARAMETER, 0},
      {"signature size 1", RawList(gEfiCertSha256Guid, 46, 0, 1, Bytes(18, 1)), EFI_INVALID_PARAMETER, 0},
      {"size not a multiple of the signature size", RawList(gEfiCertSha256Guid, 77, 0, 48, Bytes(49, 1)),
       EFI_INVALID_PARAMETER, 0},
      {"X.509 list", X509, EFI_SUCCESS, 1},
      {"X.509 list with a refused certificate", X509Garbage, EFI_INVALID_PARAMETER, 0},
      {"X.509 list whose second certificate is garbage", TwoCerts, EFI_SUCCESS, 1},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Each case starts with a scratch heap of its own, so a certificate read in one can't affect
    // the next.
    CertHeapEnv H;
    // Not an expected value, so a call that leaves the count unset on failure shows.
    UINTN Count = 99;
    EXPECT_EQ(vs::ValidateSignatureLists(H.Env, C.Buffer.empty() ? nullptr : C.Buffer.data(), C.Buffer.size(), &Count),
              C.Want);
    EXPECT_EQ(Count, C.Count);
    // The count is optional, and leaving it out must not change the verdict.
    EXPECT_EQ(vs::ValidateSignatureLists(H.Env, C.Buffer.empty() ? nullptr : C.Buffer.data(), C.Buffer.size(), nullptr),
              C.Want);
  }
}

TEST(SignatureListValidate, SizeLimitsAndTheScratchHeap) {
  CertHeapEnv H;
  // The whole buffer may be 0x30000 bytes: one list of 4096 hashes and a bit.
  std::vector<Bytes> Hashes(4095, Hash(7));
  // 4095 signatures of 48 bytes and the 28-byte fixed part make 196588 bytes. The resize adds 20
  // zero bytes to reach 0x30000, or 196608; they are too few for another fixed part and count as a
  // trailer.
  Bytes Big = SignatureList(gEfiCertSha256Guid, kOwnerA, Hashes);
  Big.resize(0x30000, 0);
  EXPECT_EQ(vs::ValidateSignatureLists(H.Env, Big.data(), Big.size(), nullptr), EFI_SUCCESS);
  // One byte over the limit, and the same good list is refused.
  Big.push_back(0);
  EXPECT_EQ(vs::ValidateSignatureLists(H.Env, Big.data(), Big.size(), nullptr), EFI_SECURITY_VIOLATION);

  // The certificate is read on a clean heap, and the heap is clean after.
  const Bytes X509 = SignatureList(gEfiCertX509Guid, kOwnerA, {Cert().Der});
  // The heap is filled on purpose, first with large blocks and then with 128-byte ones until none
  // is left. The validation below can succeed only if it resets the heap before it reads the
  // certificate.
  ASSERT_NE(smmenv::CertHeapAlloc(H.Env, 30000), nullptr);
  ASSERT_NE(smmenv::CertHeapAlloc(H.Env, 30000), nullptr);
  while (smmenv::CertHeapAlloc(H.Env, 128) != nullptr) {}  // nothing is left for the record
  EXPECT_EQ(vs::ValidateSignatureLists(H.Env, X509.data(), X509.size(), nullptr), EFI_SUCCESS);
  EXPECT_TRUE(H.HeapIsReset());
  Bytes Bad = X509;
  // Offset 45 is past the 28-byte fixed part, the 16-byte owner and the certificate's tag byte.
  // The list's own sizes stay right, so the refusal comes from the certificate.
  Bad[28 + 16 + 1] ^= 0x40;  // outer length of the certificate
  EXPECT_EQ(vs::ValidateSignatureLists(H.Env, Bad.data(), Bad.size(), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(H.HeapIsReset()) << "a refused certificate leaves nothing behind";

  // Without a scratch heap no certificate can be read, so none is accepted.
  smmenv::SmmEnv NoHeap{};
  EXPECT_EQ(vs::ValidateSignatureLists(NoHeap, X509.data(), X509.size(), nullptr), EFI_INVALID_PARAMETER);
}

// ---- duplicate removal ----

struct DedupCase {
  const char* Name;
  // The lists of an append, which the call edits in place.
  Bytes Payload;
  // What the variable already holds; it is only compared with.
  Bytes Stored;
  // EFI_ALREADY_STARTED when nothing of the payload is left, EFI_SUCCESS otherwise, even if
  // nothing was removed.
  EFI_STATUS Want;
  // The expected rest of the payload, byte for byte, headers included.
  Bytes Left;
};

// Works on a copy, because the call moves bytes within the payload and lowers Size. Only the first
// Size bytes are compared; what lies behind them has no meaning any more.
void RunDedup(const DedupCase& C) {
  SCOPED_TRACE(C.Name);
  Bytes P = C.Payload;
  UINTN Size = P.size();
  EXPECT_EQ(vs::RemoveDuplicateSignatures(P.data(), &Size, C.Stored.empty() ? nullptr : C.Stored.data(), C.Stored.size()),
            C.Want);
  ASSERT_LE(Size, P.size());
  EXPECT_EQ(Bytes(P.begin(), P.begin() + Size), C.Left);
}

TEST(SignatureListDedup, RemovesStoredSignatures) {
  const Bytes X = Hash(0x11), Y = Hash(0x22), Z = Hash(0x33);
  // Builds a SHA-256 list; the owner matters only in the case that sets another one.
  const auto Sha = [](std::vector<Bytes> D, const EFI_GUID& Owner = kOwnerA) {
    return SignatureList(gEfiCertSha256Guid, Owner, D);
  };
  // The header left when a list of several signatures loses all of them: list size 28 and no body.
  const Bytes EmptyHeader = RawHeader(gEfiCertSha256Guid, 28, 0, 48);
  // Two signatures are the same when list type, signature size and data agree; the owner doesn't
  // count. So {X, Z} loses X to a stored X of another owner and shrinks from 124 to 76 bytes,
  // while X with one more byte has signature size 49 and stays. A list that holds a single
  // signature goes together with its header. {X, X} against {X} keeps its 28-byte header instead,
  // so bytes remain and the result is EFI_SUCCESS.
  const DedupCase Cases[] = {
      {"all stored, other order", Sha({X, Y}), Sha({Y, X}), EFI_ALREADY_STARTED, {}},
      {"one stored, other owner", Sha({X, Z}, kOwnerA), Sha({X}, kOwnerB), EFI_SUCCESS, Sha({Z})},
      {"the same stored signature twice keeps an empty header", Sha({X, X}), Sha({X}), EFI_SUCCESS, EmptyHeader},
      {"a one-signature list goes whole, the next moves up", Concat({Sha({X}), Sha({Y}), Sha({Z})}), Sha({Y}),
       EFI_SUCCESS, Concat({Sha({X}), Sha({Z})})},
      {"every list of the payload is searched", Concat({Sha({X, Z}), Sha({Y, X})}), Sha({X}), EFI_SUCCESS,
       Concat({Sha({Z}), Sha({Y})})},
      {"several stored lists", Concat({Sha({X, Y, Z})}), Concat({Sha({Z}), SignatureList(gEfiCertX509Guid, kOwnerA, {X}), Sha({X})}),
       EFI_SUCCESS, Sha({Y})},
      {"same data, other type", Sha({X}), SignatureList(gEfiCertX509Sha256Guid, kOwnerA, {Bytes(X.begin(), X.begin() + 32)}),
       EFI_SUCCESS, Sha({X})},
      {"same prefix, other signature size", SignatureList(gEfiCertSha256Guid, kOwnerA, {Concat({X, Bytes(1, 0)})}),
       Sha({X}), EFI_SUCCESS, SignatureList(gEfiCertSha256Guid, kOwnerA, {Concat({X, Bytes(1, 0)})})},
      {"nothing stored", Sha({X}), {}, EFI_SUCCESS, Sha({X})},
      {"trailing payload bytes are kept", Concat({Sha({X}), Bytes(5, 0xEE)}), Sha({X}), EFI_SUCCESS, Bytes(5, 0xEE)},
  };
  for (const DedupCase& C : Cases) RunDedup(C);

  // The payload being the stored data itself changes nothing.
  Bytes Same = Sha({X, Y});
  UINTN Size = Same.size();
  // Compared signature by signature, everything here would count as stored and be removed. With
  // both pointers the same the data must stay as it is.
  EXPECT_EQ(vs::RemoveDuplicateSignatures(Same.data(), &Size, Same.data(), Same.size()), EFI_SUCCESS);
  EXPECT_EQ(Size, Same.size());
}

TEST(SignatureListDedup, HostileStoredListsEndTheWalk) {
  const Bytes X = Hash(0x11);
  // Payload and StoredX hold the same hash under different owners, so X is removed exactly when
  // the walk gets as far as StoredX.
  const Bytes Payload = SignatureList(gEfiCertSha256Guid, kOwnerA, {X});
  const Bytes StoredX = SignatureList(gEfiCertSha256Guid, kOwnerB, {X});
  struct Case {
    const char* Name;
    Bytes Stored;
    bool Removed;  // X, stored behind the hostile list, was still found
  };
  // Bad sizes end the walk before StoredX, so X stays in the payload. Unusable signature sizes
  // only skip their list, and StoredX is still reached. In the wrapping case 76 - 28 - 0xFFFFFFE0
  // comes to 80 in 32 bits, which would look like room for one 48-byte signature.
  const Case Cases[] = {
      // A walk that went on here would spin forever or read past the buffer.
      {"list size 0", Concat({RawList(gEfiCertSha256Guid, 0, 0, 48, X), StoredX}), false},
      {"list size below its fixed part", Concat({RawList(gEfiCertSha256Guid, 20, 0, 48, X), StoredX}), false},
      {"header size wraps the count", Concat({RawList(gEfiCertSha256Guid, 76, 0xFFFFFFE0u, 48, Bytes(48, 0x11)), StoredX}),
       false},
      {"list beyond the data", RawHeader(gEfiCertSha256Guid, 1000, 0, 48), false},
      {"fixed part cut", Bytes(StoredX.begin(), StoredX.begin() + 20), false},
      {"signature size 0 is passed over", Concat({RawList(gEfiCertSha256Guid, 76, 0, 0, Bytes(48, 0x11)), StoredX}), true},
      {"signature size 16 is passed over", Concat({RawList(gEfiCertSha256Guid, 60, 0, 16, Bytes(32, 0x11)), StoredX}),
       true},
  };
  for (const Case& C : Cases) {
    // A removed X leaves an empty payload; otherwise the payload must come back unchanged.
    RunDedup({C.Name, Payload, C.Stored, C.Removed ? EFI_ALREADY_STARTED : EFI_SUCCESS, C.Removed ? Bytes{} : Payload});
  }

  // A payload list that ends the walk leaves it and everything after it alone.
  const Bytes Wraps = RawList(gEfiCertSha256Guid, 76, 0xFFFFFFE0u, 48, Bytes(48, 0x11));
  // The payload's X is stored, yet it stays, because it lies behind the list that ends the walk.
  RunDedup({"payload header size wraps", Concat({Wraps, Payload}), StoredX, EFI_SUCCESS, Concat({Wraps, Payload})});
  const Bytes Zero = RawHeader(gEfiCertSha256Guid, 0, 0, 48);
  RunDedup({"payload list size 0", Concat({Zero, Payload}), StoredX, EFI_SUCCESS, Concat({Zero, Payload})});
}

TEST(SignatureListDedup, UpdatesTheListSizeOfAShrunkList) {
  const Bytes X = Hash(1), Y = Hash(2), Z = Hash(3);
  // The lists take 28 + 3 * 48 = 172 and 28 + 48 = 76 bytes, 248 together. Removing Y from the
  // middle makes the signature behind it and the whole second list move up.
  Bytes P = Concat({SignatureList(gEfiCertSha256Guid, kOwnerA, {X, Y, Z}), SignatureList(gEfiCertSha256Guid, kOwnerA, {Z})});
  UINTN Size = P.size();
  const Bytes Stored = SignatureList(gEfiCertSha256Guid, kOwnerB, {Y});
  ASSERT_EQ(vs::RemoveDuplicateSignatures(P.data(), &Size, Stored.data(), Stored.size()), EFI_SUCCESS);
  // 124 + 76 = 200 bytes, one 48-byte signature less.
  ASSERT_EQ(Size, 28u + 2 * 48 + 28 + 48);
  // The size field has to shrink with the list, from 172 to 124. Otherwise a later walk would step
  // into the middle of the second list.
  EXPECT_EQ(ListSizeAt(P, 0), 28u + 2 * 48);
  EXPECT_EQ(ListSizeAt(P, 28 + 2 * 48), 28u + 48) << "the second list follows the shrunk first one";
  UINTN Count = 0;
  CertHeapEnv H;
  // The edited payload must still pass the check made before a write, and as two lists.
  EXPECT_EQ(vs::ValidateSignatureLists(H.Env, P.data(), Size, &Count), EFI_SUCCESS);
  EXPECT_EQ(Count, 2u);
}

}  // namespace
