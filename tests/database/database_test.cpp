/*
 * Runs the schema set-up on SQLite files in a temporary home and checks the outcome through SQL
 * queries and captured log lines. init_database prepares the program's one connection, which
 * get_connection then hands out, while open_database gives a test a connection of its own to a
 * given path, so one file can be opened several times. The cases cover a first start, a repeated
 * one, an interrupted one and one whose file cannot be opened.
 */
#include <gtest/gtest.h>

#include "core/application.h"
#include "database/connection.h"
#include "database/migrations.h"
#include "lib.h"
#include "support/fake_devices.h"
#include "support/test_env.h"

namespace quorin::database {
namespace {

// Collects one column of the result, counted from 0, as text. SQL NULL becomes "NULL" so that it
// differs from an empty string. A statement that cannot be prepared fails the test and yields an
// empty list.
std::vector<std::string> column_texts(Connection& db, const std::string& sql, int column) {
  std::vector<std::string> out;
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt) << stmt.error();
  if (!stmt) return out;
  // step() has two layers: an error ends the loop here, and a false value, meaning no further row,
  // ends it at the break.
  while (auto row = stmt->step()) {
    if (!*row) break;
    out.push_back(stmt->column_text(column).value_or("NULL"));
  }
  return out;
}

// Passes on SQLite's error text from whichever step failed, so a test can compare a constraint
// message. Bind positions count from 1, unlike the columns read above.
std::expected<void, std::string> insert_template(Connection& db, const char* id, std::optional<std::string> shortcut) {
  auto stmt = db.prepare(
      "INSERT INTO prompt_templates (id, name, content, shortcut, created_at, updated_at) "
      "VALUES (?1, 'n', 'c', ?2, 1, 1)");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, std::string_view(id)); !b) return b;
  // A missing shortcut is bound as NULL, not as "". The unique index skips NULL but would accept
  // an empty string only once.
  if (auto b = shortcut ? stmt->bind(2, std::string_view(*shortcut)) : stmt->bind_null(2); !b) return b;
  if (auto done = stmt->step(); !done) return std::unexpected(done.error());
  return {};
}

