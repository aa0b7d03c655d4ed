/*
 * Builds a throwaway PKI in memory with OpenSSL, plus the loopback servers and environment
 * overrides the network tests use. TestCa makes a self-signed P-256 CA when it is constructed and
 * writes its PEM into a fresh temporary directory. Its key then signs server certificates in
 * issue(), and the directory is removed when the object is destroyed. ScopedEnv and CleanNetEnv
 * change environment variables and put back the old values in their destructors. serveTcp runs an
 * accept loop as a coroutine on the io_context, and serveTls adds a server-side TLS handshake
 * before the handler gets the connection.
 */
#include "net_test_util.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace kelm::nettest {
namespace {

// Awaited operations hand back their error code in a tuple instead of throwing, so the coroutines
// below test ec and end quietly.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// Turns any OpenSSL failure into an exception, prefixed so test output shows it came from building
// the test certificates.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

// Serialises a certificate to PEM through a memory BIO. BIO_get_mem_data gives the length, and the
// bytes are copied into the string before BIO_free releases the buffer.
std::string pemOf(X509* x) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(b);
    return out;
}

// Same as above for a private key. The null cipher and password arguments write it unencrypted,
// with no passphrase.
std::string pemOf(EVP_PKEY* k) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(b);
    return out;
}

// Builds one X509v3 extension from its configuration-string form and appends it to cert. Issuer
// and subject are set in the context so values such as "hash" for the subject key identifier can
// be computed. X509_add_ext keeps its own copy, so the temporary is freed here.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Creates an unsigned certificate; callers add extensions and sign it afterwards. Version value 2
// is X.509 v3, because the field is zero-based. Validity runs from one hour back to 24 hours
// ahead.
X509* makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey, long serial) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    // Backdating by an hour keeps the certificate valid if the verifying clock is slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // With a null issuer the certificate names itself as issuer, as the CA root needs.
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : X509_get_subject_name(x));
    (void)issuerKey;
    return x;
}

}  // namespace

// Owns the CA key and certificate as raw OpenSSL pointers and frees both on destruction. Both free
// functions accept null, so an Impl is cleaned up even if the constructor throws partway.
struct TestCa::Impl {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    ~Impl() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

TestCa::TestCa(const std::string& commonName) : impl_(std::make_unique<Impl>()) {
    impl_->key = EVP_EC_gen("P-256");
    check(impl_->key != nullptr, "CA key");
    // Serial 1 belongs to the CA; issued certificates start at 100, so the two never collide.
    impl_->cert = makeCert(impl_->key, commonName, nullptr, impl_->key, 1);
    // Basic constraints and key usage mark this certificate as a CA allowed to sign certificates,
    // which verifiers check before trusting what it issues. Every extension is added before
    // X509_sign because the signature covers them.
    addExt(impl_->cert, impl_->cert, NID_basic_constraints, "critical,CA:TRUE");
    addExt(impl_->cert, impl_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExt(impl_->cert, impl_->cert, NID_subject_key_identifier, "hash");
    check(X509_sign(impl_->cert, impl_->key, EVP_sha256()) > 0, "CA sign");

    // The directory name joins steady-clock ticks with a process-wide counter, so two TestCa
    // objects made in the same tick still get distinct folders.
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("kelm-net-test-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
            "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
    caFile_ = dir_ / "ca.pem";
    // The temporary ofstream is flushed and closed at the end of this statement, so the file is
    // complete before the constructor returns.
    std::ofstream(caFile_) << pemOf(impl_->cert);
}

TestCa::~TestCa() {
    std::error_code ec;
    // Errors land in ec rather than being thrown, because this runs in a destructor.
    std::filesystem::remove_all(dir_, ec);
}

KeyPair TestCa::issue(const std::vector<std::string>& altNames) const {
    // Static, so it is shared by every TestCa in the process and serials stay unique, counting up
    // from 100.
    static std::atomic<long> serial{100};
    EVP_PKEY* key = EVP_EC_gen("P-256");
    check(key != nullptr, "server key");
    X509* x = makeCert(key, "kelm test server", impl_->cert, impl_->key, serial++);
    std::string san;
    for (const auto& n : altNames) san += (san.empty() ? "" : ",") + n;
    // CA:FALSE with serverAuth limits the certificate to TLS server use.
    addExt(x, impl_->cert, NID_basic_constraints, "critical,CA:FALSE");
    addExt(x, impl_->cert, NID_ext_key_usage, "serverAuth");
    if (!san.empty()) addExt(x, impl_->cert, NID_subject_alt_name, san);
    check(X509_sign(x, impl_->key, EVP_sha256()) > 0, "server sign");
    KeyPair out{pemOf(x), pemOf(key)};
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
#ifdef _WIN32
    _putenv_s(name_.c_str(), value ? value->c_str() : "");
#else
    if (value) {
        setenv(name_.c_str(), value->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
#endif
}

ScopedEnv::~ScopedEnv() {
#ifdef _WIN32
    _putenv_s(name_.c_str(), old_ ? old_->c_str() : "");
#else
    if (old_) {
        setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
#endif
}

CleanNetEnv::CleanNetEnv(const std::filesystem::path& caFile) {
    for (const char* n : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        vars.push_back(std::make_unique<ScopedEnv>(n, std::nullopt));
    }
    vars.push_back(std::make_unique<ScopedEnv>("SSL_CERT_FILE", caFile.string()));
}

unsigned short serveTls(asio::io_context& ioc, const KeyPair& cert, TlsHandler handler) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->use_certificate_chain(asio::buffer(cert.certPem));
    ctx->use_private_key(asio::buffer(cert.keyPem), asio::ssl::context::pem);
    return serveTcp(ioc,
                    [ctx, handler](std::shared_ptr<asio::ip::tcp::socket> sock) -> asio::awaitable<void> {
                        auto stream = std::make_shared<TlsStream>(std::move(*sock), *ctx);
                        auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::server, kUse);
                        if (ec) co_return;
                        co_await handler(stream);
                    });
}

unsigned short serveTcp(asio::io_context& ioc, TcpHandler handler) {
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
        ioc, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    unsigned short port = acceptor->local_endpoint().port();
    asio::co_spawn(
        ioc,
        [acceptor, handler]() -> asio::awaitable<void> {
            for (;;) {
                auto [ec, sock] = co_await acceptor->async_accept(kUse);
                if (ec) co_return;
                auto s = std::make_shared<asio::ip::tcp::socket>(std::move(sock));
                asio::co_spawn(acceptor->get_executor(), handler(s), asio::detached);
            }
        },
        asio::detached);
    return port;
}

asio::awaitable<void> sleepFor(std::chrono::nanoseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
    co_await t.async_wait(kUse);
}

}  // namespace kelm::nettest
