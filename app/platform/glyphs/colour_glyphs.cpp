// Colour emoji come from a bitmap font whose glyph pictures are PNG files. The toolkit (Qt 6.4) keeps no
// glyph cache for such a font and asks FreeType for a glyph's measures every time it shapes text, which
// for a label or a bubble is at every paint; to answer, FreeType decodes the glyph's whole picture, about
// 100 µs a glyph against 0.2 µs for the measures alone. A window of a few hundred emoji then spends
// seconds showing itself and most of a second on every later paint.
//
// The picture is needed only when the toolkit draws a glyph into its own picture cache, and it always does
// that by rendering the glyph it has just loaded. So a load that the toolkit asks for a colour bitmap
// glyph reads the measures only, and the picture is read when, and only if, the toolkit goes on to render
// that load. Both functions stand in front of FreeType's of the same name: the dynamic linker binds the
// toolkit's calls to the program's own symbols first. Calls from anything but the toolkit's GUI library
// (which might read the picture without rendering) pass through untouched.
#include "app/platform/glyphs/colour_glyphs.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace {

using LoadGlyph = FT_Error (*)(FT_Face, FT_UInt, FT_Int32);
using RenderGlyph = FT_Error (*)(FT_GlyphSlot, FT_Render_Mode);

std::atomic<bool> measuresOnly{true};
std::atomic<long long> spared{0};
std::atomic<long long> decoded{0};

LoadGlyph realLoad() {
  static const auto fn = reinterpret_cast<LoadGlyph>(dlsym(RTLD_NEXT, "FT_Load_Glyph"));
  return fn;
}

RenderGlyph realRender() {
  static const auto fn = reinterpret_cast<RenderGlyph>(dlsym(RTLD_NEXT, "FT_Render_Glyph"));
  return fn;
}

// The code of the toolkit's GUI library: the only caller whose loads are known to reach the picture
// through a render.
struct CodeRange {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  bool contains(const void* address) const {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    return at >= begin && at < end;
  }
};

CodeRange toolkitCode() {
  static const CodeRange range = [] {
    CodeRange found;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
          if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, "/libQt6Gui.so") == nullptr) return 0;
          auto* out = static_cast<CodeRange*>(data);
          for (int i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr)& segment = info->dlpi_phdr[i];
            if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
            out->begin = info->dlpi_addr + segment.p_vaddr;
            out->end = out->begin + segment.p_memsz;
            return 1;
          }
          return 0;
        },
        &found);
    return found;
  }();
  return range;
}

bool colourBitmapFace(FT_Face face) { return face && !FT_IS_SCALABLE(face) && FT_HAS_COLOR(face); }

// The load last answered from measures alone on this thread. The toolkit keeps a face to one thread and
// renders a load within the same call that made it, so the render that follows on this thread is the one
// that needs the picture.
struct MeasuredLoad {
  FT_Face face = nullptr;
  FT_UInt glyph = 0;
  FT_Int32 flags = 0;
};
thread_local MeasuredLoad measured;

}  // namespace

extern "C" __attribute__((visibility("default"))) FT_Error FT_Load_Glyph(FT_Face face, FT_UInt glyph, FT_Int32 flags) {
  measured = {};
  const LoadGlyph load = realLoad();
  if (load == nullptr) return FT_Err_Invalid_Argument;
  const bool wantsPictureLater = (flags & FT_LOAD_COLOR) && !(flags & (FT_LOAD_RENDER | FT_LOAD_NO_BITMAP));
  const auto decode = [&] {
    if ((flags & FT_LOAD_COLOR) && colourBitmapFace(face)) decoded.fetch_add(1, std::memory_order_relaxed);
    return load(face, glyph, flags);
  };
  if (!measuresOnly.load(std::memory_order_relaxed) || !wantsPictureLater || !colourBitmapFace(face) ||
      !toolkitCode().contains(__builtin_return_address(0)))
    return decode();
  const FT_Error error = load(face, glyph, flags | FT_LOAD_BITMAP_METRICS_ONLY);
  if (error != FT_Err_Ok) return decode();
  measured = {face, glyph, flags};
  spared.fetch_add(1, std::memory_order_relaxed);
  return FT_Err_Ok;
}

extern "C" __attribute__((visibility("default"))) FT_Error FT_Render_Glyph(FT_GlyphSlot slot, FT_Render_Mode mode) {
  const RenderGlyph render = realRender();
  if (render == nullptr) return FT_Err_Invalid_Argument;
  if (measured.face != nullptr && slot != nullptr && measured.face->glyph == slot && slot->bitmap.buffer == nullptr) {
    const MeasuredLoad again = measured;
    measured = {};
    decoded.fetch_add(1, std::memory_order_relaxed);
    if (const FT_Error error = realLoad()(again.face, again.glyph, again.flags); error != FT_Err_Ok) return error;
  }
  return render(slot, mode);
}

namespace veko::platform {

bool colourGlyphMeasuresOnly() { return measuresOnly.load(); }
void setColourGlyphMeasuresOnly(bool on) { measuresOnly.store(on); }
long long colourGlyphLoadsSpared() { return spared.load(); }
long long colourGlyphPicturesDecoded() { return decoded.load(); }

}  // namespace veko::platform
