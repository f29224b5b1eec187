// The words that state values (numbers, amounts, currencies, times of day,
// dates) and the split of a text into words for reading them. Every table
// of such words is written here once, below the layers that read values
// (the pair judgement and subject-evidence test of the conflict machinery;
// extraction may ask them too). All functions are pure.
//
// Texts are UTF-8; ill-formed bytes separate words and never fail a call.

#ifndef VEXLORDB_KNOWLEDGE_VALUE_WORDS_H_
#define VEXLORDB_KNOWLEDGE_VALUE_WORDS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexlordb::text {

// What a value states.
enum class ValueKind : uint8_t {
  kNumber,    // a count or number without a unit ("3", "twelve", "twice")
  kAmount,    // a number with a unit or currency ("5 km", "$20", "R3,000")
  kPercent,   // "10%", "3 per cent"
  kTime,      // a time of day ("16:15", "6 pm", "noon")
  kMonth,     // "march", "dec"
  kDay,       // a day of the month beside a month ("3rd" in "March 3rd")
  kWeekday,   // "monday", "fri"
  kDayPart,   // a part of the day or a relative day ("morning", "tomorrow")
  kQuarter,   // "q1" .. "q4"
  kYear,      // four digits beside a date or after a date preposition
  kLetter,    // a lone capital letter ("type B", "Plan A")
  kLiteral,   // digits read as written ("1.2.3", "1990s")
};

// ---- Splitting -----------------------------------------------------------

// A word of a text as the value readers split it.
struct Word {
  std::string text;          // lower-cased; a typographic apostrophe becomes "'"
  size_t offset = 0;         // byte offset of the word in the text
  size_t end = 0;            // byte offset just past it
  bool capitalised = false;  // its first letter is upper case in the text
  // The currency written on a number ("usd" for "$20", "20$", "$ 20" or
  // "US$20", "aud" for "A$20", "zar" for "R3,000", "inr" for "₹500" or
  // "Rs500"); empty when none. A currency's letters glued to the number
  // ("R", "Rs", the "A" of "A$") are no word of their own.
  std::string currency;
  bool percent = false;         // "%" follows it
  bool sentence_start = false;  // the first word of its sentence
  // A clause mark (. , ; : ! ? a bracket, a dash, a line break) or the end
  // of the text follows it.
  bool pause_after = false;
  // One capital letter standing apart: white space or punctuation around
  // it, nothing joining it to a neighbour ("T-shirt", "AT&T", "A/B",
  // "U.S.") and not an initial before a name ("J. Smith").
  bool lone_capital = false;
};

// The words of `text`: runs of Unicode letters and digits, an apostrophe
// kept between two of them and "." "," ":" between two digits. "n't"
// becomes a word "not" ("can't" -> "can not", "won't" -> "will not"),
// "cannot" becomes "can not"; the other contraction endings ("'s", "'m",
// "'re", "'ve", "'ll", "'d") are dropped.
std::vector<Word> split_words(std::string_view text);

// ---- Numbers ---------------------------------------------------------------

// Number words by their value: cardinals ("one" .. "ninety"), ordinals
// ("first" .. "thirtieth"), scales ("hundred", "thousand", "million",
// "billion", "dozen") and counts ("once", "twice", "thrice").
std::optional<double> cardinal_value(std::string_view word);
std::optional<double> ordinal_value(std::string_view word);
std::optional<double> scale_value(std::string_view word);
std::optional<double> count_value(std::string_view word);

// The number written with digits `digits` (ASCII digits with "." and ","
// between them). "," groups thousands when every group after the first has
// three digits ("1,500"); a single "," before one or two digits is a
// decimal comma ("3,5"). One "." is a decimal point ("3.50"). With both,
// the last is the decimal mark and the other groups thousands ("1,200.50",
// "1.200,50"). In an amount of money (`money`), "." before three digits
// groups thousands ("3.000 kr", "1.000.000"). Nothing for any other form
// ("1.2.3").
std::optional<double> digits_value(std::string_view digits, bool money);

