#include "app/ui/shell/update_invitation.h"

#include <QTimer>

#include "app/core/base/spawn.h"
#include "app/core/services/translation.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/dialog.h"
#include "app/ui/kit/navigator.h"

namespace veko {

namespace {

bool offerShowable(const UpdateFacts& f) {
  return f.rootShown && f.foreground && !f.demo && !f.userId.isEmpty() && f.available;
}

QCoro::Task<void> invite(QPointer<ui::Navigator> navigator, std::function<UpdateFacts()> facts,
                         std::function<QWidget*()> updateScreen, QString userId, QString versionName) {
  const QString title = veko::tr(navigator.data(), QStringLiteral("VEKO 有新版本"));
  const QString text = veko::tr(navigator.data(),
                                QStringLiteral("版本 {0} 已就绪。请在更新页面查看说明并确认覆盖安装，现有数据会保留。"),
                                {boundedText(versionName, kNameLetters)});
  auto* card = new ui::DialogCard(title, ui::DialogCard::message(text));
  card->setObjectName(QStringLiteral("UpdateInvitation"));
  card->addAction(veko::tr(navigator.data(), QStringLiteral("稍后")), QStringLiteral("text"), false);
  card->addAction(veko::tr(navigator.data(), QStringLiteral("查看更新")), QStringLiteral("filled"), true);
  auto showing = navigator->showDialog(card);
  const std::optional<QVariant> answer = co_await showing;
  if (!answer || !answer->toBool() || !navigator) co_return;
  const UpdateFacts now = facts();
  if (!navigator->isVisible() || now.userId != userId || !updateScreen) co_return;
  spawn(navigator->push(updateScreen()));
}

}  // namespace

UpdateInvitation::UpdateInvitation(std::function<UpdateFacts()> facts, std::function<QWidget*()> updateScreen)
    : _facts(std::move(facts)), _updateScreen(std::move(updateScreen)) {}

void UpdateInvitation::run(ui::Navigator* navigator) {
  if (!navigator) return;
  UpdateFacts f = _facts();
  f.rootShown = navigator->isVisible();
  if (!offerShowable(f)) return;
  const QString key = f.userId + u':' + f.versionCode + u':' + f.sha256;
  if (_state->announced == key) return;
  _state->announced = key;
  QPointer<ui::Navigator> guard(navigator);
  std::weak_ptr<State> state = _state;
  auto facts = _facts;
  auto updateScreen = _updateScreen;
  const QString userId = f.userId;
  const QString versionName = f.versionName;
  // After the next frame, and only if the offer still stands for the same account.
  QTimer::singleShot(0, navigator, [guard, state, facts, updateScreen, userId, versionName] {
    auto held = state.lock();
    if (!held) return;
    const UpdateFacts now = facts();
    if (!guard || now.userId != userId || !now.foreground || !now.available) {
      held->announced.reset();
      return;
    }
    spawn(invite(guard, facts, updateScreen, userId, versionName));
  });
}

}  // namespace veko
