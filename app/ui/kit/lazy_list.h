#pragma once
// A vertical list that makes row widgets only for the rows in view (plus a margin), keyed by id.
// Rows that stay keep their widget when the keys change, so a list of thousands costs the visible
// rows, and one changed row is remade alone. Pulling down at the top (a drag, or wheel notches past
// the top) runs the refresh action while a ring turns.
//
//   auto* list = new LazyList([this](const QString& id) { return new Row(rows[id]); });
//   list->setKeys(ids);             // rows of kept ids stay as they are
//   list->refresh(changedId);       // remakes that row only, when it is made at all
//   list->setRefresh([this]() -> QCoro::Task<void> { co_await reload(); });
//
// Each key is listed once: a key named again is a repeat, left out (its first place stands).
//
// The keyboard walks the rows in their order, looking for the next stop among the rows made around the
// view and no further, so that a key costs the rows in view however long the list is: Tab onto the
// list begins at the first stop in view, where the reader is (else the list keeps the keyboard itself),
// Tab and Shift+Tab go on to the next stop near the view and then out of the list, and
// a control that takes the keyboard is scrolled into view. The list's own keys (arrows, Page Up/Down,
// Home/End) move through it, and Tab then goes on from the rows brought into view.
//
// A list read page by page keeps its paging state here; a footer after the last row (ui::PagedFooter)
// shows it and asks for the next page:
//
//   connect(list, &LazyList::nextPageRequested, this, [this] { loadNext(); });  // paging is loading now
//   list->setPaging(failed ? LazyList::Paging::failed : hasMore ? LazyList::Paging::more : LazyList::Paging::end);
#include <QAbstractScrollArea>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QPointer>
#include <QStringList>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QTimer;

namespace veko::ui {

class ProgressRing;

class LazyList : public QAbstractScrollArea {
  Q_OBJECT
 public:
  using Builder = std::function<QWidget*(const QString& key)>;
  using Refresh = std::function<QCoro::Task<void>()>;

  // A list that shows items others name (posts, people, devices) beside rows of the screen's own (a heading,
  // a note, a paging row) keys the two in spaces no id reaches across: an own row's key begins with a mark
  // that an item's key never begins with (an id that does is escaped), so an id, whatever it holds, never
  // takes an own row's place, and itemId gives it back whole.
  static QString ownKey(const QString& name) { return QString(kOwnMark) + name; }
  static QString itemKey(const QString& id) {
    return id.startsWith(kOwnMark) || id.startsWith(kEscapeMark) ? QString(kEscapeMark) + id : id;
  }
  static bool isOwnKey(const QString& key) { return key.startsWith(kOwnMark); }
  // The id of an item's key; empty for an own row.
  static QString itemId(const QString& key) {
    return isOwnKey(key) ? QString() : key.startsWith(kEscapeMark) ? key.mid(1) : key;
  }

  static constexpr int kPullThreshold = 64;

  explicit LazyList(Builder builder, QWidget* parent = nullptr);
  ~LazyList() override;

