#include "test_host.hpp"

#include <glib-unix.h>
#include <libsoup/soup.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <utility>

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/private_files.hpp"
#include "corvanthel/foundation/secret_residue.hpp"
#include "shell/app_context.hpp"
#include "shell/deep_links.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/launch_arguments.hpp"
#include "shell/main_window.hpp"
#include "shell/webview_host.hpp"

namespace corvanthel::app::test_host {

namespace {

constexpr std::string_view key_meta = "corvanthel-invocation-key";
constexpr std::string_view refused_text = "command call refused";
constexpr std::size_t script_file_limit = 4 * 1024 * 1024;

// One JSON line per happening, whole lines even from several threads.
void report(const json::Value& line) {
    static std::mutex mutex;
    auto text = json::write_compact(line);
    std::lock_guard lock(mutex);
    std::fprintf(stdout, "%s\n", text ? text->c_str() : "{}");
    std::fflush(stdout);
}

std::optional<std::string_view> request_header(SoupServerMessage* message, const char* name) {
    const char* value =
        soup_message_headers_get_one(soup_server_message_get_request_headers(message), name);
    return value == nullptr ? std::nullopt : std::optional<std::string_view>(value);
}

void respond(SoupServerMessage* message, unsigned status, std::string_view type,
             std::string_view body) {
    soup_server_message_set_status(message, status, nullptr);
    soup_server_message_set_response(message, std::string(type).c_str(), SOUP_MEMORY_COPY,
                                     body.data(), body.size());
}

// The answer's body handed to the server, which wipes it when it lets it go.
void respond_wiped(SoupServerMessage* message, unsigned status, std::string_view type,
                   std::initializer_list<std::string_view> parts) {
    auto* body = new crypto::SecureBuffer();
    for (const auto part : parts) {
        body->append(part);
    }
    soup_server_message_set_status(message, status, nullptr);
    soup_message_headers_replace(soup_server_message_get_response_headers(message), "Content-Type",
                                 std::string(type).c_str());
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(),
        [](gpointer held) { delete static_cast<crypto::SecureBuffer*>(held); }, body);
    soup_message_body_append_bytes(soup_server_message_get_response_body(message), bytes);
    g_bytes_unref(bytes);
}

void wipe_bytes(GBytes* bytes) {
    gsize size = 0;
    const void* data = g_bytes_get_data(bytes, &size);
    if (data != nullptr) {
        // The server's own storage, which nothing reads once the call was taken.
        crypto::wipe(const_cast<void*>(data), size);
    }
}

// Wipes each chunk of a request's body as the server received it.
void wipe_request_chunks(SoupMessageBody* body) {
    goffset offset = 0;
    while (GBytes* chunk = soup_message_body_get_chunk(body, offset)) {
        const gsize size = g_bytes_get_size(chunk);
        wipe_bytes(chunk);
        g_bytes_unref(chunk);
        if (size == 0) {
            break;
        }
        offset += static_cast<goffset>(size);
    }
}

bool finished(SoupServerMessage* message) {
    return g_object_get_data(G_OBJECT(message), "corvanthel-finished") != nullptr;
}

void mark_finished(SoupServerMessage* message, gpointer) {
    g_object_set_data(G_OBJECT(message), "corvanthel-finished", GINT_TO_POINTER(1));
}

class Host;

// The window's part of the shell, for a page with no window around it.
class HttpShellHost final : public ShellHost {
  public:
    explicit HttpShellHost(Host& host) : host_(host) {}
    std::expected<void, std::string> focus_main_window() override {
        report({{"focus", true}});
        return {};
    }
    std::expected<void, std::string> emit_activation_event() override;
    std::expected<void, std::string> set_badge(const CallingWindow& window,
                                               std::uint32_t count) override {
        report({{"badge", count}, {"window", window.label}});
        return {};
    }

  private:
    Host& host_;
};

class Host {
  public:
    Host(std::shared_ptr<ScriptedAnswers> answers)
        : answers_(answers), shell_(*this),
          dispatcher_(with_scripted_answers(default_command_bindings(), std::move(answers)), state_,
                      shell_) {}

