#include "app/ui/reports/report_parts.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>

namespace veko {

QPlainTextEdit* limitedTextArea(QWidget* parent, int minLines, int maxLines, int limit, QLabel* counter) {
  auto* area = new QPlainTextEdit(parent);
  const int line = area->fontMetrics().lineSpacing();
  area->setMinimumHeight(line * minLines + 16);
  area->setMaximumHeight(line * maxLines + 16);
  area->setTabChangesFocus(true);
  const auto count = [area, limit, counter] {
    if (counter) counter->setText(QStringLiteral("%1/%2").arg(area->toPlainText().size()).arg(limit));
  };
  QObject::connect(area, &QPlainTextEdit::textChanged, area, [area, limit, count] {
    const QString text = area->toPlainText();
    if (text.size() > limit) {
      QSignalBlocker block(area);
      area->setPlainText(text.left(limit));
      area->moveCursor(QTextCursor::End);
    }
    count();
  });
  count();
  return area;
}

QLabel* textLabel(const QString& text, const QString& role, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setProperty("role", role);
  return label;
}

QPushButton* variantButton(const QString& text, const QString& variant, const QString& key, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(key);
  button->setProperty("variant", variant);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

}  // namespace veko
