/*
 * Builds and runs the page where a person picks, removes or dims the picture behind the app on
 * this computer. The constructor makes the widgets without their texts, then retranslate fills in
 * words and colours and hands over to refresh, which shows the current state. Picture and dim are
 * stored through AppearancePreferences, whose changed signal leads back to refresh. The choose,
 * remove and save steps are coroutines, so they keep guarded pointers to whatever may be gone when
 * they resume. A drag lives in _drag until its save has ended, and for that time it wins over the
 * stored dim.
 */
#include "app/ui/account/desktop_wallpaper_settings.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainterPath>
#include <QPushButton>
#include <QRegion>
#include <QSlider>
#include <QVBoxLayout>
#include <cmath>

#include "app/core/backend/api.h"
#include "app/core/base/spawn.h"
#include "app/core/services/appearance.h"
#include "app/core/services/image_actions.h"
#include "app/core/services/translation.h"
#include "app/platform/file_dialogs.h"
#include "app/ui/desktop_backdrop.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/theme.h"
#include "app/ui/page_parts.h"

namespace veko {

// The dim slider: assistive technology reads the percentage the label shows, not the raw position.
class WallpaperDimSlider : public QSlider {
  Q_OBJECT
 public:
  using QSlider::QSlider;
  // Written by refresh and read by DimSliderAccessible, so the spoken value and the label come
  // from the same text.
  QString shownValue;
};

namespace {

class DimSliderAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
 public:
  explicit DimSliderAccessible(WallpaperDimSlider* slider) : QAccessibleWidget(slider, QAccessible::Slider) {}
  // The static_cast is needed before the pointer becomes void*: the value interface is the second
  // base, so its address differs from that of the whole object, and a caller casting back would
  // otherwise land in the wrong part.
  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
  }
  QString text(QAccessible::Text type) const override {
    if (type == QAccessible::Value) return slider()->shownValue;
    return QAccessibleWidget::text(type);
  }
  QVariant currentValue() const override { return slider()->value(); }
  void setCurrentValue(const QVariant& value) override { slider()->setValue(value.toInt()); }
  QVariant maximumValue() const override { return slider()->maximum(); }
  QVariant minimumValue() const override { return slider()->minimum(); }
  QVariant minimumStepSize() const override { return slider()->singleStep(); }

 private:
  // The static_cast holds because dimSliderAccessible creates this interface only after its
  // qobject_cast to the same type has succeeded.
  WallpaperDimSlider* slider() const { return static_cast<WallpaperDimSlider*>(object()); }
};

// Qt asks its installed factories with a class name; nullptr means this one does not apply and
// lets Qt look further. The name comes from the meta-object, so it includes the namespace and
// depends on Q_OBJECT in the slider class.
QAccessibleInterface* dimSliderAccessible(const QString& className, QObject* object) {
  if (className != QLatin1String(WallpaperDimSlider::staticMetaObject.className())) return nullptr;
  auto* slider = qobject_cast<WallpaperDimSlider*>(object);
  return slider ? new DimSliderAccessible(slider) : nullptr;
}

// The slider works in hundredths; a drag snaps to the 17 steps of 0.05.
constexpr int kSliderMax = 85;
constexpr int kSliderStep = 5;

// Rounds instead of truncating because hundredths are not exact in binary: 0.58 * 100 comes out
// just below 58, which a plain int conversion would show as 57%.
QString percent(double value) { return QString::number(std::lround(value * 100)) + u'%'; }

// The preview's rounded corners.
class RoundedBox : public QWidget {
 public:
  RoundedBox(double radius, QWidget* parent) : QWidget(parent), _radius(radius) {}
  // Fills the box without a layout. Assigning it moves nothing by itself; the geometry comes with
  // the next resize event.
  QWidget* content = nullptr;

 protected:
  void resizeEvent(QResizeEvent*) override {
    if (content) content->setGeometry(rect());
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), _radius, _radius);
    // The mask clips child widgets too, so the preview's corners are cut although the preview
    // knows nothing of the radius. It is made from the current rect and has to be rebuilt on every
    // resize.
    setMask(QRegion(path.toFillPolygon().toPolygon()));
  }

 private:
  double _radius;
};

}  // namespace

