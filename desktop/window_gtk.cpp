// The window on GTK with WebKitGTK.
//
// The interface is served from the custom scheme "dunmir://app/" out of the
// embedded files. A user script, run before the page's own scripts, gives
// the page `window.__DUNMIR__` with `invoke(name, args)` (a promise of the
// command's value, rejected with its error text) and `listen(name, handler)`;
// invocations travel as script messages with a reply, carry this run's call
// key, and pass the command authority before they reach the router. Events
// come back as "vorlen" through `__DUNMIR_EMIT__`.
//
// Threads: GTK, WebKit and every reply to the page live on the main thread;
// commands that are tasks run on a small pool and hand their answers back
// with g_idle_add; the event pump has a thread of its own.
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "core/assets/assets.h"
#include "core/base/hex.h"
#include "core/base/random.h"
#include "core/platform/child_register.h"
#include "core/platform/data_dir.h"
#include "core/state/state.h"
#include "desktop/commands.h"
#include "desktop/config.h"
#include "desktop/event_pump.h"
#include "desktop/open.h"
#include "desktop/setup.h"
#include "desktop/window.h"

extern char** environ;

namespace vorlen::desktop {
namespace {

constexpr const char* kScheme = "dunmir";
constexpr const char* kStartUri = "dunmir://app/index.html";

struct App {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string call_key;
  CommandEnv env;
  Started started;
  boost::asio::thread_pool pool{4};
  bool failed = false;  // the start could not go on; the window says why
};

App* the_app = nullptr;

// ---- The interface files over the custom scheme ----

void serve_scheme(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto file = assets::embedded_ui_asset(path ? path : "");
  if (!file) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  std::string mime = file->mime.substr(0, file->mime.find(';'));
  gsize size = file->bytes.size();
  GBytes* bytes = g_bytes_new(file->bytes.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), mime.c_str());
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- The page bridge object ----

std::string user_script(const std::string& key) {
  return R"JS((() => {
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.dunmir;
  if (!h || window.__DUNMIR__) return;
  const key = ")JS" +
         key + R"JS(";
  const listeners = new Map();
  const bridge = Object.freeze({
    invoke(name, args) {
      return h.postMessage({ key, name: String(name), args: JSON.stringify(args === undefined ? {} : args) })
        .then((text) => {
          const r = JSON.parse(text);
          if (Object.prototype.hasOwnProperty.call(r, "err")) throw r.err;
          return r.ok;
        });
    },
    listen(name, handler) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(handler);
      return () => listeners.get(name).delete(handler);
    },
  });
  Object.defineProperty(window, "__DUNMIR__", { value: bridge });
  Object.defineProperty(window, "__DUNMIR_EMIT__", {
    value: (name, payload) => {
      for (const f of listeners.get(name) || []) {
        try { f(payload); } catch (e) { console.error(e); }
      }
    },
  });
})();)JS";
}

// One pending answer to the page, carried to the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string text;  // {"ok":…} or {"err":…}
};

gboolean deliver_reply(gpointer data) {
  std::unique_ptr<PendingReply> p(static_cast<PendingReply*>(data));
  JSCValue* v = jsc_value_new_string(p->context, p->text.c_str());
  webkit_script_message_reply_return_value(p->reply, v);
  g_object_unref(v);
  webkit_script_message_reply_unref(p->reply);
  g_object_unref(p->context);
  return G_SOURCE_REMOVE;
}

Reply make_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
  // Shared so that whichever of the two is called answers exactly once.
  auto holder = std::make_shared<PendingReply*>(new PendingReply{
      webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context)), {}});
  auto send = [holder](std::string text) {
    PendingReply* p = *holder;
    if (!p) return;
    *holder = nullptr;
    p->text = std::move(text);
    g_idle_add(deliver_reply, p);
  };
  return Reply{
      [send](Json value) {
        Json r = Json::object();
        r["ok"] = std::move(value);
        send(json_text(r));
      },
      [send](std::string error) {
        Json r = Json::object();
        r["err"] = std::move(error);
        send(json_text(r));
      },
  };
}

