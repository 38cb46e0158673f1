#include "app/ui/reports/report_photo.h"

#include <QAbstractScrollArea>
#include <QEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTimer>

#include "app/core/backend/api.h"
#include "app/core/base/spawn.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/image_viewer.h"
#include "app/ui/kit/progress_ring.h"
#include "app/ui/picture_decoder.h"

namespace veko {

namespace {
constexpr int kShownHeight = 200;
constexpr int kLoadingHeight = 80;

// The reads of protected pictures running and those waiting for one of them to end, in the order asked.
struct ReportPhotoReads {
  int running = 0;
  QList<QPointer<ProtectedReportPhoto>> waiting;
};

ReportPhotoReads& reportPhotoReads() {
  static ReportPhotoReads reads;
  return reads;
}

}  // namespace

ProtectedReportPhoto::ProtectedReportPhoto(Session* session, QString path, QWidget* parent)
    : QWidget(parent), _session(session), _path(std::move(path)), _opened(session) {
  setObjectName(QStringLiteral("report-photo"));
  setContentsMargins(0, 8, 0, 8);
  _stack = new QStackedLayout(this);
  _loadingBox = new QWidget(this);
  _loadingBox->setFixedHeight(kLoadingHeight);
  auto* centre = new QHBoxLayout(_loadingBox);
  centre->addWidget(new ui::ProgressRing(28, _loadingBox), 0, Qt::AlignCenter);
  _message = new QLabel(this);
  _message->setObjectName(QStringLiteral("report-photo-message"));
  _message->setProperty("role", "muted");
  _message->setTextFormat(Qt::PlainText);
  _button = new QPushButton(this);
  _button->setObjectName(QStringLiteral("report-photo-button"));
  _button->setFlat(true);
  _button->setCursor(Qt::PointingHandCursor);
  _button->setFixedHeight(kShownHeight);
  _button->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; padding: 0; }"));
  connect(_button, &QPushButton::clicked, this, [this] {
    if (_state == State::shown) spawn(openImageViewer(this, _session, _bytes));
  });
  _stack->addWidget(_loadingBox);
  _stack->addWidget(_message);
  _stack->addWidget(_button);
  if (_session) connect(_session, &Session::changed, this, [this] { follow(); });
  apply();
}

void ProtectedReportPhoto::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (_started) return;
  if (!_watching) {
    _watching = true;
    // Scrolling moves the page's column, not this widget: the scroll bars say when the view changed.
    for (QWidget* up = parentWidget(); up; up = up->parentWidget()) {
      auto* area = qobject_cast<QAbstractScrollArea*>(up);
      if (!area) continue;
      for (QScrollBar* bar : {area->verticalScrollBar(), area->horizontalScrollBar()})
        connect(bar, &QScrollBar::valueChanged, this, &ProtectedReportPhoto::startWhenNear);
    }
  }
  // The layout places the widget after it is shown.
  QTimer::singleShot(0, this, &ProtectedReportPhoto::startWhenNear);
}

void ProtectedReportPhoto::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  startWhenNear();
}

void ProtectedReportPhoto::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  startWhenNear();
}

bool ProtectedReportPhoto::nearView() const {
  for (const QWidget* up = parentWidget(); up; up = up->parentWidget()) {
    const auto* area = qobject_cast<const QAbstractScrollArea*>(up);
    if (!area) continue;
    const QWidget* viewport = area->viewport();
    const QRect view = viewport->rect();
    const QRect near = view.adjusted(-view.width(), -view.height(), view.width(), view.height());
    return near.intersects(QRect(mapTo(viewport, QPoint(0, 0)), size()));
  }
  return true;  // not scrolled: in view whenever shown
}

void ProtectedReportPhoto::startWhenNear() {
  // Until its layout placed it, a widget stands at the top of the page, in view or not; while the page's
  // layout still grows it squeezes the rows it placed into the view.
  if (_started || !isVisible() || !testAttribute(Qt::WA_Resized)) return;
  if (height() < minimumSizeHint().height() || !nearView()) return;
  _started = true;
  ReportPhotoReads& reads = reportPhotoReads();
  if (reads.running < kReadsAtOnce) {
    ++reads.running;
    spawn(read());
  } else {
    reads.waiting.append(this);
  }
}

void ProtectedReportPhoto::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) apply();
}

QCoro::Task<void> ProtectedReportPhoto::read() {
  // The read's turn passes on when it ends, however it ends (its widget may go while the server answers).
  struct Turn {
    ~Turn() {
      ReportPhotoReads& reads = reportPhotoReads();
      while (!reads.waiting.isEmpty()) {
        const QPointer<ProtectedReportPhoto> next = reads.waiting.takeFirst();
        if (!next) continue;
        spawn(next->read());
        return;
      }
      --reads.running;
    }
  } turn;
  QPointer<ProtectedReportPhoto> self(this);
  _read = State::loading;
  apply();
  State outcome = State::failed;
  QByteArray bytes;
  try {
    // Through the session, which holds the read behind the desktop lock as every picture's; only for the
    // account the page was opened for.
    if (!_session || !_opened.sameAsOpened(_session) || !std::dynamic_pointer_cast<RemoteBackend>(_opened.backend))
      throw ApiException(QStringLiteral("需要连接服务"), 0);
    auto reading = _session->protectedImage(_path);
    bytes = co_await reading;
    outcome = State::shown;
  } catch (...) {
    outcome = State::failed;
  }
  if (!self) co_return;
  if (outcome == State::failed) {
    settle(State::failed, {});
    co_return;
  }
  // Decoded once, off the UI thread and no larger than shown; the pixels are kept for every later change
  // of the session, which only decides whether they show.
  _bytes = bytes;
  const QSize box = QSize(kShownHeight * 4, kShownHeight) * devicePixelRatioF();
  PictureDecoder::shared()->decode(bytes, box, PictureFit::contain, this, [this](const QImage& image) {
    if (image.isNull()) {
      settle(State::undecodable, {});
      return;
    }
    // The picture fills the box's height or width, a small one drawn larger.
    const QSize fit = image.size().scaled(QSize(kShownHeight * 4, kShownHeight), Qt::KeepAspectRatio);
    _button->setIcon(QIcon(QPixmap::fromImage(image)));
    _button->setIconSize(fit);
    _button->setFixedWidth(fit.width());
    settle(State::shown, image.size());
  });
}

void ProtectedReportPhoto::settle(State outcome, QSize decoded) {
  _decoded = decoded;
  _read = outcome;
  if (outcome != State::shown) _button->setIcon(QIcon());
  apply();
  updateGeometry();
  emit settled();
}

void ProtectedReportPhoto::follow() { apply(); }

void ProtectedReportPhoto::apply() {
  const bool same = _opened.sameAsOpened(_session);
  _state = same ? _read : State::hidden;
  switch (_state) {
    case State::idle:
    case State::loading:
      _stack->setCurrentWidget(_loadingBox);
      break;
    case State::failed:
      _message->setText(veko::tr(this, QStringLiteral("图片暂时无法加载")));
      _stack->setCurrentWidget(_message);
      break;
    case State::undecodable:
      _message->setText(veko::tr(this, QStringLiteral("无法显示图片")));
      _stack->setCurrentWidget(_message);
      break;
    case State::shown:
      _button->setAccessibleName(veko::tr(this, QStringLiteral("查看举报相关图片")));
      _stack->setCurrentWidget(_button);
      break;
    case State::hidden:
      break;
  }
  // Another account's screen shows nothing of this one's reports.
  if (_state == State::hidden) hide();
}

}  // namespace veko
