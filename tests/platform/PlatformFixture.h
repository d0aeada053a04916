// A booted machine for the board's own rules: the lock mailbox and passwords,
// the board variable hooks, the Super I/O bracket and the setting provider.
// Untrusted requests go through the communication buffer, trusted ones
// through the SMM variable protocol.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "emu/Machine.h"
#include "varstore/comm/CommBuffer.h"
#include "varstore/entry/VarDriver.h"
#include "varstore/platform/PasswordLock.h"
#include "varstore/platform/PlatformSettings.h"

namespace platformtest {

using Bytes = std::vector<uint8_t>;

constexpr UINT32 A_BS = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 A_BS_RT = A_BS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 A_NV_BS = EFI_VARIABLE_NON_VOLATILE | A_BS;
constexpr UINT32 A_NV_BS_RT = A_NV_BS | EFI_VARIABLE_RUNTIME_ACCESS;

inline const EFI_GUID kSetupGuid = vs::gSetupVariableGuid;
inline const EFI_GUID kStoreGuid = vs::gPasswordStoreGuid;
inline const EFI_GUID kPwGuid = vs::gPasswordGuid;
inline const EFI_GUID kMailboxGuid = vs::gNvLockMailboxGuid;
inline const EFI_GUID kOther = {0x1234ABCD, 0x1111, 0x2222, {3, 4, 5, 6, 7, 8, 9, 10}};

// UCS-2 bytes of Text, with or without the terminating CHAR16.
inline Bytes Ucs2(const std::u16string& Text, bool Terminator = false) {
  Bytes B(Text.size() * 2 + (Terminator ? 2 : 0), 0);
  std::memcpy(B.data(), Text.data(), Text.size() * 2);
  return B;
}

// The setup browser's stored form, written out here from its definition:
// CHAR16 positions 1..19 of the zero-padded 40-byte password are XORed with
// the low 16 bits of position * key.
inline Bytes BrowserForm(const Bytes& Password) {
  Bytes B(40, 0);
  std::memcpy(B.data(), Password.data(), Password.size() < 40 ? Password.size() : 40);
  for (unsigned I = 1; I < 20; ++I) {
    uint16_t C = static_cast<uint16_t>(B[2 * I] | (B[2 * I + 1] << 8));
    C ^= static_cast<uint16_t>(I * vs::PASSWORD_SCRAMBLE_KEY);
    B[2 * I] = static_cast<uint8_t>(C);
    B[2 * I + 1] = static_cast<uint8_t>(C >> 8);
  }
  return B;
}

// "ZULVEMSetup": user field, administrator field (stored forms; empty: zero), byte 80.
inline Bytes PasswordStore(const Bytes& User, const Bytes& Admin, uint8_t Tail = 0x5C) {
  Bytes B(81, 0);
  if (!User.empty()) std::memcpy(B.data(), BrowserForm(User).data(), 40);
  if (!Admin.empty()) std::memcpy(B.data() + 40, BrowserForm(Admin).data(), 40);
  B[80] = Tail;
  return B;
}

// "Setup" of this product's size with the lock switch byte set.
inline Bytes SetupWithSwitch(uint8_t Switch, size_t Size = vs::SETUP_VARIABLE_SIZE) {
  Bytes B(Size, 0x11);
  if (vs::LOCK_SWITCH_OFFSET < Size) B[vs::LOCK_SWITCH_OFFSET] = Switch;
  return B;
}

inline emu::MachineConfig BoardConfig(std::vector<emu::StoreVariable> Vars) {
  emu::MachineConfig C;
  C.Platform.SmramSize = 8 << 20;
  C.FlashVariables = std::move(Vars);
  return C;
}

class Board {
 public:
  explicit Board(emu::MachineConfig C) : M(std::make_unique<emu::Machine>(std::move(C))) {
    EXPECT_TRUE(M->Valid()) << M->Error();
    EXPECT_EQ(M->Boot(), EFI_SUCCESS);
  }

