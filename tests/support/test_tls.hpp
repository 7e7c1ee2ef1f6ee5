#pragma once
// A certificate authority and a server certificate for 127.0.0.1, made at test time with the
// openssl tool, and an HTTPS server on an ephemeral loopback port signed by it. The agent's
// client trusts the authority through KP_TEST_CA_FILE (test builds only).
#include <httplib.h>

#include <functional>
#include <string>
#include <thread>

namespace kp::test {

struct TestCertificates {
    std::string dir;
    std::string ca_file;
    std::string cert_file;
    std::string key_file;
};

// Made once per test program (in a temporary folder) and reused.
const TestCertificates& test_certificates();

// Sets KP_TEST_CA_FILE for the life of the object.
class TrustTestAuthority {
  public:
    TrustTestAuthority();
    ~TrustTestAuthority();
    TrustTestAuthority(const TrustTestAuthority&) = delete;
    TrustTestAuthority& operator=(const TrustTestAuthority&) = delete;
};

class LocalTlsServer {
  public:
    explicit LocalTlsServer(const std::function<void(httplib::Server&)>& routes);
    ~LocalTlsServer();
    LocalTlsServer(const LocalTlsServer&) = delete;
    LocalTlsServer& operator=(const LocalTlsServer&) = delete;

    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }
    int port() const { return port_; }

  private:
    httplib::SSLServer server_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace kp::test
