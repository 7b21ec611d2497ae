/*
 * Hosts the application's page in a WebKit view inside one GTK window and carries calls between
 * the page and the command gate. The constructor prepares the web context, the page's scheme and
 * the injected bridge script; build_window then creates the view and loads the page. A call from
 * the page arrives as a script message, is checked against the invocation key, goes through the
 * gate and is answered on the main loop. Events and badge counts travel the other way through
 * run_on_main_loop. All of these share one State, whose window and view pointers become null once
 * the window is destroyed.
 */
#include "shell/webview_host.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/secret_residue.hpp"
#include "corvanthel/foundation/unicode_text.hpp"
#include "corvanthel/platform/open_url.hpp"
#include "shell/app_context_config.hpp"
#include "shell/command_gate.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/waiting_work.hpp"

namespace corvanthel::app {

namespace {

// Both handler names are repeated as literal signal details in the constructor, so a change here
// must be made there too, or the page's messages reach no handler.
constexpr const char* bridge_handler = "corvanthel";
constexpr const char* policy_report_handler = "corvanthelPolicyReport";
constexpr std::string_view listen_command = "plugin:event|listen";
constexpr std::string_view unlisten_command = "plugin:event|unlisten";

std::unexpected<std::string> webview_fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

// "scheme://host[:port]" of a URI, or "" when it has no authority.
std::string origin_of(std::string_view uri) {
    const std::size_t scheme_end = uri.find("://");
    if (scheme_end == std::string_view::npos) {
        return {};
    }
    const std::size_t path = uri.find_first_of("/?#", scheme_end + 3);
    // When nothing follows the authority, `path` is npos and substr keeps the whole URI.
    return std::string(uri.substr(0, path));
}

// Every answer travels as text on the reply's error channel, its first
// character saying which outcome it carries. A value handed back to the page is
// serialized by WebKit in the one script context it shares for messages,
// whatever context the value was made in, and it replaces that context after a
// few idle seconds: a value made for a slow command's answer belongs to another
// context by then, and mixing the two corrupts both when the old one goes.
constexpr char reply_value_tag = '=';
constexpr char reply_error_tag = '!';

// Returns literals, so callers need not free or copy the text. A reason outside the three cases
// falls through to the last line.
const char* termination_reason(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
        return "it crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
        return "it exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
        return "it was ended on request";
    }
    return "unknown reason";
}

// Shown once the page has ended too often to reload it again: no script, only
// a link back to the page.
std::string page_ended_html() {
    // The number shown is the limit plus one: the ends that were answered by a reload, and the one
    // that found the limit used up. With a limit of 3 the text says 4 times.
    return R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Corvanthel</title>
<style>body{font:16px/1.5 system-ui,sans-serif;max-width:36em;margin:4em auto;padding:0 1em}</style>
</head><body>
<h1>This window's page stopped</h1>
<p>The page of this window ended unexpectedly )" +
           std::to_string(page_reloads_per_minute + 1) +
           R"( times within a minute, so Corvanthel stopped reloading it. Your account and keys are
kept outside the page and are not affected; anything typed into the page is gone.</p>
<p><a href=")" +
           std::string(page_url) +
           R"(">Reload the page</a>, or close this window and start Corvanthel again.</p>
</body></html>
)";
}

