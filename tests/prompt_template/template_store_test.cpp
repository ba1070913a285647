/*
 * Checks template listing, row decoding and shortcut lookup against a real database, with rows
 * written as raw SQL. The fixture cases open a database of their own in a temporary home and hand
 * the connection to find_all_templates. The lookup case uses the process-wide connection instead,
 * since find_template_by_shortcut and list_templates take none. It therefore empties the table
 * first and gives the connection back before it calls them.
 */
#include "prompt_template/template_store.h"

#include <gtest/gtest.h>

#include "database/connection.h"
#include "support/test_env.h"

namespace quorin::prompt_template {
namespace {

// Writes one row with the values as SQL literals, so that any storage class can be stored.
void insert(database::Connection& db, const std::string& values) {
  // A failed assertion here leaves only this helper; the calling test runs on.
  ASSERT_TRUE(
      db.execute_batch("INSERT INTO prompt_templates (id, name, content, shortcut, provider_id, model_id, "
                       "timeout_ms, is_builtin, sort_order, created_at, updated_at) VALUES (" +
                       values + ")"));
}

class TemplateStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = database::open_database(home.data_dir() / "templates.db");
    ASSERT_TRUE(opened) << opened.error();
    db.emplace(std::move(*opened));
  }
  // Declared before db, so the connection is destroyed before the home that holds its file.
  test::TempHome home;
  std::optional<database::Connection> db;
};

TEST_F(TemplateStoreTest, ListsInDisplayOrderWithEveryField) {
  auto empty = find_all_templates(*db);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Inserted as b, c, a, so that insertion order cannot pass for display order. c and a tie at
  // sort_order 0, and a comes first with the smaller id and created_at.
  insert(*db, "'b', '乙', 'p2', NULL, NULL, NULL, 5000, 0, 1, 5, 6");
  // The stored -1 reads back as UINT64_MAX, and an is_builtin of 2 counts as true.
  insert(*db, "'c', '丙', 'p3', 'MouseMiddle', 'zhipu', 'glm', -1, 2, 0, 9, 9");
  insert(*db, "'a', '甲', 'p1', 'shift+control+KeyA', NULL, NULL, 100, 1, 0, 3, 4");

  auto all = find_all_templates(*db);
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0], (PromptTemplateRecord{"a", "甲", "p1", "shift+control+KeyA", {}, {}, 100, true, 0, 3, 4}));
  EXPECT_EQ((*all)[1],
            (PromptTemplateRecord{"c", "丙", "p3", "MouseMiddle", "zhipu", "glm", UINT64_MAX, true, 0, 9, 9}));
  EXPECT_EQ((*all)[2].id, "b");
  EXPECT_FALSE((*all)[2].shortcut.has_value());
}

TEST_F(TemplateStoreTest, ARowThatDoesNotFitFailsTheWholeListing) {
  // The indexes count the columns from 0 in the order of the insert, so 6 is timeout_ms and 8 is
  // sort_order. 2147483648 is one more than a signed 32-bit integer holds, and the byte FF never
  // occurs in UTF-8.
  const std::pair<std::string, std::string> rows[] = {
      {"'x', 'n', 'c', NULL, NULL, NULL, NULL, 0, 0, 1, 1", "解析行失败: Invalid column type Null at index: 6"},
      {"'x', 'n', 'c', NULL, NULL, NULL, 5000, 0, 2147483648, 1, 1",
       "解析行失败: Integer 2147483648 is out of range at index 8"},
      {"'x', 'n', 'c', X'00', NULL, NULL, 5000, 0, 0, 1, 1", "解析行失败: Invalid column type Blob at index: 3"},
      {"'x', 'n', 'c', NULL, NULL, NULL, '5000 ms', 0, 0, 1, 1", "解析行失败: Invalid column type Text at index: 6"},
      {"'x', 'n', CAST(X'FF' AS TEXT), NULL, NULL, NULL, 5000, 0, 0, 1, 1",
       "解析行失败: Invalid UTF-8 text at index: 2"},
  };
  for (const auto& [values, error] : rows) {
    ASSERT_TRUE(db->execute_batch("DELETE FROM prompt_templates"));
    // A good row beside the bad one shows that no partial list is returned.
    insert(*db, "'ok', 'n', 'c', NULL, NULL, NULL, 5000, 0, 0, 1, 1");
    insert(*db, values);
    auto all = find_all_templates(*db);
    ASSERT_FALSE(all) << values;
    EXPECT_EQ(all.error().rfind(error, 0), 0u) << all.error();
  }
}

TEST(TemplateLookupTest, FindsTheFirstTemplateWithTheShortcutInAnySpelling) {
  test::TempHome home;
  if (!database::get_connection()) ASSERT_TRUE(database::init_database());
  {
    auto db = database::get_connection();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->execute_batch("DELETE FROM prompt_templates"));
    insert(**db, "'t1', '翻译', 'p', ' mouse-middle ', NULL, NULL, 5000, 0, 0, 1, 1");
    insert(**db, "'t2', '其他', 'p', 'MouseMiddle', NULL, NULL, 5000, 0, 1, 1, 1");
    insert(**db, "'t3', '坏', 'p', ' bad ', NULL, NULL, 5000, 0, 2, 1, 1");
  }
  // A stand-in for the hotkey notation: drops blanks and dashes and lower-cases; refuses "?"
  // and texts holding "bad".
  const ShortcutNormalizer normalize = [](std::string_view text) -> std::expected<std::string, std::string> {
    if (text.find('?') != std::string_view::npos || text.find("bad") != std::string_view::npos) {
      return std::unexpected(std::string("无法解析"));
    }
    std::string out;
    for (char c : text) {
      if (c != ' ' && c != '-') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
  };
  // The query and the shortcuts of t1 and t2 all normalise to "mousemiddle"; t1 wins with
  // sort_order 0 against 1.
  auto found = find_template_by_shortcut("MOUSE MIDDLE", normalize);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, "t1") << "the first in display order";
  // A stored shortcut that cannot be normalised is compared trimmed.
  EXPECT_EQ(find_template_by_shortcut("b-a-d", normalize).value().value().id, "t3");
  // No match is a success holding an empty optional; only a query that cannot be normalised is an
  // error.
  EXPECT_FALSE(find_template_by_shortcut("F2", normalize).value().has_value());
  EXPECT_EQ(find_template_by_shortcut("?", normalize).error(), "无法解析");
  ASSERT_TRUE(list_templates());
  EXPECT_EQ(list_templates()->size(), 3u);
}

}  // namespace
}  // namespace quorin::prompt_template
