// The pixel answer of the largest image a page may open (2048 × 2048 from a PNG
// of a few kilobytes, 67 MB of answer text) in the real shell window, for one
// call and for a burst of calls sent at once. For each it reports how far the
// shell process's resident memory rose above where it stood (its peak, reset
// before the step), the longest time the shell's main loop went without running
// a 1 ms heartbeat, and how long a small call sent right behind the pixel calls
// waited for its answer.
//
// It needs a display: run it inside tests/e2e/sandbox.sh.
//
//   image_reply_bench [--burst N]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/app_context.hpp"
#include "pelto/embedded/image_reply_calls_js.hpp"
#include "shell/app.hpp"
#include "shell/gtk_backend.hpp"
#include "startup.hpp"

namespace {

using pelto::shell::AppHandle;

// A line of /proc/self/status in kB, or -1.
long status_kb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t length = std::strlen(key);
  while (std::getline(status, line)) {
    // The colon must follow the key directly, so a key that is only the start of a longer name
    // does not match. strtol then skips the blanks before the number and stops at the unit.
    if (line.compare(0, length, key) == 0 && line.size() > length && line[length] == ':') {
      return std::strtol(line.c_str() + length + 1, nullptr, 10);
    }
  }
  return -1;
}

// Makes the peak resident size start again from the current one.
bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  // Writing 5 here makes Linux set VmHWM back to the current resident size. The stream buffers the
  // write, so a refusal by the kernel shows only at the flush below.
  clear << "5";
  return bool(clear.flush());
}

// One run of the page script: `calls` is set beforehand, the rest is filled in by
// on_step_finished.
struct Step {
  int calls;
  double small_ms = 0;
  double all_ms = 0;
  double longest_stall_ms = 0;
  long rss_rise_kb = 0;
  long answer_length = 0;
  long png_bytes = 0;
};

class Bench {
 public:
  // A first step of no calls opens the image, whose cost is not the answer's.
  Bench(AppHandle app, int burst) : app_(std::move(app)), steps_{{0}, {1}, {burst}} {}

  pelto::Status start();
  int exit_code() const { return exit_code_; }

 private:
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_step_finished(GObject* view, GAsyncResult* result, gpointer self);
  static gboolean on_heartbeat(gpointer self);
  static gboolean on_deadline(gpointer self);
  void run_next();
  void report();
  void finish(int code);

  AppHandle app_;
  // Run strictly in order, one at a time; with the default burst the steps make 0, 1 and 20 calls.
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  // Borrowed from the shell's window, which start() creates; never released here.
  WebKitWebView* view_ = nullptr;
  long rss_before_kb_ = 0;
  // Monotonic time in microseconds, as is longest_gap_; 0 until the first beat.
  gint64 last_beat_ = 0;
  gint64 longest_gap_ = 0;
  guint heartbeat_ = 0;
  guint deadline_ = 0;
  // Stays a failure until finish() sets it, so a main loop that ends by another way does not
  // report success.
  int exit_code_ = 1;
  bool done_ = false;
};

// Runs as the app's setup step. It only creates the window and arms the timers; the first step
// waits for the page's load to finish.
pelto::Status Bench::start() {
  pelto::shell::WindowOptions options;
  options.label = "main";
  options.title = "image_reply_bench";
  options.address = pelto::shell::PageAddress::asset("index.html");
  options.inner_size = pelto::shell::LogicalSize{800, 600};
  auto window = app_.create_window(std::move(options));
  if (!window) return pelto::fail(window.error());
  auto hooked = window->webview().with_native([this](pelto::shell::NativeWebview& native) {
    view_ = WEBKIT_WEB_VIEW(native.platform_handle());
    g_signal_connect(view_, "load-changed", G_CALLBACK(&Bench::on_load_changed), this);
  });
  if (!hooked) return hooked;
  deadline_ = g_timeout_add_seconds(600, &Bench::on_deadline, this);
  // High priority puts the beat ahead of default-priority sources that are ready too, so a long
  // gap means that something held the loop, not that the beat queued behind other work.
  heartbeat_ = g_timeout_add_full(G_PRIORITY_HIGH, 1, &Bench::on_heartbeat, this, nullptr);
  return {};
}

void Bench::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  // Disconnected after the first finished load, since another one would start a second chain of
  // steps over the same next_.
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(&Bench::on_load_changed), self);
  static_cast<Bench*>(self)->run_next();
}

gboolean Bench::on_heartbeat(gpointer self) {
  auto* bench = static_cast<Bench*>(self);
  const gint64 now = g_get_monotonic_time();
  if (bench->last_beat_) bench->longest_gap_ = std::max(bench->longest_gap_, now - bench->last_beat_);
  bench->last_beat_ = now;
  return G_SOURCE_CONTINUE;
}

// Starts the step at next_ and returns; on_step_finished stores its figures, advances next_ and
// calls this again, until no step is left and the report is printed.
void Bench::run_next() {
  if (done_) return;
  if (next_ == steps_.size()) {
    report();
    finish(0);
    return;
  }
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "count", g_variant_new_int32(steps_[next_].calls));
  const auto& body = pelto::embedded::image_reply_calls_js;
  // The baseline is read just before the peak is reset, so the later peak less this value is the
  // rise during the step alone.
  rss_before_kb_ = status_kb("VmRSS");
  if (!reset_peak()) std::fprintf(stderr, "image_reply_bench: cannot reset the peak resident size\n");
  // Restarting the clock here keeps time spent before the step, such as the reads of /proc, out of
  // its longest gap.
  last_beat_ = g_get_monotonic_time();
  longest_gap_ = 0;
  // The script is the body of an async function that gets `count` as an argument. The callback
  // runs once its promise settles, and the length is passed because the embedded bytes are not
  // taken as a terminated string.
  webkit_web_view_call_async_javascript_function(
      view_, reinterpret_cast<const char*>(body.data()), static_cast<gssize>(body.size()),
      g_variant_builder_end(&args), nullptr, "image_reply_calls.js", nullptr, &Bench::on_step_finished, this);
}

