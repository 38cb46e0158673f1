/*
 * Builds a page for filing a report, optionally with pictures, and a coroutine that pushes it onto
 * the navigator. State changes go through the picture lists, the uploaded ids, the error and the
 * submitting flag, and restyle() then derives texts and enabled states from them. Sending runs in
 * a fixed order: find the target's id, upload the pictures one by one, then post a ticket that
 * names the uploaded ids. A failed attempt keeps its uploads and its client id, so the next one
 * resumes from there. The page belongs to the account it was opened under, which is checked again
 * after the awaits.
 */
#include "app/ui/reports/report_form.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/base/spawn.h"
#include "app/core/reports/reports.h"
#include "app/core/services/image_actions.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/keyed_column.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/theme.h"
#include "app/ui/page_parts.h"
#include "app/ui/picture_decoder.h"
#include "app/ui/reports/report_parts.h"

namespace veko {

namespace {

// Side of a tile in pixels; the decode size, the crop and the place of the remove button all
// derive from it, so they change together.
constexpr int kTile = 120;

// The middle square of a picture decoded to cover `side` pixels.
QPixmap coverPixmap(const QImage& decoded, int side) {
  // A null image gives a null pixmap, which the caller tests for before it touches the tile.
  if (decoded.isNull()) return {};
  // Expanding makes the shorter side equal `side` and lets the longer one overflow, and the box
  // then trims the overflow equally at both ends. A 200x100 image with side 120 becomes 240x120,
  // and the box starts at x = 60, y = 0.
  const QImage image = decoded.scaled(side, side, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
  const QRect box((image.width() - side) / 2, (image.height() - side) / 2, side, side);
  return QPixmap::fromImage(image.copy(box));
}

}  // namespace

// Creates the widgets mostly without text; the closing restyle() fills them in, so it has to stay
// after the last widget it writes to.
ReportFormScreen::ReportFormScreen(Session* session, QString type, std::optional<QString> targetId, Options options,
                                   QWidget* parent)
    : QWidget(parent),
      _session(session),
      _type(std::move(type)),
      _targetId(std::move(targetId)),
      _options(std::move(options)),
      _opened(session) {
  setObjectName(QStringLiteral("report-form-screen"));
  QWidget* bar = makeAppBar(this, QStringLiteral("创建举报工单"));
  QVBoxLayout* column = makeCentredColumn(this, bar, 24, 8, 24, 32);
  column->setSpacing(12);
  QWidget* body = column->parentWidget();

  _intro = textLabel(QString(), QStringLiteral("muted"), body);
  column->addWidget(_intro);

  // The account field exists only when the caller gave no target id. restyle() and validate() test
  // _account while submit() tests _targetId, so the two conditions must stay in step.
  if (!_targetId) {
    _accountLabel = textLabel(QString(), QStringLiteral("label"), body);
    column->addWidget(_accountLabel);
    _account = new QLineEdit(body);
    _account->setObjectName(QStringLiteral("report-account"));
    _accountLabel->setBuddy(_account);
    column->addWidget(_account);
    _accountError = new ui::InlineError(body);
    _accountError->setProperty("role", "body");
    _accountError->belongsTo(_account);
    column->addWidget(_accountError);
    // Typing clears the message at once; the field is not checked again until the next submit.
    connect(_account, &QLineEdit::textChanged, this, [this] { _accountError->setError({}); });
  }

  _reasonLabel = textLabel(QString(), QStringLiteral("label"), body);
  column->addWidget(_reasonLabel);
  _counter = textLabel(QString(), QStringLiteral("muted"), body);
  _counter->setAlignment(Qt::AlignRight);
  // The counter is passed in here, so it is created before the text area although it is laid out
  // below it.
  _reason = limitedTextArea(body, 5, 10, kReportReasonMaxChars, _counter);
  _reason->setObjectName(QStringLiteral("report-reason"));
  _reasonLabel->setBuddy(_reason);
  column->addWidget(_reason);
  column->addWidget(_counter);
  _reasonError = new ui::InlineError(body);
  _reasonError->setProperty("role", "body");
  _reasonError->belongsTo(_reason);
  column->addWidget(_reasonError);
  connect(_reason, &QPlainTextEdit::textChanged, this, [this] { _reasonError->setError({}); });

  _tiles = new QWidget(body);
  _tiles->setObjectName(QStringLiteral("report-images"));
  _tileRow = new QHBoxLayout(_tiles);
  _tileRow->setContentsMargins(0, 0, 0, 0);
  _tileRow->setSpacing(12);
  _tileRow->addStretch(1);
  _tileRows = std::make_unique<ui::KeyedColumn>(_tileRow);
  _tiles->hide();
  column->addWidget(_tiles);

  _add = variantButton(QString(), QStringLiteral("outlined"), QStringLiteral("report-add-image"), body);
  connect(_add, &QPushButton::clicked, this, [this] { spawn(addImage()); });
  column->addWidget(_add, 0, Qt::AlignLeft);

  _errorLabel = new ui::InlineError(body);
  _errorLabel->setObjectName(QStringLiteral("report-error"));
  _errorLabel->setProperty("role", "body");
  column->addWidget(_errorLabel);

  _submit = variantButton(QString(), QStringLiteral("filled"), QStringLiteral("report-submit"), body);
  _submit->setMinimumHeight(44);
  // Has to wait until _submit exists, even though the error label sits above the button.
  _errorLabel->belongsTo(_submit);
  connect(_submit, &QPushButton::clicked, this, [this] { spawn(submit()); });
  column->addWidget(_submit);
  column->addStretch(1);
  restyle();
}

// Compares the account captured at construction with the session's present one. The coroutines ask
// this after an await, because the user may have switched accounts in the meantime.
bool ReportFormScreen::current() const { return _opened.sameAsOpened(_session); }

// Deleting the KeyedColumn held by _tileRows needs its complete type, which this file includes.
ReportFormScreen::~ReportFormScreen() = default;

// Finds the buttons by object name, so the name given in rebuildTiles() must match this one.
QList<QPushButton*> ReportFormScreen::removeButtons() const {
  QList<QPushButton*> out;
  for (auto* button : _tiles->findChildren<QPushButton*>(QStringLiteral("report-image-remove"))) out << button;
  return out;
}

void ReportFormScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) {
    restyle();
    // Tile colours and the remove tooltip are fixed when a tile is built, so new texts on the
    // other widgets are not enough.
    rebuildTiles();
  }
}

