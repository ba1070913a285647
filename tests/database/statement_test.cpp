#include <gtest/gtest.h>

#include "database/connection.h"
#include "support/test_env.h"

namespace quorin::database {
namespace {

TEST(StatementTest, TellsTheStorageClassOfEachValueAsStored) {
  test::TempHome home;
  auto db = Connection::open(home.home() / "types.db");
  ASSERT_TRUE(db) << db.error();
  // One column without a declared type keeps every value as it was given.
  ASSERT_TRUE(db->execute_batch("CREATE TABLE t (v); INSERT INTO t VALUES (1), (1.5), ('1'), (X'01'), (NULL);"));
  auto stmt = db->prepare("SELECT v FROM t ORDER BY rowid");
  ASSERT_TRUE(stmt);
  std::vector<std::string> seen;
  while (stmt->step().value()) seen.push_back(storage_class_name(stmt->column_type(0)));
  EXPECT_EQ(seen, (std::vector<std::string>{"Integer", "Real", "Text", "Blob", "Null"}));
}

}  // namespace
}  // namespace quorin::database
