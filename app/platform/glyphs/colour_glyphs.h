#pragma once
// Colour emoji at the cost of letters. Linked into every program that draws text (the host program and the
// widget tests), not into the application library: only a symbol of the program itself can stand in front
// of the font library's for the toolkit.

namespace veko::platform {

// Whether a colour bitmap glyph's measures are read without decoding its picture (on unless switched off).
// Tests switch it off to draw the same text the slow way and compare the two.
bool colourGlyphMeasuresOnly();
void setColourGlyphMeasuresOnly(bool on);

// How many glyph loads were answered from measures alone since the program started (for tests that must
// know the path is in place, not only that text is fast).
long long colourGlyphLoadsSpared();

// How many colour glyph pictures were decoded since the program started: the work a colour emoji costs
// beyond a letter, which cost checks count.
long long colourGlyphPicturesDecoded();

}  // namespace veko::platform
