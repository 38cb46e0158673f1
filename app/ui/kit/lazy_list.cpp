#include "app/ui/kit/lazy_list.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QSet>
#include <QTimer>
#include <QWheelEvent>
#include <algorithm>
#include <utility>

#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/progress_ring.h"
#include "app/ui/kit/theme.h"

namespace veko::ui {

namespace {
// Rows made beyond the visible area on each side, in pixels, so a short scroll shows made rows.
constexpr int kOverscan = 240;
// Wheel notches past the top count as a pull; their sum is forgotten after a pause.
constexpr int kWheelRestMs = 300;
}  // namespace

LazyList::LazyList(Builder builder, QWidget* parent)
    : QAbstractScrollArea(parent),
      _builder(std::move(builder)),
      _ring(new ProgressRing(32, this)),
      _wheelRest(new QTimer(this)) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  viewport()->setAutoFillBackground(false);
  setStyleSheet(QStringLiteral("QAbstractScrollArea{background:transparent;}"));
  verticalScrollBar()->setSingleStep(40);
  _ring->hide();
  _wheelRest->setSingleShot(true);
  _wheelRest->setInterval(kWheelRestMs);
  connect(_wheelRest, &QTimer::timeout, this, [this] {
    _wheelPull = 0;
    if (!_refreshing) pullEnd();
  });
  // Drags start on the rows, so the pull is read from every mouse event below the viewport.
  qApp->installEventFilter(this);
}

LazyList::~LazyList() { qApp->removeEventFilter(this); }

void LazyList::setKeys(const QStringList& keys) {
  if (appendKeys(keys)) return;
  // Only the run of keys between the unchanged start and the unchanged end is looked at, and in it only the
  // keys that moved, came or went: a row moved, added or removed anywhere costs its own placing.
  const int oldN = static_cast<int>(_keys.size());
  const int newN = static_cast<int>(keys.size());
  const int common = std::min(oldN, newN);
  int head = 0;
  while (head < common && _keys.at(head) == keys.at(head)) ++head;
  int tail = 0;
  while (tail < common - head && _keys.at(oldN - 1 - tail) == keys.at(newN - 1 - tail)) ++tail;
  // The same keys: only rows let go of (remade, or dropped by the caller) are made again.
  if (head == oldN && head == newN) return relayout();
  // A reader away from the top keeps the row they read where it is on screen while rows come, go or move
  // above it; at the top, a row put first is what they see come.
  if (_keepsAnchor || verticalScrollBar()->value() > 0) takeAnchor();
  _anchorIndex = -1;
  if (!editKeys(keys, head, tail)) replaceKeys(keys);
  relayout();
}

int LazyList::heightOf(const QString& key) const {
  const auto measured = _heights.constFind(key);
  if (measured != _heights.cend()) return *measured;
  return _guesses.value(key, _estimate);
}

bool LazyList::editKeys(const QStringList& keys, int head, int tail) {
  const int oldEnd = static_cast<int>(_keys.size()) - tail;
  const int newEnd = static_cast<int>(keys.size()) - tail;
  // A walk of the old run and the new one side by side. Where they differ, the new key is new (added), or
  // listed already (a repeat, left out: its first place stands), or the old key is the one the new run names
  // next but one (the old one went, or moves on to a later place), or else the new key moved up from a later
  // place (from the unchanged end too, whose later naming of it is then the repeat). Each change costs a path
  // through the tree, so the list is taken whole only when the changes are a good part of it: a page of older
  // rows put above the first one, as large as the server makes it, places its own rows and no others.
  const int mostEdits = std::max(64, static_cast<int>(std::min(_keys.size(), keys.size())) / 8);
  enum class Kind { add, detach, moveUp, remove };
  struct Edit {
    Kind kind;
    int at;  // the place in the list as it stands when the edit is made
    QString key;
  };
  std::vector<Edit> edits;
  QSet<QString> movedUp;
  QSet<QString> added;
  QHash<QString, int> detached;  // and the place each went from
  std::vector<int> repeats;      // places in `keys`
  const int oldN = static_cast<int>(_keys.size());
  const int newN = static_cast<int>(keys.size());
  int i = head;
  int pos = head;
  for (int j = head; j < newEnd; ++j) {
    const QString& key = keys.at(j);
    bool placed = true;
    for (;;) {
      while (i < oldEnd && movedUp.contains(_keys.at(i))) ++i;
      if (i < oldEnd && _keys.at(i) == key) {
        ++i;
        break;
      }
      if (static_cast<int>(edits.size()) >= mostEdits) return false;
      if (detached.remove(key)) {
        edits.push_back({Kind::add, pos, key});
        break;
      }
      const int at = indexOf(key);
      if (at < 0 ? added.contains(key) : at < i || movedUp.contains(key)) {
        repeats.push_back(j);
        placed = false;
        break;
      }
      if (at < 0) {
        added.insert(key);
        edits.push_back({Kind::add, pos, key});
        break;
      }
      if (at < oldEnd && i + 1 < oldEnd && _keys.at(i + 1) == key) {
        detached.insert(_keys.at(i), pos);
        edits.push_back({Kind::detach, pos, _keys.at(i)});
        ++i;
        continue;  // the new key is the next old one now
      }
      if (at >= oldEnd) repeats.push_back(at - oldN + newN);
      movedUp.insert(key);
      edits.push_back({Kind::moveUp, pos, key});
      break;
    }
    if (placed) ++pos;
  }
  for (; i < oldEnd; ++i) {
    if (movedUp.contains(_keys.at(i))) continue;
    if (static_cast<int>(edits.size()) >= mostEdits) return false;
    edits.push_back({Kind::remove, pos, _keys.at(i)});
  }
  // The keyboard's row, when it goes, hands the keyboard to the row in its place (the one before it at the
  // end): not on through the window past the list.
  int refocusAt = -1;
  QHash<QString, int> rooms;
  for (const Edit& edit : edits) {
    switch (edit.kind) {
      case Kind::add: {
        const auto kept = rooms.constFind(edit.key);
        const int room = kept != rooms.cend() ? *kept : heightOf(edit.key) + gap();
        _index.insert(edit.key, _tops.insert(edit.at, room));
        break;
      }
      case Kind::detach:
        rooms.insert(edit.key, _tops.erase(edit.at));
        _index.remove(edit.key);
        break;
      case Kind::moveUp: {
        const int from = indexOf(edit.key);
        const int room = _tops.erase(from);
        _index.insert(edit.key, _tops.insert(edit.at, room));
        break;
      }
      case Kind::remove:
        _tops.erase(edit.at);
        _index.remove(edit.key);
        forgetKey(edit.key);
        if (edit.key == _refocusKey) refocusAt = edit.at;
        break;
    }
  }
  for (auto it = detached.cbegin(); it != detached.cend(); ++it) {
    forgetKey(it.key());
    if (it.key() == _refocusKey) refocusAt = it.value();
  }
  _placed += static_cast<qint64>(edits.size());
  if (repeats.empty()) {
    _keys = keys;
  } else {
    std::sort(repeats.begin(), repeats.end());
    QStringList taken;
    taken.reserve(newN - static_cast<int>(repeats.size()));
    auto repeat = repeats.cbegin();
    for (int k = 0; k < newN; ++k) {
      if (repeat != repeats.cend() && *repeat == k) {
        ++repeat;
        continue;
      }
      taken.append(keys.at(k));
    }
    _keys = std::move(taken);
  }
  const int n = static_cast<int>(_keys.size());
  if (refocusAt >= 0) {
    const int at = std::min(refocusAt, n - 1);
    _refocusKey = at >= 0 ? std::optional<QString>(_keys.at(at)) : std::nullopt;
    _refocusName.clear();
  }
  return true;
}

