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
//
// A screen reader meets the card as a dialog named by its title and described by its message (every label
// made with `message`, wherever the content holds it); the control that takes the keyboard first as the card
// opens carries the same question, so it is heard before the first step is chosen.

#include <QFrame>
#include <QPointer>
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

  // A word-wrapped body label for plain-text content; the card is described by it.
  static QLabel* message(const QString& text);

  // What the card asks, as a screen reader hears it: the title and then the shown messages.
  QString question() const;
  // The shown messages alone (the card's description).
  QString messages() const;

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
  // The control the card's question went to as the keyboard first came in, and what it described itself by.
  QPointer<QWidget> _firstStop;
  QString _firstStopOwnDescription;
  bool _asked = false;

  void keyboardCameIn(QWidget* control);
};

}  // namespace veko::ui
