/*
 * Builds the pieces of a conversation that offer actions or report on files: a grid of action
 * buttons, a modal overlay that shows this grid over the window, a card for one file and a
 * progress row for one transfer. showChatActions() creates the overlay and suspends until its
 * finish() completes a completion they share. A chosen entry runs through a wrapped callback that
 * closes the overlay before calling the caller's own. The transfer row keeps no progress of its
 * own: it rereads the ChatTransfer whenever that reports a change.
 */
#include "app/ui/chat_panels.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <memory>

#include "app/core/services/translation.h"
#include "app/ui/chat_icons.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/layout_parts.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"

namespace veko {

using ui::VekoPalette;

// Picks the largest unit the size reaches, in steps of 1024, and keeps one decimal: 1536 gives
// "1.5 KB". Below 1024 the exact byte count is shown, so 1023 gives "1023 B".
QString chatFileSize(qint64 n) {
  constexpr qint64 kKb = 1024;
  constexpr qint64 kMb = kKb * 1024;
  constexpr qint64 kGb = kMb * 1024;
  if (n >= kGb) return QString::number(static_cast<double>(n) / kGb, 'f', 1) + QStringLiteral(" GB");
  if (n >= kMb) return QString::number(static_cast<double>(n) / kMb, 'f', 1) + QStringLiteral(" MB");
  if (n >= kKb) return QString::number(static_cast<double>(n) / kKb, 'f', 1) + QStringLiteral(" KB");
  return QString::number(n) + QStringLiteral(" B");
}

// ---- ChatActionPanel ----

namespace {
constexpr int kEntrySide = 56;
constexpr int kEntryLabel = 20;
}  // namespace

// Goes straight from four columns to two, so four entries fill either one row or two even rows. At
// 280 each cell is 70 wide, which leaves 14 around a 56 button.
int ChatActionPanel::columnsFor(int width) {
  if (width >= 280) return 4;
  return 2;
}

// Creates the buttons and captions without a layout; place() positions them by hand. `_entries`
// and `_labels` are filled in step, and place() relies on the same index meaning the same entry in
// both.
ChatActionPanel::ChatActionPanel(ChatActions actions, bool busy, QWidget* parent)
    : QWidget(parent), _actions(std::move(actions)) {
  setObjectName(QStringLiteral("chat-action-panel"));
  const VekoPalette palette = VekoPalette::of(parent ? parent : this);
  struct Entry {
    const char* key;
    const char* label;
    ChatIcon icon;
    std::function<void()> run;
  };
  QList<Entry> entries;
  auto attach = _actions.onAttach;
  entries.append({"photos", "照片", ChatIcon::photo, [attach] {
                    if (attach) attach(ImageSource::gallery);
                  }});
  // No "拍照" here: this computer takes pictures from files, and an entry of that name opened the file
  // chooser all the same, beside "照片" that says what it does.
  if (_actions.onVoiceCall) entries.append({"voice", "语音通话", ChatIcon::phone, _actions.onVoiceCall});
  // Unlike the two calls, the upload entry stays in the grid without a callback; the empty
  // function then disables its button below.
  entries.append({"file", "上传文件", ChatIcon::file, _actions.onUploadFile});
  if (_actions.onVideoCall) entries.append({"video", "视频通话", ChatIcon::video, _actions.onVideoCall});
  for (const Entry& entry : entries) {
    const QString label = veko::tr(this, QString::fromUtf8(entry.label));
    auto* button = new QToolButton(this);
    button->setObjectName(QStringLiteral("chat-action-") + QLatin1String(entry.key));
    button->setToolTip(label);
    button->setAccessibleName(label);
    button->setIcon(chatIcon(entry.icon, 26, palette.accent()));
    button->setIconSize(QSize(26, 26));
    button->setFixedSize(kEntrySide, kEntrySide);
    button->setStyleSheet(
        QStringLiteral("QToolButton{border:none;border-radius:16px;background:%1;}"
                       "QToolButton:disabled{background:%2;}")
            .arg(palette.accentContainer().name(QColor::HexArgb), palette.softSurface().name(QColor::HexArgb)));
    button->setEnabled(!busy && entry.run);
    auto run = entry.run;
    connect(button, &QToolButton::clicked, this, [run] {
      if (run) run();
    });
    auto* text = new QLabel(label, this);
    text->setAlignment(Qt::AlignCenter);
    ui::setScaledStyleSheet(text,
                            QStringLiteral("font-size:12px;color:%1;").arg(palette.mutedText().name(QColor::HexArgb)));
    // The button's name already says it.
    text->setAccessibleName(QString());
    // A click on the caption passes through to the panel, so the square button alone starts the
    // entry.
    text->setAttribute(Qt::WA_TransparentForMouseEvents);
    _entries.append(button);
    _labels.append(text);
  }
}

int ChatActionPanel::columns() const { return columnsFor(width()); }

// Rounds the row count up, each row being 84 high (56 + 20 + 8). Four entries at width 360 need
// one row, 84; at width 200 they need two, 168. The row height must match the one in place().
int ChatActionPanel::heightForWidth(int width) const {
  const int cols = columnsFor(width);
  const int rows = (static_cast<int>(_entries.size()) + cols - 1) / cols;
  return rows * (kEntrySide + kEntryLabel + 8);
}

QSize ChatActionPanel::sizeHint() const { return {360, heightForWidth(360)}; }

void ChatActionPanel::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place();
}

