#include "conflicts/pair_words.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <span>
#include <utility>

#include "knowledge/unicode_text.h"

namespace vexlordb::conflicts::pair_words {

namespace {

using Table = std::initializer_list<std::pair<std::string_view, std::string_view>>;

std::optional<std::string_view> lookup(const Table& table, std::string_view word) {
  for (const auto& [key, value] : table) {
    if (key == word) return value;
  }
  return std::nullopt;
}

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

// Number words and their values.
const Table kCardinals = {
    {"zero", "0"},      {"one", "1"},        {"two", "2"},        {"three", "3"},
    {"four", "4"},      {"five", "5"},       {"six", "6"},        {"seven", "7"},
    {"eight", "8"},     {"nine", "9"},       {"ten", "10"},       {"eleven", "11"},
    {"twelve", "12"},   {"thirteen", "13"},  {"fourteen", "14"},  {"fifteen", "15"},
    {"sixteen", "16"},  {"seventeen", "17"}, {"eighteen", "18"},  {"nineteen", "19"},
    {"twenty", "20"},   {"thirty", "30"},    {"forty", "40"},     {"fifty", "50"},
    {"sixty", "60"},    {"seventy", "70"},   {"eighty", "80"},    {"ninety", "90"},
};
const Table kOrdinals = {
    {"first", "1"},        {"second", "2"},      {"third", "3"},       {"fourth", "4"},
    {"fifth", "5"},        {"sixth", "6"},       {"seventh", "7"},     {"eighth", "8"},
    {"ninth", "9"},        {"tenth", "10"},      {"eleventh", "11"},   {"twelfth", "12"},
    {"thirteenth", "13"},  {"fourteenth", "14"}, {"fifteenth", "15"},  {"sixteenth", "16"},
    {"seventeenth", "17"}, {"eighteenth", "18"}, {"nineteenth", "19"}, {"twentieth", "20"},
    {"thirtieth", "30"},
};
const Table kScales = {
    {"hundred", "100"}, {"thousand", "1000"}, {"million", "1000000"}, {"billion", "1000000000"},
    {"dozen", "12"},
};

// Units and currencies after a number, by their canonical form.
const Table kUnits = {
    {"s", "s"},         {"sec", "s"},       {"secs", "s"},        {"second", "s"},
    {"seconds", "s"},   {"ms", "ms"},       {"millisecond", "ms"}, {"milliseconds", "ms"},
    {"min", "min"},     {"mins", "min"},    {"minute", "min"},    {"minutes", "min"},
    {"h", "h"},         {"hr", "h"},        {"hrs", "h"},         {"hour", "h"},
    {"hours", "h"},     {"day", "day"},     {"days", "day"},      {"week", "week"},
    {"weeks", "week"},  {"wk", "week"},     {"wks", "week"},      {"month", "month"},
    {"months", "month"}, {"year", "year"},  {"years", "year"},    {"yr", "year"},
    {"yrs", "year"},    {"km", "km"},       {"kms", "km"},        {"kilometre", "km"},
    {"kilometres", "km"}, {"kilometer", "km"}, {"kilometers", "km"}, {"m", "m"},
    {"metre", "m"},     {"metres", "m"},    {"meter", "m"},       {"meters", "m"},
    {"cm", "cm"},       {"centimetre", "cm"}, {"centimetres", "cm"}, {"centimeter", "cm"},
    {"centimeters", "cm"}, {"mm", "mm"},    {"millimetre", "mm"}, {"millimetres", "mm"},
    {"millimeter", "mm"}, {"millimeters", "mm"}, {"mi", "mi"},    {"mile", "mi"},
    {"miles", "mi"},    {"ft", "ft"},       {"foot", "ft"},       {"feet", "ft"},
    {"inch", "inch"},   {"inches", "inch"}, {"yd", "yd"},         {"yard", "yd"},
    {"yards", "yd"},    {"kg", "kg"},       {"kgs", "kg"},        {"kilo", "kg"},
    {"kilos", "kg"},    {"kilogram", "kg"}, {"kilograms", "kg"},  {"g", "g"},
    {"gram", "g"},      {"grams", "g"},     {"mg", "mg"},         {"lb", "lb"},
    {"lbs", "lb"},      {"pound", "pound"}, {"pounds", "pound"},  {"oz", "oz"},
    {"ounce", "oz"},    {"ounces", "oz"},   {"ton", "t"},         {"tons", "t"},
    {"tonne", "t"},     {"tonnes", "t"},    {"l", "l"},           {"litre", "l"},
    {"litres", "l"},    {"liter", "l"},     {"liters", "l"},      {"ml", "ml"},
    {"gallon", "gal"},  {"gallons", "gal"}, {"kb", "kb"},         {"mb", "mb"},
    {"gb", "gb"},       {"tb", "tb"},       {"kbps", "kbps"},     {"mbps", "mbps"},
    {"gbps", "gbps"},   {"mph", "mph"},     {"kph", "kph"},       {"kmh", "kph"},
    {"percent", "%"},   {"pct", "%"},       {"degree", "deg"},    {"degrees", "deg"},
    {"cent", "cent"},   {"cents", "cent"},  {"dollar", "usd"},    {"dollars", "usd"},
    {"buck", "usd"},    {"bucks", "usd"},   {"euro", "eur"},      {"euros", "eur"},
    {"yen", "jpy"},     {"yuan", "cny"},    {"rupee", "inr"},     {"rupees", "inr"},
    {"franc", "chf"},   {"francs", "chf"},  {"ruble", "rub"},     {"rubles", "rub"},
    {"rouble", "rub"},  {"roubles", "rub"},
};

// ISO codes of common currencies; a unit after a number and a prefix
// before one.
constexpr std::string_view kCurrencyCodes[] = {
    "usd", "eur", "gbp", "jpy", "chf", "cad", "aud", "nzd", "cny", "inr", "sek", "nok",
    "dkk", "pln", "czk", "huf", "brl", "mxn", "zar", "krw", "sgd", "hkd", "rub",
};

const Table kMonths = {
    {"january", "january"},   {"february", "february"}, {"march", "march"},
    {"april", "april"},       {"may", "may"},           {"june", "june"},
    {"july", "july"},         {"august", "august"},     {"september", "september"},
    {"october", "october"},   {"november", "november"}, {"december", "december"},
    {"jan", "january"},       {"feb", "february"},      {"mar", "march"},
    {"apr", "april"},         {"jun", "june"},          {"jul", "july"},
    {"aug", "august"},        {"sep", "september"},     {"sept", "september"},
    {"oct", "october"},       {"nov", "november"},      {"dec", "december"},
};
const Table kWeekdays = {
    {"monday", "monday"},       {"tuesday", "tuesday"},   {"wednesday", "wednesday"},
    {"thursday", "thursday"},   {"friday", "friday"},     {"saturday", "saturday"},
    {"sunday", "sunday"},       {"mondays", "monday"},    {"tuesdays", "tuesday"},
    {"wednesdays", "wednesday"}, {"thursdays", "thursday"}, {"fridays", "friday"},
    {"saturdays", "saturday"},  {"sundays", "sunday"},    {"mon", "monday"},
    {"tue", "tuesday"},         {"tues", "tuesday"},      {"wed", "wednesday"},
    {"thu", "thursday"},        {"thur", "thursday"},     {"thurs", "thursday"},
    {"fri", "friday"},          {"sat", "saturday"},      {"sun", "sunday"},
};
// Words of the two tables above that are also ordinary words: a value only
// when written with a capital and not first in the text (or before a
// number: "March 3").
constexpr std::string_view kAmbiguousDates[] = {
    "may", "march", "jan", "feb", "mar", "apr", "jun", "jul", "aug", "sep", "sept", "oct",
    "nov", "dec", "mon", "tue", "tues", "wed", "thu", "thur", "thurs", "fri", "sat", "sun",
};
const Table kDayWords = {
    {"today", "today"},         {"tomorrow", "tomorrow"},   {"yesterday", "yesterday"},
    {"tonight", "tonight"},     {"morning", "morning"},     {"mornings", "morning"},
    {"afternoon", "afternoon"}, {"afternoons", "afternoon"}, {"evening", "evening"},
    {"evenings", "evening"},    {"night", "night"},         {"nights", "night"},
    {"noon", "12:00"},          {"midday", "12:00"},        {"midnight", "00:00"},
    {"q1", "q1"},               {"q2", "q2"},               {"q3", "q3"},
    {"q4", "q4"},
};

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

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A word that starts with a digit, read as a number, a time or a literal.
struct DigitForm {
  enum Kind { kNumber, kTime, kLiteral } kind = kLiteral;
  double value = 0;      // kNumber
  int hour = 0, minute = 0;  // kTime
  std::string suffix;    // letters glued after the digits ("pm", "k", "km")
};

std::optional<DigitForm> read_digits(std::string_view w) {
  if (w.empty() || !is_ascii_digit(w[0])) return std::nullopt;
  size_t n = 0;
  while (n < w.size() && (is_ascii_digit(w[n]) || w[n] == '.' || w[n] == ',' || w[n] == ':')) ++n;
  DigitForm f;
  f.suffix = std::string(w.substr(n));
  for (char c : f.suffix) {
    if (c < 'a' || c > 'z') return f;  // digits and letters mixed: a literal
  }
  const std::string_view num = w.substr(0, n);
  if (num.find(':') != std::string_view::npos) {
    int h = 0, m = 0, len_h = 0, len_m = 0;
    size_t i = 0;
    for (; i < num.size() && is_ascii_digit(num[i]); ++i, ++len_h) h = h * 10 + (num[i] - '0');
    if (i >= num.size() || num[i] != ':') return f;
    for (++i; i < num.size() && is_ascii_digit(num[i]); ++i, ++len_m) m = m * 10 + (num[i] - '0');
    // "hh:mm" or "hh:mm:ss" (the seconds dropped).
    if (i < num.size() && !(num[i] == ':' && num.size() - i == 3)) return f;
    if (len_h < 1 || len_h > 2 || len_m != 2 || h > 24 || m > 59) return f;
    f.kind = DigitForm::kTime;
    f.hour = h;
    f.minute = m;
    return f;
  }
  std::string plain;
  int dots = 0;
  for (char c : num) {
    if (c == ',') continue;  // a thousands separator
    if (c == '.') ++dots;
    plain.push_back(c);
  }
  if (dots > 1 || plain.back() == '.') return f;  // "1.2.3": a literal
  f.kind = DigitForm::kNumber;
  f.value = std::strtod(plain.c_str(), nullptr);
  return f;
}

class Reader {
 public:
  explicit Reader(TextWords& out) : out_(out), w_(out.words) {}

