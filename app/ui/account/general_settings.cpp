/*
 * Puts two language rows and four text size chips on one page and hands each choice to the
 * appearance store. A click spawns chooseLanguage() or chooseFontSize(); both start the write,
 * refresh the controls before waiting and refresh them again when the wait ends. refresh() reads
 * the store and fills in the texts, check marks, enabled states and preview styles, so the
 * constructor leaves the labels empty and calls it last. Changes of the store, the language or the
 * palette lead to the same refresh().
 */
#include "app/ui/account/general_settings.h"

#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "app/core/base/spawn.h"
#include "app/core/services/appearance.h"
#include "app/core/services/translation.h"
#include "app/ui/account/account_parts.h"
#include "app/ui/chip_flow.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/theme.h"
#include "app/ui/page_parts.h"
#include "app/ui/profile_surfaces.h"

namespace veko {

namespace {

struct SizeChoice {
  double scale;
  const char* label;
};
// The order matters: the constructor adds one chip per entry to _sizes, and refresh() pairs
// _sizes[i] with kSizes[i] again by index. The labels are source texts that refresh() translates.
constexpr SizeChoice kSizes[] = {{0.85, "小"}, {1.0, "标准"}, {1.15, "大"}, {1.3, "特大"}};

// A language row: the name and a radio mark filled for the current language.
class LanguageRow : public QAbstractButton {
 public:
  LanguageRow(const QString& code, QWidget* parent) : QAbstractButton(parent) {
    // One language of the two is chosen: the row reads as the radio button it draws.
    ui::makeChoice(this);
    // The prefix is nine characters long, and refresh() gets the language code back with mid(9):
    // "language-en" gives "en". A different prefix needs a different offset there.
    setObjectName(QStringLiteral("language-") + code);
    setCursor(Qt::PointingHandCursor);
    setMinimumHeight(56);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  QSize sizeHint() const override { return {300, 56}; }

 protected:
  // Paints the whole row itself, as nothing of the base button is drawn. The mark is a ring of
  // radius 10, with a filled dot of radius 5 inside when the row is checked.
  void paintEvent(QPaintEvent*) override {
    const ui::VekoPalette palette = ui::VekoPalette::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (underMouse() && isEnabled()) {
      QColor wash = palette.text();
      wash.setAlphaF(0.05f);
      p.fillRect(rect(), wash);
    }
    QColor text = palette.text();
    if (!isEnabled()) text.setAlphaF(0.5f);
    p.setPen(text);
    QFont f = font();
    p.setFont(f);
    // The text stops 60 px before the right edge to keep clear of the mark. In a row 300 px wide
    // it may run from 20 to 240, while the ring is centred at 268 and begins at about 258.
    p.drawText(rect().adjusted(20, 0, -60, 0), Qt::AlignVCenter | Qt::AlignLeft, this->text());
    const QPointF centre(width() - 32, height() / 2.0);
    const QColor mark = isChecked() ? palette.accent() : palette.mutedText();
    p.setPen(QPen(mark, 2));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(centre, 10, 10);
    if (isChecked()) {
      p.setPen(Qt::NoPen);
      p.setBrush(mark);
      p.drawEllipse(centre, 5, 5);
    }
  }
  void enterEvent(QEnterEvent* e) override {
    // The wash depends on underMouse(), which is read while painting, so entering and leaving must
    // both ask for a repaint.
    update();
    QAbstractButton::enterEvent(e);
  }
  void leaveEvent(QEvent* e) override {
    update();
    QAbstractButton::leaveEvent(e);
  }
};

QLabel* heading(QWidget* parent) {
  auto* label = plainLabel(QString(), parent);
  label->setProperty("role", "title-medium");
  return label;
}

}  // namespace

// Two decimals are used for 0.85 and 1.15, which one decimal would round: 0.85 gives
// "font-size-0.85", while 1.0 and 1.3 give "font-size-1.0" and "font-size-1.3".
QString GeneralSettingsScreen::chipKey(double scale) {
  // QString::number writes 1.0 as "1": the identity keeps its decimal.
  return QStringLiteral("font-size-") + QString::number(scale, 'f', scale == 0.85 || scale == 1.15 ? 2 : 1);
}

GeneralSettingsScreen::GeneralSettingsScreen(AppearancePreferences* store, QWidget* parent)
    : QWidget(parent), _store(store) {
  setObjectName(QStringLiteral("general-settings-screen"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  outer->addWidget(makeAppBar(this, QStringLiteral("通用设置")));
  QWidget* page = centredScrollPage(this, outer, QMargins(16, 12, 16, 32), 680);
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);

  _languageHeading = heading(page);
  column->addWidget(_languageHeading);
  auto* languages = new QWidget();
  auto* languageColumn = new QVBoxLayout(languages);
  languageColumn->setContentsMargins(0, 0, 0, 0);
  languageColumn->setSpacing(0);
  for (const char* code : {"zh", "en"}) {
    auto* row = new LanguageRow(QString::fromLatin1(code), languages);
    const QString language = QString::fromLatin1(code);
    connect(row, &QAbstractButton::clicked, this, [this, language] { spawn(chooseLanguage(language)); });
    // The list is still empty at the first row, so a divider lands between rows and not above the
    // first.
    if (!_languages.isEmpty()) languageColumn->addWidget(new ProfileDivider(0, languages));
    languageColumn->addWidget(row);
    _languages << row;
  }
  column->addWidget(new ProfileCard(languages));
  column->addWidget(new ProfileDivider(0, page));

  _sizeHeading = heading(page);
  column->addWidget(_sizeHeading);
  _sizeNote = plainLabel(QString(), page);
  _sizeNote->setProperty("role", "muted");
  _sizeNote->setWordWrap(true);
  column->addWidget(_sizeNote);
  auto* chips = new ChipFlow(page);
  _chipFlow = chips;
  for (const SizeChoice& choice : kSizes) {
    auto* chip = new QPushButton(chips);
    // One size of several is chosen: a radio choice, not a check box.
    ui::makeChoice(chip);
    chip->setObjectName(chipKey(choice.scale));
    chip->setProperty("variant", "outlined");
    chip->setProperty("scale", choice.scale);
    chip->setCursor(Qt::PointingHandCursor);
    // The handler captures its own copy of the number, because it runs long after this loop has
    // ended.
    const double scale = choice.scale;
    connect(chip, &QPushButton::clicked, this, [this, scale] { spawn(chooseFontSize(scale)); });
    chips->add(chip);
    _sizes << chip;
  }
  column->addWidget(chips);

  auto* preview = new QWidget();
  auto* previewColumn = new QVBoxLayout(preview);
  previewColumn->setContentsMargins(20, 16, 20, 16);
  previewColumn->setSpacing(6);
  _previewSmall = plainLabel(QString(), preview);
  _previewTitle = plainLabel(QString(), preview);
  _previewBody = plainLabel(QString(), preview);
  _previewBody->setWordWrap(true);
  _previewSmall->setObjectName(QStringLiteral("font-size-preview-small"));
  _previewTitle->setObjectName(QStringLiteral("font-size-preview-title"));
  _previewBody->setObjectName(QStringLiteral("font-size-preview-body"));
  for (QLabel* l : {_previewSmall, _previewTitle, _previewBody}) previewColumn->addWidget(l);
  auto* previewCard = new ProfileCard(preview);
  previewCard->setObjectName(QStringLiteral("font-size-preview"));
  column->addWidget(previewCard);
  _reset = new QPushButton(page);
  _reset->setObjectName(QStringLiteral("font-size-reset"));
  _reset->setProperty("variant", "text");
  connect(_reset, &QPushButton::clicked, this, [this] { spawn(chooseFontSize(1.0)); });
  column->addWidget(_reset, 0, Qt::AlignLeft);
  column->addStretch(1);
  // Without a store the page still works as a display: refresh() falls back to its defaults, and
  // the choose methods have nothing to write.
  if (store) connect(store, &AppearancePreferences::changed, this, &GeneralSettingsScreen::refresh);
  refresh();
}

// A refresh that arrives during teardown returns at once and leaves the labels alone.
GeneralSettingsScreen::~GeneralSettingsScreen() { _disposed = true; }

// Takes the code by value, so the coroutine frame owns it across the wait. The store is held by a
// guarded pointer and tested again inside the task, since it may be gone by then.
QCoro::Task<void> GeneralSettingsScreen::chooseLanguage(QString language) {
  QPointer<AppearancePreferences> store = _store;
  auto saving = guarded(this, [store, language]() -> QCoro::Task<void> {
    if (store) co_await store->setLanguage(language);
  });
  QPointer<GeneralSettingsScreen> self(this);
  // Runs after the write was started and before the wait: if the store reports saving() by now,
  // the controls go off at once instead of after the answer.
  refresh();
  co_await saving;
  // A refused write leaves the old choice, and nothing else says so.
  if (self) refresh();
}

// Works like chooseLanguage(); the reset button uses it too, with a size of 1.0.
QCoro::Task<void> GeneralSettingsScreen::chooseFontSize(double size) {
  QPointer<AppearancePreferences> store = _store;
  auto saving = guarded(this, [store, size]() -> QCoro::Task<void> {
    if (store) co_await store->setFontSize(size);
  });
  QPointer<GeneralSettingsScreen> self(this);
  refresh();
  co_await saving;
  // A refused write leaves the old choice, and nothing else says so.
  if (self) refresh();
}

// Brings each control in line with the store. With no store it shows "zh", a size of 1.0 and
// nothing being saved. It can be called at any time after construction, and it starts no write
// itself.
void GeneralSettingsScreen::refresh() {
  if (_disposed) return;
  const QString language = _store ? _store->language() : QStringLiteral("zh");
  const double size = _store ? _store->fontSize() : 1.0;
  const bool saving = _store && _store->saving();
  _languageHeading->setText(veko::tr(this, QStringLiteral("语言")));
  _sizeHeading->setText(veko::tr(this, QStringLiteral("字号")));
  _sizeNote->setText(
      veko::tr(this, QStringLiteral("调整应用内文字大小，仍遵循系统字体设置。语言和字号会保存在这台设备上。")));
  for (QAbstractButton* row : _languages) {
    const QString code = row->objectName().mid(9);
    // The name of a language is written in that language.
    row->setText(code == QLatin1String("en") ? QStringLiteral("English") : veko::tr(this, QStringLiteral("简体中文")));
    row->setAccessibleName(row->text());
    row->setChecked(code == language);
    _held.setEnabled(row, !saving);
    row->update();
  }
  for (int i = 0; i < _sizes.size(); ++i) {
    _sizes[i]->setText(veko::tr(this, QString::fromUtf8(kSizes[i].label)));
    // The comparison allows for tiny rounding differences in a stored number. A stored size that
    // matches none of the four leaves the chips unchecked.
    _sizes[i]->setChecked(qFuzzyCompare(kSizes[i].scale, size));
    _sizes[i]->setProperty("variant", _sizes[i]->isChecked() ? "filled" : "outlined");
    // A style sheet that selects by the "variant" property is not applied again when the property
    // changes, so the chip has to be polished anew.
    ui::repolish(_sizes[i]);
    _held.setEnabled(_sizes[i], !saving);
  }
  // The flow places its chips at their sizes; new words give new sizes.
  QResizeEvent placing(_chipFlow->size(), _chipFlow->size());
  // sendEvent() delivers the event before it returns, so the chips are placed by the time
  // updateGeometry() tells the column that the size may have changed.
  QCoreApplication::sendEvent(_chipFlow, &placing);
  _chipFlow->updateGeometry();
  _reset->setText(veko::tr(this, QStringLiteral("恢复标准字号")));
  _held.setEnabled(_reset, !saving);
  const ui::VekoPalette palette = ui::VekoPalette::of(this);
  // The sizes go into the label's own style sheet: the window's style sheet sets every widget's font
  // size and overrode a font set on the label, so all three lines showed one size.
  auto sized = [size, &palette](QLabel* label, const QString& text, double px, bool bold, bool muted) {
    label->setText(text);
    // The size is rounded to whole pixels: at a scale of 1.15 the title's 22 becomes 25.3 and is
    // written as 25px, and the body's 16 becomes 18px. HexArgb keeps the colour's alpha.
    label->setStyleSheet(QStringLiteral("QLabel{font-size:%1px;font-weight:%2;color:%3;background:transparent;}")
                             .arg(qRound(px * size))
                             .arg(bold ? 700 : 400)
                             .arg((muted ? palette.mutedText() : palette.text()).name(QColor::HexArgb)));
  };
  sized(_previewSmall, veko::tr(this, QStringLiteral("预览")), 12, false, true);
  sized(_previewTitle, veko::tr(this, QStringLiteral("分享此刻，连接友人")), 22, true, false);
  sized(_previewBody, veko::tr(this, QStringLiteral("这段文字展示当前字号。设置立即生效，不需要重新登录。")), 16, false,
        false);
}

// The preview labels carry palette colours written into their style sheets, so a palette change
// needs a refresh as much as a language change does.
void GeneralSettingsScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) refresh();
}

void GeneralSettingsScreen::paintEvent(QPaintEvent*) { paintDetailsBackground(this); }

}  // namespace veko