void ChatActionPanel::place() {
  const int cols = columns();
  // The cell width stays fractional and each x is cut from the full product, so lost fractions do
  // not add up across the row. At width 363 a cell is 90.75 and the columns start at 0, 90, 181
  // and 272.
  const double cell = static_cast<double>(width()) / cols;
  for (int i = 0; i < _entries.size(); ++i) {
    const int col = i % cols;
    const int row = i / cols;
    const int x = static_cast<int>(col * cell);
    const int y = row * (kEntrySide + kEntryLabel + 8);
    _entries[i]->move(x + static_cast<int>((cell - kEntrySide) / 2), y);
    _labels[i]->setGeometry(x, y + kEntrySide + 2, static_cast<int>(cell), kEntryLabel);
  }
}

// ---- showChatActions ----

namespace {

// The tinted barrier over the window with the panel at its top.
class ActionsOverlay : public QWidget {
 public:
  // Builds the panel, wraps the actions and shows itself over the whole window. The opener is
  // taken from the focus widget in the initializer list, before the close button takes the focus
  // at the end.
  ActionsOverlay(QWidget* window, ChatActions actions, std::shared_ptr<ui::Completion> done)
      : QWidget(window), _done(std::move(done)), _opener(QApplication::focusWidget()) {
    setObjectName(QStringLiteral("chat-actions-overlay"));
    setAccessibleName(veko::tr(this, QStringLiteral("关闭聊天功能")));
    const VekoPalette palette = VekoPalette::of(window);
    _panel = new QFrame(this);
    _panel->setObjectName(QStringLiteral("chat-upper-actions"));
    // The id selector keeps the background and rounding on this frame; a bare rule would reach the
    // child widgets as well.
    _panel->setStyleSheet(QStringLiteral("#chat-upper-actions{background:%1;border-radius:24px;}")
                              .arg(ui::buildVekoTheme(palette.dark()).surface.name(QColor::HexArgb)));
    auto* column = new QVBoxLayout(_panel);
    column->setContentsMargins(18, 10, 10, 16);
    auto* titleRow = new QHBoxLayout();
    auto* title = new QLabel(veko::tr(this, QStringLiteral("更多功能")), _panel);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    titleRow->addWidget(title, 1);
    auto* close = new QToolButton(_panel);
    close->setObjectName(QStringLiteral("chat-actions-close"));
    close->setToolTip(veko::tr(this, QStringLiteral("关闭聊天功能")));
    close->setAccessibleName(close->toolTip());
    close->setAutoRaise(true);
    close->setIcon(ui::glyphIcon(ui::Glyph::close, 22, palette.text()));
    close->setMinimumSize(48, 48);
    connect(close, &QToolButton::clicked, this, [this] { finish(); });
    titleRow->addWidget(close);
    column->addLayout(titleRow);
    // Every entry closes the panel first, then runs.
    ChatActions wrapped;
    // The wrapped callbacks hold a guarded pointer, so one that outlives the overlay skips
    // finish() and still runs its action.
    auto self = QPointer<ActionsOverlay>(this);
    auto attach = actions.onAttach;
    wrapped.onAttach = [self, attach](ImageSource source) {
      if (self) self->finish();
      if (attach) attach(source);
    };
    auto closing = [self](std::function<void()> run) -> std::function<void()> {
      // An absent action must stay empty: the grid tests the function itself to leave out a call
      // entry or to disable the upload.
      if (!run) return {};
      return [self, run] {
        if (self) self->finish();
        run();
      };
    };
    wrapped.onVoiceCall = closing(actions.onVoiceCall);
    wrapped.onVideoCall = closing(actions.onVideoCall);
    wrapped.onUploadFile = closing(actions.onUploadFile);
    // The panel's height is capped in place(), so the entries scroll when a low window cannot show
    // them all.
    auto* scroll = new QScrollArea(_panel);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setStyleSheet(QStringLiteral("QScrollArea{background:transparent;}"));
    scroll->viewport()->setAutoFillBackground(false);
    _grid = new ChatActionPanel(wrapped, false, _panel);
    scroll->setWidget(_grid);
    column->addWidget(scroll, 1);
    // place() reads the overlay's own size, so the geometry is set first. The filter goes in once
    // `_panel` and `_grid` exist, because a window resize calls place() too.
    setGeometry(window->rect());
    window->installEventFilter(this);
    place();
    show();
    raise();
    // The keyboard comes into the panel, where Escape closes it; the opener gets it back after.
    close->setFocus(Qt::OtherFocusReason);
  }

