/*
 * Mirrors a LazyList's paging state in a button, a label and a ring, of which at most one is
 * shown. A press only asks the list for a page; the list's pagingChanged signal then leads back to
 * follow(), so the footer stores no state of its own.
 */
#include "app/ui/paged_footer.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "app/core/services/translation.h"
#include "app/ui/kit/progress_ring.h"

namespace veko {

using Paging = ui::LazyList::Paging;

// `list` must not be null here, although the guarded pointer copes with the list going away later.
PagedFooter::PagedFooter(ui::LazyList* list) : _list(list) {
  setObjectName(QStringLiteral("vekoPagedFooter"));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(16, 8, 16, 8);
  _button = new QPushButton(this);
  _button->setObjectName(QStringLiteral("paged-footer-button"));
  _button->setProperty("variant", "text");
  _button->setCursor(Qt::PointingHandCursor);
  _end = new QLabel(this);
  _end->setProperty("role", "muted");
  _ring = new ui::ProgressRing(24, this);
  _ring->setAccessibleName(veko::tr(this, QStringLiteral("正在加载")));
  layout->addStretch(1);
  layout->addWidget(_button);
  layout->addWidget(_end);
  layout->addWidget(_ring);
  layout->addStretch(1);
  connect(_button, &QPushButton::clicked, this, [this] {
    if (_list) _list->requestNextPage();
  });
  connect(list, &ui::LazyList::pagingChanged, this, &PagedFooter::follow);
  list->setFooter(this);
  follow();
}

void PagedFooter::follow() {
  // Without a list the state is none, which hides all three parts.
  const Paging paging = _list ? _list->paging() : Paging::none;
  // The keyboard stays on the footer while its button gives way to the ring and comes back.
  const bool hadFocus = _button->hasFocus();
  _button->setVisible(paging == Paging::more || paging == Paging::failed);
  _button->setText(paging == Paging::failed ? veko::tr(this, QStringLiteral("重试"))
                                            : veko::tr(this, QStringLiteral("加载更多")));
  _end->setVisible(paging == Paging::end);
  _end->setText(veko::tr(this, QStringLiteral("没有更多了")));
  _ring->setVisible(paging == Paging::loading);
  // Focus was read before hiding, since Qt moves it off a hidden widget. On a failed load it goes
  // button, footer, then back to the retry button.
  if (hadFocus && !_button->isVisible()) {
    setFocus(Qt::OtherFocusReason);
  } else if (_button->isVisible() && hasFocus()) {
    _button->setFocus(Qt::OtherFocusReason);
  }
}

void PagedFooter::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) {
    // follow() does not renew the ring's name, so it is done here.
    _ring->setAccessibleName(veko::tr(this, QStringLiteral("正在加载")));
    follow();
  }
}

}  // namespace veko
