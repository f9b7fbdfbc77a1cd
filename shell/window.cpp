#include "shell/window.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "shell/call_pool.h"
#include "shell/embedded_page.h"
#include "shell/x11_key_grab.h"

namespace talvox::shell {

const char kApplicationID[] = "app.talvox.Talvox";

namespace {

constexpr const char* kScheme = "talvox";
constexpr const char* kStartAddress = "talvox://app/index.html";

// Only the program's own files: no remote scripts, styles, fonts or images.
constexpr const char* kContentSecurityPolicy =
    "default-src talvox:; script-src talvox:; style-src talvox: 'unsafe-inline'; "
    "font-src talvox: data:; img-src talvox: data:; connect-src talvox:; "
    "media-src talvox:; object-src 'none'; base-uri 'none'; form-action 'none'";

// Defines window.talvox before the page's own scripts run.
constexpr const char* kBridgeScriptTemplate = R"JS((() => {
  const methods = Object.freeze(@METHODS@);
  const handlers = new Map();
  const post = (message) => window.webkit.messageHandlers.talvox.postMessage(message);
  Object.defineProperty(window, "talvox", {
    value: Object.freeze({
      methods,
      call(method, ...args) {
        return post({ kind: "call", method: String(method), args });
      },
      on(eventName, handler) {
        const name = String(eventName);
        if (typeof handler !== "function") return () => {};
        if (!handlers.has(name)) handlers.set(name, new Set());
        handlers.get(name).add(handler);
        return () => handlers.get(name).delete(handler);
      },
      openURL(address) {
        return post({ kind: "openURL", address: String(address) });
      },
    }),
    configurable: false,
    writable: false,
  });
  Object.defineProperty(window, "__talvoxDispatch", {
    value: (name, payload) => {
      const set = handlers.get(name);
      if (!set) return;
      for (const handler of Array.from(set)) {
        try { handler(payload); } catch (e) { console.error(e); }
      }
    },
    configurable: false,
    writable: false,
  });
})();)JS";

struct WindowState;

// The window's context as the bound object sees it. Events and replies hop
// to the GTK thread; after the window is gone they are dropped.
class WindowContext final : public ShellContext {
 public:
  explicit WindowContext(std::shared_ptr<WindowState> state) : state_(std::move(state)) {}
  void Emit(const std::string& event, const nlohmann::json& payload) override;
  Status OpenURL(const std::string& address) override;
  void Notify(const std::string& title) override;
  Status SetPushToTalkKey(const std::string& code) override;

 private:
  std::shared_ptr<WindowState> state_;
};

struct WindowState {
  std::mutex mu;
  bool alive = true;  // guarded by mu; false once the view is destroyed
  WebKitWebView* view = nullptr;  // GTK thread only
  GtkWidget* window = nullptr;    // GTK thread only
  GtkApplication* app = nullptr;  // GTK thread only
  const Bridge* bridge = nullptr;
  // Runs the page's calls; lives as long as the last reply that uses the state.
  std::unique_ptr<CallPool> calls = std::make_unique<CallPool>();
  // Push-to-talk outside the window (X11 only; GTK thread only): the key the
  // page asked for, held through the grab while the window is in the background.
  std::string pushToTalkKey;
  std::unique_ptr<X11KeyGrab> keyGrab;
};

bool IsAlive(const std::shared_ptr<WindowState>& state) {
  std::lock_guard lock(state->mu);
  return state->alive;
}

Status LaunchInBrowser(WindowState* state, const std::string& address) {
  if (!IsWebAddress(address)) return Fail("only http and https addresses can be opened");
  GdkDisplay* display = state->window ? gtk_widget_get_display(state->window) : gdk_display_get_default();
  GAppLaunchContext* launch = display ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display)) : nullptr;
  GError* err = nullptr;
  const gboolean ok = g_app_info_launch_default_for_uri(address.c_str(), launch, &err);
  if (launch) g_object_unref(launch);
  if (!ok) {
    std::string text = err ? err->message : "no program to open it";
    if (err) g_error_free(err);
    return Fail("opening " + address + ": " + text);
  }
  return {};
}

struct EmitTask {
  std::shared_ptr<WindowState> state;
  std::string event;
  std::string payload;
};

