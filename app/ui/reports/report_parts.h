#pragma once
// Small pieces the report, moderation and notification pages build with.
#include <QColor>
#include <QIcon>
#include <QString>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QToolButton;
class QWidget;

namespace veko {

// A text area `minLines` to `maxLines` high that takes at most `limit` characters; `counter` (when
// given) shows "used/limit" and follows every change.
QPlainTextEdit* limitedTextArea(QWidget* parent, int minLines, int maxLines, int limit, QLabel* counter = nullptr);

// A word-wrapped plain-text label with a style role ("body", "muted", "title-large", ...).
QLabel* textLabel(const QString& text, const QString& role, QWidget* parent);

// A push button of a theme variant ("filled", "outlined", "text") with its key.
QPushButton* variantButton(const QString& text, const QString& variant, const QString& key, QWidget* parent);

}  // namespace veko

namespace veko {

// Takes every item out of `layout` (nested layouts included); their widgets leave the tree at once and
// are deleted once their events are done (a button may be clearing the layout it sits in).
void clearLayout(class QLayout* layout);

// The circular arrow of the "重试" icon buttons.
QIcon refreshIcon(int size, const QColor& colour);

// An icon-only button whose tooltip is also its accessible name.
QToolButton* iconButton(const QIcon& icon, const QString& tooltip, const QString& key, QWidget* parent);

}  // namespace veko
