#include "knowledge/value_words.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <span>
#include <utility>

#include "knowledge/unicode_text.h"
#include "knowledge/word_tables.h"

namespace vexlordb::text {

namespace {

using Table = std::initializer_list<std::pair<std::string_view, std::string_view>>;

std::optional<std::string_view> lookup(const Table& table, std::string_view word) {
  for (const auto& [key, value] : table) {
    if (key == word) return value;
  }
  return std::nullopt;
}

std::optional<double> lookup_number(const Table& table, std::string_view word) {
  const std::optional<std::string_view> v = lookup(table, word);
  if (!v) return std::nullopt;
  return std::strtod(std::string(*v).c_str(), nullptr);
}

// ---- The tables --------------------------------------------------------------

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
const Table kCounts = {{"once", "1"}, {"twice", "2"}, {"thrice", "3"}};

// Units after a number, by their canonical form.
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
    {"cent", "cent"},   {"cents", "cent"},
};

// ISO codes of common currencies, read after a number and before one.
// Codes that are also English words or names ("try", "pen", "cop", "all",
// "ron", "php") are left out.
constexpr std::string_view kCurrencyCodes[] = {
    "usd", "eur", "gbp", "jpy", "chf", "cad", "aud", "nzd", "cny", "inr", "sek", "nok",
    "dkk", "isk", "pln", "czk", "huf", "brl", "mxn", "zar", "krw", "sgd", "hkd", "twd",
    "rub", "uah", "ils", "thb", "idr", "myr", "vnd", "sar", "aed", "egp", "ngn", "kes",
    "ars", "clp",
};

// Currencies by name or local sign, written after a number. "kr" stands
// for all the Nordic crowns: which one is not written.
const Table kCurrencyNames = {
    {"dollar", "usd"},  {"dollars", "usd"},  {"buck", "usd"},     {"bucks", "usd"},
    {"euro", "eur"},    {"euros", "eur"},    {"quid", "gbp"},     {"yen", "jpy"},
    {"yuan", "cny"},    {"rupee", "inr"},    {"rupees", "inr"},   {"rs", "inr"},
    {"franc", "chf"},   {"francs", "chf"},   {"fr", "chf"},       {"ruble", "rub"},
    {"rubles", "rub"},  {"rouble", "rub"},   {"roubles", "rub"},  {"rand", "zar"},
    {"zł", "pln"},      {"zloty", "pln"},    {"zlotys", "pln"},   {"zlotych", "pln"},
    {"baht", "thb"},    {"shekel", "ils"},   {"shekels", "ils"},  {"kr", "kr"},
    {"krona", "kr"},    {"kronor", "kr"},    {"krone", "kr"},     {"kroner", "kr"},
};

// Local abbreviations written before a number ("Rs 500", "Fr. 40",
// "kr 300"), besides the ISO codes.
const Table kCurrenciesBeforeNumber = {
    {"rs", "inr"}, {"fr", "chf"}, {"sfr", "chf"}, {"kr", "kr"},
};

// Currency signs by code point.
constexpr std::pair<UChar32, std::string_view> kCurrencySigns[] = {
    {'$', "usd"},    {0x20AC, "eur"}, {0xA3, "gbp"},   {0xA5, "jpy"},   {0x20B9, "inr"},
    {0x20A9, "krw"}, {0x20BD, "rub"}, {0x20BA, "try"}, {0x20AA, "ils"}, {0x20B1, "php"},
    {0x20AB, "vnd"}, {0x20B4, "uah"}, {0x20A6, "ngn"}, {0x0E3F, "thb"},
};

// Letters glued before "$" that name which dollar ("A$20", "NZ$ 15",
// "R$ 1.200,00"), lower-cased.
const Table kDollarPrefixes = {
    {"a", "aud"},  {"au", "aud"}, {"nz", "nzd"}, {"us", "usd"},  {"c", "cad"},  {"ca", "cad"},
    {"hk", "hkd"}, {"s", "sgd"},  {"sg", "sgd"}, {"nt", "twd"},  {"mx", "mxn"}, {"r", "brl"},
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
// Words of the two tables above that are also ordinary words or names.
constexpr std::string_view kOrdinaryDateWords[] = {
    "may", "march", "jan", "feb", "mar", "apr", "jun", "jul", "aug", "sep", "sept", "oct",
    "nov", "dec", "mon", "tue", "tues", "wed", "thu", "thur", "thurs", "fri", "sat", "sun",
};

struct DayWordRow {
  std::string_view word;
  DayWord value;
};
constexpr DayWordRow kDayWords[] = {
    {"today", {"today", ValueKind::kDayPart}},
    {"tomorrow", {"tomorrow", ValueKind::kDayPart}},
    {"yesterday", {"yesterday", ValueKind::kDayPart}},
    {"tonight", {"tonight", ValueKind::kDayPart}},
    {"morning", {"morning", ValueKind::kDayPart}},
    {"mornings", {"morning", ValueKind::kDayPart}},
    {"afternoon", {"afternoon", ValueKind::kDayPart}},
    {"afternoons", {"afternoon", ValueKind::kDayPart}},
    {"evening", {"evening", ValueKind::kDayPart}},
    {"evenings", {"evening", ValueKind::kDayPart}},
    {"night", {"night", ValueKind::kDayPart}},
    {"nights", {"night", ValueKind::kDayPart}},
    {"noon", {"12:00", ValueKind::kTime}},
    {"midday", {"12:00", ValueKind::kTime}},
    {"midnight", {"00:00", ValueKind::kTime}},
    {"q1", {"q1", ValueKind::kQuarter}},
    {"q2", {"q2", ValueKind::kQuarter}},
    {"q3", {"q3", ValueKind::kQuarter}},
    {"q4", {"q4", ValueKind::kQuarter}},
};

// Letters glued after digits that make a number form.
constexpr std::string_view kNumberSuffixes[] = {"st", "nd", "rd", "th", "am", "pm",
                                                "k",  "m",  "b",  "bn", "s",  "x"};

bool is_ascii_digit(UChar32 c) { return c >= '0' && c <= '9'; }

// ---- Splitting ---------------------------------------------------------------

std::string_view sign_currency(UChar32 c) {
  for (const auto& [sign, code] : kCurrencySigns) {
    if (sign == c) return code;
  }
  return {};
}

// Builds the words of one text.
class Splitter {
 public:
  explicit Splitter(std::string_view text) : text_(text) {
    for (size_t pos = 0; pos < text.size();) {
      const size_t at = pos;
      cps_.push_back({next_code_point(text, &pos), at});
    }
  }

  std::vector<Word> run() {
    const size_t n = cps_.size();
    for (size_t i = 0; i < n;) {
      if (!alnum(i)) {
        ++i;
        continue;
      }
      size_t j = i + 1;
      while (j < n) {
        if (alnum(j)) {
          ++j;
        } else if ((cps_[j].c == '\'' || cps_[j].c == 0x2019) && alnum(j - 1) && alnum(j + 1)) {
          j += 2;
        } else if ((cps_[j].c == '.' || cps_[j].c == ',' || cps_[j].c == ':') && digit(j - 1) &&
                   digit(j + 1)) {
          j += 2;
        } else {
          break;
        }
      }
      size_t start = i;
      std::string currency;
      if (const size_t letters = glued_currency(i, j, &currency); letters > 0) {
        start = i + letters;
      } else if (digit(i)) {
        currency = sign_before(i);
      }
      if (currency.empty() && digit(start)) currency = sign_after(j);
      const bool percent = j < n && cps_[j].c == '%' && digit(j - 1);
      add_word(start, j, std::move(currency), percent);
      i = j;
    }
    mark_positions();
    return std::move(out_);
  }

 private:
  struct Cp {
    UChar32 c;
    size_t offset;
  };

  bool alnum(size_t k) const { return k < cps_.size() && is_alphanumeric(cps_[k].c); }
  bool digit(size_t k) const { return k < cps_.size() && is_ascii_digit(cps_[k].c); }
  size_t byte_at(size_t k) const { return k < cps_.size() ? cps_[k].offset : text_.size(); }

  // The number of currency letters glued before the digits of the run
  // [i, j), setting *currency: a capital "R" before rand ("R3,000",
  // "R49.99", "R3k": a plain "R500" may be a road or a model, "R2-D2" a
  // name), "Rs" before rupees ("Rs500"). Zero when there are none.
  size_t glued_currency(size_t i, size_t j, std::string* currency) const {
    if (cps_[i].c != 'R') return 0;
    const size_t letters = i + 1 < j && cps_[i + 1].c == 's' ? 2 : 1;
    if (!digit(i + letters)) return 0;
    const size_t digits_at = byte_at(i + letters);
    const std::string rest = to_lower(text_.substr(digits_at, byte_at(j) - digits_at));
    const std::optional<DigitWord> d = read_digit_word(rest);
    if (!d || d->kind == DigitWord::kTime) return 0;
    const bool scaled = d->suffix == "k" || d->suffix == "m" || d->suffix == "bn";
    if (!d->suffix.empty() && !scaled) return 0;
    if (letters == 1) {
      const bool separated = d->digits.find_first_of(".,") != std::string::npos;
      if (!separated && !scaled) return 0;
      if (!digits_value(d->digits, true)) return 0;
      *currency = "zar";
    } else {
      *currency = "inr";
    }
    return letters;
  }

  // The currency of a sign right before the digits at i, or one space
  // before them ("$20", "€ 5"); for "$" the letters glued before it name
  // the dollar ("A$20"), and their word is dropped.
  std::string sign_before(size_t i) {
    if (i == 0) return {};
    size_t k = i - 1;
    if (cps_[k].c == ' ' && k > 0) --k;
    std::string code(sign_currency(cps_[k].c));
    if (code.empty() || cps_[k].c != '$') return code;
    size_t p = k;
    while (p > 0 && cps_[p - 1].c < 0x80 && is_alphabetic(cps_[p - 1].c)) --p;
    if (p == k || (p > 0 && alnum(p - 1))) return code;
    const std::string letters = to_lower(text_.substr(byte_at(p), byte_at(k) - byte_at(p)));
    const std::optional<std::string_view> dollar = lookup(kDollarPrefixes, letters);
    if (!dollar) return code;
    if (!out_.empty() && out_.back().offset == byte_at(p) && out_.back().end == byte_at(k)) {
      out_.pop_back();
    }
    return std::string(*dollar);
  }

  // The currency of a sign right after the number ending at j, or one
  // space after it ("20€", "20 €"), when no number follows the sign.
  std::string sign_after(size_t j) const {
    const size_t n = cps_.size();
    size_t k = j;
    if (k < n && cps_[k].c == ' ') ++k;
    if (k >= n) return {};
    const std::string_view code = sign_currency(cps_[k].c);
    size_t m = k + 1;
    if (m < n && cps_[m].c == ' ') ++m;
    if (code.empty() || digit(m)) return {};  // "20 $30": the sign is the next number's
    return std::string(code);
  }

  // Appends the word of code points [first, last), expanding a contraction.
  void add_word(size_t first, size_t last, std::string currency, bool percent) {
    const size_t start = byte_at(first), end = byte_at(last);
    bool capitalised = is_uppercase(cps_[first].c);
    // The typographic apostrophe (U+2019) reads as "'".
    std::string written;
    for (size_t k = first; k < last; ++k) {
      if (cps_[k].c == 0x2019) {
        written.push_back('\'');
      } else {
        written.append(text_.substr(cps_[k].offset, byte_at(k + 1) - cps_[k].offset));
      }
    }
    std::string lower = to_lower(written);
    auto push = [&](std::string w) {
      out_.push_back({std::move(w), start, end, capitalised, currency, percent});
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
      if (ending == "s" || ending == "m" || ending == "re" || ending == "ve" || ending == "ll" ||
          ending == "d") {
        lower.resize(apostrophe);
      }
    }
    push(std::move(lower));
  }

  // The text between byte offsets `from` and `to`; empty when `to` is not
  // after `from` (the words of one contraction share their span).
  std::string_view gap(size_t from, size_t to) const {
    return to > from ? text_.substr(from, to - from) : std::string_view();
  }

  std::string_view written(const Word& w) const { return text_.substr(w.offset, w.end - w.offset); }

  // One upper-case letter as written.
  bool is_single_capital(const Word& w) const {
    size_t pos = w.offset;
    if (pos >= w.end) return false;
    const UChar32 c = next_code_point(text_, &pos);
    return pos == w.end && is_uppercase(c);
  }

  // Fills sentence_start, pause_after and lone_capital.
  void mark_positions() {
    static constexpr std::string_view kPauseMarks = ".,;:!?()[]{}\n\r";
    for (size_t k = 0; k < out_.size(); ++k) {
      Word& w = out_[k];
      const Word* prev = k > 0 ? &out_[k - 1] : nullptr;
      const Word* next = k + 1 < out_.size() ? &out_[k + 1] : nullptr;
      const std::string_view after = gap(w.end, next ? next->offset : text_.size());
      w.pause_after = next == nullptr ||
                      after.find_first_of(kPauseMarks) != std::string_view::npos ||
                      after.find("\xE2\x80\x93") != std::string_view::npos ||  // en dash
                      after.find("\xE2\x80\x94") != std::string_view::npos;    // em dash
      if (prev == nullptr) {
        w.sentence_start = true;
      } else {
        const std::string_view before = gap(prev->end, w.offset);
        if (before.find_first_of("!?\n\r") != std::string_view::npos) {
          w.sentence_start = true;
        } else if (before.find('.') != std::string_view::npos) {
          // Not after "Mr." or an initial before a name ("J. Smith").
          const bool abbreviation =
              word_tables::contains(word_tables::kAbbreviations, written(*prev));
          const bool initial = is_single_capital(*prev) && w.capitalised &&
                               !word_tables::contains(word_tables::kStopWords, written(w));
          w.sentence_start = !abbreviation && !initial;
        }
      }
      w.lone_capital = is_single_capital(w) && w.text != "i" && stands_apart(w, next);
    }
  }

  // Nothing joins the word to its neighbours and it is no initial.
  bool stands_apart(const Word& w, const Word* next) const {
    auto ascii_alnum = [](char c) {
      return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    };
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    if (w.offset > 0) {
      const char b = text_[w.offset - 1];
      if (static_cast<unsigned char>(b) < 0x80 && !space(b) &&
          std::string_view("([{\"'").find(b) == std::string_view::npos) {
        return false;
      }
    }
    if (w.end < text_.size()) {
      const char a = text_[w.end];
      if (static_cast<unsigned char>(a) >= 0x80 || space(a) ||
          std::string_view(")]}\"'").find(a) != std::string_view::npos) {
        return true;
      }
      if (std::string_view(".,;:!?").find(a) == std::string_view::npos) return false;
      if (w.end + 1 < text_.size() && ascii_alnum(text_[w.end + 1])) return false;  // "U.S"
      // "J. Smith": a full stop, then a name.
      if (a == '.' && next != nullptr && next->capitalised &&
          !word_tables::contains(word_tables::kStopWords, written(*next))) {
        return false;
      }
    }
    return true;
  }

  std::string_view text_;
  std::vector<Cp> cps_;
  std::vector<Word> out_;
};

std::optional<std::string_view> currency_code(std::string_view word) {
  for (std::string_view code : kCurrencyCodes) {
    if (code == word) return code;
  }
  return std::nullopt;
}

// True when every "sep"-separated group of `s` after the first has three
// digits, the first one to three, and there is at least one `sep`.
bool grouped(std::string_view s, char sep) {
  size_t first = s.find(sep);
  if (first == std::string_view::npos || first == 0 || first > 3) return false;
  for (size_t p = first; p < s.size();) {
    const size_t q = s.find(sep, p + 1);
    const size_t len = (q == std::string_view::npos ? s.size() : q) - p - 1;
    if (len != 3) return false;
    if (q == std::string_view::npos) break;
    p = q;
  }
  return true;
}

double as_number(std::string_view whole, std::string_view fraction, char drop) {
  std::string plain;
  for (char c : whole) {
    if (c != drop) plain.push_back(c);
  }
  if (!fraction.empty()) {
    plain.push_back('.');
    plain.append(fraction);
  }
  return std::strtod(plain.c_str(), nullptr);
}


// ---- Reading values from words -------------------------------------------------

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
constexpr std::string_view kScaleSuffixes[] = {"", "k", "m", "b", "bn"};
constexpr std::string_view kOrdinalSuffixes[] = {"st", "nd", "rd", "th"};

bool is_ordinal_suffix(std::string_view s) { return word_tables::contains(kOrdinalSuffixes, s); }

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
std::optional<long> key_integer(const ValueItem& it) {
  long n = 0;
  const char* end = it.key.data() + it.key.size();
  const auto [p, ec] = std::from_chars(it.key.data(), end, n);
  if (ec != std::errc() || p != end) return std::nullopt;
  return n;
}

// The hour of `h` read with "am"/"pm".
std::optional<int> clock_hour(double h, bool pm) {
  if (h < 1 || h > 12 || h != std::floor(h)) return std::nullopt;
  const int hour = static_cast<int>(h) % 12;
  return pm ? hour + 12 : hour;
}

// Reads values from the words of one text.
class ValueReader {
 public:
  explicit ValueReader(std::span<const Word> words) : w_(words) {}

  // Word i starts a value: reads it.
  std::optional<ValueItem> read(size_t i) const {
    // A currency before a number: "USD 20", "CHF 40", "Rs 500", "Fr. 40".
    if (auto code = currency_before_number(at(i))) {
      if (auto n = number_at(i + 1); n && n->first.kind != DigitWord::kTime &&
                                      word_tables::contains(kScaleSuffixes, n->first.suffix)) {
        return read_number(i, i + 1, n->first, n->second, std::string(*code));
      }
    }
    if (auto n = number_at(i)) return read_number(i, i, n->first, n->second, w_[i].currency);
    const Word& word = w_[i];
    if (word.lone_capital && !word.sentence_start) {
      return item(word.text, i, i + 1, ValueKind::kLetter);  // "type B", "Plan A"
    }
    if (auto d = day_word(word.text)) return item(std::string(d->key), i, i + 1, d->kind);
    const auto month = month_of(word.text);
    const auto weekday = weekday_of(word.text);
    if (month || weekday) {
      // A month or weekday that is also an ordinary word ("may", "march",
      // "sat") is one where written with a capital inside its sentence,
      // before a day number or year ("march 3", "May 2027"), or, for a
      // month, after a word that makes it one.
      if (!is_ordinary_word_too(word.text) || (word.capitalised && !word.sentence_start) ||
          date_number_at(i + 1, true) || (month && month_cue_before(i))) {
        return item(std::string(month ? *month : *weekday), i, i + 1,
                    month ? ValueKind::kMonth : ValueKind::kWeekday);
      }
    }
    return std::nullopt;
  }

  // Numbers beside a month become days of the month; four digits right
  // after a date, or 1900..2099 after a year cue, become years.
  void mark_dates(std::vector<ValueItem>& v) const {
    auto kind_at = [&](size_t k) { return k < v.size() ? v[k].kind : ValueKind::kLiteral; };
    for (size_t k = 0; k < v.size(); ++k) {
      ValueItem& it = v[k];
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
      const bool after_cue = *n >= 1900 && *n <= 2099 && it.first > 0 &&
                             word_tables::contains(kYearCues, at(it.first - 1));
      if (after_date || after_cue) it.kind = ValueKind::kYear;
    }
  }

 private:
  const std::string& at(size_t i) const {
    static const std::string& empty = *new const std::string();  // never destroyed
    return i < w_.size() ? w_[i].text : empty;
  }

  static ValueItem item(std::string key, size_t first, size_t last, ValueKind kind) {
    return {std::move(key), first, last, kind};
  }

  // The number that starts at word i (digits, a count word, or a run of
  // number words, "a" before a scale word), with the index after it; none
  // when word i starts no number.
  std::optional<std::pair<DigitWord, size_t>> number_at(size_t i) const {
    if (auto d = read_digit_word(at(i))) return std::make_pair(*d, i + 1);
    DigitWord f;
    f.kind = DigitWord::kNumber;
    if (auto c = count_value(at(i))) {
      f.value = *c;
      return std::make_pair(f, i + 1);
    }
    // Number words: "twenty five", "two hundred and five", "a dozen",
    // "twenty-first". A unit word ends the run unless a scale follows; an
    // ordinal always ends it.
    enum { kNone, kUnit, kTens, kScale } last = kNone;
    double total = 0, current = 0;
    size_t j = i;
    if (at(j) == "a" && scale_value(at(j + 1))) ++j;
    for (; j < w_.size(); ++j) {
      const std::string& w = at(j);
      if (auto c = cardinal_value(w)) {
        if (last == kUnit || (last == kTens && *c >= 10)) break;
        current += *c;
        last = *c >= 20 ? kTens : kUnit;
      } else if (auto o = ordinal_value(w)) {
        if (last == kUnit || (last == kTens && *o >= 10)) break;
        current += *o;
        last = kUnit;
        ++j;
        break;
      } else if (auto s = scale_value(w)) {
        const double base = current == 0 ? 1 : current;
        if (*s >= 1000) {
          total += base * *s;
          current = 0;
        } else {
          current = base * *s;
        }
        last = kScale;
      } else if (w == "and" && last != kNone && cardinal_value(at(j + 1))) {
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
    const std::optional<DigitWord> d = read_digit_word(at(k));
    if (!d || d->kind != DigitWord::kNumber) return false;
    if (d->digits.find_first_not_of("0123456789") != std::string::npos) return false;
    if (!d->suffix.empty() && !is_ordinal_suffix(d->suffix)) return false;
    if (unit_after_number(at(k + 1)) || currency_after_number(at(k + 1))) return false;
    if (d->value >= 1 && d->value <= 31) return true;
    return year && d->digits.size() == 4 && d->suffix.empty();
  }

  // True when the month word i, written in lower case or opening its
  // sentence, stands as a month by the word before it.
  bool month_cue_before(size_t i) const {
    if (i == 0 || w_[i - 1].pause_after) return false;
    const std::string& prev = at(i - 1);
    if (word_tables::contains(kMonthCues, prev)) return true;
    if (word_tables::contains(kClauseEndMonthCues, prev)) return w_[i].pause_after;
    return date_number_at(i - 1, false);  // "3rd march"
  }

  // Reads the number f of words [i, j) with what goes with it (a unit, a
  // currency, "am"/"pm", "times"); the value starts at word `from` (a
  // currency written before it, or i). `money` is the currency written
  // before or on the number, empty when none.
  ValueItem read_number(size_t from, size_t i, const DigitWord& f, size_t j,
                        std::string money) const {
    const Word& first = w_[i];
    if (f.kind == DigitWord::kTime) {
      int hour = f.hour;
      if ((f.suffix == "pm" || at(j) == "pm") && hour < 12) hour += 12;
      if ((f.suffix == "am" || at(j) == "am") && hour == 12) hour = 0;
      const size_t end = f.suffix.empty() && (at(j) == "am" || at(j) == "pm") ? j + 1 : j;
      return item(format_time(hour, f.minute), from, end, ValueKind::kTime);
    }
    auto literal = [&] {
      return item(first.text, from, j, ValueKind::kLiteral);  // "1.2.3", "1990s", "4x4"
    };
    const std::string& s = f.suffix;
    std::string unit;
    double scale = 1;
    size_t end = j;
    if (s == "am" || s == "pm") {
      if (auto h = clock_hour(f.value, s == "pm"); h && f.kind == DigitWord::kNumber) {
        return item(format_time(*h, 0), from, end, ValueKind::kTime);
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
    } else if (auto u = unit_after_number(s); u && s != "s") {
      unit = *u;
    } else if (auto c = currency_after_number(s)) {
      if (money.empty()) money = *c;  // "500kr"
    } else if (!s.empty()) {
      return literal();
    }
    if (first.percent || w_[j - 1].percent) {
      unit.assign(1, '%');  // not = "%": g++ 12 sees a false overflow there
      money.clear();
    } else if (money.empty() && unit.empty()) {
      if (auto c = currency_after_number(at(j))) {  // "20 USD", "3.000 kr", "5 quid"
        money = *c;
        end = j + 1;
      }
    }
    double v = f.value;
    if (!money.empty() && !f.digits.empty()) {
      // Written as money, "." may group thousands ("3.000 kr").
      const std::optional<double> m = digits_value(f.digits, true);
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
          return item(format_time(*h, 0), from, j + 1, ValueKind::kTime);
        }
      }
      if ((next == "a" || next == "p") && at(j + 1) == "m") {
        if (auto h = clock_hour(v, next == "p")) {
          return item(format_time(*h, 0), from, j + 2, ValueKind::kTime);
        }
      }
      if (next == "o'clock") {
        if (auto h = clock_hour(v, false)) {
          return item(format_time(*h, 0), from, j + 1, ValueKind::kTime);
        }
      }
      if ((next == "in" && at(j + 1) == "the") || next == "at") {
        const size_t part = next == "at" ? j + 1 : j + 2;
        const std::string& p = at(part);
        const bool pm = p == "afternoon" || p == "evening" || (next == "at" && p == "night");
        if (p == "morning" || pm) {
          if (auto h = clock_hour(v, pm)) {
            return item(format_time(*h, 0), from, part + 1, ValueKind::kTime);
          }
        }
      }
      if (next == "per" && at(j + 1) == "cent") {
        unit.assign(1, '%');
        end = j + 2;
      } else if (auto u = unit_after_number(next)) {
        unit = *u;
        end = j + 1;
      } else if (next == "times") {
        end = j + 1;  // "two times" = "twice"
      }
    }
    if (!money.empty()) return item(format_number(v) + " " + money, from, end, ValueKind::kAmount);
    if (!unit.empty()) {
      return item(format_number(v) + " " + unit, from, end,
                  unit == "%" ? ValueKind::kPercent : ValueKind::kAmount);
    }
    return item(format_number(v), from, end, ValueKind::kNumber);
  }

  std::span<const Word> w_;
};

}  // namespace

std::vector<Word> split_words(std::string_view text) { return Splitter(text).run(); }

std::optional<double> cardinal_value(std::string_view word) {
  return lookup_number(kCardinals, word);
}
std::optional<double> ordinal_value(std::string_view word) {
  return lookup_number(kOrdinals, word);
}
std::optional<double> scale_value(std::string_view word) { return lookup_number(kScales, word); }
std::optional<double> count_value(std::string_view word) { return lookup_number(kCounts, word); }

std::optional<double> digits_value(std::string_view s, bool money) {
  if (s.empty() || !is_ascii_digit(static_cast<unsigned char>(s.front())) ||
      !is_ascii_digit(static_cast<unsigned char>(s.back()))) {
    return std::nullopt;
  }
  for (char c : s) {
    if (!is_ascii_digit(static_cast<unsigned char>(c)) && c != '.' && c != ',') return std::nullopt;
  }
  const auto dots = std::count(s.begin(), s.end(), '.');
  const auto commas = std::count(s.begin(), s.end(), ',');
  const size_t last = s.find_last_of(".,");
  if (last == std::string_view::npos) return as_number(s, {}, 0);
  const std::string_view whole = s.substr(0, last), fraction = s.substr(last + 1);
  if (dots > 0 && commas > 0) {
    // The last mark is the decimal one; the other groups thousands.
    const char decimal = s[last];
    const char group = decimal == '.' ? ',' : '.';
    if (whole.find(decimal) != std::string_view::npos || !grouped(whole, group)) {
      return std::nullopt;
    }
    return as_number(whole, fraction, group);
  }
  const char mark = s[last];
  if (grouped(s, mark) && (mark == ',' || money)) return as_number(s, {}, mark);
  if (mark == ',' && commas == 1 && fraction.size() <= 2) return as_number(whole, fraction, 0);
  if (mark == '.' && dots == 1) return as_number(whole, fraction, 0);
  return std::nullopt;
}

std::optional<DigitWord> read_digit_word(std::string_view w) {
  if (w.empty() || !is_ascii_digit(static_cast<unsigned char>(w[0]))) return std::nullopt;
  size_t n = 0;
  while (n < w.size() && (is_ascii_digit(static_cast<unsigned char>(w[n])) || w[n] == '.' ||
                          w[n] == ',' || w[n] == ':')) {
    ++n;
  }
  DigitWord f;
  f.digits = std::string(w.substr(0, n));
  f.suffix = std::string(w.substr(n));
  for (char c : f.suffix) {
    // Letters only (a byte beyond ASCII is part of a letter: "zł"); digits
    // after letters make a literal ("4x4", "1a2").
    if (static_cast<unsigned char>(c) < 0x80 && (c < 'a' || c > 'z')) return f;
  }
  const std::string_view num = f.digits;
  if (num.find(':') != std::string_view::npos) {
    int h = 0, m = 0, len_h = 0, len_m = 0;
    size_t i = 0;
    for (; i < num.size() && is_ascii_digit(static_cast<unsigned char>(num[i])); ++i, ++len_h) {
      h = h * 10 + (num[i] - '0');
    }
    if (i >= num.size() || num[i] != ':') return f;
    for (++i; i < num.size() && is_ascii_digit(static_cast<unsigned char>(num[i])); ++i, ++len_m) {
      m = m * 10 + (num[i] - '0');
    }
    // "hh:mm" or "hh:mm:ss" (the seconds dropped).
    if (i < num.size() && !(num[i] == ':' && num.size() - i == 3)) return f;
    if (len_h < 1 || len_h > 2 || len_m != 2 || h > 24 || m > 59) return f;
    f.kind = DigitWord::kTime;
    f.hour = h;
    f.minute = m;
    return f;
  }
  if (const std::optional<double> v = digits_value(num, false)) {
    f.kind = DigitWord::kNumber;
    f.value = *v;
  }
  return f;
}

std::optional<std::string_view> unit_after_number(std::string_view word) {
  return lookup(kUnits, word);
}

std::optional<std::string_view> currency_after_number(std::string_view word) {
  if (auto code = currency_code(word)) return code;
  return lookup(kCurrencyNames, word);
}

std::optional<std::string_view> currency_before_number(std::string_view word) {
  if (auto code = currency_code(word)) return code;
  return lookup(kCurrenciesBeforeNumber, word);
}

std::optional<std::string_view> month_of(std::string_view word) { return lookup(kMonths, word); }
std::optional<std::string_view> weekday_of(std::string_view word) {
  return lookup(kWeekdays, word);
}

bool is_ordinary_word_too(std::string_view word) {
  return word_tables::contains(kOrdinaryDateWords, word);
}

std::optional<DayWord> day_word(std::string_view word) {
  for (const DayWordRow& row : kDayWords) {
    if (row.word == word) return row.value;
  }
  return std::nullopt;
}

bool is_value_word(std::string_view word) {
  if (const std::optional<DigitWord> d = read_digit_word(word)) {
    if (d->kind == DigitWord::kLiteral) return false;
    const std::string& s = d->suffix;
    return s.empty() || word_tables::contains(kNumberSuffixes, s) || lookup(kUnits, s) ||
           currency_after_number(s);
  }
  return month_of(word) || weekday_of(word) || day_word(word) || lookup(kUnits, word) ||
         word == "am" || word == "pm" || currency_after_number(word);
}

bool is_value_like_name(std::string_view name) {
  const std::vector<Word> words = split_words(name);
  return !words.empty() && std::all_of(words.begin(), words.end(),
                                       [](const Word& w) { return is_value_word(w.text); });
}

std::optional<ValueItem> read_value_at(std::span<const Word> words, size_t i) {
  if (i >= words.size()) return std::nullopt;
  return ValueReader(words).read(i);
}

void mark_dates(std::span<const Word> words, std::vector<ValueItem>& values) {
  ValueReader(words).mark_dates(values);
}

std::vector<ValueItem> read_values(std::span<const Word> words) {
  const ValueReader reader(words);
  std::vector<ValueItem> out;
  for (size_t i = 0; i < words.size();) {
    std::optional<ValueItem> v = reader.read(i);
    if (!v) {
      ++i;
      continue;
    }
    i = std::max(v->last, i + 1);
    out.push_back(std::move(*v));
  }
  reader.mark_dates(out);
  return out;
}

}  // namespace vexlordb::text