gboolean RunEmit(gpointer data) {
  std::unique_ptr<EmitTask> task(static_cast<EmitTask*>(data));
  if (!IsAlive(task->state) || !task->state->view) return G_SOURCE_REMOVE;
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&builder, "{sv}", "name", g_variant_new_string(task->event.c_str()));
  g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(task->payload.c_str()));
  webkit_web_view_call_async_javascript_function(
      task->state->view,
      "if (window.__talvoxDispatch) window.__talvoxDispatch(name, JSON.parse(payload));", -1,
      g_variant_builder_end(&builder), nullptr, nullptr, nullptr, nullptr, nullptr);
  return G_SOURCE_REMOVE;
}

void WindowContext::Emit(const std::string& event, const nlohmann::json& payload) {
  if (!IsAlive(state_)) return;
  auto* task = new EmitTask{state_, event, payload.dump()};
  g_idle_add_full(G_PRIORITY_DEFAULT, RunEmit, task, nullptr);
}

struct NotifyTask {
  std::shared_ptr<WindowState> state;
  std::string title;
};

// Shown only while the window is in the background, and only where a
// session bus carries it to the desktop.
gboolean RunNotify(gpointer data) {
  std::unique_ptr<NotifyTask> task(static_cast<NotifyTask*>(data));
  WindowState* st = task->state.get();
  if (!IsAlive(task->state) || !st->window || !st->app) return G_SOURCE_REMOVE;
  if (gtk_window_is_active(GTK_WINDOW(st->window))) return G_SOURCE_REMOVE;
  if (!g_application_get_dbus_connection(G_APPLICATION(st->app))) return G_SOURCE_REMOVE;
  GNotification* n = g_notification_new(task->title.c_str());
  g_application_send_notification(G_APPLICATION(st->app), "talvox-members", n);
  g_object_unref(n);
  return G_SOURCE_REMOVE;
}

void WindowContext::Notify(const std::string& title) {
  if (!IsAlive(state_)) return;
  g_idle_add_full(G_PRIORITY_DEFAULT, RunNotify, new NotifyTask{state_, title}, nullptr);
}

// ---- push-to-talk outside the window ----

constexpr const char* kPushToTalkEvent = "push_to_talk_key";

// The key is held through the grab only while the window is in the
// background: in front, the page sees the key itself (a grab would take the
// key from the page and make the window lose the focus while it is held).
void UpdateKeyGrab(const std::shared_ptr<WindowState>& state) {
  WindowState* st = state.get();
  if (!st->keyGrab) return;
  const bool background = IsAlive(state) && st->window && !gtk_window_is_active(GTK_WINDOW(st->window));
  const bool wasDown = st->keyGrab->Down();
  auto held = st->keyGrab->Hold(background ? st->pushToTalkKey : "");
  Json payload{{"down", false}};
  if (!held) {
    payload["error"] = held.error().Text();
  } else if (!wasDown || st->keyGrab->Down()) {
    return;
  }
  auto* task = new EmitTask{state, kPushToTalkEvent, payload.dump()};
  g_idle_add_full(G_PRIORITY_DEFAULT, RunEmit, task, nullptr);
}

// The held key's presses and releases go to the page as "push_to_talk_key" {"down": bool}.
void KeyGrabbed(const std::shared_ptr<WindowState>& state, bool down) {
  if (!IsAlive(state) || !state->view) return;
  RunEmit(new EmitTask{state, kPushToTalkEvent, Json{{"down", down}}.dump()});
}

struct KeyTask {
  std::shared_ptr<WindowState> state;
  std::string code;
};

Status WindowContext::SetPushToTalkKey(const std::string& code) {
  if (!code.empty() && !X11KeyGrab::Knows(code)) {
    return Fail("the key " + code + " can't be held outside the window");
  }
  if (!IsAlive(state_)) return {};
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) {
        std::unique_ptr<KeyTask> task(static_cast<KeyTask*>(p));
        task->state->pushToTalkKey = task->code;
        UpdateKeyGrab(task->state);
        return G_SOURCE_REMOVE;
      },
      new KeyTask{state_, code}, nullptr);
  return {};
}

struct OpenTask {
  std::shared_ptr<WindowState> state;
  std::string address;
  std::promise<Status> done;
};

gboolean RunOpen(gpointer data) {
  auto* task = static_cast<OpenTask*>(data);
  task->done.set_value(IsAlive(task->state) ? LaunchInBrowser(task->state.get(), task->address)
                                            : Status(Fail("the window is closed")));
  return G_SOURCE_REMOVE;
}

