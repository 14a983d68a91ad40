#pragma once
// The answer channel of a page call: its reply goes back to the page's web
// process on the main thread, whichever thread settles it.
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "shell/backend.hpp"

namespace pelto::shell::gtk {

// Names the calling thread as the main thread, the one that runs the loop: a
// reply settled there is sent at once.
void note_main_thread();

// A JSON string of the text.
std::string json_text(std::string_view text);

// The reply's parameters (see reply_parameters), with a reference of their own.
GVariant* owned_reply_parameters(bool ok, std::string_view value_json);

// Sends the reply on the calling thread, the main thread; takes over both
// references.
void answer_now(WebKitUserMessage* message, GVariant* parameters);
using AnswerFunction = void (*)(WebKitUserMessage* message, GVariant* parameters);

class GtkReplySink final : public ReplySink {
 public:
  // answer runs on the main thread only (tests give one that records where).
  explicit GtkReplySink(WebKitUserMessage* message, AnswerFunction answer = &answer_now);
  ~GtkReplySink() override;
  GtkReplySink(const GtkReplySink&) = delete;
  GtkReplySink& operator=(const GtkReplySink&) = delete;

  void send(bool ok, std::string value_json) override;

 private:
  WebKitUserMessage* message_;
  AnswerFunction answer_;
};

}  // namespace pelto::shell::gtk