void LazyList::replaceKeys(const QStringList& keys) {
  // Each key once, at its first place.
  QStringList taken;
  taken.reserve(keys.size());
  QSet<QString> listed;
  listed.reserve(keys.size());
  for (const QString& key : keys) {
    if (listed.contains(key)) continue;
    listed.insert(key);
    taken.append(key);
  }
  int refocusAt = -1;
  for (int i = 0; i < static_cast<int>(_keys.size()); ++i) {
    const QString& key = _keys.at(i);
    if (listed.contains(key)) continue;
    forgetKey(key);
    if (key == _refocusKey) refocusAt = i;
  }
  const int n = static_cast<int>(taken.size());
  if (refocusAt >= 0) {
    const int at = std::min(refocusAt, n - 1);
    _refocusKey = at >= 0 ? std::optional<QString>(taken.at(at)) : std::nullopt;
    _refocusName.clear();
  }
  _keys = std::move(taken);
  _index.clear();
  _index.reserve(n);
  for (int i = 0; i < n; ++i) _index.insert(_keys.at(i), i);
  _tops.assign(n, _padTop, [this](int i) { return rowHeight(i) + gap(); });
  _placed += n;
}

void LazyList::forgetKey(const QString& key) {
  if (QWidget* row = _built.value(key)) {
    releaseFocus(key, row);
    dropRow(key);
  }
  _heights.remove(key);
  _guesses.remove(key);
  for (auto& heights : _heightsAt) heights.remove(key);
}

bool LazyList::appendKeys(const QStringList& keys) {
  // A list that only grew at its end (a new message in a long chat) keeps every row and every place
  // above the new rows, so neither the kept set nor the places of the old rows are worked out again.
  const qsizetype old = _keys.size();
  if (old == 0 || keys.size() <= old || !std::equal(_keys.cbegin(), _keys.cend(), keys.cbegin())) return false;
  // The new keys without repeats, of the old ones or among themselves.
  QStringList taken = keys;
  for (qsizetype i = old, to = old; i < keys.size(); ++i) {
    const QString& key = keys.at(i);
    if (_index.contains(key)) {
      taken.remove(to);
      continue;
    }
    _index.insert(key, _tops.insert(static_cast<int>(to++), heightOf(key) + gap()));
  }
  if (taken.size() == old) {
    relayout();
    return true;
  }
  if (_keepsAnchor) takeAnchor();
  _placed += taken.size() - old;
  _keys = std::move(taken);
  _contentEnd = _tops.end() - gap();
  _anchorIndex = -1;
  relayout();
  return true;
}

void LazyList::takeAnchor() {
  _anchorKey.clear();
  _anchorIndex = -1;
  const int n = static_cast<int>(_keys.size());
  if (_tops.size() != static_cast<size_t>(n) || n == 0) return;
  const int offset = verticalScrollBar()->value();
  // The first row whose bottom lies below the top of the view.
  int i = std::max(0, _tops.upperBound(offset) - 1);
  while (i < n && _tops[i] + rowHeight(i) <= offset) ++i;
  if (i >= n) return;
  _anchorKey = _keys.at(i);
  _anchorIndex = i;
  _anchorShift = _tops[i] - offset;
}

int LazyList::rowTop(const QString& key) const {
  const int index = static_cast<int>(indexOf(key));
  if (index < 0 || index >= static_cast<int>(_tops.size())) return -1;
  return _tops[index];
}

void LazyList::refresh(const QString& key) {
  QWidget* row = _built.value(key);
  if (!row) return;
  releaseFocus(key, row);
  dropRow(key);
  relayout();
}

void LazyList::refreshAll() {
  if (_built.isEmpty()) return;
  for (auto it = _built.cbegin(); it != _built.cend(); ++it) releaseFocus(it.key(), it.value());
  for (const QString& key : _built.keys()) dropRow(key);
  relayout();
}

QWidget* LazyList::stopNear(int index) const {
  // The nearest made row with a stop, after the place and then before it, among the rows made around the
  // view; else on past the list, as Qt would have sent it (a row in place of one that went may be a notice
  // with nothing to press: the list now empty).
  const auto [lo, hi] = rowsAround(true);
  if (QWidget* stop = stopAmong(std::max(index, lo), hi, true)) return stop;
  if (QWidget* stop = stopAmong(std::min(index - 1, hi), lo, false)) return stop;
  auto* self = const_cast<LazyList*>(this);
  for (QWidget* w = self->nextInFocusChain(); w && w != self; w = w->nextInFocusChain())
    if (!isAncestorOf(w) && w->window() == window() && w->isVisible() && w->isEnabled() &&
        (w->focusPolicy() & Qt::TabFocus))
      return w;
  return nullptr;
}

void LazyList::setKeysRemade(const QStringList& keys) {
  for (auto it = _built.cbegin(); it != _built.cend(); ++it) releaseFocus(it.key(), it.value());
  for (const QString& key : _built.keys()) dropRow(key);
  setKeys(keys);
}

void LazyList::releaseFocus(const QString& key, QWidget* row) {
  // The control that has the keyboard is found again by its name in the row made anew; so is one whose
  // keyboard waits while its work runs.
  QWidget* focused = QApplication::focusWidget();
  if (!focused) focused = KeyboardHandover::awaiting(window());
  if (focused && (focused == row || row->isAncestorOf(focused))) {
    _refocusKey = key;
    _refocusName = focused->objectName();
    // Let go first: a hidden control hands the keyboard on to the next one, which would scroll to it.
    if (focused->hasFocus()) focused->clearFocus();
  }
}