  // Closed, or an entry chose (before it runs): the keyboard goes straight back to the opener, where a chooser
  // the entry opens gives it back as it closes and from where the entry may take it elsewhere.
  void finish() {
    // Wakes showChatActions(). The completion is dropped right after, so a second finish() before
    // the deletion does not complete it again.
    if (_done) _done->complete(std::nullopt);
    _done.reset();
    // Made before hide(), because Qt moves the focus itself when the widget holding it is hidden.
    // The opener is focused only if released() is true and it is still alive, visible and enabled.
    ui::KeyboardHandover handover(this);
    hide();
    // Deletion waits for the event loop, since finish() is called from handlers of this overlay
    // and of its child buttons, which still have to return.
    deleteLater();
    if (handover.released() && _opener && _opener->isVisible() && _opener->isEnabled())
      _opener->setFocus(Qt::OtherFocusReason);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // The scrim is the theme's text colour at 18 percent, so it follows the palette instead of
    // being a fixed black.
    QColor tint = VekoPalette::of(this).text();
    tint.setAlphaF(0.18);
    p.fillRect(rect(), tint);
  }
  void mousePressEvent(QMouseEvent* event) override {
    // Presses that the panel's children ignore travel up to here as well, so the position decides:
    // inside the panel nothing happens, on the scrim the overlay closes.
    if (!_panel->geometry().contains(event->position().toPoint())) finish();
  }
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Escape) {
      // Accepted so that Escape closes this overlay and does not travel on to the window behind
      // it.
      event->accept();
      finish();
      return;
    }
    QWidget::keyPressEvent(event);
  }
  // The panel is modal under its scrim: Tab goes round its own controls, never to the chat behind.
  bool focusNextPrevChild(bool next) override { return ui::cycleTabWithin(this, next); }
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Child widgets do not follow their parent's size by themselves, so the overlay copies the
    // window's rectangle on each resize. The event is not consumed and the window handles it as
    // usual.
    if (watched == parent() && event->type() == QEvent::Resize) {
      setGeometry(parentWidget()->rect());
      place();
    }
    return QWidget::eventFilter(watched, event);
  }

 private:
  // Centres the panel, at most 480 wide with 12 free on each side, and keeps it in the upper half
  // of the window. In a 1000 by 800 window it is 480 wide at x 260, top 80; the height is the
  // smaller of 312 and the wanted 182.
  void place() {
    const int h = height();
    const int top = h >= 500 ? 80 : 8;
    const int w = std::min(480, width() - 24);
    // The upper bound is at least 1 because std::clamp needs its limits in order. In a very low
    // window h / 2 - top - 8 turns negative and the height becomes 1.
    const int maxHeight = std::clamp(h / 2 - top - 8, 1, std::max(1, h));
    // 28 and 26 are the column's side and top plus bottom margins (18 + 10, 10 + 16), so the grid
    // is measured at the width it gets; 72 leaves room for the title row. Changing those margins
    // means changing these numbers.
    const int wanted = 72 + _grid->heightForWidth(w - 28) + 26;
    _panel->setGeometry((width() - w) / 2, top, w, std::min(maxHeight, wanted));
  }
  std::shared_ptr<ui::Completion> _done;
  QPointer<QWidget> _opener;
  QFrame* _panel;
  ChatActionPanel* _grid;
};

}  // namespace

