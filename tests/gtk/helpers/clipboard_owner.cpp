// q58-clipboard-owner TEXT: another program's copy for the window tests. Holds the desktop's
// clipboard with TEXT until it is ended; a test in the same process as the view cannot stand in
// for it, since the view reads the clipboard from its own process in its own way.
#include <gtk/gtk.h>

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv) || argc != 2) return 2;
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), argv[1], -1);
  gtk_main();
  return 0;
}
