#include "varstore/platform/SettingProvider.h"

#include "smmenv/BaseLib.h"
#include "smmenv/SmmEnv.h"
#include "varstore/platform/PlatformState.h"
#include "varstore/services/Variables.h"

namespace vs {

namespace {

constexpr EFI_GUID S = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
constexpr EFI_GUID A = {0x72C5E28C, 0x7783, 0x43A1, {0x87, 0x67, 0xFA, 0xD7, 0x3F, 0xCC, 0xAF, 0xA4}};
constexpr EFI_GUID kTavoAiGuid = {0x0C278104, 0x0FB9, 0x4A12, {0x9A, 0x37, 0x8F, 0xF3, 0xB8, 0x0E, 0x12, 0x2E}};
constexpr EFI_GUID kOcmrGuid = {0xA3A3B874, 0x7636, 0x4182, {0xBA, 0x1E, 0xF5, 0x2C, 0x58, 0x44, 0x94, 0xE3}};
constexpr CHAR16 kSetup[] = u"Setup";
constexpr CHAR16 kSaSetup[] = u"SaSetup";
constexpr CHAR16 kOcmr[] = u"VARSTORE_OCMR_SETTINGS_NAME";

SettingProvider* FindProvider(PlatformState& D) {
  return static_cast<SettingProvider*>(smmenv::GetSmmConfigurationTable(D.Env, gSettingProviderTableGuid));
}

bool RowMatches(const SettingProviderRow& Row, const CHAR16* Name, const EFI_GUID* Guid) {
  return GuidEqual(Row.VendorGuid, *Guid) && smmenv::StrEqual(Row.VariableName, Name);
}

// Offset + Size within Limit, without wrapping.
bool RangeWithin(const SettingProviderRow& Row, UINT64 Limit) {
  return Row.Offset <= Limit && Row.Size <= Limit - Row.Offset;
}

}  // namespace

const SettingProviderRow SettingRows[SETTING_ROW_COUNT] = {
    {0x800000000000700BULL, S, kSetup, 0xCBD, 1},
    {0x800000000000700CULL, S, kSetup, 0xCBE, 1},
    {0x800000000000700DULL, S, u"Mt86Report1", 0, 0xB4},
    {0x800000000000700EULL, S, u"Mt86Report2", 0, 0xB4},
    {0x800000000000700FULL, S, u"Mt86Report3", 0, 0xB4},
    {0x8000000000007010ULL, kTavoAiGuid, u"TAVOAI", 0, 0x8D},
    {0x8000000000007015ULL, kOcmrGuid, kOcmr, 0x21C, 1},
    {0x8000000000007016ULL, kOcmrGuid, kOcmr, 0x21B, 1},
    {0x8000000000007001ULL, A, kSaSetup, 0xFA, 1},
    {0x8000000000007002ULL, A, kSaSetup, 0x3E9, 1},
    {0x8000000000007003ULL, A, kSaSetup, 0xFB, 0x1F},
    {0x8000000000007004ULL, A, kSaSetup, 0x11A, 0x1F},
    {0x8000000000007005ULL, A, kSaSetup, 0x139, 0x1F},
    {0x8000000100007006ULL, S, kSetup, 0xCB2, 1},
    {0x8000000100007007ULL, S, kSetup, 0xC82, 1},
    {0x8000000000007011ULL, S, kSetup, 0xCCF, 1},
    {0x8000000000007012ULL, S, kSetup, 0xCD0, 1},
    {0x8000000000007013ULL, S, kSetup, 0xCD1, 1},
    {0x8000000000007014ULL, S, kSetup, 0xCD2, 1},
    {0x8000000000007019ULL, S, kSetup, 0xCD3, 1},
    {0x8000000000007018ULL, S, kSetup, 0xAFC, 1},
};

EFI_STATUS SettingProviderGetHook(PlatformState& D, CHAR16* Name, EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize,
                                  VOID* Data) {
  if (!Name || !Guid || !DataSize) return EFI_UNSUPPORTED;
  SettingProvider* Provider = FindProvider(D);
  if (!Provider || !Provider->GetSettingValue) return EFI_UNSUPPORTED;
  bool Read = false;
  bool Applied = false;
  UINTN Size = 0;
  for (UINTN I = 0; I < SETTING_ROW_COUNT && SettingRows[I].VariableName; ++I) {
    if (!RowMatches(SettingRows[I], Name, Guid)) continue;
    if (!Read) {
      // A failed read leaves the caller's size as given: the core repeats the
      // read and must see the caller's own buffer size, not the one needed.
      Size = *DataSize;
      if (ReadVariable(D, Name, Guid, Attributes, &Size, Data) != EFI_SUCCESS) return EFI_UNSUPPORTED;
      *DataSize = Size;
      Read = true;
    }
    // The provider gets its own copy of the row; the table stays constant.
    SettingProviderRow Row = SettingRows[I];
    VOID* Value = nullptr;
    UINTN ValueSize = 0;
    if (EFI_ERROR(Provider->GetSettingValue(&Row, &Value, &ValueSize))) continue;
    if (!Value || ValueSize != SettingRows[I].Size || !RangeWithin(SettingRows[I], Size)) continue;
    smmenv::CopyMem(static_cast<UINT8*>(Data) + SettingRows[I].Offset, Value, ValueSize);
    Applied = true;
  }
  return Applied ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS SettingProviderPostWriteHook(PlatformState& D, CHAR16* Name, EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize,
                                        VOID* Data, EFI_STATUS Status) {
  if (EFI_ERROR(Status) || !Name || !Guid || !Data) return EFI_SUCCESS;
  // An appended value does not start at the variable's offset 0.
  if (Attributes & EFI_VARIABLE_APPEND_WRITE) return EFI_SUCCESS;
  SettingProvider* Provider = FindProvider(D);
  if (!Provider || !Provider->SetSettingValue) return EFI_SUCCESS;
  for (UINTN I = 0; I < SETTING_ROW_COUNT && SettingRows[I].VariableName; ++I) {
    if (!RowMatches(SettingRows[I], Name, Guid) || !RangeWithin(SettingRows[I], DataSize)) continue;
    SettingProviderRow Row = SettingRows[I];
    EFI_STATUS Set = Provider->SetSettingValue(&Row, static_cast<UINT8*>(Data) + Row.Offset, static_cast<UINTN>(Row.Size));
    if (Set == EFI_WRITE_PROTECTED && Provider->GetSettingValue) {
      // The provider refused; asking it again lets it settle its own value.
      VOID* Value = nullptr;
      UINTN ValueSize = 0;
      Row = SettingRows[I];
      Provider->GetSettingValue(&Row, &Value, &ValueSize);
    }
  }
  return EFI_SUCCESS;
}

}  // namespace vs
