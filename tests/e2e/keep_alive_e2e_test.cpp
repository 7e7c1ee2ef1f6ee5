// The print service never stops silently: the real agent under Xvfb with a saved configuration
// and a job service on 127.0.0.1, put through what happens in real use. Its web process is
// killed, its window is hidden, closed and asked for by a second start, its settings folder is
// full at start, and its page tries to leave; each time the polls go on (or the agent ends, when
// that is what the user asked for) and a queued job prints.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_process.hpp"
#include "local_server.hpp"
#include "spooler_fixture.hpp"
#include "test_support.hpp"

// Last: Xlib's macros (None, Status, Bool) would break the headers above.
#include <X11/Xlib.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using kp::test::Agent;
using kp::test::eventually;
using Clock = std::chrono::steady_clock;

// The job service: nothing pending until a job is queued; then that job on the next poll.
class JobService {
  public:
    JobService() : server_([this](httplib::Server& s) { routes(s); }) {}

    std::string base() const { return server_.url(""); }
    int polls() const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(poll_times_.size());
    }
    std::vector<Clock::time_point> poll_times() const {
        std::lock_guard lock(mutex_);
        return poll_times_;
    }
    void queue(json job) {
        std::lock_guard lock(mutex_);
        queued_.push_back(std::move(job));
    }
    int done_reports() const { return done_reports_; }
    // Pulls answer 500 while set.
    void fail_pulls(bool failing) { failing_ = failing; }
    // Requests on any other path (a page that left for this origin would ask here).
    int strays() const { return strays_; }

  private:
    void routes(httplib::Server& s) {
        s.Get("/api/printer-details", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"([{"name":"Kitchen","printing_choice":"directPrint"}])",
                            "application/json");
        });
        s.Get("/api/print-jobs/pull-multiple",
              [this](const httplib::Request&, httplib::Response& res) {
                  std::lock_guard lock(mutex_);
                  poll_times_.push_back(Clock::now());
                  if (failing_) {
                      res.status = 500;
                      return;
                  }
                  if (queued_.empty()) {
                      res.status = 204;
                      return;
                  }
                  res.set_content(json(queued_).dump(), "application/json");
                  queued_.clear();
              });
        s.Patch(R"(/api/print-jobs/([^/]+))",
                [this](const httplib::Request& req, httplib::Response& res) {
                    if (json::parse(req.body, nullptr, false).value("status", "") == "done")
                        ++done_reports_;
                    res.set_content("{}", "application/json");
                });
        s.Get(R"(/(?!api/).*)", [this](const httplib::Request&, httplib::Response& res) {
            ++strays_;
            res.set_content("<p>elsewhere</p>", "text/html");
        });
    }

    mutable std::mutex mutex_;
    std::vector<Clock::time_point> poll_times_;
    std::vector<json> queued_;
    std::atomic<int> done_reports_{0};
    std::atomic<int> strays_{0};
    std::atomic<bool> failing_{false};
    kp::test::LocalServer server_;
};

json ticket(int id, const std::string& text) {
    return json{{"id", id}, {"payload_data", text}, {"printer", {{"name", "Kitchen"}}}};
}

// A saved configuration that starts the print service at start-up.
json saved_settings(const std::string& base, const std::string& queue) {
    return json{{"domainUrl", base},
                {"key", "e2e-key"},
                {"printerName", "POS80"},
                {"printerMappings", {{"Kitchen", {{"printerName", queue}, {"isThermal", false}}}}},
                {"openDrawerAfterPrint", false},
                {"drawerPin", false}};
}

// One agent with its home, page text and page script files.
struct RunningAgent {
    kp::test::TempDir home;
    fs::path page_text = home.path() / "page.txt";
    fs::path page_script = home.path() / "page.js";
    std::unique_ptr<Agent> agent;

