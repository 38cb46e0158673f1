// The setup view of the Agent tab: the model, the wire format, the data-use notice and the connect.
#include "app/core/ai/ai_provider_store.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/agent/agent_tab_icons.h"
#include "app/ui/agent/agent_workspace.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/kit.h"
#include "app/ui/kit/layout_parts.h"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace veko {

namespace {

using ui::plainLabel;

// The connect button's spinner stands where the button draws its icon (after the text): the
// button keeps a blank icon of the same size so its text leaves the room.
void placeIconSpinner(QPushButton* button, QWidget* spinner) {
  // The icon and text are centred as one block with a 4 px gap, so the block's left edge is half
  // the spare width. With a 120 px button, a 16 px icon and 60 px of text, the block is 80 and
  // left is 20. The icon then starts at 84 in a right-to-left button (20 + 80 - 16) and at 20
  // otherwise.
  const int icon = button->iconSize().width();
  const int label = icon + 4 + button->fontMetrics().horizontalAdvance(button->text());
  const int left = (button->width() - label) / 2;
  const int x = button->layoutDirection() == Qt::RightToLeft ? left + label - icon : left;
  spinner->setGeometry(x, (button->height() - spinner->height()) / 2, spinner->width(), spinner->height());
}

// Repeats the placement whenever the button changes size, since the ring's position is computed by
// hand and no layout manages it. The button is its parent, so the filter is deleted along with the
// button it watches.
class IconSpinner : public QObject {
 public:
  IconSpinner(QPushButton* button, QWidget* spinner) : QObject(button), _button(button), _spinner(spinner) {
    button->installEventFilter(this);
  }

 protected:
  // Only reacts to the resize and passes the result of the base class on, so the button still
  // handles the event itself.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == _button && event->type() == QEvent::Resize) placeIconSpinner(_button, _spinner);
    return QObject::eventFilter(watched, event);
  }

 private:
  QPushButton* _button;
  QWidget* _spinner;
};

}  // namespace

