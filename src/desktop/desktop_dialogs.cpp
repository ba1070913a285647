// The page's file choosers and message boxes.
#include <cctype>

#include "desktop/desktop_impl.h"

namespace quorin::desktop {
namespace {

// Expects "filters" as an array of {name, extensions} objects. Entries of another type are
// skipped, and without an array the chooser gets no filter.
void add_filters(GtkFileChooser* chooser, const Json& options) {
  auto it = options.find("filters");
  if (it == options.end() || !it->is_array()) return;
  for (const auto& f : *it) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    if (f.contains("name") && f["name"].is_string())
      gtk_file_filter_set_name(filter, f["name"].get<std::string>().c_str());
    if (f.contains("extensions") && f["extensions"].is_array())
      for (const auto& ext : f["extensions"])
        if (ext.is_string()) {
          // Case-insensitive extension match.
          std::string pattern = "*.";
          // Each letter becomes a class of both cases: "mp3" gives "*.[mM][pP]3". The unsigned
          // char keeps bytes above 127 within the range that the cctype functions accept.
          for (unsigned char c : ext.get<std::string>())
            pattern += std::isalpha(c) ? fmt::format("[{:c}{:c}]", std::tolower(c), std::toupper(c))
                                       : std::string(1, static_cast<char>(c));
          gtk_file_filter_add_pattern(filter, pattern.c_str());
        }
    // The chooser takes over the new filter's floating reference, so there is no unref here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// A missing key and a value of another type both give the empty string, which the callers treat as
// not set.
std::string string_option(const Json& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A file chooser of the window `parent`: transient for it and kept above, so that the
// always-on-top widget never covers it. Titled by the page (what it chooses).
GtkFileChooser* new_chooser(GtkWindow* parent, const Json& options, GtkFileChooserAction action, const char* accept) {
  const std::string title = string_option(options, "title");
  // The button labels come from GTK's own translation domain, so they follow the user's language
  // without translations in this program.
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.empty() ? nullptr : title.c_str(), parent, action,
                                                  g_dgettext("gtk30", "_Cancel"), GTK_RESPONSE_CANCEL, accept,
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  add_filters(GTK_FILE_CHOOSER(dialog), options);
  return GTK_FILE_CHOOSER(dialog);
}

// Shows the chooser and returns at once; the answer comes later, from the response handler. It is
// an array of paths when multiple is set, a single path otherwise, and null when nothing was
// chosen.
void run_chooser(GtkFileChooser* chooser, bool multiple, PluginHost::Done done) {
  struct Pending {
    bool multiple;
    PluginHost::Done done;
  };
  // A C signal handler cannot capture, so its state travels on the heap as the data pointer, and
  // the handler deletes it.
  auto* pending = new Pending{multiple, std::move(done)};
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
                     auto* p = static_cast<Pending*>(data);
                     Json result(nullptr);
                     // Cancel and closing the window arrive as other responses and leave the
                     // result null.
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                       Json list = Json::array();
                       for (GSList* f = files; f; f = f->next) {
                         // The list and each name in it belong to this handler: the name is
                         // copied, then freed, and the list nodes are released after the loop.
                         list.push_back(std::string(static_cast<char*>(f->data)));
                         g_free(f->data);
                       }
                       g_slist_free(files);
                       // One chosen file gives ["/tmp/a"] with multiple set and "/tmp/a" without.
                       if (p->multiple)
                         result = list;
                       else if (!list.empty())
                         result = list[0];
                     }
                     // The callback is moved out before its holder is deleted, and runs last, when
                     // the dialog is gone. It can then open another dialog, and nothing here is
                     // touched after it.
                     auto done = std::move(p->done);
                     delete p;
                     gtk_widget_destroy(GTK_WIDGET(dialog));
                     done(result);
                   }),
                   pending);
  gtk_window_present(GTK_WINDOW(chooser));
}

}  // namespace

// Null when the window is unknown or closed; the dialog is then created without a parent.
GtkWindow* Desktop::Impl::parent_of(const std::string& label) {
  View* v = find_view(label);
  return v ? v->window->gtk_window() : nullptr;
}

void Desktop::Impl::open_dialog(const std::string& label, const Json& options, Done done) {
  const bool directory = options.value("directory", false);
  const bool multiple = options.value("multiple", false);
  GtkFileChooser* chooser = new_chooser(
      parent_of(label), options, directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      g_dgettext("gtk30", "_Open"));
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  // Here defaultPath names the folder to start in, unlike in save_dialog, where it names a file.
  const std::string start = string_option(options, "defaultPath");
  if (!start.empty()) gtk_file_chooser_set_current_folder(chooser, start.c_str());
  run_chooser(chooser, multiple, std::move(done));
}

void Desktop::Impl::save_dialog(const std::string& label, const Json& options, Done done) {
  GtkFileChooser* chooser =
      new_chooser(parent_of(label), options, GTK_FILE_CHOOSER_ACTION_SAVE, g_dgettext("gtk30", "_Save"));
  // GTK asks the user before an existing file is accepted as the target.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  const std::string start = string_option(options, "defaultPath");
  // The path is split into folder and file name: "/tmp/a.txt" opens /tmp with "a.txt" filled in. A
  // bare "a.txt" has the folder ".", which is not absolute, so just the name is set and the folder
  // is left to GTK.
  if (!start.empty()) {
    gchar* dir = g_path_get_dirname(start.c_str());
    gchar* base = g_path_get_basename(start.c_str());
    if (g_path_is_absolute(start.c_str()) && g_file_test(dir, G_FILE_TEST_IS_DIR))
      gtk_file_chooser_set_current_folder(chooser, dir);
    gtk_file_chooser_set_current_name(chooser, base);
    g_free(dir);
    g_free(base);
  }
  run_chooser(chooser, false, std::move(done));
}

void Desktop::Impl::message_dialog(const std::string& label, const Json& args, Done done) {
  // A missing or unknown kind shows an information box.
  const std::string kind = string_option(args, "kind");
  const GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                              : kind == "warning" ? GTK_MESSAGE_WARNING
                                                  : GTK_MESSAGE_INFO;
  // The message is passed as an argument to "%s", so percent signs in it are shown as they are and
  // not read as format directives.
  GtkWidget* dialog = gtk_message_dialog_new(parent_of(label), GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s",
                                             string_option(args, "message").c_str());
  const std::string title = string_option(args, "title");
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  // The callback lives on the heap until the box is answered, as in run_chooser. Any response,
  // closing included, finishes with null.
  auto* pending = new Done(std::move(done));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
                     auto* p = static_cast<Done*>(data);
                     Done finish = std::move(*p);
                     delete p;
                     gtk_widget_destroy(GTK_WIDGET(d));
                     finish(Json(nullptr));
                   }),
                   pending);
  // Showing the box does not wait for the user, so the event loop keeps running while it is open.
  gtk_widget_show(dialog);
}

}  // namespace quorin::desktop