void ReportFormScreen::paintEvent(QPaintEvent*) { paintDetailsBackground(this); }

// Writes texts and enabled states from the current fields and changes none of the form's own
// state, so it may be called after any change.
void ReportFormScreen::restyle() {
  _intro->setText(veko::tr(this, QStringLiteral("请说明具体情况，可附上相关截图。只提交与举报有关的信息。")));
  if (_account) {
    _accountLabel->setText(veko::tr(this, QStringLiteral("被举报人的完整账号")));
    _account->setAccessibleName(_accountLabel->text());
    _account->setEnabled(!_submitting);
  }
  _reasonLabel->setText(veko::tr(this, QStringLiteral("举报理由")));
  _reason->setAccessibleName(_reasonLabel->text());
  _reason->setEnabled(!_submitting);
  _add->setText(veko::tr(this, QStringLiteral("添加图片（最多4张，每张3MB）")));
  _add->setIcon(ui::glyphIcon(ui::Glyph::add, 18, ui::VekoPalette::of(this).accent()));
  // Adding stays possible after a failed attempt that already uploaded something, since a new
  // picture goes to the end. With two ids uploaded, a third picture lands at index 2, just where
  // the next submit resumes.
  _add->setEnabled(!_submitting && _images.size() < kReportMaxImages);
  // _error holds the untranslated text and is translated here, so a language change also updates a
  // message already on screen.
  _errorLabel->setError(_error.isEmpty() ? QString() : veko::tr(this, _error));
  _submit->setText(_submitting ? veko::tr(this, QStringLiteral("正在提交…"))
                               : veko::tr(this, QStringLiteral("提交举报")));
  _submit->setEnabled(!_submitting);
  // Once a picture is on the server the uploaded ids must stay a prefix of the pictures.
  const bool locked = _submitting || !_uploaded.isEmpty();
  for (QPushButton* remove : removeButtons()) remove->setEnabled(!locked);
}

