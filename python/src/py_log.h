// The engine's log events delivered to Python's logging module.
//
// Each event goes to the logger named after its target ("vexlordb::engine
// ::recall" to "vexlordb.engine.recall", children of the "vexlordb" logger)
// at the mapped level (trace 5, debug 10, info 20, warn 30, error 40), its
// fields in the record (`fields`, a dict, and `target`) and, as key=value
// pairs, in its message. The engine only produces the events that some
// "vexlordb" logger takes: with logging left unconfigured, warnings and
// errors.
//
// The engine logs on any thread, engine workers included, and inside its
// locks and transactions, where nothing may wait for the interpreter lock.
// So the engine's sink only queues the event (a bounded queue: past 4096
// waiting events the others are counted and reported as dropped) and asks
// the interpreter for a pending call; the events are delivered, with the
// interpreter lock held, by that call on the main thread or at the end of
// the next member call of any thread, whichever comes first. A call's own
// events are delivered before it returns.
#ifndef VEXLORDB_PY_LOG_H_
#define VEXLORDB_PY_LOG_H_

#include <nanobind/nanobind.h>

namespace vexlordb::py {

// Installs the engine's sink and the interpreter-exit step (at exit the
// queued events are delivered and the sink removed). At module init.
void install_log_bridge(nanobind::module_& m);

// At the start of every member call, with the interpreter lock held: makes
// the level the engine logs at follow the "vexlordb" loggers' levels when
// they changed (one dictionary look-up when they did not).
void follow_logging_level() noexcept;

// At the end of every member call, with the interpreter lock held: delivers
// the queued events and returns `result`, the call's outcome (null with the
// error indicator set when it failed), which delivery keeps as it was. An
// ordinary exception a logging handler or filter raises is reported as
// unraisable; one that must not be lost (KeyboardInterrupt) replaces the
// outcome: `result` is released and null returned.
PyObject* deliver_log_events(PyObject* result) noexcept;

}  // namespace vexlordb::py

#endif  // VEXLORDB_PY_LOG_H_
