#include "app/ui/chats/chat_tile.h"

#include <QAccessibleWidget>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QStaticText>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "app/core/base/json_count.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/appearance_scope.h"
#include "app/ui/display_elements.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/tab_panes.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"
#include "app/ui/layout_cost.h"
#include "app/ui/spoken.h"

namespace veko {

using ui::VekoPalette;

namespace {

// A row is the button that opens its chat: a screen reader reads it as one and can press it, instead of
// meeting a nameless container ("filler") that no action opens.
class ChatTileAccessible : public QAccessibleWidget {
 public:
  explicit ChatTileAccessible(ChatTile* tile) : QAccessibleWidget(tile, QAccessible::Button) {}
  QStringList actionNames() const override { return QStringList{pressAction()} + QAccessibleWidget::actionNames(); }
  void doAction(const QString& name) override {
    if (name == pressAction()) {
      static_cast<ChatTile*>(widget())->open();
      return;
    }
    QAccessibleWidget::doAction(name);
  }
};

QAccessibleInterface* chatTileAccessible(const QString& className, QObject* object) {
  if (className != QLatin1String(ChatTile::staticMetaObject.className())) return nullptr;
  auto* tile = qobject_cast<ChatTile*>(object);
  return tile ? new ChatTileAccessible(tile) : nullptr;
}

}  // namespace

// ---- ElideLabel ----

ElideLabel::ElideLabel(const QString& text, QWidget* parent) : QWidget(parent), _text(text) {
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

void ElideLabel::setText(const QString& text) {
  if (text == _text) return;
  _text = text;
  updateGeometry();
  update();
}

void ElideLabel::setColour(const QColor& colour) {
  _colour = colour;
  update();
}

void ElideLabel::setMaxLines(int lines) {
  _lines = std::max(1, lines);
  updateGeometry();
}

void ElideLabel::setFitsText(bool fits) {
  _fits = fits;
  setSizePolicy(fits ? QSizePolicy::Fixed : QSizePolicy::Ignored, QSizePolicy::Fixed);
  updateGeometry();
}

int ElideLabel::advance() const {
  // Measuring shapes the whole text, and a colour emoji's picture is decoded again each time it is
  // shaped: the width is measured once per text and font.
  if (_measuredText != _text || _measuredFont != font()) {
    _measuredText = _text;
    _measuredFont = font();
    _advance = QFontMetrics(font()).horizontalAdvance(_text);
  }
  return _advance;
}

int ElideLabel::fittedWidth() const {
  const QFontMetrics fm(font());
  return std::clamp(advance() + 8, 2 * fm.height(), 8 * fm.height());
}

// The window's style sheet sets the font after the label is built (with the font size setting): the
// size it asks for changes with it.
void ElideLabel::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::FontChange) updateGeometry();
}

QSize ElideLabel::sizeHint() const {
  const QFontMetrics fm(font());
  if (_fits) {
    const int w = fittedWidth();
    const int lines = _lines > 1 ? std::min(_lines, advance() / std::max(1, w - 8) + 1) : 1;
    return QSize(w, fm.height() * lines);
  }
  int lines = 1;
  if (_lines > 1 && width() > 0) lines = std::min(_lines, advance() / std::max(1, width()) + 1);
  return QSize(advance(), fm.height() * lines);
}

QSize ElideLabel::minimumSizeHint() const { return QSize(_fits ? fittedWidth() : 0, QFontMetrics(font()).height()); }

void ElideLabel::layOut() {
  // Cut once per text, font and width, and kept as prepared text: a paint draws the kept glyphs and
  // shapes nothing (shaping a colour emoji decodes its picture again each time).
  _laidText = _text;
  _laidFont = font();
  _laidWidth = width();
  _laidLines = _lines;
  _shown.clear();
  const QFontMetrics fm(font());
  const auto prepared = [&](const QString& part) {
    QStaticText line(fm.elidedText(part, Qt::ElideRight, width()));
    line.setTextFormat(Qt::PlainText);
    line.setPerformanceHint(QStaticText::AggressiveCaching);
    line.prepare(QTransform(), font());
    return line;
  };
  if (_lines == 1) {
    _shown << prepared(withLineBreaksAs(_text, QLatin1Char(' ')));
    return;
  }
  // Fill whole lines, then cut the last one.
  QTextLayout layout(_text, font());
  layout.beginLayout();
  for (int line = 0; line < _lines; ++line) {
    QTextLine textLine = layout.createLine();
    if (!textLine.isValid()) break;
    textLine.setLineWidth(width());
    const QString part = _text.mid(textLine.textStart(), line + 1 == _lines ? -1 : textLine.textLength());
    _shown << prepared(part.simplified());
  }
  layout.endLayout();
}

