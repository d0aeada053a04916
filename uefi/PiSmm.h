// PI types the drivers use: the SMM system table, SMRAM descriptors, the SMM
// base, access and status-code protocols, HOBs, firmware volume and file
// headers. Laid out as PI volumes 3 and 4 lay them out.
#pragma once

#include "uefi/UefiTables.h"

// ---- SMRAM ----
struct EFI_SMRAM_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_PHYSICAL_ADDRESS CpuStart;
  UINT64 PhysicalSize;
  // A bit mask built from the four constants below, not a single state value.
  UINT64 RegionState;
};
// Four 8-byte members without padding, so a returned map can be walked in steps of 32 bytes.
static_assert(sizeof(EFI_SMRAM_DESCRIPTOR) == 32);

// Test these with a mask, not by equality: a closed, locked and allocated region reads 0x02 | 0x04
// | 0x10 = 0x16.
constexpr UINT64 EFI_SMRAM_OPEN = 0x00000001;
constexpr UINT64 EFI_SMRAM_CLOSED = 0x00000002;
constexpr UINT64 EFI_SMRAM_LOCKED = 0x00000004;
constexpr UINT64 EFI_ALLOCATED = 0x00000010;

// ---- SMM system table (PI vol. 4, EFI_SMM_SYSTEM_TABLE2) ----
struct EFI_SMM_SYSTEM_TABLE2;

using EFI_SMM_HANDLER_ENTRY_POINT2 = EFI_STATUS(EFIAPI*)(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer, UINTN* CommBufferSize);
using EFI_SMM_NOTIFY_FN = EFI_STATUS(EFIAPI*)(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle);

// CPU I/O services of the SMM system table (PI vol. 4, EFI_SMM_CPU_IO2_PROTOCOL).
// Count accesses of Width each, at Address, Address + width, ...; Buffer holds
// Count values of that width.
enum EFI_SMM_IO_WIDTH : INT32 {
  SMM_IO_UINT8 = 0,
  SMM_IO_UINT16 = 1,
  SMM_IO_UINT32 = 2,
  SMM_IO_UINT64 = 3,
};
static_assert(sizeof(EFI_SMM_IO_WIDTH) == 4);

struct EFI_SMM_CPU_IO2_PROTOCOL;
using EFI_SMM_CPU_IO2 = EFI_STATUS(EFIAPI*)(const EFI_SMM_CPU_IO2_PROTOCOL* This, EFI_SMM_IO_WIDTH Width, UINT64 Address, UINTN Count, VOID* Buffer);

struct EFI_SMM_IO_ACCESS2 {
  EFI_SMM_CPU_IO2 Read;
  EFI_SMM_CPU_IO2 Write;
};

struct EFI_SMM_CPU_IO2_PROTOCOL {
  EFI_SMM_IO_ACCESS2 Mem;
  EFI_SMM_IO_ACCESS2 Io;
};
static_assert(offsetof(EFI_SMM_CPU_IO2_PROTOCOL, Io) == 16);
static_assert(sizeof(EFI_SMM_CPU_IO2_PROTOCOL) == 32);

struct EFI_SMM_SYSTEM_TABLE2 {
  EFI_TABLE_HEADER Hdr;
  CHAR16* SmmFirmwareVendor;
  // Four padding bytes follow: 24 + 8 + 4 = 36, and the next pointer is aligned up to 40 = 0x28.
  UINT32 SmmFirmwareRevision;
  EFI_STATUS(EFIAPI* SmmInstallConfigurationTable)(const EFI_SMM_SYSTEM_TABLE2* SystemTable, const EFI_GUID* Guid, VOID* Table, UINTN TableSize);
  // A struct, not a pointer: it starts at 0x30 and its 32 bytes push SmmAllocatePool to 0x50.
  EFI_SMM_CPU_IO2_PROTOCOL SmmIo;
  EFI_STATUS(EFIAPI* SmmAllocatePool)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer);
  EFI_STATUS(EFIAPI* SmmFreePool)(VOID* Buffer);
  EFI_STATUS(EFIAPI* SmmAllocatePages)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages, EFI_PHYSICAL_ADDRESS* Memory);
  EFI_STATUS(EFIAPI* SmmFreePages)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
  VOID* SmmStartupThisAp;
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  // This and CpuSaveState are arrays indexed by processor number, so an index must stay below
  // NumberOfCpus.
  UINTN* CpuSaveStateSize;
  VOID** CpuSaveState;
  // Bounds a search through SmmConfigurationTable, which has no terminating entry.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* SmmConfigurationTable;
  EFI_STATUS(EFIAPI* SmmInstallProtocolInterface)(EFI_HANDLE* Handle, const EFI_GUID* Protocol, EFI_INTERFACE_TYPE InterfaceType, VOID* Interface);
  VOID* SmmUninstallProtocolInterface;
  EFI_STATUS(EFIAPI* SmmHandleProtocol)(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface);
  EFI_STATUS(EFIAPI* SmmRegisterProtocolNotify)(const EFI_GUID* Protocol, EFI_SMM_NOTIFY_FN Function, VOID** Registration);
  // BufferSize counts bytes, not handles: it carries the capacity in and the size needed out. Room
  // for four handles is 32.
  EFI_STATUS(EFIAPI* SmmLocateHandle)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, VOID* SearchKey, UINTN* BufferSize, EFI_HANDLE* Buffer);
  EFI_STATUS(EFIAPI* SmmLocateProtocol)(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface);
  EFI_STATUS(EFIAPI* SmiManage)(const EFI_GUID* HandlerType, const VOID* Context, VOID* CommBuffer, UINTN* CommBufferSize);
  // HandlerType selects which communication GUID reaches the handler. DispatchHandle receives the
  // token that SmiHandlerUnRegister takes, so a driver that may unregister has to keep it.
  EFI_STATUS(EFIAPI* SmiHandlerRegister)(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, const EFI_GUID* HandlerType, EFI_HANDLE* DispatchHandle);
  EFI_STATUS(EFIAPI* SmiHandlerUnRegister)(EFI_HANDLE DispatchHandle);
};
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallConfigurationTable) == 0x28);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmIo) == 0x30);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool) == 0x50);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePages) == 0x60);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, NumberOfTableEntries) == 0x98);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmConfigurationTable) == 0xA0);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallProtocolInterface) == 0xA8);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol) == 0xD0);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmiHandlerRegister) == 0xE0);
static_assert(sizeof(EFI_SMM_SYSTEM_TABLE2) == 0xF0);

