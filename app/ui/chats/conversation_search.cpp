#include "app/ui/chats/conversation_search.h"

#include <QAction>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>
#include <QToolButton>
#include <QVariantAnimation>

#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/chats/message_list.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/motion.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/tab_panes.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"
#include "app/ui/search_field.h"

namespace veko {

using ui::VekoPalette;

namespace {

// A result without a tile builder: the chat's name, which its members chose, as written.
QLabel* plainChatName(const QVariantMap& chat) {
  auto* label = new QLabel(shownName(chat.value(QStringLiteral("name")).toString()));
  label->setTextFormat(Qt::PlainText);
  return label;
}

}  // namespace

QCoro::Task<std::optional<QVariantMap>> openConversationSearch(QWidget* context, Session* session, QString initialQuery,
                                                               std::function<void(const QString&)> onQueryChanged,
                                                               SearchTileBuilder tileBuilder) {
  auto* nav = ui::Navigator::of(context);
  if (!nav) co_return std::nullopt;
  auto* dialog = new ConversationSearch(session, initialQuery, std::move(onQueryChanged), std::move(tileBuilder));
  auto shown = nav->showDialog(dialog, /*barrierDismissible=*/true);
  const std::optional<QVariant> result = co_await shown;
  if (!result || result->typeId() != QMetaType::QVariantMap) co_return std::nullopt;
  co_return result->toMap();
}

ConversationSearch::ConversationSearch(Session* session, const QString& initialQuery,
                                       std::function<void(const QString&)> onQueryChanged,
                                       SearchTileBuilder tileBuilder, QWidget* parent)
    : QWidget(parent),
      _session(session),
      _onQueryChanged(std::move(onQueryChanged)),
      _tileBuilder(std::move(tileBuilder)),
      _entry(new QVariantAnimation(this)) {
  setObjectName(QStringLiteral("conversation-search"));
  setAttribute(Qt::WA_TranslucentBackground);
  _card = new QFrame(this);
  _card->setObjectName(QStringLiteral("conversation-search-dialog"));
  auto* outer = new QVBoxLayout(_card);
  outer->setContentsMargins(0, 16, 0, 20);
  outer->setSpacing(0);
  // Rows bring their own inset; the header, field and count line get the same one here. They stay while
  // the matches scroll under them.
  auto* column = new QVBoxLayout();
  column->setContentsMargins(20, 0, 12, 0);
  column->setSpacing(0);
  outer->addLayout(column);
  QWidget* content = _card;

  auto* header = new QHBoxLayout();
  auto* title = new QLabel(veko::tr(this, QStringLiteral("搜索会话")), content);
  ui::setScaledStyleSheet(title, QStringLiteral("font-size:20px;font-weight:700;"));
  header->addWidget(title, 1);
  auto* close = new QToolButton(content);
  close->setObjectName(QStringLiteral("conversation-search-close"));
  close->setAutoRaise(true);
  close->setToolTip(veko::tr(this, QStringLiteral("关闭搜索")));
  close->setAccessibleName(close->toolTip());
  close->setIconSize(QSize(22, 22));
  close->setMinimumSize(44, 44);
  connect(close, &QToolButton::clicked, this, [this] {
    if (auto* nav = ui::Navigator::of(this)) nav->popRoute(this);
  });
  header->addWidget(close);
  column->addLayout(header);
  column->addSpacing(8);

  auto* label = new QLabel(veko::tr(this, QStringLiteral("会话名称")), content);
  label->setProperty("role", "muted");
  column->addWidget(label);
  column->addSpacing(4);
  _field = new QLineEdit(initialQuery, content);
  _field->setObjectName(QStringLiteral("conversation-search-input"));
  _field->setPlaceholderText(veko::tr(this, QStringLiteral("输入名称搜索")));
  _field->setAccessibleName(veko::tr(this, QStringLiteral("会话名称")));
  _field->setMinimumHeight(44);
  auto* clear = addSearchClear(_field, QStringLiteral("conversation-search-clear"), QIcon(), 18);
  _clear = clear;
  _close = close;
  clear->setText(veko::tr(this, QStringLiteral("清空搜索")));
  clear->setToolTip(clear->text());
  clear->setVisible(!initialQuery.isEmpty());
  connect(clear, &QAction::triggered, this, [this] { _field->clear(); });
  connect(_field, &QLineEdit::textChanged, this, [this, clear](const QString& text) {
    clear->setVisible(!text.isEmpty());
    if (_onQueryChanged) _onQueryChanged(text);
    rebuild();
  });
  column->addWidget(_field);
  column->addSpacing(12);

  _count = new QLabel(content);
  _count->setObjectName(QStringLiteral("conversation-search-count"));
  _count->setProperty("role", "muted");
  column->addWidget(_count);
  outer->addSpacing(8);
  // Thousands of chats can match one letter: a row is made as it scrolls into view.
  _list = new ui::LazyList([this](const QString& key) { return _matches.made(key, resultRow(key)); }, _card);
  _list->setObjectName(QStringLiteral("conversation-search-content"));
  _list->setAccessibleName(veko::tr(this, QStringLiteral("搜索会话")));
  _list->setFrameShape(QFrame::NoFrame);
  _list->setEstimatedRowHeight(82);
  _list->viewport()->setAutoFillBackground(false);
  _list->setStyleSheet(QStringLiteral("QAbstractScrollArea{background:transparent;}"));
  _matches.setList(_list);
  outer->addWidget(_list, 1);

  // Fades in along an ease-out cubic while growing from 0.92, anchored at the top right.
  _entry->setStartValue(0.0);
  _entry->setEndValue(1.0);
  _entry->setEasingCurve(QEasingCurve::OutCubic);
  connect(_entry, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { placeCard(v.toDouble()); });
  connect(_entry, &QVariantAnimation::finished, this, [this] {
    placeCard(1.0);
    _card->setGraphicsEffect(nullptr);
  });

  if (_session)
    connect(_session, &Session::changed, this, [this] {
      // The session replaces a list when it changes it: one it left alone still shares our copy's data.
      if (_session->userId() == _sourceUser && Session::sameList(_session->chats(), _sourceChats) &&
          Session::sameList(_session->aiConversations(), _sourceAi))
        return;
      rebuild();
    });
  restyle();
  rebuild();
}

// Colours follow the theme the dialog ends up under (it is built before it is placed).
void ConversationSearch::restyle() {
  const VekoPalette palette = VekoPalette::of(this);
  _card->setStyleSheet(
      QStringLiteral("#conversation-search-dialog{background:%1;border-radius:20px;}").arg(css(ui::cardColour(this))));
  _close->setIcon(ui::glyphIcon(ui::Glyph::close, 22, palette.text()));
  setSearchMark(_field, ui::glyphIcon(ui::Glyph::search, 20, palette.mutedText()), 20);
  _clear->setIcon(ui::glyphIcon(ui::Glyph::close, 18, palette.mutedText()));
}

void ConversationSearch::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) restyle();
}

