// The platform's SMM crypto service (vs::SmmCryptoService), built on OpenSSL:
// RSA-2048 PKCS#1 v1.5 verification, PKCS#7 SignedData operations and hashing,
// exactly as far as the driver relies on them. Host-only.
//
// PKCS#7 messages are accepted bare (a SignedData, as UEFI authentication
// descriptors carry it) or wrapped in a ContentInfo, with or without signed
// attributes; the content is always detached and stands for the digest the
// caller passes. Chains run from the signer through certificates carried in
// the message up to the trusted certificate; no clock is consulted, since
// firmware has no trusted time.
#pragma once

#include "uefi/UefiBase.h"
#include "varstore/secureboot/CryptoService.h"

namespace emu {

class Platform;

enum class CryptoServiceMode {
  Present,  // installed in the SMM database before the driver starts
  Absent,   // never installed
  Late,     // installed right after the driver entry returns
};

// The protocol instance (shared; results of one call live until the next).
vs::SmmCryptoService* CryptoService();

// Installs the protocol into P's SMM protocol database on a new handle.
EFI_STATUS InstallCryptoService(Platform& P);

}  // namespace emu
