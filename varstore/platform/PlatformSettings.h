// Build settings of the board this driver is built for. Each may be replaced
// by a definition on the compiler command line (-DVS_...=...); the values
// below are the defaults. Nothing in the logic spells these values itself.
#pragma once

#include "uefi/UefiBase.h"

// 16-bit constant the setup browser mixes into the stored password form; it
// must equal the browser's own, or no stored password ever matches.
#ifndef VS_PASSWORD_SCRAMBLE_KEY
#define VS_PASSWORD_SCRAMBLE_KEY 0x5A3C
#endif

// Six bytes that unlock the variable lock mailbox while no setup password is
// installed (the bytes of a CHAR16 string without terminator).
#ifndef VS_NO_PASSWORD_UNLOCK_VALUE
#define VS_NO_PASSWORD_UNLOCK_VALUE 0x55, 0x00, 0x4E, 0x00, 0x4C, 0x00
#endif

// Byte offset of the lock switch in "Setup": this product's setup layout
// names the one-byte "NvLockSetupControl" field there.
#ifndef VS_LOCK_SWITCH_OFFSET
#define VS_LOCK_SWITCH_OFFSET 3184
#endif

// Size of this product's "Setup" variable, the buffer the switch is read with.
#ifndef VS_SETUP_VARIABLE_SIZE
#define VS_SETUP_VARIABLE_SIZE 3363
#endif

namespace vs {

constexpr UINT16 PASSWORD_SCRAMBLE_KEY = VS_PASSWORD_SCRAMBLE_KEY;
constexpr UINT8 NO_PASSWORD_UNLOCK_VALUE[6] = {VS_NO_PASSWORD_UNLOCK_VALUE};
constexpr UINTN LOCK_SWITCH_OFFSET = VS_LOCK_SWITCH_OFFSET;
constexpr UINTN SETUP_VARIABLE_SIZE = VS_SETUP_VARIABLE_SIZE;

static_assert(sizeof(NO_PASSWORD_UNLOCK_VALUE) == 6);
static_assert(LOCK_SWITCH_OFFSET < SETUP_VARIABLE_SIZE, "the lock switch must lie inside the Setup buffer");

}  // namespace vs
