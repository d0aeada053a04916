// A delete on a medium that can tear appends a delete marker (a deleted full
// record of the variable) before it clears REC_VALID of the variable's record,
// so that a later start-up can tell a delete that was under way: while the
// marker is the store's last record, every earlier full record of the same
// variable is meant to read deleted.
#pragma once

#include "varstore/store/VarStore.h"

namespace vs {

// The store's last record, when it is a well-formed deleted full record with
// nothing behind it up to Free; else null. Judged on a scanned descriptor.
UINT8* TrailingDeletedRecord(const VarStoreInfo* Store);
// The first full record after After (from the first record when After is
// null) and before Marker that names the same variable as Marker; null when
// there is none. Walks as readers do.
UINT8* EarlierRecordOf(const VarStoreInfo* Store, const UINT8* Marker, UINT8* After);

}  // namespace vs
