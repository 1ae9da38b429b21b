/*
 * Debian's civetweb 1.15 finds OpenSSL at run time by its development names
 * ("libssl.so", "libcrypto.so": only there with libssl-dev) and looks up
 * SSL_get_peer_certificate, which OpenSSL 3 has only as a macro: without it
 * every HTTPS request calls a null pointer. zulweb loads this library
 * (named "libssl.so" inside, beside the real libssl.so.3 it links) before
 * civetweb looks: civetweb then finds it by that name, and every other
 * OpenSSL function through it.
 */
#include <openssl/ssl.h>

#undef SSL_get_peer_certificate
X509* SSL_get_peer_certificate(const SSL* s);

__attribute__((visibility("default"))) X509* SSL_get_peer_certificate(const SSL* s) {
    return SSL_get1_peer_certificate(s);
}
