/*
 * Drives the shell's command bridge with JSON or byte payloads and checks the reply, the body that
 * ran and the exact refusal text. The fixture takes the program's command bodies and swaps five of
 * them for recorders that add a line to a shared list, so a test can tell arguments refused while
 * decoding from arguments that got through. Nearly all tests call dispatch_command directly, which
 * also answers calls that name no caller; the access rules are tested through App::handle_invoke
 * instead. Replies to tasks can come from another thread, so the answer and the list of calls each
 * have a mutex. Reading the list empties it, which lets table loops check one row at a time.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "app/commands.h"
#include "app/services.h"
#include "shell/log.h"
#include "support/process.h"
#include "util/json_strict.h"

using namespace tv;
using namespace tv::commands;

using nlohmann::ordered_json;

namespace {

// Goes through the program's strict parser. EXPECT_FALSE does not stop the test: a text that fails
// to parse marks the test failed, and the call still runs with whatever `j` holds.
nlohmann::json args(std::string_view text) {
  nlohmann::json j;
  auto e = tv::json::parse_strict(text, j);
  EXPECT_FALSE(e) << text;
  return j;
}

// Held by shared_ptr in both the reply callback and the test, so a reply that comes after the wait
// has ended still writes to live memory. `done` must be read before `ok`: with no reply at all
// `ok` is false too, just as in a refusal.
struct Answer {
  std::mutex mu;
  bool done = false;
  bool ok = false;
  ordered_json value;
};

// GoogleTest builds a new instance for each test, so the first-run flag, the update record and the
// recorded calls start afresh and no test depends on another's order.
class Commands : public ::testing::Test {
 protected:
  // Records have to be registered before a command that needs them is dispatched; one whose record
  // is absent answers with the state_missing text instead. The recorders capture `this`, so
  // `bodies` must not be used beyond the fixture's life.
  void SetUp() override {
    auto built = shell::Builder().access_list(shell::build_access_list().value()).build();
    ASSERT_TRUE(built);
    app = std::move(built.value());
    app->manage(std::make_shared<FirstRunFlag>(true));
    app->manage(std::make_shared<SfuStateRecord>());
    auto audio = std::make_shared<AudioWsRecord>();
    // Filled in by hand, so get_audio_ws_info has a port and a 64-character token to answer with
    // although no audio server runs.
    audio->info = AudioWsRecord::Info{40123, std::string(64, 'a')};
    app->manage(audio);
    app->manage(tv::update::make_update_record());
    // Taking the full set first means that commands not replaced below, such as take_first_run,
    // update_status and sfu_stop_producer, run their own code in these tests.
    bodies = services::command_bodies();
    bodies.set_tray_badge = [this](App&, const std::optional<std::string>& color, uint32_t unread) -> Value {
      std::lock_guard lk(mu);
      calls.push_back("set_tray_badge " + color.value_or("<none>") + " " + std::to_string(unread));
      return ordered_json();
    };
    bodies.frontend_log = [this](const std::string& level, const std::string& message) -> Value {
      std::lock_guard lk(mu);
      calls.push_back("frontend_log " + level + " " + message);
      return ordered_json();
    };
    bodies.report_problem = [this](App&, const std::string& url, const std::optional<std::string>& d,
                                   const std::optional<std::string>& t, const std::optional<std::string>& r) -> Value {
      std::lock_guard lk(mu);
      calls.push_back("report_problem " + url + " " + d.value_or("-") + " " + t.value_or("-") + " " + r.value_or("-"));
      return ordered_json{{"reportId", "r1"}};
    };
    // Only the number of ICE servers is recorded, which is enough to see that both spellings of
    // `urls`, a string and a list, were decoded.
    bodies.sfu_start_consumer = [this](SfuStateRecord&, const std::string& id, const SessionDescription& o,
                                       const std::vector<IceServer>& s) -> Value {
      std::lock_guard lk(mu);
      calls.push_back("sfu_start_consumer " + id + " " + o.type + " " + std::to_string(s.size()));
      return ordered_json();
    };
    bodies.set_channel = [this](App&, ChannelArg c) -> Result<void> {
      std::lock_guard lk(mu);
      calls.push_back(std::string("set_channel ") + std::string(channel_text(c)));
      // One channel fails and the other succeeds, so a test picks the outcome through the argument
      // alone.
      if (c == ChannelArg::Beta) return err("pasta de dados indisponível");
      return {};  // "restarted": no answer
    };
  }

  // Dispatches one call and waits (for tasks) until it is answered or 2 s pass.
  std::shared_ptr<Answer> call(const std::string& name, shell::InvokeArgs a, bool expect_answer = true) {
    auto ans = std::make_shared<Answer>();
    shell::Invoke inv;
    inv.name = name;
    inv.args = std::move(a);
    inv.caller = {"main", "main", true, "http://tellvane.localhost/"};
    inv.reply = shell::Reply([ans](bool ok, ordered_json v) {
      std::lock_guard lk(ans->mu);
      ans->done = true;
      ans->ok = ok;
      ans->value = std::move(v);
    });
    // Says whether the name was recognised as a command, not whether it succeeded: a known command
    // that is refused still gives true.
    handled = dispatch_command(*app, inv, bodies);
    // Pass false for calls that should stay unanswered, or each would use up the full 2 s. Running
    // out of time fails nothing here, so callers check `done` themselves.
    if (expect_answer)
      tv::test::wait_until(
          [&] {
            std::lock_guard lk(ans->mu);
            return ans->done;
          },
          std::chrono::seconds(2));
    return ans;
  }

  // Expects a refusal and returns its text. An error that is not a string comes back as dumped
  // JSON, so the caller's comparison shows what arrived instead of throwing on the conversion.
  std::string error_of(const std::string& name, const std::string& a) {
    auto ans = call(name, args(a));
    EXPECT_TRUE(ans->done);
    EXPECT_FALSE(ans->ok) << ans->value.dump();
    return ans->value.is_string() ? ans->value.get<std::string>() : ans->value.dump();
  }

  // Hands over the recorded lines and leaves the list empty, so the next check sees just what ran
  // since this one.
  std::vector<std::string> take_calls() {
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }

  std::unique_ptr<shell::App> app;
  Bodies bodies;
  // Guards `calls` alone; each Answer brings its own mutex.
  std::mutex mu;
  std::vector<std::string> calls;
  // Overwritten by each `call`, so read it before the next one.
  bool handled = false;
};

}  // namespace

// Pins the wording and the order of decoding. With `{"color":5,"unread":-1}` both values are bad
// but the text names `color`, so the first bad argument ends the decoding. Keys are
// case-sensitive: `Level` counts as a missing `level`, and so does an array. Numbers are checked
// by kind before range: 2.0 and 1e3 are refused as floating point although whole, 4294967296 is
// one above the largest u32, and 70000 is beyond the u16 limit of 65535.
TEST_F(Commands, ArgumentErrors) {
  struct Case {
    std::string cmd, args, error;
  } cases[] = {
      {"frontend_log", R"({"message":"x"})",
       "invalid args `level` for command `frontend_log`: command frontend_log missing required key level"},
      {"frontend_log", R"({"level":"info"})",
       "invalid args `message` for command `frontend_log`: command frontend_log missing required key message"},
      {"frontend_log", R"({"level":null,"message":"x"})",
       "invalid args `level` for command `frontend_log`: invalid type: null, expected a string"},
      {"frontend_log", R"([1,2])",
       "invalid args `level` for command `frontend_log`: command frontend_log missing required key level"},
      {"frontend_log", R"({"Level":"info","message":"x"})",
       "invalid args `level` for command `frontend_log`: command frontend_log missing required key level"},
      {"set_tray_badge", R"({"unread":-1})",
       "invalid args `unread` for command `set_tray_badge`: invalid value: integer `-1`, expected u32"},
      {"set_tray_badge", R"({"unread":2.5})",
       "invalid args `unread` for command `set_tray_badge`: invalid type: floating point `2.5`, expected u32"},
      {"set_tray_badge", R"({"unread":2.0})",
       "invalid args `unread` for command `set_tray_badge`: invalid type: floating point `2.0`, expected u32"},
      {"set_tray_badge", R"({"unread":1e3})",
       "invalid args `unread` for command `set_tray_badge`: invalid type: floating point `1000.0`, expected u32"},
      {"set_tray_badge", R"({"unread":4294967296})",
       "invalid args `unread` for command `set_tray_badge`: invalid value: integer `4294967296`, expected u32"},
      {"set_tray_badge", R"({"unread":"3"})",
       "invalid args `unread` for command `set_tray_badge`: invalid type: string \"3\", expected u32"},
      {"set_tray_badge", R"({"color":5,"unread":-1})",
       "invalid args `color` for command `set_tray_badge`: invalid type: integer `5`, expected a string"},
      {"set_tray_badge", R"({"color":"#fff"})",
       "invalid args `unread` for command `set_tray_badge`: command set_tray_badge missing required key unread"},
      {"set_channel", R"({"channel":"Beta"})",
       "invalid args `channel` for command `set_channel`: unknown variant `Beta`, expected `stable` or `beta`"},
      {"sfu_start_consumer", R"({"id":"v1","offer":{"type":"offer","sdp":"v=0"}})",
       "invalid args `iceServers` for command `sfu_start_consumer`: command sfu_start_consumer missing required key "
       "iceServers"},
      {"sfu_start_consumer", R"({"id":"v1","offer":{"type":"offer"},"iceServers":[]})",
       "invalid args `offer` for command `sfu_start_consumer`: missing field `sdp`"},
      {"sfu_start_consumer", R"({"id":"v1","offer":{"type":"offer","sdp":"v=0"},"iceServers":[{"username":"u"}]})",
       "invalid args `iceServers` for command `sfu_start_consumer`: missing field `urls`"},
      {"sfu_start_consumer", R"({"id":"v1","offer":{"type":"offer","sdp":"v=0"},"iceServers":[{"urls":null}]})",
       "invalid args `iceServers` for command `sfu_start_consumer`: data did not match any variant of untagged enum "
       "OneOrMany"},
      {"sfu_start_consumer", R"({"id":"v1","offer":{"type":"offer","sdp":"v=0"},"iceServers":[{"urls":["stun:a",1]}]})",
       "invalid args `iceServers` for command `sfu_start_consumer`: data did not match any variant of untagged enum "
       "OneOrMany"},
      {"sfu_producer_candidate", R"({"candidate":{"candidate":"c","sdpMLineIndex":70000}})",
       "invalid args `candidate` for command `sfu_producer_candidate`: invalid value: integer `70000`, expected u16"},
      {"session_set", R"({"token":7})",
       "invalid args `token` for command `session_set`: invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    // All rows fail at the same source line, so the trace is what tells which command and
    // arguments were at fault.
    SCOPED_TRACE(c.cmd + " " + c.args);
    EXPECT_EQ(error_of(c.cmd, c.args), c.error);
  }
  // None of these reached a body.
  EXPECT_EQ(take_calls(), std::vector<std::string>{});
}

// The accepting side of the same limits: 4294967295 is the largest u32 and passes, a null colour
// equals an absent one, and unknown keys such as `extra` or the `x` inside the offer are ignored.
// The last row mixes a string and a list for `urls` and a null credential, and counts two servers.
TEST_F(Commands, AdmittedArgumentsReachTheBody) {
  struct Case {
    std::string cmd, args, call;
  } cases[] = {
      {"frontend_log", R"({"level":"WARN","message":"oi","extra":1})", "frontend_log WARN oi"},
      {"set_tray_badge", R"({"unread":4294967295})", "set_tray_badge <none> 4294967295"},
      {"set_tray_badge", R"({"color":null,"unread":0})", "set_tray_badge <none> 0"},
      {"set_tray_badge", R"({"color":"#3b82f6","unread":12})", "set_tray_badge #3b82f6 12"},
      {"sfu_start_consumer", R"({"id":"v1","offer":{"type":"offer","sdp":"v=0"},"iceServers":[]})",
       "sfu_start_consumer v1 offer 0"},
      {"sfu_start_consumer",
       R"({"id":"v1","offer":{"type":"offer","sdp":"v=0","x":1},"iceServers":[{"urls":"stun:a"},{"urls":["turn:b"],"username":"u","credential":null}]})",
       "sfu_start_consumer v1 offer 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " " + c.args);
    auto a = call(c.cmd, args(c.args));
    EXPECT_TRUE(a->ok) << a->value.dump();
    EXPECT_EQ(a->value, ordered_json());
    // Taken inside the loop, so each row must cause exactly one body call; a second call or one
    // left over from an earlier row would show up here.
    EXPECT_EQ(take_calls(), std::vector<std::string>{c.call});
  }
  // The level reaches the body as plain text without being checked, which is why `WARN` was
  // admitted above. Turning it into a log level comes later, and this upper-case spelling gives
  // Info.
  EXPECT_EQ(tv::log::frontend_level("WARN"), tv::log::Level::Info);
}

// The reply may come after dispatch_command has returned, so this relies on the wait in `call`.
// The three optional texts are left out of the arguments and reach the body as empty optionals,
// recorded as `-`.
TEST_F(Commands, TasksAnswerFromTheRuntime) {
  auto a = call("report_problem", args(R"({"url":"http://127.0.0.1:9/r"})"));
  EXPECT_TRUE(handled);
  ASSERT_TRUE(a->done);
  EXPECT_TRUE(a->ok);
  EXPECT_EQ(a->value.dump(), R"({"reportId":"r1"})");
  EXPECT_EQ(take_calls(), std::vector<std::string>{"report_problem http://127.0.0.1:9/r - - -"});

  // Bad arguments of a task are refused with the same wording as those of other commands; the
  // valid description does not matter once `url` has failed.
  EXPECT_EQ(error_of("report_problem", R"({"url":null,"description":"d"})"),
            "invalid args `url` for command `report_problem`: invalid type: null, expected a string");
  // This body is not replaced: the freshly made update record has no update ready, so the command
  // itself refuses.
  EXPECT_EQ(error_of("update_install", "{}"), "nenhuma atualização pronta");
}

// A byte payload has no keys. quit_ack succeeds with one, while a command that needs a key fails
// at its first, with a text different from the one for a key missing in JSON.
TEST_F(Commands, BytesPayload) {
  auto a = call("quit_ack", std::vector<uint8_t>{1, 2, 3});
  EXPECT_TRUE(a->ok);
  a = call("frontend_log", std::vector<uint8_t>{1});
  EXPECT_FALSE(a->ok);
  EXPECT_EQ(a->value.get<std::string>(),
            "invalid args `level` for command `frontend_log`: command frontend_log expected a value "
            "for key level but the IPC call used a bytes payload");
  a = call("report_problem", std::vector<uint8_t>{1});
  EXPECT_EQ(a->value.get<std::string>(),
            "invalid args `url` for command `report_problem`: command report_problem expected a value "
            "for key url but the IPC call used a bytes payload");
}

// Contrasts a record that is used up with one that is just read: the first-run flag gives true
// once and false from then on, while the audio address stays the same however often it is asked
// for.
TEST_F(Commands, RecordsAndSimpleBodies) {
  auto first = call("take_first_run", args(R"({"ignored":true})"));
  EXPECT_EQ(first->value, ordered_json(true));
  EXPECT_EQ(call("take_first_run", args("{}"))->value, ordered_json(false));

  auto w1 = call("get_audio_ws_info", args("{}"));
  auto w2 = call("get_audio_ws_info", args("{}"));
  EXPECT_EQ(w1->value.dump(), R"({"port":40123,"token":")" + std::string(64, 'a') + R"("})");
  EXPECT_EQ(w1->value, w2->value);

  auto status = call("update_status", args("{}"));
  ASSERT_TRUE(status->ok);
  // ordered_json keeps the order of insertion, so this checks that `phase` is written first, which
  // a lookup by key could not show.
  EXPECT_EQ(status->value.begin().key(), "phase");
  EXPECT_EQ(status->value["phase"], "idle");

  EXPECT_EQ(error_of("sfu_stop_producer", "{}"), "sidecar SFU indisponível");
}

// Two kinds of absence give two errors. The audio record is registered but holds no address, so
// the command reports that the server is unavailable; FirstRunFlag is not registered at all, so
// the answer is the state_missing text.
TEST_F(Commands, AudioServerAbsentAndMissingRecords) {
  auto fresh = shell::Builder().build().value();
  fresh->manage(std::make_shared<AudioWsRecord>());
  shell::Invoke inv;
  auto ans = std::make_shared<Answer>();
  auto sink = [ans](bool ok, ordered_json v) {
    ans->done = true;
    ans->ok = ok;
    ans->value = std::move(v);
  };
  // Asking twice shows that a refused request leaves the record as it was. Dispatch returns true
  // both times, since the command is known even though it fails.
  for (int i = 0; i < 2; ++i) {
    inv.name = "get_audio_ws_info";
    inv.reply = shell::Reply(sink);
    ASSERT_TRUE(dispatch_command(*fresh, inv, bodies));
    EXPECT_FALSE(ans->ok);
    EXPECT_EQ(ans->value, "servidor de áudio indisponível");
  }
  inv.name = "take_first_run";
  inv.reply = shell::Reply(sink);
  ASSERT_TRUE(dispatch_command(*fresh, inv, bodies));
  EXPECT_EQ(ans->value, state_missing("take_first_run"));
  EXPECT_NE(state_missing("take_first_run").find("`state`"), std::string::npos);
}

// A successful switch gives no reply, so waiting is turned off and `done` has to stay false, while
// `handled` shows that the name was known. A failed switch must still be answered, as error_of
// requires.
TEST_F(Commands, SetChannelSuccessIsNotAnswered) {
  auto ok = call("set_channel", args(R"({"channel":"stable"})"), false);
  EXPECT_TRUE(handled);
  EXPECT_FALSE(ok->done);
  EXPECT_EQ(error_of("set_channel", R"({"channel":"beta"})"), "pasta de dados indisponível");
  // Proves that the silent call did reach its body, so the missing reply comes from the success
  // path and not from a call that was dropped.
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"set_channel stable", "set_channel beta"}));
}

TEST_F(Commands, OpenExternalHandsOnlyWebAddressesToTheOpener) {
  std::vector<std::string> opened;
  // The opener is passed in, so no program is started. It captures `opened` by reference, so these
  // bodies must not outlive the test.
  auto with_opener = services::command_bodies([&](const std::string& url) -> Result<void> {
    opened.push_back(url);
    if (url.find("fail") != std::string::npos) return err("xdg-open: No such file or directory (os error 2)");
    return {};
  });
  struct Case {
    std::string args;
    bool ok;
    std::string answer;
  } cases[] = {
      {R"j({"url":"https://example.com/a?b=1&c=$(x);d#e"})j", true, ""},
      {R"j({"url":"HTTP://EXAMPLE.COM"})j", true, ""},
      {R"j({"url":"javascript:alert(1)"})j", false, "endereço recusado: só http e https"},
      {R"j({"url":"file:///etc/passwd"})j", false, "endereço recusado: só http e https"},
      {R"j({"url":"tellvane://convite/AB12CD34EF"})j", false, "endereço recusado: só http e https"},
      {R"j({"url":" https://example.com"})j", false, "endereço recusado: só http e https"},
      {R"j({"url":"https://exa mple.com"})j", false, "endereço inválido"},
      {R"j({"url":"https:///path"})j", false, "endereço inválido"},
      {R"j({"url":"https://fail.example/"})j", false, "xdg-open: No such file or directory (os error 2)"},
      {R"j({"url":null})j", false,
       "invalid args `url` for command `open_external`: invalid type: null, expected a string"},
      {R"j({})j", false,
       "invalid args `url` for command `open_external`: command open_external missing required key url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto ans = std::make_shared<Answer>();
    shell::Invoke inv;
    inv.name = "open_external";
    inv.args = args(c.args);
    inv.reply = shell::Reply([ans](bool ok, ordered_json v) {
      ans->done = true;
      ans->ok = ok;
      ans->value = std::move(v);
    });
    ASSERT_TRUE(dispatch_command(*app, inv, with_opener));
    // Checked without a wait: open_external has to reply before dispatch_command returns, and
    // these callbacks write the answer without a lock.
    ASSERT_TRUE(ans->done);
    EXPECT_EQ(ans->ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(ans->value, nullptr);
    } else {
      EXPECT_EQ(ans->value, c.answer);
    }
  }
  // Addresses arrive exactly as sent, with case, `$(x);` and fragment untouched. The failing one
  // is listed as well, because its error came from the opener; the refused ones are absent since
  // they stopped before it.
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/a?b=1&c=$(x);d#e", "HTTP://EXAMPLE.COM",
                                              "https://fail.example/"}));
}

// Covers a change of case, a trailing space, a prefix, a plugin operation and the empty name. An
// unknown name returns false and gets no reply from the dispatcher, so answering it is left to the
// caller.
TEST_F(Commands, NamesAreMatchedWhole) {
  for (const char* name : {"Frontend_log", "frontend_log ", "frontend", "plugin:event|listen", ""}) {
    auto a = call(name, args("{}"), false);
    EXPECT_FALSE(handled) << name;
    EXPECT_FALSE(a->done);
  }
  // The opposite direction: a name listed in host_commands that the dispatcher does not know would
  // fail here.
  for (const auto& n : shell::host_commands()) EXPECT_TRUE(is_command(n)) << n;
}

// Here the caller counts. The same frontend_log call is refused for another window label and for a
// page of another origin, and a known name in upper case is refused too. For plugins,
// `window|show` passes and `window|hide` does not, so permission goes by operation and not by
// plugin. The two operations on plugins this test sets no handler for get a different text from
// the access refusal.
TEST_F(Commands, BridgeRefusesBeforeDispatch) {
  // Answers with the operation it was given, so the expected `show` proves that the part after the
  // bar reached the handler.
  app->set_plugin_handler("window",
                          [](shell::App&, shell::Invoke& inv, const std::string& op) { inv.reply.resolve(op); });
  struct Case {
    std::string name;
    shell::Caller caller;
    bool ok;
    std::string answer;
  } cases[] = {
      {"frontend_log",
       {"popup-1", "popup-1", true, "http://tellvane.localhost/"},
       false,
       "Command frontend_log not allowed by ACL"},
      {"frontend_log",
       {"main", "main", false, "http://127.0.0.1:9/"},
       false,
       "Command frontend_log not allowed by ACL"},
      {"FRONTEND_LOG",
       {"main", "main", true, "http://tellvane.localhost/"},
       false,
       "Command FRONTEND_LOG not allowed by ACL"},
      {"open_external",
       {"main-opened-1", "main-opened-1", true, "http://tellvane.localhost/"},
       false,
       "Command open_external not allowed by ACL"},
      {"plugin:window|show", {"main", "main", true, "http://tellvane.localhost/"}, true, "show"},
      {"plugin:window|hide",
       {"main", "main", true, "http://tellvane.localhost/"},
       false,
       "Command plugin:window|hide not allowed by ACL"},
      {"plugin:image|from_path",
       {"main", "main", true, "http://tellvane.localhost/"},
       false,
       "operação plugin:image|from_path não disponível"},
      {"plugin:shell|spawn",
       {"main", "main", true, "http://tellvane.localhost/"},
       false,
       "operação plugin:shell|spawn não disponível"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ans = std::make_shared<Answer>();
    shell::Invoke inv;
    inv.name = c.name;
    // Valid arguments for frontend_log, so its refusals can't be put down to decoding.
    inv.args = args(R"({"level":"info","message":"m"})");
    inv.caller = c.caller;
    inv.reply = shell::Reply([ans](bool ok, ordered_json v) {
      ans->done = true;
      ans->ok = ok;
      ans->value = std::move(v);
    });
    app->handle_invoke(std::move(inv));
    ASSERT_TRUE(ans->done);
    EXPECT_EQ(ans->ok, c.ok);
    EXPECT_EQ(ans->value, c.answer);
  }
  EXPECT_EQ(take_calls(), std::vector<std::string>{});
}

// Compares the whole script, spaces and semicolons included. The two channels differ in the
// channel value alone; the switch flag is false and the system is `windows` in both.
TEST(InitScript, ExactTextPerChannel) {
  EXPECT_EQ(services::init_script(tv::Channel::Stable),
            "window.__TELLVANE_CHANNEL__ = 'stable'; window.__TELLVANE_CHANNEL_SWITCH__ = false; "
            "window.__TELLVANE_OS__ = 'windows';");
  EXPECT_EQ(services::init_script(tv::Channel::Beta),
            "window.__TELLVANE_CHANNEL__ = 'beta'; window.__TELLVANE_CHANNEL_SWITCH__ = false; "
            "window.__TELLVANE_OS__ = 'windows';");
}
