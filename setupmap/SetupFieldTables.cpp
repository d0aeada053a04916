// The five field tables, expanded from SetupCatalogue.h at compile time into
// constant data.
#include "setupmap/CatalogueExpand.h"
#include "setupmap/SetupCatalogue.h"

namespace setupmap {
namespace {

constexpr auto SETUP_ROWS = BuildTable<CatalogueRowCount(CATALOGUE_SETUP)>(CATALOGUE_SETUP);
constexpr auto CPU_SETUP_ROWS = BuildTable<CatalogueRowCount(CATALOGUE_CPU_SETUP)>(CATALOGUE_CPU_SETUP);
constexpr auto ME_SETUP_ROWS = BuildTable<CatalogueRowCount(CATALOGUE_ME_SETUP)>(CATALOGUE_ME_SETUP);
constexpr auto SA_SETUP_ROWS = BuildTable<CatalogueRowCount(CATALOGUE_SA_SETUP)>(CATALOGUE_SA_SETUP);
constexpr auto PCH_SETUP_ROWS = BuildTable<CatalogueRowCount(CATALOGUE_PCH_SETUP)>(CATALOGUE_PCH_SETUP);

static_assert(SETUP_ROWS.Result.ErrorAt == CATALOGUE_OK, "Setup catalogue does not parse");
static_assert(CPU_SETUP_ROWS.Result.ErrorAt == CATALOGUE_OK, "CpuSetup catalogue does not parse");
static_assert(ME_SETUP_ROWS.Result.ErrorAt == CATALOGUE_OK, "MeSetup catalogue does not parse");
static_assert(SA_SETUP_ROWS.Result.ErrorAt == CATALOGUE_OK, "SaSetup catalogue does not parse");
static_assert(PCH_SETUP_ROWS.Result.ErrorAt == CATALOGUE_OK, "PchSetup catalogue does not parse");

// Row counts and data sizes the published layouts state.
static_assert(SETUP_ROWS.Result.Rows == 2443 && SETUP_ROWS.Result.DataSize == 3363);
static_assert(CPU_SETUP_ROWS.Result.Rows == 734 && CPU_SETUP_ROWS.Result.DataSize == 962);
static_assert(ME_SETUP_ROWS.Result.Rows == 53 && ME_SETUP_ROWS.Result.DataSize == 55);
static_assert(SA_SETUP_ROWS.Result.Rows == 1279 && SA_SETUP_ROWS.Result.DataSize == 1434);
static_assert(PCH_SETUP_ROWS.Result.Rows == 1748 && PCH_SETUP_ROWS.Result.DataSize == 2063);

template <UINTN N>
constexpr SetupFieldTableRef Ref(const ExpandedTable<N>& T) {
  return {T.Rows, static_cast<UINT16>(T.Result.Rows), T.Result.DataSize};
}

}  // namespace

constexpr SetupFieldTableRef FIELD_TABLES[SETUP_FIELD_TABLE_COUNT] = {
    Ref(SETUP_ROWS), Ref(CPU_SETUP_ROWS), Ref(ME_SETUP_ROWS), Ref(SA_SETUP_ROWS), Ref(PCH_SETUP_ROWS),
};

}  // namespace setupmap
