/*
 * Builds the page where an account's encrypted chat backup is inspected, created, verified and
 * restored with a recovery code. The constructor lays out the widgets once. After that the
 * coroutines refresh() and run() store their outcome in state members such as _status, _busy,
 * _error and _shownCode, then call showState(), which derives texts, visibility and enabled
 * controls from them. The backup work itself is done by the session's ChatCrypto. A wait can
 * outlast the page or the signed-in account, so both coroutines test a QPointer to the page and
 * sameAccount() before they store a result.
 */
#include "app/ui/chats/chat_recovery.h"

#include <QAccessible>
#include <QDateTime>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <cmath>
#include <map>
#include <memory>

#include "app/core/backend/api.h"
#include "app/core/base/spawn.h"
#include "app/core/crypto/chat_crypto.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/platform/method_channel.h"
#include "app/ui/chats/device_page_parts.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"
#include "app/ui/page_parts.h"

namespace veko {

using ui::VekoPalette;

namespace {

constexpr int kMaxWidth = 680;
constexpr double kMiB = 1048576.0;

QColor errorColour(const QWidget* widget) { return VekoPalette::of(widget).error(); }

// Plain text: a server's or the encryption client's text is never read as markup.
QLabel* textLabel(const QString& text, QWidget* parent, const char* role = nullptr) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  if (role) label->setProperty("role", role);
  return label;
}

// A paragraph with the page's line height (rich text only for that; the text is escaped).
QLabel* paragraph(const QString& text, QWidget* parent) {
  auto* label = new QLabel(lineSpacedHtml(text, 160), parent);
  label->setTextFormat(Qt::RichText);
  label->setWordWrap(true);
  // The label's text is markup, so the plain words are given separately as the name a screen
  // reader uses.
  label->setAccessibleName(text);
  return label;
}

// The key becomes the object name and the variant a dynamic property, both of which style sheet
// selectors can match. The caller connects the click.
QPushButton* button(const QString& text, const QString& key, const char* variant, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(key);
  b->setProperty("variant", variant);
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

QIcon refreshIcon(const QColor& colour) {
  const int size = 18;
  // Drawn at twice the size for sharp edges on dense screens: 36 x 36 pixels with a ratio of 2.
  // The ratio is set before the painter starts, so the coordinates below stay in the 18 x 18
  // space.
  QPixmap pixmap(QSize(size, size) * 2);
  pixmap.setDevicePixelRatio(2);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(colour, 1.8);
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  const QRectF ring(3.5, 3.5, 11, 11);
  // Qt counts arc angles in sixteenths of a degree, counterclockwise from three o'clock. The arc
  // starts at 60° and runs 290° to 350°, leaving a 70° gap at the upper right, where the arrow
  // head is drawn.
  p.drawArc(ring, 60 * 16, 290 * 16);
  QPainterPath head;
  head.moveTo(11.2, 1.6);
  head.lineTo(13.6, 4.4);
  head.lineTo(10.2, 5.6);
  p.drawPath(head);
  return QIcon(pixmap);
}

// A JSON number or text as written; anything else as a dash.
QString countText(const QJsonValue& value) {
  // JSON numbers arrive as doubles. Whole ones below 9e15, just under 2^53, are exact and fit a
  // qint64, so 1234567 reads "1234567" and not "1.23457e+06". Fractions and larger values take the
  // general double format.
  if (value.isDouble()) {
    const double n = value.toDouble();
    return n == std::floor(n) && std::abs(n) < 9e15 ? QString::number(qint64(n)) : QString::number(n);
  }
  if (value.isString()) return value.toString();
  return QStringLiteral("—");
}

// The text of a failure for this page. A platform channel's error shows its message; one without a
// message would look as if nothing had happened, so it gets a fixed text.
QString failureText(std::exception_ptr failure) {
  try {
    // Rethrowing sorts the stored exception by type. Channel errors return from their handlers;
    // anything else passes through the empty handler to errorText() below. The result is not
    // translated yet: showState() does that.
    std::rethrow_exception(failure);
  } catch (const platform::PlatformError& e) {
    return e.message().isEmpty() ? QStringLiteral("操作未完成，请重试") : e.message();
  } catch (const platform::MissingHandlerError& e) {
    return e.message().isEmpty() ? QStringLiteral("操作未完成，请重试") : e.message();
  } catch (...) {
  }
  const QString text = errorText(failure);
  return text.isEmpty() ? QStringLiteral("操作未完成，请重试") : text;
}

// Straight to the host, without waiting: a host that cannot protect the window answers with an error,
// and the page works on without the protection.
void secureDisplay(bool enabled) {
  // The lambda captures nothing and takes the flag as a parameter, because parameters are copied
  // into the coroutine's frame. A capture would live in the closure, which is gone once
  // secureDisplay() returns while the call may still be waiting.
  auto call = [](bool on) -> QCoro::Task<void> {
    try {
      // The channel lives in this frame: the call reads it after its first suspension.
      const platform::MethodChannel channel(QStringLiteral("app.veko/security_storage"));
      const QVariantMap argument{{QStringLiteral("enabled"), on}};
      auto asking = channel.invokeMethod(QStringLiteral("secureDisplay"), argument);
      co_await asking;
    } catch (...) {
    }
  };
  spawn(call(enabled));
}

}  // namespace

// Turns a timestamp from the status into local time, or into a fixed "time unknown" text if it is
// absent or cannot be parsed. Both come back untranslated; showState() passes them through the
// translation.
QString ChatRecoveryScreen::displayTime(const QJsonValue& value) {
  QString text;
  if (value.isString())
    text = value.toString();
  else if (value.isDouble())
    text = countText(value);
  else if (value.isBool())
    text = value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
  // Null, missing, array and object values leave the text empty and skip the parser.
  const std::optional<QDateTime> at = text.isEmpty() ? std::nullopt : parseTimestamp(text);
  if (!at) return QStringLiteral("时间未知");
  const QDateTime local = at->toLocalTime();
  // The year is put in as a plain number and the rest is formatted, giving for example "2024-03-05
  // 09:07".
  return QStringLiteral("%1-%2").arg(local.date().year()).arg(local.toString(QStringLiteral("MM-dd HH:mm")));
}

ChatRecoveryScreen::ChatRecoveryScreen(Session* session, QWidget* parent) : QWidget(parent), _session(session) {
  setObjectName(QStringLiteral("chat-recovery-screen"));
  // The account the page was opened for. It is not updated later: sameAccount() compares the
  // session with it.
  if (_session) _account = _session->userId().value_or(QString());
  QVBoxLayout* rows = deviceRowsColumn(this, 0);
  rows->addWidget(
      devicePageBar(this, nullptr, QStringLiteral("chat-recovery"), QStringLiteral("聊天恢复与备份"), {}, false, {}));
  // Made without a parent; the layout of the band near the end of the constructor adopts it.
  auto* page = new QWidget();
  page->setMaximumWidth(kMaxWidth);
  page->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(20, 8, 20, 32);
  column->setSpacing(12);

  // The state of the cloud backup.
  auto* card = new QFrame(page);
  card->setObjectName(QStringLiteral("chat-recovery-card"));
  _card = card;
  auto* inCard = new QVBoxLayout(card);
  inCard->setContentsMargins(20, 18, 20, 14);
  inCard->setSpacing(8);
  inCard->addWidget(textLabel(veko::tr(this, QStringLiteral("云端加密备份")), card, "title-large"));
  // This label and the other empty ones get their texts from showState().
  _statusLine = textLabel({}, card);
  _statusLine->setObjectName(QStringLiteral("chat-recovery-status"));
  inCard->addWidget(_statusLine);
  _usage = textLabel({}, card);
  _usage->setObjectName(QStringLiteral("chat-recovery-usage"));
  inCard->addWidget(_usage);
  _summary = textLabel({}, card);
  _summary->setObjectName(QStringLiteral("chat-recovery-summary"));
  inCard->addWidget(_summary);
  _verified = textLabel({}, card);
  _verified->setObjectName(QStringLiteral("chat-recovery-verified"));
  inCard->addWidget(_verified);
  auto* holds = textLabel(veko::tr(this, QStringLiteral("包含聊天身份、本机历史和附件解密信息；不包含附件文件本体、AI "
                                                        "密钥或 Agent 工作区。新记录会与已有云端备份合并。")),
                          card);
  // Collected so that restyle() can recolour these labels when the palette changes.
  _mutedTexts << holds;
  inCard->addWidget(holds);
  _backupError = textLabel({}, card);
  _backupError->setObjectName(QStringLiteral("chat-recovery-backup-error"));
  inCard->addWidget(_backupError);
  _refresh =
      button(veko::tr(this, QStringLiteral("刷新备份状态")), QStringLiteral("chat-recovery-refresh"), "text", card);
  connect(_refresh, &QPushButton::clicked, this, [this] { spawn(refresh()); });
  inCard->addWidget(_refresh, 0, Qt::AlignLeft);
  column->addWidget(card);

  // Making the code.
  column->addSpacing(8);
  column->addWidget(textLabel(veko::tr(this, QStringLiteral("保存独立的聊天恢复凭据")), page, "title-large"));
  column->addWidget(paragraph(veko::tr(this, QStringLiteral("恢复凭据只在你的设备生成。请保存在你信任的密码管理器或离线"
                                                            "位置，不要发邮件，也不要交给他人。持有它并能登录账号的人可"
                                                            "以恢复备份中的历史聊天。")),
                              page));
  _create = button(veko::tr(this, QStringLiteral("生成或查看恢复凭据并备份")), QStringLiteral("chat-recovery-create"),
                   "filled", page);
  column->addWidget(_create, 0, Qt::AlignLeft);
  _code = new QLabel(page);
  _code->setObjectName(QStringLiteral("chat-recovery-code"));
  _code->setTextFormat(Qt::RichText);
  _code->setWordWrap(true);
  // Selectable by mouse and by keyboard, so the code can be copied out of the page.
  _code->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  _code->setMargin(12);
  _code->hide();
  column->addWidget(_code);
  _backupNow = button(veko::tr(this, QStringLiteral("立即更新加密备份")), QStringLiteral("chat-recovery-backup-now"),
                      "outlined", page);
  column->addWidget(_backupNow, 0, Qt::AlignLeft);

  // Using a code here.
  column->addSpacing(8);
  column->addWidget(textLabel(veko::tr(this, QStringLiteral("在这台设备上恢复")), page, "title-large"));
  column->addWidget(paragraph(
      veko::tr(this, QStringLiteral("邮箱验证码只能找回登录密码。恢复聊天还需要这里的独立凭据。备份保存本机已有"
                                    "历史与附件解密信息；恢复后保留新设备密钥，未备份的历史需要原可信设备。")),
      page));
  auto* entryLabel = textLabel(veko::tr(this, QStringLiteral("聊天恢复凭据")), page, "label");
  entryLabel->setObjectName(QStringLiteral("chat-recovery-entry-label"));
  column->addWidget(entryLabel);
  _entry = new QLineEdit(page);
  _entry->setObjectName(QStringLiteral("chat-recovery-entry"));
  entryLabel->setBuddy(_entry);
  _entry->setAccessibleName(entryLabel->text());
  _entry->setPlaceholderText(entryLabel->text());
  _entry->setEchoMode(QLineEdit::Password);
  // The echo mode only masks the screen. These hints ask the input method as well not to store,
  // predict or capitalise what is typed.
  _entry->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase |
                              Qt::ImhHiddenText);
  _entry->setMinimumHeight(44);
  _entry->setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));  // "•"
  column->addWidget(_entry);
  _verify = button(veko::tr(this, QStringLiteral("仅验证凭据与云端备份")), QStringLiteral("chat-recovery-verify"),
                   "outlined", page);
  _recover =
      button(veko::tr(this, QStringLiteral("验证并恢复聊天")), QStringLiteral("chat-recovery-recover"), "filled", page);
  column->addWidget(_verify, 0, Qt::AlignLeft);
  column->addWidget(_recover, 0, Qt::AlignLeft);
  _progress = new QProgressBar(page);
  _progress->setObjectName(QStringLiteral("chat-recovery-progress"));
  // Minimum and maximum both 0 make Qt show a busy bar without a percentage; the actions report no
  // progress.
  _progress->setRange(0, 0);
  _progress->setTextVisible(false);
  _progress->setFixedHeight(4);
  _progress->hide();
  column->addWidget(_progress);
  _errorLine = new ui::InlineError(page);
  _errorLine->setObjectName(QStringLiteral("chat-recovery-error"));
  // The first work started is the status read at the end of the constructor, so an early error
  // belongs to the refresh button. refresh() and run() set the owner again for their own failures.
  _errorLine->belongsTo(_refresh);
  column->addWidget(_errorLine);
  _noticeLine = textLabel({}, page);
  _noticeLine->setObjectName(QStringLiteral("chat-recovery-notice"));
  _noticeLine->hide();
  column->addWidget(_noticeLine);
  auto* limits = paragraph(
      veko::tr(this, QStringLiteral("持有原聊天身份的设备可创建恢复凭据。当前支持最多 64 MiB 原文、16 MiB "
                                    "加密备份；超出时会提示失败，不删减记录。图片和文件另存为服务器密文对象，恢复时仍"
                                    "需下载。")),
      page);
  _mutedTexts << limits;
  column->addWidget(limits);
  column->addStretch(1);
  // Centred, at most kMaxWidth wide: the stretches take what is left on either side.
  auto* band = new QWidget();
  auto* across = new QHBoxLayout(band);
  across->setContentsMargins(0, 0, 0, 0);
  across->addStretch(1);
  // With stretches 1, 100 and 1, a 400 px band gives the page about 392 px. In a 1000 px band the
  // page stops at 680 and each side gets 160.
  across->addWidget(page, 100);
  across->addStretch(1);
  rows->addWidget(band, 1);

  // Makes the click handler for one action. The handler does not wait; run() turns a click away
  // while another action is going on.
  const auto start = [this](Action action) { return [this, action] { spawn(run(action)); }; };
  connect(_create, &QPushButton::clicked, this, start(Action::create));
  connect(_backupNow, &QPushButton::clicked, this, start(Action::refreshBackup));
  connect(_verify, &QPushButton::clicked, this, start(Action::verify));
  connect(_recover, &QPushButton::clicked, this, start(Action::recover));

  restyle();
  // Reads nearly every widget made above, so it has to come after the last of them. With no status
  // yet, the card says that it is being read.
  showState();
  // Protection first, then the first status, without waiting for either.
  secureDisplay(true);
  spawn(refresh());
}