void ReportFormScreen::rebuildTiles() {
  // Tiles are kept by picture: removing one leaves the others, and the remove button that has the
  // keyboard, standing; a new language or theme makes them again.
  const QVariantList look{VekoStrings::languageOf(this), ui::VekoPalette::of(this).softSurface()};
  const QString removeText = veko::tr(this, QStringLiteral("移除图片"));
  for (int i = 0; i < _images.size(); ++i) {
    // The key stays with its picture for as long as it is attached, while the index shifts when an
    // earlier picture is removed.
    const quint64 key = _imageKeys.at(i);
    const QByteArray bytes = _images.at(i);
    _tileRows->add(QString::number(key), look, [this, key, bytes, removeText] {
      auto* tile = new QLabel(_tiles);
      tile->setObjectName(QStringLiteral("report-image-tile"));
      tile->setFixedSize(kTile, kTile);
      tile->setAlignment(Qt::AlignCenter);
      tile->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 12px; }")
                              .arg(ui::VekoPalette::of(this).softSurface().name()));
      // Decoded off the UI thread, no larger than the tile.
      QPointer<QLabel> shownTile(tile);
      PictureDecoder::shared()->decode(bytes, QSize(kTile, kTile), PictureFit::cover, tile,
                                       [shownTile](const QImage& image) {
                                         const QPixmap cover = coverPixmap(image, kTile);
                                         // The decode can finish after the tile was removed, hence
                                         // the guarded pointer. A null pixmap leaves the tile with
                                         // its plain background.
                                         if (shownTile && !cover.isNull()) shownTile->setPixmap(cover);
                                       });
      auto* remove = new QPushButton(tile);
      remove->setObjectName(QStringLiteral("report-image-remove"));
      remove->setIcon(ui::glyphIcon(ui::Glyph::close, 16, Qt::white));
      remove->setToolTip(removeText);
      remove->setAccessibleName(removeText);
      remove->setFixedSize(28, 28);
      remove->setCursor(Qt::PointingHandCursor);
      remove->setStyleSheet(
          QStringLiteral("QPushButton { background: rgba(0,0,0,150); border-radius: 14px; padding: 0; }"
                         "QPushButton:disabled { background: rgba(0,0,0,60); }"));
      // With a 28 pixel button this starts at x = 88 and ends at 116, leaving 4 pixels at the
      // right as at the top.
      remove->move(kTile - 32, 4);
      // The index is looked up at click time. With keys 0, 1, 2, removing key 1 moves key 2 to
      // index 1, so an index captured here would go stale. An unknown key gives -1, which
      // removeImage() ignores.
      connect(remove, &QPushButton::clicked, this, [this, key] { removeImage(_imageKeys.indexOf(key)); });
      return tile;
    });
  }
  _tileRows->end();
  // A tile's place in the row is its name.
  for (int i = 0; i < _images.size(); ++i)
    if (QWidget* tile = _tileRows->at(QString::number(_imageKeys.at(i))))
      tile->setAccessibleName(veko::tr(this, QStringLiteral("图片")) + QStringLiteral(" %1").arg(i + 1));
  _tiles->setVisible(!_images.isEmpty());
  restyle();
}

// Repeats the lock that restyle() puts on the buttons. _images and _imageKeys are parallel lists,
// so both lose the same index before the tiles are rebuilt.
void ReportFormScreen::removeImage(int index) {
  if (_submitting || !_uploaded.isEmpty() || index < 0 || index >= _images.size()) return;
  _images.removeAt(index);
  _imageKeys.removeAt(index);
  rebuildTiles();
}

QCoro::Task<void> ReportFormScreen::addImage() {
  if (_submitting || _images.size() >= kReportMaxImages) co_return;
  QPointer<ReportFormScreen> self(this);
  auto dialogs = _options.dialogs;
  // A coroutine lambda reads its captures from the lambda object, not from its own frame, so it is
  // kept in a local that lives through the co_await below.
  auto work = [self, dialogs]() -> QCoro::Task<void> {
    auto picking = pickPhotoBytes(dialogs);
    const std::optional<QByteArray> picked = co_await picking;
    // Nothing picked, a closed page or another account all end quietly, before the size is looked
    // at.
    if (!picked || !self || !self->current()) co_return;
    if (picked->size() > kReportImageMaxBytes) throw ApiException(QStringLiteral("举报图片不能超过3MB"), 0);
    // A picture picked while a submission started, or past the fourth, is not attached.
    if (self->_submitting || self->_images.size() >= kReportMaxImages) co_return;
    self->_images << *picked;
    self->_imageKeys << self->_nextImageKey++;
    self->rebuildTiles();
  };
  co_await guarded(this, work);
}

// Checks both fields without returning early, so two empty fields show both messages at once. Text
// made only of spaces counts as empty.
bool ReportFormScreen::validate() {
  bool valid = true;
  if (_account && _account->text().trimmed().isEmpty()) {
    _accountError->setError(veko::tr(this, QStringLiteral("请输入完整账号")));
    valid = false;
  }
  if (_reason->toPlainText().trimmed().isEmpty()) {
    _reasonError->setError(veko::tr(this, QStringLiteral("请填写举报理由")));
    valid = false;
  }
  return valid;
}

