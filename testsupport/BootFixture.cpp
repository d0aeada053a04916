/*
 * Boots an emulated machine, sends it variable requests through the communication buffer and turns
 * sets of variables into comparable text. VariableRequest builds a message and Send overwrites it
 * with the reply, so Get picks the value out of the same bytes it sent. ReadAll takes the other
 * path: it walks the SMM variable protocol into a sorted map, which Show and Diff print. Flash
 * contents must be restored before the first boot, and the checks around boots and requests are
 * non-fatal test failures, so execution goes on after them.
 */
#include "testsupport/BootFixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>

#include "varstore/comm/CommBuffer.h"
#include "varstore/services/Variables.h"

namespace vstest {

namespace {

// The fields start at 0, 8, 24, 32 and 40; bytes 28 to 31 are padding that keeps the two 64-bit
// sizes aligned. VariableRequest writes these offsets and Get reads them, so they must change
// together.
constexpr size_t kHeader = 48;  // function, GUID, attributes, name size, data size

std::string Narrow(const std::u16string& S) {
  std::string N;
  for (char16_t C : S) N.push_back(C < 0x80 ? static_cast<char>(C) : '?');
  return N;
}

void Put64(Bytes& B, size_t Off, UINT64 V) { std::memcpy(B.data() + Off, &V, 8); }
UINT64 Get64(const uint8_t* P) {
  UINT64 V;
  std::memcpy(&V, P, 8);
  return V;
}

}  // namespace

bool VarId::operator<(const VarId& O) const {
  if (Name != O.Name) return Name < O.Name;
  // Raw bytes are compared, which on a little-endian machine is not the numeric order of Data1.
  // The map only needs a strict order that agrees with operator==.
  return std::memcmp(&Guid, &O.Guid, sizeof(EFI_GUID)) < 0;
}
bool VarId::operator==(const VarId& O) const {
  return Name == O.Name && std::memcmp(&Guid, &O.Guid, sizeof(EFI_GUID)) == 0;
}

std::string Describe(const VarId& K) {
  char G[16];
  // Only Data1 is printed, so GUIDs that differ further on look alike in the text although the map
  // keeps them apart.
  std::snprintf(G, sizeof(G), "/%08X", K.Guid.Data1);
  return Narrow(K.Name) + G;
}

namespace {
std::string Line(const VarId& K, const VarValue& V) {
  uint32_t Sum = 0;
  // The sum wraps at 32 bits and depends on byte order: {1, 2} gives 1 * 31 + 2 = 33, {2, 1} gives
  // 63.
  for (uint8_t B : V.Data) Sum = Sum * 31 + B;
  char L[80];
  std::snprintf(L, sizeof(L), " attr %02X, %zu bytes:%08X", V.Attributes, V.Data.size(), Sum);
  return Describe(K) + L;
}
}  // namespace

std::string Show(const VarSet& S) {
  std::string Out;
  for (const auto& [K, V] : S) Out += Line(K, V) + "\n";
  return Out;
}

std::string Diff(const VarSet& Want, const VarSet& Got) {
  std::string Out;
  for (const auto& [K, V] : Want) {
    auto It = Got.find(K);
    if (It == Got.end()) Out += "  missing " + Line(K, V) + "\n";
    else if (!(It->second == V)) Out += "  changed " + Line(K, V) + " -> " + Line(K, It->second) + "\n";
  }
  for (const auto& [K, V] : Got) {
    if (Want.count(K) == 0) Out += "  extra   " + Line(K, V) + "\n";
  }
  return Out;
}

emu::MachineConfig FlashConfig(uint32_t Areas, uint32_t AreaSize) {
  emu::MachineConfig C;
  C.Platform.SmramSize = 8u << 20;
  C.Flash.AreaSize = AreaSize;
  C.Flash.AreaCount = Areas;
  return C;
}

VarSet ReadAll(emu::Machine& M, std::string* Error) {
  VarSet Out;
  std::string Err;
  vs::VariableServicesTable* T = M.SmmVariable();
  if (T == nullptr) {
    if (Error) *Error = "no SMM variable protocol";
    return Out;
  }
  // An empty name starts the walk. From then on Name and G hold its position between calls, so the
  // loop must not change them.
  std::vector<CHAR16> Name(1024, 0);
  EFI_GUID G{};
  for (size_t Steps = 0;; ++Steps) {
    if (Steps > 100000) {
      Err += "the walk does not end; ";
      break;
    }
    // The call may overwrite Size with the length of the name found, so the full 2048 bytes are
    // offered again each time.
    UINTN Size = Name.size() * sizeof(CHAR16);
    EFI_STATUS S = T->GetNextVariableName(&Size, Name.data(), &G);
    if (S == EFI_NOT_FOUND) break;
    if (S != EFI_SUCCESS) {
      char B[64];
      std::snprintf(B, sizeof(B), "GetNextVariableName: status %llX; ", static_cast<unsigned long long>(S));
      Err += B;
      break;
    }
    VarId K{std::u16string(reinterpret_cast<const char16_t*>(Name.data())), G};
    VarValue V;
    EFI_STATUS R = M.GetVariable(K.Name, K.Guid, &V.Data, &V.Attributes);
    if (R != EFI_SUCCESS) {
      char B[64];
      std::snprintf(B, sizeof(B), " is listed but reads status %llX; ", static_cast<unsigned long long>(R));
      Err += Describe(K) + B;
      continue;
    }
    // A repeated key suggests a walk going in circles, so it ends here; an unreadable variable is
    // only noted and passed over.
    if (!Out.emplace(K, V).second) {
      Err += Describe(K) + " is listed twice; ";
      break;
    }
  }
  if (Error) *Error = Err;
  return Out;
}

Booted::Booted(emu::MachineConfig C, const Bytes* FlashContents) : M_(std::make_unique<emu::Machine>(std::move(C))) {
  EXPECT_TRUE(M_->Valid()) << M_->Error();
  if (FlashContents != nullptr) {
    EXPECT_TRUE(M_->Flash().RestoreSnapshot(*FlashContents));
  }
  EXPECT_EQ(Boot(), EFI_SUCCESS);
}

EFI_STATUS Booted::Boot() {
  const EFI_STATUS S = M_->Boot();
  EXPECT_FALSE(!M_->Flash().PowerLost() && M_->Flash().WriteEnabled()) << "the boot left flash writes enabled";
  return S;
}
EFI_STATUS Booted::Reboot() {
  const EFI_STATUS S = M_->Reboot();
  EXPECT_FALSE(!M_->Flash().PowerLost() && M_->Flash().WriteEnabled()) << "the boot left flash writes enabled";
  return S;
}

EFI_STATUS Booted::Send(Bytes& Msg) {
  uint8_t* Buffer = static_cast<uint8_t*>(M_->CommBuffer(Msg.size()));
  std::memcpy(Buffer, Msg.data(), Msg.size());
  size_t Size = Msg.size();
  // Taken just before the SMI, so the comparison below covers only what the SMI itself allocates
  // and frees.
  const size_t Blocks = M_->Plat().Smram().PoolBlocksInUse();
  EFI_STATUS S = M_->Communicate(Buffer, &Size);
  emu::SmramArena& A = M_->Plat().Smram();
  EXPECT_EQ(A.DamagedGuards(), 0u) << "an SMI overran an SMRAM pool block";
  EXPECT_EQ(A.GuardViolations(), 0u) << "an SMI overran an SMRAM pool block";
  EXPECT_EQ(A.PoolBlocksInUse(), Blocks) << "an SMI kept a pool block";
  // (After a cut nothing answers, the disable included.)
  EXPECT_FALSE(!M_->Flash().PowerLost() && M_->Flash().WriteEnabled()) << "an SMI returned with flash writes enabled";
  if (S != EFI_SUCCESS) return S;
  std::memcpy(Msg.data(), Buffer, Msg.size());
  // The reply's status takes the place of the function number. When Communicate itself fails, Msg
  // still holds the request.
  return static_cast<EFI_STATUS>(Get64(Msg.data()));
}

Bytes VariableRequest(UINT64 Function, const std::u16string& Name, const EFI_GUID& Guid, UINT32 Attributes,
                      const Bytes& Data) {
  Bytes M(kHeader, 0);
  Put64(M, 0, Function);
  std::memcpy(M.data() + 8, &Guid, 16);
  std::memcpy(M.data() + 24, &Attributes, 4);
  // The size counts the terminator, which the resize below fills with zeros: "Var" takes 8 bytes,
  // so its data starts at 48 + 8 = 56.
  const size_t NameSize = (Name.size() + 1) * 2;
  Put64(M, 32, NameSize);
  Put64(M, 40, Data.size());
  M.resize(kHeader + NameSize, 0);
  if (!Name.empty()) std::memcpy(M.data() + kHeader, Name.data(), Name.size() * 2);
  M.insert(M.end(), Data.begin(), Data.end());
  return M;
}

EFI_STATUS Booted::Set(const std::u16string& Name, const EFI_GUID& Guid, UINT32 Attributes, const Bytes& Data) {
  Bytes Msg = VariableRequest(vs::VarCommFnSetVariable, Name, Guid, Attributes, Data);
  return Send(Msg);
}

std::optional<VarValue> Booted::Get(const std::u16string& Name, const EFI_GUID& Guid) {
  // The zero-filled data is the room for the reply's value. A value that does not fit yields
  // nullopt, just as a missing variable does.
  Bytes Msg = VariableRequest(vs::VarCommFnGetVariable, Name, Guid, 0, Bytes(0x10000, 0));
  if (Send(Msg) != EFI_SUCCESS) return std::nullopt;
  VarValue V;
  std::memcpy(&V.Attributes, Msg.data() + 24, 4);
  const UINT64 Size = Get64(Msg.data() + 40);
  const size_t At = kHeader + (Name.size() + 1) * 2;
  if (Size > 0x10000) return std::nullopt;
  V.Data.assign(Msg.begin() + At, Msg.begin() + At + Size);
  return V;
}

VarSet Booted::All() {
  std::string Error;
  VarSet S = ReadAll(*M_, &Error);
  EXPECT_EQ(Error, "") << "unsound enumeration";
  return S;
}

}  // namespace vstest