void ConversationSearch::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  restyle();
  if (_entered) return;
  _entered = true;
  QTimer::singleShot(0, _field, [field = QPointer<QLineEdit>(_field)] {
    if (field) field->setFocus(Qt::OtherFocusReason);
  });
  const int ms = ui::Motion::duration(kEntryMs);
  if (ms <= 0) {
    placeCard(1.0);
    return;
  }
  auto* fade = new QGraphicsOpacityEffect(_card);
  fade->setOpacity(0);
  _card->setGraphicsEffect(fade);
  placeCard(0.0);
  _entry->setDuration(ms);
  _entry->start();
}

void ConversationSearch::resizeEvent(QResizeEvent*) { placeCard(_progress); }

void ConversationSearch::placeCard(double progress) {
  _progress = progress;
  const double scale = 0.92 + 0.08 * progress;
  const int w = static_cast<int>(width() * scale);
  const int h = static_cast<int>(height() * scale);
  _card->setGeometry(width() - w, 0, w, h);
  if (auto* fade = qobject_cast<QGraphicsOpacityEffect*>(_card->graphicsEffect())) fade->setOpacity(progress);
}

void ConversationSearch::rebuild() {
  ++_sought;
  const QString q = _field->text().trimmed().toLower();
  QStringList ids;
  QStringList keys;
  QHash<QString, QJsonObject> records;
  if (_session) {
    _sourceChats = _session->chats();
    _sourceAi = _session->aiConversations();
    _sourceUser = _session->userId();
  }
  if (!q.isEmpty() && _session) {
    QList<bool> own;
    const QList<QJsonObject> chats = _session->messageChats(&own);
    for (qsizetype i = 0; i < chats.size(); ++i) {
      const QJsonObject& chat = chats.at(i);
      if (!chat.value(QLatin1String("name")).toString().toLower().contains(q)) continue;
      const QString id = chat.value(QLatin1String("id")).toVariant().toString();
      // Keyed as the chat list keys its rows: a server chat never takes the place of one of the account's own
      // AI conversations, whatever id the server gives it. A chat listed twice is one match, shown once.
      const QString key = own.value(i) ? MessageListScreen::ownKey(id) : MessageListScreen::chatKey(id);
      if (records.contains(key)) continue;
      records.insert(key, chat);
      keys.append(key);
      ids.append(id);
    }
  }
  _count->setText(q.isEmpty() ? veko::tr(this, QStringLiteral("按名称搜索私聊与群组"))
                              : veko::tr(this, QStringLiteral("找到 {0} 个会话 · 私聊与群组"), {ids.size()}));
  showEmpty(q.isEmpty() ? veko::tr(this, QStringLiteral("输入名称，找到想聊的人或群组"))
                        : veko::tr(this, QStringLiteral("没有找到相关会话，试试其他名称")));
  // A made row is kept while its chat is unchanged, so the result a keyboard user is on stays when another
  // chat moves; only the rows made are compared with their chats.
  _shownIds = ids;
  _matches.show(keys, std::move(records));
}

QWidget* ConversationSearch::resultRow(const QString& key) {
  const QJsonObject record = _matches.record(key);
  const QVariantMap chat = record.toVariantMap();
  QPointer<ConversationSearch> self(this);
  auto tap = [self, key] {
    if (!self || !self->_matches.contains(key)) return;
    // The chat as it is now; it may have changed since the row was made.
    if (auto* nav = ui::Navigator::of(self)) nav->popRoute(self, QVariant(self->_matches.record(key).toVariantMap()));
  };
  QWidget* row = _tileBuilder ? _tileBuilder(chat, tap) : plainChatName(chat);
  row->setObjectName(QStringLiteral("conversation-result-") + record.value(QLatin1String("id")).toVariant().toString());
  return row;
}

void ConversationSearch::showEmpty(const QString& note) {
  if (note == _emptyNote) return;
  _emptyNote = note;
  auto* empty = new QLabel(note);
  empty->setObjectName(QStringLiteral("conversation-search-empty"));
  empty->setAlignment(Qt::AlignCenter);
  empty->setWordWrap(true);
  empty->setMinimumHeight(160);
  empty->setProperty("role", "muted");
  _list->setEmptyWidget(empty);
}

}  // namespace veko