    ~Host() {
        for (SoupServerMessage* stream : streams_) {
            g_object_unref(stream);
        }
        if (server_ != nullptr) {
            g_object_unref(server_);
        }
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    std::expected<void, std::string> listen(std::uint16_t port) {
        server_ = soup_server_new(nullptr, nullptr);
        soup_server_add_handler(server_, nullptr, &Host::handle, this, nullptr);
        GError* error = nullptr;
        if (!soup_server_listen_local(server_, port, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
            std::string text = error ? error->message : "listen failed";
            g_clear_error(&error);
            return std::unexpected(text);
        }
        GSList* uris = soup_server_get_uris(server_);
        const int bound = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : 0;
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
        origin_ = "http://127.0.0.1:" + std::to_string(bound);
        assets_.emplace(embedded_asset_table(),
                        host_policy(context_.content_security_policy, origin_));
        return {};
    }

    [[nodiscard]] const std::string& origin() const { return origin_; }

    void deliver_link(const std::string& url) {
        auto delivered = deliver_deep_links({state_, shell_}, {url});
        report(delivered ? json::Value{{"link", url}, {"delivered", true}}
                         : json::Value{{"link", url}, {"error", delivered.error()}});
    }

    // The arguments of a later launch, handed over as the single-instance route does.
    void launch_again(const std::vector<std::string>& arguments) {
        handle_secondary_instance({state_, shell_}, arguments);
        report({{"launched", arguments}});
    }

    // What the launch arguments routed before the first call.
    void seed(const LaunchActivations& launch) {
        (void)state_.private_object_file.with([&](std::optional<std::filesystem::path>& pending) {
            pending = launch.private_object_file;
        });
    }

    void emit_now() {
        const std::string chunk =
            "data: " + json::Value{{"event", activation_event}, {"payload", nullptr}}.dump() +
            "\n\n";
        for (SoupServerMessage* stream : streams_) {
            if (finished(stream)) {
                continue;
            }
            soup_message_body_append(soup_server_message_get_response_body(stream),
                                     SOUP_MEMORY_COPY, chunk.data(), chunk.size());
            soup_server_message_unpause(stream);
        }
        report({{"event", activation_event}});
    }

    ScriptedAnswers& answers() { return *answers_; }

  private:
    static void handle(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                       gpointer data) {
        static_cast<Host*>(data)->route(message, path);
    }

    // A call larger than any command needs is refused before it is parsed.
    static void refuse_oversized(SoupServerMessage* message) {
        respond(message, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, "application/json",
                *json::write_compact(json::Value{{"error", call_too_large}}));
    }

    void route(SoupServerMessage* message, std::string_view path) {
        const std::string_view method = soup_server_message_get_method(message);
        if (path == invoke_path || path == events_path) {
            if (method != "POST") {
                respond(message, SOUP_STATUS_METHOD_NOT_ALLOWED, "text/plain", refused_text);
                return;
            }
            auto admitted = admit_call(request_header(message, "Origin"),
                                       request_header(message, key_header.data()), origin_, key_);
            if (!admitted) {
                report({{"refused", admitted.error()},
                        {"origin", std::string(request_header(message, "Origin").value_or(""))}});
                respond(message, SOUP_STATUS_FORBIDDEN, "text/plain", refused_text);
                return;
            }
            path == invoke_path ? invoke(message) : open_stream(message);
            return;
        }
        if (method != "GET" && method != "HEAD") {
            respond(message, SOUP_STATUS_METHOD_NOT_ALLOWED, "text/plain", "");
            return;
        }
        if (path == bridge_path) {
            respond(message, SOUP_STATUS_OK, "text/javascript", bridge_script());
            return;
        }
        auto asset = assets_->serve(path);
        if (!asset) {
            respond(message, SOUP_STATUS_NOT_FOUND, "text/plain", asset.error().to_string());
            return;
        }
        std::string body(asset->body.begin(), asset->body.end());
        if (asset->content_security_policy) {
            body = page_with_bridge(body, key_);
            soup_message_headers_append(soup_server_message_get_response_headers(message),
                                        "Content-Security-Policy",
                                        asset->content_security_policy->c_str());
        }
        soup_message_headers_append(soup_server_message_get_response_headers(message),
                                    "Cache-Control", "no-store");
        respond(message, SOUP_STATUS_OK, asset->content_type, body);
    }

    void invoke(SoupServerMessage* message) {
        // The request may carry a secret, which reading it copies through this
        // thread's stack and registers.
        const SecretResidueGuard residue;
        SoupMessageBody* request = soup_server_message_get_request_body(message);
        // A call larger than any command needs is not parsed at all.
        if (request->length > static_cast<goffset>(call_size_limit)) {
            wipe_request_chunks(request);
            refuse_oversized(message);
            return;
        }
        GBytes* raw = soup_message_body_flatten(request);
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(raw, &size));
        auto call = read_bridge_call(std::string_view(data ? data : "", size));
        // Nothing of the body outlives the call read from it: the flattened
        // copy and the chunks it was put together from.
        wipe_bytes(raw);
        g_bytes_unref(raw);
        wipe_request_chunks(request);
        if (!call) {
            respond(message, SOUP_STATUS_BAD_REQUEST, "text/plain", refused_text);
            return;
        }
        report(call_report(call->command, call->args));

        soup_server_message_pause(message);
        g_object_ref(message);
        g_signal_connect(message, "finished", G_CALLBACK(mark_finished), nullptr);
        auto answer = [message, command = call->command](const CommandOutcome& outcome) {
            // Failures are named so a walk that stops can say where; results stay
            // unlogged, only their kind (null, object, array, string...).
            report(outcome ? json::Value{{"answered", command}, {"kind", outcome->type_name()}}
                           : json::Value{{"answered", command}, {"error", outcome.error()}});
            // Written here, where a failure can still be answered as the command's.
            auto text = std::make_shared<BridgeAnswer>(bridge_answer_text(command, outcome));
            run_on_main_loop([message, text] {
                if (!finished(message)) {
                    if (*text) {
                        respond_wiped(message, SOUP_STATUS_OK, "application/json",
                                      {"{\"result\":", (*text)->view(), "}"});
                    } else {
                        respond(message, SOUP_STATUS_OK, "application/json",
                                *json::write_compact(json::Value{{"error", text->error()}}));
                    }
                    soup_server_message_unpause(message);
                }
                g_object_unref(message);
                clear_secret_residue();
            });
        };
        // Our origin stands for the window's page: the gate's rules are the window's.
        gate_.call(std::move(call->command), std::move(call->args), page_source(), answer);
    }

    // The reply stays open; each event is one "data:" block on it.
    void open_stream(SoupServerMessage* message) {
        SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
        soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
        soup_message_headers_set_content_type(headers, "text/event-stream", nullptr);
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
        constexpr std::string_view ready = ": ready\n\n";
        soup_message_body_append(soup_server_message_get_response_body(message), SOUP_MEMORY_COPY,
                                 ready.data(), ready.size());
        g_object_ref(message);
        g_signal_connect(message, "finished", G_CALLBACK(mark_finished), nullptr);
        streams_.push_back(message);
        std::erase_if(streams_, [](SoupServerMessage* stream) {
            if (finished(stream)) {
                g_object_unref(stream);
                return true;
            }
            return false;
        });
        report({{"listening", streams_.size()}});
    }

    std::shared_ptr<ScriptedAnswers> answers_;
    const ApplicationContext context_ = inner();
    std::string key_ = make_invocation_key();
    std::string origin_;
    std::optional<AssetProvider> assets_;
    PendingState state_;
    HttpShellHost shell_;
    SoupServer* server_ = nullptr;
    std::vector<SoupServerMessage*> streams_;
    // Last: its workers finish before the rest goes away.
    Dispatcher dispatcher_;
    CommandGate gate_{context_.permissions, dispatcher_};
};

std::expected<void, std::string> HttpShellHost::emit_activation_event() {
    run_on_main_loop([this] { host_.emit_now(); });
    return {};
}

struct Control {
    Host& host;
    GMainLoop* loop;
    std::string pending;
};

void control_line(Host& host, std::string_view line) {
    auto command = json::parse(line);
    if (!command || !command->is_object()) {
        report({{"control", "not a JSON object"}});
        return;
    }
    if (command->contains("script") && (*command)["script"].is_object()) {
        host.answers().merge((*command)["script"]);
        report({{"scripted", true}});
    }
    if (command->contains("link") && (*command)["link"].is_string()) {
        host.deliver_link((*command)["link"].get<std::string>());
    }
    if (command->contains("event")) {
        host.emit_now();
    }
    if (command->contains("launch") && (*command)["launch"].is_array()) {
        std::vector<std::string> arguments;
        for (const auto& argument : (*command)["launch"]) {
            if (argument.is_string()) {
                arguments.push_back(argument.get<std::string>());
            }
        }
        host.launch_again(arguments);
    }
}

gboolean on_control(GIOChannel* channel, GIOCondition, gpointer data) {
    auto* control = static_cast<Control*>(data);
    // One read of what is there: a buffered channel read would wait for a full buffer.
    char buffer[4096];
    const ssize_t got = ::read(g_io_channel_unix_get_fd(channel), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
        return G_SOURCE_CONTINUE;
    }
    control->pending.append(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
    std::size_t end = 0;
    while ((end = control->pending.find('\n')) != std::string::npos) {
        const std::string line = control->pending.substr(0, end);
        control->pending.erase(0, end + 1);
        if (!line.empty()) {
            control_line(control->host, line);
        }
    }
    if (got <= 0) {
        g_main_loop_quit(control->loop);
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

} // namespace

std::string page_with_bridge(std::string_view page, std::string_view key) {
    const std::string insert = "<meta name=\"" + std::string(key_meta) + "\" content=\"" +
                               std::string(key) + "\"><script src=\"" + std::string(bridge_path) +
                               "\"></script>";
    const std::size_t head = page.find("<head>");
    std::string out(page);
    if (head == std::string_view::npos) {
        return insert + out;
    }
    out.insert(head + std::string_view("<head>").size(), insert);
    return out;
}

std::string host_policy(std::string_view policy, std::string_view own_origin) {
    constexpr std::string_view name = "connect-src";
    std::string out(policy);
    std::size_t at = out.find(name);
    while (at != std::string::npos && at != 0 && out[at - 1] != ' ' && out[at - 1] != ';') {
        at = out.find(name, at + 1);
    }
    if (at == std::string::npos) {
        return out + (out.empty() ? "" : "; ") + std::string(name) + " " + std::string(own_origin);
    }
    const std::size_t end = out.find(';', at);
    out.insert(end == std::string::npos ? out.size() : end, " " + std::string(own_origin));
    return out;
}

std::string_view bridge_script() {
    return R"js((() => {
  const meta = document.querySelector('meta[name="corvanthel-invocation-key"]');
  if (meta === null) return;
  const key = meta.content;
  meta.remove();
  const refused = "command call refused";
  const post = (path, body) =>
    fetch(path, {
      method: "POST",
      cache: "no-store",
      headers: { "Content-Type": "application/json", "X-Corvanthel-Invocation-Key": key },
      body: JSON.stringify(body),
    });
  const invoke = async (command, args) => {
    const response = await post("/__corvanthel/invoke", { command, args: args ?? {} });
    const answer = await response.json().catch(() => ({ error: refused }));
    if (!response.ok || "error" in answer) throw new Error(answer.error ?? refused);
    return answer.result;
  };
  const listeners = new Map();
  let nextId = 1;
  let stream;
  const deliver = (block) => {
    const data = block.split("\n").filter((line) => line.startsWith("data: ")).map((line) => line.slice(6));
    if (data.length === 0) return;
    const { event, payload } = JSON.parse(data.join("\n"));
    for (const entry of [...listeners.values()]) if (entry.event === event) entry.handler({ event, payload });
  };
  const openStream = async () => {
    const response = await post("/__corvanthel/events", {});
    if (!response.ok || response.body === null) throw new Error(refused);
    const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
    (async () => {
      let buffer = "";
      for (;;) {
        const { value, done } = await reader.read();
        if (done) return;
        buffer += value;
        for (let end = buffer.indexOf("\n\n"); end >= 0; end = buffer.indexOf("\n\n")) {
          deliver(buffer.slice(0, end));
          buffer = buffer.slice(end + 2);
        }
      }
    })().catch(() => {});
  };
  const listen = async (event, handler) => {
    stream ??= openStream().catch((failure) => {
      stream = undefined;
      throw failure;
    });
    await stream;
    const id = nextId++;
    listeners.set(id, { event, handler });
    return () => {
      listeners.delete(id);
    };
  };
  Object.defineProperty(window, "__CORVANTHEL_NATIVE__", { value: Object.freeze({ invoke, listen }) });
})();
)js";
}

json::Value call_report(std::string_view command, const json::Value& args) {
    const CommandSpec* spec = find_command(command);
    const auto secret = [spec](const std::string& key) {
        return spec != nullptr &&
               std::ranges::any_of(spec->arguments, [&key](const auto& argument) {
                   return argument.key == key && argument.secrecy == Secrecy::Secret;
               });
    };
    json::Value printed = json::Value::object();
    if (args.is_object()) {
        for (auto it = args.begin(); it != args.end(); ++it) {
            printed[it.key()] = secret(it.key()) ? json::Value("<redacted>") : it.value();
        }
    }
    return json::Value{{"call", std::string(command)}, {"args", std::move(printed)}};
}

void ScriptedAnswers::merge(const json::Value& script) {
    std::lock_guard lock(mutex_);
    for (const auto& [name, answer] : script.items()) {
        script_[name] = answer;
    }
}

std::optional<CommandOutcome> ScriptedAnswers::answer(std::string_view command) {
    std::lock_guard lock(mutex_);
    auto found = script_.find(std::string(command));
    if (found == script_.end()) {
        return std::nullopt;
    }
    json::Value* answer = &*found;
    if (answer->is_object() && answer->contains("sequence") && (*answer)["sequence"].is_array()) {
        auto& sequence = (*answer)["sequence"];
        if (sequence.empty()) {
            return CommandOutcome(nullptr);
        }
        json::Value first = sequence.front();
        if (sequence.size() > 1) {
            sequence.erase(sequence.begin());
        }
        json::Value taken = std::move(first);
        if (taken.is_object() && taken.contains("error") && taken["error"].is_string()) {
            return std::unexpected(taken["error"].get<std::string>());
        }
        return taken;
    }
    if (answer->is_object() && answer->contains("error") && (*answer)["error"].is_string()) {
        return std::unexpected((*answer)["error"].get<std::string>());
    }
    return *answer;
}

CommandBindings with_scripted_answers(const CommandBindings& bindings,
                                      std::shared_ptr<ScriptedAnswers> answers) {
    // A copy keeps the record readers, so a body gets the records it reads.
    CommandBindings scripted = bindings;
    for (const auto& spec : command_table()) {
        const CommandBody* bound = bindings.find(spec.name);
        std::optional<CommandBody> original =
            bound ? std::optional<CommandBody>(*bound) : std::nullopt;
        scripted.bind(spec.name, [answers, original, name = std::string(spec.name)](
                                     CommandContext& context, const CommandArguments& arguments) {
            if (auto answer = answers->answer(name)) {
                return *answer;
            }
            return original ? (*original)(context, arguments)
                            : CommandOutcome(std::unexpected(unbound_command_text(name)));
        });
    }
    return scripted;
}

std::expected<Options, std::string> parse_options(const std::vector<std::string>& args) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& flag = args[i];
        if (flag == "--installed") {
            options.installed = true;
            continue;
        }
        if (i + 1 >= args.size()) {
            return std::unexpected("missing value after " + flag);
        }
        const std::string& value = args[++i];
        if (flag == "--port") {
            unsigned port = 0;
            auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
            if (error != std::errc() || end != value.data() + value.size() || port > 65535) {
                return std::unexpected("not a port: " + value);
            }
            options.port = static_cast<std::uint16_t>(port);
        } else if (flag == "--script") {
            options.script_file = value;
        } else if (flag == "--link") {
            options.links.push_back(value);
        } else if (flag == "--argument") {
            options.launch_arguments.push_back(value);
        } else {
            return std::unexpected("unknown option " + flag);
        }
    }
    return options;
}