// The child widgets can still be used in this body, since QWidget's destructor deletes them only
// after it has run.
ChatRecoveryScreen::~ChatRecoveryScreen() {
  // The code goes with the page: the entry and the shown code first, then the capture protection.
  _entry->clear();
  if (_shownCode) _shownCode->fill(QChar(u' '));
  _shownCode.reset();
  _code->clear();
  secureDisplay(false);
}

// True while the session still has the account the page was opened for. Signing out counts as a
// change, because an absent user id compares as an empty string. Without a session it is false.
bool ChatRecoveryScreen::sameAccount() const {
  return _session && _session->userId().value_or(QString()) == _account.value_or(QString());
}

void ChatRecoveryScreen::paintEvent(QPaintEvent*) {
  // A page of its own above the shell: it draws the theme's background itself.
  paintDetailsBackground(this);
}

void ChatRecoveryScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) restyle();
}

// Colours are written into the style sheets and the icon as fixed values, so each palette change
// has to build them again. Needs all the widgets it names to exist.
void ChatRecoveryScreen::restyle() {
  const VekoPalette palette = VekoPalette::of(this);
  const QString muted = QStringLiteral("color:%1;").arg(css(palette.mutedText()));
  for (QLabel* label : _mutedTexts) label->setStyleSheet(muted);
  const QString error = QStringLiteral("color:%1;").arg(css(errorColour(this)));
  _backupError->setStyleSheet(error);
  _errorLine->setStyleSheet(error);
  _refresh->setIcon(refreshIcon(palette.accent()));
  // The selector names the card, so the background and the round corners are not applied to the
  // labels inside it.
  _card->setStyleSheet(
      QStringLiteral("QFrame#chat-recovery-card{background:%1;border-radius:16px;}").arg(css(palette.softSurface())));
  // The only sheet here with a font size, which is why it goes through the text scaling helper
  // instead of setStyleSheet().
  ui::setScaledStyleSheet(
      _code, QStringLiteral("font-family:'Noto Sans Mono CJK SC','DejaVu Sans Mono',monospace;font-size:17px;"
                            "background:%1;border-radius:10px;")
                 .arg(css(palette.softSurface())));
}

