// Project icons: a picked image becomes a PNG of at most 256×256 in the icons folder, named
// after the project's id. The store's methods (setIcon, setIconBytes, iconPath, iconAge) are
// declared in store/config.h.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk {

struct Project;
class configStore;

// Longest side of a stored icon, in pixels.
constexpr int kIconMaxSide = 256;

// The patterns of the icon picker: only formats the decoder reads.
constexpr const char* kIconPickerPattern = "*.png;*.jpg;*.jpeg;*.gif";

// Decodes a PNG, JPEG or GIF (first frame), scales it down to fit kIconMaxSide (never up)
// and writes it to dest as PNG, replacing dest only once the new file is complete.
Result<void> pngThumbnail(const std::string& source, const std::string& dest);

// Icon bytes received from elsewhere: at most kIconMaxBytes, decoded as an image and written
// again as a PNG that fits kIconMaxSide.
inline constexpr size_t kIconMaxBytes = 1 << 20;
Result<std::string> iconFromBytes(std::string_view bytes);

// The front end's address of a project's icon: "/vesk-icon/<file>?v=<stamp>", the stamp being
// the file's modification time in Unix nanoseconds in base 36; empty without an icon file.
std::string iconURL(const configStore& store, const Project& p);

} // namespace vesk
