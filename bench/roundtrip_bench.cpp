// Round trips from a page to native code and back, measured end to end in the
// real webview of the real shell, beside bare WebKitGTK script-message round trips
// in the same process and run:
// - an inline command, beside a handler that replies a constant at once and one
//   that reads a message of the shell's shape and answers JSON the page parses;
// - a 2 MiB download chunk (2.8 MB of base64), beside a handler that takes the
//   same text as bytes, decodes it with GLib's base64 decoder and appends it to a
//   file, and the steps between: the text never read, the text only read, and
//   the page's own conversion and JSON.stringify of it.
// The loop runs inside the page, one awaited call after another, so this is a
// plain program rather than a Google Benchmark one. It needs a display:
// tools/bench.sh runs it inside tests/e2e/sandbox.sh.
//
//   roundtrip_bench [--calls N] [--rounds R] [--warmup W]
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_context.hpp"
#include "dispatcher.hpp"
#include "downloads/slots.hpp"
#include "pelto/embedded/roundtrip_loop_js.hpp"
#include "shell/app.hpp"
#include "shell/gtk_backend.hpp"
#include "startup.hpp"

namespace {

using pelto::shell::AppHandle;

// Where a measure's loop runs: the shell's window or the bare webview.
enum class View { Shell, Bare };

// One path measured: a loop of calls in a page (see roundtrip/loop.js).
struct Measure {
  const char* key;  // what comparisons name it by
  const char* name;
  View view;
  const char* path;                          // the loop's path in roundtrip/loop.js
  const char* command;                       // the shell's command, or what the bare page posts
  int calls = 0;                             // calls per round, when not the run's own count
  std::vector<const char*> compared_with{};  // keys of the measures it is a ratio of
  std::vector<double> means{};               // microseconds per call, one per round
};

// Calls of a 2 MiB chunk per round, and as warm-up.
constexpr int kChunkCalls = 40;
constexpr int kChunkWarmup = 6;

struct Options {
  int calls = 2000;
  int rounds = 5;
  int warmup = 300;
};

class Bench {
 public:
  Bench(AppHandle app, Options options) : app_(std::move(app)), options_(options) {}

  pelto::Status start();
  int exit_code() const { return exit_code_; }

 private:
  struct Step {
    std::size_t measure;
    int calls;
    bool recorded;
  };

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_constant_message(WebKitUserContentManager*, JSCValue* message,
                                      WebKitScriptMessageReply* reply, gpointer);
  static gboolean on_shaped_message(WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer);
  static gboolean on_read_message(WebKitUserContentManager*, JSCValue* message,
                                  WebKitScriptMessageReply* reply, gpointer);
  static gboolean on_chunk_message(WebKitUserContentManager*, JSCValue* message,
                                   WebKitScriptMessageReply* reply, gpointer self);
  static void on_step_finished(GObject* view, GAsyncResult* result, gpointer self);
  static gboolean on_deadline(gpointer self);

  WebKitWebView* view_for(const Measure& measure) const {
    return measure.view == View::Shell ? shell_view_ : bare_view_;
  }
  const Measure& measure(std::string_view key) const;
  void run_next();
  void report();
  void finish(int code);

