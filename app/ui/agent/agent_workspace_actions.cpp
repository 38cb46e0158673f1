// What the user starts from the Agent tab: the composer and its actions, sending, attaching files,
// the folder, the model and permission switches with their consents, the limits, the skills dialog,
// the module trial and the run records.
#include "app/core/agent/agent_profile.h"
#include "app/core/agent/agent_tool_executor.h"
#include "app/core/agent/agent_tools.h"
#include "app/core/ai/ai_provider_store.h"
#include "app/core/backend/api.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/agent/agent_composer.h"
#include "app/ui/agent/agent_errors.h"
#include "app/ui/agent/agent_module_editor.h"
#include "app/ui/agent/agent_modules.h"
#include "app/ui/agent/agent_run_records.h"
#include "app/ui/agent/agent_tab_icons.h"
#include "app/ui/agent/agent_text_lines.h"
#include "app/ui/agent/agent_workspace.h"
#include "app/ui/ai_avatar.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/kit.h"
#include "app/ui/layout_cost.h"

#include <QComboBox>
#include <QFileDialog>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTextDocument>
#include <QTextLayout>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <limits>

namespace veko {

namespace {

// A whole decimal number within [0, max]; nothing for anything else.
std::optional<qint64> wholeNumber(const QString& text, qint64 max) {
  // Surrounding blanks are dropped first, so " 12 " reads as 12. The empty check has to come
  // before the digit loop, which would let an empty string through.
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  for (QChar c : trimmed) {
    // Only the ASCII digits pass, so a sign, a decimal point, a group separator or a full-width
    // digit gives nothing. "-1", "+5" and "1.5" all end here, which also means the value can't be
    // negative.
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
  }
  bool ok = false;
  const qint64 value = trimmed.toLongLong(&ok);
  // toLongLong clears ok when the digits don't fit 64 bits, so an over-long number is refused
  // rather than wrapped.
  if (!ok || value > max) return std::nullopt;
  return value;
}

// Shows a two-button question and waits for the answer. It takes over content, which callers pass
// without a parent. The context is held in a QPointer because its widget can be destroyed while
// the dialog is open, and then the result is false too.
QCoro::Task<bool> ask(QPointer<QWidget> context, QString title, QWidget* content, QString no, QString yes) {
  ui::Navigator* nav = context ? ui::Navigator::of(context) : nullptr;
  if (!nav) {
    // No card has taken the content yet, so it has to be deleted here or it would leak.
    delete content;
    co_return false;
  }
  auto* card = new ui::DialogCard(title, content);
  card->addAction(no, QStringLiteral("text"), QVariant(false));
  card->addAction(yes, QStringLiteral("filled"), QVariant(true));
  const std::optional<QVariant> answer = co_await nav->showDialog(card);
  // Anything but an explicit yes is a no.
  co_return context&& answer && answer->toBool();
}

// The module screen's trial: on success the module page closes (when it is still there).
QCoro::Task<void> trialOf(QPointer<AgentWorkspace> self, std::shared_ptr<QPointer<QWidget>> page,
                          QPointer<ui::Navigator> navigator, AgentModule module) {
  // The parameters are taken by value, so they live in the coroutine's own frame and stay valid
  // after the callback that started the trial has gone.
  if (!self) co_return;
  // Page is a shared holder of a QPointer: skills() builds its callbacks before the screen exists
  // and fills the holder afterwards. Both the page and the navigator are checked when closing,
  // since the user may have left by then.
  std::function<void()> close = [page, navigator] {
    if (*page && navigator) navigator->popRoute(*page);
  };
  co_await self->tryModule(std::move(module), close);
}

// Plain text cut after a number of lines at whatever width and font the label is given.
class FirstLinesLabel : public QLabel {
 public:
  // Keeps the full text beside the shown one, so each refit starts from the whole text and a wider
  // label can bring back words cut earlier.
  FirstLinesLabel(QString text, int lines, QWidget* parent) : QLabel(parent), _full(std::move(text)), _lines(lines) {
    setTextFormat(Qt::PlainText);
    setToolTip(_full);
    // Its width comes from the list, never from the text.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // A first guess until a width is known: it counts only the line breaks in the text. With lines
    // = 5 this takes sections 0 to 4; refit() later counts wrapped lines as well.
    setText(withLineBreaksAs(_full, QLatin1Char('\n')).section(QLatin1Char('\n'), 0, lines - 1));
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    refit();
  }
  void changeEvent(QEvent* event) override {
    QLabel::changeEvent(event);
    // Another font or style changes where the lines wrap even when the width stays the same, so a
    // resize alone would not be enough.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) refit();
  }

