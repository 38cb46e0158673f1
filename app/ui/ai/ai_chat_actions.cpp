// The AI chat's small actions sheet, the removal from the private chats and the voice call entry.

#include "app/ui/ai/ai_chat.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/core/ai/ai_account_runner.h"
#include "app/core/ai/ai_provider_store.h"
#include "app/core/ai/ai_voice.h"
#include "app/core/base/spawn.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/ai/ai_account.h"
#include "app/ui/ai/ai_settings.h"
#include "app/ui/ai/ai_voice_call.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/dialog.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"
#include "app/ui/shell_facts.h"

namespace veko {

namespace {

// Kept untranslated here; voiceCall() passes it through veko::tr when it builds the dialog.
const QString kNotSupported = QStringLiteral("当前模型不支持实时语音通话");

// The text must already be translated. The sheet is the button's parent, so the button is deleted
// with it.
QPushButton* sheetLine(QWidget* sheet, const QString& text, const QString& name) {
  auto* line = new QPushButton(text, sheet);
  line->setObjectName(name);
  line->setFlat(true);
  line->setProperty("variant", "text");
  line->setMinimumHeight(44);
  ui::setScaledStyleSheet(line, QStringLiteral("QPushButton{text-align:left;padding:0 20px;font-size:15px;}"));
  return line;
}

}  // namespace

// The buttons only close the sheet with a word, "details" or "remove"; the work starts here, after
// the wait, once that word comes back as the sheet's result.
QCoro::Task<void> AiScreen::privateActions() {
  auto* nav = ui::Navigator::of(this);
  // Checked before the sheet is made, since without a navigator nothing would take the parentless
  // widget.
  if (!nav) co_return;
  auto* sheet = new QWidget();
  sheet->setObjectName(QStringLiteral("ai-actions-sheet"));
  // Its words are a note under the actions, not a heading: a screen reader hears the sheet by this name.
  sheet->setAccessibleName(veko::tr(this, QStringLiteral("AI 会话操作")));
  auto* column = new QVBoxLayout(sheet);
  column->setContentsMargins(0, 8, 0, 16);
  column->setSpacing(0);
  auto* details =
      sheetLine(sheet, veko::tr(this, QStringLiteral("AI 资料与设置")), QStringLiteral("ai-actions-details"));
  auto* remove = sheetLine(sheet, veko::tr(this, QStringLiteral("从私聊移除")), QStringLiteral("ai-actions-remove"));
  QPointer<QWidget> sheetAlive(sheet);
  // The lambda looks the navigator up again from the sheet, through a guarded pointer, so a click
  // does nothing once the sheet is gone or stands outside a navigator.
  QObject::connect(details, &QPushButton::clicked, sheet, [sheetAlive] {
    if (auto* n = sheetAlive ? ui::Navigator::of(sheetAlive) : nullptr)
      n->popRoute(sheetAlive, QStringLiteral("details"));
  });
  QObject::connect(remove, &QPushButton::clicked, sheet, [sheetAlive] {
    if (auto* n = sheetAlive ? ui::Navigator::of(sheetAlive) : nullptr)
      n->popRoute(sheetAlive, QStringLiteral("remove"));
  });
  column->addWidget(details);
  column->addWidget(remove);
  auto* note =
      new QLabel(veko::tr(this, QStringLiteral("AI 私聊经服务端同步，由所选模型处理，不使用端到端加密")), sheet);
  note->setObjectName(QStringLiteral("ai-actions-note"));
  note->setWordWrap(true);
  note->setContentsMargins(20, 8, 20, 0);
  // HexArgb keeps the muted colour's alpha, which the plain name() would drop.
  ui::setScaledStyleSheet(
      note,
      QStringLiteral("font-size:12px;color:%1;").arg(ui::VekoPalette::of(this).mutedText().name(QColor::HexArgb)));
  column->addWidget(note);
  // The view can be destroyed while the sheet is open, so no member may be touched after the wait
  // until this pointer is checked.
  QPointer<AiScreen> self(this);
  auto showing = nav->showSheet(sheet);
  const std::optional<QVariant> answer = co_await showing;
  if (!self || !answer) co_return;
  if (answer->toString() == QLatin1String("details")) {
    // A bound AI account opens its own page. Otherwise the provider list opens, through the host's
    // callback when one is set, else as a page pushed here.
    if (const auto bound = boundAccount()) {
      auto opening = openAiAccount(this, _session, bound->value(QLatin1String("aiAccountId")).toString());
      co_await opening;
    } else if (_options.openProviders) {
      _options.openProviders();
    } else if (auto* n = ui::Navigator::of(this)) {
      spawn(n->push(new AiProviderScreen(_session)));
    }
  } else if (answer->toString() == QLatin1String("remove")) {
    auto removing = removeFromPrivateChats();
    co_await removing;
  }
}

QCoro::Task<void> AiScreen::removeFromPrivateChats() {
  QPointer<AiScreen> self(this);
  auto asking = confirm(this, veko::tr(this, QStringLiteral("从私聊移除")),
                        veko::tr(this, QStringLiteral("只移除私聊入口，AI 页中的会话和历史仍会保留。")));
  const bool yes = co_await asking;
  // The id is read after the question is answered, so it is the conversation shown at that moment;
  // the check also guards the dereference below.
  if (!self || !yes || !_shownId) co_return;
  Session* session = _session;
  const QString id = *_shownId;
  // The body uses its own copies of the session and id, so it can finish after the view is gone.
  // It goes back only once the session call has completed; an exception there skips that step. The
  // captures live in the closure, which stays a local here until the awaited run ends.
  auto body = [self, session, id]() -> QCoro::Task<void> {
    auto removing = session->setAiPrivateChat(id);
    co_await removing;
    if (self && self->_back) self->_back();
  };
  auto running = guarded(this, body);
  co_await running;
}

// Picks the provider first, then the model name, and opens the call page only if both checks below
// pass.
void AiScreen::voiceCall() {
  std::optional<AiProvider> provider;
  const std::optional<QJsonObject> bound = boundAccount();
  if (bound) {
    provider = _session->aiRunner().modelFor(*bound);
  } else {
    provider = _session->aiProviders()->active();
  }
  // The account's boundModel wins, then the provider's model, then the session's active one: with
  // boundModel empty and a provider model "m1", "m1" is used.
  QString model = bound ? bound->value(QLatin1String("boundModel")).toString() : QString();
  if (model.isEmpty() && provider) model = provider->model;
  if (model.isEmpty()) model = _session->activeAiModel();
  // Either the model name or the provider's realtimeWebRtc flag is enough. With no provider the
  // name alone decides, so an unsupported model gets this dialog rather than the missing key
  // notice.
  if (!AiVoice::supported(model) && (!provider || !provider->realtimeWebRtc)) {
    auto* nav = ui::Navigator::of(this);
    if (!nav) return;
    auto* card = new ui::DialogCard(veko::tr(this, kNotSupported));
    card->setObjectName(QStringLiteral("ai-voice-unsupported"));
    card->addAction(veko::tr(this, QStringLiteral("知道了")), QStringLiteral("filled"), true);
    spawn(nav->showDialog(card));
    return;
  }
  // Reached without a provider only when the model name is supported; the dereference below relies
  // on this return.
  if (!provider) {
    toast(this, QStringLiteral("请先在本机配置该模型的密钥"));
    return;
  }
  auto* nav = ui::Navigator::of(this);
  if (!nav) return;
  spawn(nav->push(new AiVoiceCall(_session, *provider, person(), _facts)));
}

}  // namespace veko