  AppHandle app_;
  Options options_;
  WebKitWebView* shell_view_ = nullptr;  // the shell window's own
  GtkWidget* bare_window_ = nullptr;
  WebKitWebView* bare_view_ = nullptr;  // owned by bare_window_
  int pages_loaded_ = 0;
  std::vector<Measure> measures_{
      {"tts",
       "shell tts_available (app dispatcher)",
       View::Shell,
       "shell",
       "tts_available",
       0,
       {"bare-constant", "bare-shaped"}},
      {"version",
       "shell plugin:app|version (shell group)",
       View::Shell,
       "shell",
       "plugin:app|version",
       0,
       {"bare-constant", "bare-shaped"}},
      {"bare-constant", "bare script message, constant reply", View::Bare, "bare", "bare"},
      {"bare-shaped", "bare message of the shell's shape, read, answered, reply parsed", View::Bare,
       "bare-shaped", "plugin:app|version"},
      // The download chunk, invoked as a page streaming an update does.
      {"chunk",
       "shell pelto_update_chunk, 2 MiB",
       View::Shell,
       "shell-chunk",
       "pelto_update_chunk",
       kChunkCalls,
       {"bare-decode"}},
      // The channel alone: the same text to a permitted name without a body, which
      // is judged, read and answered "not found" (no decoding, no file).
      {"channel",
       "shell channel only, same text",
       View::Shell,
       "shell-text",
       "tiko_devtools",
       kChunkCalls,
       {"bare-read"}},
      {"bare-decode", "bare message, same text as bytes, decoded, appended", View::Bare, "bare-chunk-decode",
       "benchDecode", kChunkCalls},
      {"bare-read", "bare message, same text as bytes, constant reply", View::Bare, "bare-chunk", "benchRead",
       kChunkCalls},
      {"bare-unread", "bare message, same text never read, constant reply", View::Bare, "bare-chunk", "bench",
       kChunkCalls},
      // What the page does before the shell's channel sees the text.
      {"page-stringify", "the page's JSON.stringify of the chunk's arguments", View::Shell, "page-stringify",
       "", kChunkCalls},
      {"page-encode", "the page's TextEncoder of the same text", View::Shell, "page-encode", "", kChunkCalls},
  };
  // The bare chunk handler's file, emptied at each step's begin.
  std::string chunk_path_;
  std::uint64_t chunk_received_ = 0;
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  guint deadline_ = 0;
  int exit_code_ = 1;
  bool done_ = false;
};

pelto::Status Bench::start() {
  // Warm-up first (engines, caches, the speech probe), then rounds that
  // interleave the paths so that a drift of the machine hits all of them alike.
  const auto calls_of = [](const Measure& m, int count, int fixed) {
    return m.calls ? std::max(1, std::min(fixed, count)) : count;
  };
  for (std::size_t m = 0; m < measures_.size(); ++m)
    steps_.push_back({m, calls_of(measures_[m], options_.warmup, kChunkWarmup), false});
  for (int r = 0; r < options_.rounds; ++r) {
    for (std::size_t m = 0; m < measures_.size(); ++m)
      steps_.push_back({m, calls_of(measures_[m], options_.calls, measures_[m].calls), true});
  }
  // The chunks go to the update slot, as the setup step would register it.
  app_.state().manage<pelto::downloads::UpdateDownloadSlot>(
      std::make_shared<pelto::downloads::UpdateDownloadSlot>());

  // The real main window: a local asset page, admitted for "main".
  pelto::shell::WindowOptions options;
  options.label = "main";
  options.title = "roundtrip_bench";
  options.address = pelto::shell::PageAddress::asset("index.html");
  options.inner_size = pelto::shell::LogicalSize{800, 600};
  auto window = app_.create_window(std::move(options));
  if (!window) return pelto::fail(window.error());
  auto hooked = window->webview().with_native([this](pelto::shell::NativeWebview& native) {
    shell_view_ = WEBKIT_WEB_VIEW(native.platform_handle());
    // Connected in the turn that started the load, so its end cannot be missed.
    g_signal_connect(shell_view_, "load-changed", G_CALLBACK(&Bench::on_load_changed), this);
  });
  if (!hooked) return hooked;

  // The bare chunk handler's file.
  GError* error = nullptr;
  char* chunk_path = nullptr;
  const int chunk_fd = g_file_open_tmp("roundtrip-bench-bare-XXXXXX", &chunk_path, &error);
  if (chunk_fd < 0) {
    const std::string text = error ? error->message : "cannot create the bare chunk file";
    g_clear_error(&error);
    return pelto::fail(text);
  }
  ::close(chunk_fd);
  chunk_path_ = chunk_path;
  g_free(chunk_path);

  // The bare engine: its own content manager and handlers, nothing of the shell.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const struct {
    const char* name;
    GCallback handler;
  } handlers[] = {{"bench", G_CALLBACK(&Bench::on_constant_message)},
                  {"benchShaped", G_CALLBACK(&Bench::on_shaped_message)},
                  {"benchRead", G_CALLBACK(&Bench::on_read_message)},
                  {"benchDecode", G_CALLBACK(&Bench::on_chunk_message)}};
  for (const auto& h : handlers) {
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, h.name, nullptr)) {
      g_object_unref(content);
      return pelto::fail(std::string("cannot register the bare message handler ") + h.name);
    }
    const std::string signal = std::string("script-message-with-reply-received::") + h.name;
    g_signal_connect(content, signal.c_str(), h.handler, this);
  }
  bare_view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  g_object_unref(content);  // the view holds it
  bare_window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(bare_window_), "roundtrip_bench bare");
  gtk_window_set_default_size(GTK_WINDOW(bare_window_), 800, 600);
  gtk_container_add(GTK_CONTAINER(bare_window_), GTK_WIDGET(bare_view_));
  g_signal_connect(bare_view_, "load-changed", G_CALLBACK(&Bench::on_load_changed), this);
  gtk_widget_show_all(bare_window_);
  webkit_web_view_load_html(bare_view_, "<!doctype html><html><body></body></html>", nullptr);

  // A page that never loads, or a call that never settles, must not hang the run.
  deadline_ = g_timeout_add_seconds(300, &Bench::on_deadline, this);
  return {};
}

