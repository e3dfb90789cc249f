// The size limit of each day log, from the environment:
//   DROVANA_LOG_MAX_SIZE=N[K|M|G]   N bytes, or N KiB, MiB or GiB; 0: none
// Unset or empty: LogBuffer::kDefaultDayFileLimit (64 MiB).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr char kDayLogLimitVariable[] = "DROVANA_LOG_MAX_SIZE";

// Digits with an optional K, M or G (either case); at most 1 TiB.  False for
// anything else.
bool ParseByteSize(std::string_view text, std::uint64_t& bytes);

// The limit the environment asks for.  A value that is not a size gives the
// default, and `warning` says so (else it is emptied).
std::uint64_t DayLogLimitFromEnvironment(std::string& warning);
