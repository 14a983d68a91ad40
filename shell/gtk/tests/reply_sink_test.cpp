// Where a page call's reply is sent from: the reply goes through WebKit, which
// must be called on the main thread only, whichever thread settles the call and
// whether or not the main loop still runs. A real default main context; the
// answer function records its thread instead of calling WebKit.
#include "reply_sink.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelto::shell::gtk {
namespace {

struct Answer {
  std::thread::id thread;
  bool ok = false;
  std::string value_json;
};

std::mutex g_answers_mutex;
std::vector<Answer> g_answers;

std::vector<Answer> answers() {
  std::lock_guard lock(g_answers_mutex);
  return g_answers;
}

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

// The loop of the default main context, run on this thread as the backend runs
// it, with a deadline.
class MainLoop {
 public:
  MainLoop() : loop_(g_main_loop_new(nullptr, FALSE)) {}
  ~MainLoop() { g_main_loop_unref(loop_); }
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  void run() {
    const guint deadline = g_timeout_add_seconds(
        10,
        [](gpointer loop) -> gboolean {
          ADD_FAILURE() << "the loop was not quit in time";
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    g_main_loop_run(loop_);
    g_source_remove(deadline);
  }
  void quit() { g_main_loop_quit(loop_); }

 private:
  GMainLoop* loop_;
};

std::atomic<MainLoop*> g_quit_on_answer{nullptr};

void record_answer(WebKitUserMessage* message, GVariant* parameters) {
  gboolean ok = FALSE;
  const char* value = nullptr;
  g_variant_get(parameters, "(b&s)", &ok, &value);
  {
    std::lock_guard lock(g_answers_mutex);
    g_answers.push_back({std::this_thread::get_id(), ok != FALSE, value});
  }
  g_variant_unref(parameters);
  g_object_unref(message);
  if (MainLoop* loop = g_quit_on_answer.exchange(nullptr)) loop->quit();
}

std::unique_ptr<GtkReplySink> recorded_sink() {
  std::unique_ptr<WebKitUserMessage, ObjectUnref> message(
      WEBKIT_USER_MESSAGE(g_object_ref_sink(webkit_user_message_new("pelto.invoke", nullptr))));
  return std::make_unique<GtkReplySink>(message.get(), &record_answer);
}

void run_pending_main_work() {
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

class ReplyThread : public ::testing::Test {
 protected:
  void SetUp() override {
    note_main_thread();
    clear_answers();
  }
  void TearDown() override { run_pending_main_work(); }
  static void clear_answers() {
    std::lock_guard lock(g_answers_mutex);
    g_answers.clear();
  }
};

TEST_F(ReplyThread, AReplySettledOnAWorkerAfterTheLoopHasEndedWaitsForTheMainThread) {
  // The loop has run and ended, as at the program's exit: no thread owns the
  // main context now.
  MainLoop loop;
  g_idle_add(
      [](gpointer l) -> gboolean {
        static_cast<MainLoop*>(l)->quit();
        return G_SOURCE_REMOVE;
      },
      &loop);
  loop.run();
  ASSERT_FALSE(g_main_context_is_owner(nullptr));

  struct Case {
    const char* name;
    bool send;  // else dropped unanswered
    bool ok;
    std::string value_json;
  };
  const Case cases[] = {
      {"sent", true, true, "42"},
      {"dropped", false, false, R"("command ended without an answer")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_answers();
    auto reply = recorded_sink();
    std::thread worker([&] {
      if (c.send) reply->send(true, c.value_json);
      reply.reset();
    });
    worker.join();
    EXPECT_TRUE(answers().empty()) << "answered on the worker thread";

    // Had the process gone on, the main thread would send it.
    run_pending_main_work();
    const auto sent = answers();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].thread, std::this_thread::get_id());
    EXPECT_EQ(sent[0].ok, c.ok);
    EXPECT_EQ(sent[0].value_json, c.value_json);
  }
}

TEST_F(ReplyThread, AReplySettledOnAWorkerWhileTheLoopRunsIsSentByTheLoop) {
  MainLoop loop;
  g_quit_on_answer = &loop;
  auto reply = recorded_sink();
  std::thread worker;
  struct Start {
    std::unique_ptr<GtkReplySink>* reply;
    std::thread* worker;
  } start{&reply, &worker};
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* s = static_cast<Start*>(data);
        *s->worker = std::thread([reply = s->reply] {
          (*reply)->send(true, R"({"spoken":true})");
          reply->reset();
        });
        return G_SOURCE_REMOVE;
      },
      &start);
  loop.run();  // until the answer has come
  worker.join();
  g_quit_on_answer = nullptr;
  const auto sent = answers();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].thread, std::this_thread::get_id());
  EXPECT_TRUE(sent[0].ok);
  EXPECT_EQ(sent[0].value_json, R"({"spoken":true})");
}

}  // namespace
}  // namespace pelto::shell::gtk
