#include "shell/bridge.hpp"

#include <exception>
#include <memory>
#include <string>

#include "shell/assets.hpp"
#include "shell/bridge_message.hpp"
#include "shell/ui_thread.hpp"
#include "support/log.hpp"

namespace quorbel::shell {
namespace {

constexpr const char* handler_name = "quorbel";

// The page sees only window.quorbel.call; the reply travels as one JSON text
// ({"ok": value} or {"err": text}) so that null, numbers and error texts all arrive as
// they were sent.
constexpr const char* script_source = R"js((function () {
  'use strict';
  if (window.quorbel) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.quorbel;
  function text(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }
  function call(command, args) {
    if (args === undefined) args = {};
    if (!handler) return Promise.reject('The command bridge is not available');
    var sent;
    try {
      sent = handler.postMessage({ command: command, args: args });
    } catch (e) {
      return Promise.reject(text(e));
    }
    return Promise.resolve(sent).then(function (reply) {
      var envelope;
      try {
        envelope = JSON.parse(reply);
      } catch (e) {
        throw 'The command bridge sent an unreadable reply';
      }
      if (envelope && Object.prototype.hasOwnProperty.call(envelope, 'ok')) return envelope.ok;
      throw envelope && typeof envelope.err === 'string' ? envelope.err : 'The command bridge failed';
    }, function (e) {
      throw text(e);
    });
  }
  Object.defineProperty(window, 'quorbel', {
    value: Object.freeze({ call: call }),
    writable: false,
    configurable: false,
    enumerable: true
  });
})();
)js";

auto logger() { return support::log::get("quorbel_lib::shell"); }

// One pending reply of the page. Completed at most once, always on the UI thread; when
// the last holder lets go without an answer (a command that dropped its reply), the page
// still gets an error rather than a promise that never settles.
struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  bool done = false;

  void complete(const std::string& envelope) {
    if (done) return;
    done = true;
    JSCValue* value = jsc_value_new_string(context, envelope.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

std::shared_ptr<PendingReply> make_pending(WebKitScriptMessageReply* reply, JSCContext* context) {
  auto* p = new PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context)), false};
  return std::shared_ptr<PendingReply>(p, [](PendingReply* pending) {
    run_on_ui([pending] {
      pending->complete(reply_envelope_err("The command ended without a reply"));
      webkit_script_message_reply_unref(pending->reply);
      g_object_unref(pending->context);
      delete pending;
    });
  });
}

struct Bridge {
  WebKitWebView* view = nullptr;
  BridgeRouter router;
};

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* bridge = static_cast<Bridge*>(data);
  auto pending = make_pending(reply, jsc_value_get_context(message));
  const char* uri = webkit_web_view_get_uri(bridge->view);
  if (uri == nullptr || !is_own_uri(uri)) {
    logger()->warn("[APP] Command bridge refused a message from {}", uri != nullptr ? uri : "(no page)");
    pending->complete(reply_envelope_err("The command bridge answers only the program's own page"));
    return TRUE;
  }
  char* json = jsc_value_to_json(message, 0);
  auto parsed = parse_bridge_message(json != nullptr ? json : "");
  g_free(json);
  if (!parsed) {
    pending->complete(reply_envelope_err(parsed.error()));
    return TRUE;
  }
  // Nothing may unwind into WebKit's signal frames: a failure there ends the program.
  try {
    bridge->router(parsed->command, std::move(parsed->args), [pending](BridgeResult result) {
      std::string envelope = result ? reply_envelope_ok(*result) : reply_envelope_err(result.error());
      run_on_ui([pending, envelope = std::move(envelope)] { pending->complete(envelope); });
    });
  } catch (const std::exception& e) {
    logger()->error("[APP] Command {} failed: {}", parsed->command, e.what());
    pending->complete(reply_envelope_err("Command " + parsed->command + " failed: " + e.what()));
  } catch (...) {
    logger()->error("[APP] Command {} failed", parsed->command);
    pending->complete(reply_envelope_err("Command " + parsed->command + " failed: unknown exception"));
  }
  return TRUE;
}

}  // namespace

const char* bridge_script() { return script_source; }

void install_bridge(WebKitUserContentManager* content, WebKitWebView* view, BridgeRouter router) {
  const std::string pattern = std::string(own_origin) + "/*";
  const gchar* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(script_source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // Lives as long as the view, which lives until the process ends.
  auto* bridge = new Bridge{view, std::move(router)};
  g_signal_connect(content, "script-message-with-reply-received::quorbel", G_CALLBACK(on_message), bridge);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler_name, nullptr);
}

}  // namespace quorbel::shell
