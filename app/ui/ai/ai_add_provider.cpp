/*
 * Lays out one form whose look follows a few fields: the chosen vendor, the busy flag, the last
 * check reply, and the models and warning taken from it. Code changes those fields and then calls
 * refresh(), which brings the widgets in line. check() posts the key and address and stores the
 * reply; save() builds the provider from that reply and the form, so it refuses to run without
 * one. Both are coroutines that share the busy flag and look after their wait whether the page
 * still exists. Edits to the key or address and vendor changes go through invalidate(), which
 * hides the part holding the save button.
 */
#include "app/ui/ai/ai_add_provider.h"

#include "app/core/ai/ai_provider_store.h"
#include "app/core/ai/official_api_host.h"
#include "app/core/backend/api.h"
#include "app/core/base/spawn.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/ai/ai_icons.h"
#include "app/ui/ai/ai_settings.h"
#include "app/ui/ai/ai_whole_text.h"
#include "app/ui/chip_flow.h"
#include "app/ui/display_elements.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/kit.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/page_parts.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QEvent>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <chrono>

namespace veko {

namespace {

// A missing key and a value that is not a string both give an empty string, so a caller that must
// tell them from real text tests isString() itself, as save() does.
QString text(const QJsonObject& object, const char* key) { return object.value(QLatin1String(key)).toString(); }

}  // namespace

// The list is built anew on each call. The untranslated name is the key that selectVendor() and
// refresh() look up; the translated one is only displayed.
QList<AiAddProviderScreen::Preset> AiAddProviderScreen::presets() {
  // The first preset is the official host the agent recognises, read each time like the agent does.
  return {
      {"DeepSeek", QStringLiteral("https://") + officialApiHost()},
      {"OpenAI", "https://api.openai.com/v1"},
      {"Kimi", "https://api.moonshot.cn/v1"},
      {QStringLiteral("通义千问"), "https://dashscope.aliyuncs.com/compatible-mode/v1"},
      {"OpenRouter", "https://openrouter.ai/api/v1"},
      {kCustomName, ""},
  };
}

// The first preset is both the initial vendor and the initial address, so the form can be checked
// once a key is pasted.
AiAddProviderScreen::AiAddProviderScreen(Session* session, QWidget* parent)
    : QWidget(parent), _session(session), _vendor(presets().first().name) {
  setObjectName(QStringLiteral("ai-add-provider-screen"));
  // The bar and the centred column every settings page has.
  QVBoxLayout* column = makeCentredColumn(this, makeAppBar(this, QStringLiteral("添加 API 密钥")), 20, 8, 20, 24);
  column->setSpacing(10);
  QWidget* body = column->parentWidget();

  _heading = new QLabel(body);
  ui::setScaledStyleSheet(_heading, QStringLiteral("font-size:20px;font-weight:700;"));
  _explanation = new QLabel(body);
  _explanation->setWordWrap(true);
  _explanation->setProperty("role", "muted");
  column->addWidget(_heading);
  column->addWidget(_explanation);

  _vendorLabel = new QLabel(body);
  _vendorMenu = new QComboBox(body);
  _vendorMenu->setObjectName(QStringLiteral("ai-vendor"));
  // A list box reads by the vendor it shows: what it chooses comes from the label a screen reader reads with it.
  _vendorLabel->setBuddy(_vendorMenu);
  column->addWidget(_vendorLabel);
  column->addWidget(_vendorMenu);
  // activated reports choices made by the user, even of the same entry again, and stays silent
  // when refresh() sets the index, so refreshing never starts another vendor change.
  connect(_vendorMenu, &QComboBox::activated, this,
          [this](int index) { selectVendor(_vendorMenu->itemData(index).toString()); });

  _baseLabel = new QLabel(body);
  _baseUrl = new QLineEdit(presets().first().baseUrl, body);
  _baseUrl->setObjectName(QStringLiteral("ai-base-url"));
  column->addWidget(_baseLabel);
  column->addWidget(_baseUrl);
  // textEdited fires for the user's typing but not for setText(). That lets check() write the
  // server's address into the field without discarding the result it has just stored.
  connect(_baseUrl, &QLineEdit::textEdited, this, [this] { invalidate(); });

  _keyLabel = new QLabel(body);
  _key = makeKeyField(body);
  _key->setObjectName(QStringLiteral("ai-key"));
  column->addWidget(_keyLabel);
  column->addWidget(_key);
  connect(_key, &QLineEdit::textEdited, this, [this] { invalidate(); });

  auto* checkRow = new QHBoxLayout();
  _checkButton = new QPushButton(body);
  _checkButton->setObjectName(QStringLiteral("ai-check"));
  _checkButton->setProperty("variant", "outlined");
  _spinner = new ui::ProgressRing(18, body);
  checkRow->addWidget(_checkButton, 1);
  checkRow->addWidget(_spinner);
  column->addLayout(checkRow);
  connect(_checkButton, &QPushButton::clicked, this, [this] { spawn(check()); });

  _result = new QWidget(body);
  _result->setObjectName(QStringLiteral("ai-check-result"));
  auto* result = new QVBoxLayout(_result);
  result->setContentsMargins(0, 8, 0, 0);
  result->setSpacing(10);
  _connected = new QLabel(_result);
  _connected->setObjectName(QStringLiteral("ai-connected"));
  _connected->setTextFormat(Qt::PlainText);
  result->addWidget(_connected);
  _warningHolder = new QWidget(_result);
  _warningLayout = new QVBoxLayout(_warningHolder);
  _warningLayout->setContentsMargins(0, 0, 0, 0);
  result->addWidget(_warningHolder);
  _chips = new ChipFlow(_result);
  _chips->setObjectName(QStringLiteral("ai-model-chips"));
  result->addWidget(_chips);
  _modelLabel = new QLabel(_result);
  _model = new QLineEdit(_result);
  _model->setObjectName(QStringLiteral("ai-model"));
  result->addWidget(_modelLabel);
  result->addWidget(_model);
  // textChanged covers typing as well as setText(), so a click on a chip reaches the marks by the
  // same path: the chip sets the field and the field marks the chips. The comparison goes through
  // literalButtonText() because the chips' captions did.
  connect(_model, &QLineEdit::textChanged, this, [this] {
    // Only the chips' marks follow the model field; the check result stays.
    for (QPushButton* chip : _chips->findChildren<QPushButton*>())
      chip->setChecked(chip->text() == literalButtonText(_model->text()));
  });
  _realtimeRow = new QWidget(_result);
  auto* realtime = new QVBoxLayout(_realtimeRow);
  realtime->setContentsMargins(0, 0, 0, 0);
  _realtimeSwitch = new QCheckBox(veko::tr(this, QStringLiteral("此模型支持实时语音通话")), _realtimeRow);
  _realtimeSwitch->setObjectName(QStringLiteral("ai-realtime"));
  auto* realtimeHint =
      new QLabel(veko::tr(this, QStringLiteral("服务需支持 OpenAI 兼容的 WebRTC 通话接口")), _realtimeRow);
  realtimeHint->setProperty("role", "muted");
  realtime->addWidget(_realtimeSwitch);
  realtime->addWidget(realtimeHint);
  result->addWidget(_realtimeRow);
  // The choice is kept when the vendor changes and this row is hidden; save() therefore looks at
  // the vendor too before using it.
  connect(_realtimeSwitch, &QCheckBox::toggled, this, [this](bool on) { _realtime = on; });
  _saveButton = new QPushButton(_result);
  _saveButton->setObjectName(QStringLiteral("ai-save"));
  _saveButton->setProperty("variant", "filled");
  result->addWidget(_saveButton);
  connect(_saveButton, &QPushButton::clicked, this, [this] { spawn(save()); });
  column->addWidget(_result);
  column->addStretch(1);

  // The order matters: retranslate() fills the vendor menu and refresh() then selects the current
  // vendor in it.
  retranslate();
  refresh();
}

void AiAddProviderScreen::paintEvent(QPaintEvent*) {
  // A page of its own: the theme's window colour behind it, whatever lies below the route.
  QPainter painter(this);
  painter.fillRect(rect(), palette().color(QPalette::Window));
}

void AiAddProviderScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) {
    // retranslate() empties and refills the vendor menu, which loses its selection, so refresh()
    // has to follow. It also takes the icon and chip colours from the new palette.
    retranslate();
    refresh();
  }
}