// The page's alert, confirm, prompt and leave-page questions, asked in a
// dialog of the window titled as the application: WebKit's own names the page's
// address ("JavaScript - corvanthel-app://..."), which means nothing to a person.
// Answered asynchronously, so the window keeps running while it is open.
gboolean ask_script_dialog(GtkWidget* window, const std::string& title,
                           WebKitScriptDialog* dialog) {
    // Alert only informs and gets a single button; confirm, prompt and leave-page ask something
    // and get two.
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    const bool asks = type != WEBKIT_SCRIPT_DIALOG_ALERT;
    // The message comes from the page, so it is passed as an argument to "%s"; used as the format
    // itself, a percent sign in it would be read as a conversion.
    GtkWidget* shown = gtk_message_dialog_new(
        window != nullptr ? GTK_WINDOW(window) : nullptr,
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        asks ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
        webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(shown), title.c_str());
    if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
        gtk_dialog_add_buttons(GTK_DIALOG(shown), "_Stay on Page", GTK_RESPONSE_CANCEL,
                               "_Leave Page", GTK_RESPONSE_OK, nullptr);
    } else if (asks) {
        gtk_dialog_add_buttons(GTK_DIALOG(shown), "_Cancel", GTK_RESPONSE_CANCEL, "_OK",
                               GTK_RESPONSE_OK, nullptr);
    } else {
        gtk_dialog_add_button(GTK_DIALOG(shown), "_OK", GTK_RESPONSE_OK);
    }
    // Enter answers OK, also from the prompt's entry, which activates the default button.
    gtk_dialog_set_default_response(GTK_DIALOG(shown), GTK_RESPONSE_OK);
    GtkWidget* entry = nullptr;
    if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
        entry = gtk_entry_new();
        gtk_entry_set_text(GTK_ENTRY(entry), webkit_script_dialog_prompt_get_default_text(dialog));
        gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
        gtk_container_add(
            GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(shown))), entry);
    }
    // What the response handler needs after this function has returned. The dialog is held by a
    // reference of its own; the entry belongs to the shown GTK dialog and is valid until that is
    // destroyed.
    struct Asked {
        WebKitScriptDialog* dialog;
        GtkWidget* entry;
    };
    // GTK frees Asked through the closure's destroy function when the handler goes away with the
    // dialog. That also covers a dialog destroyed along with its parent window, where no response
    // is given.
    g_signal_connect_data(
        shown, "response", G_CALLBACK(+[](GtkDialog* shown, gint response, gpointer data) {
            auto* asked = static_cast<Asked*>(data);
            // Closing the dialog by its frame or with Escape gives another response code, so it
            // counts as a cancel.
            const bool ok = response == GTK_RESPONSE_OK;
            switch (webkit_script_dialog_get_dialog_type(asked->dialog)) {
            case WEBKIT_SCRIPT_DIALOG_CONFIRM:
            case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
                webkit_script_dialog_confirm_set_confirmed(asked->dialog, ok);
                break;
            case WEBKIT_SCRIPT_DIALOG_PROMPT:
                // Left without text, the page's prompt answers null, as when cancelled.
                if (ok) {
                    webkit_script_dialog_prompt_set_text(
                        asked->dialog, gtk_entry_get_text(GTK_ENTRY(asked->entry)));
                }
                break;
            case WEBKIT_SCRIPT_DIALOG_ALERT:
                break;
            }
            // Closing the WebKit dialog is what lets the page's script go on, so the answer must
            // have been set before. The entry's text is read before the widget is destroyed for
            // the same kind of reason.
            webkit_script_dialog_close(asked->dialog);
            gtk_widget_destroy(GTK_WIDGET(shown));
        }),
        new Asked{webkit_script_dialog_ref(dialog), entry},
        +[](gpointer data, GClosure*) {
            auto* asked = static_cast<Asked*>(data);
            webkit_script_dialog_unref(asked->dialog);
            delete asked;
        },
        static_cast<GConnectFlags>(0));
    gtk_widget_show_all(shown);
    // TRUE tells WebKit that the question is taken care of, so it shows no dialog of its own. The
    // answer follows from the response handler.
    return TRUE;
}

} // namespace

// A sliding window of one minute over the reloads allowed so far, oldest first. If the limit is
// used up and the oldest was at 0 s, a call at 59 s is refused, and one at 60 s drops that entry
// and is allowed. The times passed in must not go backwards, since only the front is checked.
bool PageReloads::reload_at(std::chrono::steady_clock::time_point now) {
    while (!recent_.empty() && now - recent_.front() >= std::chrono::minutes(1)) {
        recent_.pop_front();
    }
    // A refused moment is not recorded, so repeated refusals do not push the next allowed reload
    // further away.
    if (recent_.size() >= page_reloads_per_minute) {
        return false;
    }
    recent_.push_back(now);
    return true;
}

