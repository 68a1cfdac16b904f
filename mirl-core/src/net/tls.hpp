// TLS for the core's clients (HTTP here, WebSocket in realtime): the trusted
// roots are the PEM bundle compiled into the program; no system path or
// environment variable is consulted.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace mirl_core::net {

// The PEM text of the roots the program trusts, fixed at build time.
std::string_view embedded_roots_pem();

// Adds every certificate of `pem` to the context's trust store; returns how
// many were added. Text without any certificate is an error.
mirl_core::expected<std::size_t, std::string> add_trusted_roots(boost::asio::ssl::context& ctx,
                                                                std::string_view pem);

// A client context: TLS 1.2 or later, peer verification on, trusting the
// embedded roots and `extra_roots_pem` (tests only).
mirl_core::expected<std::shared_ptr<boost::asio::ssl::context>, std::string>
make_tls_client_context(std::string_view extra_roots_pem = {});

// Prepares one connection's TLS object for `host` before its handshake: sends
// the name as SNI (not for IP literals) and makes the handshake fail unless
// the certificate names that host or IP address.
mirl_core::expected<void, std::string> set_tls_peer(SSL* ssl, std::string_view host);

// A readable reason for a failed handshake on `ssl`, e.g. "certificate verify
// failed (hostname mismatch)"; falls back to `fallback`.
std::string tls_failure_text(const SSL* ssl, std::string_view fallback);

}  // namespace mirl_core::net
