#include "knowledge/statement_values.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "knowledge/lexicon.h"
#include "knowledge/unicode_text.h"
#include "knowledge/word_tables.h"

namespace vexlordb::statements::detail {

using tables::Shape;

namespace {

namespace tb = tables;
using text::ValueKind;
using text::Word;

constexpr std::string_view kDeterminers[] = {"a",     "an",   "the",   "my",   "our",   "your",
                                             "his",   "her",  "their", "this", "that",  "these",
                                             "those", "some", "any",   "its",  "every", "each"};
// Adjectives dropped from the start of a value ("a lovely little flat").
constexpr std::string_view kValueAdjectives[] = {
    "new",    "old",        "little",   "small",  "big",     "lovely",        "nice",
    "local",  "same",       "current",  "brand",  "tiny",    "huge",          "great",
    "good",   "beautiful",  "gorgeous", "cute",   "amazing", "shiny",         "second",
    "hand",   "secondhand", "used",     "proper", "own",     "first",         "ripe",
    "fresh",  "lifelong",   "die",      "hard",   "diehard", "massive",       "die-hard",
    "real",   "true",       "decent",   "fluent", "some",    "basic",         "conversational",
    "native", "bit",        "about",    "around", "roughly", "approximately", "nearly",
    "almost", "over",       "under",    "just",
};

}  // namespace

// The value of shape `shape` at tokens [b, e).
ValueRead ValuesOfText::read_value(Shape shape, size_t b, size_t e,
                                   const std::string& attribute) const {
  ValueRead out;
  if (b >= e) return out;
  switch (shape) {
    case Shape::kPlace:
    case Shape::kPerson:
    case Shape::kThing: return read_name_value(shape, b, e, attribute);
    case Shape::kJob: {
      size_t k = skip_value_start(b, e);
      size_t end = k;
      while (end < e && noun_word(end)) {
        ++end;
        if (pause(end - 1)) break;
      }
      if (end == k) return out;
      const std::string head = at(end - 1);
      if (!occupation(head)) return out;
      out.ok = true;
      out.value = {ValueType::kWord, written(k, end), join(k, end)};
      out.end = end;
      return out;
    }
    case Shape::kWord: return read_word_value(b, e, attribute);
    case Shape::kNumber: {
      const std::optional<text::ValueItem> it =
          text::read_value_at(std::span<const Word>(w_.data(), e), b);
      if (!it) return out;
      std::string key;
      size_t end = it->last;
      if (it->kind == ValueKind::kNumber) {
        key = it->key;
        if (is(end, "years") || is(end, "year") || is(end, "yrs") || is(end, "yo")) ++end;
      } else if (it->kind == ValueKind::kAmount && it->key.ends_with(" year")) {
        key = it->key.substr(0, it->key.size() - 5);
      } else {
        return out;
      }
      if (is(end, "old")) ++end;
      if (key.find('.') != std::string::npos && attribute == "age") return out;
      if (attribute == "age") {
        const long n = std::strtol(key.c_str(), nullptr, 10);
        if (n > 130 || key.size() > 3) return out;
        if (end < e && !pause(end - 1) && noun_word(end) &&
            !in({"today", "now", "this", "next"}, at(end)) && is_noun(at(end)) &&
            !word_tables::contains(word_tables::kInterjections, at(end))) {
          return out;  // "30 minutes", "5 cats"
        }
      }
      out.ok = true;
      out.value = {ValueType::kNumber, written(b, end), key};
      out.end = end;
      return out;
    }
    case Shape::kDate: return read_date(b, e);
    case Shape::kDay:
    case Shape::kTime: {
      for (size_t k = b; k < e; ++k) {
        const std::optional<text::ValueItem> it =
            text::read_value_at(std::span<const Word>(w_.data(), e), k);
        if (!it) continue;
        if (shape == Shape::kDay && it->kind == ValueKind::kWeekday) {
          out.ok = true;
          out.value = {ValueType::kDay, written(k, it->last), it->key};
          out.end = it->last;
          return out;
        }
        if (shape == Shape::kTime && it->kind == ValueKind::kTime) {
          out.ok = true;
          out.value = {ValueType::kTime, written(k, it->last),
                       hour_of_day(it->key, written(k, it->last), attribute)};
          out.end = it->last;
          return out;
        }
        // "at 9", "from 9 to 9:30", "not 9": an hour of the day.
        if (shape == Shape::kTime && it->kind == ValueKind::kNumber && k == b) {
          const std::string hour = bare_hour(it->key);
          if (hour.empty()) return out;
          out.ok = true;
          out.value = {ValueType::kTime, written(k, it->last),
                       hour_of_day(hour, written(k, it->last), attribute)};
          out.end = it->last;
          return out;
        }
      }
      return out;
    }
    case Shape::kAmount: return read_amount(b, e);
    case Shape::kPhone: return read_phone(b, e);
    case Shape::kEmail: return read_email(b, e);
    case Shape::kAddress: return read_address(b, e);
    case Shape::kBloodType: return read_blood_type(b, e);
    case Shape::kNone:
      out.ok = true;
      out.end = b;
      return out;
    case Shape::kWeight:
    case Shape::kHeight: return read_measure(shape, b, e);
    case Shape::kDuration: return read_duration(b, e);
    case Shape::kCode: {
      // A code as written, to the end of its phrase: "4411", "KX4 9PQ".
      size_t k = b;
      if (in({"now", "still", "actually"}, at(k))) ++k;
      size_t end = k;
      while (end < e && end < k + 4 && !info_[end].synthetic &&
             !(end > k && (function_word(at(end)) || !noun_word(end)) && !digits(end))) {
        ++end;
        if (pause(end - 1) && !info_[end - 1].joined) break;
      }
      if (end == k || function_word(at(k)) || in({"a", "an", "the"}, at(k))) return out;
      out.ok = true;
      out.value = {ValueType::kWord, written(k, end), text::to_lower(written(k, end))};
      out.end = end;
      return out;
    }
  }
  return out;
}

// A length of time in minutes: "40 minutes", "an hour", "half an hour",
// "an hour and a half", "1.5 hours", "a couple of hours".
ValueRead ValuesOfText::read_duration(size_t b, size_t e) const {
  ValueRead out;
  size_t k = skip_value_start(b, e);
  double minutes = -1;
  size_t end = k;
  const auto unit_minutes = [](std::string_view unit) {
    return unit == "h" ? 60.0 : unit == "min" ? 1.0 : -1.0;
  };
  if (is(k, "half") && in({"an", "a"}, at(k + 1)) && is(k + 2, "hour")) {
    minutes = 30;
    end = k + 3;
  } else if (is(k, "hour") || (is(k, "couple") && is(k + 1, "of") && is(k + 2, "hours"))) {
    minutes = is(k, "hour") ? 60 : 120;
    end = is(k, "hour") ? k + 1 : k + 3;
  } else if (const std::optional<text::ValueItem> it =
                 text::read_value_at(std::span<const Word>(w_.data(), e), k);
             it && it->kind == ValueKind::kAmount) {
    const size_t space = it->key.find(' ');
    if (space == std::string::npos) return out;
    const double unit = unit_minutes(std::string_view(it->key).substr(space + 1));
    if (unit < 0) return out;
    minutes = std::strtod(it->key.c_str(), nullptr) * unit;
    end = it->last;
  } else {
    return out;
  }
  // "an hour and a half", "two and a half hours" are read above as far as
  // their first unit; "and a half" adds half of it.
  if (is(end, "and") && is(end + 1, "a") && is(end + 2, "half")) {
    minutes += minutes >= 60 ? 30 : minutes / 2;
    end += 3;
  }
  if (minutes <= 0 || minutes > 24 * 60) return out;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f min", minutes);
  out.ok = true;
  out.value = {ValueType::kAmount, written(k, end), buf};
  out.end = end;
  return out;
}

// A weight in kilograms or a height in centimetres, from any unit people
// say them in: "68 kg", "150 lbs", "11 stone 4", "1.78 m", "178cm", "5 foot
// 10", "six foot two", "5'10".
ValueRead ValuesOfText::read_measure(Shape shape, size_t b, size_t e) const {
  ValueRead out;
  const bool weight = shape == Shape::kWeight;
  const size_t k = skip_value_start(b, e);
  if (k >= e) return out;
  double amount = -1;
  size_t end = k;
  // The number after a first measure ("5 foot 10", "11 stone 4"): inches
  // or pounds.
  const auto second = [&](size_t q, double unit) {
    if (q >= e || pause(q - 1)) return;
    const std::optional<text::ValueItem> more =
        text::read_value_at(std::span<const Word>(w_.data(), e), q);
    if (!more || more->kind != ValueKind::kNumber) return;
    const double n = std::strtod(more->key.c_str(), nullptr);
    if (n < 0 || n >= (weight ? 14 : 12)) return;
    amount += n * unit;
    end = more->last;
    if (in({"in", "inch", "inches", "lb", "lbs", "pounds"}, at(end))) ++end;
  };
  // "5'10": feet and inches in one word.
  const std::string& word = at(k);
  const size_t apostrophe = word.find('\'');
  if (!weight && apostrophe == 1 && word[0] >= '1' && word[0] <= '8' && word.size() <= 4 &&
      std::all_of(word.begin() + 2, word.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    amount = (word[0] - '0') * 30.48 + (word.size() > 2 ? std::atoi(word.c_str() + 2) * 2.54 : 0);
    end = k + 1;
  } else {
    const std::optional<text::ValueItem> it =
        text::read_value_at(std::span<const Word>(w_.data(), e), k);
    if (!it) return out;
    end = it->last;
    const double n = std::strtod(it->key.c_str(), nullptr);
    const size_t space = it->key.find(' ');
    const std::string unit = space == std::string::npos ? std::string() : it->key.substr(space + 1);
    if (it->kind == ValueKind::kNumber && weight && in({"stone", "st"}, at(end))) {
      amount = n * 6.35029;
      ++end;
      second(end, 0.453592);
    } else if (it->kind == ValueKind::kNumber && !weight && in({"foot", "feet", "ft"}, at(end))) {
      amount = n * 30.48;
      ++end;
      second(end, 2.54);
    } else if (it->kind != ValueKind::kAmount) {
      return out;
    } else if (weight && unit == "kg") {
      amount = n;
    } else if (weight && (unit == "lb" || unit == "pound")) {
      amount = n * 0.453592;
    } else if (!weight && unit == "m") {
      amount = n * 100;
    } else if (!weight && unit == "cm") {
      amount = n;
    } else if (!weight && unit == "ft") {
      amount = n * 30.48;
      second(end, 2.54);
    } else if (!weight && unit == "inch") {
      amount = n * 2.54;
    } else {
      return out;
    }
  }
  if (weight ? (amount < 2 || amount > 400) : (amount < 40 || amount > 250)) return out;
  char buf[32];
  if (weight) {
    std::snprintf(buf, sizeof buf, "%.1f", amount);
    std::string key(buf);
    if (key.ends_with(".0")) key.resize(key.size() - 2);
    out.value = {ValueType::kAmount, written(k, end), key + " kg"};
  } else {
    std::snprintf(buf, sizeof buf, "%.0f cm", amount);
    out.value = {ValueType::kAmount, written(k, end), buf};
  }
  out.ok = true;
  out.end = end;
  return out;
}

// Skips determiners and adjectives that say nothing of the value.
size_t ValuesOfText::skip_value_start(size_t k, size_t e) const {
  while (k < e && (word_tables::contains(kDeterminers, at(k)) ||
                   (word_tables::contains(kValueAdjectives, at(k)) && k + 1 < e && !pause(k) &&
                    !(w_[k].capitalised && !w_[k].sentence_start)))) {
    ++k;
  }
  return k;
}

// A name (a capitalised run), or a common noun ("a bakery").
ValueRead ValuesOfText::read_name_value(Shape shape, size_t b, size_t e,
                                        const std::string& attribute) const {
  ValueRead out;
  size_t k = skip_value_start(b, e);
  if (k >= e) return out;
  // "a little flat in Galway": where one lives is the place of the flat.
  // "a small town in Ohio": where one grew up is the place of the town.
  if ((attribute == "home" || attribute == "hometown" || attribute == "birthplace") &&
      (tb::is_dwelling_noun(at(k)) ||
       in({"town", "city", "village", "suburb", "area", "part", "neighbourhood", "neighborhood",
           "county", "state", "country", "region", "island", "farm", "street"},
          at(k)))) {
    size_t q = k + 1;
    if (q < e && in({"in", "on", "near", "outside", "at", "of"}, at(q))) {
      return read_name_value(shape, q + 1, e, attribute);
    }
  }
  // "a care home in Dundee", "a tiny village near Cork": the place named.
  if (attribute == "home" || attribute == "hometown" || attribute == "birthplace") {
    size_t q = k;
    while (q < e && q < k + 3 && noun_word(q) && !w_[q].capitalised && !pause(q)) ++q;
    if (q > k && q + 1 < e && in({"in", "near", "outside"}, at(q)) && name_word(q + 1)) {
      return read_name_value(shape, q + 1, e, attribute);
    }
  }
  // "a woman named Claire", "a practice called Elm House": the name.
  for (size_t q = k; q < e && q < k + 4 && !pause(q); ++q) {
    if (!noun_word(q) || w_[q].capitalised) break;
    if (in({"called", "named"}, at(q + 1)) && name_word(q + 2)) {
      return read_name_value(shape, q + 2, e, attribute);
    }
  }
  // "a 2015 Honda Civic": the year of a thing.
  if (shape == Shape::kThing && digits(k) && at(k).size() == 4 && k + 1 < e) ++k;
  // A capitalised run, maybe after lower-case words ("die hard Celtic").
  size_t start = k;
  if (shape == Shape::kThing || attribute == "team") {
    while (start < e && !name_word(start) && !w_[start].capitalised && noun_word(start) &&
           !pause(start) && tb::product_attribute(at(start)).empty()) {
      ++start;
    }
    if (start >= e ||
        (!name_word(start) && !w_[start].capitalised && tb::product_attribute(at(start)).empty())) {
      start = k;
    }
  }
  if (name_word(start) ||
      (w_[start].capitalised && start > 0 && !info_[start].synthetic && at(start) != "i" &&
       shape != Shape::kPerson) ||
      (shape == Shape::kThing && !tb::product_attribute(at(start)).empty())) {
    size_t end = name_run(start, e, shape == Shape::kThing);
    if (end == start && shape == Shape::kThing) end = start + 1;
    if (end > start) {
      // Model numbers after a product ("Pixel 8", "iPhone 15 Pro").
      while (shape == Shape::kThing && end < e && !pause(end - 1) &&
             (digits(end) || w_[end].capitalised ||
              in({"pro", "max", "plus", "mini", "air", "ultra"}, at(end)))) {
        ++end;
      }
      out.ok = true;
      out.value = {ValueType::kName, written(start, end), clean_name(start, end)};
      out.end = end;
      return out;
    }
  }
  if (shape == Shape::kPerson || shape == Shape::kThing) return out;  // "my car is red"
  // A common noun phrase: a place said with its article ("at a bakery",
  // "the embassy"), not an adjective ("my home is lovely"). Where someone
  // lives, grew up or was born is a name; lower case, in a text written all
  // in lower case ("i live in bath").
  size_t end = k;
  while (end < e && noun_word(end) && !is_verb_form(end)) {
    ++end;
    if (pause(end - 1) || info_[end - 1].possessive) break;
  }
  if (end == k) return out;
  const bool article = k > b && word_tables::contains(kDeterminers, at(b));
  const bool geographic =
      attribute == "home" || attribute == "hometown" || attribute == "birthplace";
  if (geographic ? !(lowercase_ && !article && end == k + 1) : !article) return out;
  out.ok = true;
  out.value = {ValueType::kWord, written(k, end), join(k, end)};
  out.end = end;
  return out;
}

std::string ValuesOfText::clean_name(size_t b, size_t e) const {
  std::string out;
  for (size_t k = b; k < e; ++k) {
    if (info_[k].synthetic) continue;
    if (!out.empty()) out.push_back(' ');
    out += at(k);
  }
  return out;
}

// A word of the language: "teal", "vegan", "peanuts" (lemma "peanut").
ValueRead ValuesOfText::read_word_value(size_t b, size_t e, const std::string& attribute) const {
  ValueRead out;
  size_t k = skip_value_start(b, e);
  if (k >= e) return out;
  if (in({"nothing", "anything", "something", "everything", "none", "it", "them", "that", "this"},
         at(k))) {
    return out;
  }
  // "50mg of sertraline", "two cups of tea": the thing, not its measure.
  if (const std::optional<text::ValueItem> dose =
          text::read_value_at(std::span<const Word>(w_.data(), e), k);
      dose && (dose->kind == ValueKind::kAmount || dose->kind == ValueKind::kNumber) &&
      is(dose->last, "of")) {
    k = skip_value_start(dose->last + 1, e);
  } else if (k + 2 < e && is(k + 1, "of") &&
             in({"cups", "cup", "glasses", "glass", "bottles", "pints", "lot", "lots", "loads",
                 "plenty", "bit", "ton", "tons", "kind", "sort"},
                at(k))) {
    k = skip_value_start(k + 2, e);
  }
  if (k >= e) return out;
  // "two coffees a day": the thing, not how many.
  if (const std::optional<text::ValueItem> n =
          text::read_value_at(std::span<const Word>(w_.data(), e), k);
      n && n->kind == ValueKind::kNumber && n->last < e && noun_word(n->last) &&
      !pause(n->last - 1) && !digits(k)) {
    k = n->last;
  }
  size_t end = k;
  while (end < e && (noun_word(end) || (w_[end].capitalised && !info_[end].synthetic)) &&
         !(is_verb_form(end) && end > k && !at(end).ends_with("ing") &&
           !plural_noun_here(end, e)) &&
         !(end > k && !w_[end].capitalised && adverb_only(at(end)))) {
    ++end;
    // "cow's milk": a possessive inside the value goes on.
    if (pause(end - 1) || (info_[end - 1].possessive && !noun_word(end))) break;
  }
  if (end == k) return out;
  // "coffee with oat milk": stop at a preposition (noun_word stops).
  std::string key;
  for (size_t q = k; q < end; ++q) {
    if (!key.empty()) key.push_back(' ');
    key += q + 1 == end && !w_[q].capitalised ? singular(at(q)) : at(q);
  }
  (void)attribute;
  out.ok = true;
  out.value = {
      w_[k].capitalised && k > 0 && !w_[k].sentence_start ? ValueType::kName : ValueType::kWord,
      written(k, end), key};
  out.end = end;
  return out;
}

// The values of tokens [b, e), read from a word or two before b (a
// month's cue: "in may", "the 3rd of march").
std::vector<text::ValueItem> ValuesOfText::values_in(size_t b, size_t e) const {
  const size_t from = b >= 2 ? b - 2 : 0;
  if (from >= e) return {};
  std::vector<text::ValueItem> items =
      text::read_values(std::span<const Word>(w_.data() + from, e - from));
  for (text::ValueItem& it : items) {
    it.first += from;
    it.last += from;
  }
  return items;
}

ValueRead ValuesOfText::read_date(size_t b, size_t e) const {
  ValueRead out;
  const std::vector<text::ValueItem> items = values_in(b, e);
  int month = 0, day = 0, year = 0;
  size_t last = b;
  size_t first_seen = SIZE_MAX;
  for (const text::ValueItem& it : items) {
    if (it.first < b) continue;
    if (first_seen != SIZE_MAX && it.first > last + 2) break;
    if (first_seen == SIZE_MAX && it.first > b + 3) break;
    if (it.kind == ValueKind::kMonth) {
      month = month_number(it.key);
    } else if (it.kind == ValueKind::kDay) {
      day = std::atoi(it.key.c_str());
    } else if (it.kind == ValueKind::kYear ||
               (it.kind == ValueKind::kNumber && it.key.size() == 4 &&
                (it.key[0] == '1' || it.key[0] == '2'))) {
      year = std::atoi(it.key.c_str());
    } else if (first_seen != SIZE_MAX) {
      break;
    } else {
      continue;
    }
    if (first_seen == SIZE_MAX) first_seen = it.first;
    last = it.last;
  }
  if (month == 0 && year == 0) return out;
  char buf[16];
  if (month != 0 && day != 0 && year != 0) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
  } else if (month != 0 && day != 0) {
    std::snprintf(buf, sizeof buf, "%02d-%02d", month, day);
  } else if (year != 0 && month == 0) {
    std::snprintf(buf, sizeof buf, "%04d", year);
  } else {
    return out;
  }
  out.ok = true;
  out.value = {ValueType::kDate, written(first_seen, last), buf};
  out.end = last;
  return out;
}

int ValuesOfText::month_number(std::string_view month) {
  static constexpr std::string_view kMonths[] = {"january",   "february", "march",    "april",
                                                 "may",       "june",     "july",     "august",
                                                 "september", "october",  "november", "december"};
  for (int m = 0; m < 12; ++m) {
    if (kMonths[m] == month) return m + 1;
  }
  return 0;
}

// Money: "£1,050", "1050 pounds", "a hundred and ten bucks"; its period.
ValueRead ValuesOfText::read_amount(size_t b, size_t e) const {
  ValueRead out;
  for (size_t k = b; k < e && k < b + 4; ++k) {
    const std::optional<text::ValueItem> it =
        text::read_value_at(std::span<const Word>(w_.data(), e), k);
    if (!it) continue;
    if (it->kind != ValueKind::kAmount && it->kind != ValueKind::kNumber) return out;
    std::string key = it->key;
    // Of money, "pounds" are sterling, not weight.
    if (key.ends_with(" pound")) key.replace(key.size() - 5, 5, "gbp");
    // "950/month", "50/hr": a sum by its period.
    std::string period;
    for (const auto& [unit, name] :
         {std::pair<std::string_view, std::string_view>{" month", "month"},
          {" week", "week"},
          {" year", "year"},
          {" day", "day"},
          {" h", "hour"}}) {
      if (it->kind == ValueKind::kAmount && key.ends_with(unit)) {
        key.resize(key.size() - unit.size());
        period = std::string(name);
        break;
      }
    }
    if (it->kind == ValueKind::kAmount && period.empty() && !is_money(key)) return out;
    out.ok = true;
    out.period = period;
    out.end = it->last;
    // "$2 million", "£3 thousand": the scale after the amount.
    if (const std::optional<double> scale = text::scale_value(at(out.end));
        scale && *scale >= 1000) {
      char* rest = nullptr;
      const double number = std::strtod(key.c_str(), &rest) * *scale;
      char buf[48];
      std::snprintf(buf, sizeof buf, "%.0f", number);
      key = std::string(buf) + std::string(rest);
      ++out.end;
    }
    out.value = {ValueType::kAmount, written(k, out.end), key};
    // The period: "a month", "per hour", "an hour", "monthly", "pcm".
    size_t p = out.end;
    if (!out.period.empty()) return out;
    if (in({"a", "an", "per", "each", "every"}, at(p)) && p + 1 < e) {
      const std::string period = period_of(at(p + 1));
      if (!period.empty()) {
        out.period = period;
        out.end = p + 2;
      }
    } else if (p < e) {
      const std::string period = period_of(at(p));
      if (!period.empty() && (at(p).ends_with("ly") || in({"pcm", "pa", "ph"}, at(p)))) {
        out.period = period;
        out.end = p + 1;
      }
    }
    if (out.period.empty() && p < e && info_[p - 1].joined && text_[w_[p - 1].end] == '/') {
      out.period = period_of(at(p));  // "$95/hr"
      if (!out.period.empty()) out.end = p + 1;
    }
    return out;
  }
  return out;
}

bool ValuesOfText::is_money(const std::string& key) {
  const size_t space = key.find(' ');
  if (space == std::string::npos) return true;
  const std::string unit = key.substr(space + 1);
  return text::currency_after_number(unit).has_value() || unit == "kr" || unit == "try" ||
         unit == "php";
}

std::string ValuesOfText::period_of(const std::string& word) {
  if (in({"hour", "hr", "h", "hourly", "ph"}, word)) return "hour";
  if (in({"day", "daily"}, word)) return "day";
  if (in({"week", "weekly", "wk", "pw"}, word)) return "week";
  if (in({"month", "monthly", "pcm", "mo"}, word)) return "month";
  if (in({"year", "annum", "yearly", "annually", "yr", "pa"}, word)) return "year";
  return {};
}

ValueRead ValuesOfText::read_phone(size_t b, size_t e) const {
  ValueRead out;
  size_t k = b;
  while (k < e && !digits(k) && k < b + 3) ++k;
  if (!digits(k)) {
    // "my mobile is a Pixel": not a number.
    return out;
  }
  std::string key;
  const size_t start = k;
  if (w_[k].offset > 0 && text_[w_[k].offset - 1] == '+') key.push_back('+');
  size_t end = k;
  while (end < e && digits(end)) {
    for (char c : at(end)) {
      if (c >= '0' && c <= '9') key.push_back(c);
    }
    ++end;
    if (pause(end - 1)) break;
  }
  size_t count = 0;
  for (char c : key) count += c >= '0' && c <= '9';
  if (count < 5) return out;
  out.ok = true;
  out.value = {ValueType::kWord, written(start, end), key};
  out.end = end;
  return out;
}

ValueRead ValuesOfText::read_email(size_t b, size_t e) const {
  ValueRead out;
  if (b >= e) return out;
  const size_t from = w_[b].offset;
  const size_t to = w_[e - 1].end;
  const std::string_view span = text_.substr(from, to - from);
  const size_t at_sign = span.find('@');
  if (at_sign == std::string_view::npos) {
    // A phone number given where an address was asked ("reach me on 555 ...").
    return read_phone(b, e);
  }
  size_t s = at_sign;
  while (s > 0 && !std::isspace(static_cast<unsigned char>(span[s - 1]))) --s;
  size_t t = at_sign;
  while (t < span.size() && !std::isspace(static_cast<unsigned char>(span[t]))) ++t;
  std::string address(span.substr(s, t - s));
  while (!address.empty() &&
         std::string_view(".,;:!?)").find(address.back()) != std::string_view::npos) {
    address.pop_back();
  }
  out.ok = true;
  out.value = {ValueType::kWord, address, text::to_lower(address)};
  size_t end = b;
  while (end < e && w_[end].offset < from + t) ++end;
  out.end = end;
  return out;
}

ValueRead ValuesOfText::read_address(size_t b, size_t e) const {
  ValueRead out;
  // An address runs to the end of its sentence ("4 Elm Row, Leith").
  size_t end = e;
  while (end < w_.size() && !info_[end - 1].sentence_end) ++end;
  if (b >= end) return out;
  // A number or a name in it: "10 Downing Street", not "a secret".
  bool address = false;
  for (size_t k = b; k < end; ++k) address = address || digits(k) || w_[k].capitalised;
  if (!address) return out;
  std::string key;
  for (size_t k = b; k < end; ++k) {
    if (info_[k].synthetic) continue;
    if (!key.empty()) key.push_back(' ');
    key += at(k);
  }
  out.ok = true;
  out.value = {ValueType::kWord, written(b, end), key};
  out.end = e;
  return out;
}

ValueRead ValuesOfText::read_blood_type(size_t b, size_t e) const {
  ValueRead out;
  size_t k = b;
  while (k < e && in({"a", "an", "type", "group"}, at(k)) &&
         !(w_[k].capitalised && at(k) == "a" && k + 1 < e &&
           in({"positive", "negative", "pos", "neg"}, at(k + 1)))) {
    if (at(k) == "a" && w_[k].capitalised) break;
    ++k;
  }
  if (k >= e || !in({"a", "b", "ab", "o", "0"}, at(k))) return out;
  std::string key = at(k) == "0" ? "o" : at(k);
  size_t end = k + 1;
  const size_t after = w_[k].end;
  if (after < text_.size() && (text_[after] == '+' || text_[after] == '-')) {
    key.push_back(text_[after]);
  } else if (in({"positive", "pos", "plus"}, at(end))) {
    key.push_back('+');
    ++end;
  } else if (in({"negative", "neg", "minus"}, at(end))) {
    key.push_back('-');
    ++end;
  }
  out.ok = true;
  out.value = {ValueType::kWord, written(k, end), key};
  out.end = end;
  return out;
}

// "at 4": the hour of the day a reader takes it for (8 to 11 the
// morning, 12 noon, 1 to 7 the afternoon or evening).
std::string ValuesOfText::bare_hour(const std::string& key) {
  char* end = nullptr;
  const long h = std::strtol(key.c_str(), &end, 10);
  if (end == key.c_str() || *end != '\0' || h < 1 || h > 12) return {};
  const long hour = h <= 7 ? h + 12 : h;
  std::string out = hour < 10 ? "0" : "";
  out += std::to_string(hour) + ":00";
  return out;
}

// A time said without "am" or "pm" of an attribute whose part of the day
// is known: one gets up in the morning ("up at 6" is 06:00), goes to bed
// in the evening ("at 11" is 23:00), starts work in the morning and ends
// it in the afternoon or evening ("finish at 5:30" is 17:30).
std::string ValuesOfText::hour_of_day(const std::string& key, const std::string& text,
                                      const std::string& attribute) {
  if (key.size() != 5 || key[2] != ':') return key;
  const std::string lower = text::to_lower(text);
  if (lower.find("am") != std::string::npos || lower.find("pm") != std::string::npos ||
      lower.find("a.m") != std::string::npos || lower.find("p.m") != std::string::npos ||
      lower.find("morning") != std::string::npos || lower.find("evening") != std::string::npos ||
      lower.find("night") != std::string::npos || lower.find("noon") != std::string::npos ||
      (!lower.empty() && lower[0] == '0')) {
    return key;
  }
  int hour = std::atoi(key.c_str());
  const int twelve = hour % 12;  // the hour on a clock's face, 0 for 12
  if (attribute == "wake time") {
    hour = twelve;  // 5 to 11 in the morning
  } else if (attribute == "bedtime") {
    hour = twelve <= 4 ? twelve : twelve + 12;  // 8 to 11 at night, 12 to 4 after midnight
  } else if (attribute == "time of work") {
    hour = twelve >= 5 ? twelve : twelve + 12;  // from 5 in the morning
  } else if (attribute == "end time of work") {
    hour = twelve >= 10 ? twelve : twelve + 12;  // from 10 in the morning on, else after noon
  } else {
    return key;
  }
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d%s", hour, key.c_str() + 2);
  return buf;
}

bool ValuesOfText::occupation(const std::string& head) const {
  if (tb::is_occupation(head) || tb::is_occupation(singular(head))) return true;
  if (head.ends_with("ist") || head.ends_with("ician") || head.ends_with("ologist")) {
    return lex().hypernym_links("person", head) >= 0;
  }
  const lexicon::Lexicon& lx = lex();
  return lx.hypernym_links("worker", head) >= 0 || lx.hypernym_links("professional", head) >= 0 ||
         lx.hypernym_links("skilled worker", head) >= 0;
}

// The singular of a noun ("cherries" -> "cherry", "peanuts" -> "peanut");
// the word itself when the lexicon knows none.
std::string ValuesOfText::singular(const std::string& word) {
  // "physics", "glass", "news": singular already.
  if (word.ends_with("ss") || word.ends_with("us") || word == "news") return word;
  const std::vector<std::string> forms = lex().base_forms(word, lexicon::Pos::kNoun);
  // "physics", "athletics": a lemma of its own in -ics stays ("antibiotics" goes).
  if (word.ends_with("ics") && std::find(forms.begin(), forms.end(), word) != forms.end()) {
    return word;
  }
  const std::string* best = nullptr;
  for (const std::string& f : forms) {
    if (f.find(' ') != std::string::npos) continue;
    if (best == nullptr || (*best == word && f.size() < word.size())) best = &f;
  }
  return best ? *best : word;
}

// A verb's form that ends a noun phrase as a noun: "the river walks by the
// abbey", "the food bank.", "my evening runs" (a plural, or a noun after a
// noun; a mark, the end or a preposition next).
bool ValuesOfText::plural_noun_here(size_t k, size_t e) const {
  const std::string& t = at(k);
  if (!is_noun(t)) return false;
  if (!t.ends_with("s") && !(k > 0 && noun_word(k - 1) && is_noun(at(k - 1)))) return false;
  return pause(k) || k + 1 >= e ||
         (function_word(at(k + 1)) &&
          !in({"a", "an", "the", "my", "our", "his", "her", "their", "your", "this", "that", "it",
               "me", "us", "him", "them", "you", "i", "we", "he", "she", "they"},
              at(k + 1)));
}

// A word the lexicon knows only as an adverb ("there", "indeed", "anyhow").
bool ValuesOfText::adverb_only(const std::string& word) {
  const lexicon::Lexicon& lx = lex();
  return !lx.base_forms(word, lexicon::Pos::kAdverb).empty() &&
         lx.base_forms(word, lexicon::Pos::kNoun).empty() &&
         lx.base_forms(word, lexicon::Pos::kAdjective).empty() &&
         lx.base_forms(word, lexicon::Pos::kVerb).empty();
}

bool ValuesOfText::is_noun(const std::string& word) {
  return !lex().base_forms(word, lexicon::Pos::kNoun).empty();
}

// A kind of dog, cat or other animal kept at home.
bool ValuesOfText::is_animal(const std::string& word) {
  const lexicon::Lexicon& lx = lex();
  return lx.hypernym_links("dog", word) >= 0 || lx.hypernym_links("domestic cat", word) >= 0 ||
         lx.hypernym_links("domestic animal", word) >= 0;
}

std::string ValuesOfText::last_word(const std::string& key) {
  const size_t space = key.rfind(' ');
  return space == std::string::npos ? key : key.substr(space + 1);
}

bool ValuesOfText::has_currency(const Value& v) { return v.key.find(' ') != std::string::npos; }

Shape ValuesOfText::shape_of(const std::string& attribute) {
  const tb::Attribute* row = tb::find_attribute(attribute);
  return row ? row->shape : Shape::kWord;
}

}  // namespace vexlordb::statements::detail
