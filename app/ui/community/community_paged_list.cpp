#include "app/ui/community/community_paged_list.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/progress_ring.h"

namespace veko {

CommunityPagedList::CommunityPagedList(std::function<QWidget*(int)> builder, QWidget* parent)
    : QWidget(parent), _builder(std::move(builder)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  _list = new ui::LazyList(
      [this](const QString& key) -> QWidget* {
        QWidget* row = _builder ? _builder(key.toInt()) : nullptr;
        return row ? row : new QWidget();
      },
      this);
  _list->setEstimatedRowHeight(72);
  column->addWidget(_list, 1);

  auto* footer = new QWidget();
  auto* rows = new QVBoxLayout(footer);
  rows->setContentsMargins(16, 8, 16, 16);
  rows->setSpacing(8);
  _error = new ui::InlineError(footer);
  _error->setObjectName(QStringLiteral("community-page-error"));
  _error->setAlignment(Qt::AlignHCenter);
  rows->addWidget(_error);
  auto* line = new QHBoxLayout();
  line->addStretch(1);
  _spinner = new ui::ProgressRing(24, footer);
  line->addWidget(_spinner);
  _button = new QPushButton(footer);
  _button->setObjectName(QStringLiteral("community-page-more"));
  _button->setProperty("variant", "text");
  connect(_button, &QPushButton::clicked, this, &CommunityPagedList::footerClicked);
  // A page that failed to come is about the button that asks for it again.
  _error->belongsTo(_button);
  line->addWidget(_button);
  _note = new QLabel(footer);
  _note->setObjectName(QStringLiteral("community-page-note"));
  _note->setTextFormat(Qt::PlainText);
  _note->setProperty("role", "muted");
  line->addWidget(_note);
  line->addStretch(1);
  rows->addLayout(line);
  _list->setFooter(footer);
  _list->setPaging(ui::LazyList::Paging::end);
  setFooter(QString(), false, QString());
}

void CommunityPagedList::setRows(int count, bool remake) {
  QStringList keys;
  keys.reserve(count);
  for (int i = 0; i < count; ++i) keys << QString::number(i);
  // Rows are keyed by their index, so a kept key may stand for another row now: those are remade. New
  // keys are made by setKeys itself.
  const int before = static_cast<int>(_list->keys().size());
  _list->setKeys(keys);
  // Only made rows have anything to remake; the others are made from their rows when they come in.
  if (remake) {
    for (const QString& key : _list->madeKeys())
      if (_list->indexOf(key) < before) _list->refresh(key);
  }
}

void CommunityPagedList::setFooter(const QString& error, bool loading, const QString& button) {
  _error->setError(error);
  _spinner->setVisible(loading);
  _button->setText(button);
  _button->setAccessibleName(button);
  _button->setVisible(!loading && !button.isEmpty());
  _loading = loading;
  _note->setVisible(!_loading && !_note->text().isEmpty());
}

void CommunityPagedList::setFooterNote(const QString& note) {
  _note->setText(note);
  _note->setVisible(!_loading && !note.isEmpty());
}

}  // namespace veko