// A null store is allowed: the picture buttons are then disabled, the default dim is shown and
// nothing is saved. The call to retranslate must stay last, since it writes to nearly every widget
// made here.
DesktopWallpaperSettings::DesktopWallpaperSettings(AppearancePreferences* store, ShellFacts* facts,
                                                   WallpaperSettingsHooks hooks, QWidget* parent)
    : QWidget(parent), _store(store), _hooks(std::move(hooks)) {
  setObjectName(QStringLiteral("desktop-wallpaper-settings"));
  QWidget* bar = makeAppBar(this, QStringLiteral("软件背景"));
  QVBoxLayout* column = makeCentredColumn(this, bar, 24, 16, 24, 32);

  _headline = new QLabel(this);
  _headline->setProperty("role", "headline-small");
  _headline->setWordWrap(true);
  column->addWidget(_headline);
  column->addSpacing(10);
  _intro = new QLabel(this);
  _intro->setProperty("role", "muted");
  _intro->setWordWrap(true);
  column->addWidget(_intro);
  column->addSpacing(20);

  auto* box = new RoundedBox(20, this);
  box->setObjectName(QStringLiteral("wallpaper-preview-box"));
  box->setFixedHeight(240);
  auto* cardHolder = new QWidget();
  auto* cardRow = new QVBoxLayout(cardHolder);
  cardRow->setAlignment(Qt::AlignCenter);
  _previewCard = new QLabel(cardHolder);
  _previewCard->setObjectName(QStringLiteral("wallpaper-preview-card"));
  _previewCard->setAlignment(Qt::AlignCenter);
  _previewCard->setProperty("role", "title-medium");
  cardRow->addWidget(_previewCard, 0, Qt::AlignCenter);
  _preview = new DesktopAppBackdrop(store, facts, cardHolder, box);
  _preview->setObjectName(QStringLiteral("wallpaper-preview"));
  box->content = _preview;
  column->addWidget(box);
  column->addSpacing(16);

  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(12);
  _choose = new QPushButton(this);
  _choose->setObjectName(QStringLiteral("wallpaper-choose"));
  _choose->setProperty("variant", "filled");
  _choose->setCursor(Qt::PointingHandCursor);
  _none = new QPushButton(this);
  _none->setObjectName(QStringLiteral("wallpaper-none"));
  _none->setProperty("variant", "text");
  _none->setCursor(Qt::PointingHandCursor);
  buttons->addWidget(_choose, 1);
  buttons->addWidget(_none, 1);
  column->addLayout(buttons);
  column->addSpacing(24);

  auto* dimRow = new QHBoxLayout();
  _dimTitle = new QLabel(this);
  _dimTitle->setProperty("role", "title-medium");
  dimRow->addWidget(_dimTitle, 1);
  _dimValue = new QLabel(this);
  _dimValue->setObjectName(QStringLiteral("wallpaper-dim-value"));
  _dimValue->setProperty("role", "label");
  dimRow->addWidget(_dimValue);
  column->addLayout(dimRow);
  // The static makes this run once per process, however many pages are opened. It stands before
  // the slider is created so that the factory is in place when Qt first needs an accessible
  // interface for it.
  [[maybe_unused]] static const bool accessibleSlider = (QAccessible::installFactory(dimSliderAccessible), true);
  _slider = new WallpaperDimSlider(Qt::Horizontal, this);
  _slider->setObjectName(QStringLiteral("wallpaper-dim-slider"));
  _slider->setRange(0, kSliderMax);
  _slider->setSingleStep(kSliderStep);
  _slider->setPageStep(kSliderStep);
  _slider->setTickInterval(kSliderStep);
  _slider->setMinimumHeight(40);
  column->addWidget(_slider);
  column->addSpacing(8);
  _dimNote = new QLabel(this);
  _dimNote->setProperty("role", "muted");
  _dimNote->setWordWrap(true);
  column->addWidget(_dimNote);
  column->addSpacing(20);

  _profileRow = new QPushButton(this);
  _profileRow->setObjectName(QStringLiteral("wallpaper-profile-background"));
  _profileRow->setCursor(Qt::PointingHandCursor);
  _profileRow->setStyleSheet(QStringLiteral("QPushButton{text-align:left;padding:8px 4px;}"));
  auto* profileLayout = new QHBoxLayout(_profileRow);
  profileLayout->setContentsMargins(4, 8, 4, 8);
  auto* profileTexts = new QVBoxLayout();
  profileTexts->setSpacing(2);
  _profileTitle = new QLabel(_profileRow);
  _profileTitle->setProperty("role", "body-large");
  _profileSubtitle = new QLabel(_profileRow);
  _profileSubtitle->setProperty("role", "muted");
  profileTexts->addWidget(_profileTitle);
  profileTexts->addWidget(_profileSubtitle);
  profileLayout->addLayout(profileTexts, 1);
  auto* chevron = new QLabel(_profileRow);
  chevron->setObjectName(QStringLiteral("wallpaper-profile-chevron"));
  profileLayout->addWidget(chevron);
  // A push button takes its size hint from its own text and icon, not from a layout placed inside
  // it, so without this minimum the two lines of text could be squeezed.
  _profileRow->setMinimumHeight(64);
  column->addWidget(_profileRow);
  column->addStretch(1);

  connect(_choose, &QPushButton::clicked, this, [this] { spawn(choose()); });
  connect(_none, &QPushButton::clicked, this, [this] { spawn(removePicture()); });
  // Dragging changes only what is shown; the release saves.
  connect(_slider, &QSlider::sliderMoved, this, [this](int position) {
    // Position 62 gives 12.4 steps, rounds to 12 and becomes 60, so _drag holds 0.6. The handle
    // itself follows the pointer freely, while the label shows the snapped value.
    const int snapped = int(std::lround(double(position) / kSliderStep)) * kSliderStep;
    _drag = snapped / 100.0;
    refresh();
  });
  connect(_slider, &QSlider::sliderReleased, this, [this] {
    // A press and release without movement leaves _drag empty, so there is nothing to save.
    if (!_drag) return;
    spawn(saveDim(*_drag));
  });
  // Keys and clicks on the track move in whole steps and save at once; a dim between steps (the
  // default 0.58) lands on the nearest step, as a drag does.
  connect(_slider, &QSlider::actionTriggered, this, [this](int action) {
    if (action == QAbstractSlider::SliderMove || _slider->isSliderDown()) return;
    const int snapped = int(std::lround(double(_slider->sliderPosition()) / kSliderStep)) * kSliderStep;
    const int next = std::clamp(snapped, 0, kSliderMax);
    // Qt emits actionTriggered before the slider adopts the new position as its value, so a
    // position set here is the one that counts. From 58, one step up proposes 63, which becomes
    // 65; one step down proposes 53, which becomes 55.
    _slider->setSliderPosition(next);
    spawn(saveDim(next / 100.0));
  });
  connect(_profileRow, &QPushButton::clicked, this, [this] {
    if (_hooks.openProfileBackground) _hooks.openProfileBackground(this);
  });
  if (store) connect(store, &AppearancePreferences::changed, this, &DesktopWallpaperSettings::refresh);
  retranslate();
}

