// The shell's part inside each web process. It installs the shell's page API in
// the top frame of every document, before any script of the page runs, and
// carries its calls to the window shell. The page API gets a native `post`
// function as a parameter, never as a global, so no page script can reach it.
//
// A call is sent with the address of the document that made it, as this process
// knows it (the document's committed address, and same-document changes after
// it), and with the document's id (see wire.hpp). The window shell judges the call
// by that address; nothing the page sends is trusted for it. An event comes back
// with the id of the document whose listeners it is for, and reaches no other.
#include <sys/random.h>
#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "web_extension/wire.hpp"

namespace {

using namespace pelto::shell::wire;

WebKitWebExtension* g_extension = nullptr;
std::string g_page_api;  // the page API's factory text; empty: no page gets the API
// A script world of the shell's own, where no page script runs: what it reads of
// a document (its address) is the document's, whatever the page changed in its
// own world.
WebKitScriptWorld* g_shell_world = nullptr;

// A new document id (see wire.hpp). The ids of one process follow a random base,
// so that those of another web process of the same run (a navigation to another
// site may move the page to a new process) do not meet them.
std::uint64_t new_document_id() {
  static std::uint64_t last = [] {
    std::uint64_t base = 0;
    if (getrandom(&base, sizeof base, 0) != static_cast<ssize_t>(sizeof base)) {
      base = (std::uint64_t{g_random_int()} << 32) | g_random_int();
    }
    return base;
  }();
  if (++last == 0) ++last;
  return last;
}

// What the page API of a page's current top document gave back.
struct PageState {
  std::uint64_t page_id = 0;
  std::uint64_t document = 0;     // the current top document's id; 0 for none
  GWeakRef frame;                 // the top frame (a weak reference)
  JSCContext* context = nullptr;  // the document's script context (ours)
  JSCValue* deliver = nullptr;    // the page API's event delivery (ours)
  JSCValue* read_url = nullptr;   // reads the document's address, in the shell's world
};

std::map<std::uint64_t, PageState*>& pages() {
  static std::map<std::uint64_t, PageState*> map;
  return map;
}

void clear_state(PageState& state) {
  if (state.read_url) g_object_unref(state.read_url);
  state.read_url = nullptr;
  if (state.deliver) g_object_unref(state.deliver);
  if (state.context) g_object_unref(state.context);
  state.deliver = nullptr;
  state.context = nullptr;
  state.document = 0;
  g_weak_ref_set(&state.frame, nullptr);
}

// The closure of one `post` function: the page, frame and document it was made for.
struct PostTarget {
  std::uint64_t page_id = 0;
  std::uint64_t document = 0;
  GWeakRef frame;
};

void free_post_target(gpointer data) {
  auto* target = static_cast<PostTarget*>(data);
  g_weak_ref_clear(&target->frame);
  delete target;
}

// The page API's reply function of one call, held until the window shell answers.
struct PendingReply {
  JSCValue* reply;
};

void call_reply(JSCValue* reply, bool ok, const char* value_json) {
  JSCValue* result =
      jsc_value_function_call(reply, G_TYPE_BOOLEAN, ok, G_TYPE_STRING, value_json, G_TYPE_NONE);
  if (result) g_object_unref(result);
  if (JSCContext* context = jsc_value_get_context(reply)) jsc_context_clear_exception(context);
}

void refuse(JSCValue* reply, std::string_view text) { call_reply(reply, false, json_string(text).c_str()); }

void on_view_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<PendingReply*>(data);
  GError* error = nullptr;
  WebKitUserMessage* message =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  GVariant* params = message ? webkit_user_message_get_parameters(message) : nullptr;
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(kReplyType))) {
    gboolean ok = FALSE;
    const char* value = nullptr;
    g_variant_get(params, "(b&s)", &ok, &value);
    call_reply(pending->reply, ok, value);
  } else {
    refuse(pending->reply, error ? "the window shell did not answer" : "malformed reply of the window shell");
  }
  if (error) g_error_free(error);
  if (message) g_object_unref(message);
  g_object_unref(pending->reply);
  delete pending;
}

