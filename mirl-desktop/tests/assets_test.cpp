// The embedded files and the order in which the asset source looks for them.
#include <gtest/gtest.h>

#include <QSvgRenderer>
#include <algorithm>

#include "platform/assets.hpp"
#include "ui/icons.hpp"

namespace mirl_desktop::platform::assets {
namespace {

// A kit that serves its own "icons/eye.svg" and a file of its own.
KitSource fake_kit(bool fail_list = false) {
    // The fake kit pairs a loader with a lister. The loader has three outcomes: bytes of "kit:"
    // followed by the path, an error for "broken", or an empty optional, which callers read as "no
    // such file".
    return KitSource{
        [](std::string_view path) -> LoadResult {
            // Only these four spellings resolve. The program's own eye.svg can then be shown to
            // win, while the leading-slash and capitalised spellings fall through to the kit
            // unchanged.
            if (path == "icons/eye.svg" || path == "icons/kit-only.svg" ||
                path == "/icons/eye.svg" || path == "icons/Eye.svg") {
                return std::optional<QByteArray>(QByteArray("kit:") +
                                                 QByteArray(path.data(), path.size()));
            }
            if (path == "broken") {
                return mirl_core::unexpected(AssetError{"kit failed"});
            }
            return std::optional<QByteArray>{};
        },
        [fail_list](std::string_view prefix) -> ListResult {
            // fail_list drives the listing's error path; the loader never fails on it.
            if (fail_list) {
                return mirl_core::unexpected(AssetError{"kit list failed"});
            }
            std::vector<std::string> out;
            // "icons/eye.svg" is listed again so the merge can be checked to keep one copy. An
            // empty prefix matches all three names, since every string starts with an empty view.
            for (const char* p : {"icons/eye.svg", "icons/kit-only.svg", "brand/kit.svg"}) {
                if (std::string_view(p).starts_with(prefix)) {
                    out.emplace_back(p);
                }
            }
            return out;
        },
    };
}

TEST(Assets, EveryTableEntryIsAnEmbeddedStrokeIcon) {
    // The two tables hold 13 + 30 = 43 program icons, the count the listing checks build on.
    EXPECT_EQ(UiIcons::paths().size(), 13u);
    EXPECT_EQ(BoardIcons::paths().size(), 30u);
    for (auto table : {UiIcons::paths(), BoardIcons::paths()}) {
        for (std::string_view path : table) {
            // empty_kit() leaves the embedded files as the only source. load gives an expected
            // holding an optional, so the assertion checks first that the call succeeded and then
            // that a file exists.
            auto file = AppAssets(empty_kit()).load(path);
            ASSERT_TRUE(file && *file) << path;
            const QByteArray& svg = **file;
            EXPECT_TRUE(svg.contains("viewBox=\"0 0 24 24\"")) << path;
            EXPECT_TRUE(svg.contains("stroke=\"currentColor\"")) << path;
            EXPECT_TRUE(svg.contains("stroke-width=\"2\"")) << path;
            EXPECT_TRUE(QSvgRenderer(svg).isValid()) << path;
        }
    }
    // The brand image is filled with black, not drawn with the current colour like the icons.
    auto brand = AppAssets(empty_kit()).load(brand_image_path);
    ASSERT_TRUE(brand && *brand);
    EXPECT_TRUE((*brand)->contains("fill=\"#000000\""));
}

TEST(Assets, ProgramFilesComeBeforeTheKits) {
    const AppAssets assets(fake_kit());
    struct Case {
        std::string_view path;
        std::optional<QByteArray> want_prefix;  // none: no file
    };
    // A prefix of "<!--" marks the program's embedded drawing, and "kit:" marks the fake kit's
    // bytes. The lookup neither folds case nor strips a leading slash.
    const Case cases[] = {
        {"icons/eye.svg", QByteArray("<!--")},       // the program's drawing, not the kit's
        {"icons/Eye.svg", QByteArray("kit:")},       // case matters
        {"/icons/eye.svg", QByteArray("kit:")},      // no normalisation
        {"icons/kit-only.svg", QByteArray("kit:")},  // the kit's own file
        {"icons/unknown.svg", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = assets.load(c.path);
        ASSERT_TRUE(got) << c.path;
        // got->has_value() is the inner optional, so a missing file is a successful load with no
        // bytes.
        ASSERT_EQ(got->has_value(), c.want_prefix.has_value()) << c.path;
        if (c.want_prefix) {
            EXPECT_TRUE((*got)->startsWith(*c.want_prefix))
                << c.path << " " << (*got)->left(20).data();
        }
    }
    // The kit's error comes through unchanged.
    auto broken = assets.load("broken");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, "kit failed");
}

TEST(Assets, LoadingHandsOutTheEmbeddedBytesWithoutCopying) {
    const AppAssets assets(empty_kit());
    auto a = assets.load("icons/eye.svg");
    auto b = assets.load("icons/eye.svg");
    ASSERT_TRUE(a && *a && b && *b);
    // Equal data pointers show that both loads share one buffer rather than each getting its own
    // bytes.
    EXPECT_EQ((*a)->constData(), (*b)->constData());
}

TEST(Assets, ListingMergesSortsAndDeduplicates) {
    const AppAssets assets(fake_kit());
    auto icons = assets.list("icons/");
    ASSERT_TRUE(icons);
    // 43 program icons plus the kit's one of its own; eye.svg once.
    EXPECT_EQ(icons->size(), 44u);
    EXPECT_TRUE(std::is_sorted(icons->begin(), icons->end()));
    EXPECT_EQ(std::count(icons->begin(), icons->end(), "icons/eye.svg"), 1);
    EXPECT_NE(std::find(icons->begin(), icons->end(), "icons/kit-only.svg"), icons->end());

    auto brand = assets.list("brand/");
    ASSERT_TRUE(brand);
    // The program's apple.svg and the kit's kit.svg, merged in sorted order.
    EXPECT_EQ(*brand, (std::vector<std::string>{"brand/apple.svg", "brand/kit.svg"}));

    auto all = assets.list("");
    ASSERT_TRUE(all);
    // 43 icons, brand/apple.svg, and the kit's two names of its own give 46. Fonts do not show up
    // in the listing.
    EXPECT_EQ(all->size(), 46u);

    auto none = assets.list("fonts/");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // A kit listing error fails the whole listing with the kit's message; no partial result comes
    // back.
    auto failed = AppAssets(fake_kit(true)).list("icons/");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "kit list failed");
}

TEST(Assets, TheRealKitHasItsOwnIcons) {
    // Default construction uses the real kit, which answers for these paths. Its 46 listed icons
    // are three more than the program's 43.
    const AppAssets assets;
    for (const char* path : {"icons/x.svg", "icons/plus.svg", "icons/ellipsis.svg"}) {
        auto icon = assets.load(path);
        ASSERT_TRUE(icon && *icon) << path;
    }
    auto listed = assets.list("icons/");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 46u);
}

