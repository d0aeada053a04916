// The variable communication buffer: wire format, length rules, copies and the
// request flow into the services, over a real driver instance on the emulated
// platform (buffers outside SMRAM, the platform's buffer check).
#include <gtest/gtest.h>

#include <cstring>

#include "emu/CommBufferCheck.h"
#include "tests/write/WriteFixture.h"
#include "varstore/comm/CommBuffer.h"
#include "varstore/policy/VarCheck.h"
#include "varstore/policy/VarPolicy.h"

namespace {

using namespace writetest;

const EFI_GUID kVendor = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};

class CommBufferTest : public ::testing::Test {
 protected:
  // The entry located the platform's buffer check, made the policy engine and
  // registered the handler.
  void SetUp() override {
    Env = std::make_unique<WriteEnv>();
    vs::VarDriver& D = Env->Drv();
    ASSERT_EQ(D.CommBufferCheck, emu::CommBufferCheck());
    ASSERT_NE(D.Policy, nullptr);
    Region = static_cast<uint8_t*>(Env->P.SmiBuffer(kRegion));
  }

  // Lays out a request at Region + Offset and delivers it through SmiManage.
  UINT64 Deliver(const Bytes& Msg, size_t Offset = 0, size_t ExtraLength = 0) {
    // There is no bounds check here: Offset plus the message must stay within the kRegion bytes of
    // the buffer.
    std::memcpy(Region + Offset, Msg.data(), Msg.size());
    // ExtraLength claims bytes behind the message without writing them, so they hold whatever
    // earlier requests left.
    size_t Size = Msg.size() + ExtraLength;
    EXPECT_EQ(Env->P.Deliver(vs::gVarCommGuid, Region + Offset, &Size), EFI_SUCCESS);
    EXPECT_EQ(Size, Msg.size() + ExtraLength) << "the handler never changes the size";
    UINT64 St;
    // The status replaces the function code at the first multiple of 8 at or after the start:
    // offset 0 gives 0 and offset 3 gives 8. Rounding the offset instead of the address relies on
    // Region itself being 8-byte aligned.
    std::memcpy(&St, Region + ((Offset + 7) & ~size_t{7}), 8);
    return St;
  }

  static void Put64(Bytes& B, size_t Off, UINT64 V) { std::memcpy(B.data() + Off, &V, 8); }
  static void Put32(Bytes& B, size_t Off, UINT32 V) { std::memcpy(B.data() + Off, &V, 4); }
  static Bytes NameBytes(const std::u16string& N) {
    // One extra character stays zero as the terminator and counts in the name size, so "Color"
    // takes 12 bytes.
    Bytes B((N.size() + 1) * 2, 0);
    std::memcpy(B.data(), N.data(), N.size() * 2);
    return B;
  }

  // Layout: function code at 0, GUID at 8, attributes at 24, name size at 32, data size at 40,
  // name at 48, and the data right behind the name without padding. A DataSizeField of ~0 stands
  // for the true size, so that value itself cannot be sent through this parameter.
  Bytes VariableMsg(UINT64 Fn, const std::u16string& Name, UINT32 Attr, const Bytes& Data, UINT64 DataSizeField = ~0ULL) {
    Bytes N = NameBytes(Name);
    Bytes M(48, 0);
    Put64(M, 0, Fn);
    std::memcpy(M.data() + 8, &kVendor, 16);
    Put32(M, 24, Attr);
    Put64(M, 32, N.size());
    Put64(M, 40, DataSizeField == ~0ULL ? Data.size() : DataSizeField);
    M.insert(M.end(), N.begin(), N.end());
    M.insert(M.end(), Data.begin(), Data.end());
    return M;
  }

