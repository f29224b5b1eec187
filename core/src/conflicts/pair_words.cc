#include "conflicts/pair_words.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <span>
#include <utility>

namespace vexlordb::conflicts::pair_words {

namespace {

using text::DigitWord;

bool in(std::initializer_list<std::string_view> list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool in_table(std::span<const std::string_view> table, std::string_view word) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

// Closed-class words. Negations, number words and cue words are handled
// before this list is asked.
constexpr std::string_view kFunctionWords[] = {
    "a", "an", "the", "this", "that", "these", "those", "some", "any", "each", "every", "both",
    "either", "another", "other", "others", "such", "what", "which", "whose", "who", "whom",
    "whoever", "whatever", "i", "me", "my", "mine", "myself", "we", "us", "our", "ours",
    "ourselves", "you", "your", "yours", "yourself", "yourselves", "he", "him", "his", "himself",
    "she", "her", "hers", "herself", "it", "its", "itself", "they", "them", "their", "theirs",
    "themselves", "someone", "somebody", "something", "anyone", "anybody", "anything",
    "everyone", "everybody", "everything", "is", "are", "was", "were", "be", "been", "being",
    "am", "have", "has", "had", "having", "do", "does", "did", "doing", "done", "will", "would",
    "shall", "should", "can", "could", "may", "might", "must", "ought", "of", "to", "in", "on",
    "at", "by", "for", "with", "from", "into", "onto", "upon", "over", "under", "about",
    "above", "below", "across", "along", "among", "around", "behind", "beside", "besides",
    "between", "beyond", "down", "during", "near", "off", "out", "through", "throughout",
    "toward", "towards", "up", "via", "within", "against", "as", "than", "per", "and", "or",
    "but", "so", "yet", "if", "then", "else", "because", "while", "although", "though",
    "whether", "since", "until", "unless", "there", "here", "where", "when", "why", "how",
    "very", "just", "only", "even", "still", "really", "quite", "rather", "also", "too",
    "again", "already", "ever", "much", "more", "most", "many", "few", "own", "same", "let",
    "get", "gets", "got", "please", "yes", "oh", "ok", "okay", "well",
};

constexpr std::string_view kNegations[] = {"not",     "no",      "never",  "nobody", "nothing",
                                           "none",    "nowhere", "neither", "nor",   "without"};

// Words before a month written in lower case (or opening its sentence)
// that make it a month: "in may", "since march", "the 3rd of march", "mid
// june".
constexpr std::string_view kMonthCues[] = {
    "in", "of", "since", "until", "till", "by", "due", "before", "after", "from", "through",
    "early", "mid", "late",
};
// Words before such a month that also go before a verb or stand for a noun
// ("to march on", "this may be", "the next may"): after them the month must
// end its clause ("moved to march.", "next may, we ...").
constexpr std::string_view kClauseEndMonthCues[] = {"to", "this", "next", "last"};
// Words before four digits 1900..2099 that make them a year.
constexpr std::string_view kYearCues[] = {
    "in", "since", "until", "till", "from", "before", "after", "through", "during", "by",
};

bool is_ordinal_suffix(std::string_view s) { return in({"st", "nd", "rd", "th"}, s); }

std::string format_number(double v) {
  char buf[40];
  if (std::fabs(v) < 1e15 && v == std::floor(v)) {
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
  } else {
    std::snprintf(buf, sizeof buf, "%.10g", v);
  }
  return buf;
}

std::string format_time(int hour, int minute) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", hour % 24, minute);
  return buf;
}

// The whole number a value's key states, when it is one.
std::optional<long> key_integer(const Item& it) {
  long n = 0;
  const char* end = it.key.data() + it.key.size();
  const auto [p, ec] = std::from_chars(it.key.data(), end, n);
  if (ec != std::errc() || p != end) return std::nullopt;
  return n;
}

class Reader {
 public:
  explicit Reader(TextWords& out) : out_(out), w_(out.words) {}