void ElideLabel::paintEvent(QPaintEvent*) {
  if (_laidText != _text || _laidFont != font() || _laidWidth != width() || _laidLines != _lines) layOut();
  QPainter p(this);
  p.setPen(_colour.isValid() ? _colour : palette().color(QPalette::WindowText));
  p.setFont(font());
  const int lineHeight = QFontMetrics(font()).height();
  const int top = _shown.size() == 1 ? (height() - lineHeight) / 2 : 0;
  for (int i = 0; i < _shown.size(); ++i) {
    const QSizeF size = _shown.at(i).size();
    qreal x = 0;
    if (_alignment & Qt::AlignRight) x = width() - size.width();
    if (_alignment & Qt::AlignHCenter) x = (width() - size.width()) / 2;
    p.drawStaticText(QPointF(x, top + i * lineHeight + (lineHeight - size.height()) / 2), _shown.at(i));
  }
}

// ---- ChatTile ----

QString ChatTile::groupKindLine(const QWidget* context, const QVariantMap& chat) {
  // The server names the group's kind: shown as a name is.
  QString type = shownName(chat.value(QStringLiteral("typeLabel")).toString());
  if (type.isEmpty()) type = QStringLiteral("基础群组");
  qint64 count = 0;
  const QVariant memberCount = chat.value(QStringLiteral("memberCount"));
  if (memberCount.isValid() && !memberCount.isNull()) {
    count = jsonCount(memberCount);
  } else if (chat.value(QStringLiteral("members")).typeId() == QMetaType::QVariantList) {
    count = chat.value(QStringLiteral("members")).toList().size();
  }
  return veko::tr(context, QStringLiteral("{0} · {1} 人"), {veko::tr(context, type), count});
}

ChatTile::ChatTile(const QVariantMap& chat, Session* session, const ChatLinks& links, std::function<void()> onTap,
                   bool showKind, QWidget* parent)
    : QWidget(parent), _chat(chat), _onTap(std::move(onTap)) {
  setObjectName(QStringLiteral("chat-tile"));
  [[maybe_unused]] static const bool readable = [] {
    QAccessible::installFactory(&chatTileAccessible);
    return true;
  }();
  setProperty("chatId", chat.value(QStringLiteral("id")));
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  const QString kind = chat.value(QStringLiteral("kind")).toString();
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(20, 16, 20, 16);
  row->setSpacing(0);

  QWidget* avatar = nullptr;
  if (chat.contains(QStringLiteral("aiAccountId"))) {
    avatar = new PersonAvatar(chat, 24, links.facts, this);
  } else if (kind == QLatin1String("ai")) {
    avatar = links.aiAvatar ? links.aiAvatar(chat, 24) : new PersonAvatar(chat, 24, links.facts, this);
    avatar->setParent(this);
  } else if (kind == QLatin1String("group")) {
    avatar = new GroupAvatar(chat, links.facts, 24, this);
  } else {
    avatar = new PersonAvatar(privateChatPerson(chat, session), 24, links.facts, this);
  }
  avatar->setObjectName(QStringLiteral("chat-avatar"));
  row->addWidget(avatar, 0, Qt::AlignVCenter);
  row->addSpacing(14);

  auto* main = new QVBoxLayout();
  main->setSpacing(0);
  main->setContentsMargins(0, 0, 0, 0);
  auto* nameRow = new QHBoxLayout();
  nameRow->setSpacing(4);
  _name = new ElideLabel(shownName(chat.value(QStringLiteral("name")).toString()), this);
  _name->setObjectName(QStringLiteral("chat-name"));
  QFont nameFont = _name->font();
  nameFont.setPixelSize(16);
  nameFont.setBold(true);
  _name->setFont(nameFont);
  nameRow->addWidget(_name, 1);
  if (kind == QLatin1String("direct")) {
    // A chat whose only member is the user stands in for the person, so its own id is looked up.
    const QVariant id = privateChatPerson(chat, session).value(QStringLiteral("id"));
    auto* dot = new PeerOnlineIndicator(links.facts, id.isValid() && !id.isNull() ? id.toString() : QString(), this);
    dot->setObjectName(QStringLiteral("chat-online"));
    nameRow->addWidget(dot, 0, Qt::AlignVCenter);
  }
  main->addLayout(nameRow);
  main->addSpacing(5);
  QString kindText;
  if (kind == QLatin1String("group")) {
    kindText = groupKindLine(this, chat);
  } else if (kind == QLatin1String("ai")) {
    kindText = veko::tr(this, QStringLiteral("AI 对话"));
  } else if (kind == QLatin1String("direct") && showKind) {
    kindText = veko::tr(this, QStringLiteral("私聊@@a chat's kind"));
  }
  if (!kindText.isEmpty()) {
    _kind = new ElideLabel(kindText, this);
    _kind->setObjectName(QStringLiteral("chat-kind"));
    QFont f = _kind->font();
    f.setPixelSize(12);
    _kind->setFont(f);
    main->addWidget(_kind);
  }
  // One line shows: a few hundred letters are more than enough, each bounded.
  // A row shows a line or two of the last message: more letters than those hold are never laid out.
  _message = new ElideLabel(excerptText(chat.value(QStringLiteral("lastMessage")).toString(), 200, 3), this);
  _message->setObjectName(QStringLiteral("chat-message"));
  QFont messageFont = _message->font();
  messageFont.setPixelSize(14);
  _message->setFont(messageFont);
  main->addWidget(_message);
  row->addLayout(main, 1);
  row->addSpacing(8);

  auto* side = new QVBoxLayout();
  side->setSpacing(6);
  side->setContentsMargins(0, 0, 0, 0);
  _time = new ElideLabel(QString(), this);
  _time->setObjectName(QStringLiteral("chat-time"));
  _time->setMaxLines(2);
  _time->setAlignment(Qt::AlignRight);
  QFont timeFont = _time->font();
  timeFont.setPixelSize(12);
  _time->setFont(timeFont);
  // Measured in the font it is drawn with, not once here: at the larger font sizes a width taken now cut it.
  _time->setFitsText(true);
  side->addWidget(_time, 0, Qt::AlignRight);
  const qint64 unread = jsonCount(chat.value(QStringLiteral("unread")));
  if (unread > 0) {
    // The count in full: a large number is never capped or shortened.
    _badge = new QLabel(QString::number(unread), this);
    _badge->setObjectName(QStringLiteral("chat-unread"));
    _badge->setAlignment(Qt::AlignCenter);
    _badge->setMinimumWidth(20);
    side->addWidget(_badge, 0, Qt::AlignRight);
  }
  side->addStretch();
  row->addLayout(side);
  restyle();

  _unread = unread;
  // The age moves on while the row stands; its text and what a reader hears follow in place.
  followRelativeTime(this, [this] {
    _time->setText(relativeTime(_chat.value(QStringLiteral("updatedAt")), /*compact=*/true));
    // Told again only when it reads differently: a screen reader may speak a focused row's every new name.
    if (const QString spoken = spokenText(); spoken != accessibleName()) setAccessibleName(spoken);
  });
}

