#pragma once
// What each file chooser of the program asks for, in the user's language: the dialog's title and the
// named group of types it offers. Every place that asks the user for a file takes its group from here,
// so the choosers read alike and none falls back to the toolkit's own (English) texts; the platform
// dialog opens pictures in the pictures folder and everything else in the home folder.
//
//   auto picking = dialogs->pickOpenOf(fileChoosers::pictures());   // 选择图片 · 图片 (*.png *.jpg …)

#include <QString>
#include <QStringList>

#include "app/platform/file_dialogs.h"

class QObject;

namespace veko::fileChoosers {

// A picture to open: PNG, JPEG, WebP or GIF.
platform::FileTypeGroup pictures(const QObject* context = nullptr);
// Any one file to open.
platform::FileTypeGroup anyFile(const QObject* context = nullptr);
// Files of one kind to open, offered under `label` (already in the user's language).
platform::FileTypeGroup filesOf(const QString& label, const QStringList& extensions, const QObject* context = nullptr);
// A place to save a file: any name, or one of a kind (`label`, `extensions`) when given.
platform::FileTypeGroup saveFile(const QObject* context = nullptr);
platform::FileTypeGroup saveFileOf(const QString& label, const QStringList& extensions,
                                   const QObject* context = nullptr);
// A place to save a picture, under any name.
platform::FileTypeGroup savePicture(const QObject* context = nullptr);

}  // namespace veko::fileChoosers
