// How a network operation of the core's clients failed: one kind and a
// message that never carries an address, a header value or a body, so it is
// safe to show and to log.
#pragma once

#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace mirl_core::net {

enum class ErrorKind {
    BadRequest,        // the address doesn't parse or a header can't be sent
    Insecure,          // plain http off this computer, or a redirect away from https
    Resolve,           // the host name wasn't found
    Connect,           // no connection could be made
    Tls,               // the secure connection or the certificate check failed
    Timeout,           // the whole request took longer than the client allows
    Cancelled,         // the awaiting task was aborted
    Io,                // the connection failed or closed while sending or receiving
    BadResponse,       // the answer isn't HTTP/1.x
    HeaderTooLarge,    // the answer's header exceeds the client's header limit
    BodyTooLarge,      // the answer's body exceeds the body limit
    TooManyRedirects,  // more redirects than the client follows
};

std::string_view name(ErrorKind kind);

struct Error {
    ErrorKind kind;
    std::string message;  // lower-case description without address or secrets
};

template <class T>
using Result = mirl_core::expected<T, Error>;

}  // namespace mirl_core::net
