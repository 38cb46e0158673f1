#pragma once
// Small pieces the report, moderation and notification pages build with.
#include <QAbstractButton>
#include <QColor>
#include <QIcon>
#include <QString>
#include <functional>

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QToolButton;
class QVBoxLayout;
class QWidget;
class QLayout;

namespace veko {

// A text area `minLines` to `maxLines` high that takes at most `limit` characters; `counter` (when
// given) shows "used/limit" and follows every change.
QPlainTextEdit* limitedTextArea(QWidget* parent, int minLines, int maxLines, int limit, QLabel* counter = nullptr);

// A word-wrapped plain-text label with a style role ("body", "muted", "title-large", ...).
QLabel* textLabel(const QString& text, const QString& role, QWidget* parent);

// A push button of a theme variant ("filled", "outlined", "text") with its key.
QPushButton* variantButton(const QString& text, const QString& variant, const QString& key, QWidget* parent);

}  // namespace veko

namespace veko {

// Takes every item out of `layout` (nested layouts included); their widgets leave the tree at once and
// are deleted once their events are done (a button may be clearing the layout it sits in).
void clearLayout(QLayout* layout);

// The circular arrow of the "重试" icon buttons.
QIcon refreshIcon(int size, const QColor& colour);

// An icon-only button whose tooltip is also its accessible name.
QToolButton* iconButton(const QIcon& icon, const QString& tooltip, const QString& key, QWidget* parent);

// The head of a page that loads a list: a line with the load error in the error tone and a "重试"
// button, over a thin busy bar. The page keeps its own state and shows it here.
struct LoadStatus {
  QWidget* errorRow = nullptr;
  QLabel* errorText = nullptr;
  QProgressBar* progress = nullptr;

  // Adds both to `column` (laid out in `head`); their keys are `<key>-error` and `<key>-retry`.
  static LoadStatus add(QWidget* head, QVBoxLayout* column, const QString& key, std::function<void()> retry);
  // Shows `error` (untranslated; empty hides the line) in `page`'s language, and the bar while loading.
  void show(const QWidget* page, const QString& error, bool loading) const;
};

}  // namespace veko

namespace veko {

// An on/off switch that never flips by itself: a press only emits `clicked`, and the owner sets the
// new state once it took effect (a setting the server must accept first).
class ConfirmedSwitch : public QAbstractButton {
  Q_OBJECT
 public:
  explicit ConfirmedSwitch(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {52, 32}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void nextCheckState() override {}
};

}  // namespace veko
