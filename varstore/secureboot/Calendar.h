// Gregorian calendar arithmetic shared by EFI_TIME stamps and certificate
// validity times: whole seconds since 1970-01-01 00:00:00, no time zones.
#pragma once

#include "uefi/UefiBase.h"

namespace vs {

// Days before the first of each month, indexed by month 1 to 12; row 1 is
// for leap years.
inline constexpr INT32 DaysBeforeMonth[2][14] = {
    {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

constexpr bool IsLeapYear(UINT32 Year) { return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0; }

// The fields are in the ranges every caller checks first: Year >= 1970,
// Month 1 to 12, Day 1 to 31 (not compared with the month's length),
// Hour <= 23, Minute <= 59, Second <= 60. No overflow up to year 0xFFFF.
constexpr UINT64 CalendarSeconds(UINT32 Year, UINT32 Month, UINT32 Day, UINT32 Hour, UINT32 Minute, UINT32 Second) {
  auto LeapsThrough = [](UINT64 Y) { return Y / 4 - Y / 100 + Y / 400; };  // leap years in [1, Y]
  const UINT64 Days = 365ULL * (Year - 1970) + (LeapsThrough(Year - 1) - LeapsThrough(1969)) +
                      static_cast<UINT64>(DaysBeforeMonth[IsLeapYear(Year) ? 1 : 0][Month]) + Day - 1;
  return Days * 86400 + Hour * 3600ULL + Minute * 60ULL + Second;
}

static_assert(CalendarSeconds(1970, 1, 1, 0, 0, 0) == 0);
static_assert(CalendarSeconds(2000, 3, 1, 0, 0, 0) == 951868800);
static_assert(CalendarSeconds(2038, 1, 19, 3, 14, 8) == 0x80000000ULL);
static_assert(CalendarSeconds(9999, 12, 31, 23, 59, 59) == 253402300799ULL);

}  // namespace vs