// Brings the widgets in line with the state members; call it after changing any of them. The card
// tells three cases apart: no status yet, a status without a backup, and a status with one.
void ChatRecoveryScreen::showState() {
  // The card.
  const QJsonObject status = _status.value_or(QJsonObject());
  const QJsonValue backup = status.value(QLatin1String("backup"));
  // A status whose backup is null or absent is a valid answer: the account has no backup yet.
  const bool hasBackup = _status && backup.isObject();
  // A server without end-to-end encryption has no backup to read: the card says so, and every action
  // but asking again stays off.
  const bool missing = _missing && !_status;
  // The times, the encryption client's texts and the server's failures are translated where shown, as
  // the page's own texts are: a text without an English row stays as written.
  const auto shownTime = [this](const QJsonValue& value) { return veko::tr(this, displayTime(value)); };
  QString line;
  if (!_status)
    line = veko::tr(this, missing ? encryptionMissingText() : QStringLiteral("正在读取备份状态…"));
  else if (!hasBackup)
    line = veko::tr(this, QStringLiteral("尚未创建备份"));
  else
    line = veko::tr(this, QStringLiteral("最近成功：{0}"),
                    {shownTime(backup.toObject().value(QLatin1String("updatedAt")))});
  _statusLine->setText(line);
  _usage->setVisible(hasBackup);
  if (hasBackup) {
    // The used size comes from the backup object, the limit from the status around it. With
    // 1572864 and 16777216 bytes the line shows 1.50 and 16 MiB. A missing number counts as 0.
    const double bytes = backup.toObject().value(QLatin1String("bytes")).toDouble();
    const double limit = status.value(QLatin1String("maxCiphertextBytes")).toDouble();
    _usage->setText(veko::tr(this, QStringLiteral("已用 {0} MiB / {1} MiB"),
                             {QString::number(bytes / kMiB, 'f', 2), QString::number(limit / kMiB, 'f', 0)}));
  }
  // Shown whenever the status carries a summary, whether or not it has a backup. A count missing
  // from it appears as a dash.
  const QJsonValue summary = status.value(QLatin1String("summary"));
  _summary->setVisible(summary.isObject());
  if (summary.isObject()) {
    const QJsonObject s = summary.toObject();
    _summary->setText(
        veko::tr(this, QStringLiteral("{0} 个会话 · {1} 条记录 · {2} 份附件解密信息"),
                 {countText(s.value(QLatin1String("chats"))), countText(s.value(QLatin1String("messages"))),
                  countText(s.value(QLatin1String("attachmentKeys")))}));
  }
  _verified->setVisible(!missing);
  const QJsonValue verifiedAt = status.value(QLatin1String("verifiedAt"));
  // An absent key reads as undefined and an explicit null as null; both mean not verified here.
  // The same text stands while no status has been read.
  _verified->setText(_status && !verifiedAt.isNull() && !verifiedAt.isUndefined()
                         ? veko::tr(this, QStringLiteral("凭据已验证：{0}"), {shownTime(verifiedAt)})
                         : veko::tr(this, QStringLiteral("这份备份尚未在本机验证恢复凭据")));
  // The failure of a backup as the status reports it. It is kept apart from _error, which holds
  // failures of the calls this page makes.
  const QJsonValue backupError = status.value(QLatin1String("error"));
  _backupError->setVisible(backupError.isString());
  if (backupError.isString())
    _backupError->setText(
        veko::tr(this, QStringLiteral("最近备份未完成：{0}"), {veko::tr(this, backupError.toString())}));

  // The shown code.
  _code->setVisible(_shownCode.has_value());
  if (_shownCode) {
    _code->setText(lineSpacedHtml(*_shownCode, 180));
    // Named by what it is; the code itself is not put into the accessible name.
    _code->setAccessibleName(veko::tr(this, QStringLiteral("聊天恢复凭据")));
  }

  // Controls and the outcome of the last action.
  _refresh->setEnabled(!_busy);
  // The casts give the braced list a single element type, which the loop needs to deduce it.
  for (QWidget* control :
       {static_cast<QWidget*>(_create), static_cast<QWidget*>(_backupNow), static_cast<QWidget*>(_entry),
        static_cast<QWidget*>(_verify), static_cast<QWidget*>(_recover)}) {
    control->setEnabled(!_busy && !missing);
  }
  _progress->setVisible(_busy);
  // The status line already tells why nothing works; the server's 404 text would only repeat it.
  const QString error = missing ? QString() : veko::tr(this, _error);
  // One action calls showState() several times, so the line is announced only if it differs from
  // the one announced last. That memory is emptied below once encryption is no longer missing, so
  // a later loss is announced again.
  const bool announce = missing && _statusLine->text() != _announcedStatus;
  // Heard as it shows, and on the button whose work failed.
  _errorLine->setError(error);
  // Set before the announcement below, so that the name already matches the new line.
  _statusLine->setAccessibleName(line);
  // The notice was translated by run() along with its numbers; _error is stored as received and
  // translated above.
  _noticeLine->setText(_notice);
  _noticeLine->setVisible(!_notice.isEmpty());
  if (announce) ui::announce(_statusLine, QAccessible::Alert);
  _announcedStatus = missing ? line : QString();
}

