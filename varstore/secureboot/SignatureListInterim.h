// Interim signature-list validation and duplicate removal (replaced by the
// signature-list module with the X.509 reader).
#pragma once

#include "smmenv/SmmEnv.h"

namespace vs {

EFI_STATUS ValidateSignatureLists(smmenv::SmmEnv& Env, const VOID* Buffer, UINTN Size, UINTN* Count);
EFI_STATUS RemoveDuplicateSignatures(VOID* Payload, UINTN* PayloadSize, const VOID* Stored, UINTN StoredSize);

}  // namespace vs