// Everything the GTK and WebKit callbacks need; they get a plain pointer to it as their data. The
// context, the assets and the gate are borrowed and must outlive the host. The web context and
// content manager are references the destructor gives back, while the view belongs to the window
// that contains it. The window, view and badge are touched on the main loop's thread.
struct WebviewHost::State {
    const ApplicationContext& context;
    const AssetProvider& assets;
    CommandGate* gate;
    // Made once per host. The same value goes into the injected script and is compared with the
    // key in each call, so a reloaded page goes on working with it.
    std::string key = make_invocation_key();
    // The title without a badge, kept so that each new count is added to the plain text and not to
    // an earlier badged one.
    std::string title;
    std::uint32_t badge = 0;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* web_context = nullptr;
    WebKitUserContentManager* content = nullptr;
    // Read when the view is constructed, so it has no effect on a view that already exists.
    bool automation = false;
    PageReloads reloads;
    // Destroyed while replies are outstanding: late replies are dropped.
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);

    State(const ApplicationContext& c, const AssetProvider& a, CommandGate* g)
        : context(c), assets(a), gate(g) {}

    // False without a view. A view that has no address yet is read as an empty one, whose origin
    // is empty as well.
    [[nodiscard]] bool showing_our_page() const {
        return view != nullptr &&
               origin_of(webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : "") ==
                   page_origin;
    }

    // The page reads all it shows from here on its first refresh, so a fresh
    // load of it is safe after its process ended.
    void page_process_ended(WebKitWebProcessTerminationReason reason) {
        // The window may already be gone, and with it the view that would be reloaded.
        if (view == nullptr) {
            return;
        }
        const char* why = termination_reason(reason);
        if (reloads.reload_at(std::chrono::steady_clock::now())) {
            std::fprintf(stderr,
                         "Corvanthel page process ended (%s); reloading the page (%zu of %zu "
                         "reloads a minute)\n",
                         why, reloads.recent(), page_reloads_per_minute);
            webkit_web_view_load_uri(view, std::string(page_url).c_str());
            return;
        }
        std::fprintf(stderr,
                     "Corvanthel page process ended (%s) once more within a minute of %zu "
                     "reloads; the window says so instead of reloading\n",
                     why, page_reloads_per_minute);
        // An address under the page's own origin makes showing_our_page and navigation_choice
        // treat the notice as the application's page.
        const std::string ended = std::string(page_origin) + "/page-ended";
        webkit_web_view_load_alternate_html(view, page_ended_html().c_str(), ended.c_str(),
                                            nullptr);
    }

    // For checks of a running window: the page as shown, once it has had time to render.
    std::string snapshot_path;
    // Waits 1.5 seconds once, then asks WebKit for the visible region and writes it as a PNG from
    // the completion callback. It is started for each finished load, so a later load writes to the
    // same path again.
    void take_snapshot() {
        g_timeout_add(
            1500,
            [](gpointer data) -> gboolean {
                auto* state = static_cast<State*>(data);
                // The window can close during the delay, which leaves no view to picture.
                if (state->view == nullptr) {
                    return G_SOURCE_REMOVE;
                }
                webkit_web_view_get_snapshot(
                    state->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                    nullptr,
                    [](GObject* view, GAsyncResult* result, gpointer data) {
                        auto* state = static_cast<State*>(data);
                        GError* error = nullptr;
                        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(
                            WEBKIT_WEB_VIEW(view), result, &error);
                        if (surface == nullptr) {
                            std::fprintf(stderr, "Corvanthel page snapshot failed: %s\n",
                                         error ? error->message : "");
                            g_clear_error(&error);
                            return;
                        }
                        cairo_surface_write_to_png(surface, state->snapshot_path.c_str());
                        cairo_surface_destroy(surface);
                        std::fprintf(stderr, "Corvanthel page shown in window %s: %s\n",
                                     std::string(main_window_settings.label).c_str(),
                                     webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view)));
                    },
                    state);
                // Removes the timer after its first run; otherwise it would fire again every 1.5
                // seconds.
                return G_SOURCE_REMOVE;
            },
            this);
    }

    // Answers a request for the application's scheme from the asset provider. The origin is
    // compared as well as the scheme, so another host name under the same scheme gets the
    // not-found error without a lookup. Each path finishes the request exactly once.
    void serve(WebKitURISchemeRequest* request) {
        const std::string uri = webkit_uri_scheme_request_get_uri(request);
        auto answer = origin_of(uri) == page_origin
                          ? assets.serve(webkit_uri_scheme_request_get_path(request))
                          : std::unexpected(AssetError(uri));
        if (!answer) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
                                                answer.error().to_string().c_str());
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        // g_bytes_new copies the body. WebKit reads the stream after this function has returned,
        // when `answer` no longer exists.
        GBytes* bytes = g_bytes_new(answer->body.data(), answer->body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer->body.size()));
        webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        // The policy is sent only for assets that carry one.
        if (answer->content_security_policy) {
            soup_message_headers_append(headers, "Content-Security-Policy",
                                        answer->content_security_policy->c_str());
        }
        // The response takes over the headers, which is why they are not released below with the
        // other objects.
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // One call from the page. Always answered; the reply object is kept until then.
    void call(JSCValue* value, WebKitScriptMessageReply* reply) {
        // The JSON text is null when the value has no JSON form. It is then read as an empty call,
        // which answer_bridge_message refuses like any other unreadable one.
        char* text = jsc_value_to_json(value, 0);
        const std::string_view call_text = text ? std::string_view(text) : std::string_view();
        // Held beyond this signal handler, since the gate may answer much later. The job that
        // sends the answer gives the reference back, so `answer` must run once and no more.
        webkit_script_message_reply_ref(reply);
        auto answer = [reply](BridgeAnswer result) {
            // The job is stored in a std::function, which must be copyable. Sharing the result
            // lets the job be copied without copying an answer that may hold a secret.
            auto held = std::make_shared<BridgeAnswer>(std::move(result));
            // The gate may answer on any thread, but the reply object belongs to the main loop's
            // thread.
            run_on_main_loop([reply, held] {
                const std::string_view body = *held ? (*held)->view() : held->error();
                crypto::SecureBuffer tagged;
                // Room for the body, the tag in front and the zero at the end, so a body of 5
                // bytes reserves 7 and the appends below need no larger buffer.
                tagged.reserve(body.size() + 2);
                const char tag = *held ? reply_value_tag : reply_error_tag;
                tagged.append(std::string_view(&tag, 1));
                tagged.append(body);
                // A view of one byte over an empty literal is its terminating zero. WebKit's
                // function takes C text and finds the end by it.
                tagged.append(std::string_view("", 1));
                webkit_script_message_reply_return_error_message(
                    reply, reinterpret_cast<const char*>(tagged.data()));
                webkit_script_message_reply_unref(reply);
                clear_secret_residue();
            });
        };
        // The key lives only in the top frame of our page, so a keyed call comes from there.
        const CallSource source{
            std::string(main_window_settings.label), true,
            origin_of(view && webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : "")};
        // The text is read completely before this returns, even when the answer comes later, so it
        // can be wiped and freed right after.
        answer_bridge_message(gate, call_text, key, source, std::move(answer));
        if (text != nullptr) {
            // The JSON may hold a secret from the call's arguments, and g_free alone would leave
            // the bytes in the heap.
            crypto::wipe(text, call_text.size());
            g_free(text);
        }
    }
};

