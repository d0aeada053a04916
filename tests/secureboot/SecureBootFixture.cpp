#include "tests/secureboot/SecureBootFixture.h"

#include "tests/secureboot/TestPki.h"

namespace sbtest {

emu::StoreVariable Var(const std::u16string& Name, const EFI_GUID& Guid, UINT32 Attributes, Bytes Data) {
  emu::StoreVariable V;
  V.Name = Name;
  V.Guid = Guid;
  V.Attributes = Attributes;
  V.Data = std::move(Data);
  return V;
}

emu::MachineConfig SecureBootConfig(const MachineOptions& O) {
  emu::MachineConfig C;
  C.Platform.SmramSize = 16u << 20;
  C.Flash.AreaSize = 0x20000;
  C.Flash.AreaCount = 2;
  C.SecureBootSettings = false;  // each test says which settings the platform has
  if (O.SecureBootSetup) C.FlashVariables.push_back(Var(u"SecureBootSetup", vs::gSecureBootSetupGuid, O.SetupAttributes, O.Setup));
  for (const auto& V : O.Flash) C.FlashVariables.push_back(V);
  if (O.SystemAccessZero) C.BootSide.VolatileVariables.push_back(Var(u"SystemAccess", vs::gSystemAccessGuid, A_BS, {0}));
  C.Platform.Ports.Cmos[vs::CMOS_SECURE_BOOT_INDEX] = O.Cmos78;
  return C;
}

std::optional<Bytes> Read(emu::Machine& M, const std::u16string& Name, const EFI_GUID& Guid, UINT32* Attributes) {
  Bytes Data;
  if (M.GetVariable(Name, Guid, &Data, Attributes) != EFI_SUCCESS) return std::nullopt;
  return Data;
}

int Byte(emu::Machine& M, const std::u16string& Name, const EFI_GUID& Guid) {
  auto V = Read(M, Name, Guid);
  if (!V || V->empty()) return -1;
  return (*V)[0];
}

int Mode(emu::Machine& M) { return Byte(M, u"DeploymentModeNv", vs::gDeploymentModeNvGuid); }

void CloseWindow(emu::Machine& M) {
  static int Token;
  ASSERT_EQ(M.InstallSmmProtocol(vs::gPreBootWindowEndGuid, &Token), EFI_SUCCESS);
}

vs::SecureBootState& State(emu::Machine& M) { return M.Driver()->SecureBoot; }

}  // namespace sbtest

#include <cstring>

#include "varstore/comm/CommBuffer.h"

namespace sbtest {

void SwitchToRuntime(emu::Machine& M) {
  size_t Size = 8;
  auto* Buf = static_cast<uint8_t*>(M.CommBuffer(Size));
  UINT64 Fn = vs::VarCommFnExitBootServices;
  std::memcpy(Buf, &Fn, 8);
  ASSERT_EQ(M.Communicate(Buf, &Size), EFI_SUCCESS);
  ASSERT_TRUE(M.Driver()->Runtime);
}

EFI_STATUS CommSetVariable(emu::Machine& M, const std::u16string& Name, const EFI_GUID& Guid, UINT32 Attributes,
                           const Bytes& Data) {
  const size_t NameSize = (Name.size() + 1) * 2;
  size_t Size = sizeof(vs::VarCommVariable) + NameSize + Data.size();
  auto* Buf = static_cast<uint8_t*>(M.CommBuffer(Size));
  vs::VarCommVariable H{};
  H.Function = vs::VarCommFnSetVariable;
  H.VendorGuid = Guid;
  H.Attributes = Attributes;
  H.NameSize = NameSize;
  H.DataSize = Data.size();
  std::memcpy(Buf, &H, sizeof(H));
  std::memcpy(Buf + sizeof(H), Name.c_str(), NameSize);
  if (!Data.empty()) std::memcpy(Buf + sizeof(H) + NameSize, Data.data(), Data.size());
  if (M.Communicate(Buf, &Size) != EFI_SUCCESS) return EFI_DEVICE_ERROR;
  UINT64 Status;
  std::memcpy(&Status, Buf, 8);
  return Status;
}

}  // namespace sbtest

namespace sbtest {

EFI_TIME At(uint16_t Year, uint8_t Month, uint8_t Day, uint8_t Hour, uint8_t Minute, uint8_t Second) {
  return testpki::Time(Year, Month, Day, Hour, Minute, Second);
}

Bytes Auth2(const EFI_TIME& Time, const Bytes& CertData, const Bytes& Payload) {
  Bytes B(40);
  std::memcpy(B.data(), &Time, 16);
  UINT32 Length = static_cast<UINT32>(24 + CertData.size());
  std::memcpy(B.data() + 16, &Length, 4);
  UINT16 Revision = 0x0200, Type = 0x0EF1;
  std::memcpy(B.data() + 20, &Revision, 2);
  std::memcpy(B.data() + 22, &Type, 2);
  std::memcpy(B.data() + 24, &vs::gEfiCertPkcs7Guid, 16);
  B.insert(B.end(), CertData.begin(), CertData.end());
  B.insert(B.end(), Payload.begin(), Payload.end());
  return B;
}

Bytes SigList(const EFI_GUID& Type, const std::vector<Bytes>& Data, const EFI_GUID& Owner) {
  UINT32 SigSize = static_cast<UINT32>(16 + (Data.empty() ? 0 : Data[0].size()));
  UINT32 ListSize = static_cast<UINT32>(28 + SigSize * Data.size());
  Bytes B(28);
  std::memcpy(B.data(), &Type, 16);
  std::memcpy(B.data() + 16, &ListSize, 4);
  UINT32 Zero = 0;
  std::memcpy(B.data() + 20, &Zero, 4);
  std::memcpy(B.data() + 24, &SigSize, 4);
  for (const Bytes& D : Data) {
    const uint8_t* O = reinterpret_cast<const uint8_t*>(&Owner);
    B.insert(B.end(), O, O + 16);
    B.insert(B.end(), D.begin(), D.end());
  }
  return B;
}

Bytes Hash(uint8_t Seed) {
  Bytes H(32);
  for (size_t I = 0; I < H.size(); ++I) H[I] = static_cast<uint8_t>(Seed * 31 + I);
  return H;
}

}  // namespace sbtest