void Bench::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* bench = static_cast<Bench*>(self);
  if (event != WEBKIT_LOAD_FINISHED) return;
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(&Bench::on_load_changed), self);
  if (++bench->pages_loaded_ == 2) bench->run_next();
}

// Replies at once, the message never read.
gboolean Bench::on_constant_message(WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), R"({"ok":true,"value":"1.0.0"})");
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  return TRUE;
}

// A message of the shell's shape (command, kind, argument JSON), read as the
// shell reads one: the command and the arguments as text, the arguments parsed;
// the answer is JSON text that the page parses.
gboolean Bench::on_shaped_message(WebKitUserContentManager*, JSCValue* message,
                                  WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* command = jsc_value_object_get_property_at_index(message, 0);
  JSCValue* kind = jsc_value_object_get_property_at_index(message, 1);
  JSCValue* text = jsc_value_object_get_property_at_index(message, 2);
  char* name = jsc_value_to_string(command);
  const bool bytes_kind = jsc_value_to_double(kind) != 0;
  GBytes* argument_bytes = jsc_value_to_string_as_bytes(text);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(argument_bytes, &size));
  const auto arguments = nlohmann::json::parse(data, data + size, nullptr, false);
  const bool ok = !bytes_kind && !arguments.is_discarded() && std::string_view(name) == "plugin:app|version";
  const std::string answer = nlohmann::json{{"ok", ok}, {"value", ok ? "1.0.0" : "unknown"}}.dump();
  g_bytes_unref(argument_bytes);
  g_free(name);
  g_object_unref(text);
  g_object_unref(kind);
  g_object_unref(command);
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), answer.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  return TRUE;
}

// Takes the text as bytes and answers their count.
gboolean Bench::on_read_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                gpointer) {
  GBytes* bytes = jsc_value_to_string_as_bytes(message);
  JSCValue* value = jsc_value_new_number(jsc_value_get_context(message), double(g_bytes_get_size(bytes)));
  g_bytes_unref(bytes);
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  return TRUE;
}