Status WindowContext::OpenURL(const std::string& address) {
  if (!IsWebAddress(address)) return Fail("only http and https addresses can be opened");
  if (g_main_context_is_owner(g_main_context_default())) return LaunchInBrowser(state_.get(), address);
  auto task = std::make_shared<OpenTask>();
  task->state = state_;
  task->address = address;
  auto result = task->done.get_future();
  // The idle callback owns one reference until it has run.
  auto* holder = new std::shared_ptr<OpenTask>(task);
  g_idle_add_full(
      G_PRIORITY_DEFAULT, [](gpointer p) { return RunOpen((*static_cast<std::shared_ptr<OpenTask>*>(p)).get()); },
      holder, [](gpointer p) { delete static_cast<std::shared_ptr<OpenTask>*>(p); });
  if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    return Fail("opening " + address + ": timed out");
  }
  return result.get();
}

// ---- serving the built-in page ----

void ServePage(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "/";
  if (path.empty() || path == "/") path = "/index.html";
  auto file = FindEmbeddedFile(path);
  if (!file) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_bytes(file->bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(file->bytes)));
  webkit_uri_scheme_response_set_content_type(response, file->mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // These headers replace the response's own: the content type goes in too,
  // or "nosniff" refuses every script and style sheet.
  soup_message_headers_append(headers, "Content-Type", file->mime_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(file->bytes);
}

// ---- page calls ----

struct ReplyTask {
  std::shared_ptr<WindowState> state;
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  bool ok = false;
  std::string text;  // JSON result, or the error text
};

gboolean RunReply(gpointer data) {
  std::unique_ptr<ReplyTask> task(static_cast<ReplyTask*>(data));
  if (task->ok) {
    JSCValue* value = jsc_value_new_from_json(task->js, task->text.c_str());
    if (!value) value = jsc_value_new_null(task->js);
    webkit_script_message_reply_return_value(task->reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(task->reply, task->text.c_str());
  }
  webkit_script_message_reply_unref(task->reply);
  g_object_unref(task->js);
  return G_SOURCE_REMOVE;
}

void Answer(ReplyTask* task) { g_idle_add_full(G_PRIORITY_DEFAULT, RunReply, task, nullptr); }

gboolean OnScriptMessage(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                         gpointer user_data) {
  auto* state_ptr = static_cast<std::shared_ptr<WindowState>*>(user_data);
  auto state = *state_ptr;
  auto* task = new ReplyTask{state, webkit_script_message_reply_ref(reply),
                             JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))), false, {}};
  Json request;
  if (char* text = jsc_value_to_json(message, 0)) {
    request = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    g_free(text);
  }
  if (!request.is_object() || !request.contains("kind") || !request["kind"].is_string()) {
    task->text = "malformed call";
    Answer(task);
    return TRUE;
  }
  const std::string kind = request["kind"].get<std::string>();
  if (kind == "openURL") {
    const std::string address = request.value("address", Json("")).is_string() ? request["address"].get<std::string>() : "";
    auto st = LaunchInBrowser(state.get(), address);
    task->ok = st.has_value();
    task->text = st ? "null" : st.error().Text();
    Answer(task);
    return TRUE;
  }
  if (kind != "call" || !request.contains("method") || !request["method"].is_string()) {
    task->text = "malformed call";
    Answer(task);
    return TRUE;
  }
  std::string method = request["method"].get<std::string>();
  Json args = request.contains("args") ? request["args"] : Json::array();
  // Calls run on the pool's workers: a slow engine call (hosting waits for the
  // server) must not hold up the window or other calls.
  const bool taken = state->calls->Submit([task, method = std::move(method), args = std::move(args)] {
    auto result = task->state->bridge->Invoke(method, args);
    if (result) {
      task->ok = true;
      task->text = result->dump();
    } else {
      task->text = result.error().Text();
    }
    Answer(task);
  });
  if (!taken) {
    task->text = "too many calls at once";
    Answer(task);
  }
  return TRUE;
}

// ---- navigation ----

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer user_data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.rfind("talvox://app/", 0) == 0) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Everything else leaves the window: web addresses go to the system browser.
  webkit_policy_decision_ignore(decision);
  if (IsWebAddress(uri)) {
    auto* state = static_cast<std::shared_ptr<WindowState>*>(user_data)->get();
    (void)LaunchInBrowser(state, uri);
  }
  return TRUE;
}

WebKitWebView* OnCreateWebViewForAutomation(WebKitAutomationSession*, gpointer user_data) {
  return static_cast<WebKitWebView*>(user_data);
}

void OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer user_data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Talvox");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(OnCreateWebViewForAutomation), user_data);
}

std::string BridgeScript(const Bridge& bridge) {
  std::string script = kBridgeScriptTemplate;
  const std::string methods = Json(bridge.Names()).dump();
  script.replace(script.find("@METHODS@"), 9, methods);
  return script;
}

