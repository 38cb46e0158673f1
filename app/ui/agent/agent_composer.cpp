/*
 * Builds the input card of the agent screen: attachment chips, a text input that grows with its
 * text, a folder button, a toolbar of menu faces with a send button, and a note about a pending
 * model. The owner hands in a whole state through setState(), which is copied and drawn by
 * refresh(); user choices go back only through the callbacks in _actions, so a choice shows once
 * the owner sends a new state. Only the typed text lives in the input itself. Menus are built from
 * the current state when opened, and their handlers read _state again where it may have moved on.
 * Layout depends on width, font and window height, so resize, font and show events lead back to
 * placeToolbar() and fitInput().
 */
#include "app/ui/agent/agent_composer.h"
#include "app/ui/agent/agent_text_lines.h"

#include <QAbstractTextDocumentLayout>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTextBlock>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "app/core/services/file_choosers.h"
#include "app/core/services/translation.h"
#include "app/ui/agent/agent_composer_parts.h"
#include "app/ui/kit/flow_layout.h"
#include "app/ui/kit/layout_parts.h"
#include "app/ui/kit/theme.h"

namespace veko {

using ui::VekoPalette;

namespace {

constexpr int kCardRadius = 24;
constexpr int kCardPadding = 12;
// Also the lower bound of the clamp in fitInput(), so it must not exceed the smallest value
// maxInputLines() returns, which is 2.
constexpr int kMinLines = 2;

QColor surfaceOf(const VekoPalette& palette) { return palette.dark() ? QColor(0x171A1F) : QColor(Qt::white); }

// Font size relative to a 14-pixel base: 21 px gives 1.5. A font set in points reports a pixel
// size of -1 and counts as 1.0.
double textScale(const QWidget* widget) {
  const int px = widget->font().pixelSize();
  return px > 0 ? px / 14.0 : 1.0;
}

// Only full access gets its own icon; read-only and workspace-write share one, so the label has to
// tell those two apart.
AgentIcon permissionIcon(AgentPermissionMode mode) {
  return mode == AgentPermissionMode::fullAccess ? AgentIcon::shield : AgentIcon::verifiedUser;
}

}  // namespace

platform::FileTypeGroup agentAttachmentFileTypes(const QObject* context) {
  return fileChoosers::filesOf(veko::tr(context, QStringLiteral("文档与代码")), AgentAttachment::fileTypes(), context);
}

// One attachment: a document icon, the name cut at 220 px, and its remove button.
class AgentComposer::Chip : public QFrame {
 public:
  Chip(const AgentAttachment& attachment, AgentComposer* owner) : QFrame(owner), _attachment(attachment) {
    setObjectName(QStringLiteral("agent-attachment-chip"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 4, 4, 4);
    row->setSpacing(6);
    _icon = new QLabel(this);
    _icon->setFixedSize(16, 16);
    row->addWidget(_icon);
    _name = new QLabel(this);
    _name->setTextFormat(Qt::PlainText);
    // The visible text is cut in the middle, which keeps the start and the file extension
    // readable; the accessible name below and the tooltip carry the full name or path.
    _name->setText(_name->fontMetrics().elidedText(attachment.name(), Qt::ElideMiddle, kChipNameMax));
    _name->setMaximumWidth(kChipNameMax);
    _name->setAccessibleName(attachment.name());
    row->addWidget(_name);
    _remove = new QToolButton(this);
    _remove->setObjectName(QStringLiteral("agent-attachment-remove"));
    _remove->setAutoRaise(true);
    _remove->setCursor(Qt::PointingHandCursor);
    _remove->setFixedSize(28, 28);
    row->addWidget(_remove);
    setToolTip(attachment.path() + QLatin1Char('\n') + attachment.sizeLabel());
    // The handler keeps its own copy of the attachment and does not touch the chip, because the
    // callback may lead to setState() and a rebuild of the chips while this click is still being
    // delivered.
    connect(_remove, &QToolButton::clicked, owner, [owner, attachment = _attachment] {
      if (owner->_actions.onRemoveAttachment) owner->_actions.onRemoveAttachment(attachment);
    });
    restyle();
  }
  // The text holds the file name, so each chip has its own; it runs from restyle() and from the
  // composer's retranslate().
  void retranslate() {
    const QString removeText = veko::tr(this, QStringLiteral("移除附件 {0}"), {_attachment.name()});
    _remove->setToolTip(removeText);
    _remove->setAccessibleName(removeText);
  }
  // Locks only the remove button; the name and tooltip stay readable while a task runs.
  void setLocked(bool locked) { _remove->setEnabled(!locked); }
  // Icons are drawn in palette colours, so they have to be made again with the style sheet
  // whenever the palette changes.
  void restyle() {
    const VekoPalette palette = VekoPalette::of(this);
    setStyleSheet(QStringLiteral("QFrame#agent-attachment-chip{background:%1;border-radius:14px;}")
                      .arg(palette.accentContainer().name(QColor::HexArgb)));
    _icon->setPixmap(agentIcon(AgentIcon::document, 16, palette.accent()).pixmap(16, 16));
    _remove->setIcon(agentIcon(AgentIcon::close, 14, palette.mutedText()));
    retranslate();
  }
  const AgentAttachment& attachment() const { return _attachment; }
  QToolButton* removeButton() const { return _remove; }

 private:
  // A copy, so the chip does not depend on the list in _state, which setState() replaces.
  AgentAttachment _attachment;
  QLabel* _icon;
  QLabel* _name;
  QToolButton* _remove;
};

AgentComposer::AgentComposer(AgentComposerActions actions, QWidget* parent)
    : QWidget(parent), _actions(std::move(actions)) {
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  // The card has the only stretch factor and takes the width first; once it reaches kMaxWidth, the
  // two empty stretches share what is left and keep it centred.
  outer->addStretch(0);
  _card = new QFrame(this);
  _card->setObjectName(QStringLiteral("agent-composer"));
  _card->setMaximumWidth(kMaxWidth);
  outer->addWidget(_card, 1);
  outer->addStretch(0);

  _cardLayout = new QVBoxLayout(_card);
  _cardLayout->setContentsMargins(kCardPadding, kCardPadding, kCardPadding, 8);
  _cardLayout->setSpacing(6);

  _chipArea = new QScrollArea(_card);
  _chipArea->setObjectName(QStringLiteral("agent-attachments"));
  _chipArea->setWidgetResizable(true);
  _chipArea->setFrameShape(QFrame::NoFrame);
  _chipArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _chipArea->setMaximumHeight(kChipAreaMax);
  _chipHolder = new QWidget();
  // The layout belongs to _chipHolder and serves as the list of chips: chips() and buildChips()
  // read it instead of keeping a second list.
  new ui::FlowLayout(_chipHolder, {.spacing = 6});
  _chipArea->setWidget(_chipHolder);
  _chipArea->hide();
  _cardLayout->addWidget(_chipArea);

  _input = new QPlainTextEdit(_card);
  _input->setObjectName(QStringLiteral("agent-task-input"));
  _input->setFrameShape(QFrame::NoFrame);
  // Tab moves on to the next control instead of typing a tab character, so keyboard users can
  // leave the input.
  _input->setTabChangesFocus(true);
  _input->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The filter catches Ctrl+Enter before the editor does, and follows the input's focus and width.
  _input->installEventFilter(this);
  _cardLayout->addWidget(_input);

  _folder = new QPushButton(_card);
  _folder->setObjectName(QStringLiteral("agent-choose-folder"));
  _folder->setProperty("variant", "text");
  _folder->setCursor(Qt::PointingHandCursor);
  _folder->setMinimumHeight(48);
  connect(_folder, &QPushButton::clicked, this, [this] {
    if (_actions.onChooseFolder) _actions.onChooseFolder();
  });
  _cardLayout->addWidget(_folder, 0, Qt::AlignLeft);

  _toolbar = new QWidget(_card);
  _toolbarLayout = new QGridLayout(_toolbar);
  _toolbarLayout->setContentsMargins(0, 0, 0, 0);
  _toolbarLayout->setHorizontalSpacing(4);
  _toolbarLayout->setVerticalSpacing(0);
  // The faces are made with their concrete types but kept as tool buttons; refresh() casts them
  // back, so _add, _permission, _model and _effort must stay AgentMenuFace and _send must stay
  // AgentSendButton.
  auto* add = new AgentMenuFace(_toolbar);
  add->setObjectName(QStringLiteral("agent-add-menu"));
  _add = add;
  auto* permission = new AgentMenuFace(_toolbar);
  permission->setObjectName(QStringLiteral("agent-permission-menu"));
  permission->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  _permission = permission;
  auto* model = new AgentMenuFace(_toolbar);
  model->setObjectName(QStringLiteral("agent-model-menu"));
  _model = model;
  auto* effort = new AgentMenuFace(_toolbar);
  effort->setObjectName(QStringLiteral("agent-effort-menu"));
  _effort = effort;
  auto* send = new AgentSendButton(_toolbar);
  send->setObjectName(QStringLiteral("agent-send"));
  _send = send;
  _cardLayout->addWidget(_toolbar);

  _pending = new QLabel(_card);
  _pending->setObjectName(QStringLiteral("agent-pending-model"));
  _pending->setTextFormat(Qt::PlainText);
  _pending->setWordWrap(true);
  _pending->hide();
  _cardLayout->addWidget(_pending);

  connect(_add, &QToolButton::clicked, this, [this] { openMenu(Menu::add); });
  connect(_permission, &QToolButton::clicked, this, [this] { openMenu(Menu::permission); });
  connect(_model, &QToolButton::clicked, this, [this] { openMenu(Menu::model); });
  connect(_effort, &QToolButton::clicked, this, [this] { openMenu(Menu::effort); });
  connect(_send, &QToolButton::clicked, this, [this] {
    // One button has two roles: it stops while a task runs and sends otherwise. The role is read
    // at click time from _state, the same flag refresh() uses for its look.
    if (_state.busy) {
      if (_actions.onStop) _actions.onStop();
      return;
    }
    triggerSend();
  });
  // The send button follows every keystroke; the input grows with its text.
  connect(_input, &QPlainTextEdit::textChanged, this, [this] {
    refresh();
    fitInput();
  });

  // These calls need every widget above to exist. fitInput() comes after restyle() because it
  // measures with the font size the style sheet sets.
  restyle();
  retranslate();
  refresh();
  placeToolbar();
  fitInput();
}

AgentComposer::~AgentComposer() {
  if (_openMenu) _openMenu->deleteLater();
}

void AgentComposer::setState(const AgentComposerState& state) {
  // Compared before _state is overwritten, by order, path and size. When only the model or the
  // busy flag changes, the chips are kept, and with them the keyboard focus on a remove button.
  const bool chipsChanged = [&] {
    if (state.attachments.size() != _state.attachments.size()) return true;
    for (int i = 0; i < state.attachments.size(); ++i) {
      const auto& a = state.attachments.at(i);
      const auto& b = _state.attachments.at(i);
      if (a.path() != b.path() || a.size() != b.size()) return true;
    }
    return false;
  }();
  _state = state;
  // Chips are rebuilt first because new ones start unlocked; refresh() then applies the lock to
  // them.
  if (chipsChanged) buildChips();
  refresh();
}

void AgentComposer::focusInput() { _input->setFocus(Qt::OtherFocusReason); }

// Text of spaces or line breaks alone counts as empty, but one attachment is enough to send
// without text. This is the single rule for the button, the shortcut and triggerSend().
bool AgentComposer::canSend() const {
  if (_state.busy || _state.locked || _state.addingFiles) return false;
  return !_input->toPlainText().trimmed().isEmpty() || !_state.attachments.isEmpty();
}

// The second test undoes the division in textScale(), so it compares the font size in pixels: 18
// px may still use one row, while 20 px takes two rows however wide the card is.
bool AgentComposer::wideToolbar() const { return _card->width() >= kWideToolbarWidth && 14 * textScale(this) < 19; }

// A low window keeps the input short so that it does not crowd out the rest: 480 px allows 2
// lines, 600 px allows 4 and 860 px allows 6.
int AgentComposer::maxInputLines() const {
  const int height = window() ? window()->height() : 860;
  if (height < 500) return 2;
  if (height < 700) return 4;
  return 6;
}

// Callers cast each result to Chip, so nothing else may be added to this layout.
QList<QWidget*> AgentComposer::chips() const {
  QList<QWidget*> out;
  auto* flow = _chipHolder->layout();
  for (int i = 0; i < flow->count(); ++i)
    if (QWidget* w = flow->itemAt(i)->widget()) out << w;
  return out;
}

void AgentComposer::buildChips() {
  auto* flow = _chipHolder->layout();
  // takeAt() hands over the layout item, which is deleted here. The widget is deleted later, since
  // this can run inside the click of that chip's own remove button; being out of the layout, it no
  // longer shows up in chips().
  while (QLayoutItem* item = flow->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  for (const AgentAttachment& attachment : _state.attachments) {
    auto* chip = new Chip(attachment, this);
    // The chip is created under the composer and moved here. Reparenting hides a widget, hence the
    // explicit show() below.
    chip->setParent(_chipHolder);
    flow->addWidget(chip);
    chip->show();
  }
  _chipArea->setVisible(!_state.attachments.isEmpty());
  // The chip area is as high as its chips, up to its bound; beyond it scrolls.
  const int room = std::max(
      1, _chipArea->viewport()->width() > 10 ? _chipArea->viewport()->width() : _card->width() - 2 * kCardPadding);
  // The two extra pixels are slack, so that content that just fits needs no scrolling: chips 62 px
  // high ask for 64 px, as long as kChipAreaMax allows it.
  _chipArea->setFixedHeight(std::min(kChipAreaMax, flow->heightForWidth(room) + 2));
}

// Redraws everything that depends on _state or on the typed text. It calls no callbacks and leaves
// the input's text alone, so it can run on every keystroke without triggering itself.
void AgentComposer::refresh() {
  // Attachments, folder and effort are fixed while a task runs. Permission and model stay open
  // then and close only on the lock.
  const bool closed = _state.busy || _state.locked;
  for (QWidget* chip : chips()) static_cast<Chip*>(chip)->setLocked(closed);

  _folder->setVisible(!_state.folderChosen);
  _folder->setEnabled(!closed);

  auto* add = static_cast<AgentMenuFace*>(_add);
  add->setFace(AgentIcon::plus, QString());
  add->setSpinning(_state.addingFiles);
  // The menu still opens during a task, because some of its entries remain usable; addMenu()
  // disables the others one by one.
  add->setEnabled(!_state.locked && !_state.addingFiles);

  auto* permission = static_cast<AgentMenuFace*>(_permission);
  permission->setFace(permissionIcon(_state.permissionMode),
                      veko::tr(this, agentPermissionLabel(_state.permissionMode)));
  permission->setEnabled(!_state.locked);

  auto* model = static_cast<AgentMenuFace*>(_model);
  // A label from the state is shown as it is; only the placeholder for no model is translated.
  model->setFace(std::nullopt, _state.modelLabel ? *_state.modelLabel : veko::tr(this, QStringLiteral("选择模型")));
  model->setEnabled(!_state.locked);

  auto* effort = static_cast<AgentMenuFace*>(_effort);
  // Without an explicit choice the face shows the model's default effort, so it names what applies
  // rather than staying blank.
  effort->setFace(std::nullopt, agentReasoningLabel(_state.effort ? _state.effort : _state.defaultEffort));
  effort->setEnabled(!_state.busy && !_state.locked);

  // Screen readers hear what a menu is for by its name and what it holds now by its description.
  for (QToolButton* face : {_permission, _model, _effort})
    face->setAccessibleDescription(static_cast<AgentMenuFace*>(face)->faceText());

  auto* send = static_cast<AgentSendButton*>(_send);
  send->setStop(_state.busy);
  // Stopping stays possible even when the state is locked or the input is empty, so canSend() is
  // not asked here.
  if (_state.busy) {
    send->setEnabled(true);
    send->setToolTip(veko::tr(this, QStringLiteral("停止当前任务")));
  } else {
    send->setEnabled(canSend());
    send->setToolTip(veko::tr(this, QStringLiteral("发送任务（Ctrl + Enter）")));
  }
  send->setAccessibleName(send->toolTip());

  if (_state.pendingModel) {
    const QString note = veko::tr(this, QStringLiteral("本轮结束后切换至 {0}"), {*_state.pendingModel});
    // At most two lines: the label's height is bounded and the rest is cut.
    _pending->setText(note);
    _pending->setToolTip(note);
    ui::capLines(_pending, 2, 2);
  }
  _pending->setVisible(_state.pendingModel.has_value());
  // A menu left open shows the state it was opened with; what it sets is checked again on choice.
}

// Tooltips are set first because the accessible names are copied from them. The closing refresh()
// is needed since the faces, the send button and the pending note mix translated text with state.
void AgentComposer::retranslate() {
  _input->setPlaceholderText(veko::tr(this, QStringLiteral("发消息或创建任务，Ctrl + Enter 发送")));
  _input->setAccessibleName(veko::tr(this, QStringLiteral("描述任务")));
  _folder->setText(veko::tr(this, QStringLiteral("选择项目文件夹（可选）")));
  _add->setToolTip(veko::tr(this, QStringLiteral("添加附件与更多操作")));
  _add->setAccessibleName(_add->toolTip());
  _permission->setToolTip(veko::tr(this, QStringLiteral("权限范围")));
  _permission->setAccessibleName(_permission->toolTip());
  _model->setToolTip(veko::tr(this, QStringLiteral("快速切换模型")));
  _model->setAccessibleName(_model->toolTip());
  _effort->setToolTip(veko::tr(this, QStringLiteral("思考强度")));
  _effort->setAccessibleName(_effort->toolTip());
  for (QWidget* chip : chips()) static_cast<Chip*>(chip)->retranslate();
  refresh();
}

void AgentComposer::restyle() {
  const VekoPalette palette = VekoPalette::of(this);
  // While the input has the focus, the border takes the accent colour at 55% opacity; otherwise it
  // is a neutral grey chosen for the dark or light palette.
  QColor outline = palette.accent();
  outline.setAlphaF(0.55);
  const QColor neutral = palette.dark() ? QColor(0x323942) : QColor(0xD9E1E6);
  _card->setStyleSheet(
      QStringLiteral("QFrame#agent-composer{background:%1;border:1px solid %2;border-radius:%3px;}")
          .arg(surfaceOf(palette).name(QColor::HexArgb), (_focused ? outline : neutral).name(QColor::HexArgb))
          .arg(kCardRadius));
  // Scales with the composer's own font and rounds: a 14 px font gives 15 px, and 21 px gives
  // 22.5, rounded to 23. The lower bound keeps the style sheet from getting a size of zero.
  const int inputPx = std::max(1, int(std::lround(15 * textScale(this))));
  _input->setStyleSheet(
      QStringLiteral("QPlainTextEdit{background:transparent;border:none;padding:4px 6px;color:%1;font-size:%2px;}")
          .arg(palette.text().name(QColor::HexArgb))
          .arg(inputPx));
  _folder->setIcon(agentIcon(AgentIcon::folder, 18, palette.accent()));
  const int smallPx = std::max(1, int(std::lround(12 * textScale(this))));
  _pending->setStyleSheet(QStringLiteral("QLabel{color:%1;font-size:%2px;padding:0 6px;}")
                              .arg(palette.mutedText().name(QColor::HexArgb))
                              .arg(smallPx));
  for (QWidget* chip : chips()) static_cast<Chip*>(chip)->restyle();
}

void AgentComposer::placeToolbar() {
  const bool wide = wideToolbar();
  // _placedWide holds the arrangement now in the grid, so the frequent resize events cost nothing
  // unless the width crosses the limit. The value -1 matches neither arrangement and forces a new
  // placement.
  if (int(wide) == _placedWide) return;
  _placedWide = wide;
  for (QWidget* w : {static_cast<QWidget*>(_add), static_cast<QWidget*>(_permission), static_cast<QWidget*>(_model),
                     static_cast<QWidget*>(_effort), static_cast<QWidget*>(_send)})
    _toolbarLayout->removeWidget(w);
  // A grid keeps column stretches and minimum widths after its widgets are removed. Without this
  // reset the 8-pixel gap of column 4 in the wide form would stay behind in the narrow one. Six
  // columns cover both forms.
  for (int c = 0; c < 6; ++c) {
    _toolbarLayout->setColumnStretch(c, 0);
    _toolbarLayout->setColumnMinimumWidth(c, 0);
  }
  if (wide) {
    // One row: add and permission share the free width (permission gives way first), then the
    // model (at most 280), the effort (at most 140), an 8-pixel gap and the send button.
    _model->setMaximumWidth(280);
    _effort->setMaximumWidth(140);
    _toolbarLayout->addWidget(_add, 0, 0);
    _toolbarLayout->addWidget(_permission, 0, 1);
    _toolbarLayout->addWidget(_model, 0, 2);
    _toolbarLayout->addWidget(_effort, 0, 3);
    _toolbarLayout->setColumnMinimumWidth(4, 8);
    _toolbarLayout->addWidget(_send, 0, 5);
    _toolbarLayout->setColumnStretch(1, 1);
    _model->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  } else {
    // Two rows: add, permission (free width), gap, send; then the model (free width) and the effort
    // (at most 180).
    _model->setMaximumWidth(QWIDGETSIZE_MAX);
    _effort->setMaximumWidth(180);
    _toolbarLayout->addWidget(_add, 0, 0);
    // Both rows share columns 0 to 4. Permission covers 1 and 2, the gap is 3 and send is 4;
    // below, the model covers 0 and 1 and the effort covers 2 to 4. Column 1 stretches, so it
    // widens permission and model together.
    _toolbarLayout->addWidget(_permission, 0, 1, 1, 2);
    _toolbarLayout->setColumnMinimumWidth(3, 8);
    _toolbarLayout->addWidget(_send, 0, 4);
    _toolbarLayout->addWidget(_model, 1, 0, 1, 2);
    _toolbarLayout->addWidget(_effort, 1, 2, 1, 3);
    _toolbarLayout->setColumnStretch(1, 1);
    _model->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  updateGeometry();
}

void AgentComposer::fitInput() {
  // Visual lines of the text at the input's width, between 2 and the window's bound; beyond it scrolls.
  const QFontMetrics metrics(_input->font());
  // The lower bound keeps the count sensible before the input has been laid out, when its viewport
  // may be almost without width and every letter would wrap.
  const int width = std::max(40, _input->viewport()->width() - 4);
  int lines = 0;
  for (QTextBlock block = _input->document()->begin(); block.isValid(); block = block.next()) {
    // Each paragraph is wrapped in a layout of its own, which gives a line count for the width at
    // hand without touching the editor's document.
    QTextLayout layout(block.text(), _input->font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int blockLines = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(width);
      ++blockLines;
    }
    layout.endLayout();
    // An empty paragraph still takes up a line on screen, so it counts as one.
    lines += std::max(1, blockLines);
  }
  // In a window 860 px high, one typed line still shows 2 and nine lines show 6, with the rest
  // reached by scrolling.
  const int shown = std::clamp(lines, kMinLines, maxInputLines());
  // Three lines with a spacing of 20 px and a document margin of 4 px come to 60 + 8 + 10 = 78 px.
  const int height = shown * metrics.lineSpacing() + 2 * int(_input->document()->documentMargin()) + 10;
  // Setting the height resizes the input, and the event filter answers that by calling this method
  // again. The second pass finds the height already right and ends the loop here.
  if (_input->height() != height || _input->minimumHeight() != height) {
    _input->setFixedHeight(height);
    updateGeometry();
  }
}

// Shared by the button and both shortcut handlers. The result says whether sending was allowed,
// not whether a callback was set, and the input is not cleared here.
bool AgentComposer::triggerSend() {
  if (!canSend()) return false;
  if (_actions.onSend) _actions.onSend();
  return true;
}

// Returns the opened menu, or null when the state forbids it. The conditions match those by which
// refresh() enables the faces, so a call that does not come from a click obeys them too.
QMenu* AgentComposer::openMenu(Menu which) {
  QMenu* menu = nullptr;
  QWidget* anchor = nullptr;
  switch (which) {
    case Menu::add:
      if (_state.locked || _state.addingFiles) return nullptr;
      menu = addMenu();
      anchor = _add;
      break;
    case Menu::permission:
      if (_state.locked) return nullptr;
      menu = permissionMenu();
      anchor = _permission;
      break;
    case Menu::model:
      if (_state.locked) return nullptr;
      menu = modelMenu();
      anchor = _model;
      break;
    case Menu::effort:
      if (_state.busy || _state.locked) return nullptr;
      menu = effortMenu();
      anchor = _effort;
      break;
  }
  // The earlier menu is closed before its pointer is replaced, so at most one is open. Menus
  // delete themselves on closing, which is why each opening builds a new one.
  if (_openMenu) _openMenu->close();
  menu->setAttribute(Qt::WA_DeleteOnClose);
  _openMenu = menu;
  // popup() returns at once, so the state can change while the menu is open; that is why several
  // handlers check _state again when an entry is chosen.
  menu->popup(anchor->mapToGlobal(QPoint(0, anchor->height())));
  return menu;
}

QMenu* AgentComposer::addMenu() {
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("agent-add-menu-list"));
  const bool idle = !_state.busy;
  struct Entry {
    const char* value;
    AgentIcon icon;
    const char* title;
    const char* subtitle;
    bool enabled;
    // A pointer to the member rather than the callback itself: the table can then be plain data,
    // and the callback is looked up in _actions when the entry is chosen.
    std::function<void()> AgentComposerActions::*action;
  };
  // Entries that change the files or folder of the task need an idle composer; modules and model
  // management stay available during a run.
  const Entry entries[] = {
      {"files", AgentIcon::paperClip, "添加文件", "文档、代码与文本", idle, &AgentComposerActions::onAddFiles},
      {"folder", AgentIcon::folder, "选择工作文件夹", "", idle, &AgentComposerActions::onChooseFolder},
      {"default-folder", AgentIcon::house, "使用默认工作区", "", idle, &AgentComposerActions::onUseDefaultWorkspace},
      {"skills", AgentIcon::puzzle, "模块与技能", "", true, &AgentComposerActions::onModules},
      {"models", AgentIcon::tune, "管理模型", "", true, &AgentComposerActions::onManageModels},
  };
  for (const Entry& entry : entries) {
    AgentMenuRow row;
    row.value = QString::fromLatin1(entry.value);
    row.icon = entry.icon;
    row.title = veko::tr(this, QString::fromUtf8(entry.title));
    if (*entry.subtitle) row.subtitle = veko::tr(this, QString::fromUtf8(entry.subtitle));
    row.enabled = entry.enabled;
    QAction* action = addAgentMenuRow(menu, row);
    // Copied out because the table is local to this method and is gone by the time the entry is
    // chosen.
    const auto member = entry.action;
    connect(action, &QAction::triggered, this, [this, member] {
      if (const auto& callback = _actions.*member) callback();
    });
  }
  menu->addSeparator();
  AgentMenuRow approval;
  approval.value = QStringLiteral("approval");
  approval.checkBox = true;
  // The tick mirrors the state. Choosing the entry only reports a toggle, and the new value shows
  // the next time a menu is built after the owner has updated the state.
  approval.checked = _state.askEveryAction;
  approval.title = veko::tr(this, QStringLiteral("每次工具操作询问"));
  QAction* action = addAgentMenuRow(menu, approval);
  connect(action, &QAction::triggered, this, [this] {
    if (_actions.onToggleApproval) _actions.onToggleApproval();
  });
  if (_state.webSearchOff) {
    // The agent's tools that depend on a setting say so here rather than failing at each call.
    AgentMenuRow search;
    search.value = QStringLiteral("web-search-off");
    search.title = veko::tr(this, QStringLiteral("网页搜索未开启"));
    search.subtitle = veko::tr(this, QStringLiteral("设置搜索服务（veko_agent_search_endpoint）后可用"));
    search.enabled = false;
    addAgentMenuRow(menu, search);
  }
  return menu;
}

QMenu* AgentComposer::permissionMenu() {
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("agent-permission-menu-list"));
  for (AgentPermissionMode mode :
       {AgentPermissionMode::readOnly, AgentPermissionMode::workspaceWrite, AgentPermissionMode::fullAccess}) {
    AgentMenuRow row;
    row.value = agentPermissionWire(mode);
    row.icon = permissionIcon(mode);
    row.title = veko::tr(this, agentPermissionLabel(mode));
    row.subtitle = veko::tr(this, agentPermissionDescription(mode));
    row.checked = mode == _state.permissionMode;
    QAction* action = addAgentMenuRow(menu, row);
    connect(action, &QAction::triggered, this, [this, mode] {
      if (_actions.onPermission) _actions.onPermission(mode);
    });
  }
  return menu;
}

QMenu* AgentComposer::modelMenu() {
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("agent-model-menu-list"));
  for (const AiProvider& provider : _state.providers) {
    AgentMenuRow row;
    // The prefix keeps provider ids apart from the fixed value "manage" at the end of this menu,
    // even for a provider whose id is that word.
    row.value = QStringLiteral("model:") + provider.id;
    if (_actions.providerAvatar) row.leading = _actions.providerAvatar(provider);
    row.title = provider.model;
    row.titleLines = 2;
    row.subtitle = shownName(provider.label);
    row.checked = _state.selectedProviderId && *_state.selectedProviderId == provider.id;
    QAction* action = addAgentMenuRow(menu, row);
    connect(action, &QAction::triggered, this, [this, value = row.value] {
      // The list may have changed while the menu was open: the choice is looked up afresh and a
      // provider that is gone is not chosen.
      for (const AiProvider& current : _state.providers) {
        if (QStringLiteral("model:") + current.id == value) {
          if (_actions.onChooseModel) _actions.onChooseModel(current);
          return;
        }
      }
    });
  }
  menu->addSeparator();
  AgentMenuRow manage;
  manage.value = QStringLiteral("manage");
  manage.icon = AgentIcon::tune;
  manage.title = veko::tr(this, QStringLiteral("管理模型…"));
  QAction* action = addAgentMenuRow(menu, manage);
  connect(action, &QAction::triggered, this, [this] {
    if (_actions.onManageModels) _actions.onManageModels();
  });
  return menu;
}

QMenu* AgentComposer::effortMenu() {
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("agent-effort-menu-list"));
  for (const auto& [effort, label] : agentReasoningEfforts()) {
    AgentMenuRow row;
    row.value = effort;
    row.title = label;
    // Efforts the model does not offer stay in the list, disabled and with a note, so the list
    // keeps its shape when the model changes.
    row.enabled = _state.offeredEfforts.contains(effort);
    if (!row.enabled) row.note = veko::tr(this, QStringLiteral("模型不支持"));
    // A chosen effort that the current model does not offer gets no tick. The default entry is not
    // ticked then either, since _state.effort still has a value.
    row.checked = row.enabled && _state.effort == effort;
    QAction* action = addAgentMenuRow(menu, row);
    connect(action, &QAction::triggered, this, [this, value = effort] {
      // An effort the model stopped offering while the menu was open is not set.
      if (!_state.offeredEfforts.contains(value) || _state.busy || _state.locked) return;
      if (_actions.onEffort) _actions.onEffort(value);
    });
  }
  menu->addSeparator();
  AgentMenuRow fallback;
  fallback.value = QStringLiteral("default");
  fallback.title = veko::tr(this, QStringLiteral("使用模型默认"));
  if (_state.defaultEffort)
    fallback.title = veko::tr(this, QStringLiteral("使用模型默认 · {0}"), {agentReasoningLabel(_state.defaultEffort)});
  fallback.checked = !_state.effort.has_value();
  QAction* action = addAgentMenuRow(menu, fallback);
  connect(action, &QAction::triggered, this, [this] {
    if (_state.busy || _state.locked) return;
    // An empty value removes the explicit choice, as opposed to setting the effort that happens to
    // be the default now.
    if (_actions.onEffort) _actions.onEffort(std::nullopt);
  });
  return menu;
}