  void setKeys(const QStringList& keys);
  const QStringList& keys() const { return _keys; }
  // Remakes the widget of `key` when it is made; a row out of view is made anew when it comes in. The
  // control that had the keyboard in the old row (by object name) gets it back in the new one.
  void refresh(const QString& key);
  // Remakes every made row at once (a new theme or language), laying the list out once.
  void refreshAll();
  // Remakes every made row and takes new keys in one layout: a row that had the keyboard and stays gets it
  // back once, one that went hands it to the row in its place, with no stop in between.
  void setKeysRemade(const QStringList& keys);
  // Remakes the made rows whose record differs between `before` and `now`; the others keep their widgets,
  // and with them the control a keyboard user is on, when the list is loaded again.
  template <typename Record>
  void refreshChanged(const QHash<QString, Record>& before, const QHash<QString, Record>& now) {
    // Only a made row has anything to remake: a row out of view is made from its record when it comes in.
    for (const QString& key : madeKeys()) {
      const auto old = before.constFind(key);
      const auto fresh = now.constFind(key);
      if (old != before.constEnd() && fresh != now.constEnd() && *old != *fresh) refresh(key);
    }
  }
  // Shows `records` again, each keyed by `keyOf(record)` (one the list names twice stands once), where
  // `shown` were shown before at `shownAt`: `indexOf` is filled before any row is made (row makers read it),
  // and of the made rows only those whose record changed are made again, so a list loaded again keeps the rows
  // of what it shows again, their heights, the reader's place and the keyboard.
  template <typename Record, typename KeyOf>
  void showRecords(const QList<Record>& shown, const QHash<QString, int>& shownAt, const QList<Record>& records,
                   QHash<QString, int>& indexOf, KeyOf keyOf) {
    QStringList keys;
    keys.reserve(records.size());
    indexOf.clear();
    indexOf.reserve(records.size());
    for (int i = 0; i < records.size(); ++i) {
      const QString key = keyOf(records.at(i));
      if (indexOf.contains(key)) continue;
      indexOf.insert(key, i);
      keys << key;
    }
    setKeys(keys);
    for (const QString& key : madeKeys()) {
      const int before = shownAt.value(key, -1);
      const int now = indexOf.value(key, -1);
      if (before >= 0 && now >= 0 && shown.at(before) != records.at(now)) refresh(key);
    }
  }
  // Measures the made rows again (a row whose content grew in place) and places them.
  void remeasure() { relayout(); }
  // Styles and measures every widget under `root` (rows, or the list's own content) again, then the list
  // once their layouts have run. For a page filled before it was placed in the themed window: its pieces
  // were measured by the unthemed style (a button's text in the wrong weight) and kept that size.
  void restyleMadeContent(QWidget* root);
  // The widget of a row in view, else null.
  QWidget* rowWidget(const QString& key) const {
    ++_asked;
    return _built.value(key);
  }
  int builtCount() const { return static_cast<int>(_built.size()); }
  // The keys of the rows made now, in no order: the only rows a change of records has to look at.
  QStringList madeKeys() const { return _built.keys(); }
  // The place of `key` in the list, -1 when it is not listed.
  int indexOf(const QString& key) const {
    const auto node = _index.constFind(key);
    return node == _index.cend() ? -1 : _tops.placeOf(*node);
  }
  // How many row widgets were made since the list began (for measuring, not for behaviour).
  qint64 rowsMade() const { return _made; }
  // How many rows had their place worked out, and how many placings ran (for measuring, as rowsMade).
  qint64 rowsPlaced() const { return _placed; }
  qint64 layoutsRun() const { return _layouts; }
  // How many rows the keyboard's searches looked at: for a stop, or for where a row's stops go in the Tab order
  // (for measuring, as rowsMade).
  qint64 rowsLookedAt() const { return _looked; }
  // How many times a page asked for a row's widget (for measuring, as rowsMade): a page that asks for every
  // key's after a change costs the list's length, not the rows made.
  qint64 rowsAskedFor() const { return _asked; }

  // Shown instead of rows while there are none; the list owns it. Null for none.
  void setEmptyWidget(QWidget* widget, int topMargin = 0, int bottomMargin = 0);
  QWidget* emptyWidget() const { return _empty; }
  void setPadding(int top, int bottom);
  // A 1-pixel line between rows, starting `indent` pixels from the left; negative: no lines.
  void setDivider(int indent) {
    _dividerIndent = indent;
    _topsValid = false;
    relayout();
  }
  void setEstimatedRowHeight(int height) {
    _estimate = height;
    _topsValid = false;
  }

  void setRefresh(Refresh refresh) { _refresh = std::move(refresh); }
  bool refreshing() const { return _refreshing; }
  // Runs the refresh action as a pull would; nothing while one runs or without an action.
  void startRefresh();
  ProgressRing* ring() const { return _ring; }

  enum class Paging { none, more, loading, failed, end };
  void setPaging(Paging paging);
  Paging paging() const { return _paging; }
  // Asks for the next page while there is one to ask for (more) or one failed (failed), and turns
  // loading: a second press while the page loads asks nothing.
  void requestNextPage();
  // A widget after the last row (after the empty widget when there are none), shown while paging is
  // not none; the list owns it.
  void setFooter(QWidget* footer);
  QWidget* footer() const { return _footer; }

  // Puts the Tab stops of the made rows (and the footer's) after the list again, in the rows' order: for a page
  // that moved the list in its Tab order (ui::orderTabStops), which moves the list alone.
  void placeRowsInTabOrder();

  // Brings the row's top into view.
  void scrollToKey(const QString& key);
  // Keeps the first row in view where it is on screen while rows above it appear or change height
  // (a chat paging older history in above what is being read). Off by default; a list scrolled away from
  // its top keeps that row in place across a change of keys either way.
  void setKeepsAnchor(bool keep) { _keepsAnchor = keep; }
  // Makes no rows before the list is first shown at its size: a screen that fills its list while it is
  // made would otherwise make and measure rows at a child widget's default width, and again when shown.
  // Places and the scroll range are kept as always. Off by default.
  void setRowsWaitForShow(bool wait) { _rowsWaitForShow = wait; }
  // The height of all the list holds as placed now (rows, by their measured or guessed heights, the empty
  // widget, the footer and the padding): for a list that stands as tall as its rows up to a bound.
  int contentHeight() const { return _contentHeight; }
  // The row's top in the list's content, or -1 when the key is not listed.
  int rowTop(const QString& key) const;
  // Makes the rows up to `pixels` past the margin around the view before they are needed, one row each
  // time the event loop turns while the list is shown, and keeps them while they stay that near: a scroll
  // then finds its next rows made, measured and laid out instead of making them in its frame. Rows above
  // the view are made so only when their height is known, so that making them never moves what is seen.
  // 0 (the default): rows are made only as they come into the margin.
  void setPreparesAhead(int pixels);