// Creates the widgets once, mostly without text; redrawSetup() fills in texts, icons and enabled
// states. It finds many of them by object name and uses the result without a null check, so a name
// changed here must change there too.
void AgentWorkspace::buildSetup() {
  auto* scroll = new QScrollArea(_content);
  scroll->setObjectName(QStringLiteral("agent-setup"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setAttribute(Qt::WA_TranslucentBackground);
  scroll->viewport()->setAutoFillBackground(false);
  auto* outer = new QWidget();
  outer->setAttribute(Qt::WA_TranslucentBackground);
  auto* centre = new QHBoxLayout(outer);
  centre->setContentsMargins(24, 32, 24, 32);
  auto* body = new QWidget(outer);
  body->setMaximumWidth(600);
  centre->addStretch();
  // The large stretch factor gives the body the width first, up to its 600 px maximum; only what
  // is left goes to the stretches on both sides. With margins of 24 px each, the body reaches its
  // maximum in a 648 px wide view and shrinks below that.
  centre->addWidget(body, 100);
  centre->addStretch();
  auto* column = new QVBoxLayout(body);
  column->setSpacing(12);
  column->addStretch();
  auto* icon = new QLabel(body);
  icon->setObjectName(QStringLiteral("agent-setup-icon"));
  column->addWidget(icon);
  auto* title = plainLabel(QString(), body, "headline-small");
  title->setObjectName(QStringLiteral("agent-setup-title"));
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  column->addWidget(title);
  column->addWidget(plainLabel(QString(), body, "body"));
  column->addWidget(plainLabel(QString(), body, "muted"));
  // Names the two labels just added by counting back from the end of the column, so nothing may be
  // added between them and these two lines.
  column->itemAt(column->count() - 2)->widget()->setObjectName(QStringLiteral("agent-setup-line1"));
  column->itemAt(column->count() - 1)->widget()->setObjectName(QStringLiteral("agent-setup-line2"));

  auto* providerLabel = plainLabel(QString(), body, "label");
  providerLabel->setObjectName(QStringLiteral("agent-setup-provider-label"));
  column->addWidget(providerLabel);
  _providerBox = new QComboBox(body);
  _providerBox->setObjectName(QStringLiteral("agent-setup-provider"));
  // Sizes the box by a minimum content length instead of its longest entry, so a long provider or
  // model name can't force the column wider.
  _providerBox->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  providerLabel->setBuddy(_providerBox);
  // The activated signal comes only from a choice by the user. The setCurrentIndex() call in
  // redrawSetup() doesn't raise it, so redrawing from here can't loop.
  connect(_providerBox, &QComboBox::activated, this, [this](int index) {
    const QString id = _providerBox->itemData(index).toString();
    _setupProviderId = id.isEmpty() ? std::nullopt : std::optional<QString>(id);
    redraw();
  });
  column->addWidget(_providerBox);

  auto* formatLabel = plainLabel(QString(), body, "label");
  formatLabel->setObjectName(QStringLiteral("agent-setup-format-label"));
  column->addWidget(formatLabel);
  _formatBox = new QComboBox(body);
  _formatBox->setObjectName(QStringLiteral("agent-setup-format"));
  // The keys are stored as item data and the visible texts stay empty until redrawSetup() sets
  // them by position. The order here must match its list of format names.
  for (const char* key : {"auto", "deepseek", "openai"}) _formatBox->addItem(QString(), QString::fromLatin1(key));
  formatLabel->setBuddy(_formatBox);
  connect(_formatBox, &QComboBox::activated, this, [this](int index) {
    const QString format = _formatBox->itemData(index).toString();
    _setupFormat = format.isEmpty() ? QStringLiteral("auto") : format;
    redraw();
  });
  column->addWidget(_formatBox);

  auto* notice = plainLabel(QString(), body, "muted");
  notice->setObjectName(QStringLiteral("agent-setup-notice"));
  column->addWidget(notice);

  auto* buttons = new QHBoxLayout();
  _connectButton = new QPushButton(body);
  _connectButton->setObjectName(QStringLiteral("agent-setup-connect"));
  _connectButton->setProperty("variant", "filled");
  _connectButton->setLayoutDirection(Qt::RightToLeft);  // the arrow after the text
  connect(_connectButton, &QPushButton::clicked, this, [this] { launch([this] { return connectChosen(); }); });
  buttons->addWidget(_connectButton);
  auto* manage = new QPushButton(body);
  manage->setObjectName(QStringLiteral("agent-setup-manage"));
  manage->setProperty("variant", "text");
  connect(manage, &QPushButton::clicked, this, [this] {
    // The callback is optional; without one, the click does nothing.
    if (_options.openAiProviders) _options.openAiProviders();
  });
  buttons->addWidget(manage);
  buttons->addStretch();
  column->addLayout(buttons);
  // Matches the 16 px ring created next, so that the ring covers exactly the space kept for the
  // icon.
  _connectButton->setIconSize(QSize(16, 16));
  auto* spinner = new ui::ProgressRing(16, _connectButton);
  spinner->setObjectName(QStringLiteral("agent-setup-spinner"));
  spinner->setAttribute(Qt::WA_TransparentForMouseEvents);
  spinner->hide();
  new IconSpinner(_connectButton, spinner);
  column->addStretch();
  scroll->setWidget(outer);
  _setup = scroll;
  _content->addWidget(_setup);
}

// Applies the current language, palette and connection state on each call, and needs buildSetup()
// to have run first.
void AgentWorkspace::redrawSetup() {
  const ui::VekoPalette palette = ui::VekoPalette::of(this);
  auto text = [this](const char* source) { return veko::tr(this, QString::fromUtf8(source)); };
  _setup->findChild<QLabel*>(QStringLiteral("agent-setup-icon"))
      ->setPixmap(agentTabIcon(AgentTabIcon::sparkle, 36, palette.accent()).pixmap(36, 36));
  _setup->findChild<QLabel*>(QStringLiteral("agent-setup-title"))->setText(text("把想法，做成结果。"));
  _setup->findChild<QLabel*>(QStringLiteral("agent-setup-line1"))
      ->setText(text("编写与检查代码，整理文件，生成文档，查找有出处的资料。"));
  _setup->findChild<QLabel*>(QStringLiteral("agent-setup-line2"))
      ->setText(text("选择模型并连接即可开始，项目文件夹可稍后选择。"));
  _setup->findChild<QLabel*>(QStringLiteral("agent-setup-provider-label"))->setText(text("用于 Agent 的模型"));
  _setup->findChild<QLabel*>(QStringLiteral("agent-setup-format-label"))->setText(text("模型接口格式"));
  _setup->findChild<QLabel*>(QStringLiteral("agent-setup-notice"))
      ->setText(text("你提交的任务、授权读取的工作文件及工具结果，将直接发送给所选 AI 服务商。不会自动读取 VEKO "
                     "私聊、群聊或私密附件。密钥保留在本机安全存储。"));

  // The providers in store order; the shown one is the chosen id when it is still listed.
  const QList<AiProvider> providers =
      _session->aiProviders() ? _session->aiProviders()->providers() : QList<AiProvider>();
  // Refills the box only when the list differs from the one last shown or the row count is out of
  // step, so ordinary redraws leave the rows alone.
  if (providers != _shownProviders || _providerBox->count() != providers.size()) {
    _shownProviders = providers;
    _providerBox->clear();
    for (const AiProvider& p : providers)
      _providerBox->addItem(isolatedName(p.label) + QStringLiteral(" · ") + isolatedName(p.model), p.id);
  }
  // Stays -1 when nothing is chosen or the chosen id is no longer listed, which clears the
  // selection and disables the connect button below. With ids a, b, c and b chosen it becomes 1;
  // once b is removed it is -1.
  int shown = -1;
  for (int i = 0; i < providers.size(); ++i) {
    if (_setupProviderId && providers[i].id == *_setupProviderId) shown = i;
  }
  _providerBox->setCurrentIndex(shown);
  _providerBox->setAccessibleName(text("用于 Agent 的模型"));
  const bool connecting = _agent->connecting();
  _providerBox->setEnabled(!connecting);

  const QStringList formats = {text("自动识别（DeepSeek 官方 / OpenAI 兼容）"), QStringLiteral("DeepSeek Messages"),
                               QStringLiteral("OpenAI Chat Completions")};
  for (int i = 0; i < formats.size(); ++i) _formatBox->setItemText(i, formats[i]);
  // findData() returns -1 for an unknown key, and max() turns that into row 0, the automatic
  // format. Only the display falls back; _setupFormat keeps its value.
  _formatBox->setCurrentIndex(std::max(0, _formatBox->findData(_setupFormat)));
  _formatBox->setAccessibleName(text("模型接口格式"));
  _formatBox->setEnabled(!connecting);

  auto* spinner = _setup->findChild<ui::ProgressRing*>(QStringLiteral("agent-setup-spinner"));
  if (connecting) {
    _connectButton->setText(text("连接本地运行时…"));
    QPixmap blank(_connectButton->iconSize());
    blank.fill(Qt::transparent);
    _connectButton->setIcon(QIcon(blank));
    // Must follow setText(), because the position is measured from the button's current text. If
    // the new text later changes the button's width, the resize filter places the ring again.
    placeIconSpinner(_connectButton, spinner);
    spinner->show();
  } else {
    _connectButton->setText(text("同意并连接"));
    _connectButton->setIcon(
        agentTabIcon(AgentTabIcon::arrowForward, 16, palette.dark() ? QColor(0x10, 0x10, 0x10) : QColor(Qt::white)));
    spinner->hide();
  }
  _connectButton->setEnabled(shown >= 0 && !connecting);
  auto* manage = _setup->findChild<QPushButton*>(QStringLiteral("agent-setup-manage"));
  manage->setText(text("管理模型"));
  manage->setIcon(agentTabIcon(AgentTabIcon::tune, 18, palette.accent()));
}

// Looks the id up in the store again instead of relying on the rows shown, so a provider removed
// since the last redraw ends the call without connecting. The match is copied, so it no longer
// depends on the store's list.
QCoro::Task<void> AgentWorkspace::connectChosen() {
  std::optional<AiProvider> chosen;
  if (_session->aiProviders()) {
    for (const AiProvider& p : _session->aiProviders()->providers()) {
      if (_setupProviderId && p.id == *_setupProviderId) chosen = p;
    }
  }
  // Checks for a running connect here as well, since the button's disabled state is only as recent
  // as the last redraw.
  if (!chosen || _agent->connecting()) co_return;
  QPointer<AgentController> agent(_agent);
  const std::optional<QString> format = chosenFormat();
  // The provider copy and the format are locals of the coroutine, so they outlive the wait. No
  // member is used after it.
  co_await agent->connect(*chosen, format);
}

}  // namespace veko