int run(const Options& options) {
    auto answers = std::make_shared<ScriptedAnswers>();
    if (options.script_file) {
        auto text = read_file_bounded(*options.script_file, script_file_limit);
        std::optional<json::Value> script;
        if (auto parsed = text ? json::parse(*text) : std::unexpected(json::JsonError{}); parsed) {
            script = std::move(*parsed);
        }
        if (!script || !script->is_object()) {
            std::fprintf(stderr, "corvanthel-test-host: %s is not a JSON object of answers\n",
                         options.script_file->c_str());
            return 2;
        }
        answers->merge(*script);
    }
    if (options.installed) {
        if (auto installed = prepare_installation(default_setup_steps()); !installed) {
            std::fprintf(stderr, "corvanthel-test-host: %s\n", installed.error().c_str());
            return 1;
        }
    }
    auto launch = route_launch_arguments(options.launch_arguments);
    if (!launch) {
        std::fprintf(stderr, "%s\n", launch.error().line.c_str());
        return launch.error().status;
    }
    Host host(answers);
    host.seed(*launch);
    if (auto listening = host.listen(options.port); !listening) {
        std::fprintf(stderr, "corvanthel-test-host: %s\n", listening.error().c_str());
        return 1;
    }
    for (const std::string& link : options.links) {
        host.deliver_link(link);
    }
    // A walk skips the steps of commands this build has no body for, by name.
    json::Value unbound = json::Value::array();
    for (const auto name : default_command_bindings().unbound()) {
        unbound.push_back(std::string(name));
    }
    report({{"origin", host.origin()}, {"unbound", std::move(unbound)}});

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    Control control{host, loop, {}};
    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_control,
                   &control);
    auto quit = [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
    };
    g_unix_signal_add(SIGTERM, quit, loop);
    g_unix_signal_add(SIGINT, quit, loop);
    g_main_loop_run(loop);
    g_io_channel_unref(input);
    g_main_loop_unref(loop);
    return 0;
}

} // namespace corvanthel::app::test_host