TEST(Assets, FontsAreEmbedded) {
    for (const char* f : {"fonts/PlusJakartaSans-Regular.ttf", "fonts/PlusJakartaSans-Medium.ttf",
                          "fonts/PlusJakartaSans-SemiBold.ttf", "fonts/PlusJakartaSans-Bold.ttf"}) {
        auto bytes = embedded(f);
        ASSERT_TRUE(bytes) << f;
        // A lower bound on each font's size in bytes.
        EXPECT_GT(bytes->size(), 90000) << f;
    }
}

TEST(Icons, TintedWithTheColourAndCached) {
    // The cache lives as long as the process, so an earlier test (or run) may
    // have drawn these already: each is counted once at most.
    const int before = ui::icon_cache_size();
    // Asking for the same path, colour and size again must hit the cache, so the count grows by at
    // most one per new combination.
    const QPixmap red = ui::icon_pixmap(QStringLiteral("icons/minus.svg"), Qt::red, 24);
    const int with_red = ui::icon_cache_size();
    EXPECT_LE(with_red, before + 1);
    ASSERT_FALSE(red.isNull());
    const QImage image = red.toImage();
    // The minus sign is a horizontal stroke through the middle.
    const QColor mid = image.pixelColor(12, 12);
    EXPECT_GT(mid.alpha(), 200);
    EXPECT_GT(mid.red(), 200);
    EXPECT_LT(mid.green(), 40);
    const QPixmap again = ui::icon_pixmap(QStringLiteral("icons/minus.svg"), Qt::red, 24);
    // An equal cacheKey means the cached pixmap itself came back rather than a fresh drawing.
    EXPECT_EQ(again.cacheKey(), red.cacheKey());
    EXPECT_EQ(ui::icon_cache_size(), with_red);
    // The colour is part of the cache key, so blue is drawn separately.
    const QPixmap blue = ui::icon_pixmap(QStringLiteral("icons/minus.svg"), Qt::blue, 24);
    EXPECT_NE(blue.cacheKey(), red.cacheKey());
    EXPECT_GT(blue.toImage().pixelColor(12, 12).blue(), 200);
    EXPECT_LE(ui::icon_cache_size(), with_red + 1);
    // An unknown path yields a null pixmap rather than a failure.
    EXPECT_TRUE(ui::icon_pixmap(QStringLiteral("icons/nope.svg"), Qt::red, 24).isNull());
}

}  // namespace
}  // namespace mirl_desktop::platform::assets
