// The first-paint benchmark's baseline: a bare WebKitGTK window of the
// application's size loading one small static page, reporting its first paint
// the way the application does.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/main_window.hpp"
#include "shell/webview_host.hpp"

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        return 101;
    }
    using corvanthel::app::main_window_settings;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(main_window_settings.width),
                                static_cast<int>(main_window_settings.height));
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    corvanthel::app::report_first_paint(view);
    webkit_web_view_load_html(
        view, "<html><body><h1>Corvanthel</h1><p>A static page.</p></body></html>", "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