// Checks the size, then the form and key, then the gate, and passes on only a call that meets all
// three. The first check that fails answers at once and ends the function; otherwise the answer is
// handed to the gate's callback. `text` and `key` need to live only until this returns.
void answer_bridge_message(CommandGate* gate, std::string_view text, std::string_view key,
                           const CallSource& source, std::function<void(BridgeAnswer)> answer) {
    // The call's text may hold a secret, which reading it copies through this
    // thread's stack and registers.
    const SecretResidueGuard residue;
    // A call larger than any command needs is not parsed at all.
    if (text.size() > call_size_limit) {
        answer(webview_fail(call_too_large));
        return;
    }
    auto call = read_bridge_call(text);
    // Unreadable text, a missing key and a wrong key share one branch, so the page gets the same
    // answer for each and cannot tell which it was.
    if (!call || !call->key || !same_invocation_key(*call->key, key)) {
        // Only a call that was read has arguments to wipe; they may hold a secret although the
        // call is refused.
        if (call) {
            json::wipe(call->args);
        }
        std::fputs("Corvanthel dropped a command call without the invocation key\n", stderr);
        answer(webview_fail("command call refused"));
        return;
    }
    if (gate == nullptr) {
        json::wipe(call->args);
        answer(webview_fail("command dispatcher is unavailable"));
        return;
    }
    // Copied before the call's own name is moved into the gate, because the callback needs the
    // name to shape the answer.
    std::string command = call->command;
    gate->call(std::move(call->command), std::move(call->args), source,
               [answer = std::move(answer), command](const CommandOutcome& outcome) {
                   answer(bridge_answer_text(command, outcome));
               });
}

// Connects a handler that asks each newly loaded page for its first paint and prints the time to
// stderr. It must be called before the load starts, as build_window does, so that the first commit
// is not missed.
void report_first_paint(WebKitWebView* view) {
    // The paint timeline's first contentful paint, as wall-clock milliseconds, so
    // a benchmark can set it against the moment it started the process.
    static constexpr const char* first_paint = R"js(
return await new Promise((resolve) => {
  const done = (entry) => resolve(performance.timeOrigin + entry.startTime);
  const seen = performance.getEntriesByName("first-contentful-paint")[0];
  if (seen) return done(seen);
  new PerformanceObserver((list) => {
    const entry = list.getEntriesByName("first-contentful-paint")[0];
    if (entry) done(entry);
  }).observe({ type: "paint", buffered: true });
});)js";
    g_signal_connect(
        view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer) {
            // At the commit the new document is in place. A script started earlier would run in
            // the one being replaced and read its timeline.
            if (event != WEBKIT_LOAD_COMMITTED) {
                return;
            }
            // WebKit runs the text as the body of an async function and completes once the promise
            // settles, so this callback comes after the paint and not right after the commit.
            webkit_web_view_call_async_javascript_function(
                view, first_paint, -1, nullptr, nullptr, nullptr, nullptr,
                [](GObject* source, GAsyncResult* result, gpointer) {
                    GError* error = nullptr;
                    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                        WEBKIT_WEB_VIEW(source), result, &error);
                    if (value == nullptr) {
                        std::fprintf(stderr, "Corvanthel first paint unknown: %s\n",
                                     error ? error->message : "");
                        g_clear_error(&error);
                        return;
                    }
                    std::fprintf(stderr, "Corvanthel first paint at %.3f\n",
                                 jsc_value_to_double(value));
                    g_object_unref(value);
                },
                nullptr);
        }),
        nullptr);
}

// Runs the job at once when the calling thread owns the main context, and otherwise queues it
// there and returns without waiting. Before the loop runs no thread owns the context, so a job
// given then is queued even from the main thread. A queued job must therefore hold, or check,
// whatever it uses.
void run_on_main_loop(std::function<void()> job) {
    GMainContext* loop = g_main_context_default();
    if (g_main_context_is_owner(loop)) {
        job();
        return;
    }
    // Queued, never invoked in place: from another thread, invoking the default
    // context runs the job right there whenever the loop is between two
    // iterations, and the page's objects must only be touched on the loop's thread.
    GSource* source = g_idle_source_new();
    // An idle source starts with a lower priority, which would keep answers and events waiting
    // behind redraws and other pending work.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(job)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, loop);
    // The context keeps its own reference after the attach. The copied job is freed by the destroy
    // function above, whether the source has run or is dropped before.
    g_source_unref(source);
}

// 32 random bytes written as 64 lowercase hex digits. The key separates the page's own calls from
// others, so it must not be predictable.
std::string make_invocation_key() {
    std::array<std::uint8_t, 32> bytes{};
    if (!crypto::fill_random(bytes)) {
        std::abort(); // no randomness: nothing safe can follow
    }
    return encoding::hex_encode_lower(bytes);
}

