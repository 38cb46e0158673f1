/*
 * Builds the groups that file dialogs are opened with: a label, a list of extensions and a title.
 * The open and save variants differ in their titles, and the "any file" forms reuse the general
 * ones with a shared label. Nothing is cached, so each call translates its texts anew.
 */
#include "app/core/services/file_choosers.h"

#include "app/core/services/translation.h"

namespace veko::fileChoosers {

namespace {
QString everyFileLabel(const QObject* context) { return veko::tr(context, QStringLiteral("所有文件")); }
}  // namespace

platform::FileTypeGroup pictures(const QObject* context) {
  return {veko::tr(context, QStringLiteral("图片")),
          {QStringLiteral("png"), QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("webp"),
           QStringLiteral("gif")},
          veko::tr(context, QStringLiteral("选择图片"))};
}

platform::FileTypeGroup anyFile(const QObject* context) { return filesOf(everyFileLabel(context), {}, context); }

// Only the title is translated here; `label` is used as passed, which is why anyFile translates
// its own first.
platform::FileTypeGroup filesOf(const QString& label, const QStringList& extensions, const QObject* context) {
  return {label, extensions, veko::tr(context, QStringLiteral("选择文件"))};
}

platform::FileTypeGroup saveFile(const QObject* context) { return saveFileOf(everyFileLabel(context), {}, context); }

platform::FileTypeGroup saveFileOf(const QString& label, const QStringList& extensions, const QObject* context) {
  return {label, extensions, veko::tr(context, QStringLiteral("保存文件"))};
}

platform::FileTypeGroup savePicture(const QObject* context) {
  return {everyFileLabel(context), {}, veko::tr(context, QStringLiteral("保存图片"))};
}

}  // namespace veko::fileChoosers
