// The one translation unit that compiles Asio, Asio's TLS layer and Beast.
// Every other file includes only their headers (separate compilation keeps
// the build fast on small machines).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