QCoro::Task<void> showChatActions(QWidget* context, ChatActions actions) {
  if (!context || !context->window()) co_return;
  // Shared by this coroutine and the overlay, which the window owns as its parent. The completion
  // carries no value: it says that the panel closed, not which entry was chosen.
  auto done = std::make_shared<ui::Completion>();
  new ActionsOverlay(context->window(), std::move(actions), done);
  auto waiting = done->wait(done);
  co_await waiting;
}

// ---- ChatFileCard ----

ChatFileCard::ChatFileCard(const QJsonObject& file, bool mine, bool removable, std::function<void()> onDownload,
                           std::function<void()> onRemove, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("chat-file-card"));
  const VekoPalette palette = VekoPalette::of(parent ? parent : this);
  // An own message lies on the accent colour, so its icon and text use the colours meant for that
  // ground.
  const QColor strong = mine ? palette.onAccent() : palette.accent();
  const QColor muted = mine ? palette.onAccentMuted() : palette.mutedText();
  const QString name = file.value(QLatin1String("name")).toString();
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  auto* icon = new QLabel(this);
  icon->setPixmap(chatIcon(ChatIcon::file, 28, strong).pixmap(28, 28));
  icon->setFixedSize(28, 28);
  row->addWidget(icon, 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  auto* title = new QLabel(this);
  title->setObjectName(QStringLiteral("chat-file-name"));
  // File names are chosen by whoever sent the file: shown as written, never as markup.
  title->setTextFormat(Qt::PlainText);
  title->setWordWrap(true);
  ui::capLines(title, 2, 2);
  // Two lines of it show: more letters than those hold are never laid out.
  title->setText(excerptText(name, 200, 2));
  title->setStyleSheet(QStringLiteral("font-weight:600;color:%1;")
                           .arg((mine ? palette.onAccent() : palette.text()).name(QColor::HexArgb)));
  texts->addWidget(title);
  // A file without a numeric size reads as 0 and shows "0 B".
  auto* size = new QLabel(chatFileSize(file.value(QLatin1String("size")).toInteger()), this);
  size->setObjectName(QStringLiteral("chat-file-size"));
  ui::setScaledStyleSheet(size, QStringLiteral("font-size:12px;color:%1;").arg(muted.name(QColor::HexArgb)));
  texts->addWidget(size);
  row->addLayout(texts, 1);
  _button = new QToolButton(this);
  _button->setObjectName(removable ? QStringLiteral("chat-file-remove") : QStringLiteral("chat-file-download"));
  _button->setAutoRaise(true);
  _button->setMinimumSize(40, 40);
  const QString tip = removable ? veko::tr(this, QStringLiteral("移除文件"))
                                : veko::tr(this, QStringLiteral("下载文件 {0}"), {isolatedName(name)});
  _button->setToolTip(tip);
  _button->setAccessibleName(tip);
  if (removable) {
    _button->setIcon(ui::glyphIcon(ui::Glyph::close, 22, strong));
  } else {
    _button->setIcon(chatIcon(ChatIcon::download, 22, strong));
  }
  // `onRemove` wins whenever it is given. `removable` decides just the object name, tooltip and
  // icon, so a caller has to pass the two in agreement. With neither callback the button is
  // disabled.
  auto action = onRemove ? onRemove : onDownload;
  _button->setEnabled(static_cast<bool>(action));
  connect(_button, &QToolButton::clicked, this, [action] {
    if (action) action();
  });
  row->addWidget(_button, 0, Qt::AlignVCenter);
}