void AiAddProviderScreen::retranslate() {
  _heading->setText(veko::tr(this, "选择你的 AI 服务"));
  _explanation->setText(veko::tr(this, "密钥保存在这台设备。测试和对话只连接下方选定的厂商地址。"));
  _vendorLabel->setText(veko::tr(this, "AI 厂商"));
  _baseLabel->setText(veko::tr(this, "服务地址"));
  _keyLabel->setText(veko::tr(this, "API 密钥"));
  _key->setPlaceholderText(veko::tr(this, "粘贴所选厂商的密钥"));
  _key->setAccessibleName(veko::tr(this, "API 密钥"));
  _baseUrl->setAccessibleName(veko::tr(this, "服务地址"));
  _modelLabel->setText(veko::tr(this, "使用的模型"));
  _model->setAccessibleName(veko::tr(this, "使用的模型"));
  _vendorMenu->setAccessibleName(veko::tr(this, "AI 厂商"));
  _vendorMenu->clear();
  // The raw name travels as item data, so a choice is still recognised whatever language the menu
  // is shown in.
  for (const Preset& preset : presets()) _vendorMenu->addItem(veko::tr(this, preset.name), preset.name);
  _saveButton->setText(veko::tr(this, "保存并启用"));
}

// Brings every state-dependent widget in line with the fields. It can be called at any time and as
// often as needed: the warning and the chips are rebuilt from scratch, the rest is just set again.
void AiAddProviderScreen::refresh() {
  const ui::VekoPalette palette = ui::VekoPalette::of(this);
  const bool custom = _vendor == kCustomName;
  // findData() gives -1 for a name the menu lacks; the first entry is selected then.
  _vendorMenu->setCurrentIndex(std::max(0, _vendorMenu->findData(_vendor)));
  _vendorMenu->setEnabled(!_busy);
  // A preset's address can be read and copied but not typed over; only the custom service has an
  // editable one.
  _baseUrl->setReadOnly(!custom);
  _baseUrl->setEnabled(!_busy);
  _key->setEnabled(!_busy);
  _checkButton->setEnabled(!_busy);
  _checkButton->setText(_busy ? veko::tr(this, "正在连接…") : veko::tr(this, "测试连接并获取模型"));
  _checkButton->setIcon(_busy ? QIcon() : aiIcon(AiIcon::link, 18, palette.accent()));
  _spinner->setVisible(_busy);

  _result->setVisible(_check.has_value());
  if (_check) {
    const QString label = text(_check->value(QLatin1String("provider")).toObject(), "label");
    _connected->setText(veko::tr(this, "已连接：{0}", {isolatedName(label)}));
    _connected->setStyleSheet(QStringLiteral("font-weight:700;color:%1;").arg(palette.accent().name()));
  }
  // takeAt() hands the layout item over to the caller, so it is deleted here. The widget inside is
  // separate and goes through deleteLater(), which waits for the event loop.
  while (QLayoutItem* item = _warningLayout->takeAt(0)) {
    if (item->widget()) item->widget()->deleteLater();
    delete item;
  }
  if (_check && !_warning.isEmpty()) _warningLayout->addWidget(new Notice(aiLineText(_warning), true));
  _warningHolder->setVisible(_check && !_warning.isEmpty());

  QList<QPushButton*> chips;
  for (const QString& name : _models.mid(0, kChipLimit)) {
    auto* chip = new QPushButton(literalButtonText(aiLineText(name)));  // the provider names its models
    chip->setCheckable(true);
    chip->setChecked(name == _model->text());
    chip->setProperty("variant", "outlined");
    chip->setEnabled(!_busy);
    chip->setStyleSheet(QStringLiteral("QPushButton{min-height:32px;border-radius:16px;padding:0 12px;}"
                                       "QPushButton:checked{background:%1;color:%2;}")
                            .arg(palette.accentContainer().name(), palette.accent().name()));
    // The chip carries the full model name by value, because its caption has been altered for
    // display and could not be used as the model.
    connect(chip, &QPushButton::clicked, this, [this, name] {
      if (_busy) return;
      _model->setText(name);
    });
    chips.append(chip);
  }
  ui::makeChoices(chips);
  // The header declares the member as a plain QWidget; the constructor always makes it a ChipFlow,
  // which is what this cast relies on.
  static_cast<ChipFlow*>(_chips)->setChips(chips);
  _chips->setVisible(!chips.isEmpty());
  _model->setEnabled(!_busy);
  _realtimeRow->setVisible(custom);
  _realtimeSwitch->setEnabled(!_busy);
  _saveButton->setEnabled(!_busy);
  _saveButton->setIcon(aiIcon(AiIcon::check, 18, palette.dark() ? Qt::black : Qt::white));
}

