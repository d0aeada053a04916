// Board rules. Each hook reads what it needs with ReadVariable (no hooks) and
// steps aside with EFI_UNSUPPORTED when a read fails or the stored variable
// does not hold every byte it would answer with.
#include "varstore/platform/PlatformHooks.h"

#include "smmenv/BaseLib.h"
#include "smmenv/SmmEnv.h"
#include "varstore/platform/PlatformState.h"
#include "varstore/platform/PasswordLock.h"
#include "varstore/services/Variables.h"

namespace vs {

namespace {

constexpr UINTN SAVED_SETUP_FLAG_SIZE = 2;
constexpr UINTN SAVED_SETUP_READ_SIZE = 163;
constexpr UINTN SAVED_SETUP_COPY_OFFSET = 1;  // the saved copy follows one leading byte
constexpr UINTN BOARD_FLAG_TABLE_SIZE = 33;
constexpr UINTN BOARD_FLAG_ENABLE = 1;
constexpr UINTN BOARD_ITEM_OFFSET = 2;
constexpr UINTN BOARD_ITEM_SIZE = 31;

bool Is(const CHAR16* Name, const EFI_GUID* Guid, const CHAR16* Want, const EFI_GUID& WantGuid) {
  return Name && Guid && GuidEqual(*Guid, WantGuid) && smmenv::StrEqual(Name, Want);
}

// ReadVariable of a fixed name into Buf (zero-filled first).
EFI_STATUS Read(PlatformState& D, const CHAR16* ConstName, const EFI_GUID& ConstGuid, UINT32* Attributes, UINTN* Size, UINT8* Buf) {
  smmenv::ZeroMem(Buf, *Size);
  CHAR16 Name[32];
  const UINTN NameSize = smmenv::StrSize(ConstName);
  if (NameSize > sizeof(Name)) return EFI_INVALID_PARAMETER;
  smmenv::CopyMem(Name, ConstName, NameSize);
  EFI_GUID Guid = ConstGuid;
  return ReadVariable(D, Name, &Guid, Attributes, Size, Buf);
}

// ---- Super I/O ----
constexpr UINT16 SIO_INDEX = 0x2E;
constexpr UINT16 SIO_DATA = 0x2F;
constexpr UINT16 SIO_DELAY_PORT = 0xED;
constexpr UINT8 SIO_LDN_SELECT = 0x07;
constexpr UINT8 SIO_ENTER_KEY = 0x87;
constexpr UINT8 SIO_EXIT_KEY = 0xAA;
constexpr UINT8 SIO_FLOATING = 0xFF;
constexpr UINT8 SIO_PROBE_DEVICE = 0x0B;

struct SuperIo {
  const smmenv::SmmEnv& Env;
  void Out(UINT16 Port, UINT8 V) { smmenv::IoWrite8(Env, Port, V); }
  UINT8 In(UINT16 Port) {
    UINT8 V = SIO_FLOATING;
    smmenv::IoRead8(Env, Port, &V);
    return V;
  }
  void Select(UINT8 Device, UINT8 Register) {
    Out(SIO_INDEX, SIO_LDN_SELECT);
    Out(SIO_DATA, Device);
    Out(SIO_INDEX, Register);
  }
  UINT8 ReadReg(UINT8 Device, UINT8 Register) {
    Select(Device, Register);
    return In(SIO_DATA);
  }
  void WriteReg(UINT8 Device, UINT8 Register, UINT8 V) {
    Select(Device, Register);
    Out(SIO_DATA, V);
  }
  void Modify(UINT8 Device, UINT8 Register, UINT8 Clear, UINT8 Set) {
    const UINT8 V = ReadReg(Device, Register);
    WriteReg(Device, Register, static_cast<UINT8>((V & ~Clear) | Set));
  }
  // Reads the device-select register: 0xFF while the configuration mode is closed.
  UINT8 Probe() {
    Out(SIO_INDEX, SIO_LDN_SELECT);
    Out(SIO_DATA, SIO_PROBE_DEVICE);
    Out(SIO_INDEX, SIO_LDN_SELECT);
    return In(SIO_DATA);
  }
  void Enter() {
    Out(SIO_INDEX, SIO_ENTER_KEY);
    Out(SIO_INDEX, SIO_ENTER_KEY);
  }
  // Closes the configuration mode only when it was closed before.
  void Leave(UINT8 Probed) {
    if (Probed == SIO_FLOATING) Out(SIO_INDEX, SIO_EXIT_KEY);
  }
};

}  // namespace

EFI_STATUS SavedSetupSubstitution(PlatformState& D, CHAR16* Name, EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize,
                                  VOID* Data) {
  if (!Data || !DataSize || !Is(Name, Guid, u"ZULVEMSetup", gPasswordStoreGuid)) return EFI_UNSUPPORTED;
  UINT8 Flag[SAVED_SETUP_FLAG_SIZE];
  UINTN FlagSize = sizeof(Flag);
  if (Read(D, u"TAVOPSWFlagTable", gSavedSetupFlagGuid, nullptr, &FlagSize, Flag) != EFI_SUCCESS || FlagSize < 1 ||
      Flag[0] == 0)
    return EFI_UNSUPPORTED;
  UINT8 Saved[SAVED_SETUP_READ_SIZE];
  UINTN SavedSize = sizeof(Saved);
  EFI_STATUS Status = Read(D, u"SaveZULVEMSetup", gSavedSetupGuid, nullptr, &SavedSize, Saved);
  if (EFI_ERROR(Status) || SavedSize < SAVED_SETUP_COPY_OFFSET + PASSWORD_STORE_SIZE) {
    smmenv::SecureZeroMem(Saved, sizeof(Saved));
    return EFI_UNSUPPORTED;
  }
  if (*DataSize < PASSWORD_STORE_SIZE) {
    *DataSize = PASSWORD_STORE_SIZE;
    Status = EFI_BUFFER_TOO_SMALL;
  } else {
    *DataSize = PASSWORD_STORE_SIZE;
    if (Attributes) *Attributes = SAVED_SETUP_ATTRIBUTES;
    smmenv::CopyMem(Data, Saved + SAVED_SETUP_COPY_OFFSET, PASSWORD_STORE_SIZE);
  }
  smmenv::SecureZeroMem(Saved, sizeof(Saved));
  return Status;
}

EFI_STATUS BoardItemSubstitution(PlatformState& D, CHAR16* Name, EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize,
                                 VOID* Data) {
  if (!Data || !DataSize || !Is(Name, Guid, u"SIBoardItemControl", gBoardItemControlGuid)) return EFI_UNSUPPORTED;
  UINT8 Table[BOARD_FLAG_TABLE_SIZE];
  UINTN Size = sizeof(Table);
  UINT32 TableAttributes = 0;
  EFI_STATUS Status = Read(D, u"SIBoardFlagTable", gBoardFlagTableGuid, &TableAttributes, &Size, Table);
  if (EFI_ERROR(Status) || Size < BOARD_ITEM_OFFSET + BOARD_ITEM_SIZE || Table[BOARD_FLAG_ENABLE] == 0)
    return EFI_UNSUPPORTED;
  if (*DataSize < BOARD_ITEM_SIZE) {
    *DataSize = BOARD_ITEM_SIZE;
    return EFI_BUFFER_TOO_SMALL;
  }
  // The caller learns the size and attributes of what it was given.
  *DataSize = BOARD_ITEM_SIZE;
  if (Attributes) *Attributes = TableAttributes;
  smmenv::CopyMem(Data, Table + BOARD_ITEM_OFFSET, BOARD_ITEM_SIZE);
  return Status;
}

EFI_STATUS BootFlowFilter(PlatformState& D, CHAR16* Name, EFI_GUID* Guid, UINT32, UINTN DataSize, VOID* Data) {
  if (!Data || !Is(Name, Guid, u"BootFlow", gBootFlowGuid)) return EFI_UNSUPPORTED;
  UINT8 Item[BOARD_ITEM_SIZE];
  UINTN Size = sizeof(Item);
  if (Read(D, u"SIBoardItemControl", gBoardItemControlGuid, nullptr, &Size, Item) != EFI_SUCCESS || Size < 2 ||
      Item[0] != 1 || Item[1] != 0)
    return EFI_UNSUPPORTED;
  if (DataSize >= sizeof(UINT32) && smmenv::ReadU32(Data) == BOOT_FLOW_DROPPED) return EFI_SUCCESS;
  return EFI_UNSUPPORTED;
}

void SuperIoPreWrite(PlatformState& D) {
  SuperIo S{D.Env};
  const UINT8 Probed = S.Probe();
  S.Enter();
  S.Modify(0x0B, 0xE6, 0, 0x40);
  S.Modify(0x0D, 0xF0, 0, 0x80);
  S.Modify(0x08, 0x30, 0, 0x01);
  S.Modify(0x08, 0xF5, 0x02, 0);
  S.WriteReg(0x08, 0xF6, 0x00);
  S.Modify(0x08, 0xF7, 0x10, 0);
  S.Modify(0x08, 0xF5, 0x08, 0);
  S.ReadReg(0x08, 0xF6);
  S.WriteReg(0x08, 0xF6, 0x0F);
  S.Leave(Probed);
}

void SuperIoPostWrite(PlatformState& D) {
  SuperIo S{D.Env};
  static constexpr UINT8 kDelayPattern[] = {0x55, 0xAA, 0x55, 0xAA};
  for (int Round = 0; Round < 5; ++Round) {
    for (UINT8 B : kDelayPattern) S.Out(SIO_DELAY_PORT, B);
  }
  const UINT8 Probed = S.Probe();
  S.Enter();
  S.Modify(0x0B, 0xE6, 0x40, 0);
  S.Modify(0x08, 0x30, 0, 0x01);
  S.WriteReg(0x08, 0xF6, 0x00);
  S.Modify(0x08, 0xF7, 0x10, 0);
  S.Modify(0x08, 0x30, 0x01, 0);
  S.Leave(Probed);
}

}  // namespace vs