// ---- ChatTransfer and its row ----

ChatTransferStatus::ChatTransferStatus(ChatTransfer* transfer, const QString& label, QWidget* parent)
    : QWidget(parent), _transfer(transfer) {
  setObjectName(QStringLiteral("chat-transfer-status"));
  const VekoPalette palette = VekoPalette::of(parent ? parent : this);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 6, 8, 6);
  auto* column = new QVBoxLayout();
  column->setSpacing(3);
  auto* title = new QLabel(this);
  title->setObjectName(QStringLiteral("chat-transfer-label"));
  title->setTextFormat(Qt::PlainText);
  title->setStyleSheet(QStringLiteral("font-weight:600;"));
  // A received file's name is the sender's words: cut before it is measured, and never read as markup.
  const QString shown = excerptText(label, 200, 1);
  title->setText(title->fontMetrics().elidedText(shown, Qt::ElideRight, 360));
  title->setToolTip(shown);
  column->addWidget(title);
  _status = new QLabel(this);
  _status->setObjectName(QStringLiteral("chat-transfer-line"));
  ui::setScaledStyleSheet(_status,
                          QStringLiteral("font-size:12px;color:%1;").arg(palette.mutedText().name(QColor::HexArgb)));
  column->addWidget(_status);
  _bar = new QProgressBar(this);
  _bar->setAccessibleName(veko::tr(this, QStringLiteral("文件传输进度")));
  _bar->setTextVisible(false);
  _bar->setFixedHeight(4);
  column->addWidget(_bar);
  row->addLayout(column, 1);
  _cancel = new QToolButton(this);
  _cancel->setObjectName(QStringLiteral("chat-transfer-cancel"));
  _cancel->setAutoRaise(true);
  _cancel->setMinimumSize(40, 40);
  _cancel->setToolTip(veko::tr(this, QStringLiteral("取消文件传输")));
  _cancel->setAccessibleName(_cancel->toolTip());
  _cancel->setIcon(ui::glyphIcon(ui::Glyph::close, 22, palette.text()));
  connect(_cancel, &QToolButton::clicked, this, [this] {
    if (_transfer && !_transfer->cancelled()) _transfer->cancel();
  });
  row->addWidget(_cancel);
  if (_transfer) connect(_transfer, &ChatTransfer::changed, this, &ChatTransferStatus::follow);
  // The signal reports later changes only, so the first state is drawn here. Without a transfer
  // the row keeps its label and an empty status line.
  follow();
}

QString ChatTransferStatus::statusLine() const { return _status->text(); }

// Redraws the status line, the bar and the cancel button from the transfer's current state, so
// missed or repeated signals do no harm.
void ChatTransferStatus::follow() {
  if (!_transfer) return;
  // Cancelling takes precedence over the transfer's own status text, and the byte counts are left
  // out meanwhile.
  if (_transfer->cancelled()) {
    _status->setText(veko::tr(this, QStringLiteral("正在取消")));
  } else {
    QString line = veko::tr(this, _transfer->status());
    // A total below 1 counts as unknown: the line then shows the status alone, and the same test
    // below keeps the division away from zero.
    if (_transfer->total() >= 1) {
      line += QStringLiteral(" · ") + chatFileSize(_transfer->done()) + QStringLiteral(" / ") +
              chatFileSize(_transfer->total());
    }
    _status->setText(line);
  }
  if (_transfer->total() >= 1) {
    // Ranges are ints: progress is shown in thousandths.
    _bar->setRange(0, 1000);
    // Computed in double and scaled, as byte counts of large files do not fit an int: 3 MB of 12
    // MB gives 250.
    _bar->setValue(static_cast<int>(1000.0 * static_cast<double>(_transfer->done()) / _transfer->total()));
  } else {
    // An empty range makes QProgressBar show its moving busy indicator instead of a share.
    _bar->setRange(0, 0);
  }
  _cancel->setEnabled(!_transfer->cancelled());
}

}  // namespace veko
