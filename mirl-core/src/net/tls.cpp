/*
 * Builds the OpenSSL client context shared by the HTTP and WebSocket clients, and prepares each
 * connection's TLS object. make_tls_client_context sets TLS 1.2 as the floor and turns on peer
 * verification, then loads the embedded PEM bundle and any extra roots through add_trusted_roots.
 * set_tls_peer is called on each connection before its handshake, and tls_failure_text turns a
 * failed handshake into a message afterwards. OpenSSL reports through a per-thread error queue, so
 * the steps here clear it before and after use.
 */
#include "net/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <boost/asio/ip/address.hpp>

#include <exception>

namespace mirl_core::net {

namespace {

namespace ssl = boost::asio::ssl;

// Deleters for unique_ptr, so the memory BIO and each parsed certificate are freed on every return
// path, the early error returns included.
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};

// Joins `what` with the text of the earliest queued error, if there is one, then empties the queue
// so no stale error reaches a later check; with an empty queue only `what` comes back.
std::string openssl_error_text(std::string_view what) {
    std::string text(what);
    if (const unsigned long e = ERR_get_error(); e != 0) {
        char buf[256];
        // ERR_error_string_n truncates to the buffer and always terminates it, so a long error
        // text can't overrun 256 bytes.
        ERR_error_string_n(e, buf, sizeof buf);
        text += " (";
        text += buf;
        text += ')';
    }
    ERR_clear_error();
    return text;
}

}  // namespace

mirl_core::expected<std::size_t, std::string> add_trusted_roots(ssl::context& ctx,
                                                                std::string_view pem) {
    // The end-of-text check after the loop reads the last queued error, so it must see only errors
    // raised by this call.
    ERR_clear_error();
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
    // A read-only memory BIO over the caller's text, which it does not copy; `pem` must stay valid
    // until the loop ends.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        return mirl_core::unexpected(openssl_error_text("couldn't read the root certificates"));
    }
    std::size_t added = 0;
    // PEM_read_bio_X509 returns null both at the end of the text and on a damaged block; the error
    // check after the loop tells the two apart.
    for (;;) {
        std::unique_ptr<X509, X509Free> cert(
            PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!cert) {
            break;
        }
        // The same root twice is harmless; OpenSSL 3 simply keeps one.
        if (X509_STORE_add_cert(store, cert.get()) != 1) {
            return mirl_core::unexpected(openssl_error_text("couldn't trust a root certificate"));
        }
        ++added;
    }
    // Reading stops with "no start line" at the end of the text; anything
    // else means a damaged certificate.
    const unsigned long last = ERR_peek_last_error();
    // An empty queue after the null read also passes, so running out of text is never treated as
    // damage.
    if (last != 0 &&
        !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) {
        return mirl_core::unexpected(openssl_error_text("a root certificate is damaged"));
    }
    ERR_clear_error();
    // Reached when the text held no certificate at all; the caller gets an error rather than a
    // count of 0.
    if (added == 0) {
        return mirl_core::unexpected(std::string("no root certificate found"));
    }
    return added;
}

mirl_core::expected<std::shared_ptr<ssl::context>, std::string> make_tls_client_context(
    std::string_view extra_roots_pem) {
    try {
        // Boost.Asio's context constructor throws on failure, hence the try; the one OpenSSL
        // handle is shared by every connection made from this context.
        auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
        if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1) {
            return mirl_core::unexpected(openssl_error_text("couldn't require TLS 1.2"));
        }
        ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
        // verify_peer fails any handshake whose chain doesn't end in a trusted root; set_tls_peer
        // adds the name check for each connection.
        ctx->set_verify_mode(ssl::verify_peer);
        // On any failure the partly built context is released with `ctx` and only the error text
        // comes back.
        if (auto roots = add_trusted_roots(*ctx, embedded_roots_pem()); !roots) {
            return mirl_core::unexpected(roots.error());
        }
        if (!extra_roots_pem.empty()) {
            if (auto extra = add_trusted_roots(*ctx, extra_roots_pem); !extra) {
                return mirl_core::unexpected(extra.error());
            }
        }
        return ctx;
    } catch (const std::exception& e) {
        return mirl_core::unexpected(std::string("couldn't set up TLS: ") + e.what());
    }
}

mirl_core::expected<void, std::string> set_tls_peer(SSL* ssl, std::string_view host) {
    const std::string name(host);
    boost::system::error_code ec;
    // An IP literal is told from a name by trying to parse it as an address; the parsed form goes
    // back as text, so an IPv6 literal reaches OpenSSL in canonical form.
    const auto ip = boost::asio::ip::make_address(name, ec);
    if (!ec) {
        // SNI carries names only; an address is checked against the
        // certificate's IP entries.
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ip.to_string().c_str()) != 1) {
            return mirl_core::unexpected(openssl_error_text("couldn't set the expected address"));
        }
        return {};
    }
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
        return mirl_core::unexpected(openssl_error_text("couldn't set the server name"));
    }
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // This is what fails the handshake on a name mismatch; SNI only tells the server which
    // certificate to present.
    if (SSL_set1_host(ssl, name.c_str()) != 1) {
        return mirl_core::unexpected(openssl_error_text("couldn't set the expected host name"));
    }
    return {};
}

std::string tls_failure_text(const SSL* ssl, std::string_view fallback) {
    // The verify result stays X509_V_OK when verification passed or never ran, so failures with
    // other causes, such as a reset connection, fall through to `fallback`.
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
        return std::string("certificate verify failed (") + X509_verify_cert_error_string(verify) +
               ")";
    }
    return std::string(fallback);
}

}  // namespace mirl_core::net