// The plainest native chunk handler: the text as bytes, GLib's base64 decoder,
// appended to the file, the bytes received so far as the answer. A message that
// is not text begins anew with an empty file.
gboolean Bench::on_chunk_message(WebKitUserContentManager*, JSCValue* message,
                                 WebKitScriptMessageReply* reply, gpointer self) {
  auto* bench = static_cast<Bench*>(self);
  const auto fail = [&](const char* what) {
    const std::string text = std::string(what) + " " + bench->chunk_path_ + ": " + std::strerror(errno);
    webkit_script_message_reply_return_error_message(reply, text.c_str());
    return TRUE;
  };
  if (!jsc_value_is_string(message)) {
    if (::truncate(bench->chunk_path_.c_str(), 0) != 0) return fail("cannot empty");
    bench->chunk_received_ = 0;
  } else {
    GBytes* text = jsc_value_to_string_as_bytes(message);
    gsize size = 0;
    const auto* data = static_cast<const guchar*>(g_bytes_get_data(text, &size));
    std::vector<guchar> decoded(size / 4 * 3 + 3);
    gint state = 0;
    guint save = 0;
    const gsize length =
        g_base64_decode_step(reinterpret_cast<const gchar*>(data), size, decoded.data(), &state, &save);
    g_bytes_unref(text);
    const int fd = ::open(bench->chunk_path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return fail("cannot open");
    gsize written = 0;
    while (written < length) {
      const ssize_t n = ::write(fd, decoded.data() + written, length - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        return fail("cannot write");
      }
      written += gsize(n);
    }
    ::close(fd);
    bench->chunk_received_ += length;
  }
  JSCValue* value = jsc_value_new_number(jsc_value_get_context(message), double(bench->chunk_received_));
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  return TRUE;
}

void Bench::run_next() {
  if (done_) return;
  if (next_ == steps_.size()) {
    report();
    finish(0);
    return;
  }
  const Step& step = steps_[next_];
  const Measure& measure = measures_[step.measure];
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "path", g_variant_new_string(measure.path));
  g_variant_builder_add(&args, "{sv}", "command", g_variant_new_string(measure.command));
  g_variant_builder_add(&args, "{sv}", "calls", g_variant_new_int32(step.calls));
  const auto& body = pelto::embedded::roundtrip_loop_js;
  webkit_web_view_call_async_javascript_function(
      view_for(measure), reinterpret_cast<const char*>(body.data()), static_cast<gssize>(body.size()),
      g_variant_builder_end(&args), nullptr, "roundtrip_loop.js", nullptr, &Bench::on_step_finished, this);
}

void Bench::on_step_finished(GObject* view, GAsyncResult* result, gpointer self) {
  auto* bench = static_cast<Bench*>(self);
  if (bench->done_) return;
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  const Step& step = bench->steps_[bench->next_];
  Measure& measure = bench->measures_[step.measure];
  if (!value) {
    std::fprintf(stderr, "roundtrip_bench: %s: %s\n", measure.name, error ? error->message : "no result");
    if (error) g_error_free(error);
    bench->finish(1);
    return;
  }
  const double mean = jsc_value_is_number(value) ? jsc_value_to_double(value) : -1;
  g_object_unref(value);
  if (!(mean > 0)) {
    std::fprintf(stderr, "roundtrip_bench: %s: the page returned no mean\n", measure.name);
    bench->finish(1);
    return;
  }
  if (step.recorded) measure.means.push_back(mean);
  ++bench->next_;
  bench->run_next();
}

