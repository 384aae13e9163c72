/*
 * Answers page requests by looking the URI's path up in the embedded table, unpacking the file
 * whole into memory and handing that buffer to WebKit as a stream. register_app_scheme hooks
 * on_app_request to a web context; each return path there finishes the request once, with a
 * response or an error. No decompressed file is kept, so a repeated request unpacks it again.
 */
#include "shell/gtk/app_scheme.h"

#include <brotli/decode.h>
#include <libsoup/soup.h>

#include <string>
#include <string_view>

#include "shell/embedded_files.h"

namespace zelqa::shell::gtk {
namespace {

constexpr std::string_view kAppHost = "app";

// Matches the whole path exactly: "//js/a.js" is looked up as "js/a.js", and "/" or an empty path
// as "index.html". An unknown path gives null.
const embedded::File* find_file(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  for (const auto& file : embedded::files()) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

void finish_not_found(WebKitURISchemeRequest* request, const char* uri) {
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file: %s", uri);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void on_app_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // Only "zelqa://app/..." names the application's files.
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  const bool right_host = parsed != nullptr && g_uri_get_host(parsed) != nullptr &&
                          kAppHost == g_uri_get_host(parsed);
  // Copied because the parsed URI that owns it is released next. A query is not part of the path,
  // so "/a.js?v=2" finds "a.js".
  const std::string path = parsed != nullptr ? g_uri_get_path(parsed) : "";
  if (parsed != nullptr) g_uri_unref(parsed);
  const embedded::File* file = right_host ? find_file(path) : nullptr;
  if (file == nullptr) {
    finish_not_found(request, uri);
    return;
  }
  // Taken from g_malloc because the stream frees it with g_free. g_malloc(0) returns null, so an
  // empty file still gets one byte.
  auto* bytes = static_cast<guint8*>(g_malloc(file->original_size == 0 ? 1 : file->original_size));
  std::size_t decoded_size = file->original_size;
  const auto status = BrotliDecoderDecompress(file->size, file->data, &decoded_size, bytes);
  // decoded_size went in as the capacity and came back as the bytes written; fewer than recorded
  // means the table and the data disagree.
  if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != file->original_size) {
    g_free(bytes);
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "damaged embedded file: %s", uri);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(decoded_size), g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(decoded_size));
  // The media type goes in as such; the full header keeps the charset, which
  // the media type setter would not parse.
  const std::string content_type(file->content_type);
  // "text/html; charset=utf-8" gives "text/html"; without a semicolon find returns npos and the
  // whole string stays.
  const std::string media_type = content_type.substr(0, content_type.find(';'));
  webkit_uri_scheme_response_set_content_type(response, media_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
  soup_message_headers_replace(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request and the response hold their own references by now; these calls drop the local
  // ones.
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

void register_app_scheme(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, kAppScheme, on_app_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
}

}  // namespace zelqa::shell::gtk
