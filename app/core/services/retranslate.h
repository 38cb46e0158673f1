#pragma once
// A text already shown, in the language of `context` now: the source text of `shown` (itself, or the
// source of an English row) translated again. A widget that was handed a translated text calls it on a
// change of language; a text of no row (a name, a server's words) comes back as it is.
//
//   _title->setText(retranslate(this, _title->text()));   // in changeEvent, on QEvent::LanguageChange
#include <QString>

class QObject;

namespace veko {

QString retranslate(const QObject* context, const QString& shown);

}  // namespace veko
