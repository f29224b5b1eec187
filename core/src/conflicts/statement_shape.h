// What kind of statement a text makes, as far as the upkeep needs to know:
// whether it is about its speaker, whether it tells of a past event of a
// person, and whether a place of it holds one value at a time (so that
// another value there contradicts it) or several.
//
// A place holds one value at a time when
//   - the frame holds a relation that holds one value ("was born in",
//     "lives in", "is married to", "is the CEO of", "is headquartered in"),
//   - it is the complement of a copula whose subject is possessive or
//     definite ("My manager is Tom", "Lucia's sofa is green", "The review
//     is in March", "Our choir director is Margaret"; not "I am tired" or
//     "Lucia is allergic to cats", whose subject is a person or whose
//     complement is an adjective's object),
//   - the frame says "favourite", "prefer" or a superlative ("the eldest"),
//   - it holds a number, amount, time or date of one thing, unless the text
//     tells of a past event of a person ("I had lunch with Ana on Monday":
//     two lunches on two days are two events).
// Everything else holds several ("I like tea." / "I like coffee.", "I speak
// French." / "I speak German.").
//
// Pure functions of a read text; no state.

#ifndef VEXLORDB_CONFLICTS_STATEMENT_SHAPE_H_
#define VEXLORDB_CONFLICTS_STATEMENT_SHAPE_H_

#include <cstddef>
#include <vector>

#include "conflicts/pair_alignment.h"

namespace vexlordb::conflicts {

// The text speaks of its speaker in the first person ("I", "me", "my",
// "mine", "we", "us", "our", "ours").
bool speaks_in_first_person(const ReadText& text);

// The text tells of something a person did or went through: its subject is
// a personal pronoun or a name, and its verb is in the past or perfect
// ("I had coffee with Aisha", "Lucia has been to Morocco", "We visited
// Kate"). "My bill was $212" (a thing's value) is no such event.
bool tells_past_event(const ReadText& text);

// True when the place starting at token `place` of `text` holds one value at
// a time. `values` says whether the place holds a value (number, amount,
// time, date) in both texts.
bool holds_one_value(const ReadText& text, size_t place, bool values);

// The text says "favourite", "prefer", "best" or a superlative ("the
// eldest"): what it names is one of a kind.
bool names_a_preference(const ReadText& text);

// The place stands after "over", "than" or "to": what something is
// preferred to or compared with ("prefers espresso over tea"), which can
// be several things, not the one preferred.
bool compared_against(const ReadText& text, size_t place);

// True when the token is a form of "be" ("is", "are", "was", "were", "am",
// "be", "been") or carries a contracted one ("I'm", "we're").
bool is_copula(const Token& token);

}  // namespace vexlordb::conflicts

#endif  // VEXLORDB_CONFLICTS_STATEMENT_SHAPE_H_
