// Shared set-up of the MOR tests: the write-path driver instance the entry
// booted (with its policy engine and check component), a check handler that
// can be told to refuse every write (to make the filter's own writes fail),
// and MOR helpers.
#pragma once

#include <algorithm>

#include "tests/write/WriteFixture.h"
#include "varstore/policy/Mor.h"
#include "varstore/policy/VarCheck.h"
#include "varstore/policy/VarPolicy.h"

namespace mortest {

using writetest::Bytes;

constexpr UINT32 A_MOR = vs::MOR_ATTRIBUTES;
const std::u16string kMor = u"MemoryOverwriteRequestControl";
const std::u16string kLock = u"MemoryOverwriteRequestControlLock";
constexpr EFI_GUID kOtherGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

// While set, the registered check handler refuses every write with EFI_DEVICE_ERROR.
inline bool gRefuseWrites = false;

inline EFI_STATUS EFIAPI RefusingHandler(CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*) {
  return gRefuseWrites ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

inline writetest::WriteConfig MorConfig(bool FlashMain = false) {
  writetest::WriteConfig C;
  C.FlashMain = FlashMain;
  return C;
}

class MorEnv {
 public:
  explicit MorEnv(bool FlashMain = false, bool PolicyEngine = true) : W(MorConfig(FlashMain)) {
    gRefuseWrites = false;
    EXPECT_NE(D().Policy, nullptr);
    if (!PolicyEngine) W.DropPolicyEngine();
    EXPECT_EQ(vs::RegisterCheckHandler(D(), RefusingHandler), EFI_SUCCESS);
  }
  ~MorEnv() { gRefuseWrites = false; }

  vs::VarDriver& D() { return W.Drv(); }
  EFI_STATUS Ready() { return vs::ReadyToLockHandler(D()); }

  EFI_STATUS SetMor(UINT8 V, UINT32 Attr = A_MOR) { return W.Set(kMor, gMorControlGuid, Attr, {V}); }
  EFI_STATUS SetLock(const Bytes& V, UINT32 Attr = A_MOR) { return W.Set(kLock, gMorLockGuid, Attr, V); }
  Bytes Mor(bool* Found = nullptr) { return W.Value(kMor, gMorControlGuid, Found); }
  Bytes Lock(bool* Found = nullptr) { return W.Value(kLock, gMorLockGuid, Found); }
  UINT32 LockAttributes() {
    UINT32 A = 0;
    EXPECT_EQ(W.Get(kLock, gMorLockGuid, nullptr, &A), EFI_SUCCESS);
    return A;
  }

  // The slot holds nothing: no key and every byte cleared.
  bool KeySlotClear() {
    const vs::MorState& M = D().Mor;
    return M.KeyPresent == 0 && std::all_of(std::begin(M.Key), std::end(M.Key), [](UINT8 B) { return B == 0; });
  }

  writetest::WriteEnv W;
};

inline bool Contains(const uint8_t* Begin, size_t Size, const Bytes& Needle) {
  return std::search(Begin, Begin + Size, Needle.begin(), Needle.end()) != Begin + Size;
}

}  // namespace mortest