// Also runs when only the colours change, because the style sheets and the chevron pixmap below
// have palette colours baked in and would otherwise keep the old ones.
void DesktopWallpaperSettings::retranslate() {
  _headline->setText(veko::tr(this, QStringLiteral("让整个 VEKO 都有你的风格")));
  _intro->setText(veko::tr(this, QStringLiteral("同一张图片铺满五个主页面、侧边导航与留白区域。在这里选择的图片只保存在"
                                                "这台电脑，不会发送给 AI 或上传到服务器。")));
  _previewCard->setText(veko::tr(this, QStringLiteral("背景预览")));
  _none->setText(veko::tr(this, QStringLiteral("不使用图片")));
  _dimTitle->setText(veko::tr(this, QStringLiteral("背景遮罩")));
  _slider->setAccessibleName(_dimTitle->text());
  _dimNote->setText(
      veko::tr(this, QStringLiteral("提高遮罩可让正文更清楚。系统开启高对比度时会临时隐藏图片，原设置保留。")));
  _profileTitle->setText(veko::tr(this, QStringLiteral("个人主页与资料卡背景")));
  _profileSubtitle->setText(veko::tr(this, QStringLiteral("管理其他用户看到的背景照片")));
  // The row's words sit in child labels and the button's own text is empty, so a screen reader
  // needs the name and description set explicitly.
  _profileRow->setAccessibleName(_profileTitle->text());
  _profileRow->setAccessibleDescription(_profileSubtitle->text());
  const ui::VekoPalette palette = ui::VekoPalette::of(this);
  _previewCard->setStyleSheet(QStringLiteral("QLabel{background:%1;border-radius:16px;padding:14px 28px;}")
                                  .arg(palette.dark() ? QStringLiteral("#171A1F") : QStringLiteral("#FFFFFF")));
  _slider->setStyleSheet(
      QStringLiteral("QSlider::groove:horizontal{height:4px;background:%1;border-radius:2px;}"
                     "QSlider::sub-page:horizontal{background:%2;border-radius:2px;}"
                     "QSlider::handle:horizontal{background:%2;width:20px;margin:-8px 0px;border-radius:10px;}"
                     "QSlider::handle:horizontal:disabled{background:%3;}")
          .arg(palette.line().name(), palette.accent().name(), palette.mutedText().name()));
  if (auto* chevron = findChild<QLabel*>(QStringLiteral("wallpaper-profile-chevron")))
    chevron->setPixmap(ui::glyphIcon(ui::Glyph::chevronRight, 22, palette.mutedText()).pixmap(22, 22));
  refresh();
}

