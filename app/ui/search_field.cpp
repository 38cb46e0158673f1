#include "app/ui/search_field.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>

#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/theme.h"

namespace veko {

QLineEdit* makeSearchField(QWidget* parent) {
  auto* field = new QLineEdit(parent);
  setSearchMark(field, ui::glyphIcon(ui::Glyph::search, 18, ui::VekoPalette::of(field).mutedText()), 18);
  return field;
}

void labelSearchField(QLineEdit* field, const QString& hint) {
  field->setPlaceholderText(hint);
  field->setAccessibleName(hint);
}

QLabel* setSearchMark(QLineEdit* field, const QIcon& icon, int size) {
  auto* mark = field->findChild<QLabel*>(QStringLiteral("search-mark"), Qt::FindDirectChildrenOnly);
  if (!mark) {
    mark = new QLabel(field);
    mark->setObjectName(QStringLiteral("search-mark"));
    mark->setAttribute(Qt::WA_TransparentForMouseEvents);
    mark->setFocusPolicy(Qt::NoFocus);
    mark->setStyleSheet(QStringLiteral("QLabel{background:transparent;border:none;padding:0;}"));
    auto* row = new QHBoxLayout(field);
    // The field's own padding is 12 px at the start; the text begins after the mark and a gap.
    row->setContentsMargins(12, 0, 0, 0);
    row->setSizeConstraint(QLayout::SetNoConstraint);
    row->addWidget(mark, 0, Qt::AlignLeft | Qt::AlignVCenter);
    row->addStretch(1);
    field->setTextMargins(size + 8, 0, 0, 0);
  }
  mark->setFixedSize(size, size);
  mark->setPixmap(icon.pixmap(size, size, QIcon::Normal));
  return mark;
}

}  // namespace veko