// Builds the script that gives the page its bridge. Native answers arrive as rejections, so the
// success branch throws and the error branch reads the first character: '={"a":1}' resolves to an
// object, '!no' throws an Error with the text "no". Text without a tag, such as WebKit's own
// error, is thrown unchanged.
std::string bridge_script(std::string_view invocation_key) {
    // Written as a JSON string, so quotes and escapes are right when it is set into the script as
    // a literal.
    const std::string key = json::Value(std::string(invocation_key)).dump();
    // The key stays inside the closure and is not a property of the window. Listeners are kept by
    // the id that the listen command returns, and delivery walks a copy of them, so a handler may
    // remove itself meanwhile. defineProperty makes both window properties read-only, so page code
    // cannot replace them.
    return "(() => {\n"
           "  const key = " +
           key +
           ";\n"
           "  const handler = window.webkit.messageHandlers." +
           bridge_handler +
           ";\n"
           "  const listeners = new Map();\n"
           "  const call = (command, args) => handler.postMessage({ key, command, args: args ?? {} "
           "})\n"
           "    .then(() => { throw new Error('the application gave no answer'); }, (error) => {\n"
           "      const text = typeof error === 'string' ? error : (error && error.message) || "
           "String(error);\n"
           "      if (text.startsWith('" +
           std::string(1, reply_value_tag) +
           "')) return JSON.parse(text.slice(1));\n"
           "      throw new Error(text.startsWith('" +
           std::string(1, reply_error_tag) +
           "') ? text.slice(1) : text);\n"
           "    });\n"
           "  const bridge = Object.freeze({\n"
           "    invoke: (command, args) => call(command, args),\n"
           "    listen: (event, handler) => call('" +
           std::string(listen_command) +
           "', { event }).then((id) => {\n"
           "      listeners.set(id, { event, handler });\n"
           "      return () => { listeners.delete(id); call('" +
           std::string(unlisten_command) +
           "', { event, id }).catch(() => {}); };\n"
           "    }),\n"
           "  });\n"
           "  const deliver = (event, payload) => {\n"
           "    for (const entry of [...listeners.values()]) if (entry.event === event) "
           "entry.handler({ event, payload });\n"
           "  };\n"
           "  Object.defineProperty(window, '__CORVANTHEL_NATIVE__', { value: bridge });\n"
           "  Object.defineProperty(window, '__CORVANTHEL_NATIVE_DELIVER__', { value: deliver });\n"
           "  document.addEventListener('securitypolicyviolation', (e) => {\n"
           "    window.webkit.messageHandlers." +
           policy_report_handler +
           ".postMessage(\n"
           "      e.violatedDirective + ' ' + e.blockedURI);\n"
           "  });\n"
           "})();\n";
}

// The report contains an address chosen by page content, so it goes through printable_line before
// it reaches the terminal.
std::string policy_report_line(std::string_view report) {
    return "Corvanthel content policy violation: " + printable_line(report) + "\n";
}

std::string badged_title(std::string_view title, std::uint32_t count) {
    // ("Mail", 3) gives "Mail (3)", and a count of 0 gives "Mail" alone.
    return count == 0 ? std::string(title)
                      : std::string(title) + " (" + std::to_string(count) + ")";
}

// Decides from the address alone; whether a person asked for the move is checked by the caller.
// The origin must match completely, so a longer host name that merely begins like the page's is
// not loaded. An address such as "mailto:x" has no "://", gets an empty origin and is refused.
NavigationChoice navigation_choice(std::string_view uri) {
    const std::string origin = origin_of(uri);
    if (origin == page_origin) {
        return NavigationChoice::Load;
    }
    if (uri.starts_with("https://") || uri.starts_with("http://")) {
        return NavigationChoice::OpenInBrowser;
    }
    return NavigationChoice::Refuse;
}

// Prepares what must be in place before a view exists: the scheme that serves the page, the two
// message handlers and the injected script. No window is made here.
WebviewHost::WebviewHost(const ApplicationContext& context, const AssetProvider& assets,
                         CommandGate* gate)
    : state_(std::make_unique<State>(context, assets, gate)) {
    // State lives on the heap at an address that stays the same for the life of the host, so the C
    // callbacks can keep the pointer.
    State* s = state_.get();
    // An ephemeral context keeps cookies and page storage in memory only, so nothing of them is
    // left on disk after the run.
    s->web_context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(
        s->web_context, std::string(page_scheme).c_str(),
        [](WebKitURISchemeRequest* request, gpointer data) {
            static_cast<State*>(data)->serve(request);
        },
        s, nullptr);
    // WebKit does not know the application's own scheme, so it has to be told to count it as
    // secure and to let cross-origin requests use it.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(s->web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security,
                                                          std::string(page_scheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                                std::string(page_scheme).c_str());

    s->content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(s->content,
                                                                           bridge_handler, nullptr);
    g_signal_connect(s->content, "script-message-with-reply-received::corvanthel",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
                         static_cast<State*>(data)->call(value, reply);
                         // TRUE says the message is handled. The reply object, referenced in call,
                         // carries the answer later.
                         return TRUE;
                     }),
                     s);
    // Reports need no answer, so this is the plain kind of handler, with its own name and signal.
    webkit_user_content_manager_register_script_message_handler(s->content, policy_report_handler);
    g_signal_connect(s->content, "script-message-received::corvanthelPolicyReport",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, gpointer) {
                         char* text = jsc_value_to_string(value);
                         std::fputs(policy_report_line(text ? text : "").c_str(), stderr);
                         g_free(text);
                     }),
                     nullptr);
    // The script carries the invocation key, so it is limited to addresses under the page's origin
    // and to the top frame. A page from elsewhere or an embedded frame gets neither the bridge nor
    // the key.
    const std::string allowed = std::string(page_origin) + "/*";
    const gchar* const allow_list[] = {allowed.c_str(), nullptr};
    const std::string script = bridge_script(s->key);
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(s->content, user_script);
    // The content manager holds its own reference after the add.
    webkit_user_script_unref(user_script);
}