  void run() {
    out_.set_aside.assign(w_.size(), false);
    for (size_t i = 0; i < w_.size();) i = step(i);
    mark_dates();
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

  void value(std::string key, size_t first, size_t last, ValueKind kind) {
    aside(first, last);
    out_.values.push_back({std::move(key), first, last, kind});
  }

  void negation(std::string words, size_t first, size_t last) {
    aside(first, last);
    out_.negations.push_back(std::move(words));
    out_.negation_spans.push_back({first, last});
  }

  // The number that starts at word i (digits, a count word, or a run of
  // number words, "a" before a scale word), with the index after it; none
  // when word i starts no number.
  std::optional<std::pair<DigitWord, size_t>> number_at(size_t i) const {
    if (auto d = text::read_digit_word(at(i))) return std::make_pair(*d, i + 1);
    DigitWord f;
    f.kind = DigitWord::kNumber;
    if (auto c = text::count_value(at(i))) {
      f.value = *c;
      return std::make_pair(f, i + 1);
    }
    // Number words: "twenty five", "two hundred and five", "a dozen",
    // "twenty-first". A unit word ends the run unless a scale follows; an
    // ordinal always ends it.
    enum { kNone, kUnit, kTens, kScale } last = kNone;
    double total = 0, current = 0;
    size_t j = i;
    if (at(j) == "a" && text::scale_value(at(j + 1))) ++j;
    for (; j < w_.size(); ++j) {
      const std::string& w = at(j);
      if (auto c = text::cardinal_value(w)) {
        if (last == kUnit || (last == kTens && *c >= 10)) break;
        current += *c;
        last = *c >= 20 ? kTens : kUnit;
      } else if (auto o = text::ordinal_value(w)) {
        if (last == kUnit || (last == kTens && *o >= 10)) break;
        current += *o;
        last = kUnit;
        ++j;
        break;
      } else if (auto s = text::scale_value(w)) {
        const double base = current == 0 ? 1 : current;
        if (*s >= 1000) {
          total += base * *s;
          current = 0;
        } else {
          current = base * *s;
        }
        last = kScale;
      } else if (w == "and" && last != kNone && text::cardinal_value(at(j + 1))) {
        continue;
      } else {
        break;
      }
    }
    if (last == kNone) return std::nullopt;
    f.value = total + current;
    return std::make_pair(f, j);
  }

  // Digits at word k that can be a day of the month (1..31, an ordinal
  // ending allowed) or, with `year`, a year (four digits), with no unit,
  // currency or percent sign going with them.
  bool date_number_at(size_t k, bool year) const {
    if (k >= w_.size() || !w_[k].currency.empty() || w_[k].percent) return false;
    const std::optional<DigitWord> d = text::read_digit_word(at(k));
    if (!d || d->kind != DigitWord::kNumber) return false;
    if (d->digits.find_first_not_of("0123456789") != std::string::npos) return false;
    if (!d->suffix.empty() && !is_ordinal_suffix(d->suffix)) return false;
    if (text::unit_after_number(at(k + 1)) || text::currency_after_number(at(k + 1))) return false;
    if (d->value >= 1 && d->value <= 31) return true;
    return year && d->digits.size() == 4 && d->suffix.empty();
  }

  // True when the month word i, written in lower case or opening its
  // sentence, stands as a month by the word before it.
  bool month_cue_before(size_t i) const {
    if (i == 0 || w_[i - 1].pause_after) return false;
    const std::string& prev = at(i - 1);
    if (in_table(kMonthCues, prev)) return true;
    if (in_table(kClauseEndMonthCues, prev)) return w_[i].pause_after;
    return date_number_at(i - 1, false);  // "3rd march"
  }

  // The hour of `h` read with "am"/"pm".
  static std::optional<int> clock_hour(double h, bool pm) {
    if (h < 1 || h > 12 || h != std::floor(h)) return std::nullopt;
    const int hour = static_cast<int>(h) % 12;
    return pm ? hour + 12 : hour;
  }

  // Word i starts a value: reads it and returns the index after it.
  std::optional<size_t> read_value(size_t i) {
    // A currency before a number: "USD 20", "CHF 40", "Rs 500", "Fr. 40".
    if (auto code = text::currency_before_number(at(i))) {
      if (auto n = number_at(i + 1); n && n->first.kind != DigitWord::kTime &&
                                      in({"", "k", "m", "b", "bn"}, n->first.suffix)) {
        return read_number(i, i + 1, n->first, n->second, std::string(*code));
      }
    }
    if (auto n = number_at(i)) return read_number(i, i, n->first, n->second, w_[i].currency);
    const Word& word = w_[i];
    if (word.lone_capital && !word.sentence_start) {
      value(word.text, i, i + 1, ValueKind::kLetter);  // "type B", "Plan A"
      return i + 1;
    }
    if (auto d = text::day_word(word.text)) {
      value(std::string(d->key), i, i + 1, d->kind);
      return i + 1;
    }
    const auto month = text::month_of(word.text);
    const auto weekday = text::weekday_of(word.text);
    if (month || weekday) {
      // A month or weekday that is also an ordinary word ("may", "march",
      // "sat") is one where written with a capital inside its sentence,
      // before a day number or year ("march 3", "May 2027"), or, for a
      // month, after a word that makes it one.
      if (!text::is_ordinary_word_too(word.text) || (word.capitalised && !word.sentence_start) ||
          date_number_at(i + 1, true) || (month && month_cue_before(i))) {
        value(std::string(month ? *month : *weekday), i, i + 1,
              month ? ValueKind::kMonth : ValueKind::kWeekday);
        return i + 1;
      }
    }
    return std::nullopt;
  }

  // Reads the number f of words [i, j) with what goes with it (a unit, a
  // currency, "am"/"pm", "times"); the value starts at word `from` (a
  // currency written before it, or i). `money` is the currency written
  // before or on the number, empty when none.
  size_t read_number(size_t from, size_t i, const DigitWord& f, size_t j, std::string money) {
    const Word& first = w_[i];
    if (f.kind == DigitWord::kTime) {
      int hour = f.hour;
      if ((f.suffix == "pm" || at(j) == "pm") && hour < 12) hour += 12;
      if ((f.suffix == "am" || at(j) == "am") && hour == 12) hour = 0;
      const size_t end = f.suffix.empty() && (at(j) == "am" || at(j) == "pm") ? j + 1 : j;
      value(format_time(hour, f.minute), from, end, ValueKind::kTime);
      return end;
    }
    auto literal = [&] {
      value(first.text, from, j, ValueKind::kLiteral);  // "1.2.3", "1990s", "4x4"
      return j;
    };
    const std::string& s = f.suffix;
    std::string unit;
    double scale = 1;
    size_t end = j;
    if (s == "am" || s == "pm") {
      if (auto h = clock_hour(f.value, s == "pm"); h && f.kind == DigitWord::kNumber) {
        value(format_time(*h, 0), from, end, ValueKind::kTime);
        return end;
      }
      return literal();
    } else if (s == "k") {
      scale = 1e3;
    } else if (s == "bn" || (s == "b" && !money.empty())) {
      scale = 1e9;
    } else if (s == "m" && !money.empty()) {
      scale = 1e6;
    } else if (is_ordinal_suffix(s) || s == "x") {
      // An ordinal reads as its number ("March 3rd" = "March 3"), a count
      // as its number ("2x" = "twice").
    } else if (auto u = text::unit_after_number(s); u && s != "s") {
      unit = *u;
    } else if (auto c = text::currency_after_number(s)) {
      if (money.empty()) money = *c;  // "500kr"
    } else if (!s.empty()) {
      return literal();
    }
    if (first.percent || w_[j - 1].percent) {
      unit = "%";
      money.clear();
    } else if (money.empty() && unit.empty()) {
      if (auto c = text::currency_after_number(at(j))) {  // "20 USD", "3.000 kr", "5 quid"
        money = *c;
        end = j + 1;
      }
    }
    double v = f.value;
    if (!money.empty() && !f.digits.empty()) {
      // Written as money, "." may group thousands ("3.000 kr").
      const std::optional<double> m = text::digits_value(f.digits, true);
      if (!m) return literal();
      v = *m;
    } else if (f.kind == DigitWord::kLiteral) {
      return literal();
    }
    v *= scale;
    if (money.empty() && unit.empty()) {
      // A clock time: "6 am", "6 o'clock", "six in the morning".
      const std::string& next = at(j);
      if (next == "am" || next == "pm") {
        if (auto h = clock_hour(v, next == "pm")) {
          value(format_time(*h, 0), from, j + 1, ValueKind::kTime);
          return j + 1;
        }
      }
      if ((next == "a" || next == "p") && at(j + 1) == "m") {
        if (auto h = clock_hour(v, next == "p")) {
          value(format_time(*h, 0), from, j + 2, ValueKind::kTime);
          return j + 2;
        }
      }
      if (next == "o'clock") {
        if (auto h = clock_hour(v, false)) {
          value(format_time(*h, 0), from, j + 1, ValueKind::kTime);
          return j + 1;
        }
      }
      if ((next == "in" && at(j + 1) == "the") || next == "at") {
        const size_t part = next == "at" ? j + 1 : j + 2;
        const std::string& p = at(part);
        const bool pm = p == "afternoon" || p == "evening" || (next == "at" && p == "night");
        if (p == "morning" || pm) {
          if (auto h = clock_hour(v, pm)) {
            value(format_time(*h, 0), from, part + 1, ValueKind::kTime);
            return part + 1;
          }
        }
      }
      if (next == "per" && at(j + 1) == "cent") {
        unit = "%";
        end = j + 2;
      } else if (auto u = text::unit_after_number(next)) {
        unit = *u;
        end = j + 1;
      } else if (next == "times") {
        end = j + 1;  // "two times" = "twice"
      }
    }
    if (!money.empty()) {
      value(format_number(v) + " " + money, from, end, ValueKind::kAmount);
    } else if (!unit.empty()) {
      value(format_number(v) + " " + unit, from, end,
            unit == "%" ? ValueKind::kPercent : ValueKind::kAmount);
    } else {
      value(format_number(v), from, end, ValueKind::kNumber);
    }
    return end;
  }

  // Numbers beside a month become days of the month ("March 3rd", "the
  // 3rd of march"); four digits right after a date ("March 2027", "Q2
  // 2027"), or 1900..2099 after "in", "since", ..., become years.
  void mark_dates() {
    std::vector<Item>& v = out_.values;
    auto kind_at = [&](size_t k) { return k < v.size() ? v[k].kind : ValueKind::kLiteral; };
    for (size_t k = 0; k < v.size(); ++k) {
      Item& it = v[k];
      if (it.kind != ValueKind::kNumber) continue;
      const std::optional<long> n = key_integer(it);
      if (!n) continue;
      const bool after_month =
          k > 0 && kind_at(k - 1) == ValueKind::kMonth && v[k - 1].last == it.first;
      const bool before_month =
          kind_at(k + 1) == ValueKind::kMonth &&
          (v[k + 1].first == it.last || (v[k + 1].first == it.last + 1 && at(it.last) == "of"));
      if (*n >= 1 && *n <= 31 && (after_month || before_month)) {
        it.kind = ValueKind::kDay;
        continue;
      }
      const std::string& w = at(it.first);
      if (it.last != it.first + 1 || w.size() != 4 ||
          w.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      const ValueKind before =
          k > 0 && v[k - 1].last == it.first ? v[k - 1].kind : ValueKind::kLiteral;
      const bool after_date =
          before == ValueKind::kMonth || before == ValueKind::kDay || before == ValueKind::kQuarter;
      const bool after_cue =
          *n >= 1900 && *n <= 2099 && it.first > 0 && in_table(kYearCues, at(it.first - 1));
      if (after_date || after_cue) it.kind = ValueKind::kYear;
    }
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
    if (auto end = read_value(i)) return *end;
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
  return std::find(std::begin(kFunctionWords), std::end(kFunctionWords), word) !=
         std::end(kFunctionWords);
}

}  // namespace vexlordb::conflicts::pair_words