void LazyList::dropRow(const QString& key) {
  QWidget* row = _built.take(key);
  if (!row) return;
  // The row may be the sender of what is running now (a tap that changed the list).
  row->hide();
  row->deleteLater();
}

void LazyList::setEmptyWidget(QWidget* widget, int topMargin, int bottomMargin) {
  if (_empty) _empty->deleteLater();
  _empty = widget;
  _topsValid = false;
  _emptyTop = topMargin;
  _emptyBottom = bottomMargin;
  if (widget) {
    widget->setParent(viewport());
    widget->hide();
  }
  relayout();
}

void LazyList::setFooter(QWidget* footer) {
  if (_footer) _footer->deleteLater();
  _footer = footer;
  _footerPlaced = false;
  if (footer) {
    footer->setParent(viewport());
    footer->hide();
  }
  relayout();
}

void LazyList::setPaging(Paging paging) {
  if (paging == _paging) return;
  _paging = paging;
  relayout();
  emit pagingChanged();
}

void LazyList::requestNextPage() {
  if (_paging != Paging::more && _paging != Paging::failed) return;
  setPaging(Paging::loading);
  emit nextPageRequested();
}

void LazyList::setPadding(int top, int bottom) {
  _padTop = top;
  _padBottom = bottom;
  _topsValid = false;
  relayout();
  placeRing();
}

int LazyList::rowHeight(int index) const {
  const QString& key = _keys.at(index);
  const auto measured = _heights.constFind(key);
  if (measured != _heights.cend()) return *measured;
  return _guesses.value(key, _estimate);
}

void LazyList::takeWidth(int width) {
  if (width == _heightsWidth) return;
  constexpr int kWidthsKept = 4;
  if (_heightsWidth >= 0 && !_heights.isEmpty()) {
    for (auto it = _heights.cbegin(); it != _heights.cend(); ++it) _guesses.insert(it.key(), it.value());
    _widthsKept.removeAll(_heightsWidth);
    _widthsKept.append(_heightsWidth);
    _heightsAt.insert(_heightsWidth, std::move(_heights));
    while (_widthsKept.size() > kWidthsKept) _heightsAt.remove(_widthsKept.takeFirst());
  }
  _widthsKept.removeAll(width);
  _heights = _heightsAt.take(width);
  _heightsWidth = width;
  _topsValid = false;
}

void LazyList::forgetHeights() {
  // Older widths first, so that the heights of the present width are the ones that stand in.
  for (int width : std::as_const(_widthsKept)) {
    const QHash<QString, int>& heights = _heightsAt[width];
    for (auto it = heights.cbegin(); it != heights.cend(); ++it) _guesses.insert(it.key(), it.value());
  }
  for (auto it = _heights.cbegin(); it != _heights.cend(); ++it) _guesses.insert(it.key(), it.value());
  _heights.clear();
  _heightsAt.clear();
  _widthsKept.clear();
  _topsValid = false;
}

void LazyList::remeasureSoon(bool always) {
  _remeasureAlways = _remeasureAlways || always;
  if (_remeasureQueued) return;
  _remeasureQueued = true;
  // Queued: a new font reaches the list before the rows' texts, and a row's layout takes its new size only
  // when its own posted request runs.
  QMetaObject::invokeMethod(
      this,
      [list = QPointer<LazyList>(this)] {
        if (!list) return;
        list->_remeasureQueued = false;
        bool moved = std::exchange(list->_remeasureAlways, false);
        for (auto it = list->_built.cbegin(); !moved && it != list->_built.cend(); ++it) {
          const int index = static_cast<int>(list->indexOf(it.key()));
          moved = index >= 0 && list->measure(it.value()) != list->rowHeight(index);
        }
        if (moved) list->relayout();
      },
      Qt::QueuedConnection);
}

int LazyList::measure(QWidget* row) const {
  const int width = viewport()->width();
  int height = row->hasHeightForWidth() ? row->heightForWidth(width) : row->sizeHint().height();
  // Within the row's own bounds, as a layout places it: a button holding a layout of its own (an avatar and a
  // name) hints the height of its bare text, while it is made at least as tall as it asks, and rows stacked at
  // the hint overlapped, a click on one's lower half landing on the next.
  if (const QLayout* inner = row->layout()) height = std::max(height, inner->totalMinimumSize().height());
  height = std::clamp(height, row->minimumHeight(), row->maximumHeight());
  return std::max(1, height);
}

void LazyList::restyleMadeContent(QWidget* root) {
  for (auto* piece : root->findChildren<QWidget*>()) {
    repolish(piece);
    QEvent restyled(QEvent::StyleChange);
    QCoreApplication::sendEvent(piece, &restyled);
  }
  // The pieces' new sizes reach the list once their layouts have run.
  QMetaObject::invokeMethod(
      this,
      [list = QPointer<LazyList>(this)] {
        if (list) list->remeasure();
      },
      Qt::QueuedConnection);
}

