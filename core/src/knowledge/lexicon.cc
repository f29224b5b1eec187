#include "knowledge/lexicon.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <span>

#include "base/log.h"
#include "base/resource.h"
#include "base/strings.h"

VEXLORDB_DECLARE_RESOURCE(wordnet_lexicon_bin);

namespace vexlordb::lexicon {

namespace {

static_assert(std::endian::native == std::endian::little, "the table is little-endian");

// The table's layout; tools/build_lexicon.py writes it and its docstring
// describes it field by field.
constexpr char kMagic[8] = {'V', 'X', 'L', 'E', 'X', 'W', 'N', '\0'};
constexpr uint32_t kVersion = 1;
enum Section : uint32_t {
  kWordText,
  kWordOffsets,
  kSenseOffsets,
  kSenses,
  kLinkOffsets,
  kLinks,
  kGeneralSynsets,
  kExceptionText,
  kExceptionOffsets,
  kExceptionBaseOffsets,
  kExceptionBases,
  kSectionCount,
};
enum Count : uint32_t {
  kWords,
  kSynsets,
  kSenseCount,
  kLinkCount,
  kGeneralCount,
  kExceptionForms,
  kExceptionBaseCount,
  kCountCount,
};
constexpr size_t kCountsAt = 16;
constexpr size_t kPosBeginAt = kCountsAt + 4 * kCountCount;
constexpr size_t kSectionsAt = kPosBeginAt + 4 * 5;
constexpr size_t kChecksumAt = kSectionsAt + 8 * kSectionCount;
constexpr size_t kHeaderBytes = kChecksumAt + 8;

// A link is target | source place << 20 | kind << 28. The target is a
// synset id, or a word id for kDerived; the place is kWholeSynset for every
// kind but kDerived.
enum LinkKind : uint32_t { kHypernym, kHead, kAntonym, kAlsoSee, kDerived, kLinkKinds };
constexpr uint32_t kTargetMask = (1u << 20) - 1;
constexpr uint32_t kWholeSynset = 31;
constexpr uint32_t link_value(uint32_t kind, uint32_t place, uint32_t target) {
  return target | place << 20 | kind << 28;
}
// A sense is synset | place << 20; an exception base is word | pos << 28.
constexpr uint32_t sense_synset(uint32_t sense) { return sense & kTargetMask; }
constexpr uint32_t sense_place(uint32_t sense) { return sense >> 20; }

// Multi-word forms try every combination of their words' forms up to this
// many.
constexpr size_t kMaxCombinations = 256;

uint32_t load_u32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

uint64_t load_u64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// FNV-1a over the 64-bit words of `bytes` (a multiple of 8 long): every
// step is a bijection of the state, so any one changed word changes the sum.
uint64_t checksum(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    h = (h ^ load_u64(bytes.data() + i)) * 0x100000001b3ULL;
  }
  return h;
}

// WordNet's detachment rules: an ending and what replaces it, per part of
// speech. Adverbs have none.
struct Detachment {
  std::string_view ending, replacement;
};
constexpr Detachment kNounRules[] = {{"s", ""},     {"ses", "s"},  {"xes", "x"}, {"zes", "z"},
                                     {"ches", "ch"}, {"shes", "sh"}, {"men", "man"}, {"ies", "y"}};
constexpr Detachment kVerbRules[] = {{"s", ""},   {"ies", "y"}, {"es", "e"},  {"es", ""},
                                     {"ed", "e"}, {"ed", ""},   {"ing", "e"}, {"ing", ""}};
constexpr Detachment kAdjectiveRules[] = {{"er", ""}, {"est", ""}, {"er", "e"}, {"est", "e"}};

std::span<const Detachment> rules(Pos pos) {
  switch (pos) {
    case Pos::kNoun: return kNounRules;
    case Pos::kVerb: return kVerbRules;
    case Pos::kAdjective: return kAdjectiveRules;
    case Pos::kAdverb: return {};
  }
  return {};
}

template <typename T>
bool contains(const std::vector<T>& v, const T& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

template <typename T>
void add_once(std::vector<T>& v, const T& x) {
  if (!contains(v, x)) v.push_back(x);
}

}  // namespace

// Defined before any use so that every read inlines to one load.
inline uint32_t Lexicon::U32s::operator[](uint32_t i) const {
  return load_u32(data + 4 * size_t{i});
}

const Lexicon& Lexicon::builtin() {
  // Never destroyed: a background thread may still read it while the process exits.
  static const Lexicon& lexicon = *new const Lexicon(VEXLORDB_RESOURCE(wordnet_lexicon_bin));
  return lexicon;
}

Lexicon::Lexicon(std::string_view table) {
  std::string error;
  if (!load(table, error)) {
    LOG_ERROR("vexlordb::knowledge", "the lexicon table is damaged; no word relations are known",
              {{"reason", error}});
  }
}

// Checks everything a lookup later trusts: after it, every offset lies in
// its section and every id names a word or synset, so reads never leave the
// table. The checksum refuses a table damaged in any other way. Sets the
// members only when the whole table passes.
bool Lexicon::load(std::string_view table, std::string& error) {
  if (table.empty()) return true;  // the empty lexicon
  if (table.size() < kHeaderBytes || std::memcmp(table.data(), kMagic, sizeof kMagic) != 0) {
    error = "not a lexicon table";
    return false;
  }
  const char* h = table.data();
  if (load_u32(h + 8) != kVersion || load_u32(h + 12) != kHeaderBytes) {
    error = str_cat("version ", load_u32(h + 8), " with a header of ", load_u32(h + 12),
                    " bytes is not version ", kVersion);
    return false;
  }
  const std::string_view body = table.substr(kHeaderBytes);
  if (body.size() % 8 != 0 || checksum(body) != load_u64(h + kChecksumAt)) {
    error = "checksum mismatch";
    return false;
  }
  uint32_t count[kCountCount];
  for (uint32_t i = 0; i < kCountCount; ++i) count[i] = load_u32(h + kCountsAt + 4 * i);
  uint32_t pos_begin[5];
  for (uint32_t p = 0; p < 5; ++p) pos_begin[p] = load_u32(h + kPosBeginAt + 4 * p);
  // Each section's byte size as the counts require; 0 for the texts.
  const uint64_t expected[kSectionCount] = {
      0,
      4 * (uint64_t{count[kWords]} + 1),
      4 * (uint64_t{count[kWords]} + 1),
      4 * uint64_t{count[kSenseCount]},
      4 * (uint64_t{count[kSynsets]} + 1),
      4 * uint64_t{count[kLinkCount]},
      4 * uint64_t{count[kGeneralCount]},
      0,
      4 * (uint64_t{count[kExceptionForms]} + 1),
      4 * (uint64_t{count[kExceptionForms]} + 1),
      4 * uint64_t{count[kExceptionBaseCount]},
  };
  std::string_view section[kSectionCount];
  for (uint32_t s = 0; s < kSectionCount; ++s) {
    const uint64_t at = load_u32(h + kSectionsAt + 8 * s);
    const uint64_t bytes = load_u32(h + kSectionsAt + 8 * s + 4);
    if (at < kHeaderBytes || at + bytes > table.size() ||
        (expected[s] != 0 && bytes != expected[s])) {
      error = str_cat("section ", s, " is out of place");
      return false;
    }
    section[s] = table.substr(at, bytes);
  }
  const auto u32s = [&](Section s) {
    return U32s{section[s].data(), static_cast<uint32_t>(section[s].size() / 4)};
  };
  // offsets[0] == 0, non-decreasing, offsets[last] == end.
  const auto offsets_ok = [](const U32s& offsets, uint64_t end) {
    if (offsets[0] != 0 || offsets[offsets.size - 1] != end) return false;
    for (uint32_t i = 1; i < offsets.size; ++i) {
      if (offsets[i] < offsets[i - 1]) return false;
    }
    return true;
  };
  const U32s word_offsets = u32s(kWordOffsets), sense_offsets = u32s(kSenseOffsets);
  const U32s senses = u32s(kSenses), link_offsets = u32s(kLinkOffsets), links = u32s(kLinks);
  const U32s general = u32s(kGeneralSynsets), exception_offsets = u32s(kExceptionOffsets);
  const U32s base_offsets = u32s(kExceptionBaseOffsets), bases = u32s(kExceptionBases);
  const uint32_t words = count[kWords], synsets = count[kSynsets];
  bool ok = words < kTargetMask && synsets < kTargetMask && pos_begin[0] == 0 &&
            pos_begin[4] == synsets && offsets_ok(word_offsets, section[kWordText].size()) &&
            offsets_ok(sense_offsets, senses.size) && offsets_ok(link_offsets, links.size) &&
            offsets_ok(exception_offsets, section[kExceptionText].size()) &&
            offsets_ok(base_offsets, bases.size);
  for (uint32_t p = 0; ok && p < 4; ++p) ok = pos_begin[p] <= pos_begin[p + 1];
  for (uint32_t i = 0; ok && i < senses.size; ++i) ok = sense_synset(senses[i]) < synsets;
  for (uint32_t i = 0; ok && i < links.size; ++i) {
    const uint32_t kind = links[i] >> 28, target = links[i] & kTargetMask;
    ok = kind < kLinkKinds && target < (kind == kDerived ? words : synsets);
  }
  for (uint32_t i = 0; ok && i < general.size; ++i) ok = general[i] < synsets;
  for (uint32_t i = 0; ok && i < bases.size; ++i) {
    ok = (bases[i] & kTargetMask) < words && (bases[i] >> 28) < 4;
  }
  if (!ok) {
    error = "an offset or id is out of range";
    return false;
  }
  words_ = words;
  synsets_ = synsets;
  std::copy(std::begin(pos_begin), std::end(pos_begin), std::begin(pos_begin_));
  word_text_ = section[kWordText];
  word_offsets_ = word_offsets;
  sense_offsets_ = sense_offsets;
  senses_ = senses;
  link_offsets_ = link_offsets;
  links_ = links;
  general_synsets_ = general;
  exception_text_ = section[kExceptionText];
  exception_offsets_ = exception_offsets;
  exception_base_offsets_ = base_offsets;
  exception_bases_ = bases;
  return true;
}

Lexicon::Counts Lexicon::counts() const {
  return Counts{words_,        synsets_, senses_.size, links_.size, general_synsets_.size,
                exception_offsets_.size == 0 ? 0 : exception_offsets_.size - 1};
}

std::string_view Lexicon::string_at(std::string_view text, const U32s& offsets, uint32_t i) {
  return text.substr(offsets[i], offsets[i + 1] - offsets[i]);
}

uint32_t Lexicon::find_string(std::string_view text, const U32s& offsets, std::string_view key) {
  const uint32_t count = offsets.size == 0 ? 0 : offsets.size - 1;
  uint32_t lo = 0, hi = count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (string_at(text, offsets, mid) < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < count && string_at(text, offsets, lo) == key ? lo : kNotFound;
}

Pos Lexicon::pos_of(uint32_t synset) const {
  uint32_t p = 0;
  while (p < 3 && synset >= pos_begin_[p + 1]) ++p;
  return static_cast<Pos>(p);
}

bool Lexicon::has_pos(uint32_t word, Pos pos) const {
  for (uint32_t i = sense_offsets_[word]; i < sense_offsets_[word + 1]; ++i) {
    if (pos_of(sense_synset(senses_[i])) == pos) return true;
  }
  return false;
}

bool Lexicon::too_general(uint32_t synset) const {
  uint32_t lo = 0, hi = general_synsets_.size;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (general_synsets_[mid] < synset) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < general_synsets_.size && general_synsets_[lo] == synset;
}

// The forms `token` may be of in `pos`, before any is looked up: itself,
// the bases its exception list gives, and what each detachment rule leaves.
// Like WordNet, no rule applies to a noun ending in "ss" or of two letters.
void Lexicon::token_forms(std::string_view token, Pos pos, std::vector<std::string>& out) const {
  out.emplace_back(token);
  const uint32_t form = find_string(exception_text_, exception_offsets_, token);
  if (form != kNotFound) {
    for (uint32_t i = exception_base_offsets_[form]; i < exception_base_offsets_[form + 1]; ++i) {
      const uint32_t base = exception_bases_[i];
      if (static_cast<Pos>(base >> 28) == pos) {
        out.emplace_back(string_at(word_text_, word_offsets_, base & kTargetMask));
      }
    }
  }
  if (pos == Pos::kNoun && (token.ends_with("ss") || token.size() <= 2)) return;
  for (const Detachment& rule : rules(pos)) {
    if (token.size() > rule.ending.size() && token.ends_with(rule.ending)) {
      out.push_back(str_cat(token.substr(0, token.size() - rule.ending.size()), rule.replacement));
    }
  }
}

void Lexicon::add_base_forms(std::string_view word, Pos pos, std::vector<uint32_t>& out) const {
  std::vector<std::string> forms;
  if (word.find(' ') == std::string_view::npos) {
    token_forms(word, pos, forms);
    // "spoonsful": the forms of "spoons", each with "ful" again.
    if (pos == Pos::kNoun && word.size() > 3 && word.ends_with("ful")) {
      std::vector<std::string> stems;
      token_forms(word.substr(0, word.size() - 3), pos, stems);
      for (const std::string& stem : stems) forms.push_back(stem + "ful");
    }
  } else {
    // "attorneys general", "looking at": every combination of the forms of
    // its words, the words themselves first.
    forms.emplace_back();
    size_t start = 0;
    while (start <= word.size()) {
      const size_t end = std::min(word.find(' ', start), word.size());
      std::vector<std::string> token;
      token_forms(word.substr(start, end - start), pos, token);
      std::vector<std::string> longer;
      for (const std::string& prefix : forms) {
        for (const std::string& t : token) {
          if (longer.size() == kMaxCombinations) break;
          longer.push_back(prefix.empty() ? t : str_cat(prefix, " ", t));
        }
      }
      forms.swap(longer);
      start = end + 1;
    }
  }
  for (const std::string& form : forms) {
    const uint32_t id = find_string(word_text_, word_offsets_, form);
    if (id != kNotFound && has_pos(id, pos)) add_once(out, id);
  }
}

std::vector<std::string> Lexicon::base_forms(std::string_view word, Pos pos) const {
  std::vector<uint32_t> ids;
  add_base_forms(word, pos, ids);
  std::vector<std::string> out;
  for (const uint32_t id : ids) out.emplace_back(string_at(word_text_, word_offsets_, id));
  return out;
}

std::vector<std::string> Lexicon::base_forms(std::string_view word) const {
  std::vector<std::string> out;
  for (int p = 0; p < 4; ++p) {
    for (std::string& form : base_forms(word, static_cast<Pos>(p))) add_once(out, form);
  }
  return out;
}

bool Lexicon::knows(std::string_view word) const { return !read(word).senses.empty(); }

Lexicon::Reading Lexicon::read(std::string_view word) const {
  Reading r;
  std::vector<uint32_t> ids;
  for (int p = 0; p < 4; ++p) {
    const Pos pos = static_cast<Pos>(p);
    ids.clear();
    add_base_forms(word, pos, ids);
    for (const uint32_t id : ids) {
      add_once(r.words, id);
      for (uint32_t i = sense_offsets_[id]; i < sense_offsets_[id + 1]; ++i) {
        const uint32_t sense = senses_[i];
        if (pos_of(sense_synset(sense)) == pos) {
          r.senses.push_back(Sense{sense_synset(sense), sense_place(sense)});
        }
      }
    }
  }
  return r;
}

uint32_t Lexicon::head(uint32_t synset) const {
  const uint32_t first = link_value(kHead, 0, 0), last = link_value(kHead + 1, 0, 0);
  for (uint32_t i = link_offsets_[synset]; i < link_offsets_[synset + 1]; ++i) {
    if (links_[i] >= first && links_[i] < last) return links_[i] & kTargetMask;
  }
  return synset;
}

// The synsets that links of `kind` lead to from a's senses, and with
// `heads` from their cluster heads too.
std::vector<uint32_t> Lexicon::targets(const Reading& a, uint32_t kind, bool heads) const {
  std::vector<uint32_t> out;
  const uint32_t first = link_value(kind, kWholeSynset, 0);
  const uint32_t last = link_value(kind, kWholeSynset, kTargetMask);
  for (const Sense& sense : a.senses) {
    for (const uint32_t from : {sense.synset, heads ? head(sense.synset) : sense.synset}) {
      for (uint32_t i = link_offsets_[from]; i < link_offsets_[from + 1]; ++i) {
        if (links_[i] >= first && links_[i] <= last) add_once(out, links_[i] & kTargetMask);
      }
    }
  }
  return out;
}

// Whether one of b's senses, or with `heads` one of their cluster heads, is
// among `synsets`.
bool Lexicon::meets(const std::vector<uint32_t>& synsets, const Reading& b, bool heads) const {
  for (const Sense& sense : b.senses) {
    if (contains(synsets, sense.synset) || (heads && contains(synsets, head(sense.synset)))) {
      return true;
    }
  }
  return false;
}

bool Lexicon::opposite(const Reading& a, const Reading& b) const {
  return meets(targets(a, kAntonym, true), b, true) || meets(targets(b, kAntonym, true), a, true);
}

// Whether a derived link leaves one of a's senses from a's own word (its
// place in the synset) for one of b's words.
bool Lexicon::derived(const Reading& a, const Reading& b) const {
  for (const Sense& sense : a.senses) {
    const uint32_t first = link_value(kDerived, sense.place, 0);
    const uint32_t last = link_value(kDerived, sense.place, kTargetMask);
    for (uint32_t i = link_offsets_[sense.synset]; i < link_offsets_[sense.synset + 1]; ++i) {
      if (links_[i] >= first && links_[i] <= last && contains(b.words, links_[i] & kTargetMask)) {
        return true;
      }
    }
  }
  return false;
}

bool Lexicon::meets(const std::vector<uint32_t>& synsets, const Word& b, bool heads) {
  for (size_t i = 0; i < b.reading_.senses.size(); ++i) {
    if (contains(synsets, b.reading_.senses[i].synset) ||
        (heads && contains(synsets, b.sense_heads_[i]))) {
      return true;
    }
  }
  return false;
}

bool Lexicon::similar(const Word& a, const Word& b) {
  for (size_t k = 0; k < 2; ++k) {
    if (meets(a.similar_[k], b, false) || meets(b.similar_[k], a, false)) return true;
  }
  return false;
}

// The synsets of r's senses at 0 links, then breadth first each synset
// their hypernym links reach, once, at its fewest links (so in order of
// links), stopping at the too general synsets (whose own hypernyms are all
// too general as well).
std::vector<Lexicon::Ancestor> Lexicon::ancestors(const Reading& r) const {
  std::vector<Ancestor> up;
  for (const Sense& sense : r.senses) {
    const auto same = [&](const Ancestor& a) { return a.synset == sense.synset; };
    if (std::none_of(up.begin(), up.end(), same)) up.push_back({sense.synset, 0});
  }
  const uint32_t first = link_value(kHypernym, kWholeSynset, 0);
  const uint32_t last = link_value(kHypernym, kWholeSynset, kTargetMask);
  // up[from, to) holds the synsets at the fewest links so far.
  for (size_t from = 0, to = up.size(); from < to; from = to, to = up.size()) {
    for (size_t k = from; k < to; ++k) {
      const uint32_t synset = up[k].synset;
      for (uint32_t i = link_offsets_[synset]; i < link_offsets_[synset + 1]; ++i) {
        if (links_[i] < first || links_[i] > last) continue;
        const uint32_t target = links_[i] & kTargetMask;
        const auto same = [&](const Ancestor& a) { return a.synset == target; };
        if (too_general(target) || std::any_of(up.begin(), up.end(), same)) continue;
        up.push_back({target, up[k].links + 1});
      }
    }
  }
  return up;
}

// The fewest links from `up` (a word's ancestors) to a sense of `general`,
// or -1.
int Lexicon::links_to(const std::vector<Ancestor>& up, const Reading& general) {
  for (const Ancestor& a : up) {  // in order of links: the first is the fewest
    for (const Sense& sense : general.senses) {
      if (sense.synset == a.synset) return a.links;
    }
  }
  return -1;
}

Lexicon::Word Lexicon::read_word(std::string_view word) const {
  Word w;
  w.reading_ = read(word);
  for (const Sense& sense : w.reading_.senses) w.sense_heads_.push_back(head(sense.synset));
  w.antonyms_ = targets(w.reading_, kAntonym, true);
  w.similar_[0] = targets(w.reading_, kHead, false);
  w.similar_[1] = targets(w.reading_, kAlsoSee, false);
  w.ancestors_ = ancestors(w.reading_);
  w.by_synset_ = w.ancestors_;
  std::sort(w.by_synset_.begin(), w.by_synset_.end(),
            [](const Ancestor& x, const Ancestor& y) { return x.synset < y.synset; });
  return w;
}

WordRelation Lexicon::relation(std::string_view a, std::string_view b) const {
  return relation(read_word(a), read_word(b));
}

WordRelation Lexicon::relation(const Word& a, const Word& b) const {
  const Reading& ra = a.reading_;
  const Reading& rb = b.reading_;
  if (ra.senses.empty() || rb.senses.empty()) return WordRelation::kNone;
  if (meets(a.antonyms_, b, true) || meets(b.antonyms_, a, true)) return WordRelation::kAntonym;
  for (const uint32_t word : ra.words) {
    if (contains(rb.words, word)) return WordRelation::kSameLemma;
  }
  for (const Sense& sense : ra.senses) {
    for (const Sense& other : rb.senses) {
      if (sense.synset == other.synset) return WordRelation::kSynonym;
    }
  }
  if (derived(ra, rb) || derived(rb, ra)) return WordRelation::kDerived;
  // No synset is shared here, so any links found are more than 0.
  if (links_to(b.ancestors_, ra) > 0) return WordRelation::kHypernym;
  if (links_to(a.ancestors_, rb) > 0) return WordRelation::kHyponym;
  if (similar(a, b)) return WordRelation::kSimilar;
  return WordRelation::kNone;
}

bool Lexicon::is_antonym(std::string_view a, std::string_view b) const {
  const Reading ra = read(a), rb = read(b);
  return opposite(ra, rb);
}

int Lexicon::hypernym_links(std::string_view general, std::string_view specific) const {
  return links_to(ancestors(read(specific)), read(general));
}

int Lexicon::sibling_links(std::string_view a, std::string_view b) const {
  return sibling_links(read_word(a), read_word(b));
}

// A synset both words reach at 0 links from one of them is a sense of that
// word: the words share it, or that word is a hypernym of the other.
int Lexicon::sibling_links(const Word& a, const Word& b) const {
  const std::vector<Ancestor>& up_b = b.by_synset_;
  int fewest = -1;
  for (const Ancestor& x : a.ancestors_) {
    const auto y = std::lower_bound(up_b.begin(), up_b.end(), x, [](const Ancestor& p, const Ancestor& q) {
      return p.synset < q.synset;
    });
    if (y == up_b.end() || y->synset != x.synset) continue;
    if (x.links == 0 || y->links == 0) return -1;
    if (fewest < 0 || x.links + y->links < fewest) fewest = x.links + y->links;
  }
  return fewest;
}

}  // namespace vexlordb::lexicon