 private:
  void refit() {
    const int room = contentsRect().width();
    // Before the first layout there may be no width to wrap in, and the text set by the
    // constructor stays.
    if (room <= 0) return;
    const QString shown = firstLines(_full, font(), room, _lines);
    // Setting a label's text can trigger another layout pass and so another resize. Skipping an
    // unchanged text lets that settle.
    if (shown != text()) setText(shown);
  }
  QString _full;
  int _lines;
};

constexpr int kSkillsWidth = 600;

// A dialog card wide enough for content of a given width beside its padding and scroll bar.
class WideDialogCard : public ui::DialogCard {
 public:
  // Two paddings of 24 and another 24 for the scroll bar are added to the content width, so 600
  // gives a card 672 wide.
  WideDialogCard(const QString& title, QWidget* content, int contentWidth)
      : ui::DialogCard(title, content), _width(contentWidth + 2 * 24 + 24) {
    setProperty("vekoDialogMaxWidth", _width);
  }
  // The width is fixed and only the height follows the content, measured at that same width.
  QSize sizeHint() const override { return {_width, heightForWidth(_width)}; }

 private:
  int _width;
};

}  // namespace

// All three fields must be valid or nothing is returned, so a caller can't apply half of the
// limits. Zero is accepted, and the limits dialog labels it as no limit.
std::optional<AgentLimits> parseAgentLimits(const QString& steps, const QString& minutes, const QString& tokens) {
  // The minute timer counts milliseconds in an int; a bigger value would wrap and fire at once.
  const auto s = wholeNumber(steps, std::numeric_limits<int>::max());
  // 2147483647 / 60000 gives 35791 minutes, which is 2147460000 ms and still fits an int; 35792
  // minutes would be 2147520000 and would not.
  const auto m = wholeNumber(minutes, std::numeric_limits<int>::max() / 60000);
  const auto t = wholeNumber(tokens, std::numeric_limits<qint64>::max());
  if (!s || !m || !t) return std::nullopt;
  // The casts to int lose nothing, because both values were already held below the int maximum.
  return AgentLimits{int(*s), int(*m), *t};
}

// Connects the composer's callbacks to this workspace and its controller. The composer gets no
// controller of its own: user actions come in through these callbacks, and what it shows goes back
// through redrawComposer().
QWidget* AgentWorkspace::buildComposer() {
  AgentComposerActions actions;
  // send() returns whether a task started, which the composer doesn't need, so the result is
  // dropped here.
  actions.onSend = [this] { launch([this]() -> QCoro::Task<void> { co_await send(); }); };
  actions.onStop = [this] {
    // The task holds a QPointer to the controller and checks it when it runs, as the controller
    // may be gone by then. The default workspace and effort actions do the same.
    QPointer<AgentController> agent(_agent);
    launch([agent]() -> QCoro::Task<void> {
      if (agent) co_await agent->cancel();
    });
  };
  actions.onAddFiles = [this] { launch([this] { return addFiles(); }); };
  actions.onChooseFolder = [this] { launch([this] { return folder(); }); };
  actions.onUseDefaultWorkspace = [this] {
    QPointer<AgentController> agent(_agent);
    launch([agent]() -> QCoro::Task<void> {
      if (agent) co_await agent->useDefaultWorkspace();
    });
  };
  actions.onModules = [this] { launch([this] { return skills(); }); };
  actions.onManageModels = [this] {
    if (_options.openAiProviders) _options.openAiProviders();
  };
  actions.onToggleApproval = [this] {
    _agent->setApprovalStyle(_agent->approvalStyle() == AgentApprovalStyle::everyAction
                                 ? AgentApprovalStyle::grantedScope
                                 : AgentApprovalStyle::everyAction);
  };
  actions.onRemoveAttachment = [this](const AgentAttachment& attachment) {
    // The composer hands back an attachment, not a position, so it is looked up by path. The loop
    // must end after the removal, because the list has changed under the index.
    for (int i = 0; i < _attachments.size(); ++i) {
      if (_attachments[i].path() == attachment.path()) {
        removeAttachment(i);
        return;
      }
    }
  };
  actions.onChooseModel = [this](const AiProvider& provider) {
    launch([this, provider] { return chooseModel(provider); });
  };
  actions.onPermission = [this](AgentPermissionMode mode) { launch([this, mode] { return permission(mode); }); };
  actions.onEffort = [this](std::optional<QString> effort) {
    QPointer<AgentController> agent(_agent);
    launch([agent, effort]() -> QCoro::Task<void> {
      if (agent) co_await agent->setReasoningEffort(effort);
    });
  };
  // The avatar callback can be called long after this method returns, so it holds the session
  // weakly and gives no avatar once the session is gone.
  QPointer<Session> session(_session);
  actions.providerAvatar = [session](const AiProvider& provider) -> QWidget* {
    if (!session) return nullptr;
    return new AiAvatar(session, provider.id, provider.vendor, 14);
  };
  _composerView = new AgentComposer(std::move(actions), _main);
  _composerView->setObjectName(QStringLiteral("agent-composer"));
  return _composerView;
}

// Builds the composer's state afresh from the session, the controller and this widget, then hands
// it over in one call. Nothing is carried over from the previous state, so a new composer property
// has to be filled in here too.
void AgentWorkspace::redrawComposer() {
  const auto selected = _agent->selected();
  AgentComposerState state;
  state.providers = _session->aiProviders() ? _session->aiProviders()->providers() : QList<AiProvider>();
  // The conversation's own configuration comes first; the controller's provider stands in only
  // when there is no conversation or it has no configuration recorded.
  state.selectedProviderId = selected ? selected->configId : std::nullopt;
  if (!state.selectedProviderId) state.selectedProviderId = _agent->providerId();
  // The order matters: a switch under way hides any model name, then the conversation's own model
  // counts, then the current provider's. With none of them the label stays unset.
  if (_agent->switching()) {
    state.modelLabel = veko::tr(this, QStringLiteral("正在切换模型…"));
  } else if (selected && selected->model) {
    state.modelLabel = selected->model;
  } else if (_agent->provider()) {
    state.modelLabel = _agent->provider()->model;
  }
  // A selected conversation decides alone here. If it has no effort set, the state shows none
  // instead of falling back to the controller's value.
  state.effort = selected ? selected->reasoningEffort : _agent->reasoningEffort();
  state.defaultEffort = _agent->defaultEffort();
  state.offeredEfforts = QSet<QString>(_agent->efforts().begin(), _agent->efforts().end());
  state.permissionMode = _agent->permissionMode();
  state.busy = _agent->busy();
  state.locked = locked();
  // The default workspace has a path as well, so a path alone doesn't mean that the user chose a
  // folder.
  state.folderChosen = _agent->workspacePath() && !_agent->usingDefaultWorkspace();
  state.addingFiles = _addingFiles;
  state.askEveryAction = _agent->approvalStyle() == AgentApprovalStyle::everyAction;
  state.webSearchOff = !AgentTools::searchEndpoint();
  state.attachments = _attachments;
  if (_agent->pendingProvider()) state.pendingModel = _agent->pendingProvider()->model;
  _composerView->setState(state);
}

void AgentWorkspace::removeAttachment(int index) {
  if (index < 0 || index >= _attachments.size()) return;
  _attachments.removeAt(index);
  redraw();
}

// Empties the composer at once, passes the prompt and attachments to the controller, and puts them
// back if no task started. The result is true only when the conversation took a new turn.
QCoro::Task<bool> AgentWorkspace::send() {
  const auto selected = _agent->selected();
  // While an earlier send, a file pick, a running task, a connection attempt or another change is
  // under way, nothing is sent and the composer keeps its text.
  if (_sending || _addingFiles || (selected && selected->busy()) || _agent->connecting() || anyChangeUnderWay())
    co_return false;
  const QString kept = input()->toPlainText();
  // Attachments alone are enough to send; a fixed prompt then takes the place of the missing text.
  // The typed text is kept untrimmed so that it can come back exactly as it was.
  if (kept.trimmed().isEmpty() && _attachments.isEmpty()) co_return false;
  QPointer<AgentWorkspace> self(this);
  QPointer<AgentController> agent(_agent);
  const QList<AgentAttachment> copied = _attachments;
  // Set before the first wait, so a second click during the send is turned away by the check
  // above.
  _sending = true;
  input()->clear();
  _attachments.clear();
  redraw();
  const QString prompt = kept.trimmed().isEmpty() ? kAttachmentsPrompt : kept;
  const AgentController::ConversationPtr before = selected;
  // The turn is copied as a number because the conversation is shared and changes in place during
  // the wait. If it was 3 and is 4 afterwards, a task started; with no conversation before, any
  // turn above 0 counts.
  const int beforeTurn = selected ? selected->turn : 0;
  co_await agent->send(prompt, copied);
  if (!self || !agent) co_return false;
  // A task started when the conversation took a new turn; the controller also drops a prompt
  // without an error code (another conversation opened meanwhile), which is not sent either.
  const AgentController::ConversationPtr target = before ? before : agent->selected();
  const bool started = !agent->errorCode() && target && target->turn > beforeTurn;
  if (!started) {
    // Nothing started: what the user wrote and attached comes back, without overwriting new typing.
    if (input()->toPlainText().isEmpty()) input()->setPlainText(kept);
    // Appended instead of assigned, so files added during the wait are kept and stand in front of
    // the returned ones.
    _attachments.append(copied);
  }
  _sending = false;
  redraw();
  focusInput();
  co_return started;
}

// Lets the user pick files, has the controller inspect each one, and adds them all together at the
// end. _addingFiles is held throughout, which also makes send() refuse, so a prompt can't leave
// without files still being checked.
QCoro::Task<void> AgentWorkspace::addFiles() {
  const auto selected = _agent->selected();
  if (_addingFiles || (selected && selected->busy())) co_return;
  QPointer<AgentWorkspace> self(this);
  QPointer<AgentController> agent(_agent);
  _addingFiles = true;
  redraw();
  // The shared pointer lives in the coroutine's frame and keeps the dialogs object alive while the
  // picker is open.
  const std::shared_ptr<platform::FileDialogs> files = dialogs();
  const QList<platform::PickedFile> chosen = co_await files->pickOpenMany(agentAttachmentFileTypes(this));
  if (!self) co_return;
  QStringList picked;
  for (const platform::PickedFile& file : chosen) picked << file.path;
  if (!picked.isEmpty()) {
    try {
      // The count is taken before duplicates are dropped, so picking an attached file again still
      // uses up room. Going over the limit refuses the whole pick, not just the surplus.
      if (picked.size() + _attachments.size() > AgentController::kMaxAttachments)
        throw AgentFailure(QStringLiteral("too_many_attachments"));
      // Collected apart from _attachments, so a failure on the third file leaves none of the first
      // two attached.
      QList<AgentAttachment> accepted;
      // Paths are compared ignoring case, as the attachment references are made from them.
      QSet<QString> seen;
      for (const AgentAttachment& a : _attachments) seen.insert(a.path().toLower());
      for (const QString& path : picked) {
        AgentAttachment attachment = co_await agent->inspectAttachment(path);
        if (!self) co_return;
        // Both the inspected path and the picked path are compared. With /a/Notes.txt already
        // attached, picking /a/notes.txt is skipped without a message.
        if (seen.contains(attachment.path().toLower()) || seen.contains(path.toLower())) continue;
        seen.insert(attachment.path().toLower());
        accepted << attachment;
      }
      _attachments.append(accepted);
      redraw();
    } catch (const AgentFailure& failure) {
      // Failures end here as a short notice, so control still reaches the reset of _addingFiles
      // below.
      if (self) toast(self, agentError(failure.code()));
    } catch (...) {
      if (self) toast(self, agentError(QStringLiteral("file_unavailable")));
    }
  }
  if (!self) co_return;
  // Success, an empty pick and a failure all pass through here. If the flag stayed set, adding
  // files and sending would both be refused from then on.
  _addingFiles = false;
  redraw();
}

QCoro::Task<void> AgentWorkspace::folder() {
  QPointer<AgentWorkspace> self(this);
  QPointer<AgentController> agent(_agent);
  const QString confirmText = veko::tr(this, QStringLiteral("选择工作文件夹"));
  const std::shared_ptr<platform::FileDialogs> files = dialogs();
  const std::optional<QString> chosen = co_await files->pickFolder(confirmText);
  // Cancelling the picker leaves the current workspace as it is.
  if (!self || !agent || !chosen) co_return;
  co_await agent->openWorkspace(*chosen);
  if (self) self->focusInput();
}

// Switches the provider, asking first when existing conversation content would go to a different
// place.
QCoro::Task<void> AgentWorkspace::chooseModel(AiProvider provider) {
  QPointer<AgentWorkspace> self(this);
  QPointer<AgentController> agent(_agent);
  const auto selected = _agent->selected();
  const bool mismatch = selected && !_agent->modelMatches(*selected);
  // Choosing the current provider again does nothing, unless the selected conversation is on
  // another model; then the same choice is what moves it over.
  if (_agent->provider() && *_agent->provider() == provider && !mismatch) co_return;
  bool anyMessages = false;
  // One conversation with messages is enough, whether or not it is the selected one.
  for (const auto& c : _agent->conversations()) anyMessages = anyMessages || !c->messages.isEmpty();
  // The whole base URL is compared, so a different path on the same host also asks for consent.
  // Having no provider yet counts as a change too.
  const bool otherHost = !_agent->provider() || _agent->provider()->baseUrl != provider.baseUrl;
  // A mismatch implies a selected conversation, so the pointer can be followed after that test. A
  // missing configuration id is read as empty and so differs from any provider with an id.
  const bool otherConfig = mismatch && selected->configId.value_or(QString()) != provider.id;
  if (anyMessages && (otherHost || otherConfig)) {
    const QUrl url(provider.baseUrl);
    // The question names the host the data goes to; the provider's label stands in when the base
    // URL yields no host.
    const QString host = url.isValid() && !url.host().isEmpty() ? url.host() : shownName(provider.label);
    auto* text = ui::DialogCard::message(
        veko::tr(this, QStringLiteral("继续任务时，这个会话的历史、已授权读取的文件和工具结果会发送至 ")) + host +
        veko::tr(this, QStringLiteral("。是否同意？")));
    // The host or label comes from the provider's settings, and plain text keeps any markup in it
    // from being rendered.
    text->setTextFormat(Qt::PlainText);
    const bool yes = co_await ask(this, veko::tr(this, QStringLiteral("更换模型服务商")), text,
                                  veko::tr(this, QStringLiteral("取消")), veko::tr(this, QStringLiteral("同意并切换")));
    if (!yes || !self || !agent) co_return;
  }
  co_await agent->switchProvider(provider, chosenFormat());
}

QCoro::Task<void> AgentWorkspace::permission(AgentPermissionMode mode) {
  QPointer<AgentWorkspace> self(this);
  QPointer<AgentController> agent(_agent);
  // Choosing the mode that already holds must not reach the controller: according to the consent
  // text, a change of mode stops the running task.
  if (mode == _agent->permissionMode()) co_return;
  // Only full access asks for consent; the other modes are set straight away.
  if (mode == AgentPermissionMode::fullAccess) {
    auto* text = new QWidget();
    text->setMaximumWidth(460);
    auto* column = new QVBoxLayout(text);
    column->setContentsMargins(0, 0, 0, 0);
    const QStringList paragraphs = {
        QStringLiteral("Agent 将以你当前 Linux "
                       "账号的权限运行真实本机终端、连接网络，并可读取或修改工作文件夹外的文件。命令产生的改动会立即生"
                       "效，终端修改没有自动备份。"),
        QStringLiteral("你授权读取的内容和命令结果可能发给当前模型服务商。请确认你信任该模型及任务。此授权只在本次应用"
                       "运行中有效；随时可切回仅可查看或工作区内修改。"),
        QStringLiteral("切换权限会停止正在运行的任务；已完成的文件改动会保留。")};
    for (const QString& paragraph : paragraphs) {
      auto* label = ui::DialogCard::message(veko::tr(this, paragraph));
      label->setTextFormat(Qt::PlainText);
      column->addWidget(label);
    }
    const bool yes =
        co_await ask(this, veko::tr(this, QStringLiteral("开启完全权限")), text, veko::tr(this, QStringLiteral("取消")),
                     veko::tr(this, QStringLiteral("我同意，开启完全权限")));
    if (!yes || !self || !agent) {
      if (self) self->redraw();  // the menu shows the mode that holds
      co_return;
    }
  }
  co_await agent->setPermissionMode(mode);
}

// Edits the three task limits, starting from the controller's current values. They are written
// back only by the save handler, so cancelling changes nothing.
QCoro::Task<void> AgentWorkspace::budget() {
  QPointer<AgentWorkspace> self(this);
  QPointer<AgentController> agent(_agent);
  ui::Navigator* nav = ui::Navigator::of(this);
  if (!nav) co_return;
  auto* body = new QWidget();
  body->setMaximumWidth(400);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  QList<QLineEdit*> fields;
  const QStringList labels = {QStringLiteral("工具步骤上限（0 为不限制）"),
                              QStringLiteral("任务分钟上限（0 为不限制）"),
                              QStringLiteral("已报告 token 上限（0 为不限制）")};
  const QStringList values = {QString::number(_agent->stepLimit), QString::number(_agent->minuteLimit),
                              QString::number(_agent->tokenLimit)};
  // The index ties labels, values and fields together. The save handler reads them by position as
  // steps, minutes and tokens, so a new order here must be followed there.
  for (int i = 0; i < 3; ++i) {
    auto* label = new QLabel(veko::tr(this, labels[i]), body);
    label->setTextFormat(Qt::PlainText);
    column->addWidget(label);
    auto* field = new QLineEdit(values[i], body);
    field->setObjectName(QStringLiteral("agent-limit-%1").arg(i));
    // This is only a hint to input methods and doesn't stop other characters; parseAgentLimits()
    // does the real checking on save.
    field->setInputMethodHints(Qt::ImhDigitsOnly);
    field->setAccessibleName(label->text());
    label->setBuddy(field);
    column->addWidget(field);
    fields << field;
  }
  auto* note = ui::DialogCard::message(
      veko::tr(this, QStringLiteral("token "
                                    "以供应商返回的实际用量为准；达到上限后停止后续步骤，正在生成的回复仍可能产生额外用"
                                    "量。未返回的用量与费用显示为未知，不作估算。")));
  note->setTextFormat(Qt::PlainText);
  column->addWidget(note);
  auto* card = new ui::DialogCard(veko::tr(this, QStringLiteral("任务限制")), body);
  card->setObjectName(QStringLiteral("agent-limits-dialog"));
  card->addAction(veko::tr(this, QStringLiteral("取消")), QStringLiteral("text"), std::nullopt);
  // Save closes only with valid numbers; otherwise the dialog stays as it is.
  QPushButton* save = card->addAction(veko::tr(this, QStringLiteral("保存")), QStringLiteral("filled"), std::nullopt);
  save->setObjectName(QStringLiteral("agent-limits-save"));
  // Drops the button's existing connections, so that a click runs only the handler below and
  // doesn't close the dialog by itself.
  save->disconnect();
  QPointer<ui::Navigator> navigator(nav);
  // The card is the context object, so the connection ends with it, and the raw field pointers are
  // not used after the card is gone.
  connect(save, &QPushButton::clicked, card, [fields, agent, navigator] {
    const auto limits = parseAgentLimits(fields[0]->text(), fields[1]->text(), fields[2]->text());
    // Nothing is written until all three numbers have parsed, so the controller never holds a mix
    // of old and new limits from one save.
    if (!limits || !agent) return;
    agent->stepLimit = limits->steps;
    agent->minuteLimit = limits->minutes;
    agent->tokenLimit = limits->tokens;
    if (navigator) navigator->pop(QVariant(true));
  });
  co_await nav->showDialog(card);
}

QCoro::Task<void> AgentWorkspace::skills() {
  ui::Navigator* nav = ui::Navigator::of(this);
  if (!nav) co_return;
  QPointer<AgentWorkspace> self(this);
  const auto selected = _agent->selected();
  const std::optional<QString> sessionId = selected ? std::optional<QString>(selected->sessionId) : std::nullopt;
  const std::optional<QString> model =
      _agent->provider() ? std::optional<QString>(_agent->provider()->model) : std::nullopt;
  // The callbacks below need the page, but the page is built from those callbacks. This holder is
  // copied into them while empty and filled once the screen exists.
  auto page = std::make_shared<QPointer<QWidget>>();
  QPointer<ui::Navigator> navigator(nav);
  AgentModulePageActions actions;
  actions.openSkills = [self] {
    if (!self) return;
    self->launch([self]() -> QCoro::Task<void> {
      if (self) co_await self->localSkills();
    });
  };
  actions.tryModule = [self, page, navigator](AgentModule module) -> QCoro::Task<void> {
    // Returns the task of trialOf() instead of waiting here, so the running coroutine uses its own
    // parameters and not this lambda's captures.
    return trialOf(self, page, navigator, std::move(module));
  };
  actions.openReport = _options.openReport;
  actions.openEditor = [](QWidget* context, std::optional<AgentModule> source, std::optional<QString> moduleId,
                          int version) { return editAgentModule(context, source, moduleId, version); };
  auto* screen = new AgentModuleScreen(_session, _modules, sessionId, model, std::move(actions));
  *page = screen;
  co_await nav->push(screen);
}

// Lists the skills found for the agent and lets the user import another folder without leaving the
// dialog. The catalog is read before any widget is built, so nothing has to be cleaned up if the
// workspace goes away meanwhile.
QCoro::Task<void> AgentWorkspace::localSkills() {
  QPointer<AgentWorkspace> self(this);
  QPointer<AgentController> agent(_agent);
  QJsonObject catalog = co_await agent->skillCatalog();
  if (!self || !agent) co_return;
  ui::Navigator* nav = ui::Navigator::of(this);
  if (!nav) co_return;
  auto* body = new QWidget();
  body->setObjectName(QStringLiteral("agent-skills"));
  auto* bodyColumn = new QVBoxLayout(body);
  bodyColumn->setContentsMargins(0, 0, 0, 0);
  // The skills scroll in a fixed area; the dialog around it keeps its size however many there are.
  auto* area = new QScrollArea(body);
  area->setObjectName(QStringLiteral("agent-skills-list"));
  area->setFixedSize(kSkillsWidth, 420);
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  bodyColumn->addWidget(area);
  auto* inner = new QWidget();
  auto* column = new QVBoxLayout(inner);
  column->setContentsMargins(0, 0, 8, 0);
  area->setWidget(inner);
  // Held weakly because an import can finish after the dialog has closed and taken this layout
  // with it.
  QPointer<QVBoxLayout> list = new QVBoxLayout();
  const QColor accent = ui::VekoPalette::of(this).accent();
  // Used for the first display and again after an import, so it empties the layout before adding
  // the entries.
  auto fill = [this, accent](QVBoxLayout* into, const QJsonObject& catalog) {
    // takeAt() hands over the layout item but not its widget, so both are removed separately.
    // Deleting only the item would leave the old entry on screen.
    while (QLayoutItem* item = into->takeAt(0)) {
      if (item->widget()) item->widget()->deleteLater();
      delete item;
    }
    const QJsonArray skills = catalog.value(QStringLiteral("skills")).toArray();
    for (const QJsonValue& v : skills) {
      const QJsonObject s = v.toObject();
      // A puzzle icon, the name, and below it the description and where the skill comes from.
      auto* entry = new QWidget();
      entry->setObjectName(QStringLiteral("agent-skill"));
      auto* row = new QHBoxLayout(entry);
      row->setContentsMargins(0, 4, 0, 4);
      row->setSpacing(12);
      auto* icon = new QLabel(entry);
      icon->setPixmap(agentTabIcon(AgentTabIcon::puzzle, 20, accent).pixmap(20, 20));
      icon->setAlignment(Qt::AlignTop);
      row->addWidget(icon, 0, Qt::AlignTop);
      auto* texts = new QVBoxLayout();
      texts->setSpacing(2);
      auto* name = new QLabel(shownName(s.value(QStringLiteral("name")).toString()), entry);
      name->setObjectName(QStringLiteral("agent-skill-name"));
      name->setTextFormat(Qt::PlainText);
      QFont bold = name->font();
      bold.setBold(true);
      name->setFont(bold);
      texts->addWidget(name);
      // The source follows the description on a line of its own. A long description can use up all
      // five shown lines, and then the source is found only in the tool tip, if it fits there.
      const QString full = s.value(QStringLiteral("description")).toString() + QLatin1Char('\n') +
                           s.value(QStringLiteral("source")).toString();
      // A skill's file says what it is: its first lines show, and its tool tip holds a block of it at most.
      auto* about = new FirstLinesLabel(excerptText(full, kBlockLetters, kBlockLines), 5, entry);
      about->setObjectName(QStringLiteral("agent-skill-about"));
      about->setProperty("role", "muted");
      texts->addWidget(about);
      row->addLayout(texts, 1);
      entry->setAccessibleName(name->text());
      into->addWidget(entry);
    }
    if (skills.isEmpty()) {
      auto* none = new QLabel(veko::tr(this, QStringLiteral("尚未发现技能。")));
      into->addWidget(none);
    }
    for (const QJsonValue& w : catalog.value(QStringLiteral("warnings")).toArray()) {
      // Warnings are cut like the skill descriptions and shown as plain text, so a long one can't
      // fill the list.
      auto* warning = new QLabel(excerptText(w.toString(), kBlockLetters, kBlockLines));
      warning->setTextFormat(Qt::PlainText);
      warning->setWordWrap(true);
      into->addWidget(warning);
    }
  };
  auto* intro = ui::DialogCard::message(
      veko::tr(this, QStringLiteral("自动发现所选工作区的 skills、.agents/skills、.claude/skills 和 "
                                    ".codex/skills。也可导入本地技能文件夹。")) +
      QStringLiteral("\n\n") +
      veko::tr(this,
               QStringLiteral(
                   "兼容 SKILL.md 与按需读取的参考资料、脚本。技能无法扩大权限；外部工具、插件和 MCP 需要另外配置。")));
  intro->setTextFormat(Qt::PlainText);
  column->addWidget(intro);
  column->addLayout(list);
  // The stretch takes up the spare height, so a short list stays at the top of the fixed area.
  column->addStretch();
  fill(list, catalog);
  auto* card = new WideDialogCard(veko::tr(this, QStringLiteral("Agent 技能")), body, kSkillsWidth);
  // Its default connections are removed, as with the save button in budget(), so the dialog stays
  // open and can show the imported skills. It is enabled only if no conversation was busy when the
  // dialog was built.
  QPushButton* import =
      card->addAction(veko::tr(this, QStringLiteral("导入文件夹")), QStringLiteral("text"), std::nullopt);
  import->setObjectName(QStringLiteral("agent-skills-import"));
  import->disconnect();
  import->setEnabled(!_agent->anyBusy());
  import->setIcon(agentTabIcon(AgentTabIcon::folder, 18, ui::VekoPalette::of(this).accent()));
  connect(import, &QPushButton::clicked, this, [this, list, fill] {
    launch([this, list, fill]() -> QCoro::Task<void> {
      QPointer<AgentWorkspace> self(this);
      QPointer<AgentController> agent(_agent);
      const QString confirmText = veko::tr(this, QStringLiteral("导入技能文件夹"));
      const std::shared_ptr<platform::FileDialogs> files = dialogs();
      const std::optional<QString> chosen = co_await files->pickFolder(confirmText);
      if (!self || !agent || !chosen) co_return;
      co_await agent->importSkills(*chosen);
      if (!self || !agent) co_return;
      // The whole catalog is read again instead of adding one entry, so the warnings are renewed
      // along with the skills.
      const QJsonObject again = co_await agent->skillCatalog();
      // With the dialog closed there is no list left to fill, though the import itself has been
      // carried out.
      if (self && list) fill(list, again);
    });
  });
  card->addAction(veko::tr(this, QStringLiteral("完成")), QStringLiteral("filled"), QVariant(true));
  co_await nav->showDialog(card);
}

QCoro::Task<void> AgentWorkspace::runRecords() {
  QPointer<AgentWorkspace> self(this);
  QPointer<AgentController> agent(_agent);
  // Shared between this method and the read passed to guard(). It stays empty when the read
  // doesn't finish, which is how a failure is told apart from an empty record.
  auto records = std::make_shared<std::optional<QJsonObject>>();
  std::function<QCoro::Task<void>()> read = [agent, records]() -> QCoro::Task<void> {
    if (!agent) co_return;
    QJsonObject result = co_await agent->diagnostics();
    *records = result;
  };
  co_await agent->guard(read);
  // Whether the read succeeded, not whether a code is held: the banner may still show an earlier failure.
  if (!self || !agent || !*records) co_return;
  co_await AgentRunRecords::show(this, **records, dialogs());
}

// Opens an earlier conversation, offering to reopen its own workspace first when that is not the
// current one.
QCoro::Task<void> AgentWorkspace::openHistory(AgentController::ConversationPtr conversation) {
  QPointer<AgentWorkspace> self(this);
  QPointer<AgentController> agent(_agent);
  bool reopen = false;
  // The offer needs a recorded path, no running task, and a path that still gives the workspace id
  // stored with the conversation. If one of these fails, the conversation is selected without
  // reopening anything.
  const bool offer = !_agent->workspaceMatches(*conversation) && conversation->workspacePath && !_agent->anyBusy() &&
                     AgentToolExecutor::workspaceId(*conversation->workspacePath) == conversation->workspaceId;
  if (offer) {
    auto* path = ui::DialogCard::message(*conversation->workspacePath);
    path->setTextFormat(Qt::PlainText);
    path->setTextInteractionFlags(Qt::TextSelectableByMouse);
    reopen = co_await ask(this, veko::tr(this, QStringLiteral("打开原工作区")), path,
                          veko::tr(this, QStringLiteral("取消")), veko::tr(this, QStringLiteral("打开工作区")));
    // Declining leaves the current selection untouched; the conversation isn't opened in the wrong
    // workspace instead.
    if (!reopen || !self || !agent) co_return;
  }
  co_await agent->select(conversation, false, reopen);
}

// Starts a new conversation with just this module chosen and puts a starter text in the composer.
// Nothing is sent; the user completes the task and sends it. Refusals and failures are thrown to
// the caller.
QCoro::Task<void> AgentWorkspace::tryModule(AgentModule module, std::function<void()> closeModulePage) {
  QPointer<AgentWorkspace> self(this);
  QPointer<AgentController> agent(_agent);
  QPointer<AgentModules> modules(_modules);
  if (!_agent->connected() || _agent->anyBusy()) {
    const QString refusal = QStringLiteral("请连接模型并等待当前任务结束后试用");
    throw ApiException(refusal, 0);
  }
  const std::optional<QString> title = QString(QStringLiteral("试用 ") + module.name());
  co_await agent->newConversation(title);
  if (!agent || !modules) co_return;
  // The controller reports a failed start through its error code, which is turned into an
  // exception here so that the module isn't chosen for the wrong conversation.
  if (agent->errorCode()) throw ApiException(agentError(*agent->errorCode()), 0);
  // Read only after the new conversation has been made, so the session id is meant to be the new
  // one's and not that of the conversation open before.
  const auto selected = agent->selected();
  const std::optional<QString> sessionId = selected ? std::optional<QString>(selected->sessionId) : std::nullopt;
  const QList<AgentModule> only{module};
  co_await modules->choose(sessionId, only);
  if (!self) co_return;
  const QString starter = QStringLiteral("请按所选模块处理以下任务：\n");
  input()->setPlainText(starter);
  // The page closes last, after the module has been chosen, so a trial that fails earlier leaves
  // it open.
  if (closeModulePage) closeModulePage();
  focusInput();
}

}  // namespace veko
