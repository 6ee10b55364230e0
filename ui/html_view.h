#pragma once
// The web view that shows the page: WebKitGTK with the memory settings of a
// single-page program, the page's files served from the program's resources on
// the "res" scheme, every navigation offered to the window first, and calls of
// the page's script functions with one text argument each.
//
// UI thread only.

#include <functional>
#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

class HtmlView {
 public:
  // Told of each navigation the page or the user starts, with its URL: true lets
  // it go ahead, false cancels it.
  using NavigationFilter = std::function<bool(const std::string& url)>;

  explicit HtmlView(NavigationFilter filter);
  HtmlView(const HtmlView&) = delete;
  HtmlView& operator=(const HtmlView&) = delete;
  ~HtmlView();

  // The view, to be put into the window (the window then holds it).
  GtkWidget* Widget() const;

  void Load(const std::string& url);

  // Calls window[function](argument) in the page with the text as a real string
  // value, never as script source. A page without that function is logged as
  // `notFound` (a debug line, so that a missing log function cannot feed itself).
  void CallScript(const char* function, const std::string& argument, const wchar_t* notFound);

  void GrabFocus();

 private:
  friend struct HtmlViewSignals;

  NavigationFilter filter_;
  WebKitWebView* view_ = nullptr;
};

// With TOV_PAGE_BRIDGE_TRACE naming a file, each page command and each script
// call that reached the page's function is appended to it as one line,
// "<kind>\t<text>": how the tests and the benchmark see what the page was told.
void TracePageBridge(const char* kind, const std::string& text);

// The content type the page's file is served with, from its extension.
std::string ContentTypeForPageFile(const std::string& name);
