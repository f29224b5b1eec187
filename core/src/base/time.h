// Wall-clock time: seconds as stored in every timestamp column, and
// milliseconds for the hybrid logical clock and record ids.

#ifndef VEXLORDB_BASE_TIME_H_
#define VEXLORDB_BASE_TIME_H_

#include <cstdint>

namespace vexlordb {

// Seconds since the Unix epoch from the real-time clock, with the fraction of
// the second (whole seconds plus nanoseconds / 1e9). A clock set before the
// epoch gives a negative value.
double now_secs();

// Milliseconds since the Unix epoch from the real-time clock, truncated (0
// before 1970). The unit of the hybrid logical clock and of record ids.
uint64_t wall_clock_ms();

}  // namespace vexlordb

#endif  // VEXLORDB_BASE_TIME_H_
