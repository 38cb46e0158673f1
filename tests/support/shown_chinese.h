#pragma once
// What a page still shows in Chinese: each visible widget's accessible name, tooltip and text, a list
// box's items, a tab bar's tabs (and a field's placeholder when asked), as "objectName: text".
//
//   setCurrentLanguage("en");
//   EXPECT_EQ(chineseTextsShownIn(window.get(), true), QStringList());
#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QStringList>
#include <QTabBar>
#include <QWidget>

namespace veko::test {

inline QStringList chineseTextsShownIn(QWidget* window, bool placeholders) {
  static const QRegularExpression han(QStringLiteral("\\p{Han}"));
  QStringList found;
  for (QWidget* w : window->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(window)) continue;
    QStringList texts{w->accessibleName(), w->toolTip()};
    if (auto* label = qobject_cast<QLabel*>(w)) texts << label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(w)) texts << button->text();
    if (auto* box = qobject_cast<QComboBox*>(w))
      for (int i = 0; i < box->count(); ++i) texts << box->itemText(i);
    if (auto* tabs = qobject_cast<QTabBar*>(w))
      for (int i = 0; i < tabs->count(); ++i) texts << tabs->tabText(i) << tabs->accessibleTabName(i);
    if (auto* entry = qobject_cast<QLineEdit*>(w); entry && placeholders) texts << entry->placeholderText();
    if (auto* area = qobject_cast<QPlainTextEdit*>(w); area && placeholders) texts << area->placeholderText();
    for (const QString& text : std::as_const(texts))
      if (text.contains(han)) found << w->objectName() + ": " + text;
  }
  return found;
}

}  // namespace veko::test