// What the application's handlers share: the window is built at the first
// activation or link, once.
struct Launch {
  const WindowConfig* config = nullptr;
  std::shared_ptr<WindowState> state;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool built = false;
};

void BuildWindow(GtkApplication* app, Launch* l) {
  l->built = true;
  const WindowConfig& config = *l->config;
  auto state = l->state;
  // Handed to GLib signal handlers; lives until the process ends: calls
  // still running on worker threads may answer late.
  auto* state_handle = new std::shared_ptr<WindowState>(state);

  WebKitWebContext* context = webkit_web_context_new();
  l->context = context;
  webkit_web_context_register_uri_scheme(context, kScheme, ServePage, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (config.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  l->content = content;
  const std::string script = BridgeScript(*state->bridge);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "talvox", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::talvox", G_CALLBACK(OnScriptMessage), state_handle);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "is-controlled-by-automation", config.automation ? TRUE : FALSE,
                                            nullptr));
  state->view = view;
  if (config.automation) {
    g_signal_connect(context, "automation-started", G_CALLBACK(OnAutomationStarted), view);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), state_handle);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  state->window = window;
  gtk_window_set_application(GTK_WINDOW(window), app);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // A page (or an automation session) closing the view closes the window;
  // the application ends with its last window.
  g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);
  // Only an X11 display offers the grab.
  state->keyGrab = X11KeyGrab::ForDisplay(gtk_widget_get_display(window), [state_handle](bool down) {
    KeyGrabbed(*state_handle, down);
  });
  if (state->keyGrab) {
    g_signal_connect(window, "notify::is-active", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                       UpdateKeyGrab(*static_cast<std::shared_ptr<WindowState>*>(data));
                     }),
                     state_handle);
  }
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* st = static_cast<std::shared_ptr<WindowState>*>(data)->get();
                     {
                       std::lock_guard lock(st->mu);
                       st->alive = false;
                     }
                     // The key goes back to the other programs with the window.
                     if (st->keyGrab) (void)st->keyGrab->Hold("");
                     st->view = nullptr;
                     st->window = nullptr;
                   }),
                   state_handle);

  // The bound object keeps the context for the life of the process and may
  // emit from its threads after the window is gone; the context then drops events.
  auto* window_context = new WindowContext(state);
  if (config.OnStartup) config.OnStartup(window_context);

  webkit_web_view_load_uri(view, kStartAddress);
  gtk_widget_show_all(window);
}

void OnActivate(GtkApplication* app, gpointer data) {
  auto* l = static_cast<Launch*>(data);
  if (!l->built) {
    BuildWindow(app, l);
  } else if (l->state->window) {
    gtk_window_present(GTK_WINDOW(l->state->window));
  }
}

// Links of this start, or handed over by a later one.
void OnOpen(GtkApplication* app, GFile** files, gint count, const gchar*, gpointer data) {
  auto* l = static_cast<Launch*>(data);
  OnActivate(app, data);
  for (gint i = 0; i < count; ++i) {
    char* uri = g_file_get_uri(files[i]);
    if (uri && l->config->OnLink) l->config->OnLink(uri);
    g_free(uri);
  }
}

}  // namespace

Status RunWindow(const WindowConfig& config, const Bridge& bridge) {
  // Checked here: the application's own start would end the process on a
  // missing display without saying why in our words.
  if (!gtk_init_check(nullptr, nullptr)) return Fail("can't open display");

  Launch launch;
  launch.config = &config;
  launch.state = std::make_shared<WindowState>();
  launch.state->bridge = &bridge;
  GtkApplication* app = gtk_application_new(config.applicationID.c_str(), G_APPLICATION_HANDLES_OPEN);
  launch.state->app = app;
  g_signal_connect(app, "activate", G_CALLBACK(OnActivate), &launch);
  g_signal_connect(app, "open", G_CALLBACK(OnOpen), &launch);

  // The application sees only the links: the program's own options are read by main.
  std::vector<std::string> args{"talvox"};
  args.insert(args.end(), config.links.begin(), config.links.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int status = g_application_run(G_APPLICATION(app), static_cast<int>(args.size()), argv.data());

  {
    std::lock_guard lock(launch.state->mu);
    launch.state->alive = false;
  }
  launch.state->app = nullptr;
  if (launch.content) g_object_unref(launch.content);
  if (launch.context) g_object_unref(launch.context);
  g_object_unref(app);
  if (status != 0) return Fail("the window ended with status " + std::to_string(status));
  return {};
}

}  // namespace talvox::shell
