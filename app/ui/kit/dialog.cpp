#include "app/ui/kit/dialog.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "app/ui/kit/navigator.h"

namespace veko::ui {
namespace {
constexpr int kPadding = 24;
constexpr int kGap = 16;
const char* const kMessageKind = "vekoDialogMessage";

// The card reads as the dialog it is: named by its title, described by its message, so a screen reader that
// walks up from the control with the keyboard hears what is asked; a plain frame read as nothing.
class DialogCardAccessible : public QAccessibleWidget {
 public:
  explicit DialogCardAccessible(QWidget* card) : QAccessibleWidget(card, QAccessible::Dialog) {}
  QString text(QAccessible::Text t) const override {
    QString value = QAccessibleWidget::text(t);
    auto* card = static_cast<DialogCard*>(widget());
    if (t == QAccessible::Name && value.isEmpty()) return card->titleLabel()->text();
    if (t == QAccessible::Description && value.isEmpty()) return card->messages();
    return value;
  }
};

QAccessibleInterface* dialogCardReading(const QString& className, QObject* object) {
  if (className != QLatin1String("veko::ui::DialogCard")) return nullptr;
  auto* card = qobject_cast<DialogCard*>(object);
  return card ? new DialogCardAccessible(card) : nullptr;
}

void installDialogCardReading() {
  [[maybe_unused]] static const bool installed = [] {
    QAccessible::installFactory(&dialogCardReading);
    return true;
  }();
}
}  // namespace

DialogCard::DialogCard(const QString& title, QWidget* content, QWidget* parent) : QFrame(parent) {
  installDialogCardReading();
  setProperty("role", "dialog");
  setObjectName(QStringLiteral("vekoDialog"));
  _layout = new QVBoxLayout(this);
  _layout->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  _layout->setSpacing(kGap);
  _title = new QLabel(title, this);
  // Titles and messages often carry a person's or a server's text: shown as written, never as markup.
  _title->setTextFormat(Qt::PlainText);
  _title->setProperty("role", "headline-small");
  _title->setWordWrap(true);
  _title->setVisible(!title.isEmpty());
  _layout->addWidget(_title);
  _content = content ? content : new QWidget();
  _scroll = new QScrollArea(this);
  _scroll->setWidgetResizable(true);
  _scroll->setFrameShape(QFrame::NoFrame);
  _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _scroll->setWidget(_content);
  _layout->addWidget(_scroll, 1);
  _actions = new QHBoxLayout();
  _actions->setSpacing(8);
  _actions->addStretch(1);
  _layout->addLayout(_actions);
  // The first control the keyboard reaches in the card (the card's own first stop as it opens, a field or
  // Cancel) carries the question: a screen reader speaks the control it lands on, not the card around it.
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    if (now && isAncestorOf(now)) keyboardCameIn(now);
  });
}

void DialogCard::keyboardCameIn(QWidget* control) {
  if (_asked) return;
  _asked = true;
  _firstStop = control;
  _firstStopOwnDescription = control->accessibleDescription();
  const QString asked = question();
  if (asked.isEmpty()) return;
  control->setAccessibleDescription(
      _firstStopOwnDescription.isEmpty() ? asked : asked + QLatin1Char('\n') + _firstStopOwnDescription);
}

QString DialogCard::messages() const {
  QStringList said;
  for (const QLabel* label : _content->findChildren<QLabel*>()) {
    if (label->property(kMessageKind).toBool() && !label->isHidden() && !label->text().isEmpty()) said << label->text();
  }
  // The content itself may be the message.
  if (auto* own = qobject_cast<const QLabel*>(_content);
      own && own->property(kMessageKind).toBool() && !own->text().isEmpty())
    said.prepend(own->text());
  return said.join(QLatin1Char('\n'));
}

QString DialogCard::question() const {
  QStringList said;
  if (!_title->isHidden() && !_title->text().isEmpty()) said << _title->text();
  if (const QString words = messages(); !words.isEmpty()) said << words;
  return said.join(QLatin1Char('\n'));
}

QLabel* DialogCard::message(const QString& text) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  label->setProperty("role", "muted");
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label->setProperty(kMessageKind, true);
  return label;
}

QPushButton* DialogCard::addAction(const QString& text, const QString& variant, std::optional<QVariant> result) {
  auto* button = new QPushButton(text, this);
  button->setProperty("variant", variant);
  button->setCursor(Qt::PointingHandCursor);
  connect(button, &QPushButton::clicked, this, [this, result] {
    if (auto* nav = Navigator::of(this)) nav->popRoute(this, result);
  });
  _actions->addWidget(button);
  return button;
}

QSize DialogCard::sizeHint() const {
  const int width = 400;
  return {width, heightForWidth(width)};
}

int DialogCard::heightForWidth(int width) const {
  const int inner = std::max(0, width - 2 * kPadding);
  int height = 2 * kPadding;
  if (_title->isVisibleTo(this) || !_title->isHidden()) {
    if (!_title->text().isEmpty()) height += _title->heightForWidth(inner) + kGap;
  }
  // Measured at the width left beside a scroll bar: content that fits that way fits either way, so a
  // bar that showed while the card was still being placed goes again instead of cutting the content.
  const int narrow = std::max(0, inner - _scroll->verticalScrollBar()->sizeHint().width());
  const int contentHeight =
      _content->hasHeightForWidth() ? _content->heightForWidth(narrow) : _content->sizeHint().height();
  height += std::max(0, contentHeight);
  if (_actions->count() > 1) height += kGap + _actions->sizeHint().height();
  return height;
}

}  // namespace veko::ui