// A lower-cased word that starts with a digit.
struct DigitWord {
  enum Kind { kNumber, kTime, kLiteral } kind = kLiteral;
  std::string digits;        // the leading digits with their separators
  double value = 0;          // kNumber: digits_value(digits, false)
  int hour = 0, minute = 0;  // kTime ("hh:mm" or "hh:mm:ss", the seconds dropped)
  std::string suffix;        // letters glued after the digits ("pm", "k", "km", "rd")
};
// Nothing when `word` does not start with an ASCII digit; a literal when
// letters and digits mix after the digits or the digits read as no number.
std::optional<DigitWord> read_digit_word(std::string_view word);

// ---- Units and currencies --------------------------------------------------

// The canonical form of a unit written after a number ("kilometres" ->
// "km", "hrs" -> "h", "percent" -> "%"); not currencies.
std::optional<std::string_view> unit_after_number(std::string_view word);

// The currency (a lower-case ISO code, or "kr" for the Nordic crowns) of a
// word written after a number: an ISO code ("usd", "chf"), a currency's
// name ("dollars", "euro", "rand", "quid", "zloty") or local sign ("kr",
// "zł").
std::optional<std::string_view> currency_after_number(std::string_view word);

// The currency of a word written before a number: an ISO code ("usd",
// "chf"), "rs" (rupees), "fr" or "sfr" (Swiss francs), "kr".
std::optional<std::string_view> currency_before_number(std::string_view word);

// ---- Dates and times of day --------------------------------------------

// The month a word names, full or abbreviated ("sept" -> "september").
std::optional<std::string_view> month_of(std::string_view word);
// The weekday a word names, full, plural or abbreviated ("fri" -> "friday").
std::optional<std::string_view> weekday_of(std::string_view word);
// True for a month or weekday word that is also an ordinary English word
// or name ("may", "march", "sat", "jan").
bool is_ordinary_word_too(std::string_view word);

// A day word read as a value by itself: a relative day or part of the day
// ("tomorrow", "evenings" -> "evening"), a time ("noon" -> "12:00") or a
// quarter ("q2").
struct DayWord {
  std::string_view key;
  ValueKind kind;
};
std::optional<DayWord> day_word(std::string_view word);

// ---- Values read from words -----------------------------------------------

// A value read from the words of a text: its normalised key, its kind and
// the words [first, last) it spans. Keys: a number as written in digits
// ("110" for "a hundred and ten"), an amount with its currency or unit
// ("110 usd", "1050 gbp", "5 km", "10 %"), a time of day as "hh:mm"
// ("06:00" for "six in the morning"), a month or weekday by its full name.
struct ValueItem {
  std::string key;
  size_t first = 0;
  size_t last = 0;
  ValueKind kind = ValueKind::kLiteral;
};

// The value that starts at words[i], with what goes with it (a currency
// written before or after it, a unit, "am"/"pm", "o'clock", "in the
// morning", "per cent", "times"): numbers in digits or words ("twenty
// five", "a hundred and ten", "a dozen", "twice"), amounts, percentages,
// times of day, months and weekdays (one that is also an ordinary word,
// "may", "march", "sat", only where it stands as a date), relative days and
// parts of the day, quarters and lone capitals ("type B"). Nothing when no
// value starts there.
std::optional<ValueItem> read_value_at(std::span<const Word> words, size_t i);

// The values of `words` read in text order (read_value_at from each word
// no value spans), days and years marked (mark_dates).
std::vector<ValueItem> read_values(std::span<const Word> words);

// Marks, among values read in text order, the numbers beside a month as
// days of the month ("March 3rd", "the 3rd of march"), and four digits
// right after a date ("March 2027", "Q2 2027"), or 1900..2099 after "in",
// "since", ..., as years.
void mark_dates(std::span<const Word> words, std::vector<ValueItem>& values);

// ---- Whole words and names -----------------------------------------------

// True when the lower-cased word is a value by itself: a number form
// (digits with "." "," ":" inside, an ordinal, "am"/"pm", "k", "m", "bn",
// "x" or a unit or currency glued on), a month or weekday (full or
// abbreviated), a quarter (q1-q4), a relative day or part of the day,
// "am"/"pm", or a unit, currency code or currency name.
bool is_value_word(std::string_view word);

// True when `name` has at least one word (split_words) and every word is a
// value word ("PM", "08", "December", "13764 EUR", "Q2 2027", "R3,000").
bool is_value_like_name(std::string_view name);

}  // namespace vexlordb::text

#endif  // VEXLORDB_KNOWLEDGE_VALUE_WORDS_H_