TEST(DatabaseTest, FreshStartCreatesTheSchemaAtVersionOne) {
  test::TempHome home;
  test::LogCapture log;
  ASSERT_TRUE(init_database());
  const auto path = home.data_dir() / "quorin.db";
  // The complete list is compared, so the order is fixed too, and a further migration would have
  // to add its lines and raise the target version here.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "[数据库] 初始化数据库: \"" + path.string() + "\"",
                                "[迁移] 当前版本: 0, 目标版本: 1",
                                "[迁移] 执行迁移: v1",
                                "[迁移] V1: prompt_templates 表已创建",
                                "[迁移] 迁移完成",
                                "[数据库] 初始化完成",
                            }));
  auto db = get_connection();
  ASSERT_TRUE(db);
  EXPECT_EQ(column_texts(**db, "SELECT version FROM schema_version", 0), std::vector<std::string>{"1"});
  EXPECT_EQ(column_texts(**db, "PRAGMA table_info(prompt_templates)", 1),
            (std::vector<std::string>{"id", "name", "content", "shortcut", "provider_id", "model_id", "timeout_ms",
                                      "is_builtin", "sort_order", "created_at", "updated_at"}));
  // The positions match the names above: the seventh, timeout_ms, defaults to 5000, and is_builtin
  // and sort_order to 0. "NULL" stands for a column without a declared default.
  EXPECT_EQ(
      column_texts(**db, "PRAGMA table_info(prompt_templates)", 4),
      (std::vector<std::string>{"NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "5000", "0", "0", "NULL", "NULL"}));
  // name, unique, origin, partial
  auto index = column_texts(**db, "SELECT sql FROM sqlite_master WHERE name = 'idx_prompt_templates_shortcut'", 0);
  ASSERT_EQ(index.size(), 1u);
  EXPECT_NE(index[0].find("WHERE shortcut IS NOT NULL"), std::string::npos);
  // The two flags are joined into one text: "11" means unique and partial, while "10" would be a
  // unique index over all rows.
  EXPECT_EQ(column_texts(**db,
                         "SELECT \"unique\" || \"partial\" FROM pragma_index_list('prompt_templates') "
                         "WHERE name = 'idx_prompt_templates_shortcut'",
                         0),
            std::vector<std::string>{"11"});
  // SQLite switches foreign key checks on for each connection separately, so the question goes to
  // the connection that the program itself uses.
  EXPECT_EQ(column_texts(**db, "PRAGMA foreign_keys", 0), std::vector<std::string>{"1"});
  EXPECT_EQ(column_texts(**db, "SELECT COUNT(*) FROM prompt_templates", 0), std::vector<std::string>{"0"});
}

TEST(DatabaseTest, SecondStartRunsNoScript) {
  test::TempHome home;
  const auto path = home.data_dir() / "quorin.db";
  // This connection lasts only for the statement, so the next open meets the file as a later start
  // would. The log capture begins after it, to count the second start's lines alone.
  ASSERT_TRUE(open_database(path));
  test::LogCapture log;
  auto again = open_database(path);
  ASSERT_TRUE(again);
  EXPECT_TRUE(log.contains("[迁移] 当前版本: 1, 目标版本: 1"));
  EXPECT_TRUE(log.contains("[迁移] 迁移完成"));
  EXPECT_EQ(log.count_containing("执行迁移"), 0u);
  EXPECT_EQ(column_texts(*again, "SELECT version FROM schema_version", 0), std::vector<std::string>{"1"});
}

TEST(DatabaseTest, InterruptedEarlierStartIsCompleted) {
  test::TempHome home;
  const auto path = home.data_dir() / "quorin.db";
  {
    auto db = open_database(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(insert_template(*db, "kept", std::string("F5")));
    // Leaves the table in place but no recorded version, the state of a start cut off between the
    // two steps. The next open must cope with the existing table, keep its row and record version
    // 1.
    ASSERT_TRUE(db->execute_batch("DELETE FROM schema_version"));
  }
  auto db = open_database(path);
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(column_texts(*db, "SELECT version FROM schema_version", 0), std::vector<std::string>{"1"});
  EXPECT_EQ(column_texts(*db, "SELECT id FROM prompt_templates", 0), std::vector<std::string>{"kept"});
}

TEST(DatabaseTest, ShortcutsAreUniqueOnlyWhenPresent) {
  test::TempHome home;
  ASSERT_TRUE(init_database());
  auto db = get_connection();
  ASSERT_TRUE(db);
  EXPECT_TRUE(insert_template(**db, "a", std::nullopt));
  EXPECT_TRUE(insert_template(**db, "b", std::nullopt));
  EXPECT_TRUE(insert_template(**db, "c", std::string("Ctrl+1")));
  auto duplicate = insert_template(**db, "d", std::string("Ctrl+1"));
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error(), "UNIQUE constraint failed: prompt_templates.shortcut");
}

TEST(DatabaseTest, ConnectionExistsOnlyAfterOneSuccessfulInit) {
  test::TempHome home;
  auto before = get_connection();
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), "数据库未初始化，请先调用 init_database");
  ASSERT_TRUE(init_database());
  // The row marks the first database. Finding it after the refused second init shows that the
  // connection in use was neither replaced nor emptied.
  ASSERT_TRUE(insert_template(**get_connection(), "first", std::nullopt));
  auto second = init_database();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "数据库已初始化");
  EXPECT_EQ(column_texts(**get_connection(), "SELECT id FROM prompt_templates", 0), std::vector<std::string>{"first"});
}

TEST(DatabaseTest, UnopenableFileIsLoggedAndTheStartGoesOn) {
  test::TempHome home;
  const auto path = home.data_dir() / "quorin.db";
  // A folder in the file's place makes SQLite fail to open it whatever rights the user has.
  std::filesystem::create_directories(path);
  test::LogCapture log;
  test::FakeDevices devices;
  Application app(devices.devices());
  // Set-up still reports success: a database failure is logged but does not end the start.
  ASSERT_TRUE(setup_app(app));
  auto lines = log.lines();
  auto failed = std::find_if(lines.begin(), lines.end(),
                             [](const auto& l) { return l.message.starts_with("[数据库] 初始化失败: "); });
  ASSERT_NE(failed, lines.end());
  EXPECT_EQ(failed->level, logging::Level::Error);
  EXPECT_EQ(failed->target, "quorin_lib");
  EXPECT_EQ(failed->message, "[数据库] 初始化失败: 打开数据库失败: unable to open database file: " + path.string());
  // Opening fails before the version is looked at, so no migration line may appear.
  EXPECT_EQ(log.count_containing("[迁移]"), 0u);
  EXPECT_TRUE(
      log.contains("[Settings] 启动初始化: remove_trailing_period=false, convert_chinese_numbers=false, "
                   "save_dataset=false (配置: false), filter_filler_words=false (配置: false)"));
  EXPECT_FALSE(get_connection());
}

}  // namespace
}  // namespace quorin::database
