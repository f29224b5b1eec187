// Interrupt: a request, made on one thread, that long work running on
// another end early.
//
// The work polls the request at points where it can stop cleanly: either
// it throws Interrupted (check()) and what it did is undone as the stack
// unwinds (a transaction rolled back, staged state withdrawn), or it keeps
// what is complete and returns (requested()). Polling is one atomic load,
// so it may be done under any lock and as often as every item. Work past
// its point of no return (a commit) no longer polls: it finishes.

#ifndef VEXLORDB_BASE_INTERRUPT_H_
#define VEXLORDB_BASE_INTERRUPT_H_

#include <atomic>
#include <exception>

namespace vexlordb {

// Thrown by work that ended at an Interrupt's request. Not an engine error:
// whoever made the request knows why and reports it.
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "the work was interrupted"; }
};

class Interrupt {
 public:
  void request() noexcept { requested_.store(true, std::memory_order_release); }
  bool requested() const noexcept { return requested_.load(std::memory_order_acquire); }
  // Throws Interrupted once a request was made.
  void check() const {
    if (requested()) throw Interrupted();
  }

 private:
  std::atomic<bool> requested_{false};
};

// check() of an optional interrupt.
inline void check_interrupt(const Interrupt* interrupt) {
  if (interrupt != nullptr) interrupt->check();
}

}  // namespace vexlordb

#endif  // VEXLORDB_BASE_INTERRUPT_H_