void Bench::on_step_finished(GObject* view, GAsyncResult* result, gpointer self) {
  auto* bench = static_cast<Bench*>(self);
  if (bench->done_) return;
  // The stretch since the last beat counts as well: if the loop was held until this callback, no
  // beat has recorded it yet. With a recorded gap of 10 ms and a last beat 250 ms ago, the result
  // is 250 ms.
  const gint64 gap = std::max(bench->longest_gap_, g_get_monotonic_time() - bench->last_beat_);
  // Read before the result is fetched and parsed, so that work does not add to the peak.
  const long peak_kb = status_kb("VmHWM");
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  // A rejected promise gives no value but an error; a value that is not text comes without one,
  // hence the fallback message.
  if (!value || !jsc_value_is_string(value)) {
    std::fprintf(stderr, "image_reply_bench: %s\n", error ? error->message : "the page returned no text");
    if (error) g_error_free(error);
    if (value) g_object_unref(value);
    bench->finish(1);
    return;
  }
  char* text = jsc_value_to_string(value);
  g_object_unref(value);
  const auto outcome = nlohmann::json::parse(text, nullptr, false);
  g_free(text);
  Step& step = bench->steps_[bench->next_];
  // A time missing from the page's object becomes -1, which cannot pass for a measurement; missing
  // sizes become 0.
  step.small_ms = outcome.value("small", -1.0);
  step.all_ms = outcome.value("all", -1.0);
  step.answer_length = outcome.value("length", 0L);
  step.png_bytes = outcome.value("png", 0L);
  // Microseconds to milliseconds: a gap of 250000 is reported as 250.0.
  step.longest_stall_ms = double(gap) / 1000.0;
  step.rss_rise_kb = peak_kb - bench->rss_before_kb_;
  ++bench->next_;
  bench->run_next();
}

gboolean Bench::on_deadline(gpointer self) {
  auto* bench = static_cast<Bench*>(self);
  // Returning G_SOURCE_REMOVE ends this source, so the id is cleared first to keep finish() from
  // removing it a second time.
  bench->deadline_ = 0;
  std::fprintf(stderr, "image_reply_bench: no result within 600 s\n");
  bench->finish(1);
  return G_SOURCE_REMOVE;
}

void Bench::report() {
  std::printf("image_reply_bench: the pixel answer of a 2048 x 2048 image (PNG of %ld bytes, %ld values)\n",
              steps_.back().png_bytes, steps_.back().answer_length);
  std::printf("  %-12s %16s %20s %18s %16s\n", "calls", "RSS rise MiB", "longest stall ms", "small call ms",
              "all done ms");
  for (const auto& s : steps_) {
    // The opening step is left out of both listings, as it makes no pixel call.
    if (s.calls == 0) continue;
    std::printf("  %-12d %16.1f %20.1f %18.1f %16.1f\n", s.calls, double(s.rss_rise_kb) / 1024.0,
                s.longest_stall_ms, s.small_ms, s.all_ms);
  }
  for (const auto& s : steps_) {
    if (s.calls == 0) continue;
    // Tab-separated figure, value and unit; the rise goes from kB to MiB, so 68608 kB prints as
    // 67.0.
    std::printf("RESULT\tpixel answer, %d at once: shell RSS rise\t%.1f\tMiB\n", s.calls,
                double(s.rss_rise_kb) / 1024.0);
    std::printf("RESULT\tpixel answer, %d at once: longest main-loop stall\t%.1f\tms\n", s.calls,
                s.longest_stall_ms);
    std::printf("RESULT\tpixel answer, %d at once: a small call sent behind\t%.1f\tms\n", s.calls,
                s.small_ms);
  }
  std::fflush(stdout);
}

// Reached from the last step, a failed step or the deadline; the first call decides the exit code
// and later ones do nothing. The timers go before the app is told to exit, as both hold a pointer
// to this object.
void Bench::finish(int code) {
  if (done_) return;
  done_ = true;
  exit_code_ = code;
  if (deadline_) g_source_remove(deadline_);
  if (heartbeat_) g_source_remove(heartbeat_);
  deadline_ = heartbeat_ = 0;
  app_.exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  int burst = 20;
  for (int i = 1; i < argc; ++i) {
    // atoi gives 0 for text that does not start with a number, so such a value falls through to
    // the usage message, as zero and negative counts do.
    if (std::strcmp(argv[i], "--burst") == 0 && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      burst = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--burst N]\n", argv[0]);
      return 64;
    }
  }
  if (auto ok = pelto::app::apply_environment_defaults(); !ok) {
    std::fprintf(stderr, "image_reply_bench: %s\n", ok.error().c_str());
    return 1;
  }
  pelto::shell::App app(pelto::config::generate_app_context(), pelto::shell::make_gtk_backend());
  Bench bench(app.handle(), burst);
  // The lambda and the GLib callbacks refer to `bench` by address, so it has to live until run()
  // returns.
  app.set_setup([&bench](AppHandle) { return bench.start(); });
  auto code = app.run();
  if (!code) {
    std::fprintf(stderr, "image_reply_bench: %s\n", code.error().c_str());
    return 1;
  }
  // run() is checked only for an error; the outcome of the measurement comes from the bench
  // itself.
  return bench.exit_code();
}
