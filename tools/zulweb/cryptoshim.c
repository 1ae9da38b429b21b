/*
 * Named "libcrypto.so" inside and linked to the real libcrypto.so.3: with it
 * loaded, civetweb's look-up of "libcrypto.so" finds OpenSSL's libcrypto
 * without libssl-dev (see sslshim.c).
 */
#include <openssl/crypto.h>

__attribute__((visibility("default"))) unsigned long zulweb_crypto_version(void) { return OpenSSL_version_num(); }
