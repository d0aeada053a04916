// The hook chains, fixed at build time. Members are added to these tables in
// their chain order; each table ends with a null entry.
#include "varstore/services/HookChains.h"

#include "varstore/defaults/FilteredRebuild.h"
#include "varstore/entry/SecureBootWiring.h"

namespace vs {

constexpr GetVariableHook GetVariableHooks[] = {
    SecureBootEnableReadMember,
    nullptr,
};

constexpr SetVariableHook SetVariableHooks[] = {
    SecureBootEnableWriteMember,
    SecureBootSetupGuardMember,
    KeyVariableMember,
    ReadOnlyModeGuardMember,
    nullptr,
};

constexpr PostSetVariableHook PostSetVariableHooks[] = {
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