WebviewHost::~WebviewHost() {
    // Cleared first, so that jobs still queued on the main loop see it and leave State alone. They
    // hold the flag by shared ownership and can read it after State is gone.
    state_->alive->store(false);
    // The stored callback captures the State pointer, so it is removed before State goes.
    when_waiting_work_ends({});
    if (state_->window != nullptr) {
        // This runs the "destroy" handler, which still writes to State; State itself is freed only
        // after the destructor's body.
        gtk_widget_destroy(state_->window);
    }
    g_object_unref(state_->content);
    g_object_unref(state_->web_context);
}

// Must come before build_window, because a view takes its automation setting only while it is
// being constructed. run_window_application calls on_ready early enough for that.
void WebviewHost::allow_automation() {
    State* s = state_.get();
    s->automation = true;
    webkit_web_context_set_automation_allowed(s->web_context, TRUE);
    g_signal_connect(
        s->web_context, "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
            auto* app_info = webkit_application_info_new();
            webkit_application_info_set_name(app_info, std::string(product_name).c_str());
            webkit_automation_session_set_application_info(session, app_info);
            webkit_application_info_unref(app_info);
            // The session drives the one window there is; it never opens another.
            g_signal_connect(session, "create-web-view",
                             G_CALLBACK(+[](WebKitAutomationSession*, gpointer state) {
                                 return static_cast<State*>(state)->view;
                             }),
                             data);
        }),
        s);
}

std::expected<void, std::string> WebviewHost::make_regular_application() {
    return {}; // every GTK application is an ordinary one
}

// Nothing has to be done here: it is the window that gets hidden, and show brings it back.
std::expected<void, std::string> WebviewHost::unhide_application() {
    return {};
}

