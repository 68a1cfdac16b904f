/*
 * Serves the program's embedded files from the Qt resource tree under ":/mirl/". Two fixed path
 * tables and the brand image form the program's own files, and a KitSource supplies the UI kit's
 * files under "kit/". AppAssets::load tries the program's own paths before the kit, so a program
 * path hides a kit file of the same name. list merges the kit's listing with the program paths
 * under a prefix. Bytes are handed out as views into the resource data, not copies.
 */
#include "platform/assets.hpp"

#include <QDirIterator>
#include <QResource>
#include <algorithm>
#include <array>

#include "platform/utf8.hpp"

namespace mirl_desktop::platform::assets {

namespace {

constexpr std::array<std::string_view, 13> ui_icon_paths = {
    "icons/log-out.svg",       "icons/chevron-right.svg",
    "icons/calendar-days.svg", "icons/message-square.svg",
    "icons/lock.svg",          "icons/bot.svg",
    "icons/eye.svg",           "icons/square-check-big.svg",
    "icons/arrow-up.svg",      "icons/arrow-down.svg",
    "icons/minus.svg",         "icons/circle-alert.svg",
    "icons/search.svg",
};

constexpr std::array<std::string_view, 30> board_icon_paths = {
    "icons/box.svg",      "icons/briefcase.svg",     "icons/folder.svg",   "icons/star.svg",
    "icons/heart.svg",    "icons/rocket.svg",        "icons/zap.svg",      "icons/target.svg",
    "icons/flag.svg",     "icons/bookmark.svg",      "icons/coffee.svg",   "icons/code.svg",
    "icons/database.svg", "icons/file-text.svg",     "icons/globe.svg",    "icons/house.svg",
    "icons/layers.svg",   "icons/list-todo.svg",     "icons/music.svg",    "icons/package.svg",
    "icons/settings.svg", "icons/shopping-cart.svg", "icons/terminal.svg", "icons/users.svg",
    "icons/calendar.svg", "icons/camera.svg",        "icons/clock.svg",    "icons/compass.svg",
    "icons/cpu.svg",      "icons/crown.svg",
};

// Checks table membership first, so a path missing from the table gives none even when a resource
// with that path exists.
template <std::size_t N>
std::optional<QByteArray> load_from(const std::array<std::string_view, N>& table,
                                    std::string_view path) {
    if (std::find(table.begin(), table.end(), path) == table.end()) {
        return std::nullopt;
    }
    return embedded(path);
}

}  // namespace

std::optional<QByteArray> embedded(std::string_view path) {
    // For example, "icons/lock.svg" resolves to ":/mirl/icons/lock.svg".
    const QResource resource(QStringLiteral(":/mirl/") + platform::qstr(path));
    // For a compressed resource, data() returns the compressed bytes, so such files are refused
    // rather than returned unreadable.
    if (!resource.isValid() || resource.compressionAlgorithm() != QResource::NoCompression) {
        return std::nullopt;
    }
    // fromRawData borrows the resource's memory, so the array stays valid only while that resource
    // is registered.
    return QByteArray::fromRawData(reinterpret_cast<const char*>(resource.data()),
                                   static_cast<qsizetype>(resource.size()));
}

KitSource kit_files() {
    return KitSource{
        [](std::string_view path) -> LoadResult {
            // Paths are relative to the kit, so "x.svg" becomes "kit/x.svg". A missing file gives
            // none, never an AssetError.
            return embedded(std::string("kit/").append(path));
        },
        [](std::string_view prefix) -> ListResult {
            std::vector<std::string> out;
            const QString root = QStringLiteral(":/mirl/kit/");
            QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                // Strips the root so the names match what load expects, for example
                // ":/mirl/kit/a/b.svg" becomes "a/b.svg". An empty prefix keeps every file.
                std::string path = platform::utf8(it.next().mid(root.size()));
                if (path.starts_with(prefix)) {
                    out.push_back(std::move(path));
                }
            }
            return out;
        },
    };
}

// A kit with no files whose calls never fail, leaving only the program's own paths.
KitSource empty_kit() {
    return KitSource{
        [](std::string_view) -> LoadResult { return std::optional<QByteArray>{}; },
        [](std::string_view) -> ListResult { return std::vector<std::string>{}; },
    };
}

std::span<const std::string_view> UiIcons::paths() {
    return ui_icon_paths;
}
std::optional<QByteArray> UiIcons::load(std::string_view path) {
    return load_from(ui_icon_paths, path);
}
std::span<const std::string_view> BoardIcons::paths() {
    return board_icon_paths;
}
std::optional<QByteArray> BoardIcons::load(std::string_view path) {
    return load_from(board_icon_paths, path);
}

AppAssets::AppAssets(KitSource kit) : kit_(std::move(kit)) {}

LoadResult AppAssets::load(std::string_view path) const {
    // The brand image sits in neither table, so it is matched on its own.
    if (path == brand_image_path) {
        return embedded(brand_image_path);
    }
    if (auto file = BoardIcons::load(path)) {
        return file;
    }
    if (auto file = UiIcons::load(path)) {
        return file;
    }
    return kit_.load(path);
}

ListResult AppAssets::list(std::string_view prefix) const {
    auto listed = kit_.list(prefix);
    // A kit error is passed on as it is, with no program paths added.
    if (!listed) {
        return listed;
    }
    std::vector<std::string> out = std::move(*listed);
    auto add = [&](std::string_view path) {
        if (path.starts_with(prefix)) {
            out.emplace_back(path);
        }
    };
    std::for_each(board_icon_paths.begin(), board_icon_paths.end(), add);
    std::for_each(ui_icon_paths.begin(), ui_icon_paths.end(), add);
    add(brand_image_path);
    // Sorting then unique drops a path listed twice, such as a kit file with the same relative
    // name as a program path.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace mirl_desktop::platform::assets