// Forgets what the last check found but leaves the key, address and model fields as they are. With
// no check result, refresh() hides the model field and the save button, so a provider cannot be
// saved with details that differ from the tested ones.
void AiAddProviderScreen::invalidate() {
  _check.reset();
  _models.clear();
  _warning.clear();
  refresh();
}

void AiAddProviderScreen::selectVendor(const QString& name) {
  for (const Preset& preset : presets()) {
    if (preset.name != name) continue;
    _vendor = name;
    _baseUrl->setText(preset.baseUrl);
    // Another vendor's model name would count as typed by the user in the next check; an empty
    // field lets that check choose one.
    _model->clear();
    invalidate();
    return;
  }
}

QCoro::Task<void> AiAddProviderScreen::check() {
  // The flag also stops a second call made directly, since both coroutines are public and do not
  // depend on the disabled buttons alone.
  if (_busy || !_session) co_return;
  const QString key = _key->text().trimmed();
  const QString baseUrl = _baseUrl->text().trimmed();
  if (key.isEmpty() || baseUrl.isEmpty()) {
    toast(this, QStringLiteral("请填写密钥和服务地址"));
    co_return;
  }
  // The page and the session can both be destroyed while the request runs, so they are held by
  // pointers that turn null.
  QPointer<AiAddProviderScreen> self(this);
  QPointer<Session> session = _session;
  // The form greys while the check runs: the keyboard waits for the control that acted instead of Qt handing it
  // on through the page meanwhile.
  ui::KeyboardHandover handover(this);
  _busy = true;
  refresh();
  std::optional<QJsonObject> reply;
  try {
    auto asking = session->api(QStringLiteral("/ai/providers/check"), QStringLiteral("POST"),
                               QJsonObject{{"apiKey", key}, {"baseUrl", baseUrl}});
    reply = co_await asking;
  } catch (...) {
    // After a failure the reply stays empty: the block below is skipped, an earlier result is left
    // alone, and the form is enabled again at the end.
    if (self) toast(this, errorText(std::current_exception()));
  }
  // This has to come before any member is touched, since the page may have been closed during the
  // wait.
  if (!self) co_return;
  if (reply) {
    _check = reply;
    _models.clear();
    // A name or an address goes into a field whole and is laid out whole there: one that does not fit a
    // line is not one to choose, and is not taken.
    const auto fitsALine = [](const QString& value) { return aiLineText(value) == value; };
    // The page shows the first names that fit (its chips) and looks for two more, the one typed and the one
    // preferred: the server's list, as long as it makes it, is read no further than kModelsRead names, and a
    // name goes through the line gate only while the chips are not full.
    const QString typed = _model->text();
    const QString preferred = QStringLiteral("deepseek-chat");
    bool typedListed = false;
    bool preferredListed = false;
    // A reply without a models array reads as an empty list: no chips appear, the model field
    // keeps its text, and a name can still be typed by hand.
    const QJsonArray listed = reply->value(QLatin1String("models")).toArray();
    const qsizetype reach = std::min<qsizetype>(listed.size(), kModelsRead);
    for (qsizetype i = 0; i < reach; ++i) {
      const QJsonValue name = listed.at(i);
      if (!name.isString()) continue;
      ++_namesLookedAt;
      const QString model = name.toString();
      const bool shown = _models.size() < kChipLimit && fitsALine(model);
      if (shown) _models.append(model);
      // A typed name counts even when it gets no chip. With 12 chips filled and the typed model at
      // position 40, it is tested for fitting a line here and then kept in the field.
      typedListed = typedListed || (model == typed && (shown || fitsALine(model)));
      preferredListed = preferredListed || model == preferred;
    }
    _warning = text(*reply, "warning");
    // A reply without an address keeps the one that was tested.
    if (reply->value(QLatin1String("baseUrl")).isString() && fitsALine(text(*reply, "baseUrl")))
      _baseUrl->setText(text(*reply, "baseUrl"));
    // A list longer than the page reads may name the typed model further on: what the user typed is kept then.
    const bool typedMayBeListed = listed.size() > reach && !typed.trimmed().isEmpty();
    // An unlisted name is replaced by the preferred model if listed, otherwise by the first chip.
    // If 1500 names arrive, only 1000 are read, so a typed name not found among them is left in
    // place.
    if (!_models.isEmpty() && !typedListed && !typedMayBeListed)
      _model->setText(preferredListed ? preferred : _models.first());
  }
  _busy = false;
  refresh();
}