void AgentComposer::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Made before it joined the tab, the composer read its texts in the default language: read them again
  // in the language of the window it is shown in.
  retranslate();
  // The input's bound follows the window's height, so the window's resizes are watched too.
  if (window() != _watchedWindow) {
    // The composer can be moved to another window; the filter on the old one is taken off so that
    // its resizes no longer reach this input.
    if (_watchedWindow) _watchedWindow->removeEventFilter(this);
    _watchedWindow = window();
    // When the composer is itself the window, its own resizeEvent() does this work and no filter
    // is needed.
    if (_watchedWindow && _watchedWindow != this) _watchedWindow->installEventFilter(this);
  }
  fitInput();
}

bool AgentComposer::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _watchedWindow && event->type() == QEvent::Resize) fitInput();
  if (watched == _input) {
    if (event->type() == QEvent::KeyPress) {
      auto* key = static_cast<QKeyEvent*>(event);
      // Enter on the number pad carries the keypad modifier, which is dropped so that both Enter
      // keys match. The comparison is exact otherwise: Ctrl+Shift+Enter does not send.
      const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
      if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && mods == Qt::ControlModifier) {
        triggerSend();
        // The key is consumed even when nothing could be sent, so the editor never acts on
        // Ctrl+Enter itself.
        return true;
      }
    } else if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
      const bool focused = event->type() == QEvent::FocusIn;
      // Style sheets are costly to apply again, so the border is redrawn only when the focus state
      // really changes.
      if (focused != _focused) {
        _focused = focused;
        restyle();
      }
    } else if (event->type() == QEvent::Resize) {
      // A new width wraps the text differently, so the lines have to be counted again.
      fitInput();
    }
  }
  return QWidget::eventFilter(watched, event);
}

