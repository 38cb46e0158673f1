#include "app/ui/chats/encryption_devices.h"

#include <QAccessible>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/backend/api.h"
#include "app/core/base/spawn.h"
#include "app/core/crypto/chat_crypto.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/chats/chat_recovery.h"
#include "app/ui/chats/device_page_parts.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/dialog.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/strip_column.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"
#include "app/ui/page_parts.h"

namespace veko {

using ui::VekoPalette;

namespace {

QColor errorColour(const QWidget* widget) { return VekoPalette::of(widget).error(); }
QString text(const QJsonObject& o, const char* key) { return o.value(QLatin1String(key)).toVariant().toString(); }

// Text from the server or a peer: never read as markup; ids and codes can be copied.
QLabel* plain(const QString& value, QWidget* parent, bool selectable = false) {
  auto* label = new QLabel(value, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  if (selectable) label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  return label;
}

const QString kFormerIdentity = QStringLiteral("检测到这台设备的原身份");

// Letters of a device id shown at most: ids are made by the devices and are a few dozen letters; the
// server lists them, and one of a quarter megabyte held the page for seconds.
constexpr int kIdLetters = 2 * kNameLetters;
QString shownId(const QString& id) { return boundedText(id, kIdLetters); }

// This installation's own card when the device that approved it has been revoked: no device of the account
// trusts it until it is approved anew, and where no trusted device is left, the account root restored by
// a recovery approves it. The card says so and offers the recovery (a page of this family).
void offerRecovery(QWidget* page, Session* session, QVBoxLayout* column, QHBoxLayout* buttons) {
  column->addWidget(plain(
      veko::tr(page, QStringLiteral("可由其他可信设备更新批准凭据；没有可信设备时，请用恢复码恢复聊天身份")), page));
  auto* recover = new QPushButton(veko::tr(page, QStringLiteral("恢复聊天身份")), page);
  recover->setObjectName(QStringLiteral("encryption-device-recover"));
  recover->setProperty("variant", "filled");
  QObject::connect(recover, &QPushButton::clicked, page, [page, session] {
    if (auto* nav = ui::Navigator::of(page)) spawn(nav->push(new ChatRecoveryScreen(session)));
  });
  buttons->addWidget(recover);
}

}  // namespace

EncryptionDevicesScreen::EncryptionDevicesScreen(Session* session, QWidget* parent)
    : QWidget(parent), _session(session) {
  setObjectName(QStringLiteral("encryption-devices-screen"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* barRow = new QVBoxLayout();
  barRow->setContentsMargins(0, 0, 0, 0);
  column->addLayout(barRow);
  _bar = std::make_unique<ui::StripColumn>(barRow, 1);
  // The page's own lines stand above the cards.
  auto* content = new QVBoxLayout();
  content->setContentsMargins(20, 8, 20, 6);
  content->setSpacing(12);
  column->addLayout(content);
  _pieces = std::make_unique<ui::KeyedColumn>(content);
  // The server lists the devices: as many cards as it likes, so a card is made as it scrolls into view.
  _list = new ui::LazyList([this](const QString& key) { return _cards.made(key, cardRow(key)); }, this);
  _list->setObjectName(QStringLiteral("encryption-devices-content"));
  _list->setAccessibleName(veko::tr(this, QStringLiteral("加密设备")));
  _list->setFrameShape(QFrame::NoFrame);
  _list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _list->setEstimatedRowHeight(140);
  _list->setPadding(0, 24);
  _list->viewport()->setAutoFillBackground(false);
  _cards.setList(_list);
  column->addWidget(_list, 1);
  rebuild();
  spawn(load());
}

EncryptionDevicesScreen::~EncryptionDevicesScreen() = default;

const QString& EncryptionDevicesScreen::account() {
  if (!_account) _account = _session ? _session->userId().value_or(QString()) : QString();
  return *_account;
}

void EncryptionDevicesScreen::paintEvent(QPaintEvent*) { paintDetailsBackground(this); }

void EncryptionDevicesScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) {
    _bar->forget();
    _pieces->forget();
    rebuild();
    // Once the event loop turns: rows made while the new style is still being handed down the window
    // keep the look of the old one.
    QMetaObject::invokeMethod(
        _list,
        [list = QPointer<ui::LazyList>(_list)] {
          if (list) list->refreshAll();
        },
        Qt::QueuedConnection);
  }
}

QCoro::Task<void> EncryptionDevicesScreen::load() {
  if (!_session) co_return;
  QPointer<EncryptionDevicesScreen> self(this);
  Session* session = _session;
  const QString owner = account();
  _busy = true;
  rebuild();
  QString failure;
  bool failed = false;
  bool missing = false;
  try {
    std::shared_ptr<ChatCrypto> crypto = session->crypto();
    auto listing = crypto->devices();
    QJsonObject reply = co_await listing;
    if (self && session->userId().value_or(QString()) == owner) {
      _result = reply;
      _error.clear();
    }
  } catch (...) {
    failed = true;
    failure = errorText(std::current_exception());
    missing = encryptionMissing(std::current_exception());
  }
  if (!self) co_return;
  if (failed) _error = failure;
  _missing = failed && missing;
  _busy = false;
  rebuild();
  if (failed) announceError();
}

void EncryptionDevicesScreen::announceError() {
  auto* label = findChild<QLabel*>(QStringLiteral("encryption-devices-error"));
  if (!label && _missing) label = findChild<QLabel*>(QStringLiteral("encryption-devices-status"));
  if (label) {
    QAccessibleEvent announce(label, QAccessible::Alert);
    QAccessible::updateAccessibility(&announce);
  }
}

QCoro::Task<void> EncryptionDevicesScreen::act(QJsonObject device, bool approve) {
  if (!_session || _busy) co_return;
  auto* nav = ui::Navigator::of(this);
  if (!nav) co_return;
  QPointer<EncryptionDevicesScreen> self(this);
  Session* session = _session;
  const QString owner = account();
  const QString id = text(device, "id");
  ui::DialogCard* card;
  if (approve) {
    const QString code = ChatCrypto::approvalCode(owner, device);
    const QString body =
        veko::tr(this,
                 QStringLiteral("先在新设备的“加密设备”页面核对编号与批准码。只有两个页面完全一致、且这是你"
                                "自己的设备时才批准。\n\n设备 {0}\n批准码 {1}"),
                 {shownId(id), code});
    auto* message = ui::DialogCard::message(body);
    message->setTextFormat(Qt::PlainText);
    message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    card = new ui::DialogCard(veko::tr(this, QStringLiteral("批准新设备")), message);
    card->addAction(veko::tr(this, QStringLiteral("取消")), QStringLiteral("text"), false);
    card->addAction(veko::tr(this, QStringLiteral("已核对，批准")), QStringLiteral("filled"), true);
  } else {
    card = new ui::DialogCard(
        veko::tr(this, QStringLiteral("撤销此设备")),
        ui::DialogCard::message(veko::tr(
            this, QStringLiteral(
                      "撤销后此设备将退出登录，并且不能接收之后更换密钥的消息。它已经保存的旧记录不会被远程删除。"))));
    card->addAction(veko::tr(this, QStringLiteral("取消")), QStringLiteral("text"), false);
    card->addAction(veko::tr(this, QStringLiteral("撤销设备")), QStringLiteral("filled"), true);
  }
  const std::optional<QVariant> answer = co_await nav->showDialog(card, /*barrierDismissible=*/true);
  // A confirmation counts only for the account it was asked for.
  if (!self || !answer || !answer->toBool() || session->userId().value_or(QString()) != owner || _busy) co_return;
  _busy = true;
  rebuild();
  QString failure;
  bool failed = false;
  try {
    std::shared_ptr<ChatCrypto> crypto = session->crypto();
    if (approve) {
      auto approving = crypto->approveDevice(device);
      co_await approving;
    } else {
      auto revoking = crypto->revokeDevice(id);
      co_await revoking;
    }
  } catch (...) {
    failed = true;
    failure = errorText(std::current_exception());
  }
  if (!self) co_return;
  if (failed) {
    _error = failure;
    _busy = false;
    rebuild();
    announceError();
    co_return;
  }
  auto reloading = load();
  co_await reloading;
  if (!self) co_return;
  _busy = false;
  rebuild();
}

QCoro::Task<void> EncryptionDevicesScreen::requestReplacement() {
  if (!_session) co_return;
  QPointer<EncryptionDevicesScreen> self(this);
  const bool yes = co_await confirm(
      this, veko::tr(this, QStringLiteral("申请新的聊天身份")),
      veko::tr(this,
               QStringLiteral("仅在无法找回原身份时继续。新身份可由可信设备或 VEKO 管理系统批准，以接收今后的消息。")));
  // Asked for this page's account: once another one is signed in, the answer is not theirs.
  if (!yes || !self || _session->userId().value_or(QString()) != account()) co_return;
  Session* session = _session;
  auto running = guarded(this, [self, session]() -> QCoro::Task<void> {
    auto requesting = session->crypto()->requestReplacement();
    co_await requesting;
    if (!self) co_return;
    auto reloading = self->load();
    co_await reloading;
  });
  co_await running;
}

void EncryptionDevicesScreen::rebuild() {
  // Each piece is made again only when what it shows changed; the enabled states of a running load are
  // set in place, so the control that has the keyboard stays.
  const VekoPalette palette = VekoPalette::of(this);
  _bar->show(0, {}, [this] {
    return devicePageBar(this, nullptr, QStringLiteral("encryption-devices"), QStringLiteral("加密设备"),
                         QStringLiteral("刷新"), !_busy, [this] { spawn(load()); });
  });
  _held.setEnabled(_bar->at(0)->findChild<QToolButton*>(QStringLiteral("encryption-devices-refresh")), !_busy);

  ui::KeyedColumn& content = *_pieces;
  // A server without end-to-end encryption: one line that says so, nothing that waits or approves.
  const bool missing = _missing && !_busy;
  const QString statusText = _result ? text(*_result, "statusText") : QString();
  // The encryption client's and the session's status texts are written as the other shown texts are, and
  // translated the same way.
  const QString statusLine = veko::tr(this, missing                ? encryptionMissingText()
                                            : statusText.isEmpty() ? QStringLiteral("正在准备加密设备")
                                                                   : statusText);
  content.add(QStringLiteral("status"), QVariantList{statusLine, missing}, [&] {
    auto* status = plain(statusLine, nullptr);
    status->setObjectName(QStringLiteral("encryption-devices-status"));
    ui::setScaledStyleSheet(status, QStringLiteral("font-size:16px;font-weight:600;"));
    if (missing) status->setAccessibleName(status->text());
    return status;
  });
  if (missing) {
    content.end();
    showCards({}, QString());
    return;
  }
  content.add(QStringLiteral("note"), {}, [&] {
    auto* note =
        new QLabel(QStringLiteral("<div style=\"line-height:160%\">%1</div>")
                       .arg(veko::tr(this, QStringLiteral("新设备可由原可信设备批准，也可请 VEKO "
                                                          "管理系统核对下方的设备编号和批准码。管理批准后请在本页刷新"
                                                          "。旧聊天仍需原密钥或备份。"))));
    note->setTextFormat(Qt::RichText);
    note->setWordWrap(true);
    note->setStyleSheet(QStringLiteral("color:%1;").arg(css(palette.mutedText())));
    return note;
  });
  if (_busy) {
    content.add(QStringLiteral("progress"), {}, [&] {
      auto* progress = new QProgressBar();
      progress->setObjectName(QStringLiteral("encryption-devices-progress"));
      progress->setRange(0, 0);
      progress->setTextVisible(false);
      progress->setFixedHeight(4);
      progress->setAccessibleName(veko::tr(this, QStringLiteral("正在准备加密设备")));
      return progress;
    });
  }
  if (!_error.isEmpty()) {
    content.add(QStringLiteral("error"), _error, [&] {
      auto* error = plain(veko::tr(this, _error), nullptr);
      error->setObjectName(QStringLiteral("encryption-devices-error"));
      error->setAccessibleName(error->text());
      error->setStyleSheet(QStringLiteral("color:%1;").arg(css(errorColour(this))));
      return error;
    });
    if (_error.contains(kFormerIdentity)) {
      QWidget* replace = content.add(
          QStringLiteral("replace"), {},
          [&] {
            auto* replace = new QPushButton(veko::tr(this, QStringLiteral("申请新的聊天身份")));
            replace->setObjectName(QStringLiteral("encryption-devices-replace"));
            replace->setProperty("variant", "text");
            connect(replace, &QPushButton::clicked, this, [this] { spawn(requestReplacement()); });
            return replace;
          },
          0, Qt::AlignLeft);
      _held.setEnabled(replace, !_busy);
    }
  }
  const QString ownId = _result ? text(*_result, "deviceId") : QString();
  QList<QJsonObject> devices;
  if (_result) {
    try {
      devices = rows(_result->value(QLatin1String("devices")));
    } catch (const std::exception&) {
      devices.clear();  // a malformed list shows no cards
    }
  }
  content.end();
  showCards(devices, ownId);
}

void EncryptionDevicesScreen::showCards(const QList<QJsonObject>& devices, const QString& ownId) {
  // Keys and records only: a card is made as it scrolls into view, and made again only when its device
  // changed. Which card is this device's own shows on every card: all made are made again when it moves.
  QStringList keys;
  QHash<QString, QJsonObject> records;
  keys.reserve(devices.size());
  for (const QJsonObject& device : devices) {
    const QString key = QStringLiteral("device-") + text(device, "id");
    if (records.contains(key)) continue;  // a device listed twice is shown once
    keys.append(key);
    records.insert(key, device);
  }
  const bool ownMoved = ownId != std::exchange(_shownOwnId, ownId);
  _cards.show(keys, std::move(records));
  if (ownMoved) _list->refreshAll();
  _cards.forEachMade([this](const QString&, QWidget* made) {
    for (auto* button : made->findChildren<QPushButton*>()) _held.setEnabled(button, !_busy);
  });
}

QWidget* EncryptionDevicesScreen::cardRow(const QString& key) {
  QWidget* shown = card(_cards.record(key), _shownOwnId);
  for (auto* button : shown->findChildren<QPushButton*>()) button->setEnabled(!_busy);
  // Inset from the list's edges as the page's lines are.
  auto* row = new QWidget();
  row->setObjectName(QStringLiteral("encryption-device-") +
                     _cards.record(key).value(QLatin1String("id")).toVariant().toString());
  auto* layout = new QVBoxLayout(row);
  layout->setContentsMargins(20, 6, 20, 6);
  layout->addWidget(shown);
  return row;
}

QWidget* EncryptionDevicesScreen::card(const QJsonObject& device, const QString& ownId) {
  const VekoPalette palette = VekoPalette::of(this);
  const QString id = text(device, "id");
  const bool own = !ownId.isEmpty() && id == ownId;
  auto* frame = new QFrame();
  // The server chose the id: the style sheet names the card by a name of ours, never by the id, which
  // would be read as style (and could restyle or hide what the card holds).
  frame->setObjectName(QStringLiteral("encryption-device-card"));
  frame->setStyleSheet(QStringLiteral("QFrame#encryption-device-card{background:%1;border-radius:12px;}")
                           .arg(css(palette.softSurface())));
  auto* column = new QVBoxLayout(frame);
  column->setContentsMargins(16, 12, 16, 12);
  column->setSpacing(6);
  auto* heading = plain(isolatedName(text(device, "label")) + QStringLiteral(" ") +
                            (own ? QStringLiteral("· ") + veko::tr(this, QStringLiteral("当前设备")) : QString()),
                        frame);
  heading->setObjectName(QStringLiteral("encryption-device-heading"));
  ui::setScaledStyleSheet(heading, QStringLiteral("font-size:16px;font-weight:600;"));
  column->addWidget(heading);
  auto* idLabel = plain(shownId(id), frame, true);
  idLabel->setObjectName(QStringLiteral("encryption-device-id"));
  idLabel->setStyleSheet(QStringLiteral("font-family:monospace;color:%1;").arg(css(palette.mutedText())));
  column->addWidget(idLabel);
  const QString status = text(device, "status");
  QString statusLine;
  const bool needsReapproval = device.value(QLatin1String("needsReapproval")).toBool();
  if (status == QLatin1String("approved") && needsReapproval) {
    // Approved by a device revoked since: no device trusts it until its approval is renewed here.
    statusLine = veko::tr(this, QStringLiteral("批准它的设备已撤销，请更新批准凭据"));
  } else if (status == QLatin1String("approved")) {
    statusLine = text(device, "issuer").startsWith(QLatin1String("management-v1/"))
                     ? veko::tr(this, QStringLiteral("已批准 · 管理系统"))
                     : veko::tr(this, QStringLiteral("已批准"));
  } else if (status == QLatin1String("pending")) {
    statusLine = veko::tr(this, QStringLiteral("等待批准"));
  } else {
    statusLine = veko::tr(this, QStringLiteral("已撤销"));
  }
  auto* statusLabel = plain(statusLine, frame);
  statusLabel->setObjectName(QStringLiteral("encryption-device-status"));
  column->addWidget(statusLabel);
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(8);
  auto button = [&](const QString& key, const QString& label, const QString& variant, bool approve) {
    auto* b = new QPushButton(label, frame);
    b->setObjectName(key);
    b->setProperty("variant", variant);
    // Two devices' buttons never read alike: each names the device it acts on, by its label and its id.
    ui::actsOn(b, isolatedName(text(device, "label")) + QLatin1Char(' ') + shownId(id));
    connect(b, &QPushButton::clicked, this, [this, device, approve] { spawn(act(device, approve)); });
    buttons->addWidget(b);
  };
  if (status == QLatin1String("pending")) {
    column->addWidget(plain(veko::tr(this, QStringLiteral("批准码")), frame));
    auto* code = plain(ChatCrypto::approvalCode(account(), device), frame, true);
    code->setObjectName(QStringLiteral("encryption-device-code"));
    ui::setScaledStyleSheet(code, QStringLiteral("font-family:monospace;font-size:16px;font-weight:600;"));
    column->addWidget(code);
    if (!own)
      button(QStringLiteral("encryption-device-approve"), veko::tr(this, QStringLiteral("核对并批准")),
             QStringLiteral("filled"), true);
  } else if (status == QLatin1String("approved") && own && needsReapproval) {
    offerRecovery(this, _session, column, buttons);
  } else if (status == QLatin1String("approved") && !own) {
    button(QStringLiteral("encryption-device-renew"), veko::tr(this, QStringLiteral("更新批准凭据")),
           needsReapproval ? QStringLiteral("filled") : QStringLiteral("text"), true);
    button(QStringLiteral("encryption-device-revoke"), veko::tr(this, QStringLiteral("撤销设备")),
           QStringLiteral("text"), false);
  }
  buttons->addStretch(1);
  column->addLayout(buttons);
  return frame;
}

}  // namespace veko
