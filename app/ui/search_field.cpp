#include "app/ui/search_field.h"

#include <QAction>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>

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

namespace {

// The field's own horizontal padding in the window's style sheet: the mark and the clear button stand
// that far in from the border, where the text would begin and end without them.
constexpr int kSearchFieldPadding = 12;
constexpr int kSearchPartGap = 8;

// The row the mark and the clear button stand in, made once per field: the mark first, a stretch, the
// clear button last.
QHBoxLayout* searchPartsRow(QLineEdit* field) {
  if (auto* row = qobject_cast<QHBoxLayout*>(field->layout())) return row;
  auto* row = new QHBoxLayout(field);
  row->setContentsMargins(kSearchFieldPadding, 0, kSearchFieldPadding, 0);
  row->setSpacing(0);
  row->setSizeConstraint(QLayout::SetNoConstraint);
  row->addStretch(1);
  return row;
}

}  // namespace

QLabel* setSearchMark(QLineEdit* field, const QIcon& icon, int size) {
  auto* mark = field->findChild<QLabel*>(QStringLiteral("search-mark"), Qt::FindDirectChildrenOnly);
  if (!mark) {
    mark = new QLabel(field);
    mark->setObjectName(QStringLiteral("search-mark"));
    mark->setAttribute(Qt::WA_TransparentForMouseEvents);
    mark->setFocusPolicy(Qt::NoFocus);
    mark->setStyleSheet(QStringLiteral("QLabel{background:transparent;border:none;padding:0;}"));
    searchPartsRow(field)->insertWidget(0, mark, 0, Qt::AlignLeft | Qt::AlignVCenter);
    const QMargins margins = field->textMargins();
    field->setTextMargins(size + kSearchPartGap, margins.top(), margins.right(), margins.bottom());
  }
  mark->setFixedSize(size, size);
  mark->setPixmap(icon.pixmap(size, size, QIcon::Normal));
  return mark;
}

QAction* addSearchClear(QLineEdit* field, const QString& name, const QIcon& icon, int size) {
  auto* action = new QAction(icon, QString(), field);
  action->setObjectName(name);
  action->setVisible(false);
  auto* button = new QToolButton(field);
  button->setObjectName(name + QStringLiteral("-button"));
  // As the field's own trailing buttons: the pointer's; the keyboard empties the field by itself.
  button->setFocusPolicy(Qt::NoFocus);
  button->setAutoRaise(true);
  button->setCursor(Qt::ArrowCursor);
  button->setFixedSize(size, size);
  button->setIconSize(QSize(size, size));
  button->setStyleSheet(QStringLiteral("QToolButton{background:transparent;border:none;padding:0;}"));
  button->setDefaultAction(action);
  button->setVisible(false);
  QObject::connect(action, &QAction::visibleChanged, button,
                   [button, action] { button->setVisible(action->isVisible()); });
  searchPartsRow(field)->addWidget(button, 0, Qt::AlignRight | Qt::AlignVCenter);
  const QMargins margins = field->textMargins();
  field->setTextMargins(margins.left(), margins.top(), size + kSearchPartGap, margins.bottom());
  return action;
}

}  // namespace veko
