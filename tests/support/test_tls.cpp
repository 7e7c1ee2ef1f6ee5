/*
 * Makes a throwaway certificate authority and a server certificate by running the openssl
 * command-line tool through the shell, once per process. Tests use it in two ways:
 * TrustTestAuthority points the client at the authority's file, and LocalTlsServer serves HTTPS on
 * loopback with the signed certificate. Any failing command throws, so a test can't go on with
 * half-made files.
 */
#include "test_tls.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace kp::test {

namespace {
void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}
}  // namespace

const TestCertificates& test_certificates() {
    // A function-local static is initialised once, even with concurrent callers, so every caller
    // shares one set of files.
    static const TestCertificates certs = [] {
        TestCertificates c;
        std::string tmpl = (std::filesystem::temp_directory_path() / "kp-tls-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so the string's own buffer must be writable.
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        c.dir = tmpl;
        c.ca_file = c.dir + "/ca.pem";
        c.cert_file = c.dir + "/server.pem";
        c.key_file = c.dir + "/server.key";
        // Single quotes keep a temp path that contains spaces as one shell word in each command
        // below.
        const std::string d = "'" + c.dir + "'";
        run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=kp-test-ca -keyout " + d +
            "/ca.key -out " + d + "/ca.pem 2>/dev/null");
        run("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + d +
            "/server.key -out " + d + "/server.csr 2>/dev/null");
        run("printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > " + d + "/ext.cnf");
        run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
            "/ca.key -CAcreateserial -days 2 -extfile " + d + "/ext.cnf -out " + d +
            "/server.pem 2>/dev/null");
        return c;
    }();
    return certs;
}

TrustTestAuthority::TrustTestAuthority() {
    ::setenv("KP_TEST_CA_FILE", test_certificates().ca_file.c_str(), 1);
}
TrustTestAuthority::~TrustTestAuthority() {
    ::unsetenv("KP_TEST_CA_FILE");
}

LocalTlsServer::LocalTlsServer(const std::function<void(httplib::Server&)>& routes)
    : server_(test_certificates().cert_file.c_str(), test_certificates().key_file.c_str()) {
    // Routes must be registered before binding, because the listening thread starts serving
    // straight away.
    routes(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Spins until the server runs, so url() points at a server that is already accepting
    // connections.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LocalTlsServer::~LocalTlsServer() {
    // stop() comes first so that listen_after_bind returns; joining before that would block
    // forever.
    server_.stop();
    thread_.join();
}

}  // namespace kp::test
