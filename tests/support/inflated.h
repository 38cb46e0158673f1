#pragma once
// Bytes the compression library inflated, counted: a picture's pixels, its text chunks, its colour
// profile. A few kilobytes may inflate to megabytes, which is the work such a picture multiplies; a count
// gives the same verdict at any load of the machine.
//
//   const qint64 inflated = inflatedHere([&] { decodePicture(bytes, {80, 80}, PictureFit::cover); });
//   EXPECT_LE(inflated, ordinary) << "inflated at most what an ordinary picture of its size does";
//
// The program's own symbol stands in front of the library's, as the colour glyph layer does for the font
// library (test programs only).
#include <QtGlobal>
#include <functional>

namespace veko::test {

// Bytes inflated on the calling thread while `work` ran (what the window waits on when it is the
// window's thread).
qint64 inflatedHere(const std::function<void()>& work);

// Bytes inflated on any thread since the program started.
qint64 inflatedSoFar();

}  // namespace veko::test
