// libzulwebtls.so: zulweb's TLS side (see tlsmodule.h), Asio's OpenSSL stream.
#include "tlsmodule.h"

#include <boost/asio/ssl.hpp>

namespace zulweb::tls {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

class AsioSession final : public Session {
public:
    AsioSession(boost::beast::tcp_stream& tcp, asio::ssl::context& ctx) : stream_(tcp, ctx) {}
    void Handshake(Done<error_code> done) override {
        stream_.async_handshake(asio::ssl::stream_base::server, std::move(done));
    }
    void ReadSome(asio::mutable_buffer into, IoDone done) override { stream_.async_read_some(into, std::move(done)); }
    void WriteSome(asio::const_buffer from, IoDone done) override { stream_.async_write_some(from, std::move(done)); }

private:
    asio::ssl::stream<boost::beast::tcp_stream&> stream_;
};

class AsioContext final : public Context {
public:
    AsioContext() : ctx_(asio::ssl::context::tls_server) {}
    // Runs before the context is handed out, so Wrap only meets a context whose chain and key have
    // loaded. File errors come back through ec, not as exceptions.
    bool Load(const char* chain, const char* key) {
        ::SSL_CTX_set_min_proto_version(ctx_.native_handle(), TLS1_2_VERSION);
        ctx_.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::single_dh_use);
        error_code ec;
        ctx_.use_certificate_chain_file(chain, ec);
        // Skipped after a chain error, because a successful call would reset ec and hide it.
        if (!ec) ctx_.use_private_key_file(key, asio::ssl::context::pem, ec);
        // Both files can load and still not belong together; this last check refuses a key that
        // does not match the certificate.
        return !ec && ::SSL_CTX_check_private_key(ctx_.native_handle()) == 1;
    }
    std::unique_ptr<Session> Wrap(boost::beast::tcp_stream& tcp) override { return std::make_unique<AsioSession>(tcp, ctx_); }

private:
    asio::ssl::context ctx_;
};

}  // namespace
}  // namespace zulweb::tls

// C linkage keeps the symbol's name plain for a lookup at run time, and default visibility exports
// it.
extern "C" __attribute__((visibility("default"))) zulweb::tls::Context* zulweb_tls_context(const char* certChainFile,
                                                                                              const char* keyFile) {
    auto ctx = std::make_unique<zulweb::tls::AsioContext>();
    // On success the caller owns the context and must delete it; on failure ctx frees it here.
    return ctx->Load(certChainFile, keyFile) ? ctx.release() : nullptr;
}