  // The header is 32 bytes and, unlike in VariableMsg, the size at 8 comes before the GUID at 16.
  // The name area is taken as raw bytes so that tests can send odd lengths or leave out the
  // terminator.
  Bytes NameMsg(UINT64 Fn, const Bytes& NameArea, const EFI_GUID& G, UINT64 NameSizeField = ~0ULL) {
    Bytes M(32, 0);
    Put64(M, 0, Fn);
    Put64(M, 8, NameSizeField == ~0ULL ? NameArea.size() : NameSizeField);
    std::memcpy(M.data() + 16, &G, 16);
    M.insert(M.end(), NameArea.begin(), NameArea.end());
    return M;
  }

  // The property sits between the name size at 24 and the name at 56, so it has 24 bytes at most;
  // a larger VarProperty would run past the header built here.
  Bytes PropertyMsg(UINT64 Fn, const std::u16string& Name, const vs::VarProperty& P) {
    Bytes N = NameBytes(Name);
    Bytes M(56, 0);
    Put64(M, 0, Fn);
    std::memcpy(M.data() + 8, &kVendor, 16);
    Put64(M, 24, N.size());
    std::memcpy(M.data() + 32, &P, sizeof(P));
    M.insert(M.end(), N.begin(), N.end());
    return M;
  }

  static constexpr size_t kRegion = 0x4000;
  std::unique_ptr<WriteEnv> Env;
  uint8_t* Region = nullptr;
};

TEST_F(CommBufferTest, SetThenGetRoundTrip) {
  EXPECT_EQ(Deliver(VariableMsg(vs::VarCommFnSetVariable, u"Color", A_NV_BS_RT, {1, 2, 3, 4})), EFI_SUCCESS);
  EXPECT_EQ(Env->Value(u"Color", kVendor), (Bytes{1, 2, 3, 4}));

  // The four zero bytes are room for the answer. The request must already be as long as the reply,
  // since the size does not change.
  EXPECT_EQ(Deliver(VariableMsg(vs::VarCommFnGetVariable, u"Color", 0, Bytes(4, 0))), EFI_SUCCESS);
  // The data follows the 12 name bytes of "Color" directly, at 60, which is not a multiple of 8.
  const size_t DataAt = 48 + 12;
  EXPECT_EQ(Bytes(Region + DataAt, Region + DataAt + 4), (Bytes{1, 2, 3, 4}));
  UINT32 Attr;
  std::memcpy(&Attr, Region + 24, 4);
  EXPECT_EQ(Attr, A_NV_BS_RT);
}

TEST_F(CommBufferTest, GetWithEmptyDataAreaReportsNeededSize) {
  ASSERT_EQ(Env->Set(u"Color", kVendor, A_NV_BS, {9, 9, 9}), EFI_SUCCESS);
  EXPECT_EQ(Deliver(VariableMsg(vs::VarCommFnGetVariable, u"Color", 0, {})), EFI_BUFFER_TOO_SMALL);
  UINT64 Size;
  // The needed size comes back in the request's own data size field.
  std::memcpy(&Size, Region + 40, 8);
  EXPECT_EQ(Size, 3u);
}

