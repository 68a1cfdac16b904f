// A scripted HTTP/1.1 server on 127.0.0.1 (plain or TLS) for the client's
// tests: each request is recorded and answered by a list of raw steps, so
// that tests can send malformed, partial, slow or dropped answers. The
// connection and request reading are the fake service's.
#pragma once

// g++ 12 reports the frames of coroutines that it inlines into the spawning
// one as a mismatched new and delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// The same compiler may destroy class temporaries of a co_await expression
// twice, so the coroutines here build such values in statements of their own.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "fake_service/http_socket.hpp"
#include "net/http.hpp"

namespace mirl_test {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// One request as the server parsed it. It is stored in requests_ before the handler runs, so tests
// see it even when the script then stalls or closes the connection.
struct Recorded {
    std::string method;
    std::string target;
    mirl_core::net::Headers headers;
    std::string body;
    std::string sni;  // TLS only: the server name the client sent
};

// Written verbatim, with no framing added, so a script can send partial, malformed or several
// concatenated answers.
struct Send {
    std::string bytes;
};
// Waits on a timer before the next step while the connection stays open.
struct Pause {
    std::chrono::milliseconds length;
};
// Ends serve, which drops the stream and closes the connection without reading further requests.
struct Close {};
// Reads until the client closes the connection, and notes that it did.
struct AwaitClose {};
using Step = std::variant<Send, Pause, Close, AwaitClose>;
using Script = std::vector<Step>;
using Handler = std::function<Script(const Recorded&)>;

// A complete answer with a Content-Length.
inline std::string answer(unsigned status, std::string_view body, std::string_view fields = "") {
    // `fields` is inserted as is, so each field must end in CRLF. For example, answer(302, "",
    // "Location: /done\r\n") yields the status line, then "Content-Length: 0\r\n", then "Location:
    // /done\r\n", then the blank line.
    return "HTTP/1.1 " + std::to_string(status) + " " +
           std::string(mirl_core::net::reason_phrase(status)) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(fields) +
           "\r\n" + std::string(body);
}

// Each accepted connection gets its own coroutine, which reads requests in a loop, records them
// and plays the handler's script. The counters and the request log are shared through mutex_.
class TestServer {
  public:
    // Port 0 lets the OS pick a free port. The accept loop is only spawned here and runs whenever
    // ctx is run, for example by run or settle.
    TestServer(asio::io_context& ctx, Handler handler, std::shared_ptr<ssl::context> tls = nullptr)
        : handler_(std::move(handler)),
          tls_(std::move(tls)),
          acceptor_(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        asio::co_spawn(ctx, accept_loop(), asio::detached);
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    std::string url(std::string_view path, std::string_view host = "127.0.0.1") const {
        return std::string(tls_ ? "https://" : "http://") + std::string(host) + ":" +
               std::to_string(port()) + std::string(path);
    }

    int connections() const {
        std::lock_guard lock(mutex_);
        return connections_;
    }
    int closes_seen() const {
        std::lock_guard lock(mutex_);
        return closes_seen_;
    }
    // Returns a copy taken under the lock, so a test keeps a snapshot that later requests don't
    // change.
    std::vector<Recorded> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    // Ends at the first accept error. Every other accepted socket is counted, then served
    // concurrently by its own coroutine.
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] =
                co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) {
                co_return;
            }
            {
                std::lock_guard lock(mutex_);
                ++connections_;
            }
            const auto ex = socket.get_executor();
            asio::co_spawn(ex, serve(std::move(socket)), asio::detached);
        }
    }

    // A failed handshake ends the connection before anything is recorded, so tests of refused
    // certificates see empty requests(). After a script runs all its steps, the loop reads the
    // next request on the same connection.
    asio::awaitable<void> serve(tcp::socket socket) {
        std::optional<mirl_fake::ServerStream> stream;
        if (tls_) {
            auto handshake = mirl_fake::accept_tls(std::move(socket), *tls_);
            stream = co_await std::move(handshake);
            if (!stream) {
                co_return;
            }
        } else {
            stream.emplace(std::move(socket));
        }
        // Read once after the handshake, so every request on the connection carries the same
        // value.
        const std::string sni = mirl_fake::server_name(*stream);
        // Kept across reads, so bytes past the end of one request remain for the next one.
        boost::beast::flat_buffer buffer;
        for (;;) {
            auto read = mirl_fake::read_request(*stream, buffer, {1024 * 1024, 64 * 1024 * 1024});
            auto got = co_await std::move(read);
            // Any read failure, including the client closing the connection, ends the connection
            // without recording anything.
            if (got.error) {
                co_return;
            }
            const auto request = mirl_fake::to_request(got.message);
            Recorded r;
            r.method = request.method;
            r.target = request.target;
            for (const auto& [name, value] : request.headers) {
                r.headers.add(name, value);
            }
            r.body = request.body;
            r.sni = sni;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(r);
            }
            for (auto& step : handler_(r)) {
                if (auto* send = std::get_if<Send>(&step)) {
                    auto write = mirl_fake::write_bytes(*stream, send->bytes);
                    // A failed write ends the connection, and the rest of the script is dropped.
                    if (!co_await std::move(write)) {
                        co_return;
                    }
                } else if (auto* pause = std::get_if<Pause>(&step)) {
                    const auto ex = co_await asio::this_coro::executor;
                    asio::steady_timer timer(ex, pause->length);
                    // as_tuple keeps a timer error from throwing. The error is ignored and the
                    // script goes on.
                    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
                } else if (std::holds_alternative<Close>(step)) {
                    co_return;
                } else {
                    // AwaitClose: the client's bytes, even a new request, are discarded until a
                    // read fails, which happens on EOF or reset.
                    char sink[512];
                    for (;;) {
                        auto read_more = stream->async_read_some(
                            asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
                        auto [rec, rn] = co_await std::move(read_more);
                        if (rec) {
                            break;
                        }
                    }
                    // Counts only connections whose script reached AwaitClose and then saw the
                    // read fail.
                    std::lock_guard lock(mutex_);
                    ++closes_seen_;
                    co_return;
                }
            }
        }
    }

    Handler handler_;
    std::shared_ptr<ssl::context> tls_;
    tcp::acceptor acceptor_;
    // mutable so the const getters can lock it.
    mutable std::mutex mutex_;
    int connections_ = 0;
    int closes_seen_ = 0;
    std::vector<Recorded> requests_;
};

