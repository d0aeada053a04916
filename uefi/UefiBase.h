// Base UEFI types, written from UEFI section 2.3 and appendix D.
// Freestanding: only the compiler's own <stddef.h> and <stdint.h>, so every
// target (ELF host, PE32+ firmware) builds from the same headers.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Defines the integer, handle and status types, the calling convention and the small structures
// that the other UEFI and PI headers build on. Status values carry their error flag in bit 63,
// which EncodeError sets and EFI_ERROR tests. Structures shared with firmware are followed by size
// or offset checks, so a layout change stops the build instead of shifting what the other side
// reads. The pointer size is checked first because UINTN is fixed at 64 bits.
static_assert(sizeof(void*) == 8, "the drivers are built for x86-64 only");

// Every platform-facing function pointer uses the Microsoft x64 convention, in
// both builds, so the same object code can meet real firmware.
#if defined(__x86_64__)
#define EFIAPI __attribute__((ms_abi))
#else
#error "x86-64 only"
#endif

using UINT8 = uint8_t;
using UINT16 = uint16_t;
using UINT32 = uint32_t;
using UINT64 = uint64_t;
using INT8 = int8_t;
using INT16 = int16_t;
using INT32 = int32_t;
using INT64 = int64_t;
using UINTN = uint64_t;
using INTN = int64_t;
using BOOLEAN = uint8_t;
using CHAR8 = char;
using CHAR16 = char16_t;
using VOID = void;
using EFI_STATUS = UINTN;
using EFI_HANDLE = void*;
using EFI_EVENT = void*;
using EFI_TPL = UINTN;
using EFI_PHYSICAL_ADDRESS = UINT64;
using EFI_VIRTUAL_ADDRESS = UINT64;

// BOOLEAN is a plain byte, so firmware may hand back a non-zero value other than 1. Test for
// non-zero instead of comparing with TRUE.
constexpr BOOLEAN TRUE = 1;
constexpr BOOLEAN FALSE = 0;

constexpr EFI_STATUS EFI_ERROR_BIT = 0x8000000000000000ULL;
// EncodeError(14) gives 0x800000000000000E, the value of EFI_NOT_FOUND.
constexpr EFI_STATUS EncodeError(UINTN Code) { return EFI_ERROR_BIT | Code; }
// Warning codes are non-zero with bit 63 clear and so do not count as errors here. Code that needs
// plain success compares with EFI_SUCCESS.
constexpr bool EFI_ERROR(EFI_STATUS Status) { return (Status & EFI_ERROR_BIT) != 0; }

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = EncodeError(1);
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EncodeError(2);
constexpr EFI_STATUS EFI_UNSUPPORTED = EncodeError(3);
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EncodeError(4);
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EncodeError(5);
constexpr EFI_STATUS EFI_NOT_READY = EncodeError(6);
constexpr EFI_STATUS EFI_DEVICE_ERROR = EncodeError(7);
constexpr EFI_STATUS EFI_WRITE_PROTECTED = EncodeError(8);
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EncodeError(9);
constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EncodeError(10);
constexpr EFI_STATUS EFI_VOLUME_FULL = EncodeError(11);
constexpr EFI_STATUS EFI_NO_MEDIA = EncodeError(12);
constexpr EFI_STATUS EFI_MEDIA_CHANGED = EncodeError(13);
constexpr EFI_STATUS EFI_NOT_FOUND = EncodeError(14);
constexpr EFI_STATUS EFI_ACCESS_DENIED = EncodeError(15);
constexpr EFI_STATUS EFI_NO_RESPONSE = EncodeError(16);
constexpr EFI_STATUS EFI_NO_MAPPING = EncodeError(17);
constexpr EFI_STATUS EFI_TIMEOUT = EncodeError(18);
constexpr EFI_STATUS EFI_NOT_STARTED = EncodeError(19);
constexpr EFI_STATUS EFI_ALREADY_STARTED = EncodeError(20);
constexpr EFI_STATUS EFI_ABORTED = EncodeError(21);
constexpr EFI_STATUS EFI_ICMP_ERROR = EncodeError(22);
constexpr EFI_STATUS EFI_TFTP_ERROR = EncodeError(23);
constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EncodeError(24);
constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = EncodeError(25);
constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EncodeError(26);
constexpr EFI_STATUS EFI_CRC_ERROR = EncodeError(27);
constexpr EFI_STATUS EFI_END_OF_MEDIA = EncodeError(28);
// The codes jump from 28 to 31, so a new entry needs its own number and not the next in line.
constexpr EFI_STATUS EFI_END_OF_FILE = EncodeError(31);
constexpr EFI_STATUS EFI_INVALID_LANGUAGE = EncodeError(32);
constexpr EFI_STATUS EFI_COMPROMISED_DATA = EncodeError(33);

// The first three fields are little-endian in memory, so the bytes do not follow the printed form:
// 8BE4DF61 is stored as 61 DF E4 8B.
struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);
// With an alignment of 8, a GUID followed by a UINT32 would grow from 20 to 24 bytes and break
// EFI_FIRMWARE_VOLUME_EXT_HEADER.
static_assert(alignof(EFI_GUID) == 4);

struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  // The fields before it end at 7; this byte brings Nanosecond to offset 8.
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);
static_assert(offsetof(EFI_TIME, Nanosecond) == 8);
static_assert(offsetof(EFI_TIME, TimeZone) == 12);

struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  // Computed over HeaderSize bytes with this field taken as zero, so a change to a table in place
  // needs a new value.
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

// Variable attributes (UEFI 8.2).
constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x01;
constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x02;
// Valid only together with boot-service access. A non-volatile variable visible in both phases has
// 0x01 | 0x02 | 0x04 = 0x07.
constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x04;
constexpr UINT32 EFI_VARIABLE_HARDWARE_ERROR_RECORD = 0x08;
constexpr UINT32 EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS = 0x10;
constexpr UINT32 EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS = 0x20;
// Tells a write to extend the existing data; it belongs to the request and is not a stored
// property of the variable.
constexpr UINT32 EFI_VARIABLE_APPEND_WRITE = 0x40;

// Memory types used by the drivers (UEFI 7.2).
enum EFI_MEMORY_TYPE : UINT32 {
  // The values come from the order of the names: EfiRuntimeServicesData is 6. Inserting a name
  // would change which memory type the firmware is asked for.
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  EfiMaxMemoryType
};

// Decides how an allocation reads its Memory argument: ignored on input, an upper limit, or the
// exact address wanted.
enum EFI_ALLOCATE_TYPE : UINT32 { AllocateAnyPages, AllocateMaxAddress, AllocateAddress, MaxAllocateType };

enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE };

enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles, ByRegisterNotify, ByProtocol };

constexpr UINTN EFI_PAGE_SIZE = 4096;
// Rounds up: 0 gives 0, 1 and 4096 give 1, 4097 gives 2. Size must be at most 2^64 - 4096 for the
// addition not to wrap.
constexpr UINTN EfiSizeToPages(UINTN Size) { return (Size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE; }

// GUID helpers: GUIDs in stored formats are compared bytewise.
inline bool GuidEqual(const EFI_GUID& A, const EFI_GUID& B) {
  // Byte pointers may alias an object of another type, and the struct has no padding, so the 16
  // bytes compared are its whole value.
  const UINT8* Pa = reinterpret_cast<const UINT8*>(&A);
  const UINT8* Pb = reinterpret_cast<const UINT8*>(&B);
  for (int I = 0; I < 16; ++I) {
    if (Pa[I] != Pb[I]) return false;
  }
  return true;
}
