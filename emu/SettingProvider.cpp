#include "emu/SettingProvider.h"

namespace emu {

namespace {
SettingProviderModel* gCurrentProvider = nullptr;
}  // namespace

void SettingProviderModel::Install(Platform& P, const SettingProviderConfig& Config) {
  Settings_ = Config.Settings;
  Calls_.clear();
  MakeCurrent();
  if (Config.Present) {
    P.Smst()->SmmInstallConfigurationTable(P.Smst(), &vs::gSettingProviderTableGuid, &Interface_, sizeof(Interface_));
  }
}

SettingProviderModel::~SettingProviderModel() {
  if (gCurrentProvider == this) gCurrentProvider = nullptr;
}

void SettingProviderModel::MakeCurrent() { gCurrentProvider = this; }

ProvidedSetting* SettingProviderModel::Find(uint64_t SettingId) {
  for (ProvidedSetting& S : Settings_) {
    if (S.SettingId == SettingId) return &S;
  }
  return nullptr;
}

EFI_STATUS EFIAPI SettingProviderModel::Get(const vs::SettingProviderRow* Row, VOID** Value, UINTN* ValueSize) {
  SettingProviderModel* M = gCurrentProvider;
  if (!M || !Row || !Value || !ValueSize) return EFI_INVALID_PARAMETER;
  M->Calls_.push_back({false, Row->SettingId, {}});
  ProvidedSetting* S = M->Find(Row->SettingId);
  if (!S) return EFI_NOT_FOUND;
  if (EFI_ERROR(S->GetStatus)) return S->GetStatus;
  M->Answer_ = S->Value;
  *Value = S->NullValue ? nullptr : M->Answer_.data();
  *ValueSize = static_cast<UINTN>(S->Size ? *S->Size : S->Value.size());
  return S->GetStatus;
}

EFI_STATUS EFIAPI SettingProviderModel::Set(const vs::SettingProviderRow* Row, VOID* Value, UINTN ValueSize) {
  SettingProviderModel* M = gCurrentProvider;
  if (!M || !Row || (!Value && ValueSize != 0)) return EFI_INVALID_PARAMETER;
  const uint8_t* B = static_cast<const uint8_t*>(Value);
  std::vector<uint8_t> Bytes(B, B + ValueSize);
  M->Calls_.push_back({true, Row->SettingId, Bytes});
  ProvidedSetting* S = M->Find(Row->SettingId);
  if (!S) {
    M->Settings_.push_back({Row->SettingId, Bytes, std::nullopt, false, EFI_SUCCESS, EFI_SUCCESS});
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(S->SetStatus)) return S->SetStatus;
  S->Value = Bytes;
  S->Size.reset();
  return S->SetStatus;
}

}  // namespace emu