void LazyList::relayout() {
  if (_layingOut) return;
  _layingOut = true;
  if (_rowsHeld && viewport()->updatesEnabled()) {
    _rowsHeld = false;
    for (QWidget* row : std::as_const(_built))
      if (!row->updatesEnabled() && !row->testAttribute(Qt::WA_ForceUpdatesDisabled)) row->setUpdatesEnabled(true);
  }
  takeWidth(viewport()->width());
  if (_keepsAnchor && _anchorKey.isEmpty()) takeAnchor();
  const int width = viewport()->width();
  const int viewHeight = viewport()->height();
  const int gap = _dividerIndent >= 0 ? 1 : 0;
  const int n = static_cast<int>(_keys.size());
  // Heights of newly made rows may differ from the estimate: each row measured anew takes its room as it is
  // measured, and the rows below it move with it; a second pass places the view and the scroll range by them.
  ++_layouts;
  int contentHeight = _contentHeight;
  for (int pass = 0; pass < 3; ++pass) {
    // Only a change of heights or spacing moves every row; a scroll reuses their places.
    if (!_topsValid || _tops.size() != static_cast<size_t>(n)) {
      _tops.refill(_padTop, [this, gap](int i) { return rowHeight(i) + gap; });
      _placed += n;
      _topsValid = true;
    }
    _contentEnd = n == 0 ? _padTop : _tops.end() - gap;
    const int footerTop =
        n == 0 && _empty ? _padTop + _emptyTop + _empty->sizeHint().height() + _emptyBottom : _contentEnd;
    const bool footerShown = _footer && _paging != Paging::none;
    const int footerHeight = footerShown ? measure(_footer) : 0;
    const int total = footerTop + footerHeight + _padBottom;
    contentHeight = total;
    QScrollBar* bar = verticalScrollBar();
    const int before = bar->value();
    bar->setPageStep(viewHeight);
    bar->setRange(0, std::max(0, total - viewHeight));
    // A view moved by whoever watches the range (a transcript that follows its end as it grows) went where its
    // owner sent it, further than the new range holds it: the row the reader was on gives way to that move.
    if (bar->value() != std::clamp(before, bar->minimum(), bar->maximum())) {
      _anchorKey.clear();
      _anchorIndex = -1;
    }
    if (!_anchorKey.isEmpty()) {
      if (_anchorIndex < 0 || _anchorIndex >= n || _keys.at(_anchorIndex) != _anchorKey)
        _anchorIndex = static_cast<int>(indexOf(_anchorKey));
      if (_anchorIndex >= 0) bar->setValue(_tops[_anchorIndex] - _anchorShift);
    }
    const int offset = bar->value();
    // Not shown yet and its size still to come (Qt sends a hidden widget's resize as it shows).
    if (_rowsWaitForShow && !isVisible() && testAttribute(Qt::WA_PendingResizeEvent)) break;

    const int from = offset - kOverscan;
    const int to = offset + viewHeight + kOverscan;
    // Rows made ahead of need stay made while they are this near.
    const int keepFrom = from - _ahead;
    const int keepTo = to + _ahead;
    int start = std::max(0, _tops.upperBound(keepFrom) - 1);
    // Rows above `start` are let go below, but for the one holding the keyboard: a new row's place in the
    // Tab order is looked for down to there only, not through thousands of rows that are not made.
    const int focusedBefore = rowIndexOf(QApplication::focusWidget());
    QSet<QString> wanted;
    bool changed = false;
    bool made = false;
    int last = -1;
    for (int i = start; i < n && _tops[i] < keepTo; ++i) {
      const QString& key = _keys.at(i);
      if (_tops[i] + rowHeight(i) < keepFrom) continue;
      QWidget* row = _built.value(key);
      const bool near = _tops[i] < to && _tops[i] + rowHeight(i) >= from;
      if (!row && !near && i != _prepareIndex) continue;
      wanted.insert(key);
      last = std::max(last, i);
      if (!row) {
        row = _builder(key);
        ++_made;
        row->setParent(viewport());
        // A picture taken of anything in the window (QWidget::grab) sends the postponed resize of a hidden
        // list with the viewport's updates held; a row made in it takes that hold and Qt never lifts it,
        // so the row would never paint. The next placing lifts it (showing the list places its rows).
        if (!row->updatesEnabled() && !row->testAttribute(Qt::WA_ForceUpdatesDisabled)) _rowsHeld = true;
        _built.insert(key, row);
        placeInTabOrder(i, row, start, focusedBefore);
        made = true;
      }
      const int h = measure(row);
      if (h != rowHeight(i)) {
        _heights[key] = h;
        // Placed at once, so that the rows after it are looked at where they now stand: rows far shorter than
        // the guess leave room for more rows each time they are measured, more times than the passes look.
        _tops.setRoom(i, h + gap);
        ++_placed;
        changed = true;
      } else if (_ahead > 0 && !_heights.contains(key)) {
        // Also when a height of another width (or the estimate) stood in for it rightly: a row whose height
        // is known at this width can be made ahead above the view without moving what is in view.
        _heights[key] = h;
      }
    }
    // The row that holds the keyboard stays made wherever the view goes, so the focus survives a scroll.
    const int focusedRow = rowIndexOf(QApplication::focusWidget());
    const bool keepFocused = focusedRow >= 0 && !wanted.contains(_keys.at(focusedRow));
    if (keepFocused) wanted.insert(_keys.at(focusedRow));
    for (const QString& key : _built.keys())
      if (!wanted.contains(key)) dropRow(key);
    if (footerShown && (made || !_footerPlaced)) placeFooterInTabOrder(std::max(last, focusedRow), start);
    if (!changed || pass == 2) {
      for (int i = start; i < n && _tops[i] < keepTo; ++i) {
        QWidget* row = _built.value(_keys.at(i));
        if (!row) continue;
        row->setGeometry(0, _tops[i] - offset, width, rowHeight(i));
        row->show();
      }
      if (keepFocused) {
        if (QWidget* row = _built.value(_keys.at(focusedRow)))
          row->setGeometry(0, _tops[focusedRow] - offset, width, rowHeight(focusedRow));
      }
      if (_refocusKey) {
        // A control that is off for now (its row shows an action running) takes it when next made on.
        if (QWidget* row = _built.value(*_refocusKey)) {
          // No name: the row's first stop (a row in place of one that went).
          QWidget* again = _refocusName.isEmpty()              ? tabStopIn(row, true)
                           : row->objectName() == _refocusName ? row
                                                               : row->findChild<QWidget*>(_refocusName);
          if (!again && _refocusName.isEmpty()) again = stopNear(static_cast<int>(indexOf(*_refocusKey)));
          if (again && again->isEnabled() && again->focusPolicy() != Qt::NoFocus) {
            _refocusKey.reset();
            again->setFocus(Qt::OtherFocusReason);
          }
        }
      }
      if (_empty) {
        _empty->setVisible(n == 0);
        if (n == 0) _empty->setGeometry(0, _padTop + _emptyTop - offset, width, _empty->sizeHint().height());
      }
      if (_footer) {
        _footer->setVisible(footerShown);
        if (footerShown) _footer->setGeometry(0, footerTop - offset, width, footerHeight);
      }
      break;
    }
  }
  _anchorKey.clear();
  _layingOut = false;
  if (contentHeight != _contentHeight) {
    _contentHeight = contentHeight;
    emit contentHeightChanged();
  }
  // A row made ahead lies outside the view and moves only rows below it: nothing in view is to be painted again.
  if (_prepareIndex < 0) viewport()->update();
  if (_prepare && _prepareIndex < 0 && _ahead > 0 && isVisible() && (!_topsValid || nextToPrepare() >= 0))
    _prepare->start();
}

quint32 LazyList::Tops::nextPriority() {
  // xorshift: the tree's shape needs only priorities in no order of the rows.
  _seed ^= _seed << 13;
  _seed ^= _seed >> 17;
  _seed ^= _seed << 5;
  return _seed;
}

