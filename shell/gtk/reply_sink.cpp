// Replies to page calls: made in serialised form on the thread that settles them,
// sent from the main thread.
#include "reply_sink.hpp"

#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "message.hpp"
#include "shell/app.hpp"
#include "web_extension/wire.hpp"

namespace pelto::shell::gtk {
namespace {

std::thread::id g_main_thread;

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

struct PendingReply {
  AnswerFunction answer;
  WebKitUserMessage* message;
  GVariant* parameters;
};

// Answers on the main thread whichever thread the sink is settled or dropped on;
// takes over both references.
void answer_on_main_thread(AnswerFunction answer, WebKitUserMessage* message, GVariant* parameters) {
  if (on_main_thread()) {
    answer(message, parameters);
    return;
  }
  // Always queued for the main thread, never run here: once the loop has ended
  // no thread owns the main context, and g_main_context_invoke would then answer
  // at once on this thread while the main thread exits. A reply queued then goes
  // with the process.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        std::unique_ptr<PendingReply> p(static_cast<PendingReply*>(data));
        p->answer(p->message, p->parameters);
        return G_SOURCE_REMOVE;
      },
      new PendingReply{answer, message, parameters}, nullptr);
}

}  // namespace

void note_main_thread() { g_main_thread = std::this_thread::get_id(); }

void answer_now(WebKitUserMessage* message, GVariant* parameters) {
  WebKitUserMessage* reply = webkit_user_message_new(wire::kReplyMessage, parameters);
  g_variant_unref(parameters);
  webkit_user_message_send_reply(message, reply);  // takes the floating reply
  g_object_unref(message);
}

std::string json_text(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

GVariant* owned_reply_parameters(bool ok, std::string_view value_json) {
  return g_variant_ref_sink(reply_parameters(ok, value_json));
}

GtkReplySink::GtkReplySink(WebKitUserMessage* message, AnswerFunction answer)
    : message_(WEBKIT_USER_MESSAGE(g_object_ref(message))), answer_(answer) {}

GtkReplySink::~GtkReplySink() {
  // Never leave the page's promise pending.
  if (message_) send(false, json_text(kNoAnswerText));
}

// The reply's parameters are made on the sending thread, so that the main
// thread only hands a large answer on.
void GtkReplySink::send(bool ok, std::string value_json) {
  if (!message_) return;
  GVariant* parameters = owned_reply_parameters(ok, value_json);
  value_json = std::string();  // the parameters hold the one copy from here on
  answer_on_main_thread(answer_, std::exchange(message_, nullptr), parameters);
}

}  // namespace pelto::shell::gtk