 signals:
  void refreshFinished();
  void pagingChanged();
  void nextPageRequested();
  // The content's height (contentHeight) changed with a placing.
  void contentHeightChanged();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  void paintEvent(QPaintEvent* event) override;
  bool viewportEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  // Tab walks the rows made around the view in their order, then on out of the list; no row is made to
  // be looked at.
  bool focusNextPrevChild(bool next) override;
  void focusInEvent(QFocusEvent* event) override;
  // Home and End go to the list's first and last rows, as Page Up/Down go a page.
  void keyPressEvent(QKeyEvent* event) override;
  // A new font or style: every height measured so far was measured with the old one.
  void changeEvent(QEvent* event) override;

 private:
  QCoro::Task<void> runRefresh();
  int rowHeight(int index) const;
  int measure(QWidget* row) const;
  void relayout();
  // The row to make ahead of need next (the nearest below the margin, else above it), -1 when none.
  int nextToPrepare() const;
  void prepareNext();
  bool appendKeys(const QStringList& keys);
  // Lets go of a row whose key is no longer listed: its widget, its keyboard and its measured heights.
  void forgetKey(const QString& key);
  void placeRing();
  void dropRow(const QString& key);
  // Notes the control of `row` that has the keyboard, to give it back when the row is made anew.
  void releaseFocus(const QString& key, QWidget* row);
  bool pullStep(double amount);
  void pullEnd();
  // Keyboard: the row index that holds `widget`, -1 when none; a row's first or last Tab stop; scrolling
  // a focused control into view.
  int rowIndexOf(const QWidget* widget) const;
  // The rows (first, last) that lie in the view, or around it as far as rows are kept made (`near`);
  // (0, -1) when none.
  std::pair<int, int> rowsAround(bool near) const;
  // The first Tab stop of the made rows from `from` on to `to` (`forward`), or the last one from `from` back
  // to `to`; null when none.
  QWidget* stopAmong(int from, int to, bool forward) const;
  // The first stop past the list in the window's focus chain (before it, going back).
  QWidget* stopPastList(bool next);
  QWidget* tabStopIn(QWidget* row, bool first) const;
  QWidget* tabStopAfter(QWidget* row, QWidget* from, bool next) const;
  void reveal(QWidget* widget);
  // `start`: the first row index made around the view; `focused`: the row holding the keyboard, -1 none.
  void placeInTabOrder(int index, QWidget* row, int start, int focused);
  // The footer's Tab stops after those of the last made row at or above `from` (`start`: the first row in
  // view).
  void placeFooterInTabOrder(int from, int start);

  static constexpr QChar kOwnMark = QChar(0x01);
  static constexpr QChar kEscapeMark = QChar(0x02);

  Builder _builder;
  QStringList _keys;
  // The node of each key's row in _tops, which knows its place in _keys.
  QHash<QString, int> _index;
  QHash<QString, QWidget*> _built;
  // Row heights measured at the width of _heightsWidth; those of a few other widths wait in
  // _heightsAt for the list to come back to that width (a window resized to and fro), and the last
  // known height of a row at any width stands in until it is measured at this one.
  QHash<QString, int> _heights;
  int _heightsWidth = -1;
  QHash<int, QHash<QString, int>> _heightsAt;
  QList<int> _widthsKept;
  QHash<QString, int> _guesses;
  void takeWidth(int width);
  // Heights measured with a font the rows no longer have only stand in until the rows are measured again.
  void forgetHeights();
  // Places the rows again once the event loop turns, when a made row's height is no longer the one it is
  // placed at (`always`: in any case); requests before then come to one placing.
  void remeasureSoon(bool always);
  bool _remeasureQueued = false;
  bool _remeasureAlways = false;
  // The rows in their order, each with the room it was placed in (its height and the gap after it): a row's
  // top is the room of the rows before it, and its place in the list the number of rows before it. A tree
  // of rows that sums both for each subtree, so that a row measured anew, moved, added or removed anywhere
  // moves every row below it at the cost of one path through the tree, not of one write per row below.
  // A row's node stays its own while the row is listed: the key index names nodes, not places.
  class Tops {
   public:
    size_t size() const { return static_cast<size_t>(count(_root)); }
    // The top of row `i` (the end of the rows when `i` is their number).
    int operator[](int i) const;
    // Every row anew: `n` rows, row i in `room(i)`; nodes 0..n-1 in their order.
    void assign(int n, int base, const std::function<int(int)>& room);
    // Every row keeps its node and takes `room(i)`, the list from `base` on.
    void refill(int base, const std::function<int(int)>& room);
    void setRoom(int i, int room);
    // A row at `i` in `room`; its node.
    int insert(int i, int room);
    // Lets go of the row at `i`; its room.
    int erase(int i);
    // The place of a row by its node.
    int placeOf(int node) const;
    int roomOf(int i) const;
    // The end of the last row's room.
    int end() const { return _base + sum(_root); }
    // The first row whose top is past `y` (upper), or at or past it (lower); size() when none.
    int upperBound(int y) const { return bound(y, false); }
    int lowerBound(int y) const { return bound(y, true); }