// The address of the frame's current document (document.URL: the committed
// address and same-document changes after it), read in the shell's own world.
std::string read_document_url(PageState& state, WebKitFrame* frame) {
  if (!state.read_url) {
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, g_shell_world);
    if (!context) return {};
    static constexpr char kReader[] = "(function () { return document.URL; })";
    JSCValue* fn = jsc_context_evaluate(context, kReader, sizeof kReader - 1);
    jsc_context_clear_exception(context);
    g_object_unref(context);
    if (!fn || !jsc_value_is_function(fn)) {
      if (fn) g_object_unref(fn);
      return {};
    }
    state.read_url = fn;
  }
  JSCValue* value = jsc_value_function_call(state.read_url, G_TYPE_NONE);
  std::string url;
  if (value && jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    if (text) url = text;
    g_free(text);
  }
  if (value) g_object_unref(value);
  return url;
}

// post(command, kind, text, reply): kind 0 for a JSON text, 1 for base64 bytes.
// reply(ok, valueJson) is called exactly once.
void post(GPtrArray* args, gpointer data) {
  auto* target = static_cast<PostTarget*>(data);
  JSCContext* current = jsc_context_get_current();
  if (!current) return;
  if (args->len != 4 || !jsc_value_is_string(JSC_VALUE(args->pdata[0])) ||
      !jsc_value_is_number(JSC_VALUE(args->pdata[1])) || !jsc_value_is_string(JSC_VALUE(args->pdata[2])) ||
      !jsc_value_is_function(JSC_VALUE(args->pdata[3]))) {
    jsc_context_throw(current, "post: (command, kind, text, reply) expected");
    return;
  }
  JSCValue* reply = JSC_VALUE(args->pdata[3]);

  // Only the frame's current document may speak: an old document that is still
  // referenced somewhere is not what the window shows.
  WebKitFrame* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&target->frame));
  WebKitWebPage* page = g_extension ? webkit_web_extension_get_page(g_extension, target->page_id) : nullptr;
  bool current_document = false;
  if (frame) {
    JSCContext* frame_context = webkit_frame_get_js_context(frame);
    current_document = frame_context == current;
    if (frame_context) g_object_unref(frame_context);
  }
  auto it = pages().find(target->page_id);
  PageState* state = it != pages().end() ? it->second : nullptr;
  if (!frame || !page || !current_document || !state || state->context != current ||
      state->document != target->document) {
    if (frame) g_object_unref(frame);
    refuse(reply, kStaleDocumentText);
    return;
  }
  // The frame's own address already names a navigation that has only started;
  // the document's address is what it still shows.
  std::string document_url = read_document_url(*state, frame);
  g_object_unref(frame);
  if (document_url.empty()) {
    refuse(reply, kStaleDocumentText);
    return;
  }

  char* command = jsc_value_to_string(JSC_VALUE(args->pdata[0]));
  const double kind = jsc_value_to_double(JSC_VALUE(args->pdata[1]));
  GBytes* text = jsc_value_to_string_as_bytes(JSC_VALUE(args->pdata[2]));
  if (!command || !text) {
    g_free(command);
    if (text) g_bytes_unref(text);
    refuse(reply, kMalformedText);
    return;
  }
  const std::size_t command_size = std::strlen(command);
  const std::size_t text_size = g_bytes_get_size(text);
  if (command_size > kMaxCommandBytes) {
    g_free(command);
    g_bytes_unref(text);
    refuse(reply, kMalformedText);
    return;
  }
  if (text_size > kMaxArgumentBytes) {
    std::string name(command, command_size);
    g_free(command);
    g_bytes_unref(text);
    refuse(reply, too_large_text(name, text_size));
    return;
  }
  // The text goes into the message without a copy.
  GVariant* params = g_variant_new("(tssy@ay)", static_cast<guint64>(state->document), document_url.c_str(),
                                   command, static_cast<guchar>(kind == 1 ? 1 : 0),
                                   g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, text, TRUE));
  g_bytes_unref(text);
  g_free(command);
  WebKitUserMessage* message = webkit_user_message_new(kInvokeMessage, params);
  auto* pending = new PendingReply{JSC_VALUE(g_object_ref(reply))};
  webkit_web_page_send_message_to_view(page, message, nullptr, on_view_reply, pending);
  return;
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (g_page_api.empty() || !webkit_frame_is_main_frame(frame)) return;
  const std::uint64_t page_id = webkit_web_page_get_id(page);
  auto it = pages().find(page_id);
  if (it == pages().end()) return;
  PageState& state = *it->second;

  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  if (!context) return;
  // The same document's window object cleared again keeps its page API.
  if (state.context == context) {
    g_object_unref(context);
    return;
  }
  clear_state(state);
  const std::uint64_t document = new_document_id();

  auto* target = new PostTarget{page_id, document, {}};
  g_weak_ref_init(&target->frame, frame);
  JSCValue* post_fn = jsc_value_new_function_variadic(context, nullptr, G_CALLBACK(post), target,
                                                      free_post_target, G_TYPE_NONE);
  JSCValue* factory = jsc_context_evaluate_with_source_uri(
      context, g_page_api.c_str(), static_cast<gssize>(g_page_api.size()), "pelto-shell://page-api.js", 1);
  JSCValue* deliver = nullptr;
  if (factory && jsc_value_is_function(factory)) {
    deliver = jsc_value_function_call(factory, JSC_TYPE_VALUE, post_fn, G_TYPE_NONE);
  }
  if (JSCException* exception = jsc_context_get_exception(context)) {
    g_printerr("[shell-web] the page API failed to install: %s\n", jsc_exception_get_message(exception));
    jsc_context_clear_exception(context);
  }
  if (factory) g_object_unref(factory);
  g_object_unref(post_fn);

  g_weak_ref_set(&state.frame, frame);
  state.context = context;
  state.document = document;
  if (deliver && jsc_value_is_function(deliver)) {
    state.deliver = deliver;
  } else if (deliver) {
    g_object_unref(deliver);
  }
}

