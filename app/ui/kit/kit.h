#pragma once
// The widget kit in one include. What is where:
//
//   navigator.h    Navigator: the page stack (push/pop with a result, maybePop, popToFirst), modal
//                  dialogs and bottom sheets as routes, Navigator::of(widget); Completion for awaiting.
//   dialog.h       DialogCard: title, scrollable content, actions that close with a result.
//   snack_bar.h    SnackBarHost: the queued floating messages of an area (behind toast/guarded).
//   theme.h        buildVekoTheme/applyTheme, VekoPalette::of(widget), PreferenceTextScaler, the
//                  "role"/"variant" properties the style sheet knows.
//   motion.h       Motion: durations that drop to zero under reduced motion, fadeIn.
//   progress_ring.h ProgressRing: the circular progress indicator.
//   pickers.h      showDatePicker/showTimePicker: a day within a range, an hour and minute, as dialogs.
//   flow_layout.h  FlowLayout: items left to right, wrapping onto further lines.
//   layout_parts.h makePlainScroll/makeRowsScroll/makeCentredScroll: frameless vertical scroll areas
//                  (holding a column of rows, or a centred column); clearRows: emptying a column of rows;
//                  plainLabel: a wrapping label for outside text, never read as markup.
//   plain_reading.h installPlainReading: every label whose format nobody chose, and every tool tip, reads
//                  its text as written (applyTheme installs it).
//
// House rules for screens built on it:
//   - A screen is a QWidget pushed with Navigator::of(this)->push(new Screen(...)); it closes itself
//     with Navigator::of(this)->popRoute(this, result).
//   - Texts go through veko::tr where shown; screens refresh them on QEvent::LanguageChange, which
//     the root sends down the tree whenever the language preference changes.
//   - Hide-and-keep ("offstage"): hide() and setEnabled(false), so the widget keeps its state and
//     can't take the keyboard; undo both to show it again.
//   - A coroutine lambda must outlive its task: name it (auto body = [&]() -> QCoro::Task<> {...};
//     auto task = body();) or pass what it needs as parameters; never call a temporary closure.

#include "app/ui/kit/dialog.h"
#include "app/ui/kit/flow_layout.h"
#include "app/ui/kit/layout_parts.h"
#include "app/ui/kit/motion.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/pickers.h"
#include "app/ui/kit/plain_reading.h"
#include "app/ui/kit/progress_ring.h"
#include "app/ui/kit/snack_bar.h"
#include "app/ui/kit/theme.h"
