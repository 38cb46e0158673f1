#pragma once
// The pieces the module pages are built from: a module's card, the grid of cards that makes its rows
// only when they come into view, a section heading, and the dialog frame whose actions wrap.
//
//   auto* card = new ModuleCatalogCard({.title = name, .summary = text, .actionLabel = "查看与安装", ...});
//   ModuleCatalogRows rows(items.size(), columns, [&](int i) { return makeCard(items[i]); });
//   QWidget* row = rows.buildRow(r);                          // cards of row r, 16 apart
//   auto* frame = new ModulePreviewDialog(titleRow, body, {closeButton});
//   co_await Navigator::of(this)->showDialog(frame);
//
// Module texts come from the server or from other people: every label here shows them as plain text.

#include <QFrame>
#include <QIcon>
#include <QLayout>
#include <QList>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "app/ui/kit/flow_layout.h"

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace veko {

class AgentModuleAvatar;

enum class ModuleIcon { add, folder, refresh, extension, searchOff, photo, verified, search, arrowForward };
QIcon moduleIcon(ModuleIcon icon, int size, const QColor& colour);

// A choice chip: a checkable pill, selected when checked. `label` is shown as given.
QPushButton* makeChoiceChip(const QString& label, bool selected, QWidget* parent = nullptr);

class ModuleCatalogCard : public QFrame {
  Q_OBJECT
 public:
  struct Fields {
    QString title;
    QString summary;
    QString category;     // translated by the caller
    QString footnote;     // translated by the caller
    QString actionLabel;  // source text; the card translates it
    std::optional<QString> avatar;
    int version = 1;
    bool official = false;
    bool featured = false;
    std::function<void()> onOpen;  // empty: the action button is disabled
    QWidget* chip = nullptr;       // taken over by the card
  };

  explicit ModuleCatalogCard(Fields fields, QWidget* parent = nullptr);

  QPushButton* actionButton() const { return _action; }
  QWidget* chip() const { return _chip; }
  bool featured() const { return _featured; }
  QString title() const;
  void setActionEnabled(bool enabled);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QLabel* _title;
  QPushButton* _action;
  QWidget* _chip;
  bool _featured;
  bool _hasOpen;
};

// Cards in rows of `columns`: row r holds items r*columns .. r*columns+columns-1, each cell an equal
// share of the width, 16 apart; a cell past the item count stays empty. Nothing is built until a row
// is asked for.
class ModuleCatalogRows {
 public:
  static constexpr int kGap = 16;
  using Builder = std::function<QWidget*(int index)>;

  ModuleCatalogRows(int count, int columns, Builder builder);
  int rowCount() const;
  int columns() const { return _columns; }
  // The items of row `row` (indexes), in order; fewer than `columns` on a short last row.
  QList<int> itemsOf(int row) const;
  // A widget holding the row's cards, building them now.
  QWidget* buildRow(int row) const;
  // How many items the builder has made so far.
  int built() const { return *_built; }

 private:
  int _count;
  int _columns;
  Builder _builder;
  std::shared_ptr<int> _built = std::make_shared<int>(0);
};

// A section heading: the translated title in the headline style and, when given, the translated
// subtitle 8 below it; 24 above, 16 below.
class CatalogHeading : public QWidget {
  Q_OBJECT
 public:
  CatalogHeading(const QString& title, const std::optional<QString>& subtitle = std::nullopt,
                 QWidget* parent = nullptr);
  QString title() const;

 protected:
  // The language is the one of the window the heading ends up in.
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void retranslate();
  QString _sourceTitle;
  std::optional<QString> _sourceSubtitle;
  QLabel* _title;
  QLabel* _subtitle = nullptr;
};

// A dialog frame for the module pages: at most 680 wide and 16 from the window's edges, 24 inside, a
// title row announced as the dialog's name, the body scrolling below it, and the actions wrapping at
// the end, 8 apart. Shown with Navigator::showDialog.
class ModulePreviewDialog : public QFrame {
  Q_OBJECT
 public:
  static constexpr int kMaxWidth = 680;
  static constexpr int kEdge = 16;

  ModulePreviewDialog(QWidget* titleRow, QWidget* body, const QList<QPushButton*>& actions, QWidget* parent = nullptr);

  // Replaces the title row, the body or the actions (the old ones are deleted).
  void setTitleRow(QWidget* titleRow, const QString& accessibleTitle);
  void setBody(QWidget* body);
  void setActions(const QList<QPushButton*>& actions);
  QWidget* body() const { return _body; }
  QList<QPushButton*> actions() const;

  QSize sizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  // Asks the navigator to place the dialog again after its content grew or shrank.
  void refit();

 private:
  QVBoxLayout* _layout;
  QWidget* _titleRow = nullptr;
  QScrollArea* _scroll;
  QWidget* _body = nullptr;
  QWidget* _actionBox;
  ui::FlowLayout* _actions;
};

}  // namespace veko
