/*
 * Exercises the platform HTTP client against servers on loopback: LocalServer takes httplib
 * handlers, while RecordingServer answers every request with a CannedResponse and keeps the
 * requests it saw. The tests cover status, body and headers, redirects that drop the key header
 * when they leave the origin, refused schemes, the body size cap, timeouts, closed ports, stalled
 * bodies, empty header values and TLS trust. Two entry points are tested. http_send fails with a
 * plain text. http_exchange fails with an error that still carries the head's status, text and
 * headers, and its status is 0 when no head arrived.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <thread>

#include "local_server.hpp"
#include "recording_server.hpp"

#include "platform/http.hpp"
#include "test_tls.hpp"

namespace kp {
namespace {

using platform::http_send;
using platform::HttpRequest;
using test::closed_local_port;
using test::LocalServer;

TEST(HttpClient, GetsBodyStatusAndHeaders) {
    LocalServer server([](httplib::Server& s) {
        s.Get("/ok", [](const httplib::Request& req, httplib::Response& res) {
            // The server echoes the key header back, so the client can check what was actually
            // sent.
            res.set_header("X-Seen-Key", req.get_header_value("X-KORVANA-KEY"));
            // The body holds a NUL byte in the middle; comparing all 3 bytes shows the body is not
            // cut off at the NUL.
            res.set_content(std::string("a\0b", 3), "application/octet-stream");
        });
        s.Get("/missing",
              [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    });
    HttpRequest req;
    req.url = server.url("/ok");
    req.headers.push_back({"X-KORVANA-KEY", "secret", true});
    auto resp = http_send(req);
    ASSERT_TRUE(resp) << resp.error();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, std::string("a\0b", 3));
    bool seen = false;
    // The server set X-Seen-Key, but the test looks for x-seen-key, because response header names
    // come back in lower case.
    for (auto& [k, v] : resp->headers)
        if (k == "x-seen-key") seen = v == "secret";
    EXPECT_TRUE(seen);

    // A 404 still counts as a completed exchange: the result holds the status, not an error.
    req.url = server.url("/missing");
    resp = http_send(req);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 404);
}

TEST(HttpClient, RedirectsKeepTheKeyOnlyOnTheSameOrigin) {
    // A separate server listens on its own port, so it is a different origin from first.
    LocalServer other([](httplib::Server& s) {
        s.Get("/land", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content("key=" + req.get_header_value("X-KORVANA-KEY"), "text/plain");
        });
    });
    // The handlers capture other by reference. other is declared earlier, so it outlives first and
    // its url stays valid while first serves.
    LocalServer first([&](httplib::Server& s) {
        s.Get("/same",
              [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/here"); });
        s.Get("/here", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content("key=" + req.get_header_value("X-KORVANA-KEY"), "text/plain");
        });
        s.Get("/away", [&](const httplib::Request&, httplib::Response& res) {
            res.set_redirect(other.url("/land"));
        });
        // A redirect back to itself never ends, so it must hit the client's redirect limit.
        s.Get("/loop",
              [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
        // The redirect target uses the file scheme, which the client must refuse at the hop.
        s.Get("/file", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("file:///etc/passwd");
        });
    });
    HttpRequest req;
    req.headers.push_back({"X-KORVANA-KEY", "secret", true});
    req.url = first.url("/same");
    auto same = http_send(req);
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(same->body, "key=secret");

    req.url = first.url("/away");
    auto away = http_send(req);
    ASSERT_TRUE(away) << away.error();
    // The cross-origin hop arrived without the key, so the echoed value is empty.
    EXPECT_EQ(away->body, "key=");

    req.url = first.url("/loop");
    auto loop = http_send(req);
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error(), "too many redirects");

    req.url = first.url("/file");
    auto file = http_send(req);
    ASSERT_FALSE(file);
    EXPECT_NE(file.error().find("not http or https"), std::string::npos);
}

// The head arrives with 201 and then the body breaks off; the error must keep that 201.
TEST(HttpClient, ABodyThatBreaksOffKeepsTheStatusOfItsHead) {
    LocalServer server([](httplib::Server& s) {
        s.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
            test::respond_with_broken_body(res, 201);
        });
    });
    HttpRequest req;
    req.url = server.url("/broken");
    // http_exchange is used instead of http_send because only its error carries the status.
    auto r = platform::http_exchange(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 201);
    EXPECT_FALSE(r.error().text.empty());

    // Nothing listens on the closed port, so no head ever arrives and the status is 0.
    req.url = "http://127.0.0.1:" + std::to_string(closed_local_port()) + "/";
    auto refused = platform::http_exchange(req);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 0);
}

TEST(HttpClient, RefusedUrlsSizeCapTimeoutAndClosedPort) {
    LocalServer server([](httplib::Server& s) {
        s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(4096, 'x'), "text/plain");
        });
        s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            res.set_content("late", "text/plain");
        });
    });
    HttpRequest req;
    req.url = "file:///etc/passwd";
    auto r = http_send(req);
    ASSERT_FALSE(r);
    // The refusal text names the refused scheme.
    EXPECT_EQ(r.error(), "URL scheme is not allowed: file");

    req.url = "not a url";
    EXPECT_FALSE(http_send(req));

    req.url = server.url("/big");
    // The 4096-byte body is over the 1000-byte cap, so it is refused with that limit in the
    // message.
    req.max_body_bytes = 1000;
    r = http_send(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "response body exceeds the limit of 1000 bytes");

    // The cap goes back up to 1 MiB so that the slow case can fail only on time.
    req.max_body_bytes = 1 << 20;
    req.url = server.url("/slow");
    // The 200 ms limit is shorter than the handler's 600 ms sleep.
    req.timeout = std::chrono::milliseconds(200);
    r = http_send(req);
    ASSERT_FALSE(r);
    // Searching for "imed out" matches both "Timed out" and "timed out".
    EXPECT_NE(r.error().find("imed out"), std::string::npos) << r.error();

    int closed_port = closed_local_port();
    req.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
    // The limit is generous, so this failure comes from the refused connection rather than from a
    // timeout.
    req.timeout = std::chrono::seconds(5);
    r = http_send(req);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
}

// A head promising 100 bytes, then nothing.
test::CannedResponse stalled(int status,
                             std::vector<std::pair<std::string, std::string>> headers = {}) {
    // The response promises 100 bytes of body, but with stall_body none of them is sent.
    test::CannedResponse r;
    r.status = status;
    r.body = std::string(100, 'x');
    r.stall_body = true;
    r.headers = std::move(headers);
    return r;
}

// Where the caller never uses the body, the exchange ends with the head: a body that stalls
// costs nothing. Where it does, a stalled body is an error that keeps the head.
TEST(HttpClient, BodiesThatAreNotUsedAreNotWaitedFor) {
    using platform::BodyUse;
    // Each case says whether the exchange should finish at the head or run out of time waiting for
    // a body that never comes.
    const struct {
        const char* name;
        int status;
        BodyUse use;
        bool answered;  // false: the time limit ran out while the body was awaited
    } cases[] = {
        {"200 never", 200, BodyUse::Never, true},
        {"503 on success", 503, BodyUse::OnSuccess, true},
        {"503 never", 503, BodyUse::Never, true},
        {"200 on success", 200, BodyUse::OnSuccess, false},
        {"503 always", 503, BodyUse::Always, false},
    };
    for (const auto& c : cases) {
        // A fresh server is made for each case, and the lambda reads the current case through the
        // captured reference.
        test::RecordingServer server([&](const test::RecordedRequest&) {
            return stalled(c.status, {{"X-Tag", "a"}});
        });
        HttpRequest req;
        req.url = server.url("/x");
        req.body_use = c.use;
        // Generous for the answered cases; the others run it out on purpose.
        req.timeout = std::chrono::milliseconds(c.answered ? 60'000 : 300);
        auto r = platform::http_exchange(req);
        if (c.answered) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().text;
            EXPECT_EQ(r->status, c.status) << c.name;
            // The body is empty because it was never read.
            EXPECT_EQ(r->body, "") << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().status, c.status) << c.name;
            EXPECT_NE(r.error().text.find("imed out"), std::string::npos) << r.error().text;
        }
        // The head's headers come back either way.
        const auto& headers = r ? r->headers : r.error().headers;
        EXPECT_NE(std::find(headers.begin(), headers.end(),
                            std::pair<std::string, std::string>{"x-tag", "a"}),
                  headers.end())
            << c.name;
    }
}

// A redirect's body is never read, so one that stalls does not hold the hop.
TEST(HttpClient, RedirectBodiesAreNotWaitedFor) {
    test::RecordingServer target([](const test::RecordedRequest&) {
        test::CannedResponse r;
        r.body = "landed";
        return r;
    });
    // The 302 stalls its body but points at target. If the client waited for the redirect body, it
    // would run into the 60 s limit instead of landing.
    test::RecordingServer hop([&](const test::RecordedRequest&) {
        return stalled(302, {{"Location", target.url("/land")}});
    });
    HttpRequest req;
    req.url = hop.url("/start");
    req.timeout = std::chrono::seconds(60);
    auto r = http_send(req);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body, "landed");
}

// libcurl leaves out a header whose value is empty; an empty key must still be sent.
TEST(HttpClient, AnEmptyHeaderValueIsSent) {
    // A default CannedResponse is enough here, because only what the server received is checked.
    test::RecordingServer server(
        [](const test::RecordedRequest&) { return test::CannedResponse{}; });
    HttpRequest req;
    req.url = server.url("/k");
    // The key is given an empty value on purpose.
    req.headers.push_back({"X-KORVANA-KEY", "", true});
    req.timeout = std::chrono::seconds(60);
    auto r = http_send(req);
    ASSERT_TRUE(r) << r.error();
    const auto requests = server.requests();
    // Exactly one request must arrive, so the client did not retry.
    ASSERT_EQ(requests.size(), 1u);
    const auto& headers = requests[0].headers;
    // The header must reach the server under its name as sent, with an empty value.
    EXPECT_NE(std::find(headers.begin(), headers.end(),
                        std::pair<std::string, std::string>{"X-KORVANA-KEY", ""}),
              headers.end());
}

}  // namespace
}  // namespace kp

// The client speaks TLS to a server signed by the tests' own authority, and only when it is
// told to trust that authority.
TEST(HttpClient, HttpsThroughTheTestAuthority) {
    // The server's certificate is signed by the tests' own authority.
    kp::test::LocalTlsServer server([](httplib::Server& s) {
        s.Get("/v", [](auto&, auto& res) { res.set_content("ok", "text/plain"); });
    });
    kp::platform::HttpRequest request;
    request.url = server.url("/v");
    request.timeout = std::chrono::seconds(10);
    // At this point the authority is not trusted, so the TLS handshake must fail.
    EXPECT_FALSE(kp::platform::http_send(request)) << "an unknown authority must be refused";
    // From here on in this test, the client is told to trust the test authority, and the same
    // request succeeds.
    kp::test::TrustTestAuthority trust;
    auto answer = kp::platform::http_send(request);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->body, "ok");
}