// Creates the view and the window, connects their handlers and starts the load last. The window is
// not shown yet; show does that. While a window exists a second call fails, but after it has been
// destroyed the pointers are null again.
std::expected<void, std::string> WebviewHost::build_window(const WindowSettings& settings) {
    State* s = state_.get();
    if (s->window != nullptr) {
        return webview_fail("a window labelled main already exists");
    }
    s->title = settings.title;
    // Context, content manager and automation can be given only at construction, which is why the
    // general g_object_new is used.
    s->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s->web_context,
                                           "user-content-manager", s->content,
                                           "is-controlled-by-automation", s->automation, nullptr));
    WebKitSettings* view_settings = webkit_web_view_get_settings(s->view);
    webkit_settings_set_enable_developer_extras(view_settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(view_settings, FALSE);
    g_signal_connect(s->view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer) -> gboolean {
                         if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                             type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                             // FALSE leaves other decisions, such as how to treat a response, to
                             // WebKit's default.
                             return FALSE;
                         }
                         WebKitNavigationAction* action =
                             webkit_navigation_policy_decision_get_navigation_action(
                                 WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                         const gchar* uri = webkit_uri_request_get_uri(
                             webkit_navigation_action_get_request(action));
                         const NavigationChoice choice = navigation_choice(uri ? uri : "");
                         // Only a navigation inside the view may load the page. A request to open
                         // it in a new window passes this test by and is ignored below, so the
                         // application keeps its single window.
                         if (choice == NavigationChoice::Load &&
                             type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
                             webkit_policy_decision_use(decision);
                             return TRUE;
                         }
                         // Without a click or key press behind it a web link is dropped, so a
                         // script in the page cannot open the browser by itself. The address is
                         // not null here, since an empty one is never rated OpenInBrowser.
                         if (choice == NavigationChoice::OpenInBrowser &&
                             webkit_navigation_action_is_user_gesture(action)) {
                             (void)platform::open_url(uri);
                         }
                         // Also reached after the browser was opened, so that the view itself
                         // stays on the page.
                         webkit_policy_decision_ignore(decision);
                         return TRUE;
                     }),
                     nullptr);

    s->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // A badge may have been set before there was a window; State has kept the count for this
    // moment.
    gtk_window_set_title(GTK_WINDOW(s->window), badged_title(s->title, s->badge).c_str());
    gtk_window_set_default_size(GTK_WINDOW(s->window), static_cast<gint>(settings.width),
                                static_cast<gint>(settings.height));
    GdkGeometry hints{};
    hints.min_width = static_cast<gint>(settings.min_width);
    hints.min_height = static_cast<gint>(settings.min_height);
    gtk_window_set_geometry_hints(GTK_WINDOW(s->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (settings.centred) {
        gtk_window_set_position(GTK_WINDOW(s->window), GTK_WIN_POS_CENTER);
    }
    // The window takes over the new view's reference, so destroying the window destroys the view
    // with it.
    gtk_container_add(GTK_CONTAINER(s->window), GTK_WIDGET(s->view));
    // Both pointers are cleared together, and the other methods take null to mean that there is no
    // window. Quitting the loop lets run_window_application return.
    g_signal_connect(s->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* state = static_cast<State*>(data);
                         state->window = nullptr;
                         state->view = nullptr;
                         gtk_main_quit();
                     }),
                     s);
    // Closing while something still waits (a browser sign-in) only hides the
    // window; a later launch or link shows it again, and it closes for good
    // once nothing waits.
    g_signal_connect(s->window, "delete-event",
                     G_CALLBACK(+[](GtkWidget* window, GdkEvent*, gpointer) -> gboolean {
                         if (close_window_choice(waiting_work(), stderr) == WindowClose::Close) {
                             // FALSE lets GTK go on with its default, which destroys the window
                             // and so ends the main loop.
                             return FALSE;
                         }
                         // Hiding keeps the view and the page's state, so the window comes back as
                         // it was left.
                         gtk_widget_hide(window);
                         return TRUE;
                     }),
                     nullptr);
    // The callback runs on whichever thread ended the last work, so it moves to the main loop
    // before touching the window. There the conditions are checked anew: the host may be gone, the
    // window may be shown again, or new work may have started since. `alive` is tested first,
    // because `s` may be used only while it is true.
    when_waiting_work_ends([s, alive = s->alive] {
        run_on_main_loop([s, alive] {
            if (alive->load() && s->window != nullptr && !gtk_widget_get_visible(s->window) &&
                waiting_work().empty()) {
                std::fputs("Corvanthel no longer waits; its hidden window closes\n", stderr);
                gtk_widget_destroy(s->window);
            }
        });
    });
    g_signal_connect(s->view, "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                    gpointer) -> gboolean {
                         const std::string line =
                             "Corvanthel page failed to load: " + printable_line(uri ? uri : "") +
                             ": " + printable_line(error ? error->message : "") + "\n";
                         std::fputs(line.c_str(), stderr);
                         // The failure is only written down here; FALSE lets WebKit carry on with
                         // its own handling.
                         return FALSE;
                     }),
                     nullptr);
    g_signal_connect(
        s->view, "script-dialog",
        G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) -> gboolean {
            auto* state = static_cast<State*>(data);
            return ask_script_dialog(state->window, state->title, dialog);
        }),
        s);
    g_signal_connect(
        s->view, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
            static_cast<State*>(data)->page_process_ended(reason);
        }),
        s);
    // Set but empty counts as not set, here and for the paint report below.
    if (const char* snapshot = std::getenv("CORVANTHEL_PAGE_SNAPSHOT"); snapshot && *snapshot) {
        s->snapshot_path = snapshot;
        g_signal_connect(s->view, "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                             if (event == WEBKIT_LOAD_FINISHED) {
                                 static_cast<State*>(data)->take_snapshot();
                             }
                         }),
                         s);
    }
    if (const char* report = std::getenv("CORVANTHEL_FIRST_PAINT_REPORT"); report && *report) {
        report_first_paint(s->view);
    }
    // Started after the handlers are connected, so that none of them misses an event of the first
    // load.
    webkit_web_view_load_uri(s->view, std::string(page_url).c_str());
    return {};
}

bool WebviewHost::has_window(std::string_view label) const {
    return state_->window != nullptr && label == main_window_settings.label;
}

// Shows the window and the view inside it. It serves the first showing as well as the return of a
// window that was hidden on closing.
std::expected<void, std::string> WebviewHost::show() {
    if (state_->window == nullptr) {
        return webview_fail("Corvanthel main window is unavailable");
    }
    gtk_widget_show_all(state_->window);
    return {};
}

std::expected<void, std::string> WebviewHost::unminimise() {
    if (state_->window == nullptr) {
        return webview_fail("Corvanthel main window is unavailable");
    }
    gtk_window_deiconify(GTK_WINDOW(state_->window));
    return {};
}

std::expected<void, std::string> WebviewHost::set_focus() {
    if (state_->window == nullptr) {
        return webview_fail("Corvanthel main window is unavailable");
    }
    // Presenting also raises the window and shows it if it is hidden, beyond giving it the focus.
    gtk_window_present(GTK_WINDOW(state_->window));
    return {};
}

namespace {

// GDK measures in scaled units, so position and size are both multiplied. At scale 2 a monitor at
// x 1920 with 1920 by 1080 units becomes x 3840 with 3840 by 2160 pixels. No monitor gives an
// empty optional, which is not an error.
std::optional<MonitorArea> physical_area(GdkMonitor* monitor) {
    if (monitor == nullptr) {
        return std::nullopt;
    }
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    return MonitorArea{area.x * scale, area.y * scale,
                       static_cast<std::uint32_t>(area.width * scale),
                       static_cast<std::uint32_t>(area.height * scale)};
}

} // namespace