std::string string_property(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::string out;
  if (v && jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    out = s;
    g_free(s);
  }
  if (v) g_object_unref(v);
  return out;
}

// The shell's own built-in queries that the page may ask.
std::optional<Json> builtin(std::string_view key) {
  if (key == "plugin:app|name") return Json(std::string(kProductName));
  if (key == "plugin:app|version") return Json(std::string(kVersion));
  if (key == "plugin:app|identifier") return Json(std::string(kIdentifier));
  if (key == "plugin:app|toolkit_version") {
    return Json(std::to_string(webkit_get_major_version()) + "." +
                std::to_string(webkit_get_minor_version()));
  }
  if (key == "plugin:app|supports_multiple_windows") return Json(false);
  if (key == "plugin:window|title") return Json(std::string(kMainWindow.title));
  return std::nullopt;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer) {
  App& app = *the_app;
  JSCContext* context = jsc_value_get_context(message);
  std::string key = string_property(message, "key");
  if (key != app.call_key) {
    std::fprintf(stderr, "dropped a call with the wrong call key (expected %s, received %s)\n",
                 app.call_key.c_str(), key.c_str());
    return TRUE;  // never answered
  }
  std::string name = string_property(message, "name");
  Json args = try_parse_json(string_property(message, "args")).value_or(Json::object());
  const char* uri = webkit_web_view_get_uri(app.view);
  CallOrigin origin{kMainWindow.label,
                    uri != nullptr && std::string_view(uri).starts_with("dunmir:")};
  Reply answer = make_reply(reply, context);
  if (!command_allowed(name, origin)) {
    answer.reject(refusal_text(name));
    return TRUE;
  }
  if (auto v = builtin(name)) {
    answer.resolve(std::move(*v));
    return TRUE;
  }
  Reply keep = answer;
  if (route_updater_command(app.env, name, args, answer)) return TRUE;
  if (!route_desktop_command(app.env, name, args, std::move(answer))) {
    keep.reject(unknown_command_text(name));
  }
  return TRUE;
}

// ---- Events to the page ----

struct PendingEvent {
  std::string script;
};

