// The logo cache over a scripted fetcher: what is downloaded, when, how often,
// what is kept, and which tiles repaint.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImageReader>
#include <boost/json/parse.hpp>

#include "support.hpp"
#include "views/board_tile/logos.hpp"
#include "views/board_tile/tile_widget.hpp"

namespace mirl_desktop::views::board_tile {
namespace {

using namespace std::chrono_literals;

struct Pending {
    std::string url;
    FetchDone done;
};

// Keeps every request until the test answers it.
struct ScriptedFetcher {
    std::vector<Pending> pending;
    std::vector<std::string> asked;

    Fetcher fetcher() {
        return [this](std::string url, FetchDone done) {
            asked.push_back(url);
            pending.push_back({std::move(url), std::move(done)});
        };
    }
    // Answers the oldest request for `url`.
    void answer(const std::string& url, platform::http::Result result) {
        auto it = std::find_if(pending.begin(), pending.end(),
                               [&](const Pending& p) { return p.url == url; });
        // Finds the oldest unanswered request for this address, so two requests for one address
        // are answered in the order they were made.
        ASSERT_NE(it, pending.end()) << url;
        // The callback is moved out and its entry erased before it runs, because the cache can
        // call the fetcher again from inside done, as the queue test shows; that push onto pending
        // would otherwise invalidate `it`.
        FetchDone done = std::move(it->done);
        pending.erase(it);
        done(std::move(result));
    }
    // The status is passed through unchanged, so a 404 or 204 still arrives as a Response rather
    // than an error, and any refusal of it is up to the cache.
    void ok(const std::string& url, QByteArray body, int status = 200) {
        answer(url, platform::http::Response{status, {}, body.toStdString()});
    }
    // Delivers a failure of the network kind through the unexpected branch of the result, the path
    // a download that never completed takes.
    void error(const std::string& url) {
        answer(url, mirl_core::unexpected(platform::http::Error(
                        mirl_core::download::DownloadError(mirl_core::download::Network{}))));
    }
};

// Encodes a solid w×h image as PNG bytes in memory, giving the sniffer and decoder a real header
// to read, with nothing touching disk.
QByteArray png(int w, int h, QColor color = Qt::red) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A 20×10 picture with no external references; its 2:1 shape lets tests check that SVG is
// rasterised to 48×24 when the tile size is 48.
const QByteArray simple_svg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="20" height="10"><rect width="20" height="10" fill="#00f"/></svg>)";

class LogoCacheTest : public ::testing::Test {
  protected:
    // Until the entry for `url` has an outcome: decoding runs on a pool.
    std::optional<QImage> settle(const QString& url) {
        // Polls is_loading for up to ten seconds, because decoding finishes on a pool thread;
        // afterwards it returns whatever get gives, which is nullopt for a refused logo.
        EXPECT_TRUE(testing::wait_until([&] { return !cache->is_loading(url); }, 10s))
            << url.toStdString();
        return cache->get(url);
    }