// Events from the window shell to the listeners of the document they are for.
gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), kEventMessage) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(kEventType))) return TRUE;
  auto it = pages().find(webkit_web_page_get_id(page));
  if (it == pages().end() || !it->second->deliver) return TRUE;
  PageState& state = *it->second;
  guint64 document = 0;
  const char* event = nullptr;
  const char* payload = nullptr;
  g_variant_get(params, "(t&s&s)", &document, &event, &payload);
  // Sent for a document that this page no longer shows (the shell had not yet
  // heard of the new one): its listeners have gone with it.
  if (document == 0 || document != state.document) return TRUE;
  WebKitFrame* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&state.frame));
  if (!frame) return TRUE;
  JSCContext* frame_context = webkit_frame_get_js_context(frame);
  const bool current = frame_context == state.context;
  if (frame_context) g_object_unref(frame_context);
  g_object_unref(frame);
  if (!current) return TRUE;  // the listeners' document has gone
  JSCValue* result =
      jsc_value_function_call(state.deliver, G_TYPE_STRING, event, G_TYPE_STRING, payload, G_TYPE_NONE);
  if (result) g_object_unref(result);
  jsc_context_clear_exception(state.context);
  return TRUE;
}

void on_page_gone(gpointer data, GObject*) {
  auto it = pages().find(static_cast<PageState*>(data)->page_id);
  if (it == pages().end()) return;
  clear_state(*it->second);
  g_weak_ref_clear(&it->second->frame);
  delete it->second;
  pages().erase(it);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  const std::uint64_t page_id = webkit_web_page_get_id(page);
  auto* state = new PageState{};
  state->page_id = page_id;
  g_weak_ref_init(&state->frame, nullptr);
  pages()[page_id] = state;
  g_object_weak_ref(G_OBJECT(page), on_page_gone, state);
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* user_data) {
  g_extension = extension;
  g_shell_world = webkit_script_world_new_with_name("pelto-shell");
  auto* data = const_cast<GVariant*>(user_data);
  if (data && g_variant_is_of_type(data, G_VARIANT_TYPE(kInitType))) {
    const char* script = nullptr;
    g_variant_get(data, "(&s)", &script);
    g_page_api = script ? script : "";
  }
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
