#include "base/sqlite.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vexlordb {
namespace {

// The checked reads of one stored value, each with the class it requires.
struct Read {
  const char* name;
  std::function<void(const Statement&)> read;
  const char* required;  // a value of this class reads
};

const std::vector<Read>& reads() {
  static const std::vector<Read> all = {
      {"text", [](const Statement& st) { st.checked_text(0); }, "x'00'"},
      {"double", [](const Statement& st) { st.checked_double(0); }, "'1.5'"},
      {"int64", [](const Statement& st) { st.checked_int64(0); }, "1.5"},
      {"blob", [](const Statement& st) { st.checked_blob(0); }, "'text'"},
      {"opt text", [](const Statement& st) { st.checked_opt_text(0); }, "x'00'"},
      {"opt double", [](const Statement& st) { st.checked_opt_double(0); }, "x'00'"},
      {"opt blob view", [](const Statement& st) { st.checked_opt_blob_view(0); }, "'text'"},
  };
  return all;
}

// A value of the wrong storage class is a typed outcome a caller can tell
// from a failed statement: the Database error it always was, naming the
// result column and the class found, and renamed by whoever knows the row.
TEST(StatementTest, AValueOfTheWrongStorageClassThrowsWrongStorageClass) {
  Connection conn = Connection::open(":memory:");
  conn.exec("CREATE TABLE t (v)");
  for (const Read& r : reads()) {
    conn.exec("DELETE FROM t");
    conn.exec(std::string("INSERT INTO t VALUES (") + r.required + ")");
    Statement st = conn.prepare("SELECT v AS stored FROM t");
    ASSERT_TRUE(st.step());
    try {
      r.read(st);
      ADD_FAILURE() << r.name << " read a value of another class";
    } catch (const WrongStorageClass& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Database) << r.name;
      EXPECT_EQ(e.column(), "stored") << r.name;
      const std::string text = e.what();
      EXPECT_TRUE(text.starts_with("database error: Invalid column type ")) << text;
      EXPECT_TRUE(text.ends_with(" at index: 0, name: stored")) << text;
      EXPECT_FALSE(e.named());
      const WrongStorageClass renamed = e.renamed("row 7 is damaged");
      EXPECT_EQ(renamed.message(), "database error: row 7 is damaged");
      EXPECT_EQ(renamed.column(), "stored");
      EXPECT_EQ(renamed.found(), e.found());
      EXPECT_TRUE(renamed.named());
    }
  }
}

TEST(StatementTest, NullIsWrongWhereAValueBelongsAndNoneForTheOptionalReads) {
  Connection conn = Connection::open(":memory:");
  Statement st = conn.prepare("SELECT NULL AS v, x'0102' AS b, 'abc' AS t, 2 AS i");
  ASSERT_TRUE(st.step());
  try {
    st.checked_text(0);
    ADD_FAILURE() << "NULL read as text";
  } catch (const WrongStorageClass& e) {
    EXPECT_EQ(e.found(), "Null");
    EXPECT_EQ(e.message(), "database error: Invalid column type Null at index: 0, name: v");
  }
  EXPECT_EQ(st.checked_opt_text(0), std::nullopt);
  EXPECT_EQ(st.checked_opt_blob_view(0), std::nullopt);
  const std::optional<std::span<const uint8_t>> bytes = st.checked_opt_blob_view(1);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(std::vector<uint8_t>(bytes->begin(), bytes->end()), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(st.column_text_view(2), "abc");
  EXPECT_EQ(st.checked_double(3), 2.0);  // an integer widens
}

}  // namespace
}  // namespace vexlordb