// Key presses in the input are handled by the event filter; this one receives those that a focused
// child leaves unhandled and passes up to its parent.
void AgentComposer::keyPressEvent(QKeyEvent* event) {
  // Control+Enter anywhere inside the composer (a menu button holding the focus included) sends.
  const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && mods == Qt::ControlModifier) {
    triggerSend();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void AgentComposer::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeToolbar();
  fitInput();
  if (!_state.attachments.isEmpty()) {
    // A narrower card wraps the chips into more rows, so their height is worked out again. A card
    // 600 px wide leaves 600 - 24 = 576 px for them.
    const int room = std::max(1, _card->width() - 2 * kCardPadding);
    _chipArea->setFixedHeight(std::min(kChipAreaMax, _chipHolder->layout()->heightForWidth(room) + 2));
  }
}

void AgentComposer::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  switch (event->type()) {
    case QEvent::PaletteChange:
    case QEvent::StyleChange:
      // restyle() sets style sheets on child widgets and not on the composer. One set on the
      // composer itself would raise StyleChange here again and loop.
      restyle();
      break;
    case QEvent::FontChange:
      restyle();
      // Clears the remembered arrangement so that the toolbar is placed anew even if the new font
      // leads to the same form. fitInput() follows restyle(), which has just set the input's font
      // size.
      _placedWide = -1;
      placeToolbar();
      fitInput();
      break;
    case QEvent::LanguageChange:
      retranslate();
      break;
    default:
      break;
  }
}

}  // namespace veko