TEST_F(CommBufferTest, MalformedVariableRequestsAreRefusedWithoutEffect) {
  struct Case {
    const char* What;
    Bytes Msg;
  };
  Bytes OddName = VariableMsg(vs::VarCommFnSetVariable, u"Ab", A_NV_BS, {7});
  Put64(OddName, 32, 3);
  Bytes Unterminated = VariableMsg(vs::VarCommFnSetVariable, u"Ab", A_NV_BS, {7});
  // "Ab" fills bytes 48 to 51, so this hits the low byte of the terminator while all the sizes
  // still add up.
  Unterminated[48 + 4] = 'x';
  Bytes NameTooLong = VariableMsg(vs::VarCommFnSetVariable, u"Ab", A_NV_BS, {7});
  Put64(NameTooLong, 32, 0x1000);
  Bytes NameSizeHuge = VariableMsg(vs::VarCommFnSetVariable, u"Ab", A_NV_BS, {7});
  // 2^64 - 2 is even, so the odd-size rule does not catch it. Added to the 48 header bytes it
  // wraps to 46, which a plain sum would take for a short message.
  Put64(NameSizeHuge, 32, ~0ULL - 1);
  Bytes HeaderOnly = VariableMsg(vs::VarCommFnSetVariable, u"Ab", A_NV_BS, {});
  // The name size field still says 6, but no name bytes follow.
  HeaderOnly.resize(48);
  const Case Cases[] = {
      {"data size disagrees with the length", VariableMsg(vs::VarCommFnSetVariable, u"Ab", A_NV_BS, {7}, 2)},
      {"odd name size", OddName},
      {"name not terminated at its end", Unterminated},
      {"name size beyond the buffer", NameTooLong},
      {"name size near 2^64", NameSizeHuge},
      {"header only", HeaderOnly},
  };
  for (const Case& C : Cases) {
    EXPECT_EQ(Deliver(C.Msg), EFI_INVALID_PARAMETER) << C.What;
  }
  // Starts as true, so the check below passes only if Value reports the variable as missing.
  bool Found = true;
  Env->Value(u"Ab", kVendor, &Found);
  EXPECT_FALSE(Found);
}

TEST_F(CommBufferTest, MisalignedBufferIsServedFromTheNextMultipleOfEight) {
  // 3 bytes past an aligned address: the request starts 5 bytes later.
  Bytes Msg = VariableMsg(vs::VarCommFnSetVariable, u"Al", A_NV_BS, {5});
  // Filler for offsets 3 to 7, which places the real request at offset 8.
  Bytes Shifted(5, 0xEE);
  Shifted.insert(Shifted.end(), Msg.begin(), Msg.end());
  EXPECT_EQ(Deliver(Shifted, 3), EFI_SUCCESS);
  EXPECT_EQ(Env->Value(u"Al", kVendor), (Bytes{5}));
  // Sized as if aligned, the same request misses the exact-length rule.
  EXPECT_EQ(Deliver(Msg, 3 + 0x100), EFI_INVALID_PARAMETER);
}

TEST_F(CommBufferTest, BuffersTheCheckRefusesAreLeftUntouched) {
  Bytes Msg = VariableMsg(vs::VarCommFnSetVariable, u"In", A_NV_BS, {1});
  // A buffer inside SMRAM.
  void* Smram = nullptr;
  ASSERT_EQ(Env->P.Smst()->SmmAllocatePool(EfiRuntimeServicesData, Msg.size(), &Smram), EFI_SUCCESS);
  std::memcpy(Smram, Msg.data(), Msg.size());
  size_t Size = Msg.size();
  // Called directly, because Deliver copies into Region and expects a status there. The comparison
  // covers the whole message, so not even a status may be written.
  vs::HandleVarComm(Env->Drv(), Smram, Size);
  EXPECT_EQ(std::memcmp(Smram, Msg.data(), Msg.size()), 0);
  Env->P.Smst()->SmmFreePool(Smram);
  // Too short, before or after alignment.
  Bytes Short = {0x02, 0, 0, 0, 0, 0, 0, 0xC0};
  std::memcpy(Region + 1, Short.data(), Short.size());
  // Eight bytes would hold a function code, but from Region + 1 the next aligned address is 7
  // bytes on, leaving one byte and no room for a status.
  vs::HandleVarComm(Env->Drv(), Region + 1, 8);
  EXPECT_EQ(Bytes(Region + 1, Region + 9), Short);
  // Without the check protocol nothing is served.
  Env->Drv().CommBufferCheck = nullptr;
  // Deliver returns the function code it sent, because no status was written over it.
  EXPECT_EQ(Deliver(Msg), vs::VarCommFnSetVariable);
  bool Found = true;
  Env->Value(u"In", kVendor, &Found);
  EXPECT_FALSE(Found);
}