void LazyList::Tops::pull(int t) {
  Node& n = at(t);
  n.count = 1 + count(n.left) + count(n.right);
  n.sum = n.room + sum(n.left) + sum(n.right);
  if (n.left >= 0) at(n.left).parent = t;
  if (n.right >= 0) at(n.right).parent = t;
}

void LazyList::Tops::split(int t, int k, int& left, int& right) {
  // The first `k` rows of the subtree at `t` to `left`, the rest to `right`.
  if (t < 0) {
    left = right = -1;
    return;
  }
  at(t).parent = -1;
  if (count(at(t).left) < k) {
    int rest = -1;
    split(at(t).right, k - count(at(t).left) - 1, rest, right);
    at(t).right = rest;
    pull(t);
    left = t;
  } else {
    int rest = -1;
    split(at(t).left, k, left, rest);
    at(t).left = rest;
    pull(t);
    right = t;
  }
  if (left >= 0) at(left).parent = -1;
  if (right >= 0) at(right).parent = -1;
}

int LazyList::Tops::merge(int left, int right) {
  if (left < 0) return right;
  if (right < 0) return left;
  if (at(left).priority > at(right).priority) {
    at(left).right = merge(at(left).right, right);
    pull(left);
    at(left).parent = -1;
    return left;
  }
  at(right).left = merge(left, at(right).left);
  pull(right);
  at(right).parent = -1;
  return right;
}

int LazyList::Tops::make(int room) {
  Node node;
  node.priority = nextPriority();
  node.room = room;
  node.sum = room;
  if (!_free.empty()) {
    const int t = _free.back();
    _free.pop_back();
    at(t) = node;
    return t;
  }
  _nodes.push_back(node);
  return static_cast<int>(_nodes.size()) - 1;
}

void LazyList::Tops::assign(int n, int base, const std::function<int(int)>& room) {
  _nodes.assign(static_cast<size_t>(n), Node());
  _free.clear();
  _base = base;
  // A tree of random priorities built in one pass over the rows (each row's node takes the run of rows
  // before it of lower priority as its left side), then summed from the leaves up.
  std::vector<int> spine;
  for (int i = 0; i < n; ++i) {
    Node& node = at(i);
    node.priority = nextPriority();
    node.room = room(i);
    int last = -1;
    while (!spine.empty() && at(spine.back()).priority < node.priority) {
      last = spine.back();
      spine.pop_back();
    }
    node.left = last;
    if (!spine.empty()) at(spine.back()).right = i;
    spine.push_back(i);
  }
  _root = spine.empty() ? -1 : spine.front();
  sumAll();
}

void LazyList::Tops::sumAll() {
  // Each node after every node below it: a walk that lists parents before children, read backwards.
  std::vector<int> order;
  order.reserve(size());
  std::vector<int> stack;
  if (_root >= 0) stack.push_back(_root);
  while (!stack.empty()) {
    const int t = stack.back();
    stack.pop_back();
    order.push_back(t);
    if (at(t).left >= 0) stack.push_back(at(t).left);
    if (at(t).right >= 0) stack.push_back(at(t).right);
  }
  for (auto it = order.rbegin(); it != order.rend(); ++it) pull(*it);
  if (_root >= 0) at(_root).parent = -1;
}

void LazyList::Tops::refill(int base, const std::function<int(int)>& room) {
  _base = base;
  // The rows in their order take their rooms; then each node is summed after those below it.
  int place = 0;
  std::vector<int> stack;
  for (int t = _root; t >= 0 || !stack.empty();) {
    while (t >= 0) {
      stack.push_back(t);
      t = at(t).left;
    }
    t = stack.back();
    stack.pop_back();
    at(t).room = room(place++);
    t = at(t).right;
  }
  sumAll();
}

int LazyList::Tops::nodeAt(int i) const {
  int t = _root;
  while (t >= 0) {
    const int left = count(at(t).left);
    if (i < left) {
      t = at(t).left;
    } else if (i == left) {
      return t;
    } else {
      i -= left + 1;
      t = at(t).right;
    }
  }
  return -1;
}

int LazyList::Tops::operator[](int i) const {
  int y = _base;
  int t = _root;
  while (t >= 0) {
    const int left = count(at(t).left);
    if (i <= left) {
      if (i == left) return y + sum(at(t).left);
      t = at(t).left;
    } else {
      y += sum(at(t).left) + at(t).room;
      i -= left + 1;
      t = at(t).right;
    }
  }
  return y;
}

int LazyList::Tops::roomOf(int i) const {
  const int t = nodeAt(i);
  return t < 0 ? 0 : at(t).room;
}

void LazyList::Tops::setRoom(int i, int room) {
  int t = nodeAt(i);
  if (t < 0 || at(t).room == room) return;
  at(t).room = room;
  for (; t >= 0; t = at(t).parent) pull(t);
}

int LazyList::Tops::insert(int i, int room) {
  const int node = make(room);
  int left = -1;
  int right = -1;
  split(_root, i, left, right);
  _root = merge(merge(left, node), right);
  at(_root).parent = -1;
  return node;
}

int LazyList::Tops::erase(int i) {
  int left = -1;
  int rest = -1;
  int node = -1;
  int right = -1;
  split(_root, i, left, rest);
  split(rest, 1, node, right);
  _root = merge(left, right);
  if (_root >= 0) at(_root).parent = -1;
  if (node < 0) return 0;
  const int room = at(node).room;
  _free.push_back(node);
  return room;
}

int LazyList::Tops::placeOf(int node) const {
  int place = count(at(node).left);
  for (int t = node, p = at(t).parent; p >= 0; t = p, p = at(p).parent)
    if (at(p).right == t) place += count(at(p).left) + 1;
  return place;
}

int LazyList::Tops::bound(int y, bool lower) const {
  int found = static_cast<int>(size());
  int before = 0;
  int top = _base;
  int t = _root;
  while (t >= 0) {
    const int rowTop = top + sum(at(t).left);
    if (lower ? rowTop >= y : rowTop > y) {
      found = before + count(at(t).left);
      t = at(t).left;
    } else {
      top = rowTop + at(t).room;
      before += count(at(t).left) + 1;
      t = at(t).right;
    }
  }
  return found;
}

void LazyList::setPreparesAhead(int pixels) {
  _ahead = std::max(0, pixels);
  if (!_prepare) {
    _prepare = new QTimer(this);
    _prepare->setSingleShot(true);
    _prepare->setInterval(0);
    connect(_prepare, &QTimer::timeout, this, &LazyList::prepareNext);
  }
  relayout();
}

