#pragma once
// How another account's text is shown, as a viewer sees it.
//
// markupLeaks finds where a screen would read another account's text as markup. A QLabel renders rich text when told
// to, or on its own guess when its format is automatic; a tool tip is shown in Qt's own label, which does the same:
// text that holds `marker` unescaped in such a place is a leak. Name each leak by the widget's class and object name.
//
//   const QString hostile = "<img src=\"file:///etc/hosts\">";
//   EXPECT_EQ(markupLeaks(screen, "<img"), QStringList{});
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QStringList>
#include <QTabBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextLayout>
#include <QToolTip>
#include <QWidget>
#include <utility>

namespace veko::test {

// Whether `label` renders its text as markup: told to, or guessing and taking it for markup.
inline bool readsMarkup(const QLabel* label) {
  if (!label || label->textFormat() == Qt::PlainText) return false;
  return label->textFormat() != Qt::AutoText || Qt::mightBeRichText(label->text());
}

// The label Qt shows `widget`'s tool tip in, as when the pointer rests on it (null when it has none). Qt makes
// it as it shows it, so it reads its text as the program's rules have it read.
inline QLabel* shownToolTipLabel(const QWidget* widget) {
  if (!widget || widget->toolTip().isEmpty()) return nullptr;
  auto* over = const_cast<QWidget*>(widget);
  QToolTip::showText(over->mapToGlobal(QPoint(1, 1)), widget->toolTip(), over);
  QLabel* shown = nullptr;
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (window->inherits("QTipLabel") && static_cast<QLabel*>(window)->text() == widget->toolTip())
      shown = static_cast<QLabel*>(window);
  }
  return shown;
}

// What a person reads in `widget`'s tool tip.
inline QString shownToolTip(const QWidget* widget) {
  const QLabel* tip = shownToolTipLabel(widget);
  if (!tip) return {};
  if (!readsMarkup(tip)) return tip->text();
  QTextDocument document;
  document.setHtml(tip->text());
  return document.toPlainText();
}

inline QStringList markupLeaks(QWidget* root, const QString& marker) {
  QStringList leaks;
  const auto name = [](const QWidget* w) {
    return QString::fromLatin1(w->metaObject()->className()) + QLatin1Char('#') + w->objectName();
  };
  QList<QWidget*> widgets = root->findChildren<QWidget*>();
  widgets.prepend(root);
  for (QWidget* w : widgets) {
    if (w->inherits("QTipLabel")) continue;  // looked at below, as the tool tip of the widget it shows
    if (w->toolTip().contains(marker)) {
      const QLabel* tip = shownToolTipLabel(w);
      if (!tip || readsMarkup(tip)) leaks << name(w) + QStringLiteral(" tool tip");
    }
    auto* label = qobject_cast<QLabel*>(w);
    if (label && label->text().contains(marker) && readsMarkup(label)) leaks << name(w) + QStringLiteral(" text");
    // A style sheet is read as style: outside words there restyle the widget and what it holds.
    if (w->styleSheet().contains(marker)) leaks << name(w) + QStringLiteral(" style sheet");
    // A text view reads markup only when given it: a picture of a file or an address in its document came
    // from the words (the program's own pictures are resources).
    if (auto* view = qobject_cast<QTextEdit*>(w)) {
      for (QTextBlock block = view->document()->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
          const QString picture = it.fragment().charFormat().toImageFormat().name();
          if (it.fragment().charFormat().isImageFormat() && !picture.startsWith(QLatin1Char(':')) &&
              !picture.startsWith(QLatin1String("qrc:")) && picture.contains(QLatin1Char('/')))
            leaks << name(w) + QStringLiteral(" document picture");
        }
      }
    }
  }
  return leaks;
}

// Names another account could choose to break a screen: a right-to-left override that would turn the
// program's words after it, markup that would draw a file of this computer, an "&" that a button would
// take as the mark of its Alt shortcut, a name too long to lay out and one letter of a thousand stacked
// marks.
inline QList<std::pair<const char*, QString>> hostileNames() {
  return {{"right-to-left override", QStringLiteral("\u202EEve")},
          {"markup", QStringLiteral("<img src=\"file:///etc/hosts\">")},
          {"shortcut mark", QStringLiteral("A&B")},
          {"5,000 letters", QString(5000, QLatin1Char('x'))},
          {"1,000 combining marks", QStringLiteral("a") + QString(1000, QChar(0x0301))}};
}

// What a person reads on a button, a check box or a menu entry: Qt takes "&x" as the mark of an Alt
// shortcut (an underlined x) and "&&" as one "&".
inline QString shownButtonText(const QString& label) {
  QString out;
  for (qsizetype i = 0; i < label.size(); ++i) {
    if (label[i] == QLatin1Char('&') && i + 1 < label.size()) ++i;
    out += label[i];
  }
  return out;
}

// Where a button, a check box, a tab or a group's title would take an "&" of another account's words as the
// mark of an Alt shortcut: the mark eats the "&" and the next letter's Alt key presses the control.
// `marker` holds one "&" ("R&D"); shown as written its text holds "R&&D".
inline QStringList shortcutLeaks(QWidget* root, const QString& marker) {
  QStringList leaks;
  QList<QWidget*> widgets = root->findChildren<QWidget*>();
  widgets.prepend(root);
  for (QWidget* w : widgets) {
    QStringList texts;
    if (auto* button = qobject_cast<QAbstractButton*>(w)) texts << button->text();
    if (auto* tabs = qobject_cast<QTabBar*>(w))
      for (int i = 0; i < tabs->count(); ++i) texts << tabs->tabText(i);
    if (auto* group = qobject_cast<QGroupBox*>(w)) texts << group->title();
    if (auto* label = qobject_cast<QLabel*>(w); label && label->buddy()) texts << label->text();
    for (const QAction* action : w->actions()) texts << action->text();
    for (const QString& text : texts) {
      if (shownButtonText(text).contains(marker) || !text.contains(marker)) continue;
      leaks << QString::fromLatin1(w->metaObject()->className()) + QLatin1Char('#') + w->objectName();
    }
  }
  return leaks;
}

// Whether `words`, the last time they occur in `text`, lay out left to right one after the other in a
// left-to-right line: a direction override before them (in a name, say) would turn them around.
inline bool inReadingOrder(const QString& text, const QString& words) {
  const qsizetype start = text.lastIndexOf(words);
  if (start < 0 || words.size() < 2) return false;
  QTextLayout layout(text, QFont());
  QTextOption option;
  option.setTextDirection(Qt::LeftToRight);
  layout.setTextOption(option);
  layout.beginLayout();
  QTextLine line = layout.createLine();
  line.setLineWidth(100000);
  layout.endLayout();
  for (qsizetype i = start + 1; i < start + words.size(); ++i) {
    if (line.cursorToX(int(i)) <= line.cursorToX(int(i - 1))) return false;
  }
  return true;
}

}  // namespace veko::test
