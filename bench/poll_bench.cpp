// One poll of 10 jobs (kitchen tickets, receipts, plain texts) against a job service on
// 127.0.0.1: the GET, routing, rendering, and one status report per job.
// - BM_PollCapture: printers replaced by an in-memory capture (the agent's own cost per poll).
// - BM_PollSpooler: through the spooler; needs KP_BENCH_PRINTER=<queue> (e.g. with CUPS_SERVER).
//   polls is the polls per answer; with KP_BENCH_ACCESS_LOG naming that spooler's access_log
//   (AccessLogLevel all: a line per request; MaxLogSize 0: never rotated), ipp_per_poll is the
//   requests it took per poll.
// - BM_Poll{ParseAnswer,RouteJobs,RenderPayloads}: where a poll's time goes.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/config_store.hpp"
#include "core/log.hpp"
#include "job_service/job_service_client.hpp"
#include "poll/print_agent.hpp"
#include "printing/content_dispatch.hpp"
#include "printing/poll_tally.hpp"
#include "routing/job_routing.hpp"

namespace {

using json = nlohmann::json;

std::string fixture(const char* name) {
    std::ifstream in(std::string(KP_BENCH_FIXTURES) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The test suites' full ticket and receipt (the receipt carries a small logo).
const json& kot_payload() {
    static const json v = json::parse(fixture("render/kot_full.json"));
    return v;
}

std::string receipt_text() {
    static const std::string v = fixture("render/receipt_full.json");
    return v;
}

// `count` jobs with ids from `first`: every answer brings new jobs, as a journal that has seen
// an id would not print it again.
std::string jobs_answer(int first, int count) {
    json jobs = json::array();
    for (int i = 0; i < count; ++i) {
        json job = {{"id", first + i},
                    {"printer", {{"name", "Kitchen"}, {"print_format", "thermal80mm"}}}};
        if (i % 3 == 0) {
            job["payload_data"] = kot_payload();
        } else if (i % 3 == 1) {
            job["payload_data"] = receipt_text();
            job["payload_type"] = "order";
        } else {
            job["payload_data"] = "Table 12: refill water\nand bring the bill\n";
        }
        jobs.push_back(std::move(job));
    }
    return jobs.dump();
}

class Service {
  public:
    explicit Service(int jobs = 10) : jobs_(jobs), answer_(jobs_answer(1000, jobs)) {
        server_.Get("/api/print-jobs/pull-multiple",
                    [this](const httplib::Request&, httplib::Response& res) {
                        // A content type the test server does not compress: its brotli at full
                        // quality would be measured as the agent's time.
                        static std::atomic<int> next{1000};
                        if (!serving_) {
                            res.set_content("[]", "application/octet-stream");
                            return;
                        }
                        const int first = next.fetch_add(jobs_);
                        res.set_content(jobs_answer(first, jobs_), "application/octet-stream");
                    });
        server_.Patch(R"(/api/print-jobs/.*)",
                      [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
        // Head and body go out as two writes; without this, Nagle's wait for the first ACK
        // would be measured as the agent's time.
        server_.set_tcp_nodelay(true);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Service() {
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    const std::string& answer() const { return answer_; }
    // Off: answers bring no jobs (the polls that only finish what the spooler has).
    void serve_jobs(bool on) { serving_ = on; }

  private:
    std::atomic<bool> serving_{true};
    int jobs_;
    std::string answer_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// Settings in a folder of the benchmark's own: every service printer on `queue`.
void use_settings(const std::string& queue) {
    static const std::string home = [] {
        auto dir = std::filesystem::temp_directory_path() /
                   ("kp-poll-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        ::setenv("XDG_CONFIG_HOME", (dir / "cfg").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        return dir.string();
    }();
    kp::Config c;
    c.printerMappings = json{{"Kitchen", queue}};
    c.openDrawerAfterPrint = false;
    auto path = kp::config_file_path();
    if (path) (void)kp::write_config_file(*path, c);
}

void quiet() {
    kp::set_stdout_sink_for_tests([](std::string_view) {});
}

struct Capture {
    std::mutex mutex;
    std::size_t bytes = 0;
    kp::RawTransport transport() {
        return [this](const std::string&, std::string_view doc) -> kp::Status {
            std::lock_guard lock(mutex);
            bytes += doc.size();
            return {};
        };
    }
};

kp::AgentOptions capture_options(Capture& capture) {
    kp::AgentOptions o;
    o.available = [](std::string_view) -> kp::Result<bool> { return true; };
    o.paths = kp::PrintPaths::over_raw_transport(capture.transport());
    return o;
}

void BM_PollCapture(benchmark::State& state) {
    quiet();
    use_settings("BenchQueue");
    Service service;
    Capture capture;
    kp::PrintAgent agent(capture_options(capture));
    for (auto _ : state) {
        auto reply = agent.poll(service.url(), "bench-key");
        if (!reply || (*reply)["successful_jobs"] != 10) {
            state.SkipWithError(reply ? reply->dump().c_str() : reply.error().c_str());
            break;
        }
    }
    state.counters["bytes_per_poll"] = benchmark::Counter(static_cast<double>(capture.bytes) /
                                                          static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PollCapture)->Unit(benchmark::kMillisecond);

// The lines of the spooler's access_log (KP_BENCH_ACCESS_LOG) written since it was made.
class AccessLog {
  public:
    AccessLog() {
        if (const char* p = std::getenv("KP_BENCH_ACCESS_LOG")) path_ = p;
        start_ = lines();
    }
    bool named() const { return !path_.empty(); }
    std::size_t added() const { return lines() - start_; }

  private:
    std::size_t lines() const {
        std::ifstream in(path_, std::ios::binary);
        return static_cast<std::size_t>(
            std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
    }
    std::string path_;
    std::size_t start_ = 0;
};

// Through the spooler (KP_BENCH_PRINTER as above): answers of 10 jobs, and one of 1000, each
// until all of it is printed.
void BM_PollSpooler(benchmark::State& state) {
    const char* printer = std::getenv("KP_BENCH_PRINTER");
    if (!printer) {
        state.SkipWithError("set KP_BENCH_PRINTER to a queue");
        return;
    }
    quiet();
    use_settings(printer);
    const int jobs = static_cast<int>(state.range(0));
    Service service(jobs);
    kp::PrintAgent agent;
    const AccessLog log;
    std::size_t polls = 0;
    for (auto _ : state) {
        // The poll hands the jobs to the spooler; later polls finish what it has printed.
        int done = 0;
        for (int poll = 0; done < jobs && poll < 200; ++poll, ++polls) {
            service.serve_jobs(poll == 0);
            auto reply = agent.poll(service.url(), "bench-key");
            if (!reply) {
                state.SkipWithError(reply.error().c_str());
                return;
            }
            done += reply->value("successful_jobs", 0);
        }
        if (done < jobs) {
            state.SkipWithError("the jobs were not all printed within 200 polls");
            return;
        }
    }
    state.counters["polls"] = static_cast<double>(polls) / static_cast<double>(state.iterations());
    if (log.named())
        state.counters["ipp_per_poll"] =
            static_cast<double>(log.added()) / static_cast<double>(polls);
}
BENCHMARK(BM_PollSpooler)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PollSpooler)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

// The GET alone: an answer with no jobs.
void BM_PollNoJobs(benchmark::State& state) {
    quiet();
    httplib::Server server;
    server.Get("/api/print-jobs/pull-multiple",
               [](const httplib::Request&, httplib::Response& res) {
                   res.set_content("[]", "application/json");
               });
    server.set_tcp_nodelay(true);
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread t([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    {
        kp::PrintAgent agent;
        for (auto _ : state) benchmark::DoNotOptimize(agent.poll(url, "bench-key"));
    }
    server.stop();
    t.join();
}
BENCHMARK(BM_PollNoJobs)->Unit(benchmark::kMillisecond);

// Answer text to parsed jobs.
void BM_PollParseAnswer(benchmark::State& state) {
    const std::string answer = jobs_answer(1000, 10);
    for (auto _ : state) benchmark::DoNotOptimize(kp::parse_job_array(answer));
}
BENCHMARK(BM_PollParseAnswer)->Unit(benchmark::kMicrosecond);

// Each job's routing decision, as the agent takes it for a pulled job; the printed ones grouped
// per printer.
void route(const json& jobs, const kp::Config& settings, kp::PollTally& tally,
           kp::BatchMap& batches) {
    for (const auto& job : jobs) {
        kp::RouteDecision d = kp::decide_route(job, settings);
        switch (d.kind) {
            case kp::RouteDecision::Skip:
                tally.skipped_job(kp::job_id_of(job), std::move(d.reason));
                break;
            case kp::RouteDecision::Wait:
                tally.waiting(kp::job_id_of(job), std::move(d.reason), d.service_name);
                break;
            case kp::RouteDecision::Print:
                for (const auto& printer : d.printers) batches.add(printer, d.item);
                break;
        }
    }
}

// Parsed jobs to payloads (routing, with the text payloads read as JSON).
void BM_PollRouteJobs(benchmark::State& state) {
    quiet();
    const json jobs = *kp::parse_job_array(jobs_answer(1000, 10));
    kp::Config settings;
    settings.printerMappings = json{{"Kitchen", "BenchQueue"}};
    for (auto _ : state) {
        kp::PollTally tally;
        kp::BatchMap batches;
        route(jobs, settings, tally, batches);
        benchmark::DoNotOptimize(batches);
    }
}
BENCHMARK(BM_PollRouteJobs)->Unit(benchmark::kMicrosecond);

// Payloads to bytes: every item dispatched and rendered into the capture.
void BM_PollRenderPayloads(benchmark::State& state) {
    quiet();
    const json jobs = *kp::parse_job_array(jobs_answer(1000, 10));
    kp::Config settings;
    settings.printerMappings = json{{"Kitchen", "BenchQueue"}};
    kp::PollTally tally;
    kp::BatchMap batches;
    route(jobs, settings, tally, batches);
    Capture capture;
    const auto paths = kp::PrintPaths::over_raw_transport(capture.transport());
    for (auto _ : state)
        for (const auto& [printer, items] : batches.batches())
            for (const auto& item : items)
                benchmark::DoNotOptimize(kp::dispatch_print_content(item, printer, paths));
}
BENCHMARK(BM_PollRenderPayloads)->Unit(benchmark::kMicrosecond);

}  // namespace
