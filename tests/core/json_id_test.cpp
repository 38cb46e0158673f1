// The one rule by which rows are told apart by id, and the message cache that relies on it: a row whose
// id came as a JSON number is the row with that number's text, never "no id".

#include "app/core/base/json_id.h"
#include "app/core/session/message_cache.h"

#include <gtest/gtest.h>
#include <QJsonArray>

using namespace veko;

TEST(JsonIdTest, TextOfEachKindOfId) {
  struct Case {
    QJsonValue id;
    QString text;
  };
  const QList<Case> cases = {
      {QJsonValue("7f3c-01"), "7f3c-01"},
      {QJsonValue("42"), "42"},
      {QJsonValue(42), "42"},  // the number names the same row as its text
      {QJsonValue(-3), "-3"},
      {QJsonValue(9007199254740991.0), "9007199254740991"},  // every digit of the largest exact integer
      {QJsonValue(""), ""},
      {QJsonValue(QJsonValue::Null), ""},
      {QJsonValue(QJsonValue::Undefined), ""},
      {QJsonValue(QJsonObject{{"id", "inner"}}), ""},
      {QJsonValue(QJsonArray{"42"}), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(idText(c.id), c.text) << c.text.toStdString();
    EXPECT_EQ(idOf(QJsonObject{{"id", c.id}}), c.text) << c.text.toStdString();
    EXPECT_EQ(idOf(QJsonValue(QJsonObject{{"id", c.id}})), c.text) << c.text.toStdString();
  }
  EXPECT_EQ(idOf(QJsonObject{{"name", "no id"}}), "");
  EXPECT_EQ(idOf(QJsonValue("not a row")), "");  // a list entry that is no object has no id
}

// Two messages with numeric ids are two messages; a copy of one with its id as text replaces it.
TEST(JsonIdTest, MessageCacheTellsNumericIdsApart) {
  const auto message = [](QJsonValue id, int sequence, const QString& body) {
    return QJsonObject{{"id", id}, {"sequence", sequence}, {"text", body}};
  };
  MessageCache cache;
  cache.merge("c", {message(41, 1, "first"), message(42, 2, "second")}, true);
  ASSERT_EQ(cache.value("c").size(), 2);
  cache.merge("c", {message("42", 2, "edited")}, true);
  const QList<QJsonObject> held = cache.value("c");
  ASSERT_EQ(held.size(), 2);
  EXPECT_EQ(held.at(0).value("text"), QJsonValue("first"));
  EXPECT_EQ(held.at(1).value("text"), QJsonValue("edited"));
}
