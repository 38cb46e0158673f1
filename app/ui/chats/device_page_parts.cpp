/*
 * Supplies the frame of a device page: a scrolling column for its rows, a title bar with back and
 * optional refresh, and a check that tells a 404 answer from other failures. The builders keep no
 * state; the widgets they make belong to the Qt parents passed in. Both button connections use the
 * screen as context, so they end when it is destroyed.
 */
#include "app/ui/chats/device_page_parts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLayoutItem>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/backend/api.h"
#include "app/core/services/translation.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"

namespace veko {

QVBoxLayout* deviceRowsColumn(QWidget* screen, int spacing) {
  auto* outer = new QVBoxLayout(screen);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* scroll = new QScrollArea(screen);
  scroll->setFrameShape(QFrame::NoFrame);
  // The body follows the viewport's width; without this it would keep its own size hint while the
  // rows change.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* body = new QWidget();
  auto* rows = new QVBoxLayout(body);
  rows->setContentsMargins(0, 0, 0, 0);
  // A negative spacing keeps the style's default gap, while 0 is applied and packs the rows
  // together.
  if (spacing >= 0) rows->setSpacing(spacing);
  scroll->setWidget(body);
  outer->addWidget(scroll, 1);
  return rows;
}

QWidget* devicePageBar(QWidget* screen, QWidget* parent, const QString& prefix, const QString& title,
                       const QString& refreshTip, bool refreshEnabled, std::function<void()> onRefresh,
                       bool translateTitle) {
  const ui::VekoPalette palette = ui::VekoPalette::of(screen);
  auto* bar = new QWidget(parent);
  auto* barRow = new QHBoxLayout(bar);
  barRow->setContentsMargins(8, 4, 8, 4);
  auto* back = new QToolButton(bar);
  back->setObjectName(prefix + QStringLiteral("-back"));
  back->setAutoRaise(true);
  back->setIcon(ui::glyphIcon(ui::Glyph::arrowBack, 24, palette.text()));
  back->setIconSize(QSize(24, 24));
  back->setMinimumSize(44, 44);
  back->setToolTip(veko::tr(screen, QStringLiteral("返回")));
  back->setAccessibleName(back->toolTip());
  QObject::connect(back, &QToolButton::clicked, screen, [screen] {
    if (auto* nav = ui::Navigator::of(screen)) nav->popRoute(screen);
  });
  barRow->addWidget(back);
  // With translateTitle false the title is shown as given; plain text keeps any markup in it from
  // being rendered.
  auto* label = new QLabel(translateTitle ? veko::tr(screen, title) : title, bar);
  label->setTextFormat(Qt::PlainText);
  ui::setScaledStyleSheet(label, QStringLiteral("font-size:20px;font-weight:700;"));
  barRow->addWidget(label, 1);
  // An empty onRefresh gives a bar with no refresh button, and refreshTip and refreshEnabled are
  // then ignored.
  if (!onRefresh) return bar;
  auto* reload = new QToolButton(bar);
  reload->setObjectName(prefix + QStringLiteral("-refresh"));
  reload->setAutoRaise(true);
  reload->setText(QStringLiteral("⟳"));
  ui::setScaledStyleSheet(reload, QStringLiteral("font-size:20px;"));
  reload->setMinimumSize(44, 44);
  reload->setToolTip(veko::tr(screen, refreshTip));
  reload->setAccessibleName(reload->toolTip());
  reload->setEnabled(refreshEnabled);
  QObject::connect(reload, &QToolButton::clicked, screen, std::move(onRefresh));
  barRow->addWidget(reload);
  return bar;
}

// Rethrows to recover the type: an ApiException with status 404 gives true, one with 500 or any
// other exception false. The pointer must not be null, which std::rethrow_exception does not
// allow.
bool encryptionMissing(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ApiException& e) {
    return e.status() == 404;
  } catch (...) {
    return false;
  }
}

// The session's own words for the same state, so the settings row and the pages agree.
QString encryptionMissingText() { return QStringLiteral("当前服务尚未开放端到端加密"); }

}  // namespace veko