// Reads the backup status and shows it. It neither checks nor changes _busy, because run() awaits
// it while the page is still locked. A success leaves _error in place, so a failure run() has just
// stored stays visible.
QCoro::Task<void> ChatRecoveryScreen::refresh() {
  if (!_session) co_return;
  // The coroutine's frame does not keep the page alive. This pointer turns null when the page is
  // destroyed.
  QPointer<ChatRecoveryScreen> self(this);
  Session* session = _session;
  std::optional<QJsonObject> status;
  QString failure;
  bool missing = false;
  try {
    // The frame's own share keeps the encryption client alive until the call has ended, even if
    // the session lets go of it meanwhile.
    std::shared_ptr<ChatCrypto> crypto = session->crypto();
    auto reading = crypto->backupStatus();
    status = co_await reading;
  } catch (...) {
    failure = failureText(std::current_exception());
    missing = encryptionMissing(std::current_exception());
  }
  // The page is tested first because sameAccount() reads its members. An answer that arrives after
  // a change of account is dropped.
  if (!self || !sameAccount()) co_return;
  // Here _missing still holds the result of the previous read, so this has to come before it is
  // assigned below.
  if (status && _missing) _error.clear();  // the hidden "no encryption" failure is over
  if (status) {
    _status = std::move(status);
  } else {
    // _status is not cleared, so after a failed read the card goes on showing the last status next
    // to the error.
    _error = failure;
    _errorLine->belongsTo(_refresh);
  }
  // Describes this read alone. showState() treats encryption as missing only if no status was ever
  // read as well.
  _missing = !status && missing;
  showState();
}

