#pragma once

#include <cstddef>
#include <string_view>

namespace voxlet {

// A file of the page compiled into the executable (studio/sources.cmake
// generates the table), by the path it is served at.
struct EmbeddedFile {
  std::string_view path;
  std::string_view contentType;
  std::string_view bytes;
};

// The page's assets: the style sheet, the capture worklet, every module of
// studio/page and the pictures of ui/. The index is embedded on its own and
// served only at "/".
extern const EmbeddedFile kStudioAssets[];
extern const std::size_t kStudioAssets_count;

}  // namespace voxlet