int LazyList::nextToPrepare() const {
  const int n = static_cast<int>(_keys.size());
  if (_ahead <= 0 || !isVisible() || !_topsValid || _tops.size() != static_cast<size_t>(n)) return -1;
  const int offset = verticalScrollBar()->value();
  const int from = offset - kOverscan;
  const int to = offset + viewport()->height() + kOverscan;
  const int keepFrom = from - _ahead;
  const int keepTo = to + _ahead;
  int above = -1;
  const int start = std::max(0, _tops.upperBound(keepFrom) - 1);
  for (int i = start; i < n && _tops[i] < keepTo; ++i) {
    const QString& key = _keys.at(i);
    if (_tops[i] + rowHeight(i) < keepFrom || _built.contains(key)) continue;
    if (_tops[i] + rowHeight(i) >= from) return i;  // the nearest below (or one in the margin not made yet)
    // A row above whose height is not known yet would move the rows in view when measured.
    if (_heights.contains(key)) above = i;
  }
  return above;
}

void LazyList::prepareNext() {
  if (_layingOut) return;
  // The last placing left rows measured anew to place (and schedules this again when there is more).
  if (!_topsValid) {
    relayout();
    return;
  }
  _prepareIndex = nextToPrepare();
  if (_prepareIndex < 0) return;
  relayout();
  _prepareIndex = -1;
  if (nextToPrepare() >= 0) _prepare->start();
}

void LazyList::scrollToKey(const QString& key) {
  const int index = static_cast<int>(indexOf(key));
  if (index < 0 || index >= static_cast<int>(_tops.size())) return;
  verticalScrollBar()->setValue(_tops[index] - _padTop);
}

void LazyList::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  // A new width may change the heights of the rows made; those measured at it before come back.
  takeWidth(viewport()->width());
  // A window only made taller or shorter keeps the rows' heights, and with them their places.
  for (auto it = _built.cbegin(); it != _built.cend(); ++it) {
    const int h = measure(it.value());
    const auto known = _heights.constFind(it.key());
    if (known != _heights.cend() && *known == h) continue;
    _heights[it.key()] = h;
    _topsValid = false;
  }
  relayout();
  placeRing();
}

void LazyList::showEvent(QShowEvent* event) {
  QAbstractScrollArea::showEvent(event);
  relayout();
}

void LazyList::changeEvent(QEvent* event) {
  QAbstractScrollArea::changeEvent(event);
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
    forgetHeights();
    remeasureSoon(true);
  }
}

void LazyList::scrollContentsBy(int, int) { relayout(); }

void LazyList::paintEvent(QPaintEvent*) {
  if (_dividerIndent < 0 || _keys.size() < 2) return;
  QPainter p(viewport());
  const QColor line = VekoPalette::of(this).line();
  const int offset = verticalScrollBar()->value();
  const int width = viewport()->width();
  if (_tops.size() != static_cast<size_t>(_keys.size())) return;
  // From the row whose bottom may be the first line in view, not from the first of thousands of rows.
  const int first = std::max(0, _tops.upperBound(offset - 1) - 1);
  for (int i = first; i + 1 < static_cast<int>(_keys.size()); ++i) {
    const int y = _tops[i] + rowHeight(i) - offset;
    if (y < -1) continue;
    if (y > viewport()->height()) break;
    p.fillRect(QRect(_dividerIndent, y, width - _dividerIndent, 1), line);
  }
}

void LazyList::placeRing() {
  const int d = _ring->sizeHint().width();
  const int drop = _refreshing ? 16 : static_cast<int>(std::min<double>(_pull, kPullThreshold)) - d;
  _ring->setGeometry((width() - d) / 2, _padTop + std::max(-d, drop), d, d);
  _ring->raise();
}

bool LazyList::pullStep(double amount) {
  if (_refreshing || !_refresh) return false;
  _pull = std::max(0.0, amount);
  _ring->setVisible(_pull > 0);
  placeRing();
  return _pull > 0;
}

void LazyList::pullEnd() {
  const bool start = _pull >= kPullThreshold;
  _pull = 0;
  if (start) {
    startRefresh();
  } else if (!_refreshing) {
    _ring->hide();
  }
}

void LazyList::startRefresh() {
  if (_refreshing || !_refresh) return;
  _refreshing = true;
  _ring->show();
  placeRing();
  // The kit sits below the core and its spawn(), so it keeps the plain form of starting a task nobody
  // awaits; runRefresh catches every failure itself, so dropping its handle loses nothing.
  [[maybe_unused]] auto refreshing = runRefresh();
}

QCoro::Task<void> LazyList::runRefresh() {
  QPointer<LazyList> self(this);
  auto refresh = _refresh;
  try {
    auto task = refresh();
    co_await task;
  } catch (...) {
    // A failed refresh only ends the ring; the caller shows its own failures.
  }
  if (!self) co_return;
  _refreshing = false;
  _ring->hide();
  emit refreshFinished();
}

bool LazyList::viewportEvent(QEvent* event) {
  // A made row's layout asks its parent to place it again when what it holds changed size: its text took
  // a new font (a style sheet reaches the rows after the list), or it grew in place. The list measured it
  // before and would keep it at that height, its text cut or over the next row.
  if (event->type() == QEvent::LayoutRequest) remeasureSoon(false);
  if (event->type() == QEvent::Wheel) {
    auto* wheel = static_cast<QWheelEvent*>(event);
    const QPoint delta = wheel->angleDelta();
    if (std::abs(delta.x()) > std::abs(delta.y())) {
      event->ignore();  // sideways turns belong to a swipe view around the list
      return false;
    }
    if (verticalScrollBar()->value() == 0 && delta.y() > 0 && _refresh && !_refreshing) {
      // Each notch past the top pulls a third of the way.
      _wheelPull += kPullThreshold / 3.0 * (delta.y() / 120.0);
      pullStep(_wheelPull);
      _wheelRest->start();
      if (_wheelPull >= kPullThreshold) {
        _wheelPull = 0;
        _wheelRest->stop();
        pullEnd();
      }
      return true;
    }
  }
  return QAbstractScrollArea::viewportEvent(event);
}

int LazyList::rowIndexOf(const QWidget* widget) const {
  for (const QWidget* w = widget; w && w != viewport(); w = w->parentWidget()) {
    if (w->parentWidget() != viewport()) continue;
    // Looked for by the widget, not by a key that reads empty when none is found: an empty key is a row too.
    for (auto it = _built.cbegin(); it != _built.cend(); ++it)
      if (it.value() == w) return static_cast<int>(indexOf(it.key()));
    return -1;
  }
  return -1;
}

