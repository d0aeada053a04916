// The hook chains, fixed at build time. Members are added to these tables in
// their chain order; each table ends with a null entry.
#include "varstore/services/HookChains.h"

namespace vs {

constexpr GetVariableHook GetVariableHooks[] = {
    nullptr,
};

constexpr SetVariableHook SetVariableHooks[] = {
    nullptr,
};

constexpr PostSetVariableHook PostSetVariableHooks[] = {
    nullptr,
};

}  // namespace vs
