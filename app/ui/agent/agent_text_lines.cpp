#include "app/ui/agent/agent_text_lines.h"

#include <QFontMetrics>
#include <QStringList>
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

QString agentVisibleText(const QString& text, bool keepLineFeeds) {
  QString out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    char32_t code = text.at(i).unicode();
    qsizetype units = 1;
    if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
      code = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
      units = 2;
    }
    bool hidden = false;
    switch (QChar::category(code)) {
      case QChar::Other_Control:
        hidden = !(keepLineFeeds && (code == U'\n' || code == U'\t'));
        break;
      case QChar::Other_Format:
      case QChar::Other_Surrogate:
      case QChar::Other_PrivateUse:
      case QChar::Other_NotAssigned:
      case QChar::Separator_Line:
      case QChar::Separator_Paragraph:
        hidden = true;
        break;
      case QChar::Separator_Space:
        hidden = code != U' ' && code != U'\u3000';
        break;
      default:
        // Characters that draw nothing without being format characters (fillers, the Hangul and
        // Mongolian blanks, the combining grapheme joiner, the Khmer inherent vowels, variation
        // selectors, the blank braille cell) are written out too: after a space each reads as nothing,
        // and "# " behind it as the start of a comment that the shell does not see.
        hidden = code == U'\u115f' || code == U'\u1160' || code == U'\u3164' || code == U'\uffa0' ||
                 code == U'\u034f' || code == U'\u17b4' || code == U'\u17b5' || code == U'\u2800' ||
                 (code >= U'\u180b' && code <= U'\u180f') || (code >= U'\ufe00' && code <= U'\ufe0f') ||
                 (code >= U'\U000e0100' && code <= U'\U000e01ef');
        break;
    }
    if (!hidden) {
      out += text.mid(i, units);
    } else if (code > 0xffff) {
      out += QStringLiteral("\\U%1").arg(uint(code), 8, 16, QLatin1Char('0'));
    } else {
      out += QStringLiteral("\\u%1").arg(uint(code), 4, 16, QLatin1Char('0'));
    }
    i += units - 1;
  }
  return out;
}

}  // namespace veko