    // The fake network, declared before the cache so it is destroyed after it; the fetcher's
    // lambda holds a pointer to it.
    ScriptedFetcher net;
    std::unique_ptr<LogoCache> cache = std::make_unique<LogoCache>(net.fetcher());
};

// logo_key drops the query and the fragment, whichever comes first; sniff names a format from the
// leading bytes alone.
TEST(BoardLogos, LogoKeyAndSniff) {
    EXPECT_EQ(logo_key(QStringLiteral("https://a.test/l.png?v=1#x")),
              QStringLiteral("https://a.test/l.png"));
    EXPECT_EQ(logo_key(QStringLiteral("https://a.test/l.png#x?v=1")),
              QStringLiteral("https://a.test/l.png"));
    EXPECT_EQ(logo_key(QStringLiteral("https://a.test/l.png")),
              QStringLiteral("https://a.test/l.png"));

    // Each row pairs leading bytes with the format expected, or nullopt when they are too short or
    // unknown. The SVG rows show the tag matched in any case after an XML declaration, spaces or
    // stray bytes, but only within a window: 508 spaces then "<svg" (512 bytes) is found, 509
    // spaces is not.
    struct Case {
        QByteArray bytes;
        std::optional<Format> format;
    } cases[] = {
        {QByteArray("\x89PNG", 4), Format::Png},
        {QByteArray("\x89PN", 3), std::nullopt},
        {QByteArray("\xFF\xD8\xFF", 3), Format::Jpeg},
        {"GIF89a", Format::Gif},
        {"RIFF\0\0\0\0WEBP", std::nullopt},  // literal stops at the NUL: too short
        {QByteArray("RIFF\0\0\0\0WEBP", 12), Format::Webp},
        {"BM", Format::Bmp},
        {"<?xml version=\"1.0\"?>\n  <SVG xmlns=\"x\"/>", Format::Svg},
        {"  \xFF\xFE <sVg>", Format::Svg},
        {QByteArray(508, ' ') + "<svg", Format::Svg},
        {QByteArray(509, ' ') + "<svg", std::nullopt},
        {"", std::nullopt},
        {"hello", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sniff(c.bytes), c.format) << c.bytes.toStdString();
    }
}

// svg_is_safe accepts in-document references (#id hrefs, with optional spaces around '=', and
// url(#id)), and refuses image elements in any case, external or file hrefs, entity declarations
// with or without a DOCTYPE, an external url() and a CSS @import.
TEST(BoardLogos, SvgSafety) {
    struct Case {
        const char* svg;
        bool safe;
    } cases[] = {
        {R"s(<svg><rect/></svg>)s", true},
        {R"s(<svg><use href="#a"/><use xlink:href = '#b'/><rect fill="url(#g)"/></svg>)s", true},
        {R"s(<svg><image href="https://x.test/a.png"/></svg>)s", false},
        {R"s(<svg><IMAGE/></svg>)s", false},
        {R"s(<svg><use href="https://x.test/s.svg#a"/></svg>)s", false},
        {R"s(<svg><use xlink:href="file:///etc/passwd"/></svg>)s", false},
        {R"s(<!DOCTYPE svg [<!ENTITY a "b">]><svg>&a;</svg>)s", false},
        {R"s(<!ENTITY a "b"><svg/>)s", false},
        {R"s(<svg><rect fill="url(https://x.test/p)"/></svg>)s", false},
        {R"s(<svg><style>@import "https://x.test/c.css";</style></svg>)s", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(svg_is_safe(QByteArrayView(c.svg)), c.safe) << c.svg;
    }
}

// decode fits images into a 48×48 square keeping their shape and never enlarges: 100×50 gives
// 48×24, 10×20 stays as it is. Either side over 2048 is refused, so 2048×2048 passes and 2049×1
// does not.
TEST(BoardLogos, DecodeChecksSizeFirstAndScalesToTheTile) {
    struct Case {
        int w, h;
        bool kept;
        QSize size;
    } cases[] = {
        {100, 50, true, {48, 24}}, {2048, 2048, true, {48, 48}}, {2049, 1, false, {}},
        {1, 2049, false, {}},      {10, 20, true, {10, 20}},
    };
    for (const Case& c : cases) {
        auto image = decode(png(c.w, c.h), Format::Png, 48);
        ASSERT_EQ(image.has_value(), c.kept) << c.w << "x" << c.h;
        if (c.kept) {
            EXPECT_EQ(image->size(), c.size) << c.w << "x" << c.h;
        }
    }
    auto svg = decode(simple_svg, Format::Svg, 48);
    ASSERT_TRUE(svg.has_value());
    EXPECT_EQ(svg->size(), QSize(48, 24));
    EXPECT_EQ(svg->pixelColor(24, 12).rgb(), QColor(0x0000FF).rgb());
    // A PNG signature followed by garbage fails to decode rather than yielding an empty image.
    EXPECT_FALSE(decode(QByteArray("\x89PNG garbage", 12), Format::Png, 48).has_value());
    // A huge declared size is refused from the header, before any pixel is
    // allocated: a 1×1 PNG whose header claims 65536×1 (checksum rewritten).
    QByteArray header = png(1, 1);
    // After the 8-byte signature come the IHDR length (bytes 8 to 11), its type (12 to 15) and the
    // big-endian width (16 to 19); the width 00 00 00 01 becomes 00 01 00 00.
    header[17] = 0x01;  // IHDR width = 0x00010000
    header[19] = 0x00;
    // CRC-32 with the reflected polynomial PNG uses, taken over bytes 12 to 28 (the chunk type and
    // its 13 data bytes), so the altered header still passes the reader's checksum.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (int i = 12; i < 29; ++i) {
        crc ^= static_cast<unsigned char>(header[i]);
        for (int k = 0; k < 8; ++k) {
            // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
            // polynomial is XORed in only on a set bit, without a branch.
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    crc ^= 0xFFFFFFFFu;
    // Writes the checksum big-endian into bytes 29 to 32: k = 0 takes bits 24 to 31 first.
    for (int k = 0; k < 4; ++k) {
        header[29 + k] = static_cast<char>(crc >> (24 - 8 * k));
    }
    QBuffer check(&header);
    check.open(QIODevice::ReadOnly);
    // Confirms the reader sees the claimed 65536×1, so the refusal below comes from the size check
    // on the header and not from a broken file.
    ASSERT_EQ(QImageReader(&check, "png").size(), QSize(65536, 1));
    EXPECT_FALSE(decode(header, Format::Png, 48).has_value());
}

// Two queries of one key share one download: get returns nothing while loading, and after it
// settles every address of the key, even with only a fragment, gets the image.
TEST_F(LogoCacheTest, OneDownloadPerKeyAndTheImageForEveryQuery) {
    const QString a = QStringLiteral("https://a.test/logo.png?v=1");
    const QString b = QStringLiteral("https://a.test/logo.png?v=2");
    EXPECT_FALSE(cache->get(a));
    EXPECT_FALSE(cache->get(b));
    EXPECT_FALSE(cache->get(a));
    // Only the first address is asked; the later queries of the same key join it.
    ASSERT_EQ(net.asked, std::vector<std::string>{a.toStdString()});
    net.ok(a.toStdString(), png(96, 96));
    auto image = settle(a);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), QSize(48, 48));  // only the tile-sized image is kept
    EXPECT_TRUE(cache->get(b));
    EXPECT_TRUE(cache->get(QStringLiteral("https://a.test/logo.png#frag")));
    EXPECT_EQ(net.asked.size(), 1u);
}

// Seven distinct logos: four downloads run and the remaining three wait in the order they were
// requested.
TEST_F(LogoCacheTest, AtMostFourDownloadsTheRestWaitInOrder) {
    for (int i = 0; i < 7; ++i) {
        cache->get(QStringLiteral("https://a.test/%1.png").arg(i));
    }
    EXPECT_EQ(cache->downloads_running(), 4);
    EXPECT_EQ(cache->downloads_waiting(), 3);
    EXPECT_EQ(net.asked.size(), 4u);
    // A failure frees a slot, and the oldest waiting request (4) is asked at once, inside the
    // answer.
    net.error("https://a.test/1.png");
    EXPECT_EQ(cache->downloads_running(), 4);
    ASSERT_EQ(net.asked.size(), 5u);
    EXPECT_EQ(net.asked.back(), "https://a.test/4.png");
    // Three more finish, a 404, a success and an error, but only two were waiting, so every
    // request has now been asked and one slot stays idle.
    net.ok("https://a.test/0.png", {}, 404);
    net.ok("https://a.test/2.png", png(4, 4));
    net.error("https://a.test/3.png");
    EXPECT_EQ(net.asked.size(), 7u);
    EXPECT_EQ(cache->downloads_waiting(), 0);
}

TEST_F(LogoCacheTest, EachFailedAddressIsTriedOncePerRun) {
    const std::string a = "https://a.test/l.png?v=1";
    const std::string b = "https://a.test/l.png?v=2";
    cache->get(QString::fromStdString(a));
    // The first address fails; a second address of the same key is still asked, so one address
    // failing does not mark the whole key as failed.
    net.error(a);
    cache->get(QString::fromStdString(b));
    // A body that sniffs as no format also counts as a failure.
    net.ok(b, "not an image");
    // Two addresses of one key that both failed must not restart each other.
    for (int frame = 0; frame < 5; ++frame) {
        EXPECT_FALSE(cache->get(QString::fromStdString(a)));
        EXPECT_FALSE(cache->get(QString::fromStdString(b)));
    }
    // Exactly the two first requests, in order: no repeated frame restarts either address.
    EXPECT_EQ(net.asked, (std::vector<std::string>{a, b}));
    EXPECT_TRUE(net.pending.empty());
}

// Many failing addresses of one key (say, a new query on every board row) are
// each downloaded once for the whole run, however many there are and however
// many frames ask for them.
TEST_F(LogoCacheTest, AFailedAddressIsNeverAskedAgain) {
    std::vector<QString> urls;
    for (int i = 0; i < 40; ++i) {
        urls.push_back(QStringLiteral("https://a.test/l.png?v=%1").arg(i));
    }
    // One frame asks for every address and fails at once any request that get just started.
    auto frame = [&] {
        for (const QString& u : urls) {
            EXPECT_FALSE(cache->get(u));
            if (cache->is_loading(u)) {
                net.error(u.toStdString());
            }
        }
    };
    for (int i = 0; i < 50; ++i) {
        frame();
    }
    // Fifty frames over forty failing addresses still ask each only once.
    EXPECT_EQ(net.asked.size(), urls.size());
    EXPECT_TRUE(net.pending.empty());
    // A working address of the same key still loads, and stays.
    const QString good = QStringLiteral("https://a.test/l.png?v=good");
    cache->get(good);
    net.ok(good.toStdString(), png(4, 4));
    EXPECT_TRUE(settle(good));
    for (const QString& u : urls) {
        // Once one address of the key loaded, every failed address of it returns that image.
        EXPECT_TRUE(cache->get(u)) << "the key's image, for every address of it";
    }
    EXPECT_EQ(net.asked.size(), urls.size() + 1);
}

// Each refused answer ends loading with no image, and later gets neither return one nor ask again.
TEST_F(LogoCacheTest, RefusedAnswersLeaveTheGlyph) {
    struct Case {
        const char* name;
        std::function<void(ScriptedFetcher&, const std::string&)> answer;
    } cases[] = {
        {"network error", [](ScriptedFetcher& n, const std::string& u) { n.error(u); }},
        {"status 404 with an image",
         [](ScriptedFetcher& n, const std::string& u) { n.ok(u, png(4, 4), 404); }},
        {"204 empty", [](ScriptedFetcher& n, const std::string& u) { n.ok(u, {}, 204); }},
        {"unknown bytes", [](ScriptedFetcher& n, const std::string& u) { n.ok(u, "hello"); }},
        {"over 8 MiB",
         [](ScriptedFetcher& n, const std::string& u) {
             // A valid PNG followed by max_body zero bytes, so the body is larger than max_body by
             // the PNG's own size.
             n.ok(u, png(4, 4) +
                         QByteArray(static_cast<qsizetype>(mirl_core::download::max_body), '\0'));
         }},
        {"too large an image",
         [](ScriptedFetcher& n, const std::string& u) { n.ok(u, png(3000, 4)); }},
        {"SVG with an image",
         [](ScriptedFetcher& n, const std::string& u) {
             n.ok(u, R"s(<svg><image href="https://x.test/p.png"/></svg>)s");
         }},
        {"SVG with an entity",
         [](ScriptedFetcher& n, const std::string& u) {
             n.ok(u, R"s(<!DOCTYPE svg [<!ENTITY a "b">]><svg>&a;</svg>)s");
         }},
    };
    // Numbers the addresses so each case has its own entry and none answers another.
    int n = 0;
    for (const Case& c : cases) {
        const std::string url = "https://a.test/" + std::to_string(n++) + ".img";
        const QString q = QString::fromStdString(url);
        cache->get(q);
        c.answer(net, url);
        EXPECT_FALSE(settle(q)) << c.name;
        EXPECT_FALSE(cache->get(q)) << c.name;
    }
    // One request per case: no refused address was asked twice.
    EXPECT_EQ(net.asked.size(), std::size(cases));
}

// A body of exactly max_body is kept, so the limit includes its bound.
TEST_F(LogoCacheTest, EightMiBExactlyIsAccepted) {
    // A PNG padded to exactly the limit: the reader ignores the trailing bytes.
    QByteArray body = png(4, 4);
    // Pads with zeros up to max_body bytes in total.
    body += QByteArray(static_cast<qsizetype>(mirl_core::download::max_body) - body.size(), '\0');
    const QString url = QStringLiteral("https://a.test/big.png");
    cache->get(url);
    net.ok(url.toStdString(), body);
    EXPECT_TRUE(settle(url));
}

// An SVG is rasterised once, and the result is stored rather than redrawn per get.
TEST_F(LogoCacheTest, SafeSvgIsRasterisedOnce) {
    const QString url = QStringLiteral("https://a.test/l.svg");
    cache->get(url);
    net.ok(url.toStdString(), simple_svg);
    auto image = settle(url);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), QSize(48, 24));
    // Equal cacheKey means both QImages share the same pixel data, not just equal pixels.
    EXPECT_EQ(image->cacheKey(), cache->get(url)->cacheKey());  // the same pixels every frame
}

// However many logos failed before, a later board's logo loads; and none of
// the failed ones is asked for again.
TEST_F(LogoCacheTest, ALogoLoadsAfterAnyNumberOfFailures) {
    // Six hundred addresses, each failed at once; the inner loop also fails any waiting request
    // that an earlier failure started.
    std::vector<QString> failing;
    for (int i = 0; i < 600; ++i) {
        failing.push_back(QStringLiteral("https://a.test/%1.png").arg(i));
        cache->get(failing.back());
        while (!net.pending.empty()) {
            net.error(net.pending.front().url);
        }
    }
    ASSERT_EQ(net.asked.size(), failing.size());
    const QString good = QStringLiteral("https://a.test/working.png");
    // The new logo is requested straight away, so past failures neither fill the download slots
    // nor stop new requests.
    EXPECT_FALSE(cache->get(good));
    ASSERT_EQ(net.asked.back(), good.toStdString());
    net.ok(good.toStdString(), png(4, 4));
    EXPECT_TRUE(settle(good));
    for (const QString& u : failing) {
        EXPECT_FALSE(cache->get(u));
    }
    EXPECT_EQ(net.asked.size(), failing.size() + 1) << "a failed address was asked again";
    // 600 failed entries plus the loaded one: failures stay as entries, which is how they are not
    // asked again.
    EXPECT_EQ(cache->entries(), 601);
}

// The cache is destroyed while its request is open; the later answer and whatever it queues must
// not touch the destroyed cache. The test passes by not crashing.
TEST_F(LogoCacheTest, AnAnswerAfterTheCacheIsGoneIsDropped) {
    cache->get(QStringLiteral("https://a.test/1.png"));
    cache.reset();
    net.ok("https://a.test/1.png", png(4, 4));
    testing::pump();
}

// Counts paints of one widget.
struct PaintCounter : QObject {
    // Returns false so the paint still reaches the widget; the filter only counts.
    int paints = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) {
            ++paints;
        }
        return false;
    }
};

TEST_F(LogoCacheTest, OnlyTheTilesOfThatLogoRepaint) {
    QWidget window;
    // Two tiles sharing one cache, each showing a different logo address.
    TileWidget with_logo(cache.get(), &window);
    TileWidget other(cache.get(), &window);
    with_logo.set_tile(
        make_tile(QStringLiteral("a"),
                  boost::json::parse(R"({"id":"a","icon_image_url":"https://a.test/l.png"})"), 24));
    other.set_tile(
        make_tile(QStringLiteral("b"),
                  boost::json::parse(R"({"id":"b","icon_image_url":"https://a.test/m.png"})"), 24));
    // Placed side by side so neither tile's repaint covers the other's area.
    other.move(30, 0);
    window.show();
    testing::pump();
    // Both logos were requested by the first paint, not by set_tile.
    ASSERT_EQ(net.asked.size(), 2u);  // painting asked the cache
    // Filters are installed after the first paint, so only repaints caused by the logo's arrival
    // are counted.
    PaintCounter a, b;
    with_logo.installEventFilter(&a);
    other.installEventFilter(&b);
    net.ok("https://a.test/l.png", png(40, 40, Qt::green));
    settle(QStringLiteral("https://a.test/l.png"));
    testing::pump();
    EXPECT_GE(a.paints, 1);
    // The tile with the other logo is not repainted when this one arrives.
    EXPECT_EQ(b.paints, 0);
    const QImage shot = with_logo.grab().toImage();
    // The tile's centre shows the green logo, so the repaint drew the decoded image.
    EXPECT_EQ(shot.pixelColor(12, 12).rgb(), QColor(Qt::green).rgb());
}

}  // namespace
}  // namespace mirl_desktop::views::board_tile

namespace mirl_desktop::views::board_tile {
namespace {

// Through the application's client: what isn't an https address fails at
// once and is never asked again.
TEST(BoardLogos, CoreFetcherRefusesWhatIsNotHttps) {
    int downloads = 0;
    // The current client is kept and put back at the end, since install replaces it for the whole
    // process.
    auto saved = platform::http::client();
    platform::http::install(
        std::make_shared<const platform::http::CoreHttpClient>([&](std::string) {
            ++downloads;
            return mirl_core::rt::Future<mirl_core::download::Result>::ready(std::string("x"));
        }));
    {
        // core_fetcher takes an owning QObject; the scope ends before the download count is
        // checked and the client restored.
        QObject owner;
        LogoCache cache(core_fetcher(&owner));
        // A plain http address and a blank one, neither an https address.
        for (const QString& url : {QStringLiteral("http://a.test/l.png"), QStringLiteral(" ")}) {
            EXPECT_FALSE(cache.get(url));
            // The refusal may arrive through the event loop, so the test waits until the entry
            // stops loading.
            EXPECT_TRUE(testing::wait_until([&] { return !cache.is_loading(url); }, 10s));
            // A second get neither returns an image nor starts the request again.
            EXPECT_FALSE(cache.get(url));
            EXPECT_FALSE(cache.is_loading(url));
        }
    }
    // The core client was never called: both addresses were refused before any download.
    EXPECT_EQ(downloads, 0);
    platform::http::install(saved);
}

}  // namespace
}  // namespace mirl_desktop::views::board_tile
