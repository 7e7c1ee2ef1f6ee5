// The job service's answer to a poll, through routing and content dispatch, with every
// printer replaced by a capture (PDF and image downloads refused): any answer routes, every
// outcome is counted once, and every item the capture takes prints.
#include "fuzz_check.hpp"
#include "job_service/job_service.hpp"
#include "job_service/job_service_client.hpp"
#include "payload_input.hpp"
#include "printing/content_dispatch.hpp"
#include "printing/poll_tally.hpp"
#include "routing/job_routing.hpp"

namespace {
const kp::Config& settings() {
    static const kp::Config config = [] {
        kp::Config c;
        c.printerMappings = nlohmann::json{{"Kitchen", {{"printerName", "K"}, {"isThermal", true}}},
                                           {"Bar", "B"},
                                           {"Gone", {{"printerName", "offline"}}}};
        c.additionalPrinterMappings = std::vector<kp::AdditionalPrinterMapping>{{"Kitchen", "K2"}};
        c.openDrawerAfterPrint = true;
        c.drawerPin = false;
        return c;
    }();
    return config;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kp::fuzz::silence_console();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kp;
    // As the poll reads an answer: one byte-order mark in front is skipped.
    auto jobs = parse_job_array(without_byte_order_mark(fuzz::as_text(data, size)));
    if (!jobs) return 0;
    // Each job routed as the agent routes a pulled one.
    PollTally tally;
    BatchMap batches;
    for (const auto& job : *jobs) {
        RouteDecision d = decide_route(job, settings());
        switch (d.kind) {
            case RouteDecision::Skip:
                tally.skipped_job(job_id_of(job), std::move(d.reason));
                break;
            case RouteDecision::Wait:
                tally.waiting(job_id_of(job), std::move(d.reason), d.service_name);
                break;
            case RouteDecision::Print:
                fuzz::check(!d.printers.empty(), "a job to print has no printer");
                for (const auto& printer : d.printers) batches.add(printer, d.item);
                break;
        }
    }
    fuzz::check(tally.successful + tally.failed + tally.skipped ==
                    static_cast<std::int64_t>(tally.records.size()),
                "the counters do not add up to the records");

    fuzz::Capture capture;
    PrintPaths paths = PrintPaths::over_raw_transport(capture.transport());
    paths.pdf = [](const std::string&, const std::string&) -> Status { return fail("no PDFs"); };
    paths.image = [](const std::string&, const std::string&) -> Status {
        return fail("no downloads");
    };
    for (const auto& [printer, items] : batches.batches()) {
        fuzz::check(printer == "K" || printer == "K2" || printer == "B" || printer == "offline",
                    "an item routed to a printer nobody mapped");
        // A printer that is not there keeps its items waiting: nothing of them is sent.
        if (printer == "offline") continue;
        for (const auto& item : items) {
            const int before = capture.sends;
            auto printed = dispatch_print_content(item, printer, paths);
            if (item.content_type == "text") {
                fuzz::check(printed.has_value(), "a text item failed on a printer that took it");
                fuzz::check(capture.sends == before + 1, "a text item was not sent exactly once");
            }
        }
    }
    return 0;
}
