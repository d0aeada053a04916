// The hook chains, fixed at build time. Members are added to these tables in
// their chain order; each table ends with a null entry.
#include "varstore/services/HookChains.h"

#include "varstore/defaults/FilteredRebuild.h"
#include "varstore/entry/SecureBootWiring.h"
#include "varstore/entry/VarDriver.h"
#include "varstore/platform/PasswordLock.h"
#include "varstore/platform/PlatformHooks.h"
#include "varstore/platform/SettingProvider.h"

namespace vs {

namespace {

// Every ServicesState of this driver is the base of a VarDriver: the members
// below hand the board's rules their own layer's state.
PlatformState& Platform(ServicesState& S) { return static_cast<VarDriver&>(S); }

EFI_STATUS SettingProviderGetMember(ServicesState& S, CHAR16* Name, EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize,
                                    VOID* Data) {
  return SettingProviderGetHook(Platform(S), Name, Guid, Attributes, DataSize, Data);
}
EFI_STATUS BoardItemMember(ServicesState& S, CHAR16* Name, EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize, VOID* Data) {
  return BoardItemSubstitution(Platform(S), Name, Guid, Attributes, DataSize, Data);
}
EFI_STATUS SavedSetupMember(ServicesState& S, CHAR16* Name, EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize, VOID* Data) {
  return SavedSetupSubstitution(Platform(S), Name, Guid, Attributes, DataSize, Data);
}
EFI_STATUS PasswordLockMember(ServicesState& S, CHAR16* Name, EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize, VOID* Data) {
  return PasswordLockHook(Platform(S), Name, Guid, Attributes, DataSize, Data);
}
EFI_STATUS BootFlowMember(ServicesState& S, CHAR16* Name, EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize, VOID* Data) {
  return BootFlowFilter(Platform(S), Name, Guid, Attributes, DataSize, Data);
}
EFI_STATUS SettingProviderPostWriteMember(ServicesState& S, CHAR16* Name, EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize,
                                          VOID* Data, EFI_STATUS Status) {
  return SettingProviderPostWriteHook(Platform(S), Name, Guid, Attributes, DataSize, Data, Status);
}
void SuperIoPreWriteStep(ServicesState& S) { SuperIoPreWrite(Platform(S)); }
void SuperIoPostWriteStep(ServicesState& S) { SuperIoPostWrite(Platform(S)); }

}  // namespace

// The "SecureBootEnable" read hook first, then the setting provider and the
// board's substitutions.
constexpr GetVariableHook GetVariableHooks[] = {
    SecureBootEnableReadMember,
    SettingProviderGetMember,
    BoardItemMember,
    SavedSetupMember,
    nullptr,
};

// The "SecureBootEnable" write hook before the password hook; the
// "SecureBootSetup" guard, key-variable hook and read-only guard after it;
// the BootFlow filter last.
constexpr SetVariableHook SetVariableHooks[] = {
    SecureBootEnableWriteMember,
    PasswordLockMember,
    SecureBootSetupGuardMember,
    KeyVariableMember,
    ReadOnlyModeGuardMember,
    BootFlowMember,
    nullptr,
};

constexpr PostSetVariableHook PostSetVariableHooks[] = {
    SettingProviderPostWriteMember,
    nullptr,
};

// The board's Super I/O sequences around every hooked write.
constexpr PlatformBracketStep PlatformBracketOpen[] = {
    SuperIoPreWriteStep,
    nullptr,
};

constexpr PlatformBracketStep PlatformBracketClose[] = {
    SuperIoPostWriteStep,
    nullptr,
};

// What a rebuild keeps: the preserved variables (reset to defaults, store
// image update, relocation), and the essential ones (a reclaim's second
// attempt).
constexpr VarClassPredicate PreservedClasses[] = {
    IsPreservedVariable,
    nullptr,
};

constexpr VarClassPredicate EssentialClasses[] = {
    IsProtectedVariable,
    IsVendorVariable,
    IsDefaultsVariable,
    nullptr,
};

// After the copy of a rebuild: a reset to defaults, and a reclaim.
constexpr PostCopyHook ResetPostCopyHooks[] = {
    BootOptionCarryOver,
    nullptr,
};

constexpr PostCopyHook ReclaimPostCopyHooks[] = {
    nullptr,
};

}  // namespace vs