QString ChatTile::spokenText() const {
  // One sentence in the row's language: the parts a row has, each once, with no comma left for a part it lacks.
  QStringList spoken;
  // The name is set apart: a direction control in it never turns the words after it.
  const QString name = _name->text().trimmed();
  if (!name.isEmpty()) spoken << isolatedName(name);
  for (const QString& part : {kindText(), _message->text(), _time->text()}) {
    const QString trimmed = part.trimmed();
    if (!trimmed.isEmpty()) spoken << trimmed;
  }
  if (_badge) spoken << veko::tr(this, QStringLiteral("{0} 条未读"), {_unread});
  return spoken.join(spokenComma(this));
}

QString ChatTile::kindText() const { return _kind ? _kind->text() : QString(); }
QString ChatTile::badgeText() const { return _badge ? _badge->text() : QString(); }
QString ChatTile::timeText() const { return _time->text(); }

void ChatTile::restyle() {
  const VekoPalette p = VekoPalette::of(this);
  _name->setColour(p.text());
  if (_kind) _kind->setColour(p.accent());
  _message->setColour(p.mutedText());
  _time->setColour(p.mutedText());
  if (_badge)
    ui::setScaledStyleSheet(_badge, QStringLiteral("background:%1;color:white;border-radius:10px;padding:1px 7px;"
                                                   "font-size:12px;font-weight:600;")
                                        .arg(css(p.accent())));
  update();
}

void ChatTile::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) restyle();
}

void ChatTile::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // Transparent over background artwork; otherwise the card colour, so the list reads as one surface.
  if (!AppearanceScope::hasArtwork(this)) p.fillRect(rect(), ui::cardColour(this));
  if (_ink) {
    QColor ink = VekoPalette::of(this).text();
    ink.setAlphaF(0.08);
    p.fillRect(rect(), ink);
  }
  if (hasFocus()) {
    p.setPen(QPen(VekoPalette::of(this).accent(), 2));
    p.drawRect(rect().adjusted(1, 1, -1, -1));
  }
}

void ChatTile::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  _pressed = true;
}

// The ink shows on the tap itself: a press that becomes a swipe or a pull never gets its release.
void ChatTile::mouseReleaseEvent(QMouseEvent* event) {
  const bool was = _pressed;
  _pressed = false;
  if (!was || event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint())) return;
  flash();
  if (_onTap) _onTap();
}

void ChatTile::flash() {
  _ink = true;
  update();
  QTimer::singleShot(150, this, [this] {
    _ink = false;
    update();
  });
}

void ChatTile::open() {
  if (!_onTap) return;
  flash();
  _onTap();
}

void ChatTile::keyPressEvent(QKeyEvent* event) {
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) && _onTap) {
    open();
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace veko