TEST_F(CommBufferTest, GetNextVariableNameWalksAndReportsSizes) {
  // The boot's variables come first in the walk; "Lang" follows "Ab".
  ASSERT_EQ(Env->Set(u"Ab", kVendor, A_NV_BS_RT, {1}), EFI_SUCCESS);
  ASSERT_EQ(Env->Set(u"Lang", kVendor, A_NV_BS_RT, {1}), EFI_SUCCESS);
  const std::vector<NameAndGuid> Walk = WalkNames(Env->Drv());
  ASSERT_FALSE(Walk.empty());
  UINT64 Need;
  // Odd name area of 7 bytes holding the empty name: accepted, too small for the first name.
  EXPECT_EQ(Deliver(NameMsg(vs::VarCommFnGetNextVariableName, Bytes(7, 0), kVendor)), EFI_BUFFER_TOO_SMALL);
  std::memcpy(&Need, Region + 8, 8);
  EXPECT_EQ(Need, (Walk[0].Name.size() + 1) * 2);
  // Odd name area of 7 bytes holding "Ab": accepted, too small for "Lang".
  Bytes Area = NameBytes(u"Ab");
  Area.resize(7, 0);
  EXPECT_EQ(Deliver(NameMsg(vs::VarCommFnGetNextVariableName, Area, kVendor)), EFI_BUFFER_TOO_SMALL);
  std::memcpy(&Need, Region + 8, 8);
  EXPECT_EQ(Need, 10u);
  Area.resize(10, 0);
  EXPECT_EQ(Deliver(NameMsg(vs::VarCommFnGetNextVariableName, Area, kVendor)), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(Region + 32), 4), u"Lang");
  EXPECT_EQ(std::memcmp(Region + 16, &kVendor, 16), 0);
  // A name area without any null character.
  Bytes NoNull(6, 'a');
  EXPECT_EQ(Deliver(NameMsg(vs::VarCommFnGetNextVariableName, NoNull, kVendor)), EFI_INVALID_PARAMETER);
  // Name size disagreeing with the length.
  EXPECT_EQ(Deliver(NameMsg(vs::VarCommFnGetNextVariableName, Bytes(10, 0), kVendor, 8)), EFI_INVALID_PARAMETER);
}

// Function code and attributes take the first 16 bytes, and the three 64-bit results of the query
// fill the rest, starting with the maximum storage at 16.
TEST_F(CommBufferTest, QueryNeedsExactlyFortyBytes) {
  Bytes Q(40, 0);
  Put64(Q, 0, vs::VarCommFnQueryVariableInfo);
  Put32(Q, 8, A_NV_BS);
  EXPECT_EQ(Deliver(Q), EFI_SUCCESS);
  UINT64 MaxStorage;
  std::memcpy(&MaxStorage, Region + 16, 8);
  EXPECT_GT(MaxStorage, 0u);
  Q.resize(48);
  EXPECT_EQ(Deliver(Q), EFI_INVALID_PARAMETER);
}