  void run() {
    out_.set_aside.assign(w_.size(), false);
    for (size_t i = 0; i < w_.size();) i = step(i);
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

  void value(std::string key, size_t first, size_t last) {
    aside(first, last);
    out_.values.push_back({std::move(key), first, last});
  }

  // The number that starts at word i (digits, or a run of number words,
  // "a" before a scale word), with the index after it; none when word i
  // starts no number.
  std::optional<std::pair<DigitForm, size_t>> number_at(size_t i) const {
    if (auto d = read_digits(at(i))) return std::make_pair(*d, i + 1);
    // Number words: "twenty five", "two hundred and five", "a dozen",
    // "twenty-first". A unit word ends the run unless a scale follows; an
    // ordinal always ends it.
    enum { kNone, kUnit, kTens, kScale } last = kNone;
    double total = 0, current = 0;
    size_t j = i;
    if (at(j) == "a" && lookup(kScales, at(j + 1))) ++j;
    const auto number = [](std::string_view v) { return std::strtod(std::string(v).c_str(), nullptr); };
    for (; j < w_.size(); ++j) {
      const std::string& w = at(j);
      if (auto c = lookup(kCardinals, w)) {
        const double v = number(*c);
        if (last == kUnit || (last == kTens && v >= 10)) break;
        current += v;
        last = v >= 20 ? kTens : kUnit;
      } else if (auto o = lookup(kOrdinals, w)) {
        const double v = number(*o);
        if (last == kUnit || (last == kTens && v >= 10)) break;
        current += v;
        last = kUnit;
        ++j;
        break;
      } else if (auto s = lookup(kScales, w)) {
        const double scale = number(*s);
        const double base = current == 0 ? 1 : current;
        if (scale >= 1000) {
          total += base * scale;
          current = 0;
        } else {
          current = base * scale;
        }
        last = kScale;
      } else if (w == "and" && last != kNone && lookup(kCardinals, at(j + 1))) {
        continue;
      } else {
        break;
      }
    }
    if (last == kNone) return std::nullopt;
    DigitForm f;
    f.kind = DigitForm::kNumber;
    f.value = total + current;
    return std::make_pair(f, j);
  }

  // The hour of `h` read with "am"/"pm".
  static std::optional<int> clock_hour(double h, bool pm) {
    if (h < 1 || h > 12 || h != std::floor(h)) return std::nullopt;
    const int hour = static_cast<int>(h) % 12;
    return pm ? hour + 12 : hour;
  }

  // Word i starts a value: reads it and returns the index after it.
  std::optional<size_t> read_value(size_t i) {
    // A currency code before a number: "USD 20".
    if (in_table(kCurrencyCodes, at(i))) {
      if (auto n = number_at(i + 1); n && n->first.kind == DigitForm::kNumber && n->first.suffix.empty()) {
        value(format_number(n->first.value) + " " + at(i), i, n->second);
        return n->second;
      }
    }
    if (auto n = number_at(i)) return read_number(i, n->first, n->second);
    const Word& word = w_[i];
    if (auto v = lookup(kDayWords, word.text)) {
      value(std::string(*v), i, i + 1);
      return i + 1;
    }
    const auto month = lookup(kMonths, word.text);
    const auto weekday = lookup(kWeekdays, word.text);
    if (month || weekday) {
      const bool ambiguous =
          in_table(kAmbiguousDates, word.text);
      const bool before_number = number_at(i + 1).has_value();
      if (!ambiguous || (word.capitalised && (i > 0 || before_number))) {
        value(std::string(month ? *month : *weekday), i, i + 1);
        return i + 1;
      }
    }
    return std::nullopt;
  }

  size_t read_number(size_t i, const DigitForm& f, size_t j) {
    const Word& first = w_[i];
    if (f.kind == DigitForm::kLiteral) {
      value(first.text, i, j);
      return j;
    }
    if (f.kind == DigitForm::kTime) {
      int hour = f.hour;
      if ((f.suffix == "pm" || at(j) == "pm") && hour < 12) hour += 12;
      if ((f.suffix == "am" || at(j) == "am") && hour == 12) hour = 0;
      const size_t end = f.suffix.empty() && (at(j) == "am" || at(j) == "pm") ? j + 1 : j;
      value(format_time(hour, f.minute), i, end);
      return end;
    }
    double v = f.value;
    std::string unit;
    size_t end = j;
    const std::string& s = f.suffix;
    if (s == "am" || s == "pm") {
      if (auto h = clock_hour(v, s == "pm")) {
        value(format_time(*h, 0), i, end);
        return end;
      }
    } else if (s == "k") {
      v *= 1e3;
    } else if (s == "bn" || (s == "b" && !first.currency.empty())) {
      v *= 1e9;
    } else if (s == "m" && !first.currency.empty()) {
      v *= 1e6;
    } else if (s == "st" || s == "nd" || s == "rd" || s == "th") {
      // An ordinal reads as its number ("March 3rd" = "March 3").
    } else if (auto u = lookup(kUnits, s); u && s != "s") {
      unit = *u;
    } else if (!s.empty()) {
      value(first.text, i, j);  // "1990s"
      return j;
    }
    if (!first.currency.empty()) unit = first.currency;
    if (first.percent || w_[j - 1].percent) unit = "%";
    if (unit.empty()) {
      // A clock time: "6 am", "6 o'clock", "six in the morning".
      const std::string& next = at(j);
      if (next == "am" || next == "pm") {
        if (auto h = clock_hour(v, next == "pm")) {
          value(format_time(*h, 0), i, j + 1);
          return j + 1;
        }
      }
      if ((next == "a" || next == "p") && at(j + 1) == "m") {
        if (auto h = clock_hour(v, next == "p")) {
          value(format_time(*h, 0), i, j + 2);
          return j + 2;
        }
      }
      if (next == "o'clock") {
        if (auto h = clock_hour(v, false)) {
          value(format_time(*h, 0), i, j + 1);
          return j + 1;
        }
      }
      if ((next == "in" && at(j + 1) == "the") || next == "at") {
        const size_t part = next == "at" ? j + 1 : j + 2;
        const std::string& p = at(part);
        const bool pm = p == "afternoon" || p == "evening" || (next == "at" && p == "night");
        if (p == "morning" || pm) {
          if (auto h = clock_hour(v, pm)) {
            value(format_time(*h, 0), i, part + 1);
            return part + 1;
          }
        }
      }
      if (next == "per" && at(j + 1) == "cent") {
        unit = "%";
        end = j + 2;
      } else if (auto u = lookup(kUnits, next)) {
        unit = *u;
        end = j + 1;
      } else if (in_table(kCurrencyCodes, next)) {
        unit = next;
        end = j + 1;
      }
    }
    value(unit.empty() ? format_number(v) : format_number(v) + " " + unit, i, end);
    return end;
  }

  size_t step(size_t i) {
    const std::string& w = at(i);
    const std::string& next = at(i + 1);
    if (w == "no" && next == "longer") {
      out_.negations.emplace_back("no longer");
      cue(Cue::kNoLonger);
      aside(i, i + 2);
      out_.slots.push_back(i + 2);
      return i + 2;
    }
    if (w == "no" && next == "one") {
      out_.negations.emplace_back("no one");
      aside(i, i + 2);
      return i + 2;
    }
    if (in_table(kNegations, w)) {
      out_.negations.push_back(w);
      aside(i, i + 1);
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

// Appends the word of text[start, end) to `out`, expanding a contraction.
void add_word(std::string_view text, size_t start, size_t end, bool capitalised,
              std::string currency, bool percent, std::vector<Word>& out) {
  std::string lower = text::to_lower(text.substr(start, end - start));
  // The typographic apostrophe (U+2019) reads as "'".
  for (size_t p; (p = lower.find("\xE2\x80\x99")) != std::string::npos;) lower.replace(p, 3, "'");
  auto push = [&](std::string w) {
    out.push_back({std::move(w), start, end, capitalised, currency, percent});
    capitalised = false;
  };
  if (lower == "cannot") {
    push("can");
    push("not");
    return;
  }
  if (lower.size() > 3 && lower.ends_with("n't")) {
    std::string base = lower.substr(0, lower.size() - 3);
    if (base == "ca") base = "can";
    if (base == "wo") base = "will";
    if (base == "sha") base = "shall";
    push(std::move(base));
    push("not");
    return;
  }
  const size_t apostrophe = lower.rfind('\'');
  if (apostrophe != std::string::npos && apostrophe > 0) {
    const std::string_view ending = std::string_view(lower).substr(apostrophe + 1);
    if (in({"s", "m", "re", "ve", "ll", "d"}, ending)) lower.resize(apostrophe);
  }
  push(std::move(lower));
}

std::string currency_of(UChar32 c) {
  switch (c) {
    case '$': return "usd";
    case 0x20AC: return "eur";
    case 0xA3: return "gbp";
    case 0xA5: return "jpy";
    default: return {};
  }
}

}  // namespace

std::vector<Word> split_words(std::string_view text) {
  struct Cp {
    UChar32 c;
    size_t offset;
  };
  std::vector<Cp> cps;
  for (size_t pos = 0; pos < text.size();) {
    const size_t at = pos;
    cps.push_back({text::next_code_point(text, &pos), at});
  }
  const size_t n = cps.size();
  auto is_digit = [&](size_t k) { return k < n && cps[k].c >= '0' && cps[k].c <= '9'; };
  auto alnum = [&](size_t k) { return k < n && text::is_alphanumeric(cps[k].c); };
  auto byte_at = [&](size_t k) { return k < n ? cps[k].offset : text.size(); };

  std::vector<Word> out;
  for (size_t i = 0; i < n;) {
    if (!alnum(i)) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < n) {
      if (alnum(j)) {
        ++j;
      } else if ((cps[j].c == '\'' || cps[j].c == 0x2019) && alnum(j - 1) && alnum(j + 1)) {
        j += 2;
      } else if ((cps[j].c == '.' || cps[j].c == ',' || cps[j].c == ':') && is_digit(j - 1) &&
                 is_digit(j + 1)) {
        j += 2;
      } else {
        break;
      }
    }
    const std::string currency = i > 0 && is_digit(i) ? currency_of(cps[i - 1].c) : std::string();
    const bool percent = j < n && cps[j].c == '%' && is_digit(j - 1);
    add_word(text, byte_at(i), byte_at(j), text::is_uppercase(cps[i].c), currency, percent, out);
    i = j;
  }
  return out;
}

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

bool is_value_word(std::string_view word) {
  if (auto d = read_digits(word)) {
    if (d->kind != DigitForm::kNumber || d->suffix.empty()) return d->kind != DigitForm::kLiteral;
    const std::string& s = d->suffix;
    return in({"st", "nd", "rd", "th", "am", "pm", "k", "m", "b", "bn", "s"}, s) ||
           lookup(kUnits, s).has_value();
  }
  return lookup(kMonths, word) || lookup(kWeekdays, word) || lookup(kDayWords, word) ||
         lookup(kUnits, word) || in({"am", "pm"}, word) ||
         in_table(kCurrencyCodes, word);
}

}  // namespace vexlordb::conflicts::pair_words
