// Communication buffers that lie, delivered as SMIs to a booted driver: sizes
// that disagree with the length, names without terminators, odd sizes,
// misaligned buffers, buffers in or reaching into SMRAM, and headers the
// caller rewrites while the request is being served. The handler answers
// with the specified status and touches nothing outside the caller's buffer.
#include <gtest/gtest.h>

#include <optional>

#include "tests/startup/StartupFixture.h"

namespace startup {
namespace {

constexpr size_t kRegion = 0x4000;
constexpr size_t kLead = 0x100;  // where requests start inside the region
constexpr uint8_t kGuardByte = 0xA7;

class StartupComm : public ::testing::Test {
 protected:
  void SetUp() override {
    emu::MachineConfig C = SmallConfig();
    C.FlashVariables = {Var(u"Color", {1, 2, 3, 4}), Var(u"Other", {5})};
    M = std::make_unique<emu::Machine>(C);
    ASSERT_EQ(M->Boot(), EFI_SUCCESS);
    Region = static_cast<uint8_t*>(M->CommBuffer(kRegion));
    M->BootTime().SyncStatus()[1] = 0;
    Before = Contents(*M);
  }

  // Lays Msg out at Region + Offset inside guard bytes, delivers Size bytes
  // (default: the message) and checks that only the delivered range changed.
  UINT64 Send(const Bytes& Msg, size_t Offset = kLead, std::optional<size_t> Size = std::nullopt) {
    std::memset(Region, kGuardByte, kRegion);
    std::memcpy(Region + Offset, Msg.data(), Msg.size());
    size_t N = Size.value_or(Msg.size());
    const size_t Delivered = N;
    const size_t PoolBefore = M->Plat().Smram().PoolBlocksInUse();
    EXPECT_EQ(M->Communicate(Region + Offset, &N), EFI_SUCCESS);
    EXPECT_EQ(N, Delivered) << "the handler never changes the size";
    EXPECT_EQ(M->Plat().Smram().PoolBlocksInUse(), PoolBefore) << "every pool copy is returned";
    EXPECT_EQ(M->Plat().Smram().GuardViolations(), 0u);
    for (size_t I = 0; I < kRegion; ++I) {
      if (I >= Offset && I < Offset + Delivered) continue;
      if (Region[I] != kGuardByte) {
        ADD_FAILURE() << "byte " << I << " outside the buffer was written";
        break;
      }
    }
    return Get64(Region + ((Offset + 7) & ~size_t{7}));
  }
  UINT64 Field(size_t Off) const { return Get64(Region + kLead + Off); }
  void ExpectNothingChanged() {
    EXPECT_EQ(Contents(*M), Before);
    EXPECT_EQ(M->BootTime().SyncStatus()[1], 0) << "no store was written";
  }

