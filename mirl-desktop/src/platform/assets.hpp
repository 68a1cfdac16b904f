// The program's embedded files: the UI icons, the board-tile icons and the
// brand image, in front of the UI kit's own files.
#pragma once

#include <QByteArray>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.hpp"

namespace mirl_desktop::platform::assets {

// The kit source failed (not "no such file", which is none).
struct AssetError {
    std::string message;
    friend bool operator==(const AssetError&, const AssetError&) = default;
};

using LoadResult = mirl_core::expected<std::optional<QByteArray>, AssetError>;
using ListResult = mirl_core::expected<std::vector<std::string>, AssetError>;

// What stands behind the program's own files: the UI kit's drawings (the
// widgets' own icons, embedded under "kit/").
struct KitSource {
    std::function<LoadResult(std::string_view path)> load;
    std::function<ListResult(std::string_view prefix)> list;
};
KitSource kit_files();
KitSource empty_kit();

// Embedded bytes handed out without copying.
struct UiIcons {
    static std::span<const std::string_view> paths();
    static std::optional<QByteArray> load(std::string_view path);
};
struct BoardIcons {
    static std::span<const std::string_view> paths();
    static std::optional<QByteArray> load(std::string_view path);
};

inline constexpr std::string_view brand_image_path = "brand/apple.svg";

class AppAssets {
  public:
    explicit AppAssets(KitSource kit = kit_files());
    // The brand image, then the board icons, then the UI icons, else the kit.
    // Paths match whole and case-sensitively.
    LoadResult load(std::string_view path) const;
    // The kit's list under `prefix` and every program path starting with it,
    // sorted by bytes, each once.
    ListResult list(std::string_view prefix) const;

  private:
    KitSource kit_;
};

// An embedded file by its resource path (e.g. "fonts/PlusJakartaSans-Bold.ttf"),
// without copying; none when the build did not embed it.
std::optional<QByteArray> embedded(std::string_view path);

}  // namespace mirl_desktop::platform::assets
