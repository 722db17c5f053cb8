/*
 * Puts four WOFF files into the object's read-only data with assembler directives and hands them
 * out as byte spans, so no font is read from disk at run time. The assembler sets a start and an
 * end label around each file, and a span's length is the distance between the two.
 */
#include "fonts.hpp"

// The files are assembled into the read-only data of this object; their
// folders come from the build (the bootstrap's pinned font packages).
#define TAVRO_EMBED(symbol, file)                                   \
  __asm__(".section .rodata\n.balign 16\n.global " #symbol "\n" #symbol \
          ":\n.incbin \"" file "\"\n.global " #symbol "_end\n" #symbol "_end:\n.previous\n")

// The folder macros must expand to string literals, because they are joined to the file name at
// compile time.
TAVRO_EMBED(tavro_font_sans_regular, TAVRO_PLEX_SANS_DIR "/IBMPlexSans-Regular.woff");
TAVRO_EMBED(tavro_font_sans_semibold, TAVRO_PLEX_SANS_DIR "/IBMPlexSans-SemiBold.woff");
TAVRO_EMBED(tavro_font_mono_regular, TAVRO_PLEX_MONO_DIR "/IBMPlexMono-Regular.woff");
TAVRO_EMBED(tavro_font_mono_bold, TAVRO_PLEX_MONO_DIR "/IBMPlexMono-Bold.woff");

extern "C" {
// C linkage keeps these names unmangled, so they match the assembler's labels.
extern const char tavro_font_sans_regular[], tavro_font_sans_regular_end[];
extern const char tavro_font_sans_semibold[], tavro_font_sans_semibold_end[];
extern const char tavro_font_mono_regular[], tavro_font_mono_regular_end[];
extern const char tavro_font_mono_bold[], tavro_font_mono_bold_end[];
}

namespace tavro::desktop {

std::array<std::span<const char>, 4> embedded_fonts() {
  return {std::span<const char>(tavro_font_sans_regular, tavro_font_sans_regular_end),
          std::span<const char>(tavro_font_sans_semibold, tavro_font_sans_semibold_end),
          std::span<const char>(tavro_font_mono_regular, tavro_font_mono_regular_end),
          std::span<const char>(tavro_font_mono_bold, tavro_font_mono_bold_end)};
}

}  // namespace tavro::desktop
