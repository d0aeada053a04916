// The anatomy of a flash store image: its areas and their state bytes, every
// record with its offset, size, flags, name, GUID and state, the update
// chains, the free space and the GUID table. Read with the driver's own
// read-side functions, so the dump shows what the driver sees. Host-only; the
// image is treated as hostile (never read outside its bounds).
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "uefi/UefiBase.h"
#include "varstore/store/VarStore.h"

namespace vstool {

enum class RecordState {
  Visible,     // well-formed full record with REC_VALID: a variable
  NewerVersion,  // well-formed data-only record (a newer version in a chain)
  Superseded,  // full record with REC_VALID clear, replaced by a later full record
  Deleted,     // full record with REC_VALID clear and no later full record
  Incomplete,  // not well-formed (an interrupted write or damage)
};
const char* RecordStateName(RecordState S);

struct DumpRecord {
  uint64_t Offset = 0;  // from the start of the area (or nested store)
  uint16_t Size = 0;
  uint32_t Signature = 0;
  uint32_t Next = 0;
  uint8_t Flags = 0;
  RecordState State = RecordState::Incomplete;
  bool BeyondFree = false;  // lies at or past the free pointer (debris of an interrupted write)
  // Full records.
  bool HasGuid = false;
  EFI_GUID Guid{};
  int GuidIndex = -1;  // slot index, -1 when inline
  bool HasName = false;
  std::u16string Name;
  uint32_t Attributes = 0;
  // The record's own data (not the chain's newest).
  bool HasData = false;
  uint64_t DataOffset = 0;  // from the record start
  uint64_t DataSize = 0;
  uint16_t ExtSize = 0;
  uint8_t ExtAttributes = 0;
  bool HasAuthStamp = false;
  uint64_t AuthStamp = 0;
  // Chains.
  int64_t LinkTo = -1;      // offset Next reaches inside the used part, else -1
  int64_t ChainHead = -1;   // data-only: offset of the full record whose chain holds it
  bool Current = false;     // holds the variable's current data
  std::string Note;
};

struct DumpChain {
  uint64_t Head = 0;
  std::vector<uint64_t> Records;  // head first, newest last
};

struct DumpStore {
  std::string Label;      // "area 0", "StdDefaults"
  uint64_t Base = 0;      // offset in the flash image (nested: of the data in its area)
  uint64_t Size = 0;
  bool HeaderValid = false;
  uint32_t HeaderLength = 0;  // firmware volume header (0 when invalid or none)
  uint64_t FvLength = 0;
  uint8_t StateByte = 0xFF;
  uint8_t State = 0x20;
  bool Selected = false;  // the area the driver keeps in force
  bool Nested = false;
  uint64_t FirstRecord = 0;
  uint64_t Free = 0;
  uint64_t GuidTableBottom = 0;  // lowest byte of the GUID slots in use
  uint64_t FreeBytes = 0;
  bool FreeClean = true;  // free space all 0xFF
  uint64_t FreeDirtyAt = 0;
  std::vector<EFI_GUID> Guids;  // slot 0 first
  std::vector<uint32_t> GuidUses;
  std::vector<DumpRecord> Records;
  std::vector<DumpChain> Chains;
  size_t Count(RecordState S) const;
};

struct DumpArea {
  uint64_t Offset;
  uint64_t Size;
};

struct StoreDumpResult {
  uint64_t FlashSize = 0;
  std::vector<DumpStore> Stores;  // the areas in order, then nested default stores
};

// Analyses the areas of Flash. Area 0 is the main area and area 1 the backup
// area as the flash-area HOB names them; the selected area is chosen as the
// driver's load does. With Nested, the default stores held in the selected
// area's "StdDefaults"/"MfgDefaults" variables are analysed too.
StoreDumpResult AnalyseFlash(const std::vector<uint8_t>& Flash, const std::vector<DumpArea>& Areas, bool Nested = true);
// The default store held in a defaults container's data, analysed as the
// nested stores of AnalyseFlash are (offsets from Data).
DumpStore AnalyseDefaultsData(const uint8_t* Data, uint64_t Size);
// The full record naming the variable whose data D holds: D itself, or the
// head of the chain holding it; null when nothing names it (an unlinked
// update, an incomplete record).
const DumpRecord* OwnerRecord(const DumpStore& S, const DumpRecord& D);
// Areas of an image found by their firmware volume headers at 4 KiB steps
// (FvLength a multiple of 4 KiB inside the image).
std::vector<DumpArea> FindAreas(const std::vector<uint8_t>& Flash);

// "0xF0 (0x0F: header valid, data valid, marked for update)".
std::string DescribeState(uint8_t StateByte, bool HeaderValid);
std::string DescribeFlags(uint8_t Flags);

// WithData: each record's data as a hex dump, its password bytes hidden
// unless ShowSecrets (tools/lib/Secrets.h).
void PrintDump(const StoreDumpResult& R, std::ostream& Out, bool WithData, const std::vector<uint8_t>& Flash,
               bool ShowSecrets = false);
std::string DumpJson(const StoreDumpResult& R);
// One line: per store, record counts by state and free bytes.
std::string DumpSummary(const StoreDumpResult& R);

}  // namespace vstool
