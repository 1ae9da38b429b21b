/*
 * Debian's civetweb 1.15 finds OpenSSL at run time by its development names
 * ("libssl.so", "libcrypto.so": only there with libssl-dev) and is built
 * against OpenSSL 1.1's declarations. With OpenSSL 3 that goes wrong twice:
 * it looks up SSL_get_peer_certificate, which OpenSSL 3 has only as a macro
 * (every HTTPS request then calls a null pointer), and it calls
 * SSL_CTX_set_options with a long where OpenSSL 3 takes a 64-bit number (on
 * 32-bit ARM the upper half is whatever the register holds, which turns off
 * every protocol). zulweb loads this library (named "libssl.so" inside,
 * linked to the real libssl.so.3) before civetweb looks: civetweb then finds
 * it by that name, these two functions here and every other one in OpenSSL.
 * It is loaded locally: nothing else in zulweb binds to these two.
 */
#include <openssl/ssl.h>

#include <dlfcn.h>
#include <stdint.h>

#undef SSL_get_peer_certificate
X509* SSL_get_peer_certificate(const SSL* s);

__attribute__((visibility("default"))) X509* SSL_get_peer_certificate(const SSL* s) {
    return SSL_get1_peer_certificate(s);
}

/* OpenSSL 1.1's form, under OpenSSL's name. */
long zulweb_ctx_set_options(SSL_CTX* ctx, long options) __asm__("SSL_CTX_set_options");

__attribute__((visibility("default"))) long zulweb_ctx_set_options(SSL_CTX* ctx, long options) {
    typedef uint64_t (*SetOptions)(SSL_CTX*, uint64_t);
    static SetOptions real;
    if (!real) {
        void* ssl = dlopen("libssl.so.3", RTLD_NOW | RTLD_NOLOAD);
        real = ssl ? (SetOptions)dlsym(ssl, "SSL_CTX_set_options") : 0;
    }
    return real ? (long)real(ctx, (uint64_t)(unsigned long)options) : 0;
}
