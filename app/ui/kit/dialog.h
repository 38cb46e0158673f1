#pragma once
// The card of a modal dialog: a title, a scrollable content and a row of actions, each of which
// closes the dialog with its own result. Shown through the navigator:
//
//   auto* card = new DialogCard(title, DialogCard::message(text));
//   card->addAction(cancelText, "text", false);
//   card->addAction(okText, "filled", true);
//   std::optional<QVariant> answer = co_await Navigator::of(this)->showDialog(card);
//
// Texts are shown as given: translate them before.

#include <QFrame>
#include <QVariant>
#include <optional>

class QLabel;
class QPushButton;
class QScrollArea;
class QHBoxLayout;
class QVBoxLayout;

namespace veko::ui {

class DialogCard : public QFrame {
  Q_OBJECT
 public:
  explicit DialogCard(const QString& title, QWidget* content = nullptr, QWidget* parent = nullptr);

  // A word-wrapped body label for plain-text content.
  static QLabel* message(const QString& text);

  // Adds a button ("filled", "outlined" or "text") that closes the dialog with `result`.
  QPushButton* addAction(const QString& text, const QString& variant, std::optional<QVariant> result);

  QLabel* titleLabel() const { return _title; }
  QWidget* content() const { return _content; }

  QSize sizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 private:
  QLabel* _title;
  QWidget* _content;
  QScrollArea* _scroll;
  QHBoxLayout* _actions;
  QVBoxLayout* _layout;
};

}  // namespace veko::ui
