/*
 * Shows message boxes and file choosers without waiting, and turns GTK's response codes into the
 * callers' callbacks. Each dialog has a heap record that is listed in open_ and passed as the
 * signal's data. Every answer, whether from a click, from respond or from the destructor, arrives
 * as a "response" signal in on_response, which alone removes the record, runs the callback and
 * frees both record and widget.
 */
#include "platform/gtk/gtk_dialogs.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>

namespace platform::gtk {

// The list pointer leads back into the GtkDialogs object, which is why its destructor must answer
// every open dialog before open_ goes away.
struct GtkDialogs::Open {
  std::vector<Open*>* list;
  GtkWidget* dialog;
  // The affirmative code differs by kind: OK for a message, ACCEPT for a file chooser.
  int ok_response;
  std::function<void(int response)> answer;
};

namespace {

// One answer per dialog: the record leaves the list, the callback runs, the dialog goes.
void on_response(GtkDialog*, int response, gpointer data) {
  // Ownership passes from the signal data to this scope, so the record is freed after the widget
  // is destroyed at the end.
  std::unique_ptr<GtkDialogs::Open> open(static_cast<GtkDialogs::Open*>(data));
  std::erase(*open->list, open.get());
  // A further response, perhaps raised while the callback runs, must not reach a record that is
  // about to be freed.
  g_signal_handlers_disconnect_by_data(open->dialog, open.get());
  try {
    open->answer(response);
  } catch (...) {
    // No exception may unwind through GTK's C frames; the terminate handler writes the crash line.
    std::terminate();
  }
  // The widget has to outlive the callback, because a file chooser's answer still reads the chosen
  // names from it.
  gtk_widget_destroy(open->dialog);
}

void track(GtkDialogs::Open* open) {
  open->list->push_back(open);
  g_signal_connect(open->dialog, "response", G_CALLBACK(on_response), open);
  gtk_widget_show(open->dialog);
}

}  // namespace

GtkDialogs::GtkDialogs() = default;

// The signal runs on_response before gtk_dialog_response returns, and that erases the front
// record, so each pass shortens the list.
GtkDialogs::~GtkDialogs() {
  while (!open_.empty()) gtk_dialog_response(GTK_DIALOG(open_.front()->dialog), GTK_RESPONSE_DELETE_EVENT);
}

void GtkDialogs::show_message(MessageDialog dialog, std::function<void(DialogAnswer)> done) {
  // The text goes in through "%s" so that a percent sign in the message is not read as a format.
  GtkWidget* widget = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION,
                                             GTK_BUTTONS_NONE, "%s", dialog.message.c_str());
  gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
  gtk_window_set_position(GTK_WINDOW(widget), GTK_WIN_POS_CENTER);
  // GTK puts the affirmative button last, so the cancel button goes in first.
  gtk_dialog_add_button(GTK_DIALOG(widget), dialog.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(widget), dialog.ok_label.c_str(), GTK_RESPONSE_OK);
  auto* entry = new Open{&open_, widget, GTK_RESPONSE_OK, [done = std::move(done)](int response) {
                           done(response == GTK_RESPONSE_OK       ? DialogAnswer::Ok
                                : response == GTK_RESPONSE_CANCEL ? DialogAnswer::Cancel
                                                                  : DialogAnswer::Closed);
                         }};
  track(entry);
}

void GtkDialogs::pick_files(FileDialog dialog, std::function<void(std::optional<std::vector<std::string>>)> done) {
  GtkWidget* widget =
      gtk_file_chooser_dialog_new(dialog.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                  GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(widget);
  gtk_file_chooser_set_select_multiple(chooser, dialog.multiple);
  for (const FileFilter& f : dialog.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& extension : f.extensions) {
      // "Conf" yields "*.conf" and "*.CONF". An extension without letters, such as "001", yields
      // the same text twice and is added once.
      std::string lower = "*." + extension, upper = lower;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
      // Patterns match case-sensitively; the two cases cover "conf" and "CONF" alike.
      gtk_file_filter_add_pattern(filter, lower.c_str());
      if (upper != lower) gtk_file_filter_add_pattern(filter, upper.c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  auto* entry = new Open{&open_, widget, GTK_RESPONSE_ACCEPT, nullptr};
  entry->answer = [widget, done = std::move(done)](int response) {
    if (response != GTK_RESPONSE_ACCEPT) return done(std::nullopt);
    std::vector<std::string> paths;
    // The caller owns both the list and each name in it, so every name is freed after copying and
    // the list cells afterwards.
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(widget));
    for (GSList* n = names; n; n = n->next) {
      paths.emplace_back(static_cast<char*>(n->data));
      g_free(n->data);
    }
    g_slist_free(names);
    // GTK leaves out selections that have no local file name, so an accepted dialog can still give
    // an empty list, which is answered like a cancel.
    if (paths.empty()) return done(std::nullopt);
    done(std::move(paths));
  };
  track(entry);
}

std::size_t GtkDialogs::open_count() const { return open_.size(); }

std::vector<std::string> GtkDialogs::button_labels(std::size_t index) const {
  if (index >= open_.size()) return {};
  std::vector<std::string> labels;
  // The OK label comes first, whatever the order on screen. A missing button gives an empty
  // string, so the positions stay fixed.
  for (int response : {open_[index]->ok_response, static_cast<int>(GTK_RESPONSE_CANCEL)}) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(open_[index]->dialog), response);
    const char* label = button && GTK_IS_BUTTON(button) ? gtk_button_get_label(GTK_BUTTON(button)) : nullptr;
    labels.emplace_back(label ? label : "");
  }
  return labels;
}

bool GtkDialogs::respond(std::size_t index, DialogAnswer answer) {
  if (index >= open_.size()) return false;
  Open* open = open_[index];
  int response = answer == DialogAnswer::Ok       ? open->ok_response
                 : answer == DialogAnswer::Cancel ? static_cast<int>(GTK_RESPONSE_CANCEL)
                                                  : static_cast<int>(GTK_RESPONSE_DELETE_EVENT);
  // The callback has run and the record is freed when this returns, so open must not be used
  // afterwards and later dialogs move down one index.
  gtk_dialog_response(GTK_DIALOG(open->dialog), response);
  return true;
}

}  // namespace platform::gtk
