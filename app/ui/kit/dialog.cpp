#include "app/ui/kit/dialog.h"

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
}  // namespace

DialogCard::DialogCard(const QString& title, QWidget* content, QWidget* parent) : QFrame(parent) {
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
}

QLabel* DialogCard::message(const QString& text) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  label->setProperty("role", "muted");
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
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