  std::unique_ptr<emu::Machine> M;
  uint8_t* Region = nullptr;
  std::map<std::u16string, Bytes> Before;
};

TEST_F(StartupComm, WellFormedRequestsAreServed) {
  EXPECT_EQ(Send(VariableMsg(vs::VarCommFnGetVariable, u"Color", 0, Bytes(4, 0))), EFI_SUCCESS);
  EXPECT_EQ(Bytes(Region + kLead + 48 + 12, Region + kLead + 48 + 16), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(Send(VariableMsg(vs::VarCommFnSetVariable, u"Color", A_NV_BS_RT, {9})), EFI_SUCCESS);
  EXPECT_EQ(M->BootTime().SyncStatus()[1], 0x01);
  EXPECT_EQ(Send(QueryMsg(A_NV_BS_RT)), EFI_SUCCESS);
  EXPECT_GT(Field(16), 0u);
}

TEST_F(StartupComm, RequestsThatLieAreRefused) {
  struct Case {
    const char* What;
    Bytes Msg;
  };
  std::vector<Case> Cases;
  auto Get = [](const Bytes& Data) { return VariableMsg(vs::VarCommFnGetVariable, u"Color", 0, Data); };
  auto Set = [](const Bytes& Data) { return VariableMsg(vs::VarCommFnSetVariable, u"Color", A_NV_BS_RT, Data); };
  {
    Bytes B = Get(Bytes(4, 0));
    Put64(B, 40, 8);  // data area is 4 bytes
    Cases.push_back({"get: data size larger than the data area", B});
    B = Get(Bytes(4, 0));
    Put64(B, 40, 2);
    Cases.push_back({"get: data size smaller than the data area", B});
    B = Set({7, 7, 7, 7});
    Put64(B, 40, 0x1000);
    Cases.push_back({"set: data size past the buffer", B});
    B = Set({7, 7, 7, 7});
    Put64(B, 40, ~0ULL);
    Cases.push_back({"set: data size that wraps", B});
    B = Set({7});
    Put64(B, 32, 0x1000);
    Cases.push_back({"set: name size past the buffer", B});
    B = Set({7});
    Put64(B, 32, ~0ULL - 40);
    Cases.push_back({"set: name size that wraps with the data size", B});
    B = Set({7});
    Put64(B, 32, 11);
    Put64(B, 40, 2);
    Cases.push_back({"set: odd name size", B});
    B = Set({7});
    Put64(B, 32, 0);
    Put64(B, 40, 13);
    Cases.push_back({"set: empty name area", B});
    B = Set({7});
    B[48 + 10] = 'x';  // the terminator of "Color"
    Cases.push_back({"set: name without terminator", B});
    B = VariableMsg(vs::VarCommFnSetVariable, u"Co", A_NV_BS_RT, {7});
    B.erase(B.begin() + 48 + 4, B.begin() + 48 + 6);  // drop the terminator, keep the stated size
    B.push_back(7);
    Cases.push_back({"set: terminator missing, size counts the data", B});
    B = Bytes(48, 0);
    Put64(B, 0, vs::VarCommFnGetVariable);
    Cases.push_back({"get: header only", B});
  }
  {
    Bytes Area = NameBytes(u"Color");
    Bytes B = NameMsg(vs::VarCommFnGetNextVariableName, Area);
    Put64(B, 8, Area.size() + 2);
    Cases.push_back({"next: name size disagrees with the length", B});
    B = NameMsg(vs::VarCommFnGetNextVariableName, Bytes{'C', 0, 'o', 0, 'l', 0});
    Cases.push_back({"next: no null character", B});
    B = NameMsg(vs::VarCommFnGetNextVariableName, Bytes{'C', 0, 'o', 0, 0});
    Cases.push_back({"next: null byte but no null character", B});
    B = NameMsg(vs::VarCommFnLockVariable, Bytes{'C', 0, 0});
    Cases.push_back({"lock: odd name size", B});
  }
  {
    Bytes B = QueryMsg(A_NV_BS_RT);
    B.resize(48, 0);
    Cases.push_back({"query: 48 bytes", B});
    B = QueryMsg(A_NV_BS_RT);
    B.resize(32);
    Cases.push_back({"query: 32 bytes", B});
    B = Bytes(16, 0);
    Put64(B, 0, vs::VarCommFnExitBootServices);
    Cases.push_back({"runtime switch with a body", B});
    B = Bytes(8, 0);
    Put64(B, 0, 0xC000000000000009ULL);
    Cases.push_back({"unknown code", B});
    B = Bytes(64, 0);
    Put64(B, 0, 0);
    Cases.push_back({"code 0", B});
  }
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.What);
    EXPECT_EQ(Send(K.Msg), EFI_INVALID_PARAMETER);
    ExpectNothingChanged();
    if (M->Driver() != nullptr) {
      EXPECT_FALSE(M->Driver()->Runtime);
    }
  }
}

TEST_F(StartupComm, GetVariableLeavesOutputsWithinTheDataArea) {
  // Too small: the needed size comes back, nothing is written into the data area.
  Bytes Msg = VariableMsg(vs::VarCommFnGetVariable, u"Color", 0, Bytes(2, 0xEE));
  EXPECT_EQ(Send(Msg), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Field(40), 4u);
  EXPECT_EQ(Region[kLead + 48 + 12], 0xEE);
  // Empty data area: a null data pointer, the needed size.
  EXPECT_EQ(Send(VariableMsg(vs::VarCommFnGetVariable, u"Color", 0, {})), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Field(40), 4u);
}

TEST_F(StartupComm, MisalignedBuffersAreServedFromTheNextMultipleOfEight) {
  const Bytes Msg = VariableMsg(vs::VarCommFnGetVariable, u"Color", 0, Bytes(4, 0));
  // Sized for an aligned buffer: five bytes short after the shift.
  EXPECT_EQ(Send(Msg, kLead + 3), EFI_INVALID_PARAMETER);
  // The caller that counts the shift gets its answer at the aligned start.
  Bytes Shifted(5, 0x11);
  Shifted.insert(Shifted.end(), Msg.begin(), Msg.end());
  EXPECT_EQ(Send(Shifted, kLead + 3), EFI_SUCCESS);
  EXPECT_EQ(Bytes(Region + kLead + 3, Region + kLead + 8), Bytes(5, 0x11)) << "the bytes before the aligned start stay";
  EXPECT_EQ(Bytes(Region + kLead + 8 + 60, Region + kLead + 8 + 64), (Bytes{1, 2, 3, 4}));

  // Too short to hold a function code once aligned, or at all: dropped untouched.
  Bytes Code(8, 0);
  Put64(Code, 0, vs::VarCommFnExitBootServices);
  for (size_t Off : {size_t{1}, size_t{7}}) {
    Bytes Padded(Off == 1 ? 14 : 8, 0x22);
    std::memcpy(Padded.data(), Code.data(), 8);
    Send(Padded, kLead + Off);
    EXPECT_EQ(Bytes(Region + kLead + Off, Region + kLead + Off + Padded.size()), Padded);
  }
  Send(Bytes(Code.begin(), Code.begin() + 7));
  EXPECT_EQ(Field(0) & 0x00FFFFFFFFFFFFFFULL, vs::VarCommFnExitBootServices & 0x00FFFFFFFFFFFFFFULL);
  if (M->Driver() != nullptr) {
    EXPECT_FALSE(M->Driver()->Runtime);
  }
}

TEST_F(StartupComm, BuffersInOrReachingIntoSmramAreDropped) {
  emu::SmramArena& A = M->Plat().Smram();
  VOID* P = nullptr;
  ASSERT_EQ(A.AllocatePool(EfiRuntimeServicesData, 0x200, &P), EFI_SUCCESS);
  auto* Inside = static_cast<uint8_t*>(P);
  const Bytes Msg = VariableMsg(vs::VarCommFnSetVariable, u"Color", A_NV_BS_RT, {0x66});
  std::memcpy(Inside, Msg.data(), Msg.size());
  size_t Size = Msg.size();
  EXPECT_EQ(M->Communicate(Inside, &Size), EFI_SUCCESS);
  EXPECT_EQ(Bytes(Inside, Inside + Msg.size()), Msg);
  ExpectNothingChanged();

  // Starting below SMRAM and running into it: the check refuses the range
  // before a byte of it is read or written.
  const uint64_t Base = A.Base();
  auto At = [](uint64_t Address) { return reinterpret_cast<const uint8_t*>(Address); };
  const Bytes Head(At(Base), At(Base) + 0x40);
  Size = 0x48;
  EXPECT_EQ(M->Communicate(reinterpret_cast<void*>(Base - 8), &Size), EFI_SUCCESS);
  EXPECT_EQ(Bytes(At(Base), At(Base) + 0x40), Head);
  // A range that wraps the address space.
  Size = 0x100;
  EXPECT_EQ(M->Communicate(reinterpret_cast<void*>(~0ULL - 0x7F), &Size), EFI_SUCCESS);
  ExpectNothingChanged();
}

// Caller memory that touches SMRAM without overlapping it is served; any
// overlap at either end and the request is dropped untouched.
TEST_F(StartupComm, BuffersRightBelowAndAboveSmramAreServed) {
  emu::SmramArena& A = M->Plat().Smram();
  struct Case {
    const char* What;
    uint8_t* At;
    bool Served;
  };
  const Bytes Msg = VariableMsg(vs::VarCommFnSetVariable, u"Color", A_NV_BS_RT, Bytes(4, 0x77));
  ASSERT_EQ(Msg.size() % 8, 0u) << "the buffers below stay 8-byte aligned";
  const Case Cases[] = {
      {"ending exactly at the SMRAM base", A.Below() + EFI_PAGE_SIZE - Msg.size(), true},
      {"starting exactly at the SMRAM end", A.Above(), true},
      {"ending eight bytes into SMRAM", A.Below() + EFI_PAGE_SIZE - Msg.size() + 8, false},
      {"starting at the last eight bytes of SMRAM", A.Above() - 8, false},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    ASSERT_EQ(M->SetVariable(u"Color", kVendor, A_NV_BS_RT, {1, 2, 3, 4}), EFI_SUCCESS);
    const Bytes Saved(C.At, C.At + Msg.size());
    std::memcpy(C.At, Msg.data(), Msg.size());
    size_t Size = Msg.size();
    EXPECT_EQ(M->Communicate(C.At, &Size), EFI_SUCCESS);
    Bytes Data;
    ASSERT_EQ(M->GetVariable(u"Color", kVendor, &Data), EFI_SUCCESS);
    if (C.Served) {
      EXPECT_EQ(Get64(C.At), EFI_SUCCESS);
      EXPECT_EQ(Data, Bytes(4, 0x77));
    } else {
      EXPECT_EQ(Bytes(C.At, C.At + Msg.size()), Msg) << "a dropped request is not answered";
      EXPECT_EQ(Data, (Bytes{1, 2, 3, 4}));
    }
    std::memcpy(C.At, Saved.data(), Saved.size());
  }
}

// ---- Headers rewritten while the request is served ----

// The caller's bytes change at the handler's first pool allocation (the name
// copy, taken after the header copy) or at its second (the data copy).
class StartupCommRace : public StartupComm {
 protected:
  void SetUp() override {
    StartupComm::SetUp();
    H = std::make_unique<Hooks>(*M);
    // The hooks came after the boot: the tables they patch are the live ones.
  }
  void AtAllocation(int N, std::function<void(uint8_t* Buf)> Change) {
    int Count = 0;
    Fired = false;
    H->AtPool = [this, N, Change, Count](UINTN) mutable {
      if (++Count != N) return;
      Change(Region + kLead);
      Fired = true;
    };
  }
  void TearDown() override {
    EXPECT_TRUE(Fired) << "the change was made during the request";
    H.reset();
  }
  std::unique_ptr<Hooks> H;
  bool Fired = false;
};

TEST_F(StartupCommRace, GetVariableUsesTheSizesItCopied) {
  AtAllocation(1, [](uint8_t* B) {
    const UINT64 Huge = 0x3000;
    std::memcpy(B + 40, &Huge, 8);  // data size
    std::memcpy(B + 32, &Huge, 8);  // name size
  });
  EXPECT_EQ(Send(VariableMsg(vs::VarCommFnGetVariable, u"Color", 0, Bytes(4, 0))), EFI_SUCCESS);
  EXPECT_EQ(Bytes(Region + kLead + 60, Region + kLead + 64), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(Field(40), 4u);

  // A data size raised so that the variable would seem to fit.
  Bytes Big(16, 0);
  ASSERT_EQ(M->SetVariable(u"Color", kVendor, A_NV_BS_RT, Big), EFI_SUCCESS);
  AtAllocation(1, [](uint8_t* B) {
    const UINT64 Fits = 16;
    std::memcpy(B + 40, &Fits, 8);
  });
  EXPECT_EQ(Send(VariableMsg(vs::VarCommFnGetVariable, u"Color", 0, Bytes(4, 0xEE))), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Field(40), 16u);
  EXPECT_EQ(Bytes(Region + kLead + 60, Region + kLead + 64), Bytes(4, 0xEE));
}

TEST_F(StartupCommRace, SetVariableStoresWhatItCopied) {
  // At the data copy, the header and the name in the buffer change.
  AtAllocation(2, [](uint8_t* B) {
    const UINT64 Huge = 0x3000;
    const UINT32 Delete = 0;
    std::memcpy(B + 40, &Huge, 8);
    std::memcpy(B + 32, &Huge, 8);
    std::memcpy(B + 24, &Delete, 4);
    B[48] = 'O';  // "Color" -> "Oolor"
  });
  EXPECT_EQ(Send(VariableMsg(vs::VarCommFnSetVariable, u"Color", A_NV_BS_RT, {0x51, 0x52})), EFI_SUCCESS);
  Bytes Data;
  uint32_t Attr = 0;
  ASSERT_EQ(M->GetVariable(u"Color", kVendor, &Data, &Attr), EFI_SUCCESS);
  EXPECT_EQ(Data, (Bytes{0x51, 0x52}));
  EXPECT_EQ(Attr, A_NV_BS_RT);
  EXPECT_EQ(M->GetVariable(u"Oolor", kVendor, &Data), EFI_NOT_FOUND);
}

TEST_F(StartupCommRace, GetNextVariableNameWritesWithinTheNameItWasGiven) {
  // Start of the walk with a 12-byte name area: the answer is the one the
  // request as sent gets, whatever the size in the buffer says afterwards.
  Bytes Area(12, 0);
  const UINT64 Sent = Send(NameMsg(vs::VarCommFnGetNextVariableName, Area));
  const UINT64 SentSize = Field(8);
  const Bytes SentName(Region + kLead + 32, Region + kLead + 44);
  AtAllocation(1, [](uint8_t* B) {
    const UINT64 Huge = 0x3000;
    std::memcpy(B + 8, &Huge, 8);
  });
  EXPECT_EQ(Send(NameMsg(vs::VarCommFnGetNextVariableName, Area)), Sent);
  EXPECT_EQ(Field(8), SentSize);
  EXPECT_EQ(Bytes(Region + kLead + 32, Region + kLead + 44), SentName);
}

}  // namespace
}  // namespace startup
