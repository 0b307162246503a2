#include "shell/scheme.hpp"

#include <string>

#include "shell/assets.hpp"
#include "support/log.hpp"

namespace quorbel::shell {
namespace {

void respond(WebKitURISchemeRequest* request, guint status, const char* reason, std::string body,
             std::string_view content_type) {
  auto* holder = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(holder->data(), holder->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, holder);
  const auto length = static_cast<gint64>(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, status, reason);
  const std::string type(content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  const std::string csp(content_security_policy);
  soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const Asset* asset = nullptr;
  if (uri != nullptr && is_own_uri(uri)) asset = find_asset(request_path(path != nullptr ? path : ""));
  if (asset == nullptr) {
    respond(request, 404, "Not Found", "Not found", "text/plain");
    return;
  }
  auto bytes = decode(*asset);
  if (!bytes) {
    support::log::get("quorbel_lib::shell")->error("[APP] {}", bytes.error());
    respond(request, 500, "Internal Server Error", bytes.error(), "text/plain");
    return;
  }
  respond(request, 200, "OK", std::move(*bytes), mime_type(asset->path));
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context) {
  const std::string name(scheme_name);
  webkit_web_context_register_uri_scheme(context, name.c_str(), serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
}

}  // namespace quorbel::shell
