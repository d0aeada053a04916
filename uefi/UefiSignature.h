// Signature databases (UEFI 32.4.1): EFI_SIGNATURE_LIST, EFI_SIGNATURE_DATA
// and the signature type GUIDs.
#pragma once

#include "uefi/UefiBase.h"

// Fixed part of every list; SignatureHeaderSize bytes and then the
// signatures follow it. Stored lists are packed: read through byte copies.
struct EFI_SIGNATURE_LIST {
  EFI_GUID SignatureType;
  UINT32 SignatureListSize;
  UINT32 SignatureHeaderSize;
  UINT32 SignatureSize;
};
static_assert(sizeof(EFI_SIGNATURE_LIST) == 28);
static_assert(offsetof(EFI_SIGNATURE_LIST, SignatureListSize) == 16);
static_assert(offsetof(EFI_SIGNATURE_LIST, SignatureHeaderSize) == 20);
static_assert(offsetof(EFI_SIGNATURE_LIST, SignatureSize) == 24);

// One signature: the owner GUID, then SignatureSize - 16 bytes of data.
constexpr UINT32 EFI_SIGNATURE_OWNER_SIZE = 16;

// {C1C41626-504C-4092-ACA9-41F936934328}
constexpr EFI_GUID gEfiCertSha256Guid = {0xC1C41626, 0x504C, 0x4092, {0xAC, 0xA9, 0x41, 0xF9, 0x36, 0x93, 0x43, 0x28}};
// {3C5766E8-269C-4E34-AA14-ED776E85B3B6}
constexpr EFI_GUID gEfiCertRsa2048Guid = {0x3C5766E8, 0x269C, 0x4E34, {0xAA, 0x14, 0xED, 0x77, 0x6E, 0x85, 0xB3, 0xB6}};
// {E2B36190-879B-4A3D-AD8D-F2E7BBA32784}
constexpr EFI_GUID gEfiCertRsa2048Sha256Guid = {0xE2B36190, 0x879B, 0x4A3D, {0xAD, 0x8D, 0xF2, 0xE7, 0xBB, 0xA3, 0x27, 0x84}};
// {826CA512-CF10-4AC9-B187-BE01496631BD}
constexpr EFI_GUID gEfiCertSha1Guid = {0x826CA512, 0xCF10, 0x4AC9, {0xB1, 0x87, 0xBE, 0x01, 0x49, 0x66, 0x31, 0xBD}};
// {67F8444F-8743-48F1-A328-1EAAB8736080}
constexpr EFI_GUID gEfiCertRsa2048Sha1Guid = {0x67F8444F, 0x8743, 0x48F1, {0xA3, 0x28, 0x1E, 0xAA, 0xB8, 0x73, 0x60, 0x80}};
// {A5C059A1-94E4-4AA7-87B5-AB155C2BF072}
constexpr EFI_GUID gEfiCertX509Guid = {0xA5C059A1, 0x94E4, 0x4AA7, {0x87, 0xB5, 0xAB, 0x15, 0x5C, 0x2B, 0xF0, 0x72}};
// {0B6E5233-A65C-44C9-9407-D9AB83BFC8BD}
constexpr EFI_GUID gEfiCertSha224Guid = {0x0B6E5233, 0xA65C, 0x44C9, {0x94, 0x07, 0xD9, 0xAB, 0x83, 0xBF, 0xC8, 0xBD}};
// {FF3E5307-9FD0-48C9-85F1-8AD56C701E01}
constexpr EFI_GUID gEfiCertSha384Guid = {0xFF3E5307, 0x9FD0, 0x48C9, {0x85, 0xF1, 0x8A, 0xD5, 0x6C, 0x70, 0x1E, 0x01}};
// {093E0FAE-A6C4-4F50-9F1B-D41E2B89C19A}
constexpr EFI_GUID gEfiCertSha512Guid = {0x093E0FAE, 0xA6C4, 0x4F50, {0x9F, 0x1B, 0xD4, 0x1E, 0x2B, 0x89, 0xC1, 0x9A}};
// {3BD2A492-96C0-4079-B420-FCF98EF103ED}
constexpr EFI_GUID gEfiCertX509Sha256Guid = {0x3BD2A492, 0x96C0, 0x4079, {0xB4, 0x20, 0xFC, 0xF9, 0x8E, 0xF1, 0x03, 0xED}};
// {7076876E-80C2-4EE6-AAD2-28B349A6865B}
constexpr EFI_GUID gEfiCertX509Sha384Guid = {0x7076876E, 0x80C2, 0x4EE6, {0xAA, 0xD2, 0x28, 0xB3, 0x49, 0xA6, 0x86, 0x5B}};
// {446DBF63-2502-4CDA-BCFA-2465D2B0FE9D}
constexpr EFI_GUID gEfiCertX509Sha512Guid = {0x446DBF63, 0x2502, 0x4CDA, {0xBC, 0xFA, 0x24, 0x65, 0xD2, 0xB0, 0xFE, 0x9D}};
// {452E8CED-DFFF-4B8C-AE01-5118862E682C}
constexpr EFI_GUID gEfiCertExternalManagementGuid = {0x452E8CED, 0xDFFF, 0x4B8C, {0xAE, 0x01, 0x51, 0x18, 0x86, 0x2E, 0x68, 0x2C}};