void DesktopWallpaperSettings::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  const auto type = event->type();
  if (type == QEvent::LanguageChange || type == QEvent::PaletteChange || type == QEvent::ParentChange) retranslate();
}

void DesktopWallpaperSettings::refresh() {
  const bool busy = _picking || (_store && _store->saving());
  _choose->setText(veko::tr(this, _picking ? QStringLiteral("正在选择…") : QStringLiteral("选择图片")));
  _choose->setEnabled(!busy && _store);
  _none->setEnabled(!busy && _store);
  const double shown = _drag.value_or(_store ? _store->wallpaperDim() : AppearancePreferences::kDefaultDim);
  // While the handle is held its position belongs to the pointer; writing the snapped value back
  // would make it jump under the hand. Otherwise the value is set with signals blocked, so a
  // refresh is not taken for input.
  if (!_slider->isSliderDown()) {
    const QSignalBlocker quiet(_slider);
    _slider->setValue(int(std::lround(shown * 100)));
  }
  _dimValue->setText(percent(shown));
  _slider->setAccessibleDescription(percent(shown));
  if (auto* slider = qobject_cast<WallpaperDimSlider*>(_slider); slider && slider->shownValue != percent(shown)) {
    // The text is stored before the event is sent, because assistive technology may read it back
    // in response. The comparison above keeps refreshes that leave the percentage unchanged from
    // being announced.
    slider->shownValue = percent(shown);
    if (QAccessible::isActive()) {
      QAccessibleValueChangeEvent announce(slider, slider->value());
      QAccessible::updateAccessibility(&announce);
    }
  }
}

QCoro::Task<void> DesktopWallpaperSettings::choose() {
  if (_picking || !_store || _store->saving()) co_return;
  QPointer<DesktopWallpaperSettings> self(this);
  QPointer<AppearancePreferences> store = _store;
  // Stays true through both the picker and the save, which keeps both picture buttons disabled and
  // makes a second call return at the top.
  _picking = true;
  refresh();
  std::exception_ptr failure;
  try {
    // The one picker of the application, with its size limit and messages.
    auto picking = pickPhotoBytes(_hooks.dialogs);
    const std::optional<QByteArray> bytes = co_await picking;
    // Both the page and the store may have been destroyed while the picker was open, so they are
    // tested again after the wait. Empty bytes mean no picture was chosen, and the stored one
    // stays.
    if (self && bytes && store) {
      auto saving = store->setDesktopWallpaper(bytes);
      const bool took = co_await saving;
      // A change that another one already held off did nothing, so there is nothing to announce.
      if (self && took) toast(self, QStringLiteral("软件背景已更新"));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Success and failure meet here, so this one test protects every later use of the page,
  // including the reset of _picking.
  if (!self) co_return;
  if (failure) toast(self, errorText(failure));
  _picking = false;
  refresh();
}

QCoro::Task<void> DesktopWallpaperSettings::removePicture() {
  QPointer<AppearancePreferences> store = _store;
  // The action captures only the guarded store pointer, not the page, so it can finish after the
  // page is closed. The empty optional passed below is what removes the picture.
  auto action = [store]() -> QCoro::Task<void> {
    if (!store) co_return;
    auto saving = store->setDesktopWallpaper(std::nullopt);
    co_await saving;
  };
  auto running = guarded(this, std::move(action));
  co_await running;
}

QCoro::Task<void> DesktopWallpaperSettings::saveDim(double value) {
  QPointer<DesktopWallpaperSettings> self(this);
  QPointer<AppearancePreferences> store = _store;
  auto action = [store, value]() -> QCoro::Task<void> {
    if (!store) co_return;
    auto saving = store->setDesktopWallpaperDim(value);
    co_await saving;
  };
  auto running = guarded(this, std::move(action));
  co_await running;
  if (!self) co_return;
  // Dropped only after the save has ended, so the label does not flick back to the old dim in
  // between. From here refresh shows what the store holds.
  _drag.reset();
  refresh();
}

}  // namespace veko

#include "desktop_wallpaper_settings.moc"
