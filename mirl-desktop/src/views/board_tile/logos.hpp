// Board logos: downloaded once per run through the core's bounded download,
// checked and decoded off the main thread to a tile-sized image, and kept.
//
// At most a few downloads at once (the rest wait in order) and only the small
// decoded image kept. Every logo keeps its entry for the run, however many
// others failed before it: an entry is a few bytes, and there is one per logo
// of the boards the user sees. Each address is asked for at most once per
// run. A logo that arrives repaints only the tiles that show it.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http.hpp"
#include "util/expected.hpp"

namespace mirl_desktop::views::board_tile {

// The address up to its first "?" or "#": addresses differing only in their
// query or fragment share one logo.
QString logo_key(const QString& url);

enum class Format { Png, Jpeg, Gif, Webp, Bmp, Svg };
// The format by the first bytes; an "<svg" counts only within the first 512.
std::optional<Format> sniff(QByteArrayView bytes);

// An SVG that could make the renderer reach outside itself (embedded or
// linked images, external references, entity tricks) is refused.
bool svg_is_safe(QByteArrayView svg);

struct DecodeRefused {
    std::string reason;
};
// The image scaled to fit `edge`×`edge`. A raster larger than
// `max_source`×`max_source`, or whose size can't be read, is refused before
// any pixel is decoded; so is an unsafe SVG. Bytes that pass the checks but
// do not decode give a null image (the tile then shows its frame empty).
mirl_core::expected<QImage, DecodeRefused> decode(const QByteArray& bytes, Format format, int edge,
                                                  int max_source = 2048);

// Starts a GET of `url`; `done` runs once, on the main thread.
using FetchDone = std::function<void(platform::http::Result)>;
using Fetcher = std::function<void(std::string url, FetchDone done)>;
// Through the application's HTTP client (platform::http::client()).
Fetcher core_fetcher(QObject* guard);

class LogoCache : public QObject {
    Q_OBJECT
  public:
    struct Options {
        int max_downloads = 4;
        // Twice the largest tile's logo square (24 px tile), for 2× screens.
        int edge = 48;
    };

    explicit LogoCache(Fetcher fetcher, QObject* parent = nullptr);
    LogoCache(Fetcher fetcher, Options options, QObject* parent = nullptr);
    ~LogoCache() override;

    // At once: the image when it is ready (null when it did not decode),
    // nothing while it loads or after it failed. A miss queues a download.
    std::optional<QImage> get(const QString& url);

    // Waiting, downloading or decoding.
    bool is_loading(const QString& url) const;
    int downloads_running() const { return running_; }
    int downloads_waiting() const { return static_cast<int>(waiting_.size()); }
    int entries() const { return static_cast<int>(entries_.size()); }

  Q_SIGNALS:
    // An outcome was stored for the logo key.
    void changed(const QString& key);

  private:
    enum class State { Waiting, Downloading, Decoding, Ready, Missing };
    struct Entry {
        State state = State::Waiting;
        QString url;  // the address being fetched
        QImage image;
        // Every address of this key that failed, never asked again: two
        // failing addresses of one key must not take turns downloading each
        // frame.
        std::vector<QString> failed;
    };

    void start_waiting();
    void on_fetched(const QString& key, const QString& url, platform::http::Result result);
    void on_decoded(const QString& key, const QString& url, std::optional<QImage> image);
    void fail(const QString& key, const QString& url);

    Fetcher fetcher_;
    Options options_;
    QHash<QString, Entry> entries_;
    std::deque<QString> waiting_;
    int running_ = 0;
    bool starting_ = false;
    QThreadPool decoders_;
};

}  // namespace mirl_desktop::views::board_tile