// Sends the report, and may be called again after a failure. Each co_await can outlive the page,
// so `self` is tested before any member is touched again.
QCoro::Task<void> ReportFormScreen::submit() {
  if (_submitting) co_return;
  if (!validate() || !current()) co_return;
  QPointer<ReportFormScreen> self(this);
  Session* session = _session;
  // Greyed while it sends: the keyboard goes straight to where sending leads (the page's opener) or back
  // to where it was when it fails, not down the page's controls meanwhile.
  ui::KeyboardHandover handover(this);
  _submitting = true;
  _error.clear();
  // Made once per form and reused on a retry, so repeated attempts carry the same id.
  if (_clientId.isEmpty()) _clientId = newReportClientId();
  restyle();
  try {
    // Thrown inside the try so that it reaches the error label like a failed request, before
    // anything is sent.
    if (_opened.backend && _opened.backend->isDemo())
      throw ApiException(QStringLiteral("举报工单需要登录并连接服务"), 0);
    QString target;
    if (_targetId) {
      target = *_targetId;
    } else {
      const QString path = QStringLiteral("/users?search=") + encodeQueryValue(_account->text().trimmed());
      auto searching = session->api(path);
      const QJsonObject reply = co_await searching;
      if (!self) co_return;
      const QJsonValue users = reply.value(QLatin1String("users"));
      const QJsonArray list = users.toArray();
      // Exactly one match is accepted: no user and several users give the same message. An id that
      // is not a string reads as empty below and ends the same way.
      if (!users.isArray() || list.size() != 1 || !list.at(0).isObject())
        throw ApiException(QStringLiteral("未找到此账号"), 0);
      target = list.at(0).toObject().value(QLatin1String("id")).toString();
      if (target.isEmpty()) throw ApiException(QStringLiteral("未找到此账号"), 0);
    }
    bool stopped = !current();
    // Starts after the ids already held. If the second of three uploads fails, _uploaded has one
    // entry and the next submit begins at i = 1. A change of account sets `stopped`, which skips
    // both the remaining uploads and the ticket.
    for (qsizetype i = _uploaded.size(); !stopped && i < _images.size(); ++i) {
      const QJsonObject body{{QStringLiteral("base64"), QString::fromLatin1(_images.at(i).toBase64())}};
      auto uploading = session->api(QStringLiteral("/reports/images"), QStringLiteral("POST"), body);
      const QJsonObject reply = co_await uploading;
      if (!self) co_return;
      const QJsonValue imageId = reply.value(QLatin1String("imageId"));
      // Not an ApiException, so it ends in the general handler with the generic message.
      if (!imageId.isString() || imageId.toString().isEmpty()) throw std::runtime_error("no image id");
      // Stored after each reply rather than at the end, so a later failure does not lose it; the
      // restyle() that follows locks the remove buttons.
      _uploaded << imageId.toString();
      restyle();
      stopped = !current();
    }
    if (!stopped) {
      const QJsonObject ticket{{QStringLiteral("type"), _type},
                               {QStringLiteral("targetId"), target},
                               {QStringLiteral("reason"), _reason->toPlainText().trimmed()},
                               {QStringLiteral("imageIds"), QJsonArray::fromStringList(_uploaded)},
                               {QStringLiteral("clientId"), _clientId}};
      auto filing = session->api(QStringLiteral("/reports"), QStringLiteral("POST"), ticket);
      co_await filing;
      if (!self) co_return;
      // After a switch of account during filing there is no toast and no pop; control falls
      // through to the reset at the end.
      if (current()) {
        _submitting = false;
        toast(this, QStringLiteral("举报工单已提交"));
        if (auto* nav = ui::Navigator::of(this)) nav->popRoute(this);
        co_return;
      }
    }
  } catch (const ApiException&) {
    // An exception skips the `self` tests in the try block, so the page is tested again here. The
    // message is kept only for the account that sent the report.
    if (self && current()) _error = errorText(std::current_exception());
  } catch (...) {
    if (self && current()) _error = QStringLiteral("提交未完成，请稍后重试");
  }
  if (!self) co_return;
  // Reached after a failure or a stop; the form becomes editable again with its text and pictures
  // kept.
  _submitting = false;
  restyle();
}

// Does nothing without a navigator or a session. The strings and options are taken by value, so
// the coroutine owns them and can move them into the screen.
QCoro::Task<void> openReport(QWidget* from, Session* session, QString type, std::optional<QString> targetId,
                             ReportFormScreen::Options options) {
  auto* nav = from ? ui::Navigator::of(from) : nullptr;
  if (!nav || !session) co_return;
  auto pushing = nav->push(new ReportFormScreen(session, std::move(type), std::move(targetId), std::move(options)));
  co_await pushing;
}

}  // namespace veko