   private:
    struct Node {
      int left = -1, right = -1, parent = -1;
      quint32 priority = 0;
      int count = 1;
      int room = 0;
      int sum = 0;
    };
    int count(int t) const { return t < 0 ? 0 : _nodes[static_cast<size_t>(t)].count; }
    int sum(int t) const { return t < 0 ? 0 : _nodes[static_cast<size_t>(t)].sum; }
    Node& at(int t) { return _nodes[static_cast<size_t>(t)]; }
    const Node& at(int t) const { return _nodes[static_cast<size_t>(t)]; }
    void pull(int t);
    void sumAll();
    void split(int t, int k, int& left, int& right);
    int merge(int left, int right);
    int make(int room);
    int nodeAt(int i) const;
    int bound(int y, bool lower) const;
    quint32 nextPriority();

    std::vector<Node> _nodes;
    std::vector<int> _free;
    int _root = -1;
    int _base = 0;
    quint32 _seed = 0x9e3779b9u;
  };
  Tops _tops;
  QPointer<QWidget> _empty;
  QPointer<QWidget> _footer;
  Paging _paging = Paging::none;
  int _emptyTop = 0;
  int _emptyBottom = 0;
  int _padTop = 0;
  int _padBottom = 0;
  int _dividerIndent = -1;
  int _estimate = 72;
  bool _keepsAnchor = false;
  bool _rowsWaitForShow = false;
  int _ahead = 0;
  QTimer* _prepare = nullptr;
  // The row relayout makes now, outside the margin (see setPreparesAhead); -1 when none.
  int _prepareIndex = -1;
  // The row kept in place across the next relayout, and its top's distance from the view's top.
  QString _anchorKey;
  int _anchorIndex = -1;
  int _anchorShift = 0;
  // The rows' rooms stay valid across scrolls and changes of keys (which place the rows they move, add or
  // remove, and only those); a new width, font, spacing or padding clears this, and every row takes its
  // room anew.
  bool _topsValid = false;
  int _contentEnd = 0;
  int _contentHeight = 0;
  // Takes the keys that differ in the run from `head` to `tail` rows before the end by the rows moved, added
  // or removed that a walk of the run finds, each placed alone (a repeat is left out); false, with nothing
  // changed, when they are more than a few.
  bool editKeys(const QStringList& keys, int head, int tail);
  // Takes `keys` whole: each key's node and every row's room anew.
  void replaceKeys(const QStringList& keys);
  int heightOf(const QString& key) const;
  int gap() const { return _dividerIndent >= 0 ? 1 : 0; }
  void takeAnchor();
  bool _layingOut = false;
  // Rows were made while the viewport's updates were held for a moment (see relayout).
  bool _rowsHeld = false;
  qint64 _made = 0;
  qint64 _placed = 0;
  qint64 _layouts = 0;
  mutable qint64 _looked = 0;
  mutable qint64 _asked = 0;
  // The stop nearest the row at `index` for a keyboard whose row went.
  QWidget* stopNear(int index) const;
  // A row refreshed while it held the keyboard, and the object name of the control that had it (none: the
  // row in place of one that went, whose first stop takes it).
  std::optional<QString> _refocusKey;
  QString _refocusName;
  // Whether the footer's Tab stops were placed after the rows since it was set.
  bool _footerPlaced = false;
  // The control the keyboard last left, anywhere in the program: a Tab from a control in sight.
  QPointer<QWidget> _focusLeft;

  Refresh _refresh;
  bool _refreshing = false;
  ProgressRing* _ring;
  double _pull = 0;
  bool _pressed = false;
  bool _pulling = false;
  QPointF _pressAt;
  double _wheelPull = 0;
  QTimer* _wheelRest;
};

}  // namespace veko::ui
