# OpenSSL for SHA-1 and Base64 of the WebSocket handshake and the web administration's TLS;
# Boost.Beast (header-only) for the HTTP server; libcurl for the outgoing requests (HTTP client, webhooks, e-mail); pugixml for the XML output;
# libsodium for the web administration's password hashes (Argon2id) and random tokens.
find_package(OpenSSL REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(CURL REQUIRED)
find_package(pugixml REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
set(QUINTOR_Web_DEPENDS OpenSSL::SSL OpenSSL::Crypto Boost::headers CURL::libcurl pugixml::pugixml PkgConfig::SODIUM)