namespace {

bool takesTab(const QWidget* w, const QWidget* within) {
  // A row itself counts unless it was hidden on purpose: a row just made shows with the next placing.
  const bool shown =
      w == within ? !(w->isHidden() && w->testAttribute(Qt::WA_WState_ExplicitShowHide)) : w->isVisibleTo(within);
  return w->isEnabled() && shown && (w->focusPolicy() & Qt::TabFocus) && !w->focusProxy();
}

// How many widgets inside `holder` are in its window's focus chain (those inside a window of their own are
// in that window's). A walk of the chain from `holder` has met all of them once it has met this many, and
// need not go on round the rest of the window: a row just made holds its widgets right after itself, and
// the window's chain holds every widget of the window (every row made and not yet deleted among them).
int chainedInside(const QWidget* holder) {
  int n = 0;
  for (const QObject* child : holder->children()) {
    if (!child->isWidgetType()) continue;
    const auto* w = static_cast<const QWidget*>(child);
    if (w->isWindow()) continue;
    n += 1 + chainedInside(w);
  }
  return n;
}

}  // namespace

QWidget* LazyList::tabStopIn(QWidget* row, bool first) const {
  if (!row) return nullptr;
  QWidget* found = takesTab(row, row) ? row : nullptr;
  if (found && first) return found;
  // A row's controls are made with it, so their focus chain runs in their order on screen.
  int left = chainedInside(row);
  for (QWidget* w = row->nextInFocusChain(); w && w != row && left > 0; w = w->nextInFocusChain()) {
    if (!row->isAncestorOf(w)) continue;
    --left;
    if (!takesTab(w, row)) continue;
    if (first) return w;
    found = w;
  }
  return found;
}

QWidget* LazyList::tabStopAfter(QWidget* row, QWidget* from, bool next) const {
  QWidget* previous = takesTab(row, row) ? row : nullptr;
  if (previous == from && next) previous = nullptr;
  bool passed = from == row;
  for (QWidget* w = row->nextInFocusChain(); w && w != row; w = w->nextInFocusChain()) {
    if (!row->isAncestorOf(w) || !takesTab(w, row)) continue;
    if (w == from) {
      if (!next) return previous;
      passed = true;
      continue;
    }
    if (next && passed) return w;
    previous = w;
  }
  return nullptr;
}

std::pair<int, int> LazyList::rowsAround(bool near) const {
  const int n = static_cast<int>(_keys.size());
  if (n == 0 || _tops.size() != static_cast<size_t>(n)) return {0, -1};
  const int offset = verticalScrollBar()->value();
  const int margin = near ? kOverscan + _ahead : 0;
  const int from = offset - margin;
  const int to = offset + viewport()->height() + margin;
  int first = std::max(0, _tops.upperBound(from) - 1);
  if (first < n && _tops[first] + rowHeight(first) <= from) ++first;
  const int last = _tops.lowerBound(to) - 1;
  return {first, last};
}

QWidget* LazyList::stopAmong(int from, int to, bool forward) const {
  const int n = static_cast<int>(_keys.size());
  const int step = forward ? 1 : -1;
  for (int i = from; forward ? i <= to : i >= to; i += step) {
    if (i < 0 || i >= n) break;
    ++_looked;
    if (QWidget* stop = tabStopIn(_built.value(_keys.at(i)), forward)) return stop;
  }
  return nullptr;
}

QWidget* LazyList::stopPastList(bool next) {
  for (QWidget* w = next ? nextInFocusChain() : previousInFocusChain(); w && w != this;
       w = next ? w->nextInFocusChain() : w->previousInFocusChain())
    if (!isAncestorOf(w) && takesTab(w, window())) return w;
  return nullptr;
}

bool LazyList::focusNextPrevChild(bool next) {
  const Qt::FocusReason reason = next ? Qt::TabFocusReason : Qt::BacktabFocusReason;
  QWidget* focused = QApplication::focusWidget();
  // The footer (a page's "load more") is the list's last stop: after the last row, before what follows.
  QWidget* footer = _footer && _footer->isVisible() ? _footer.data() : nullptr;
  const bool inFooter = footer && focused && footer->isAncestorOf(focused);
  const bool self = focused == this;
  const int n = static_cast<int>(_keys.size());
  const int index = inFooter ? n : self ? -1 : rowIndexOf(focused);
  if (index < 0 && !self) return QAbstractScrollArea::focusNextPrevChild(next);
  QWidget* holder = self ? nullptr : inFooter ? footer : _built.value(_keys.at(index));
  if (!self && (!holder || holder->isHidden())) return QAbstractScrollArea::focusNextPrevChild(next);
  if (holder) {
    if (QWidget* inside = tabStopAfter(holder, focused, next)) {
      inside->setFocus(reason);
      return true;
    }
  }
  // The next row with a Tab stop among those made around the view, and no further: rows that are not made
  // are not made to be looked at, so a key costs the rows in view whatever the length of the list. From a
  // control the view has left (the list scrolled by its keys), or from the list itself, the rows in view
  // are the next ones.
  const auto [lo, hi] = rowsAround(true);
  const auto [first, last] = rowsAround(false);
  const bool inView =
      holder && QRect(holder->mapTo(viewport(), QPoint()), holder->size()).intersects(viewport()->rect());
  QWidget* stop = nullptr;
  if (self) {
    if (next) stop = stopAmong(first, hi, true);
  } else if (!inView && !inFooter) {
    stop = next ? stopAmong(first, hi, true) : stopAmong(last, lo, false);
  } else {
    stop = next ? stopAmong(std::max(index + 1, lo), hi, true) : stopAmong(std::min(index - 1, hi), lo, false);
  }
  if (!stop && next && !inFooter && footer) stop = tabStopIn(footer, true);
  // Past the last row: on to what follows the list (before it, going back).
  if (!stop) stop = stopPastList(next);
  if (!stop) return QAbstractScrollArea::focusNextPrevChild(next);
  stop->setFocus(reason);
  return true;
}

