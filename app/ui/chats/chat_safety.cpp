#include "app/ui/chats/chat_safety.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <memory>

#include "app/core/crypto/chat_crypto.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/dialog.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/text_scale.h"

namespace veko {

namespace {

const QString kRekey = QStringLiteral("rekey");

// The dialog's body: the two notes around the code, in the language of `context`.
QWidget* safetyBody(const QObject* context, const QString& code) {
  auto* body = new QWidget();
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(14);
  column->addWidget(ui::DialogCard::message(
      veko::tr(context, QStringLiteral("通过见面或独立的可信渠道，与对方核对以下安全码。双方显示一致，才完成账号"
                                       "身份核验。首次连接会信任当时的身份；身份变化会阻止发送。"))));
  // Rich text only for the line height; the code is escaped, so nothing in it is read as markup.
  auto* shown = new QLabel(lineSpacedHtml(code, 180), body);
  shown->setObjectName(QStringLiteral("chat-safety-code"));
  shown->setTextFormat(Qt::RichText);
  shown->setWordWrap(true);
  shown->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  ui::setScaledStyleSheet(
      shown, QStringLiteral("font-family:'Noto Sans Mono CJK SC','DejaVu Sans Mono',monospace;font-size:17px;"));
  shown->setAccessibleName(code);
  column->addWidget(shown);
  column->addWidget(ui::DialogCard::message(
      veko::tr(context, QStringLiteral("公开动态与 AI 服务不属于此加密会话。升级前的历史记录仍保留原来源。"))));
  return body;
}

}  // namespace

QCoro::Task<void> showChatSafety(QWidget* context, Session* session, QString chatId) {
  if (!context || !session) co_return;
  QPointer<QWidget> opener(context);
  // The client that read the code is the one that re-keys: it belongs to the account the code is of.
  auto client = std::make_shared<std::shared_ptr<ChatCrypto>>();
  auto code = std::make_shared<std::optional<QString>>();
  auto loading = guarded(context, [session, chatId, client, code]() -> QCoro::Task<void> {
    *client = session->crypto();
    auto reading = (*client)->safetyCode(chatId);
    *code = co_await reading;
  });
  co_await loading;
  if (!opener || !*code) co_return;
  auto* nav = ui::Navigator::of(opener);
  if (!nav) co_return;

  auto* card = new ui::DialogCard(veko::tr(opener, QStringLiteral("聊天安全码")), safetyBody(opener, **code));
  card->setObjectName(QStringLiteral("chat-safety-dialog"));
  card->addAction(veko::tr(opener, QStringLiteral("更新会话密钥")), QStringLiteral("text"), kRekey)
      ->setObjectName(QStringLiteral("chat-safety-rekey"));
  card->addAction(veko::tr(opener, QStringLiteral("关闭")), QStringLiteral("filled"), false)
      ->setObjectName(QStringLiteral("chat-safety-close"));
  const std::optional<QVariant> answer = co_await nav->showDialog(card);
  if (!answer || answer->toString() != kRekey) co_return;
  // The dialog is closed by now. The re-key runs even when the opener went meanwhile; only its toast
  // needs the opener.
  std::shared_ptr<ChatCrypto> crypto = *client;
  auto rekeying = guarded(opener.data(), [crypto, chatId]() -> QCoro::Task<void> {
    auto rotating = crypto->rotateSession(chatId);
    co_await rotating;
  });
  co_await rekeying;
}

}  // namespace veko
