// Model: constant pixels in read-only memory for the life of the process. The pixels come from the committed file
// named by BPH_WINDOW_ICON_PATH (drawn from the same source as the logo), pulled in with `.incbin`.
#include "platform/assets/embedded_assets.hpp"

__asm__(".pushsection .rodata.bph_window_icon,\"a\"\n"
        ".balign 16\n"
        ".globl bph_default_window_icon_rgba\n"
        ".hidden bph_default_window_icon_rgba\n"
        "bph_default_window_icon_rgba:\n"
        ".incbin \"" BPH_WINDOW_ICON_PATH "\"\n"
        ".popsection\n");

extern "C" const std::uint8_t bph_default_window_icon_rgba[];

namespace platform::assets {

std::span<const std::uint8_t, 4096> default_window_icon_rgba()
{
    return std::span<const std::uint8_t, 4096>(bph_default_window_icon_rgba, 4096);
}

} // namespace platform::assets