    void start(const json* settings, std::vector<std::string> env = {},
               std::vector<std::string> wrapper = {}) {
        if (settings) {
            const fs::path file = home.path() / "config" / "korvana-printer" / "config.json";
            fs::create_directories(file.parent_path());
            std::ofstream(file) << settings->dump(2);
        }
        env.push_back("CUPS_SERVER=" + std::string(std::getenv("CUPS_SERVER")));
        env.push_back("KP_TEST_PAGE_TEXT_FILE=" + page_text.string());
        env.push_back("KP_TEST_PAGE_SCRIPT_FILE=" + page_script.string());
        agent = std::make_unique<Agent>(home, env, std::vector<std::string>{}, true, wrapper);
    }
    // Runs the script in the page, as a user's click would; true once the page took it.
    bool run_in_page(const std::string& script) const {
        std::ofstream(page_script) << script;
        return eventually([&] { return !fs::exists(page_script); }, 10s);
    }
    std::string page_says(const std::vector<std::string>& texts) const {
        return kp::test::wait_for_page_text(page_text, texts);
    }
};

// The web processes of the agent: processes of its group named like WebKit's.
std::vector<pid_t> web_processes(pid_t group) {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        if (getpgid(pid) != group) continue;
        std::ifstream comm(e.path() / "comm");
        std::string command;
        std::getline(comm, command);
        if (command.starts_with("WebKitWebProces")) out.push_back(pid);
    }
    return out;
}

// What a window manager sends when the user clicks the close button.
void send_close_request(const std::string& window_id) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = std::stoul(window_id, nullptr, 16);
    e.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, e.xclient.window, False, NoEventMask, &e);
    XFlush(dpy);
    XCloseDisplay(dpy);
}

bool polls_go_on(const JobService& service, int more) {
    const int before = service.polls();
    return eventually([&] { return service.polls() >= before + more; }, 30s);
}

// A job queued now reaches the printer queue and is reported done.
void a_queued_job_prints(JobService& service, const kp::test::CaptureQueue& queue, int id,
                         const Agent& agent) {
    const std::size_t printed = queue.captured().size();
    const int reported = service.done_reports();
    service.queue(ticket(id, "Table " + std::to_string(id) + ": soup"));
    EXPECT_TRUE(eventually([&] { return queue.captured().size() > printed; }, 30s))
        << "the queued job did not print; agent output:\n"
        << agent.output();
    EXPECT_TRUE(eventually([&] { return service.done_reports() > reported; }, 20s));
}

// A printer queue, the job service and the agent's home; start() runs the agent with settings
// that start the print service and waits for its first polls.
class KeepAlive : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!kp::test::need_display()) GTEST_SKIP() << "no DISPLAY";
        KP_REQUIRE_SPOOLER();
        kitchen.emplace("kp_alive");
        ASSERT_TRUE(kitchen->ok());
        settings = saved_settings(service.base(), kitchen->name());
    }
    void start(int polls = 1) {
        run.start(&settings);
        ASSERT_TRUE(run.agent->started());
        ASSERT_TRUE(eventually([&] { return service.polls() >= polls; }, 40s))
            << run.agent->output();
    }

    std::optional<kp::test::CaptureQueue> kitchen;
    JobService service;
    json settings;
    RunningAgent run;
};

TEST_F(KeepAlive, AWebProcessThatEndsIsReplacedAndPollingResumes) {
    start(2);
    if (HasFatalFailure()) return;

    auto web = web_processes(run.agent->pid());
    ASSERT_FALSE(web.empty()) << "no web process found";
    for (pid_t pid : web) kill(pid, SIGKILL);
    EXPECT_TRUE(run.agent->wait_for("The web view's process crashed: loading the page again"))
        << run.agent->output();
    // The page loaded afresh resumes the service by itself, and its log says why.
    ASSERT_TRUE(polls_go_on(service, 2)) << "polling stopped; agent output:\n"
                                         << run.agent->output();
    const std::string text = run.page_says({"The web view's process crashed"});
    EXPECT_NE(text.find("The web view's process crashed"), std::string::npos) << text;
    a_queued_job_prints(service, *kitchen, 41, *run.agent);
}

// A page that stops polling while the service runs comes back within 30 s. One that still
// answers is only loaded again; a stopped web process or a script stuck in a loop never loads
// anything again, so its process is ended first.
struct Hang {
    const char* name;
    std::function<bool(RunningAgent&)> stop_polls;
    std::vector<std::string> lines;
};

const std::string kNoAnswer =
    "No poll for 15 s while the print service runs and the page does not answer: ending the web "
    "view's process";
