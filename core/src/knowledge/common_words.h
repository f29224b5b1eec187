// The common English words of the entity extractor: a fixed list compiled
// into the library (core/data/common_words.txt, written by
// tools/build_common_words.py). Names that are also words ("Mark", "Grace")
// are not on it.

#ifndef VEXLORDB_KNOWLEDGE_COMMON_WORDS_H_
#define VEXLORDB_KNOWLEDGE_COMMON_WORDS_H_

#include <string_view>

namespace vexlordb::graph {

// True when `lowered`, a lower-cased word, is on the list. The list is read
// into a hash set on the first call (thread-safe); later calls only look up.
bool is_common_word(std::string_view lowered);

}  // namespace vexlordb::graph

#endif  // VEXLORDB_KNOWLEDGE_COMMON_WORDS_H_