// Runs `work` on `ctx` until it completes (or `limit` passes, which fails the
// test) and returns its value.
template <class T>
std::optional<T> run(asio::io_context& ctx, asio::awaitable<T> work,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // `out` stays empty if `work` throws or `limit` passes first. Stopping in the completion
    // handler makes run_for return as soon as the work ends.
    std::optional<T> out;
    asio::co_spawn(ctx, std::move(work), [&](std::exception_ptr e, T value) {
        if (!e) {
            out = std::move(value);
        }
        ctx.stop();
    });
    // An earlier stop or a drained run leaves the context stopped; without restart, run_for would
    // return at once.
    ctx.restart();
    ctx.run_for(limit);
    return out;
}

// Lets the context run for a while (servers finishing their scripts).
inline void settle(asio::io_context& ctx, std::chrono::milliseconds d) {
    // restart lets a context stopped by run process the servers' remaining work.
    ctx.restart();
    ctx.run_for(d);
}

// A port on 127.0.0.1 where nothing listens.
inline std::uint16_t closed_port(asio::io_context& ctx) {
    // The acceptor is destroyed on return, so the OS-chosen port is left with nothing listening on
    // it.
    tcp::acceptor a(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

// ---------------------------------------------------------------------------
// Certificates made on the spot: a test authority and the leaves it signs.

struct KeyFree {
    // Deleters that let unique_ptr own OpenSSL keys and certificates.
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// A PEM certificate and its unencrypted PEM key, in the form server_tls takes.
struct Issued {
    std::string cert_pem;
    std::string key_pem;
};

// Turns a failed OpenSSL step into an exception that names the step.
inline void require(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(what);
    }
}

// Takes ownership of `bio`: the memory BIO's contents are copied out before it is freed.
inline std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

inline std::string cert_pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    require(PEM_write_bio_X509(bio, cert) == 1, "write cert");
    return bio_text(bio);
}

inline std::string key_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // The null cipher and password arguments write the key unencrypted.
    require(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
            "write key");
    return bio_text(bio);
}

// The context names both issuer and subject before the extension is built. The extension is
// appended at the end, and the local copy is freed after it is added.
inline void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    require(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// `issuer`/`issuer_key` null: self-signed. `san` like "DNS:localhost,IP:127.0.0.1".
inline Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key,
                      const char* san, bool ca) {
    // Shared by every call, so each certificate made in the process gets a distinct serial.
    static long serial = 1;
    Cert cert(X509_new());
    // Version field 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    // Valid from one hour ago to one day ahead, which tolerates small clock differences.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    // Self-signed when there is no issuer: the issuer name is then the certificate's own subject.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (ca) {
        // Authorities get critical basic constraints and a key usage for signing certificates.
        // Leaves are marked CA:FALSE.
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    }
    if (san) {
        add_ext(cert.get(), signer, NID_subject_alt_name, san);
    }
    // `issuer_key` must belong to `issuer`, otherwise the signature won't verify against it.
    require(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
    return cert;
}

// Holds a P-256 key and a self-signed authority certificate for the object's lifetime. Leaves it
// issues chain to it, so passing pem() as a trusted root makes them valid.
class TestAuthority {
  public:
    TestAuthority()
        : key_(EVP_EC_gen("P-256")),
          cert_(make_cert(key_.get(), "Mirl Test Authority", nullptr, nullptr, nullptr, true)) {}

    std::string pem() const { return cert_pem(cert_.get()); }

    // Each call makes a new key. Name checks can only succeed through `san`, because the CN is a
    // fixed string.
    Issued issue(const char* san) const {
        Key key(EVP_EC_gen("P-256"));
        Cert cert = make_cert(key.get(), "test server", cert_.get(), key_.get(), san, false);
        return {cert_pem(cert.get()), key_pem(key.get())};
    }

  private:
    Key key_;
    Cert cert_;
};

// A leaf that no authority signed and that isn't marked as a CA. A client that trusts only its
// roots refuses it.
inline Issued self_signed(const char* san) {
    Key key(EVP_EC_gen("P-256"));
    Cert cert = make_cert(key.get(), "localhost", nullptr, nullptr, san, false);
    return {cert_pem(cert.get()), key_pem(key.get())};
}

// The chain holds only the leaf, so a client needs the authority's PEM among its roots.
inline std::shared_ptr<ssl::context> server_tls(const Issued& id) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    ctx->use_certificate_chain(asio::buffer(id.cert_pem));
    ctx->use_private_key(asio::buffer(id.key_pem), ssl::context::pem);
    return ctx;
}

}  // namespace mirl_test
