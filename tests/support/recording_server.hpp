/*
 * A loopback HTTP/1.1 server for tests that records each request exactly as it arrived and answers
 * with whatever the caller's handler returns. The constructor binds a kernel-chosen port and
 * starts an acceptor thread. That thread polls for connections and serves each one on a thread of
 * its own. Each connection is read up to the blank line, its request line and headers are parsed,
 * and then Content-Length bytes of body are read. The request is stored, and the handler's
 * CannedResponse decides whether the connection is answered, dropped or held open. `requests_` and
 * `stopping_` are shared across all threads under `mutex_`, and the destructor's stop flag ends
 * every loop and releases every held connection.
 */
#pragma once
// A small HTTP/1.1 server on 127.0.0.1 that records every request as it came off the wire:
// method, target as sent, header lines in order, body. One connection per request (each
// answer closes it). cpp-httplib keeps headers in a sorted map, so it cannot show their order.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kp::test {

struct RecordedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
    std::string body;

    // The first header of that name (compared without case), empty when none.
    std::string header(std::string_view name) const {
        // Lengths are compared first, then bytes after lowercasing, so "Content-Length" matches
        // "content-length". A repeated header yields only its first value.
        for (const auto& [k, v] : headers) {
            if (k.size() != name.size()) continue;
            bool same = true;
            for (std::size_t i = 0; i < k.size(); ++i)
                if (std::tolower(static_cast<unsigned char>(k[i])) !=
                    std::tolower(static_cast<unsigned char>(name[i])))
                    same = false;
            if (same) return v;
        }
        return {};
    }
};

// `drop` is checked before `no_answer`. With `stall_body` the head still announces the full body
// length, so the client waits for bytes that never come.
struct CannedResponse {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    bool no_answer = false;  // hold the connection open, say nothing, until the server stops
    bool drop = false;       // close the connection without a word
    // Send the head, which promises the body, and then nothing more until the server stops.
    bool stall_body = false;
    std::vector<std::pair<std::string, std::string>> headers = {};  // sent before the others
};

class RecordingServer {
  public:
    using Handler = std::function<CannedResponse(const RecordedRequest&)>;

    // The zeroed address leaves port 0, so the kernel picks a free port, which getsockname then
    // reads back into `port_`.
    explicit RecordingServer(Handler handler) : handler_(std::move(handler)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    // The flag is set under the lock so that hold_until_stop cannot miss it. The acceptor is
    // joined before `connections_` is walked, because it is the only thread that appends to that
    // vector.
    ~RecordingServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        stop_cv_.notify_all();
        acceptor_.join();
        for (auto& t : connections_) t.join();
        ::close(fd_);
    }
    RecordingServer(const RecordingServer&) = delete;
    RecordingServer& operator=(const RecordingServer&) = delete;

    std::string url(const std::string& path = "") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int port() const { return port_; }

    // Returns a copy taken under the lock, so tests can read while connection threads are still
    // appending.
    std::vector<RecordedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    bool stopping() {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    // The 20 ms poll timeout lets the loop notice the stop flag within about 20 ms, instead of
    // blocking in accept.
    void accept_loop() {
        while (!stopping()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            connections_.emplace_back([this, c] { serve(c); });
        }
    }

    // Reads until `done` says the buffer is complete; false on a closed or silent peer.
    bool read_more(int c, std::string& buffer) {
        // 500 polls of 20 ms give a silent peer about 10 s. The method returns after one
        // successful recv, so callers loop until they have enough.
        for (int waited = 0; waited < 500 && !stopping(); ++waited) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1) continue;
            char chunk[4096];
            auto n = ::recv(c, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            buffer.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        return false;
    }

    void serve(int c) {
        std::string buffer;
        std::size_t head_end;
        while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
            if (!read_more(c, buffer)) return finish(c);
        RecordedRequest r;
        std::string head = buffer.substr(0, head_end);
        std::size_t line_end = head.find("\r\n");
        std::string first = head.substr(0, line_end);
        // The first and last spaces split the request line. For "POST /jobs?x=1 HTTP/1.1", sp1 is
        // 4 and sp2 is 14, so the target is the 9 bytes "/jobs?x=1".
        auto sp1 = first.find(' ');
        auto sp2 = first.rfind(' ');
        r.method = first.substr(0, sp1);
        r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t content_length = 0;
        // Starts at the CRLF that ends the request line, and each pass takes the text up to the
        // next CRLF. The last line has no CRLF inside `head`, so `next` becomes npos and the loop
        // ends. Lines without a colon are skipped, and only leading spaces are trimmed from
        // values.
        for (std::size_t pos = line_end; pos != std::string::npos && pos < head.size();) {
            std::size_t start = pos + 2;
            std::size_t next = head.find("\r\n", start);
            std::string line =
                head.substr(start, next == std::string::npos ? std::string::npos : next - start);
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                r.headers.emplace_back(line.substr(0, colon), value);
            }
            pos = next;
        }
        // Without this header the body length stays 0, so no body is waited for.
        if (auto cl = r.header("content-length"); !cl.empty()) content_length = std::stoul(cl);
        buffer.erase(0, head_end + 4);
        while (buffer.size() < content_length)
            if (!read_more(c, buffer)) return finish(c);
        // Bytes beyond Content-Length that arrived in the same reads are discarded.
        r.body = buffer.substr(0, content_length);
        {
            std::lock_guard lock(mutex_);
            // The request is recorded before the handler runs, so it is listed even when the
            // answer is dropped or held.
            requests_.push_back(r);
        }
        CannedResponse answer = handler_(r);
        if (answer.drop) return finish(c);
        if (answer.no_answer) return hold_until_stop(c);
        // Handler headers come first, then Content-Type unless it is empty. Content-Length is
        // always the body's size, even when the body is withheld.
        std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " Canned\r\n";
        for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
        if (!answer.content_type.empty()) out += "Content-Type: " + answer.content_type + "\r\n";
        out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
        out += "Connection: close\r\n\r\n";
        if (!answer.stall_body) out += answer.body;
        for (std::size_t sent = 0; sent < out.size();) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a
            // SIGPIPE that would end the test process.
            auto n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        if (answer.stall_body) return hold_until_stop(c);
        finish(c);
    }

    void hold_until_stop(int c) {
        std::unique_lock lock(mutex_);
        // The predicate covers both spurious wakeups and a stop that was signalled before the wait
        // began.
        stop_cv_.wait(lock, [&] { return stopping_; });
        lock.unlock();
        finish(c);
    }

    // shutdown before close lets the peer see the end of the connection at once.
    void finish(int c) {
        ::shutdown(c, SHUT_RDWR);
        ::close(c);
    }

    Handler handler_;
    int fd_ = -1;
    int port_ = 0;
    // Mutable so that the const requests() can take the lock.
    mutable std::mutex mutex_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
    std::vector<RecordedRequest> requests_;
    std::thread acceptor_;
    std::vector<std::thread> connections_;  // only the acceptor adds to it
};

}  // namespace kp::test
