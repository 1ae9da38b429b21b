// HTTPS without OpenSSL in the process unless TLS is configured (linked, it
// costs about 1.7 MiB resident): the TLS side of a connection lives in
// libzulwebtls.so, which zulweb loads when tlsCert and tlsKey are set. The
// connection's TCP stream stays zulweb's; the module only reads and writes
// through it. Both sides are built from the same Boost headers.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <utility>

namespace zulweb::tls {

// A move-only completion, called once.
template <class... Args>
class Done {
public:
    Done() = default;
    template <class F>
    explicit Done(F f) : call_(std::make_unique<Call<F>>(std::move(f))) {}
    void operator()(Args... args) {
        auto call = std::move(call_);
        call->Run(args...);
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void Run(Args... args) = 0;
    };
    template <class F>
    struct Call final : Base {
        explicit Call(F&& fn) : f(std::move(fn)) {}
        void Run(Args... args) override { std::move(f)(args...); }
        F f;
    };
    std::unique_ptr<Base> call_;
};

using IoDone = Done<boost::system::error_code, std::size_t>;

// TLS over one connection's TCP stream (the server side).
class Session {
public:
    virtual ~Session() = default;
    virtual void Handshake(Done<boost::system::error_code> done) = 0;
    virtual void ReadSome(boost::asio::mutable_buffer into, IoDone done) = 0;
    virtual void WriteSome(boost::asio::const_buffer from, IoDone done) = 0;
};

// The certificate chain and key, TLS 1.2 and later.
class Context {
public:
    virtual ~Context() = default;
    // `tcp` must outlive the session.
    virtual std::unique_ptr<Session> Wrap(boost::beast::tcp_stream& tcp) = 0;
};

}  // namespace zulweb::tls

// The module's one entry: a context, or null when the certificate and key cannot be used.
extern "C" zulweb::tls::Context* zulweb_tls_context(const char* certChainFile, const char* keyFile);