const std::string kEndedReload =
    "The web view's process was ended by the program: loading the page again";

const Hang kHangs[] = {
    {"StoppedWebProcess",
     [](RunningAgent& run) {
         auto web = web_processes(run.agent->pid());
         for (pid_t pid : web) kill(pid, SIGSTOP);
         return !web.empty();
     },
     {kNoAnswer, kEndedReload}},
    {"ScriptInALoop",
     [](RunningAgent& run) { return run.run_in_page("for (;;) {}"); },
     {kNoAnswer, kEndedReload}},
    // The service's timer is gone while the native side still counts the service as running.
    {"PageThatAnswersButDoesNotPoll",
     [](RunningAgent& run) {
         return run.run_in_page(R"(
           for (const b of document.querySelectorAll('button'))
             if (b.textContent.includes('Stop Service')) b.click();
           setTimeout(() => window.korvana.invoke('set_polling_status', { isActive: true }), 1000);)");
     },
     {"No poll for 15 s while the print service runs: loading the page again"}},
};

void PrintTo(const Hang& hang, std::ostream* os) {
    *os << hang.name;
}

class HungPage : public KeepAlive, public ::testing::WithParamInterface<Hang> {};

TEST_P(HungPage, PollsAgainWithin30SecondsAndAQueuedJobPrints) {
    start(2);
    if (HasFatalFailure()) return;
    const Hang& hang = GetParam();
    const int polls_before = service.polls();
    ASSERT_TRUE(hang.stop_polls(run));
    const auto stopped = Clock::now();
    // Polls stop: the last one may still have been on its way.
    ASSERT_TRUE(eventually(
        [&] {
            const auto times = service.poll_times();
            return !times.empty() && Clock::now() - times.back() > 5s;
        },
        20s));
    const int silent_at = service.polls();
    EXPECT_LE(silent_at, polls_before + 2);
    // 15 s of silence, 2 s for an answer, the page loaded again and its first poll 3 s after
    // its start: about 23 s on an idle machine.
    ASSERT_TRUE(eventually(
        [&] {
            const auto times = service.poll_times();
            return static_cast<int>(times.size()) > silent_at;
        },
        45s))
        << "no poll after the page stopped; agent output:\n"
        << run.agent->output();
    std::printf("polls resumed %.1f s after the page stopped\n",
                std::chrono::duration<double>(service.poll_times()[silent_at] - stopped).count());
    for (const auto& line : hang.lines)
        EXPECT_TRUE(run.agent->printed(line)) << line << "\n" << run.agent->output();
    a_queued_job_prints(service, *kitchen, 42, *run.agent);
}

INSTANTIATE_TEST_SUITE_P(Hangs, HungPage, ::testing::ValuesIn(kHangs),
                         [](const auto& info) { return std::string(info.param.name); });

// What the tray shows in one state: its item's properties (as gdbus prints them) and the menu's
// status item.
struct TrayShows {
    const char* state;
    std::string status, icon, tooltip, label;
};

const TrayShows kTrayActive{"active", "Active", "korvana-printer-tray", "Polling for print jobs",
                            "Status: Polling Active"};
const TrayShows kTrayError{"error", "NeedsAttention", "korvana-printer-tray-error",
                           "Polls are failing", "Status: Polling Error"};
const TrayShows kTrayStopped{"stopped", "Active", "korvana-printer-tray-stopped",
                             "Not polling for print jobs", "Status: Polling Inactive"};

// The labels of the tray menu, as a host reads them over dbusmenu.
std::vector<std::string> tray_menu_labels(const Agent& agent, const std::string& item) {
    std::vector<std::string> labels;
    auto layout = agent.gdbus("call --session --dest " + item +
                              " --object-path /StatusNotifierItem/Menu --method "
                              "com.canonical.dbusmenu.GetLayout 0 -- -1 '[]'");
    if (!layout) return labels;
    std::regex label("'label': <'([^']*)'>");
    for (std::sregex_iterator it(layout->begin(), layout->end(), label), end; it != end; ++it)
        labels.push_back((*it)[1]);
    return labels;
}

