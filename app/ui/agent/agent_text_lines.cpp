#include "app/ui/agent/agent_text_lines.h"

#include <QFontMetrics>
#include <QStringList>
#include <QTextDocument>
#include <QTextLayout>
#include <QTextOption>

namespace veko {

QString firstLines(const QString& text, const QFont& font, int width, int lines) {
  const QFontMetrics metrics(font);
  QStringList shown;
  const QStringList paragraphs = text.split(QLatin1Char('\n'));
  for (qsizetype p = 0; p < paragraphs.size(); ++p) {
    QTextLayout layout(paragraphs[p], font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QList<std::pair<int, int>> ranges;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(width);
      ranges.append({line.textStart(), line.textLength()});
    }
    layout.endLayout();
    if (ranges.isEmpty()) ranges.append({0, 0});
    for (qsizetype i = 0; i < ranges.size(); ++i) {
      const bool more = i + 1 < ranges.size() || p + 1 < paragraphs.size();
      if (shown.size() + 1 == lines && more) {
        // The last line shown takes what is left, cut to fit with the ellipsis.
        QStringList rest{paragraphs[p].mid(ranges[i].first)};
        rest += paragraphs.mid(p + 1);
        shown << metrics.elidedText(rest.join(QLatin1Char(' ')), Qt::ElideRight, width);
        return shown.join(QLatin1Char('\n'));
      }
      shown << paragraphs[p].mid(ranges[i].first, ranges[i].second).trimmed();
    }
  }
  return shown.join(QLatin1Char('\n'));
}

QString plainToolTip(const QString& text) {
  // Text Qt would take as plain stays untouched, so ordinary tooltips look exactly as before.
  if (!Qt::mightBeRichText(text)) return text;
  return Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

QString literalButtonText(const QString& text) { return QString(text).replace(QLatin1Char('&'), QStringLiteral("&&")); }

}  // namespace veko
