// What the fake serves for downloads: the backend's public release manifest,
// and made-up files, redirects and refusals under "/files/" for trying the
// bounded download against every framing and size.
//
//   GET /files/bytes/N       N bytes of test_file_bytes(N). Query pairs:
//                            framing=length|chunked|close (default length),
//                            chunk=K (chunk size for chunked, default 65536),
//                            declare=M (a Content-Length of M sent instead of
//                            the true one).
//   GET /files/redirect/K    K redirects in a row, the last one to "to" (an
//                            address, form-encoded); status=3xx picks the kind
//                            (default 302).
//   GET /files/status/CODE   an answer with that status.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "fake_service/http.hpp"

namespace mirl_fake {

inline constexpr std::string_view release_manifest_path =
    "/storage/v1/object/public/desktop-releases/latest-mac.json";
inline constexpr std::string_view files_prefix = "/files/";

// Larger files are refused (400), so that a typo can't make the fake build a
// body the size of the machine's memory.
inline constexpr std::size_t max_test_file = std::size_t{64} << 20;

// The bytes of every test file: a pattern whose period (251) matches no
// power of two, so a lost, repeated or shifted chunk shows.
std::string test_file_bytes(std::size_t size);

// Thread-safe: the service thread answers while a test changes the manifest.
class ReleaseManifest {
  public:
    // Version 0.1.0 with a download page on https://127.0.0.1, so the app,
    // at that version and pointed at the fake, finds no update.
    static std::string default_body();

    // Served as given (any bytes, so broken manifests can be tried too).
    void set(std::string body);
    // Answer 404, as a backend without a published release does.
    void remove();

    HttpResponse handle(const HttpRequest& request) const;

  private:
    mutable std::mutex mutex_;
    std::optional<std::string> body_ = default_body();
};

HttpResponse handle_files(const HttpRequest& request);

}  // namespace mirl_fake