std::expected<std::optional<MonitorArea>, std::string> WebviewHost::current_monitor() {
    // The GDK window exists only once the GTK one has been realized, so between build_window and
    // the first show this reports the window as unavailable.
    GdkWindow* window = state_->window ? gtk_widget_get_window(state_->window) : nullptr;
    if (window == nullptr) {
        return webview_fail("Corvanthel main window is unavailable");
    }
    return physical_area(gdk_display_get_monitor_at_window(gdk_window_get_display(window), window));
}

std::expected<std::optional<MonitorArea>, std::string> WebviewHost::primary_monitor() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) {
        return webview_fail("no display is available");
    }
    // A display need not name a primary monitor; the result is then empty.
    return physical_area(gdk_display_get_primary_monitor(display));
}

std::expected<WindowSize, std::string> WebviewHost::outer_size() {
    GdkWindow* window = state_->window ? gtk_widget_get_window(state_->window) : nullptr;
    if (window == nullptr) {
        return webview_fail("Corvanthel main window is unavailable");
    }
    GdkRectangle frame{};
    // The extents include the frame drawn by the window manager, which the size of the GTK window
    // alone would leave out. Like the monitor areas they are scaled to physical pixels, so the two
    // can be compared.
    gdk_window_get_frame_extents(window, &frame);
    const int scale = gtk_widget_get_scale_factor(state_->window);
    return WindowSize{static_cast<std::uint32_t>(frame.width * scale),
                      static_cast<std::uint32_t>(frame.height * scale)};
}

std::expected<void, std::string> WebviewHost::set_position(WindowPosition at) {
    if (state_->window == nullptr) {
        return webview_fail("Corvanthel main window is unavailable");
    }
    const int scale = gtk_widget_get_scale_factor(state_->window);
    // Turns physical pixels back into GTK's units. The integer division drops the remainder: at
    // scale 2 a position of 1921 becomes 960.
    gtk_window_move(GTK_WINDOW(state_->window), at.x / scale, at.y / scale);
    return {};
}

// Runs the page's deliver function with the event's name and a null payload. The name is written
// as a JSON string, so no character in it can end the literal. The leading test makes the script
// do nothing on a page where the bridge was not set up.
std::expected<void, std::string> WebviewHost::emit_event(std::string_view event) {
    const std::string script =
        "window.__CORVANTHEL_NATIVE_DELIVER__ && window.__CORVANTHEL_NATIVE_DELIVER__(" +
        json::Value(std::string(event)).dump() + ", null);";
    State* s = state_.get();
    // May be called from any thread. Success means that the script was handed on, not that the
    // page got it: with the host gone or another page showing, the event is dropped.
    run_on_main_loop([s, alive = s->alive, script] {
        if (alive->load() && s->showing_our_page()) {
            webkit_web_view_evaluate_javascript(s->view, script.c_str(), -1, nullptr, nullptr,
                                                nullptr, nullptr, nullptr);
        }
    });
    return {};
}

std::expected<void, std::string> WebviewHost::focus() {
    return focus_main_window(*this);
}

std::expected<void, std::string> WebviewHost::set_badge(std::uint32_t count) {
    State* s = state_.get();
    run_on_main_loop([s, alive = s->alive, count] {
        if (!alive->load()) {
            return;
        }
        // Stored even without a window, so that build_window can put it in the title. The field is
        // written only on the main loop, so it needs no lock.
        s->badge = count;
        if (s->window != nullptr) {
            gtk_window_set_title(GTK_WINDOW(s->window), badged_title(s->title, count).c_str());
        }
    });
    return {};
}

// Runs the whole life of the window: checks for a display, makes the host, lets on_ready adjust
// it, then runs the setup from inside the main loop and stays there until the loop quits. Returns
// 0 when the loop ends after a setup that succeeded, and 101 when there is no display or the setup
// fails.
int run_window_application(const ApplicationContext& context, const AssetProvider& assets,
                           const SetupSteps& steps, CommandGate* gate, std::FILE* err,
                           const std::function<void(WebviewHost&)>& on_ready) {
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fputs("Corvanthel desktop runtime failed: no display is available\n", err);
        return 101;
    }
    WebviewHost host(context, assets, gate);
    if (on_ready) {
        on_ready(host);
    }
    // Lives on this function's stack; the idle callback may point to it because gtk_main does not
    // return before the loop has ended.
    struct Start {
        WebviewHost& host;
        const SetupSteps& steps;
        std::FILE* err;
        int status = 0;
    } start{host, steps, err};
    // Setup runs inside the loop because gtk_main_quit can only end a loop that is already
    // running. The high priority puts it ahead of jobs that on_ready may have queued through
    // run_on_main_loop.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            auto* s = static_cast<Start*>(data);
            if (auto done = run_setup(s->host, s->steps); !done) {
                std::fprintf(s->err, "Corvanthel desktop runtime failed: %s\n",
                             done.error().c_str());
                s->status = 101;
                gtk_main_quit();
            }
            return G_SOURCE_REMOVE;
        },
        &start, nullptr);
    gtk_main();
    return start.status;
}

} // namespace corvanthel::app
