#include "app/ui/shell/startup_screens.h"

#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/core/services/translation.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/progress_ring.h"
#include "app/ui/kit/theme.h"
#include "app/ui/root_screens.h"
#include "app/ui/shell/desktop_shell.h"

namespace veko {

LoadingScreen::LoadingScreen(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("vekoLoading"));
  auto* layout = new QVBoxLayout(this);
  layout->addStretch(1);
  layout->addWidget(new ui::ProgressRing(), 0, Qt::AlignCenter);
  layout->addStretch(1);
}

StartupFailureScreen::StartupFailureScreen(RootSession* session, QWidget* parent) : QWidget(parent), _session(session) {
  setObjectName(QStringLiteral("vekoStartupFailure"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  // The canvas grows to fill the viewport, which gives the stretches around the column room to
  // centre it. When the window is too small for the content, the area scrolls instead.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  outer->addWidget(scroll);

  auto* canvas = new QWidget();
  auto* centre = new QVBoxLayout(canvas);
  centre->setContentsMargins(24, 24, 24, 24);
  auto* column = new QWidget(canvas);
  column->setMaximumWidth(420);
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(16);
  _mark = new QLabel(column);
  _mark->setFixedSize(48, 48);
  layout->addWidget(_mark, 0, Qt::AlignHCenter);
  _title = new QLabel(column);
  _title->setProperty("role", "title-large");
  _title->setAlignment(Qt::AlignCenter);
  _title->setWordWrap(true);
  layout->addWidget(_title);
  _message = new QLabel(column);
  _message->setProperty("role", "body");
  _message->setAlignment(Qt::AlignCenter);
  _message->setWordWrap(true);
  layout->addWidget(_message);
  layout->addSpacing(8);
  _retry = new QPushButton(column);
  _retry->setObjectName(QStringLiteral("retry"));
  _retry->setProperty("variant", "filled");
  _retry->setMinimumWidth(160);  // the theme makes every button at least 48 high
  _retry->setIconSize(QSize(18, 18));
  _retry->setCursor(Qt::PointingHandCursor);
  layout->addWidget(_retry, 0, Qt::AlignHCenter);
  // A row with stretches keeps the column's wrapped text measured at its real width.
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  // The factor of 100 against 1 on each side gives the column nearly all the width until its 420
  // limit. In a viewport 1000 wide the margins leave 952, the column takes 420 and the other 532
  // is split into 266 a side; in one 348 wide, 300 is left and the column gets about 294.
  row->addWidget(column, 100);
  row->addStretch(1);
  centre->addStretch(1);
  centre->addLayout(row);
  centre->addStretch(1);
  // The canvas was created without a parent; the scroll area takes ownership of it here, after its
  // layout is complete.
  scroll->setWidget(canvas);

  // One press, one restore; the restore itself swaps this screen for the loading page.
  connect(_retry, &QPushButton::clicked, this, [this] { _session->restore(); });
  // The failure text is not stored in the screen but read from the session on each refresh, so a
  // new reason shows up without rebuilding the page.
  connect(_session, &RootSession::changed, this, [this] { retranslate(); });
  retranslate();
}

// Sets everything that depends on language, palette or session state. The constructor leaves the
// labels, mark and button icon blank, so it must call this once, after all of them exist.
void StartupFailureScreen::retranslate() {
  _title->setText(veko::tr(this, QStringLiteral("暂时无法启动")));
  _message->setText(veko::tr(this, _session->startupFailure()));
  _retry->setText(veko::tr(this, QStringLiteral("重试")));
  // The outlined error mark, in the text colour.
  _mark->setPixmap(ui::glyphPixmap(ui::Glyph::errorMark, 48, ui::VekoPalette::of(this).text(), devicePixelRatioF()));
  // Drawn at twice the size for a crisp 18 px icon.
  _retry->setIcon(ui::glyphIcon(ui::Glyph::refreshSolid, 18,
                                ui::buildVekoTheme(ui::VekoPalette::of(this).dark()).onPrimary, 2.0,
                                ui::GlyphDensity::doubleOnly));
}

void StartupFailureScreen::changeEvent(QEvent* event) {
  // The mark and the icon are drawn in fixed colours taken from the palette, so unlike the label
  // text they don't follow a palette change until they are drawn again.
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) retranslate();
  QWidget::changeEvent(event);
}

// The untranslated strings are kept as members, so each language change translates from the source
// and not from an earlier translation.
PlaceholderScreen::PlaceholderScreen(QString title, QString text, QWidget* parent)
    : QWidget(parent), _titleSource(std::move(title)), _textSource(std::move(text)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->setSpacing(12);
  layout->addStretch(1);
  _title = new QLabel(this);
  _title->setProperty("role", "title-large");
  _title->setAlignment(Qt::AlignCenter);
  layout->addWidget(_title);
  _text = new QLabel(this);
  _text->setProperty("role", "muted");
  _text->setAlignment(Qt::AlignCenter);
  _text->setWordWrap(true);
  // Decided once, since the source text doesn't change after construction. Hiding the empty label
  // also keeps the layout from reserving space for it.
  _text->setVisible(!_textSource.isEmpty());
  layout->addWidget(_text);
  layout->addStretch(1);
  retranslate();
}

void PlaceholderScreen::retranslate() {
  _title->setText(veko::tr(this, _titleSource));
  _text->setText(veko::tr(this, _textSource));
}

void PlaceholderScreen::changeEvent(QEvent* event) {
  // There are no drawn glyphs here, so a palette change needs no work of its own.
  if (event->type() == QEvent::LanguageChange) retranslate();
  QWidget::changeEvent(event);
}

RootScreens RootScreens::placeholders() {
  RootScreens screens;
  screens.auth = [](RootSession*) { return new PlaceholderScreen(QStringLiteral("欢迎回来"), QStringLiteral("登录")); };
  screens.restriction = [](RootSession*) { return new PlaceholderScreen(QStringLiteral("账号处罚")); };
  // The home with the little the root session knows of the account; the session fills in the rest
  // (name, counts, login status) once it feeds a ShellFacts of its own.
  screens.shell = [](RootSession* session) {
    auto* facts = new ShellFacts();
    // Copies the server address and user id into the facts. An empty id gives an empty user map,
    // so a signed-out session leaves no stale id behind; an id of "42" gives a map whose only
    // entry is id.
    auto follow = [facts, session] {
      facts->setServerUrl(session->serverUrl());
      facts->setUser(session->userId().isEmpty() ? QVariantMap() : QVariantMap{{"id", session->userId()}});
    };
    // The first run comes before the shell is built, so its constructor already receives facts
    // holding the current server and user.
    follow();
    auto* shell = new VekoShell(facts, ShellRoutes{});
    facts->setParent(shell);
    // With facts as the context, the connection ends when they are destroyed along with the shell,
    // so follow can't run on deleted facts even if the session lives on.
    QObject::connect(session, &RootSession::changed, facts, follow);
    return shell;
  };
  screens.desktopLock = [](RootSession*) { return new PlaceholderScreen(QStringLiteral("本机保护")); };
  // A chat without a title gives an empty text, which PlaceholderScreen hides, leaving just the
  // heading.
  screens.chat = [](RootSession*, const QJsonObject& chat) {
    return new PlaceholderScreen(QStringLiteral("聊天"), chat.value(QStringLiteral("title")).toString());
  };
  return screens;
}

}  // namespace veko