  vs::VarDriver& D() { return *M->Driver(); }
  vs::PasswordLockState& Lock() { return D().Password; }

  // Untrusted SetVariable through the communication buffer.
  EFI_STATUS Set(const std::u16string& Name, const EFI_GUID& Guid, UINT32 Attributes, const Bytes& Data) {
    return Request(vs::VarCommFnSetVariable, Name, Guid, Attributes, Data, nullptr, nullptr);
  }
  // Untrusted GetVariable through the communication buffer with a data area of Room bytes.
  EFI_STATUS Get(const std::u16string& Name, const EFI_GUID& Guid, Bytes* Out, size_t Room = 0x1000, UINT32* Attr = nullptr) {
    return Request(vs::VarCommFnGetVariable, Name, Guid, 0, Bytes(Room, 0), Out, Attr);
  }
  // Trusted write through the SMM variable protocol.
  EFI_STATUS SetTrusted(const std::u16string& Name, const EFI_GUID& Guid, UINT32 Attributes, const Bytes& Data) {
    return M->SetVariable(Name, Guid, Attributes, Data);
  }
  Bytes Value(const std::u16string& Name, const EFI_GUID& Guid) {
    Bytes B;
    return M->GetVariable(Name, Guid, &B) == EFI_SUCCESS ? B : Bytes{};
  }
  bool Exists(const std::u16string& Name, const EFI_GUID& Guid) {
    Bytes B;
    return M->GetVariable(Name, Guid, &B) == EFI_SUCCESS;
  }
  // A bare function code (5: switch to runtime, 6: arm the write filter).
  EFI_STATUS Code(UINT64 Function) {
    void* Buf = M->CommBuffer(8);
    std::memcpy(Buf, &Function, 8);
    size_t Size = 8;
    EXPECT_EQ(M->Communicate(Buf, &Size), EFI_SUCCESS);
    UINT64 St;
    std::memcpy(&St, Buf, 8);
    return St;
  }
  UINT64 Mailbox() {
    Bytes B = Value(u"NvLockMailbox", kMailboxGuid);
    UINT64 V = ~0ULL;
    if (B.size() == 8) std::memcpy(&V, B.data(), 8);
    return V;
  }
  EFI_STATUS Attempt(const Bytes& Password) { return Set(u"$SETUPPASSWD", kPwGuid, A_BS, Password); }

  std::unique_ptr<emu::Machine> M;

 private:
  EFI_STATUS Request(UINT64 Fn, const std::u16string& Name, const EFI_GUID& Guid, UINT32 Attributes, const Bytes& Data,
                     Bytes* Out, UINT32* OutAttr) {
    Bytes N = Ucs2(Name, true);
    Bytes Msg(sizeof(vs::VarCommVariable), 0);
    vs::VarCommVariable H{};
    H.Function = Fn;
    H.VendorGuid = Guid;
    H.Attributes = Attributes;
    H.NameSize = N.size();
    H.DataSize = Data.size();
    std::memcpy(Msg.data(), &H, sizeof(H));
    Msg.insert(Msg.end(), N.begin(), N.end());
    Msg.insert(Msg.end(), Data.begin(), Data.end());
    uint8_t* Buf = static_cast<uint8_t*>(M->CommBuffer(Msg.size()));
    std::memcpy(Buf, Msg.data(), Msg.size());
    size_t Size = Msg.size();
    EXPECT_EQ(M->Communicate(Buf, &Size), EFI_SUCCESS);
    vs::VarCommVariable R;
    std::memcpy(&R, Buf, sizeof(R));
    if (Out && R.Function == EFI_SUCCESS) {
      const uint8_t* D = Buf + sizeof(R) + N.size();
      Out->assign(D, D + R.DataSize);
    } else if (Out && R.Function == EFI_BUFFER_TOO_SMALL) {
      Out->assign(R.DataSize, 0);  // the size needed
    }
    if (OutAttr) *OutAttr = R.Attributes;
    return R.Function;
  }
};

}  // namespace platformtest