namespace {

// Moves the Tab stops of `holder` (itself and what it holds) to follow `anchor` in the focus chain; the last
// of them (`anchor` when it has none).
QWidget* chainAfter(QWidget* anchor, QWidget* holder) {
  QList<QWidget*> stops;
  if (holder->focusPolicy() & Qt::TabFocus) stops << holder;
  int left = chainedInside(holder);
  for (QWidget* w = holder->nextInFocusChain(); w && w != holder && left > 0; w = w->nextInFocusChain()) {
    if (!holder->isAncestorOf(w)) continue;
    --left;
    if (w->focusPolicy() & Qt::TabFocus) stops << w;
  }
  for (QWidget* stop : stops) {
    QWidget::setTabOrder(anchor, stop);
    anchor = stop;
  }
  return anchor;
}

}  // namespace

void LazyList::placeRowsInTabOrder() {
  // The made rows in their order, each after the one above it, the first after the list and the footer last.
  std::vector<std::pair<int, QWidget*>> made;
  made.reserve(static_cast<size_t>(_built.size()));
  for (auto it = _built.cbegin(); it != _built.cend(); ++it) made.emplace_back(indexOf(it.key()), it.value());
  std::sort(made.begin(), made.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  QWidget* anchor = this;
  for (const auto& [index, row] : made) anchor = chainAfter(anchor, row);
  if (_footer) chainAfter(anchor, _footer);
}

void LazyList::placeInTabOrder(int index, QWidget* row, int start, int focused) {
  // A row joins the window's focus chain at its end, after whatever the window holds below the list;
  // its Tab stops move to follow those of the nearest made row above it that stays (else the list itself):
  // one of those around the view, else the row holding the keyboard above them. The rows between are not
  // made, so they are not looked at.
  QWidget* anchor = this;
  for (int i = index - 1; i >= start; --i) {
    ++_looked;
    if (QWidget* above = _built.value(_keys.at(i))) {
      if (QWidget* last = tabStopIn(above, false)) {
        anchor = last;
        break;
      }
    }
  }
  if (anchor == this && focused >= 0 && focused < std::min(start, index)) {
    if (QWidget* last = tabStopIn(_built.value(_keys.at(focused)), false)) anchor = last;
  }
  chainAfter(anchor, row);
}

void LazyList::placeFooterInTabOrder(int from, int start) {
  // Shift+Tab from what follows the list walks the window's focus chain: the footer's stops follow those
  // of the last made row there, wherever the footer joined the chain. Rows above the view are not made
  // (but for one holding the keyboard, which `from` counts), so the search ends there.
  QWidget* anchor = this;
  for (int i = std::min(from, static_cast<int>(_keys.size()) - 1); i >= 0; --i) {
    ++_looked;
    QWidget* row = _built.value(_keys.at(i));
    if (!row) {
      if (i < start) break;
      continue;
    }
    if (QWidget* last = tabStopIn(row, false)) {
      anchor = last;
      break;
    }
  }
  chainAfter(anchor, _footer);
  _footerPlaced = true;
}

void LazyList::focusInEvent(QFocusEvent* event) {
  QAbstractScrollArea::focusInEvent(event);
  // Tab onto the list goes on to the first control in view, where the reader is: a list scrolled far down is
  // not taken back to its top (the rows above are a Shift+Tab or Home away). A view with nothing to press
  // leaves the keyboard with the list itself, whose keys move through it. No row beyond those around the view
  // is made to be looked at. The keyboard handed on by a control that went out of sight (a dialog closing,
  // whose opener takes it back next) comes as a Tab too: it goes to the rows in view alone, instead of
  // scrolling the list away from that opener.
  if (event->reason() != Qt::TabFocusReason) return;
  const auto [first, last] = rowsAround(false);
  const bool fromSight = _focusLeft && _focusLeft->isVisible();
  if (QWidget* stop = stopAmong(first, fromSight ? rowsAround(true).second : last, true))
    stop->setFocus(Qt::TabFocusReason);
}

void LazyList::keyPressEvent(QKeyEvent* event) {
  QScrollBar* bar = verticalScrollBar();
  if (event->key() == Qt::Key_Home && event->modifiers() == Qt::NoModifier) {
    bar->triggerAction(QAbstractSlider::SliderToMinimum);
    return;
  }
  if (event->key() == Qt::Key_End && event->modifiers() == Qt::NoModifier) {
    bar->triggerAction(QAbstractSlider::SliderToMaximum);
    return;
  }
  QAbstractScrollArea::keyPressEvent(event);
}

void LazyList::reveal(QWidget* widget) {
  const QRect box(widget->mapTo(viewport(), QPoint(0, 0)), widget->size());
  QScrollBar* bar = verticalScrollBar();
  const int height = viewport()->height();
  // The control whole in view when it fits, else its top; the least scroll that does it.
  if (box.top() < 0 || box.height() > height) {
    bar->setValue(bar->value() + box.top());
  } else if (box.bottom() >= height) {
    bar->setValue(bar->value() + box.bottom() - height + 1);
  }
}

bool LazyList::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  // The style sees the same event too: only a widget is where the keyboard was.
  if (type == QEvent::FocusOut && watched->isWidgetType()) _focusLeft = static_cast<QWidget*>(watched);
  if (type == QEvent::FocusIn) {
    auto* widget = qobject_cast<QWidget*>(watched);
    // The keyboard went somewhere: a control waiting to take it back no longer does.
    _refocusKey.reset();
    const auto reason = static_cast<QFocusEvent*>(event)->reason();
    // A control that takes the keyboard from Tab or the program is shown; a click has shown it already.
    if (widget && reason != Qt::MouseFocusReason && viewport()->isAncestorOf(widget)) reveal(widget);
    return false;
  }
  if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove && type != QEvent::MouseButtonRelease)
    return QAbstractScrollArea::eventFilter(watched, event);
  auto* widget = qobject_cast<QWidget*>(watched);
  if (!widget || !(widget == viewport() || viewport()->isAncestorOf(widget))) return false;
  auto* mouse = static_cast<QMouseEvent*>(event);
  if (type == QEvent::MouseButtonPress && mouse->button() == Qt::LeftButton) {
    _pressed = true;
    _pulling = false;
    _pressAt = mouse->globalPosition();
    return false;
  }
  if (!_pressed) return false;
  if (type == QEvent::MouseMove) {
    const QPointF moved = mouse->globalPosition() - _pressAt;
    if (!_pulling && verticalScrollBar()->value() == 0 && moved.y() > 8 && moved.y() > std::abs(moved.x()) &&
        _refresh && !_refreshing)
      _pulling = true;
    if (_pulling) {
      pullStep(moved.y() * 0.6);
      return true;
    }
    return false;
  }
  _pressed = false;
  if (_pulling) {
    _pulling = false;
    pullEnd();
    return true;  // a pull is not a tap
  }
  return false;
}

}  // namespace veko::ui
