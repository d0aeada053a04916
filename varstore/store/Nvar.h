// NVAR record and area format. Offsets and values here are the stored format
// shared with flash images and with the boot-time side; never change them.
#pragma once

#include "smmenv/BaseLib.h"

namespace vs {

constexpr UINT32 NVAR_SIGNATURE = 0x5241564E;  // "NVAR"
constexpr UINT32 NVAR_UNWRITTEN_SIGNATURE = 0xFFFFFFFF;
constexpr UINT32 NVAR_NO_NEXT = 0xFFFFFF;
constexpr UINT16 NVAR_MIN_SIZE = 11;
constexpr UINT16 NVAR_MAX_SIZE = 0xFFFE;
constexpr UINT32 NVAR_MAX_LINK = 0xFFFFFF;
constexpr UINTN NVAR_HEADER_SIZE = 10;
constexpr UINTN NVAR_GUID_SLOT = 16;
constexpr UINTN NVAR_MAX_GUIDS = 256;

// Offsets inside a record.
constexpr UINTN NVAR_OFF_SIGNATURE = 0;
constexpr UINTN NVAR_OFF_SIZE = 4;
constexpr UINTN NVAR_OFF_NEXT = 6;
constexpr UINTN NVAR_OFF_FLAGS = 9;
constexpr UINTN NVAR_OFF_GUID = 10;
constexpr UINTN NVAR_OFF_NAME_INLINE = 26;
constexpr UINTN NVAR_OFF_NAME_INDEX = 11;
constexpr UINTN NVAR_OFF_DATA_ONLY = 10;

// The 10-byte record header, for layout checks and for assembling images.
// Readers use the byte accessors below: records are not aligned.
struct __attribute__((packed)) NvarRecordHeader {
  UINT32 Signature;
  UINT16 Size;
  UINT8 Next[3];
  UINT8 Flags;
};
static_assert(sizeof(NvarRecordHeader) == 10);
static_assert(__builtin_offsetof(NvarRecordHeader, Size) == 4);
static_assert(__builtin_offsetof(NvarRecordHeader, Next) == 6);
static_assert(__builtin_offsetof(NvarRecordHeader, Flags) == 9);

constexpr UINT8 REC_RUNTIME = 0x01;
constexpr UINT8 REC_ASCII_NAME = 0x02;
constexpr UINT8 REC_GUID_INLINE = 0x04;
constexpr UINT8 REC_DATA_ONLY = 0x08;
constexpr UINT8 REC_EXTENDED = 0x10;
constexpr UINT8 REC_HW_ERROR = 0x20;
constexpr UINT8 REC_AUTHENTICATED = 0x40;
constexpr UINT8 REC_VALID = 0x80;

constexpr UINT8 EXT_CHECKSUM = 0x01;
constexpr UINT8 EXT_COUNT_AUTH = 0x10;
constexpr UINT8 EXT_TIME_AUTH = 0x20;
constexpr UINT16 EXT_SIZE_FULL_AUTH = 43;  // ExtAttributes, AuthStamp, KeyDigest, ExtSize
constexpr UINT16 EXT_SIZE_UPDATE_AUTH = 11;  // ExtAttributes, AuthStamp, ExtSize
constexpr UINTN AUTH_STAMP_SIZE = 8;
constexpr UINTN KEY_DIGEST_SIZE = 32;

inline UINT32 RecSignature(const UINT8* R) { return smmenv::ReadU32(R + NVAR_OFF_SIGNATURE); }
inline UINT16 RecSize(const UINT8* R) { return smmenv::ReadU16(R + NVAR_OFF_SIZE); }
inline UINT32 RecNext(const UINT8* R) { return smmenv::ReadU24(R + NVAR_OFF_NEXT); }
inline UINT8 RecFlags(const UINT8* R) { return R[NVAR_OFF_FLAGS]; }

}  // namespace vs