QCoro::Task<void> AiAddProviderScreen::save() {
  if (_busy || !_session) co_return;
  if (!_check || _model->text().trimmed().isEmpty()) {
    toast(this, QStringLiteral("请先测试连接并选择模型"));
    co_return;
  }
  QPointer<AiAddProviderScreen> self(this);
  QPointer<Session> session = _session;
  // As for the check; a saved provider closes the page onto its opener.
  ui::KeyboardHandover handover(this);
  _busy = true;
  refresh();
  bool saved = false;
  QString label;
  try {
    const QJsonObject vendor = _check->value(QLatin1String("provider")).toObject();
    // All three strings are required before anything is stored; the exception lands in the catch
    // below and becomes a toast like a failed request.
    for (const char* field : {"id", "label", "short"}) {
      if (!vendor.value(QLatin1String(field)).isString()) throw ApiException(utf8Text("服务返回的厂商信息不完整"), 0);
    }
    AiProvider provider;
    // The id is the current time in microseconds since the epoch, written as decimal text.
    provider.id = QString::number(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    provider.vendor = text(vendor, "id");
    // The names the server gives the vendor are kept and shown bounded as every name is.
    provider.label = shownName(text(vendor, "label"));
    provider.shortName = shownName(text(vendor, "short"));
    provider.baseUrl = _baseUrl->text().trimmed();
    provider.model = _model->text().trimmed();
    provider.apiKey = _key->text().trimmed();
    // Only a custom service can carry the flag. If it was switched on there and the user then
    // moved to a preset, the hidden switch is still on and this condition drops it.
    provider.realtimeWebRtc = _vendor == kCustomName && _realtime;
    label = provider.label;
    auto adding = session->aiProviders()->add(provider);
    co_await adding;
    saved = true;
  } catch (...) {
    if (self) toast(this, errorText(std::current_exception()));
  }
  if (!self) co_return;
  if (saved) {
    toast(this, veko::tr(this, "已启用 {0}", {isolatedName(label)}));
    if (auto* nav = ui::Navigator::of(this)) {
      // The busy flag is left set on the closing page, so a further click cannot add the provider
      // twice. Without a navigator the page stays, and the form is enabled again below.
      nav->popRoute(this);
      co_return;
    }
  }
  _busy = false;
  refresh();
}

}  // namespace veko
