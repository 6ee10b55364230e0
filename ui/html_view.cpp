#include "ui/html_view.h"

#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string_view>

#include "diagnostics/log.h"
#include "util/resources.h"

namespace {

constexpr const char kScheme[] = "res";

// Calls the page's function with the text as a real string argument; the page
// may lack the function, which the result tells.
constexpr const char kCallScriptBody[] =
    "if (typeof window[fn] !== 'function') return false; window[fn](arg); return true;";

// WebKit's memory settings for one page that stays open all day. Each can be
// left at WebKit's default by naming it in TOV_WEBKIT_DEFAULTS (comma separated),
// so that the memory benchmark can measure what each one saves.
struct MemorySettings {
  bool noCompositing = true;   // "compositing": no accelerated compositing
  bool documentViewer = true;  // "cache-model": the smallest caches
  bool memoryPressure = true;  // "memory-pressure": caches freed early
  bool ephemeralData = true;   // "ephemeral": no disk cache or storage
  bool noPageCache = true;     // "page-cache": no back-forward cache
};

MemorySettings ChosenMemorySettings() {
  MemorySettings settings;
  const char* defaults = std::getenv("TOV_WEBKIT_DEFAULTS");
  const std::string_view names = defaults != nullptr ? defaults : "";
  auto named = [&](std::string_view name) {
    size_t at = names.find(name);
    while (at != std::string_view::npos) {
      const size_t end = at + name.size();
      if ((at == 0 || names[at - 1] == ',') && (end == names.size() || names[end] == ',')) return true;
      at = names.find(name, at + 1);
    }
    return false;
  };
  settings.noCompositing = !named("compositing");
  settings.documentViewer = !named("cache-model");
  settings.memoryPressure = !named("memory-pressure");
  settings.ephemeralData = !named("ephemeral");
  settings.noPageCache = !named("page-cache");
  return settings;
}

// The page and its images are small; caches are dropped once a process passes a
// fraction of this many megabytes.
WebKitMemoryPressureSettings* NewMemoryPressureSettings() {
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, 100);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.2);
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.4);
  return pressure;
}

void ReleaseServedFile(gpointer bytes) {
  std::unique_ptr<std::string_view> file(static_cast<std::string_view*>(bytes));
  ReleaseResourcePages(*file);
}

void ServePageFile(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string name = path != nullptr ? path : "";
  while (!name.empty() && name.front() == '/') name.erase(0, 1);
  std::string_view bytes;
  if (name.empty() || !GetResourceBytes(name, bytes)) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page file %s", name.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // Resources live as long as the process, so the stream need not copy them;
  // once WebKit has read a file, its pages may leave memory until it is read again.
  GBytes* served =
      g_bytes_new_with_free_func(bytes.data(), bytes.size(), ReleaseServedFile, new std::string_view(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(served);
  g_bytes_unref(served);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, bytes.size());
  webkit_uri_scheme_response_set_content_type(response, ContentTypeForPageFile(name).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// The program's one context: its one view, and so the whole page, lives in one
// web process, beside one network process.
WebKitWebContext* NewWebContext(const MemorySettings& chosen) {
  WebKitWebsiteDataManager* data =
      chosen.ephemeralData ? webkit_website_data_manager_new_ephemeral() : nullptr;
  WebKitMemoryPressureSettings* pressure = chosen.memoryPressure ? NewMemoryPressureSettings() : nullptr;
  // The network process takes its settings from the first data manager made after
  // this call; the web process from the context's own property.
  if (pressure != nullptr) webkit_website_data_manager_set_memory_pressure_settings(pressure);
  WebKitWebContext* context;
  if (data != nullptr && pressure != nullptr) {
    context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                              "memory-pressure-settings", pressure, nullptr));
  } else if (data != nullptr) {
    context =
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
  } else if (pressure != nullptr) {
    context = WEBKIT_WEB_CONTEXT(
        g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
  } else {
    context = webkit_web_context_new();
  }
  if (pressure != nullptr) webkit_memory_pressure_settings_free(pressure);
  if (data != nullptr) g_object_unref(data);
  if (chosen.documentViewer) webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, kScheme, ServePageFile, nullptr, nullptr);
  return context;
}

WebKitSettings* NewViewSettings(const MemorySettings& chosen) {
  WebKitSettings* settings = webkit_settings_new();
  if (chosen.noCompositing) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  if (chosen.noPageCache) webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  return settings;
}

// What a script call's completion needs; owned by the call.
struct ScriptCall {
  const wchar_t* notFound;
  std::string function;
  std::string argument;
};

void ScriptCallDone(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value == nullptr) {
    // A script error in the page's own function, or a call cut short by the end.
    PostLogMessage(LogSensitivity::Plain, true, L"%s: script call failed: %S", L"HtmlView::CallScript",
                   std::string(error != nullptr ? error->message : ""));
    if (error != nullptr) g_error_free(error);
    return;
  }
  if (jsc_value_is_boolean(value) && !jsc_value_to_boolean(value)) {
    PostLogMessage(LogSensitivity::Plain, true, call->notFound);
  } else {
    TracePageBridge(call->function.c_str(), call->argument);
  }
  g_object_unref(value);
}

}  // namespace

struct HtmlViewSignals {
  static gboolean DecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer self) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (static_cast<HtmlView*>(self)->filter_(uri != nullptr ? uri : "")) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  // The page has no menu of its own; WebKit's would offer reloading and going back.
  static gboolean ContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;
  }
};

HtmlView::HtmlView(NavigationFilter filter) : filter_(std::move(filter)) {
  const MemorySettings chosen = ChosenMemorySettings();
  WebKitWebContext* context = NewWebContext(chosen);
  WebKitSettings* settings = NewViewSettings(chosen);
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(context);
  // Held until the destructor, whatever the window does with it.
  g_object_ref_sink(view_);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(HtmlViewSignals::DecidePolicy), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(HtmlViewSignals::ContextMenu), nullptr);
}

HtmlView::~HtmlView() {
  g_signal_handlers_disconnect_by_data(view_, this);
  g_object_unref(view_);
}

GtkWidget* HtmlView::Widget() const { return GTK_WIDGET(view_); }

void HtmlView::Load(const std::string& url) { webkit_web_view_load_uri(view_, url.c_str()); }

void HtmlView::CallScript(const char* function, const std::string& argument, const wchar_t* notFound) {
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&arguments, "{sv}", "fn", g_variant_new_string(function));
  g_variant_builder_add(&arguments, "{sv}", "arg", g_variant_new_string(argument.c_str()));
  webkit_web_view_call_async_javascript_function(
      view_, kCallScriptBody, -1, g_variant_builder_end(&arguments), nullptr, nullptr, nullptr,
      ScriptCallDone, new ScriptCall{notFound, function, argument});
}

void HtmlView::GrabFocus() { gtk_widget_grab_focus(GTK_WIDGET(view_)); }

std::string ContentTypeForPageFile(const std::string& name) {
  static const struct {
    const char* extension;
    const char* type;
  } kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".ico", "image/x-icon"},
  };
  for (const auto& entry : kTypes) {
    const size_t length = std::strlen(entry.extension);
    if (name.size() >= length &&
        g_ascii_strcasecmp(name.c_str() + name.size() - length, entry.extension) == 0) {
      return entry.type;
    }
  }
  return "application/octet-stream";
}

void TracePageBridge(const char* kind, const std::string& text) {
  static const char* const file = std::getenv("TOV_PAGE_BRIDGE_TRACE");
  if (file == nullptr || *file == '\0') return;
  std::string line = text;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  std::ofstream(file, std::ios::app) << kind << '\t' << line << '\n';
}
