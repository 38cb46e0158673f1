#include "app/ui/search_field.h"

#include <QLineEdit>
#include <QToolButton>

#include "app/core/services/translation.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/theme.h"

namespace veko {

QLineEdit* makeSearchField(QWidget* parent) {
  auto* field = new QLineEdit(parent);
  field->addAction(ui::glyphIcon(ui::Glyph::search, 18, ui::VekoPalette::of(field).mutedText()),
                   QLineEdit::LeadingPosition);
  return field;
}

void labelSearchField(QLineEdit* field, const QString& hint) {
  field->setPlaceholderText(hint);
  field->setAccessibleName(hint);
  for (auto* mark : field->findChildren<QToolButton*>())
    mark->setAccessibleName(veko::tr(field, QStringLiteral("搜索")));
}

}  // namespace veko
