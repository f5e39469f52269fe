# SHA-1 and Base64 of the WebSocket handshake; Boost.Beast (header-only) for the HTTP server.
find_package(OpenSSL REQUIRED)
find_package(Boost 1.74 REQUIRED)
set(QUINTOR_Web_DEPENDS OpenSSL::Crypto Boost::headers)
