#pragma once
// Pieces the pages of every family build with: rows and cards of a settings or details page, its
// title bar, its centred scrolling column, and the app bar with a back button.
//
//   QVBoxLayout* rows = nullptr;
//   column->addWidget(detailsCard(body, &rows));
//   rows->addWidget(new OptionRow("key", tr(this, "标题"), {}, true, [] { ... }));

#include <QColor>
#include <QString>
#include <QWidget>
#include <functional>

class QLabel;
class QVBoxLayout;
class QHBoxLayout;
class QKeyEvent;
class QMouseEvent;
class QPaintEvent;
class QScrollArea;

namespace veko {

// A row of a details card: a title, an optional subtitle, an optional trailing widget and chevron;
// a click anywhere on it (outside the trailing widget) runs `onTap` while the row is enabled.
class OptionRow : public QWidget {
  Q_OBJECT
 public:
  OptionRow(const QString& key, const QString& title, const QString& subtitle, bool chevron,
            std::function<void()> onTap, QWidget* parent = nullptr);
  void setTrailing(QWidget* widget);
  QLabel* titleLabel() const { return _title; }
  QLabel* subtitleLabel() const { return _subtitle; }
  void tap();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  std::function<void()> _onTap;
  QLabel* _title;
  QLabel* _subtitle;
  QHBoxLayout* _row;
  QWidget* _chevron = nullptr;
};

// The page's title bar: a back button that pops the page, and the title.
QWidget* detailsTitleBar(QWidget* page, const QString& key, const QString& title, QLabel** titleLabel = nullptr);
// A rounded card with a column of rows.
QWidget* detailsCard(QWidget* parent, QVBoxLayout** column);
// A thin divider line for a card.
QWidget* detailsDivider(QWidget* parent);
// The scrolling area of a details page: `body` centred, at most kDetailsWidth wide.
inline constexpr int kDetailsWidth = 760;
QScrollArea* detailsScroll(QWidget* page, QWidget* body);
// A page of its own above the shell draws the theme's background itself.
void paintDetailsBackground(QWidget* page);

// An app bar 64 high: a back button that pops the page's route, and `title` (a source text; shown
// through tr and kept current on a change of language). Returns the bar; its title label is named
// "look-app-bar-title".
QWidget* makeAppBar(QWidget* page, const QString& title);

// A scroll area filling `page` below `bar`, holding a column centred and at most 760 wide; returns
// the column's layout (margins as given).
QVBoxLayout* makeCentredColumn(QWidget* page, QWidget* bar, int left, int top, int right, int bottom);

}  // namespace veko
