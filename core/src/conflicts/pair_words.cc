#include "conflicts/pair_words.h"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "knowledge/word_tables.h"

namespace vexlordb::conflicts::pair_words {

namespace {

bool in(std::initializer_list<std::string_view> list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool in_table(std::span<const std::string_view> table, std::string_view word) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

constexpr std::string_view kNegations[] = {"not",     "no",      "never",  "nobody", "nothing",
                                           "none",    "nowhere", "neither", "nor",   "without"};

class Reader {
 public:
  explicit Reader(TextWords& out) : out_(out), w_(out.words) {}

  void run() {
    out_.set_aside.assign(w_.size(), false);
    for (size_t i = 0; i < w_.size();) i = step(i);
    text::mark_dates(w_, out_.values);
  }

 private:
  const std::string& at(size_t i) const {
    static const std::string empty;
    return i < w_.size() ? w_[i].text : empty;
  }

  void aside(size_t first, size_t last) {
    for (size_t i = first; i < last && i < w_.size(); ++i) out_.set_aside[i] = true;
  }

  void cue(Cue c) {
    if (std::find(out_.cues.begin(), out_.cues.end(), c) == out_.cues.end()) out_.cues.push_back(c);
  }


  void negation(std::string words, size_t first, size_t last) {
    aside(first, last);
    out_.negations.push_back(std::move(words));
    out_.negation_spans.push_back({first, last});
  }

  size_t step(size_t i) {
    const std::string& w = at(i);
    const std::string& next = at(i + 1);
    if (w == "no" && next == "longer") {
      negation("no longer", i, i + 2);
      cue(Cue::kNoLonger);
      out_.slots.push_back(i + 2);
      return i + 2;
    }
    if (w == "no" && next == "one") {
      negation("no one", i, i + 2);
      return i + 2;
    }
    if (in_table(kNegations, w)) {
      negation(w, i, i + 1);
      if (w == "not") out_.slots.push_back(i + 1);
      return i + 1;
    }
    if (w == "now") {
      cue(Cue::kNow);
      aside(i, i + 1);
      return i + 1;
    }
    if (w == "anymore" || (w == "any" && (next == "more" || next == "longer"))) {
      cue(Cue::kAnymore);
      const size_t end = w == "anymore" ? i + 1 : i + 2;
      aside(i, end);
      return end;
    }
    if (w == "instead" && next == "of") {
      cue(Cue::kInsteadOf);
      aside(i, i + 2);
      out_.slots.push_back(i + 2);
      return i + 2;
    }
    if (next == "to" || next == "from") {
      std::optional<Cue> c;
      if (in({"move", "moved", "moves", "moving"}, w)) c = Cue::kMoved;
      if (in({"change", "changed", "changes", "changing"}, w)) c = Cue::kChanged;
      if (in({"switch", "switched", "switches", "switching"}, w)) c = Cue::kSwitched;
      if (c) {
        cue(*c);
        aside(i, i + 2);
        if (next == "from") out_.slots.push_back(i + 2);
        return i + 2;
      }
    }
    if (w == "also" || w == "too" || (w == "as" && next == "well")) {
      out_.addition = true;
      const size_t end = w == "as" ? i + 2 : i + 1;
      aside(i, end);
      return end;
    }
    if (w == "from") out_.slots.push_back(i + 1);
    if (std::optional<Item> v = text::read_value_at(w_, i)) {
      aside(v->first, v->last);
      const size_t end = v->last;
      out_.values.push_back(std::move(*v));
      return end;
    }
    if (is_function_word(w)) aside(i, i + 1);
    return i + 1;
  }

  TextWords& out_;
  const std::vector<Word>& w_;
};

}  // namespace

std::string_view cue_text(Cue cue) {
  switch (cue) {
    case Cue::kNow: return "now";
    case Cue::kNoLonger: return "no longer";
    case Cue::kAnymore: return "not ... anymore";
    case Cue::kMoved: return "moved";
    case Cue::kChanged: return "changed";
    case Cue::kSwitched: return "switched";
    case Cue::kInsteadOf: return "instead of";
  }
  return "";
}

TextWords analyse(std::string_view text) {
  TextWords out;
  out.words = split_words(text);
  Reader(out).run();
  return out;
}

bool is_function_word(std::string_view word) {
  return in_table(word_tables::kFunctionWords, word);
}

}  // namespace vexlordb::conflicts::pair_words
