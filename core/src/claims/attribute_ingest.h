// Attribute claims: copular sentences of recent memories ("Alice is a
// doctor") become claims (alice, is, doctor) with extractor "attr_value_v1".

#ifndef VEXLORDB_CLAIMS_ATTRIBUTE_INGEST_H_
#define VEXLORDB_CLAIMS_ATTRIBUTE_INGEST_H_

#include <cstdint>

namespace vexlordb {

class VexlorDB;

namespace claims {

// Reads the 500 most recently created active memories (every namespace),
// cuts each text into pieces at '.', '!', '?', ';' and line feeds, and
// ingests the attribute claim of every piece that has one (one write
// transaction per memory; a claim that fails is logged with the memory's
// rid and skipped). Returns the number of claims ingested; running it again
// over the same memories updates the same claims and counts them again.
// The texts are read as stored, so an encrypted database, whose texts are
// sealed, is left alone and 0 is returned. Throws Database when the
// memories cannot be read.
uint64_t ingest_attribute_claims(VexlorDB& db);

}  // namespace claims
}  // namespace vexlordb

#endif  // VEXLORDB_CLAIMS_ATTRIBUTE_INGEST_H_