// Carries out one button's action: locks the controls, clears the old outcome, calls the
// encryption client, stores the result, reads the status again and unlocks.
QCoro::Task<void> ChatRecoveryScreen::run(Action action) {
  if (!_session || _busy) co_return;
  QPointer<ChatRecoveryScreen> self(this);
  Session* session = _session;
  // No wait lies between the check above and this line, so a second click already finds the page
  // busy.
  _busy = true;
  _error.clear();
  _notice.clear();
  // Has to list every Action: at() below throws for one that is absent, and _busy would then stay
  // set.
  const std::map<Action, QWidget*> buttons = {{Action::create, _create},
                                              {Action::refreshBackup, _backupNow},
                                              {Action::verify, _verify},
                                              {Action::recover, _recover}};
  _errorLine->belongsTo(buttons.at(action));
  showState();
  // Read before the first wait; the page may be gone after it.
  const QString code = _entry->text().trimmed();
  // Results are gathered in locals and reach the members only after the page and the account have
  // been checked.
  std::optional<QString> made;
  QString notice;  // as written, with its numbers apart: translated once the page is known to be there
  QVariantList noticeArgs;
  QString failure;
  bool failed = false;
  try {
    std::shared_ptr<ChatCrypto> crypto = session->crypto();
    switch (action) {
      case Action::create: {
        auto creating = crypto->createRecoveryBackup();
        made = co_await creating;
        break;
      }
      case Action::refreshBackup: {
        auto backingUp = crypto->refreshBackup();
        co_await backingUp;
        notice = QStringLiteral("加密备份已更新");
        break;
      }
      case Action::verify: {
        auto verifying = crypto->verifyRecoveryBackup(code);
        const QJsonObject summary = co_await verifying;
        // Reached only on success: a failure jumps to the handler, and the typed code stays in the
        // field for another try. The page may have closed during the wait, hence the test.
        if (self) _entry->clear();
        notice = QStringLiteral("凭据验证通过：{0} 个会话、{1} 条记录。本机聊天和设备批准状态未改变。");
        noticeArgs = {countText(summary.value(QLatin1String("chats"))),
                      countText(summary.value(QLatin1String("messages")))};
        break;
      }
      case Action::recover: {
        auto recovering = crypto->recover(code);
        co_await recovering;
        if (self) _entry->clear();
        notice = QStringLiteral("聊天身份与备份已恢复；新消息将使用新的设备密钥");
        break;
      }
    }
  } catch (...) {
    // Only noted here, since a handler cannot co_await and the status is still to be read again
    // below.
    failed = true;
    failure = failureText(std::current_exception());
  }
  if (!self) co_return;
  // A code or a result of one account is never shown while another is signed in.
  if (sameAccount()) {
    // Exactly one outcome is stored. Only the create action sets made, so its result is the code
    // itself; the other three end in a notice. A code already shown stays until a new one replaces
    // it or the page closes.
    if (failed)
      _error = failure;
    else if (made)
      _shownCode = made;
    else
      _notice = veko::tr(this, notice, noticeArgs);
  }
  // Shows the outcome at once, with the controls still locked while the status is read.
  showState();
  // Runs after a failure too, so the card shows the state the action left behind.
  auto refreshing = refresh();
  co_await refreshing;
  // The second wait may have outlasted the page as well, so the pointer is tested again.
  if (!self) co_return;
  // Unlocks even if the account has changed meanwhile; only the results depend on the account.
  _busy = false;
  showState();
}

}  // namespace veko