gboolean Bench::on_deadline(gpointer self) {
  auto* bench = static_cast<Bench*>(self);
  bench->deadline_ = 0;
  std::fprintf(stderr, "roundtrip_bench: no result within 300 s (step %zu of %zu)\n", bench->next_,
               bench->steps_.size());
  bench->finish(1);
  return G_SOURCE_REMOVE;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

const Measure& Bench::measure(std::string_view key) const {
  for (const auto& m : measures_) {
    if (key == m.key) return m;
  }
  std::fprintf(stderr, "roundtrip_bench: no measure \"%.*s\"\n", int(key.size()), key.data());
  std::abort();
}

void Bench::report() {
  std::printf(
      "roundtrip_bench: %d sequential calls per round (%d of a chunk), %d rounds, after %d warm-up calls\n",
      options_.calls, std::min(kChunkCalls, options_.calls), options_.rounds, options_.warmup);
  std::printf("  %-66s %12s %10s %10s\n", "path", "median us", "min us", "max us");
  for (const auto& m : measures_) {
    std::printf("  %-66s %12.2f %10.2f %10.2f\n", m.name, median(m.means),
                *std::min_element(m.means.begin(), m.means.end()),
                *std::max_element(m.means.begin(), m.means.end()));
  }
  for (const auto& m : measures_) {
    for (const char* key : m.compared_with) {
      const Measure& base = measure(key);
      std::printf("  %-66s %12.2f x %s\n", m.name, median(m.means) / median(base.means), base.name);
    }
  }
  // One line per figure for tools/bench.sh: RESULT<TAB>figure<TAB>value<TAB>unit.
  const auto time = [](const std::string& figure, double us) {
    const bool large = us >= 1000;
    std::printf("RESULT\t%s\t%.*f\t%s\n", figure.c_str(), large ? 2 : 1, large ? us / 1000 : us,
                large ? "ms" : "us");
  };
  for (const auto& m : measures_) {
    const double value = median(m.means);
    // The page's own steps make no round trip.
    const bool in_page = std::string_view(m.key).rfind("page-", 0) == 0;
    time(std::string(in_page ? "chunk: " : "round trip: ") + m.name, value);
    for (const char* key : m.compared_with) {
      const Measure& base = measure(key);
      std::printf("RESULT\tround trip: %s / %s\t%.2f\tx\n", m.name, base.name, value / median(base.means));
    }
  }
  // Where the chunk's time goes, from the measures' differences.
  const auto gap = [&](const char* more, const char* less) {
    return median(measure(more).means) - median(measure(less).means);
  };
  time("chunk: the engine's conversion of the text to bytes (bare read less bare unread)",
       gap("bare-read", "bare-unread"));
  time("chunk: decode and append (bare decoded and appended less bare read)",
       gap("bare-decode", "bare-read"));
  time("chunk: the shell's decode, append and progress event (shell chunk less shell channel only)",
       gap("chunk", "channel"));
  time("chunk: the shell over the bare baseline (shell chunk less bare decoded and appended)",
       gap("chunk", "bare-decode"));
  std::fflush(stdout);
}

void Bench::finish(int code) {
  if (done_) return;
  done_ = true;
  exit_code_ = code;
  if (deadline_) g_source_remove(deadline_);
  deadline_ = 0;
  if (bare_window_) gtk_widget_destroy(bare_window_);
  bare_window_ = nullptr;
  bare_view_ = nullptr;
  if (!chunk_path_.empty()) ::unlink(chunk_path_.c_str());
  chunk_path_.clear();
  app_.exit(code);
}

bool parse_count(const char* text, int& out) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (!end || *end != '\0' || value < 1 || value > 10'000'000) return false;
  out = static_cast<int>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    if (std::strcmp(argv[i], "--calls") == 0 && has_value && parse_count(argv[i + 1], options.calls)) {
      ++i;
    } else if (std::strcmp(argv[i], "--rounds") == 0 && has_value &&
               parse_count(argv[i + 1], options.rounds)) {
      ++i;
    } else if (std::strcmp(argv[i], "--warmup") == 0 && has_value &&
               parse_count(argv[i + 1], options.warmup)) {
      ++i;
    } else {
      std::fprintf(stderr, "usage: %s [--calls N] [--rounds R] [--warmup W]\n", argv[0]);
      return 64;
    }
  }
  if (auto ok = pelto::app::apply_environment_defaults(); !ok) {
    std::fprintf(stderr, "roundtrip_bench: %s\n", ok.error().c_str());
    return 1;
  }

  pelto::shell::App app(pelto::config::generate_app_context(), pelto::shell::make_gtk_backend());
  app.set_invoke_handler(pelto::app::handle_invoke);
  Bench bench(app.handle(), options);
  app.set_setup([&bench](AppHandle) { return bench.start(); });
  auto code = app.run();
  if (!code) {
    std::fprintf(stderr, "roundtrip_bench: %s\n", code.error().c_str());
    return 1;
  }
  return bench.exit_code();
}
