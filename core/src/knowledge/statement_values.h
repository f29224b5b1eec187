// The values the statement reader (knowledge/statements.h) reads at a
// place of a clause, by the shape the attribute's value has
// (statement_tables.h): names and places, people, things owned, jobs,
// words of the lexicon, numbers, dates, weekdays, times, money, phone
// numbers, e-mail and postal addresses, blood types. Internal to the
// reader.

#ifndef VEXLORDB_KNOWLEDGE_STATEMENT_VALUES_H_
#define VEXLORDB_KNOWLEDGE_STATEMENT_VALUES_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/statement_tables.h"
#include "knowledge/statement_words.h"
#include "knowledge/statements.h"
#include "knowledge/value_words.h"

namespace vexlordb::statements::detail {

// A value read at a place of a clause.
struct ValueRead {
  Value value;
  size_t end = 0;  // the token after the value
  bool ok = false;
  std::string period;  // amounts: "hour", "day", "week", "month", "year"; else empty
};

// The values of one text's words.
class ValuesOfText : public WordsOfText {
 public:
  explicit ValuesOfText(std::string_view text) : WordsOfText(text) {}

 protected:
  using Shape = tables::Shape;

  // The value of shape `shape` (of `attribute`, which some shapes read
  // apart: "home" looks through "a flat in Bath") at tokens [b, e).
  ValueRead read_value(Shape shape, size_t b, size_t e, const std::string& attribute) const;
  // The shape of an attribute's value; a word when the tables know none.
  static Shape shape_of(const std::string& attribute);

  // The readers of read_value, by shape.
  ValueRead read_name_value(Shape shape, size_t b, size_t e, const std::string& attribute) const;
  ValueRead read_word_value(size_t b, size_t e, const std::string& attribute) const;
  ValueRead read_date(size_t b, size_t e) const;
  // Money: "£1,050", "1050 pounds", "a hundred and ten bucks"; its period
  // ("a month", "per hour", "/hr").
  ValueRead read_amount(size_t b, size_t e) const;
  ValueRead read_phone(size_t b, size_t e) const;
  ValueRead read_email(size_t b, size_t e) const;
  // An address runs to the end of its sentence ("4 Elm Row, Leith").
  ValueRead read_address(size_t b, size_t e) const;
  ValueRead read_blood_type(size_t b, size_t e) const;
  // A length of time, in minutes ("40 minutes", "an hour and a half").
  ValueRead read_duration(size_t b, size_t e) const;
  // A weight ("68 kg", "11 stone 4") or a height ("5 foot 10", "1.78 m").
  ValueRead read_measure(Shape shape, size_t b, size_t e) const;

  // Skips determiners and adjectives that say nothing of the value ("a
  // lovely little", "fluent", "about").
  size_t skip_value_start(size_t k, size_t e) const;
  // The values of tokens [b, e) (value_words.h), read from a word or two
  // before b (a month's cue: "in may", "the 3rd of march").
  std::vector<text::ValueItem> values_in(size_t b, size_t e) const;
  // Tokens [b, e) as one name's key, the contractions' verbs left out.
  std::string clean_name(size_t b, size_t e) const;
  // The head of a job is an occupation ("a paediatric nurse").
  bool occupation(const std::string& head) const;

  // "at 4": the hour of the day a reader takes it for (8 to 11 the
  // morning, 12 noon, 1 to 7 the afternoon or evening); empty for no hour.
  static std::string bare_hour(const std::string& key);
  // A time's key ("hh:mm") for an attribute whose part of the day is
  // known, when the text says no "am" or "pm" ("up at 6" is 06:00).
  static std::string hour_of_day(const std::string& key, const std::string& text,
                                 const std::string& attribute);
  // 1 to 12 for a month's full name; 0 for another word.
  static int month_number(std::string_view month);
  // A currency's key ("gbp", "kr") after an amount's number.
  static bool is_money(const std::string& key);
  // "hour", "day", "week", "month" or "year" of a word of a period
  // ("hourly", "pcm", "annum"); empty for another word.
  static std::string period_of(const std::string& word);
  // The singular of a noun ("cherries" -> "cherry", "peanuts" -> "peanut");
  // the word itself when the lexicon knows none.
  static std::string singular(const std::string& word);
  static bool is_noun(const std::string& word);
  // A verb's form at k standing as a plural noun at the end of a noun phrase.
  bool plural_noun_here(size_t k, size_t e) const;
  // A word the lexicon knows only as an adverb ("there", "indeed").
  static bool adverb_only(const std::string& word);
  // A kind of dog, cat or other animal kept at home.
  static bool is_animal(const std::string& word);
  // The last word of a key ("oat milk" -> "milk").
  static std::string last_word(const std::string& key);
  // An amount's key with its currency or unit ("30 gbp").
  static bool has_currency(const Value& v);
};

}  // namespace vexlordb::statements::detail

#endif  // VEXLORDB_KNOWLEDGE_STATEMENT_VALUES_H_
