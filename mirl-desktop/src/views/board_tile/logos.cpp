/*
 * Fetches board logos by URL, works out each one's format from its bytes, decodes it on a worker
 * thread into an image no larger than a set edge, and caches the result under a key that ignores
 * the URL's query and fragment. get() hands back a ready image or queues the URL; start_waiting()
 * runs at most max_downloads fetches at once; on_fetched() checks the reply and hands the body to
 * a pool of two decoder threads; on_decoded() runs back on the object's thread, stores the image
 * and emits changed. URLs that failed are remembered per key and are not tried again.
 */
#include "views/board_tile/logos.hpp"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <QPointer>
#include <QSvgRenderer>
#include <algorithm>

#include "platform/utf8.hpp"
#include "ui/await.hpp"
#include "util/text.hpp"

namespace mirl_desktop::views::board_tile {

namespace {

bool starts_with(QByteArrayView bytes, QByteArrayView prefix) {
    return bytes.size() >= prefix.size() && bytes.first(prefix.size()) == prefix;
}

// Every "href=" and "url(" must point inside the document ("#id").
bool references_stay_inside(const QByteArray& lower, QByteArrayView name, char opener) {
    qsizetype from = 0;
    // Each hit moves `from` past the name, so the next search starts after it whether this one
    // passes or not.
    while ((from = lower.indexOf(name, from)) >= 0) {
        qsizetype i = from + name.size();
        from = i;
        auto skip_space = [&] {
            while (i < lower.size() &&
                   (lower[i] == ' ' || lower[i] == '\t' || lower[i] == '\n' || lower[i] == '\r')) {
                ++i;
            }
        };
        skip_space();
        if (i >= lower.size() || lower[i] != opener) {
            // A "url" that is not followed by "(" (spaces allowed) refuses the whole document, not
            // just that spot.
            if (opener == '=') {
                continue;  // "href" as plain text, not an attribute
            }
            return false;
        }
        ++i;
        skip_space();
        // One opening quote is allowed: `href = "#a"` and `url('#g')` pass, `url(http:x)` is
        // refused.
        if (i < lower.size() && (lower[i] == '"' || lower[i] == '\'')) {
            ++i;
        }
        if (i >= lower.size() || lower[i] != '#') {
            return false;
        }
    }
    return true;
}

const char* format_name(Format f) {
    switch (f) {
        case Format::Png:
            return "png";
        case Format::Jpeg:
            return "jpeg";
        case Format::Gif:
            return "gif";
        case Format::Webp:
            return "webp";
        case Format::Bmp:
            return "bmp";
        case Format::Svg:
            return "svg";
    }
    return "";
}

}  // namespace

// Cuts at whichever of '?' and '#' comes first: "a/b.png?x#y" and "a/b.png#y" both give "a/b.png";
// a URL with neither is its own key.
QString logo_key(const QString& url) {
    const qsizetype q = url.indexOf(QLatin1Char('?'));
    const qsizetype h = url.indexOf(QLatin1Char('#'));
    qsizetype cut = q < 0 ? h : (h < 0 ? q : std::min(q, h));
    return cut < 0 ? url : url.left(cut);
}

// Signatures are tried in a fixed order before the text test, so binary formats never reach the
// SVG search.
std::optional<Format> sniff(QByteArrayView b) {
    if (starts_with(b, "\x89PNG")) {
        return Format::Png;
    }
    if (starts_with(b, "\xFF\xD8\xFF")) {
        return Format::Jpeg;
    }
    if (starts_with(b, "GIF8")) {
        return Format::Gif;
    }
    // WebP needs 12 bytes: "RIFF" at offset 0 and "WEBP" at offset 8.
    if (b.size() >= 12 && b.first(4) == "RIFF" && b.sliced(8, 4) == "WEBP") {
        return Format::Webp;
    }
    if (starts_with(b, "BM")) {
        return Format::Bmp;
    }
    // Only the first 512 bytes are searched, so an "<svg" that comes later is not found.
    const QByteArrayView head = b.first(std::min<qsizetype>(b.size(), 512));
    // Lower-casing outside ASCII can't make any of "<svg", so ASCII is enough.
    QByteArray text =
        QByteArray::fromStdString(mirl_core::text::utf8_lossy(std::string_view(
                                      head.data(), static_cast<std::size_t>(head.size()))))
            .toLower();
    if (text.contains("<svg")) {
        return Format::Svg;
    }
    return std::nullopt;
}

bool svg_is_safe(QByteArrayView svg) {
    // Lower-casing first makes every banned marker and reference match in any letter case.
    const QByteArray lower = svg.toByteArray().toLower();
    for (const char* banned :
         {"<image", "<!doctype", "<!entity", "<foreignobject", "<?xml-stylesheet", "@import"}) {
        if (lower.contains(banned)) {
            return false;
        }
    }
    return references_stay_inside(lower, "href", '=') && references_stay_inside(lower, "url", '(');
}

mirl_core::expected<QImage, DecodeRefused> decode(const QByteArray& bytes, Format format, int edge,
                                                  int max_source) {
    const QSize box(edge, edge);
    if (format == Format::Svg) {
        if (!svg_is_safe(bytes)) {
            return mirl_core::unexpected(
                DecodeRefused{"the SVG refers to something outside itself"});
        }
        // An SVG that does not parse gives an empty image, not a refusal.
        QSvgRenderer renderer(bytes);
        if (!renderer.isValid()) {
            return QImage();
        }
        QSize size = renderer.defaultSize();
        // Fits the default size into the box: 200x100 with edge 64 gives 64x32; no default size
        // gives the whole box.
        size = size.isEmpty() ? box : size.scaled(box, Qt::KeepAspectRatio);
        QImage image(size.expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        renderer.render(&painter);
        painter.end();
        return image;
    }
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format_name(format));
    // Reads only the header, so oversized images are refused before any pixels are decoded.
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty()) {
        return mirl_core::unexpected(DecodeRefused{"the image's size can't be read"});
    }
    if (size.width() > max_source || size.height() > max_source) {
        return mirl_core::unexpected(DecodeRefused{"the image is too large"});
    }
    // Only larger images are scaled down on read; smaller ones keep their own size.
    if (size.width() > edge || size.height() > edge) {
        reader.setScaledSize(size.scaled(box, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
    }
    return reader.read();
}

Fetcher core_fetcher(QObject* guard) {
    return [guard = QPointer<QObject>(guard)](std::string url, FetchDone done) {
        auto client = platform::http::client();
        // With no HTTP client, `done` is called at once with NotAllowed, from inside the fetcher
        // call itself.
        if (!client) {
            done(platform::http::Result(
                mirl_core::unexpected(platform::http::Error(platform::http::NotAllowed{}))));
            return;
        }
        ui::await(guard.data(), client->get(std::move(url)), std::move(done));
    };
}

LogoCache::LogoCache(Fetcher fetcher, QObject* parent)
    : LogoCache(std::move(fetcher), Options{}, parent) {}

LogoCache::LogoCache(Fetcher fetcher, Options options, QObject* parent)
    : QObject(parent), fetcher_(std::move(fetcher)), options_(options) {
    // At most two decodes run at a time.
    decoders_.setMaxThreadCount(2);
}

LogoCache::~LogoCache() {
    // A decode still running posts to this object; wait for it, and the posted
    // results die with the object.
    decoders_.clear();
    decoders_.waitForDone();
}

std::optional<QImage> LogoCache::get(const QString& url) {
    const QString key = logo_key(url);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
        switch (it->state) {
            case State::Ready:
                return it->image;
            case State::Waiting:
            case State::Downloading:
            case State::Decoding:
                return std::nullopt;
            case State::Missing:
                // A key that failed is retried only for a URL that has not failed before under it.
                if (std::find(it->failed.begin(), it->failed.end(), url) != it->failed.end()) {
                    return std::nullopt;
                }
                break;
        }
    } else {
        // A new key falls through to be queued like a retried one.
        it = entries_.insert(key, Entry{});
    }
    it->state = State::Waiting;
    it->url = url;
    waiting_.push_back(key);
    start_waiting();
    return std::nullopt;
}

bool LogoCache::is_loading(const QString& url) const {
    auto it = entries_.find(logo_key(url));
    return it != entries_.end() &&
           (it->state == State::Waiting || it->state == State::Downloading ||
            it->state == State::Decoding);
}

void LogoCache::start_waiting() {
    // A fetcher may answer at once, from inside this loop; the loop picks up
    // whatever that frees.
    if (starting_) {
        return;
    }
    starting_ = true;
    while (running_ < options_.max_downloads && !waiting_.empty()) {
        const QString key = waiting_.front();
        waiting_.pop_front();
        Entry& e = entries_[key];
        e.state = State::Downloading;
        const QString url = e.url;
        // Counted before the fetcher runs, so an immediate answer's decrement in on_fetched()
        // balances it.
        ++running_;
        fetcher_(platform::utf8(url),
                 [self = QPointer<LogoCache>(this), key, url](platform::http::Result result) {
                     if (self) {
                         self->on_fetched(key, url, std::move(result));
                     }
                 });
    }
    starting_ = false;
}

void LogoCache::on_fetched(const QString& key, const QString& url, platform::http::Result result) {
    --running_;
    std::optional<Format> format;
    QByteArray body;
    // Only a 2xx reply whose body is within max_body is sniffed; anything else fails the key.
    if (result && result->status >= 200 && result->status <= 299 &&
        result->body.size() <= mirl_core::download::max_body) {
        body = QByteArray::fromStdString(result->body);
        format = sniff(body);
    }
    if (!format) {
        fail(key, url);
    } else {
        entries_[key].state = State::Decoding;
        const int edge = options_.edge;
        decoders_.start([this, key, url, body = std::move(body), format = *format, edge] {
            auto decoded = decode(body, format, edge);
            std::optional<QImage> image;
            if (decoded) {
                image = std::move(*decoded);
            }
            // The result is queued to the cache's own thread, so entries_ is only changed there.
            QMetaObject::invokeMethod(
                this, [this, key, url, image = std::move(image)] { on_decoded(key, url, image); },
                Qt::QueuedConnection);
        });
    }
    start_waiting();
}

void LogoCache::on_decoded(const QString& key, const QString& url, std::optional<QImage> image) {
    if (!image) {
        fail(key, url);
        return;
    }
    Entry& e = entries_[key];
    e.state = State::Ready;
    e.image = std::move(*image);
    // A success forgets earlier failed URLs, so they can be tried again later.
    e.failed.clear();
    e.failed.shrink_to_fit();
    Q_EMIT changed(key);
}

void LogoCache::fail(const QString& key, const QString& url) {
    Entry& e = entries_[key];
    e.state = State::Missing;
    e.failed.push_back(url);
    // Failures also emit changed, so whoever waits on the key sees that it stopped loading.
    Q_EMIT changed(key);
}

}  // namespace mirl_desktop::views::board_tile