TEST_F(CommBufferTest, SignalsAndUnknownCodes) {
  Bytes Sig(8, 0);
  Put64(Sig, 0, vs::VarCommFnArmWriteFilter);
  EXPECT_EQ(Deliver(Sig), EFI_SUCCESS);
  EXPECT_EQ(Deliver(Sig), EFI_ALREADY_STARTED);
  Put64(Sig, 0, vs::VarCommFnExitBootServices);
  Bytes Long = Sig;
  Long.resize(16);
  EXPECT_EQ(Deliver(Long), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(Env->Drv().Runtime);
  EXPECT_EQ(Deliver(Sig), EFI_SUCCESS);
  EXPECT_TRUE(Env->Drv().Runtime);
  EXPECT_EQ(Env->Drv().Index != nullptr, vs::INDEX_KEPT_AT_RUNTIME) << "the build decides whether the index stays";
  EXPECT_EQ(Deliver(Sig), EFI_SUCCESS);
  for (UINT64 Code : {0xC000000000000009ULL, 0ULL, ~0ULL}) {
    Put64(Sig, 0, Code);
    EXPECT_EQ(Deliver(Sig), EFI_INVALID_PARAMETER) << std::hex << Code;
  }
}

TEST_F(CommBufferTest, PropertiesAndLockRequestsCloseAtReadyToLock) {
  vs::VarProperty P{};
  P.Revision = vs::VAR_PROPERTY_REVISION;
  P.Property = vs::VAR_PROPERTY_READ_ONLY;
  P.MaxSize = 100;
  EXPECT_EQ(Deliver(PropertyMsg(vs::VarCommFnSetProperty, u"Prop", P)), EFI_SUCCESS);
  // The request carries a zeroed property, so the 100 read back can only come from the driver.
  EXPECT_EQ(Deliver(PropertyMsg(vs::VarCommFnGetProperty, u"Prop", vs::VarProperty{})), EFI_SUCCESS);
  vs::VarProperty Got;
  std::memcpy(&Got, Region + 32, sizeof(Got));
  EXPECT_EQ(Got.MaxSize, 100u);
  EXPECT_EQ(Got.Property, vs::VAR_PROPERTY_READ_ONLY);

  Bytes Lock = NameMsg(vs::VarCommFnLockVariable, NameBytes(u"Locked"), kVendor);
  EXPECT_EQ(Deliver(Lock), EFI_SUCCESS);

  Env->Drv().ReadyToLock = 1;
  Bytes Tiny(10, 0);
  Put64(Tiny, 0, vs::VarCommFnSetProperty);
  EXPECT_EQ(Deliver(Tiny), EFI_ACCESS_DENIED) << "refused before any length check";
  EXPECT_EQ(Deliver(Lock), EFI_ACCESS_DENIED);
  // A property name size beyond what follows the header.
  Bytes Bad = PropertyMsg(vs::VarCommFnGetProperty, u"Prop", P);
  // 512 bytes are claimed where "Prop" brings 10. Getting a property is still served after the
  // lock, so the answer is the length error and not EFI_ACCESS_DENIED.
  Put64(Bad, 24, 0x200);
  EXPECT_EQ(Deliver(Bad), EFI_INVALID_PARAMETER);
}

TEST_F(CommBufferTest, PoolCopiesAreReleasedOnEveryPath) {
  ASSERT_EQ(Env->Set(u"Have", kVendor, A_NV_BS, {1, 2}), EFI_SUCCESS);
  // Counted after the variable exists, so that only the requests themselves can move the number.
  const size_t Before = Env->P.Smram().PoolBlocksInUse();
  Bytes Unterminated = VariableMsg(vs::VarCommFnSetVariable, u"Ab", A_NV_BS, {7});
  Unterminated[48 + 4] = 'x';
  // Covers success, a buffer one byte short, a missing variable, a wrong data size, a missing
  // terminator, an overwrite, a name walk and a missing property. Each way out of the handler must
  // give back its copies.
  const Bytes Requests[] = {
      VariableMsg(vs::VarCommFnGetVariable, u"Have", 0, Bytes(2, 0)),
      VariableMsg(vs::VarCommFnGetVariable, u"Have", 0, Bytes(1, 0)),
      VariableMsg(vs::VarCommFnGetVariable, u"Nothing", 0, Bytes(8, 0)),
      VariableMsg(vs::VarCommFnSetVariable, u"Bad", A_NV_BS, {1}, 0),
      Unterminated,
      VariableMsg(vs::VarCommFnSetVariable, u"Have", A_NV_BS, {3, 4}),
      NameMsg(vs::VarCommFnGetNextVariableName, Bytes(2, 0), kVendor),
      PropertyMsg(vs::VarCommFnGetProperty, u"Nope", vs::VarProperty{}),
  };
  for (const Bytes& R : Requests) {
    Deliver(R);
    EXPECT_EQ(Env->P.Smram().PoolBlocksInUse(), Before);
  }
  EXPECT_EQ(Env->Value(u"Have", kVendor), (Bytes{3, 4}));
}

}  // namespace