// ---- SMM base, access and status-code protocols ----
struct EFI_SMM_BASE2_PROTOCOL {
  // The answer comes back in InSmram, while the return value tells only whether the call worked;
  // check both.
  EFI_STATUS(EFIAPI* InSmm)(const EFI_SMM_BASE2_PROTOCOL* This, BOOLEAN* InSmram);
  EFI_STATUS(EFIAPI* GetSmstLocation)(const EFI_SMM_BASE2_PROTOCOL* This, EFI_SMM_SYSTEM_TABLE2** Smst);
};

struct EFI_SMM_ACCESS2_PROTOCOL {
  VOID* Open;
  VOID* Close;
  VOID* Lock;
  // SmramMapSize is in bytes, so the number of regions is that size divided by 32: a 96-byte map
  // holds three.
  EFI_STATUS(EFIAPI* GetCapabilities)(const EFI_SMM_ACCESS2_PROTOCOL* This, UINTN* SmramMapSize, EFI_SMRAM_DESCRIPTOR* SmramMap);
  BOOLEAN LockState;
  BOOLEAN OpenState;
};
static_assert(offsetof(EFI_SMM_ACCESS2_PROTOCOL, GetCapabilities) == 24);
// The call slot ends at 32 and the two one-byte flags at 34; 8-byte alignment rounds the size up
// to 40.
static_assert(sizeof(EFI_SMM_ACCESS2_PROTOCOL) == 40);

using EFI_STATUS_CODE_TYPE = UINT32;
using EFI_STATUS_CODE_VALUE = UINT32;

struct EFI_SMM_STATUS_CODE_PROTOCOL {
  EFI_STATUS(EFIAPI* ReportStatusCode)(const EFI_SMM_STATUS_CODE_PROTOCOL* This, EFI_STATUS_CODE_TYPE CodeType, EFI_STATUS_CODE_VALUE Value, UINT32 Instance, const EFI_GUID* CallerId, const VOID* Data);
};

constexpr EFI_GUID gEfiSmmBase2ProtocolGuid = {0xF4CCBFB7, 0xF6E0, 0x47FD, {0x9D, 0xD4, 0x10, 0xA8, 0xF1, 0x50, 0xC1, 0x91}};
constexpr EFI_GUID gEfiSmmAccess2ProtocolGuid = {0xC2702B74, 0x800C, 0x4131, {0x87, 0x46, 0x8F, 0xB5, 0xB8, 0x9C, 0xE4, 0xAC}};
constexpr EFI_GUID gEfiSmmStatusCodeProtocolGuid = {0x6AFD2B77, 0x98C1, 0x4ACD, {0xA6, 0xF9, 0x8A, 0x94, 0x39, 0xDE, 0x0F, 0xB1}};
// Names a configuration table, not a protocol: compare it with the VendorGuid of the
// SmmConfigurationTable entries instead of passing it to SmmLocateProtocol.
constexpr EFI_GUID gEfiSmmRuntimeServicesTableGuid = {0x395C33FE, 0x287F, 0x413E, {0xA0, 0x55, 0x80, 0x88, 0xC0, 0xE1, 0xD4, 0x3E}};

// ---- HOBs (PI vol. 3) ----
struct EFI_HOB_GENERIC_HEADER {
  UINT16 HobType;
  // Covers the whole HOB, this header included, so adding it to the address of one header gives
  // the next. A walk must refuse a value below 8, since zero would keep it on the same HOB for
  // ever.
  UINT16 HobLength;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8);