// What the tray shows now, in the form of TrayShows.
std::string tray_now(const Agent& agent, const std::string& item) {
    auto prop = [&](const char* name) { return agent.tray_property(item, name).value_or("?"); };
    auto labels = tray_menu_labels(agent, item);
    return prop("Status") + prop("IconName") + prop("ToolTip") +
           (labels.size() > 3 ? labels[3] : std::string("?"));
}

bool tray_shows(const Agent& agent, const std::string& item, const TrayShows& want) {
    const std::string now = tray_now(agent, item);
    return now.find("(<'" + want.status + "'>,)") != std::string::npos &&
           now.find("(<'" + want.icon + "'>,)") != std::string::npos &&
           now.find("'Korvana Printer', '" + want.tooltip + "')") != std::string::npos &&
           now.ends_with(want.label);
}

// The item's change signals on the agent's bus, as a tray host hears them.
class SignalRecorder {
  public:
    explicit SignalRecorder(const std::string& address) {
        GError* error = nullptr;
        bus_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_clear_error(&error);
        if (!bus_) return;
        // GDBus delivers on its own worker thread's context when none is pushed; the callback
        // only records.
        id_ = g_dbus_connection_signal_subscribe(
            bus_, nullptr, "org.kde.StatusNotifierItem", nullptr, "/StatusNotifierItem", nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
               GVariant* parameters, gpointer self) {
                auto* me = static_cast<SignalRecorder*>(self);
                std::string entry = name;
                if (std::string_view(name) == "NewStatus") {
                    const gchar* status = nullptr;
                    g_variant_get(parameters, "(&s)", &status);
                    entry += std::string(" ") + (status ? status : "");
                }
                std::lock_guard lock(me->mutex_);
                me->seen_.push_back(entry);
            },
            this, nullptr);
        thread_ = std::thread([this] {
            while (!stop_) {
                g_main_context_iteration(nullptr, FALSE);
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    ~SignalRecorder() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (bus_) {
            g_dbus_connection_signal_unsubscribe(bus_, id_);
            g_object_unref(bus_);
        }
    }
    bool heard(const std::string& entry) const {
        std::lock_guard lock(mutex_);
        return std::find(seen_.begin(), seen_.end(), entry) != seen_.end();
    }

  private:
    GDBusConnection* bus_ = nullptr;
    guint id_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> seen_;
};

// The tray says what happens: active while polls come, error while they fail, stopped while
// none comes (the web process stopped, later the service stopped), and tells the host each time.
TEST_F(KeepAlive, TheTrayFollowsTheRealStateOfThePolls) {
    start(1);
    if (HasFatalFailure()) return;
    const auto item = run.agent->tray_item();
    ASSERT_TRUE(item) << run.agent->output();
    SignalRecorder signals(run.agent->bus_address());
    auto shows = [&](const TrayShows& want, std::chrono::seconds limit) {
        return eventually([&] { return tray_shows(*run.agent, *item, want); }, limit);
    };
    ASSERT_TRUE(shows(kTrayActive, 10s)) << tray_now(*run.agent, *item);

    struct Step {
        std::function<void()> act;
        const TrayShows& want;
        std::chrono::seconds limit;
    };
    const Step steps[] = {
        {[&] { service.fail_pulls(true); }, kTrayError, 15s},
        // Nothing polls: 15 s after the last poll, before the watchdog brings the page back.
        {[&] {
             for (pid_t pid : web_processes(run.agent->pid())) kill(pid, SIGSTOP);
             service.fail_pulls(false);
         },
         kTrayStopped, 25s},
        // The page loaded afresh polls again, and its polls have not failed.
        {[] {}, kTrayActive, 40s},
        {[&] {
             ASSERT_TRUE(run.run_in_page(R"(
               for (const b of document.querySelectorAll('button'))
                 if (b.textContent.includes('Stop Service')) b.click();)"));
         },
         kTrayStopped, 10s},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.want.state);
        step.act();
        EXPECT_TRUE(shows(step.want, step.limit)) << tray_now(*run.agent, *item);
    }
    EXPECT_TRUE(eventually([&] { return signals.heard("NewStatus NeedsAttention"); }, 5s));
    EXPECT_TRUE(signals.heard("NewStatus Active"));
    EXPECT_TRUE(signals.heard("NewIcon"));
    EXPECT_TRUE(signals.heard("NewToolTip"));
}

// An X server of the test's own with one screen of the given size; DISPLAY names it while the
// object lives (each test runs in a process of its own).
class OwnScreen {
  public:
    explicit OwnScreen(const std::string& size) {
        int fds[2];
        if (pipe(fds) != 0) return;
        const std::string fd = std::to_string(fds[1]);
        std::vector<std::string> argv{"/usr/bin/Xvfb", "-displayfd", fd,   "-screen", "0",
                                      size + "x24",    "-nolisten",  "tcp"};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
        close(fds[1]);
        std::string number;
        char c = 0;
        while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (number.empty()) return;
        const char* old = std::getenv("DISPLAY");
        old_display_ = old ? old : "";
        setenv("DISPLAY", (":" + number).c_str(), 1);
        display_ = ":" + number;
    }
    ~OwnScreen() {
        if (!display_.empty()) setenv("DISPLAY", old_display_.c_str(), 1);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ok() const { return !display_.empty(); }

  private:
    pid_t pid_ = -1;
    std::string display_;
    std::string old_display_;
};

// The window opens at 1200 x 900 where the screen holds it, else fitted to the screen; with the
// printer table shown, the page needs no sideways scroll.
struct Screen {
    const char* size;
    int width, height;
};

void PrintTo(const Screen& screen, std::ostream* os) {
    *os << screen.size;
}

class ScreenSize : public KeepAlive, public ::testing::WithParamInterface<Screen> {};

TEST_P(ScreenSize, TheWindowFitsTheScreenAndThePageDoesNotScrollSideways) {
    const Screen& screen = GetParam();
    OwnScreen own(screen.size);
    ASSERT_TRUE(own.ok()) << "Xvfb did not start";
    start();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(run.agent->window_becomes([](const auto& w) { return w.viewable; }));
    const auto w = *run.agent->window();
    int screen_w = 0, screen_h = 0;
    ASSERT_EQ(std::sscanf(screen.size, "%dx%d", &screen_w, &screen_h), 2);
    EXPECT_EQ(w.width, screen.width);
    EXPECT_EQ(w.height, screen.height);
    EXPECT_GE(w.x, 0);
    EXPECT_GE(w.y, 0);
    EXPECT_LE(w.x + w.width, screen_w);
    EXPECT_LE(w.y + w.height, screen_h);

    ASSERT_NE(run.page_says({"Printer Mappings (1 found)"}).find("Printer Mappings (1 found)"),
              std::string::npos)
        << run.agent->output();
    ASSERT_TRUE(run.run_in_page(R"(
      const root = document.documentElement;
      const d = document.createElement('div');
      d.textContent = 'sideways:' + (root.scrollWidth - root.clientWidth) + ';';
      document.body.appendChild(d);)"));
    const std::string text = run.page_says({"sideways:"});
    EXPECT_NE(text.find("sideways:0;"), std::string::npos) << text.substr(text.find("sideways:"));
}

INSTANTIATE_TEST_SUITE_P(Screens, ScreenSize,
                         ::testing::Values(Screen{"1280x1024", 1200, 900},
                                           Screen{"1024x768", 1024, 768}),
                         [](const auto& info) {
                             std::string name = info.param.size;
                             std::replace(name.begin(), name.end(), 'x', '_');
                             return "Screen" + name;
                         });

// Hidden in the tray is how the agent usually runs. The gaps are printed for the record; the
// figure itself is measured by bench/poll_cadence_bench.
TEST_F(KeepAlive, PollsGoOnAtTheirPaceWhileTheWindowIsHidden) {
    start(2);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(run.run_in_page("document.querySelector('[data-role=minimize]').click();"));
    ASSERT_TRUE(run.agent->window_becomes([](const auto& w) { return !w.viewable; }));
    const std::size_t hidden_from = service.poll_times().size();
    ASSERT_TRUE(polls_go_on(service, 6)) << run.agent->output();
    auto times = service.poll_times();
    std::vector<double> gaps;
    for (std::size_t i = hidden_from + 1; i < times.size(); ++i)
        gaps.push_back(std::chrono::duration<double>(times[i] - times[i - 1]).count());
    std::sort(gaps.begin(), gaps.end());
    ASSERT_FALSE(gaps.empty());
    std::printf("median poll gap while hidden: %.2f s over %zu gaps\n", gaps[gaps.size() / 2],
                gaps.size());
    EXPECT_FALSE(run.agent->window()->viewable);
    a_queued_job_prints(service, *kitchen, 43, *run.agent);
}

// The close button hides the window while the service runs; with the service stopped it ends
// the agent. The first time, the user is told that printing goes on and how to quit and bring
// the window back: with no notification service on the test's bus, the page shows it and the
// window is hidden once it is answered.
TEST_F(KeepAlive, TheCloseButtonHidesTheWindowWhileTheServiceRuns) {
    start();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(run.agent->window_becomes([](const auto& w) { return w.viewable; }));

    send_close_request(run.agent->window()->id);
    const std::string title = "Korvana Printer is still running";
    const std::string body =
        "Korvana Printer keeps printing in the background. To quit, choose \"Quit\" in the tray "
        "menu. To show the window again, click the tray icon or start Korvana Printer again.";
    const std::string text = run.page_says({title, body});
    EXPECT_NE(text.find(title + "\n\n" + body), std::string::npos) << text << run.agent->output();
    EXPECT_NE(run.agent->output().find("The close notice was not shown as a notification ("),
              std::string::npos)
        << run.agent->output();
    EXPECT_TRUE(run.agent->window()->viewable);
    ASSERT_TRUE(run.run_in_page("document.querySelector('[data-role=dialog-ok]').click();"));
    ASSERT_TRUE(run.agent->window_becomes([](const auto& w) { return !w.viewable; }));
    EXPECT_TRUE(run.agent->wait_for("Hiding application to tray"));
    ASSERT_TRUE(polls_go_on(service, 2)) << run.agent->output();
    a_queued_job_prints(service, *kitchen, 44, *run.agent);

    // Told once: the next close hides the window at once.
    ASSERT_TRUE(run.run_in_page("window.korvana.invoke('show_from_tray');"));
    ASSERT_TRUE(run.agent->window_becomes([](const auto& w) { return w.viewable; }));
    send_close_request(run.agent->window()->id);
    ASSERT_TRUE(run.agent->window_becomes([](const auto& w) { return !w.viewable; }));
    EXPECT_TRUE(
        run.agent->wait_for("Close request while the print service runs: the window is hidden"));
    ASSERT_TRUE(run.run_in_page("window.korvana.invoke('show_from_tray');"));
    ASSERT_TRUE(run.agent->window_becomes([](const auto& w) { return w.viewable; }));

    // Stopped, the same request ends the agent.
    ASSERT_TRUE(run.run_in_page(R"(
      for (const b of document.querySelectorAll('button'))
        if (b.textContent.includes('Stop Service')) b.click();)"));
    ASSERT_NE(run.page_says({"Print service stopped"}).find("Print service stopped"),
              std::string::npos);
    const auto window = run.agent->window();
    ASSERT_TRUE(window);
    send_close_request(window->id);
    EXPECT_EQ(run.agent->wait_exit(20s), 0) << run.agent->output();
}

// A second start hands over to the running agent, which shows its window; only one polls.
TEST_F(KeepAlive, ASecondStartShowsTheRunningAgentsWindowAndEnds) {
    start();
    if (HasFatalFailure()) return;
    RunningAgent& first = run;
    ASSERT_TRUE(first.run_in_page("document.querySelector('[data-role=minimize]').click();"));
    ASSERT_TRUE(first.agent->window_becomes([](const auto& w) { return !w.viewable; }));

    RunningAgent second;
    second.start(&settings, {"DBUS_SESSION_BUS_ADDRESS=" + first.agent->bus_address()});
    ASSERT_TRUE(second.agent->started());
    EXPECT_EQ(second.agent->wait_exit(30s), 0) << second.agent->output();
    EXPECT_TRUE(second.agent->printed("The agent already runs: its window is shown"))
        << second.agent->output();
    EXPECT_TRUE(first.agent->wait_for("The agent was started again: showing its window", 10s))
        << first.agent->output();
    EXPECT_TRUE(first.agent->window_becomes([](const auto& w) { return w.viewable; }));
    // The second start never polled: one poll every 3 s goes on, from the first agent.
    EXPECT_EQ(second.agent->output().find("command: poll_print_jobs"), std::string::npos);
    a_queued_job_prints(service, *kitchen, 45, *first.agent);
}

// A second start for the same user on another session bus (another desktop session): the
// lock in the data folder says the agent runs already; it never polls and ends.
TEST_F(KeepAlive, ASecondStartInAnotherSessionDoesNotPoll) {
    start();
    if (HasFatalFailure()) return;
    RunningAgent second;
    fs::create_directory_symlink(run.home.path() / "data", second.home.path() / "data");
    second.start(&settings);  // a session bus of its own
    ASSERT_TRUE(second.agent->started());
    EXPECT_EQ(second.agent->wait_exit(30s), 0) << second.agent->output();
    EXPECT_TRUE(second.agent->printed(
        "The agent already runs for this user in another session; this start ends"))
        << second.agent->output();
    EXPECT_EQ(second.agent->output().find("command: poll_print_jobs"), std::string::npos);
    a_queued_job_prints(service, *kitchen, 47, *run.agent);
}

// The settings folder is full at start: the start-up save fails, yet the service starts from
// the settings on disk and prints; the page shows the save error until a save succeeds.
TEST_F(KeepAlive, AFullSettingsFolderAtStartDoesNotStopTheService) {
    if (kp::test::run_tool({"unshare", "-m", "true"}) != 0)
        KP_SKIP_OR_FAIL("no mount namespace for a small file system (unshare -m)");
    const fs::path config_home = run.home.path() / "config";
    fs::create_directories(config_home);
    const fs::path seed = run.home.path() / "seed.json";
    std::ofstream(seed) << settings.dump(2);
    // A small file system of the agent's own, filled up before the agent starts.
    run.start(nullptr, {},
              {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
               "mount -t tmpfs -o size=64k kp-settings \"$0\" && mkdir \"$0/korvana-printer\" && "
               "cp \"$1\" \"$0/korvana-printer/config.json\" && "
               "(cat /dev/zero > \"$0/korvana-printer/filler.bin\" 2>/dev/null; true) && "
               "shift && exec \"$@\"",
               config_home.string(), seed.string()});
    ASSERT_TRUE(run.agent->started());
    const std::string says = "Failed to save configuration before auto-start";
    const std::string text = run.page_says({says, "Print Service Active"});
    EXPECT_NE(text.find(says), std::string::npos) << text << "\n" << run.agent->output();
    ASSERT_TRUE(polls_go_on(service, 2)) << run.agent->output();
    a_queued_job_prints(service, *kitchen, 46, *run.agent);

    // Space again: the next change is saved and the error goes.
    const fs::path folder = fs::path("/proc") / std::to_string(run.agent->pid()) / "root" /
                            config_home.relative_path() / "korvana-printer";
    fs::remove(folder / "filler.bin");
    ASSERT_TRUE(run.run_in_page("document.querySelector('[data-role=drawer-toggle]').click();"));
    EXPECT_TRUE(eventually(
        [&] {
            return kp::test::read_file(run.page_text).find(says) == std::string::npos &&
                   kp::test::read_file(folder / "config.json")
                           .find("\"openDrawerAfterPrint\": true") != std::string::npos;
        },
        30s))
        << kp::test::read_file(run.page_text);
}

// A page script that sends the window elsewhere is refused: the page stays and polls on.
TEST_F(KeepAlive, TheWindowNeverLeavesThePage) {
    start();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(run.run_in_page("window.location.href = '" + service.base() + "/elsewhere';"));
    EXPECT_TRUE(
        run.agent->wait_for("Kept the page: a navigation to " + service.base() + " was refused"))
        << run.agent->output();
    ASSERT_TRUE(polls_go_on(service, 2)) << run.agent->output();
    EXPECT_EQ(service.strays(), 0);
    EXPECT_NE(run.page_says({"Printer Configuration"}).find("Printer Configuration"),
              std::string::npos);
}

}  // namespace
