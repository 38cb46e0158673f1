#pragma once
// What a page still shows in Chinese: each visible widget's accessible name, tooltip and text (and a
// field's placeholder when asked), as "objectName: text".
#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QStringList>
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
    if (auto* entry = qobject_cast<QLineEdit*>(w); entry && placeholders) texts << entry->placeholderText();
    for (const QString& text : std::as_const(texts))
      if (text.contains(han)) found << w->objectName() + ": " + text;
  }
  return found;
}

}  // namespace veko::test
