// Wall-clock time as stored in every timestamp column.

#ifndef VEXLORDB_BASE_TIME_H_
#define VEXLORDB_BASE_TIME_H_

namespace vexlordb {

// Seconds since the Unix epoch from the real-time clock, with the fraction of
// the second (whole seconds plus nanoseconds / 1e9). A clock set before the
// epoch gives a negative value.
double now_secs();

}  // namespace vexlordb

#endif  // VEXLORDB_BASE_TIME_H_
