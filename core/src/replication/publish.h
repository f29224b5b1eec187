// In-memory steps that follow a committed replicated change: vectors joining
// the index.

#ifndef VEXLORDB_REPLICATION_PUBLISH_H_
#define VEXLORDB_REPLICATION_PUBLISH_H_

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vexlordb {

class VexlorDB;

namespace replication {

// Makes `rid` findable under `vector` in the current search state: a new
// write sequence number, the vector appended published to the delta index
// (compacting on this thread while the index is full), the namespace's
// visible sequence raised. Must not be called while the writer is held
// (compaction ranks before connections). Never throws: a vector the index
// refuses is logged and the memory stays durable but unsearchable until the
// index is rebuilt from the stored rows.
void publish_vector(VexlorDB& db, const std::string& rid, const std::string& ns,
                    std::span<const float> vector);

// The vectors of one unit of replicated changes. add() queues a vector (the
// in-memory steps of a committed entry call it); publish() runs after the
// commit while the writer is still held: each queued vector takes its
// sequence number there, in order, those marked `first` before the others,
// so a write that follows (a forget of the same memory) always decides over
// it, and is published at once when the index has room. flush(), after the
// writer is released, publishes the rest, compacting the index to make room.
class VectorPublications {
 public:
  void add(std::string rid, std::string ns, std::vector<float> vector, bool first = false);
  // Drops the vectors queued for `rid` (it was forgotten after they were
  // queued); those queued afterwards stay.
  void withdraw(const std::string& rid);
  void publish(VexlorDB& db);
  void flush(VexlorDB& db);

 private:
  struct Vector {
    std::string rid;
    std::string ns;
    std::vector<float> vector;
    uint64_t seq = 0;
  };
  std::vector<Vector> first_;
  std::vector<Vector> queued_;
  std::vector<Vector> waiting_;
};

}  // namespace replication
}  // namespace vexlordb

#endif  // VEXLORDB_REPLICATION_PUBLISH_H_