// The payload starts right after this struct, so it has HobLength - 24 bytes, padding included: a
// HobLength of 40 leaves 16.
struct EFI_HOB_GUID_TYPE {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
};
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24);

// Hand-off HOB (PHIT): the first HOB of a list.
struct EFI_HOB_HANDOFF_INFO_TABLE {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  UINT32 BootMode;
  EFI_PHYSICAL_ADDRESS EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiEndOfHobList;
};
// Header 8, two 32-bit fields 8, and four addresses 32 add up to 48.
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList) == 48);
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56);

constexpr UINT16 EFI_HOB_TYPE_HANDOFF = 0x0001;
constexpr UINT32 EFI_HOB_HANDOFF_TABLE_VERSION = 0x0009;
constexpr UINT16 EFI_HOB_TYPE_GUID_EXTENSION = 0x0004;
// Stops a walk over the list; a loop must test for this type before it steps on by HobLength.
constexpr UINT16 EFI_HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;

// ---- Firmware volume and file headers (PI vol. 3) ----
struct EFI_FV_BLOCK_MAP_ENTRY {
  UINT32 NumBlocks;
  UINT32 Length;
};

struct EFI_FIRMWARE_VOLUME_HEADER {
  UINT8 ZeroVector[16];
  EFI_GUID FileSystemGuid;
  // Length of the whole volume in bytes, headers included.
  UINT64 FvLength;
  UINT32 Signature;
  UINT32 Attributes;
  // Length of this header with its complete block map, which sizeof does not give because BlockMap
  // is declared with one entry.
  UINT16 HeaderLength;
  // Chosen so that the 16-bit words of the header sum to zero; changing another header field means
  // computing it again.
  UINT16 Checksum;
  // Byte offset of the extended header from the start of the volume; 0 means there is none.
  UINT16 ExtHeaderOffset;
  UINT8 Reserved[1];
  UINT8 Revision;
  // First entry of a list that runs on until one with NumBlocks and Length both zero. The blocks
  // described before it add up to NumBlocks * Length each.
  EFI_FV_BLOCK_MAP_ENTRY BlockMap[1];
};
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength) == 0x20);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature) == 0x28);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) == 0x30);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset) == 0x34);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) == 0x38);

struct EFI_FIRMWARE_VOLUME_EXT_HEADER {
  EFI_GUID FvName;
  UINT32 ExtHeaderSize;
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) == 20);

constexpr UINT32 EFI_FVH_SIGNATURE = 0x4856465F;  // "_FVH"
constexpr UINT8 EFI_FVH_REVISION = 0x02;

struct EFI_FFS_FILE_HEADER {
  EFI_GUID Name;
  UINT16 IntegrityCheck;
  UINT8 Type;
  UINT8 Attributes;
  // A 24-bit little-endian size that includes this 24-byte header. Bytes 20 01 00 (hex) give 0x120
  // = 288, which leaves 264 bytes of content.
  UINT8 Size[3];
  UINT8 State;
};
static_assert(sizeof(EFI_FFS_FILE_HEADER) == 24);
static_assert(offsetof(EFI_FFS_FILE_HEADER, State) == 23);

// FFS file state bits, stored complemented under erase polarity 1.
constexpr UINT8 EFI_FILE_HEADER_CONSTRUCTION = 0x01;
// Bits are added as a file moves through its life, so the highest one set gives its state. A
// complete file has 0x01 | 0x02 | 0x04 = 0x07, stored as 0xF8 under erase polarity 1.
constexpr UINT8 EFI_FILE_HEADER_VALID = 0x02;
constexpr UINT8 EFI_FILE_DATA_VALID = 0x04;
constexpr UINT8 EFI_FILE_MARKED_FOR_UPDATE = 0x08;
constexpr UINT8 EFI_FILE_DELETED = 0x10;
constexpr UINT8 EFI_FILE_HEADER_INVALID = 0x20;

// {8C8CE578-8A3D-4F1C-9935-896185C32DD3}
constexpr EFI_GUID gEfiFirmwareFileSystem2Guid = {0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};

// ---- Communication-buffer check (platform SMM protocol) ----
// Only the first function is used: EFI_SUCCESS when the caller may use
// [Buffer, Buffer + Size) as a communication buffer, an error otherwise.
struct CommBufferCheckProtocol {
  // HandleVarComm calls this before it first reads a request, and drops the request when the
  // pointer is null or the call returns an error.
  EFI_STATUS(EFIAPI* CheckBuffer)(const VOID* Buffer, UINTN Size);
};
// {DA473D7F-4B31-4D63-92B7-3D905EF84B84}
constexpr EFI_GUID gCommBufferCheckProtocolGuid = {0xDA473D7F, 0x4B31, 0x4D63, {0x92, 0xB7, 0x3D, 0x90, 0x5E, 0xF8, 0x4B, 0x84}};