gboolean deliver_event(gpointer data) {
  std::unique_ptr<PendingEvent> e(static_cast<PendingEvent*>(data));
  if (the_app && the_app->view) {
    webkit_web_view_evaluate_javascript(the_app->view, e->script.c_str(),
                                        static_cast<gssize>(e->script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
  return G_SOURCE_REMOVE;
}

void emit_to_page(const std::string& payload) {
  auto* e = new PendingEvent{"window.__DUNMIR_EMIT__ && window.__DUNMIR_EMIT__(\"vorlen\", " +
                             payload + ");"};
  g_idle_add(deliver_event, e);
}

// ---- Commands that leave the process or start programs ----

void restart_program() {
  std::fflush(nullptr);
  // Nothing of this run may stay open in the next one (the bridge's
  // listening socket above all).
  syscall(SYS_close_range, 3u, ~0u, 0u);
  char* argv[] = {const_cast<char*>("dunmir"), nullptr};
  execve("/proc/self/exe", argv, environ);
  std::_Exit(1);
}

Status reveal_in_file_manager(const std::string& settings_path) {
  std::string folder = std::filesystem::path(settings_path).parent_path().string();
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(folder.c_str()), nullptr};
  int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
  if (rc != 0) return Error(std::strerror(rc));
  let_child_outlive(pid);
  return ok_status();
}

// ---- The window ----

void build_window(App& app) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
               kMainWindow.dark_theme, nullptr);
  app.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(app.window), std::string(kMainWindow.title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(app.window), static_cast<int>(kMainWindow.width),
                              static_cast<int>(kMainWindow.height));
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(kMainWindow.min_width);
  hints.min_height = static_cast<int>(kMainWindow.min_height);
  gtk_window_set_geometry_hints(GTK_WINDOW(app.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_widget_set_name(app.window, std::string(kMainWindow.label).c_str());

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kScheme, serve_scheme, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::dunmir", G_CALLBACK(on_message),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "dunmir",
                                                                         nullptr);
  WebKitUserScript* script = webkit_user_script_new(
      user_script(app.call_key).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  app.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  GdkRGBA bg{kMainWindow.background.r / 255.0, kMainWindow.background.g / 255.0,
             kMainWindow.background.b / 255.0, kMainWindow.background.a / 255.0};
  webkit_web_view_set_background_color(app.view, &bg);
  gtk_container_add(GTK_CONTAINER(app.window), GTK_WIDGET(app.view));
  g_signal_connect(app.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(app.view, kStartUri);
  gtk_widget_show_all(app.window);
}

// A start that can't go on says why on stderr and, since a person who
// started the program from their desktop never sees stderr, in the window
// too (a full disk or a village to rebuild is theirs to mend). The program
// ends once they close it, or at a stop signal as ever.
void fail_setup(App& app, const std::string& text) {
  std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
               text.c_str());
  std::fflush(nullptr);
  app.failed = true;
  GtkWidget* dialog =
      gtk_message_dialog_new(GTK_WINDOW(app.window), GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                             GTK_BUTTONS_CLOSE, "%s", "Dunmir could not start");
  gtk_window_set_title(GTK_WINDOW(dialog), "Dunmir could not start");
  // As plain text: the reason may name paths or a file's words.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  g_signal_connect(dialog, "response",
                   G_CALLBACK(+[](GtkDialog*, gint, gpointer) { gtk_main_quit(); }), nullptr);
  gtk_widget_show_all(dialog);
}

// The setup hook: the window exists; open the settlement while it waits.
void setup_app(App& app) {
  auto paths = data_dir();
  if (!paths) return fail_setup(app, paths.error().render());
  auto core = open_settlement(*paths);
  if (!core) {
    const AlreadyRunning* other = core.error().find<AlreadyRunning>();
    if (!other) return fail_setup(app, core.error().render());
    webkit_web_view_load_uri(app.view, already_running_address(*other).c_str());
    return;  // no back end in this process
  }
  app.started = start_back_end(core.take());
  std::thread(forward_events_to_webview, emit_to_page, app.started.core->subscribe_events(),
              CancelToken())
      .detach();
  app.env.core = app.started.core;
  if (app.started.bridge) {
    std::printf("%s\n", app.started.bridge->address().c_str());
    std::fflush(stdout);
  }
}

// A stop asked by a signal ends the loop, and the program then stops as it
// does when its window closes: children ended, database folded. SIGHUP only
// when the program was not started with it ignored (nohup).
void stop_on_signals() {
  auto quit = [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_CONTINUE;
  };
  struct sigaction hup {};
  bool hangup = !(::sigaction(SIGHUP, nullptr, &hup) == 0 && hup.sa_handler == SIG_IGN);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (sig == SIGHUP && !hangup) continue;
    g_unix_signal_add(sig, quit, nullptr);
  }
}

}  // namespace

int run_window_app() {
  gtk_init(nullptr, nullptr);
  stop_on_signals();
  become_child_reaper();
  auto* app = new App();  // lives until the process ends
  the_app = app;
  app->call_key = hex_lower(random_bytes(16).value_or(std::string(16, '\0')));
  app->env.spawn = [app](std::function<void()> f) { boost::asio::post(app->pool, std::move(f)); };
  app->env.restart = [app] { end_with_database_folded(app->started.core, restart_program); };
  app->env.reveal = reveal_in_file_manager;

  build_window(*app);
  setup_app(*app);
  gtk_main();
  if (app->failed) {
    std::fflush(nullptr);
    std::_Exit(1);
  }

  kill_tunnel_tree();
  end_with_database_folded(app->started.core, [] {
    std::fflush(nullptr);
    std::_Exit(0);
  });
}

}  // namespace vorlen::desktop
