#pragma once
// The one set of small line icons of the interface, drawn with the painter so the interface needs no
// icon font. Each glyph is drawn on a 24-unit grid (the feather on 32) in one colour; strokes scale
// with the box. The per-screen icon enums (chat, feed, agent, call, profile, ...) map onto these.
//
//   QIcon search = glyphIcon(Glyph::search, 24, palette.text());
//   paintGlyph(painter, Glyph::forum, QRectF(0, 0, 24, 24), palette.accent());
//   paintGlyph(painter, Glyph::heart, box, colour, 1.8);  // the thinner line of the feed's icons
#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QRectF>

class QPainter;

namespace veko::ui {

enum class Glyph {
  // The tabs, app bars and empty states.
  globe,
  blocks,
  forum,
  sparkles,
  person,
  people,
  groups,
  search,
  tune,
  add,
  close,
  article,
  settings,
  lockClock,
  desktop,
  chevronRight,
  arrowBack,
  arrowForward,
  moreVert,
  groupAdd,
  key,
  // Filled vector shapes.
  feather,  // on a 32-unit grid
  paperPlane,
  // Conversation, feed and people.
  emoji,
  keyboard,
  photo,
  camera,
  phone,
  hangUp,
  file,
  video,
  videoOff,
  download,
  reply,
  bookmark,
  bookmarkFilled,
  bookmarkRemove,
  copy,
  textFields,
  bell,
  bellOff,
  chatBubble,
  heart,
  heartFilled,
  forward,
  moreHoriz,
  refresh,
  arrowUp,
  hidden,
  image,
  share,
  flag,
  block,
  noteAdd,
  reset,
  retry,
  mic,
  micOff,
  speaker,
  flip,
  // AI and agent screens.
  link,
  check,
  edit,
  trash,
  editAvatar,
  picture,
  restore,
  folder,
  speed,
  checklist,
  puzzle,
  extension,
  menu,
  menuOpen,
  panel,
  panelOpen,
  play,
  stop,
  stopSmall,
  hand,
  checkCircle,
  timelapse,
  error,
  page,
  pageLines,
  document,
  code,
  explore,
  arrowNorthWest,
  attach,
  paperClip,
  dropDown,
  chevronDown,
  lightbulb,
  terminal,
  house,
  tuneOutline,
  shieldPlain,
  verifiedUser,
  // Account pages, the community's member list and the image viewer.
  eye,
  eyeOff,
  padlock,
  swapPerson,
  server,
  addPerson,
  checkBadge,
  repeat,
  shareFilled,
  // The Agent tab's module catalogue.
  folderRounded,
  reload,
  plugin,
  searchOff,
  photoFrame,
  verifiedSeal,
  // The look pages, the device pages, the agent's picture buttons and the start-up failure.
  sun,
  moon,
  checkDisc,  // a filled disc with a white tick, whatever the colour
  smartphone,
  padlockClosed,
  landscape,
  errorMark,
  refreshSolid,
  // Settings rows and the me tab (they stay last: they scale their own points).
  wallpaper,
  bellRounded,
  sliders,
  switchAccount,
  circle,
  lock,
  shield,
  blocked,
  articleLines,
  bookmarkWide,
  smile,
  videocam,
  sparkle,
  storage,
  wallet,
  update,
  help,
  info,
  palette,
  pencil,
  accountCircle,
  photoLibrary,
  account,
};

// How the glyph's grid meets a box that is not square: centred at the box's shorter side, or stretched
// to fill it (the drawn buttons scale their grid unevenly).
enum class GlyphFit { centred, stretched };

// Which pixel densities an icon carries: 1x and 2x, or only one of them.
enum class GlyphDensity { both, doubleOnly, singleOnly };

// `stroke` is the line width in grid units.
void paintGlyph(QPainter& painter, Glyph glyph, const QRectF& box, const QColor& colour, qreal stroke = 2.0,
                GlyphFit fit = GlyphFit::centred);
QIcon glyphIcon(Glyph glyph, int size, const QColor& colour, qreal stroke = 2.0,
                GlyphDensity density = GlyphDensity::both);
// One picture of `size` logical pixels at `ratio` device pixels each (a label's pixmap).
QPixmap glyphPixmap(Glyph glyph, int size, const QColor& colour, qreal ratio, qreal stroke = 2.0);

}  // namespace veko::ui
