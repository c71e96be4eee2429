/*
 * Turns the tray model's item list into a GTK menu hung on an application indicator, and sends
 * menu clicks back to the model. Attach registers a callback that copies the list and queues a
 * draw on the main loop; the first draw builds the widgets, later ones update them in place.
 * Queued draws hold only a weak pointer to Impl and check its attached flag, so a draw that
 * arrives after Detach or after the view is gone does nothing. The icon is drawn at run time into
 * a temporary folder that goes away with Impl.
 */
#include "desktop/main/tray_view.h"

#include <gtk/gtk.h>
#include <glib/gstdio.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cmath>
#include <string>
#include <vector>

#include "desktop/main/main_loop.h"

namespace desktop::main {

namespace {

constexpr const char* kIconName = "morvanex-tray";

// The markers the connection and mode items carry instead of check marks:
// a filled ring for selected, an empty ring for unselected.
GdkPixbuf* DrawMarker(bool selected) {
  const int size = 16;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0, 158 / 255.0, 182 / 255.0);
  cairo_set_line_width(cr, 1.5);
  // The ring's line covers radii 5.25 to 6.75 (6 with a width of 1.5), inside the 8 that a
  // 16-pixel image allows. The dot below ends at 3.5, leaving a gap of 1.75.
  cairo_arc(cr, size / 2.0, size / 2.0, 6, 0, 2 * M_PI);
  cairo_stroke(cr);
  if (selected) {
    cairo_arc(cr, size / 2.0, size / 2.0, 3.5, 0, 2 * M_PI);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  // The pixels are copied, so the surface can go; the caller owns the returned reference.
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
  cairo_surface_destroy(surface);
  return pixbuf;
}

// The 32 x 32 tray icon, written where the indicator can load it by name.
bool WriteIcon(const std::string& dir) {
  const int size = 32;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 23 / 255.0, 30 / 255.0, 35 / 255.0);
  cairo_arc(cr, 16, 16, 15, 0, 2 * M_PI);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0, 158 / 255.0, 182 / 255.0);
  cairo_set_line_width(cr, 3);
  cairo_move_to(cr, 8, 23);
  cairo_line_to(cr, 8, 9);
  cairo_line_to(cr, 16, 18);
  cairo_line_to(cr, 24, 9);
  cairo_line_to(cr, 24, 23);
  cairo_stroke(cr);
  cairo_destroy(cr);
  // The indicator is given the folder and kIconName separately, so the file must be named exactly
  // that plus the extension.
  const std::string file = dir + "/" + kIconName + ".png";
  const bool ok = cairo_surface_write_to_png(surface, file.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

}  // namespace

struct TrayView::Impl {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::vector<GtkWidget*> widgets;  // one per model item, in order
  std::vector<systray::ItemID> ids;
  GdkPixbuf* selected = nullptr;
  GdkPixbuf* unselected = nullptr;
  std::string icon_dir;
  systray::TrayModel* model = nullptr;
  bool attached = false;

  ~Impl() {
    if (indicator) {
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator);
    }
    if (menu) g_object_unref(menu);
    if (selected) g_object_unref(selected);
    if (unselected) g_object_unref(unselected);
    // The file goes first because g_rmdir removes only an empty folder. icon_dir stays empty when
    // no temporary folder could be made, and then there is nothing to remove.
    if (!icon_dir.empty()) {
      g_remove((icon_dir + "/" + kIconName + ".png").c_str());
      g_rmdir(icon_dir.c_str());
    }
  }

  void Build(const std::vector<systray::Item>& items) {
    menu = gtk_menu_new();
    // A new menu has a floating reference; sinking it makes Impl an owner, which the unref in the
    // destructor relies on. The item widgets belong to the menu, and the widgets vector merely
    // borrows them.
    g_object_ref_sink(menu);
    for (const systray::Item& item : items) {
      GtkWidget* w;
      if (item.Separator) {
        w = gtk_separator_menu_item_new();
      } else {
        // The image menu item is the one kind whose image the indicator's
        // menu export carries.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        w = gtk_image_menu_item_new_with_label(item.Text.c_str());
        G_GNUC_END_IGNORE_DEPRECATIONS
        g_object_set_data(G_OBJECT(w), "morvanex-item", GINT_TO_POINTER(static_cast<int>(item.ID) + 1));
        g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                           auto* self = static_cast<Impl*>(data);
                           const int id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(mi), "morvanex-item")) - 1;
                           if (self->attached && self->model && id >= 0)
                             self->model->Click(static_cast<systray::ItemID>(id));
                         }),
                         this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
      widgets.push_back(w);
      ids.push_back(item.ID);
    }
    selected = DrawMarker(true);
    unselected = DrawMarker(false);

    char* dir = g_dir_make_tmp("morvanex-tray-XXXXXX", nullptr);
    if (dir) {
      icon_dir = dir;
      g_free(dir);
      WriteIcon(icon_dir);
    }
    indicator = app_indicator_new_with_path("morvanex", kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                            icon_dir.c_str());
    app_indicator_set_title(indicator, "Morvanex");
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    for (size_t i = 0; i < ids.size(); ++i)
      if (ids[i] == systray::ItemID::kShow) app_indicator_set_secondary_activate_target(indicator, widgets[i]);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  }

  void Draw(const std::vector<systray::Item>& items) {
    if (items.empty()) return;
    // The first non-empty list fixes the number, kind and order of the widgets. Later lists are
    // matched by index, so their items must keep that order; surplus items are not drawn.
    if (!menu) Build(items);
    for (size_t i = 0; i < items.size() && i < widgets.size(); ++i) {
      const systray::Item& item = items[i];
      GtkWidget* w = widgets[i];
      gtk_widget_set_visible(w, item.Visible);
      gtk_widget_set_sensitive(w, item.Enabled);
      if (item.Separator) continue;
      gtk_menu_item_set_label(GTK_MENU_ITEM(w), item.Text.c_str());
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      GtkImageMenuItem* image_item = GTK_IMAGE_MENU_ITEM(w);
      if (item.Mark == systray::Marker::kNone) {
        // Clears the image a previous draw may have left on this item.
        gtk_image_menu_item_set_image(image_item, nullptr);
      } else {
        GdkPixbuf* marker = item.Mark == systray::Marker::kSelected ? selected : unselected;
        // The new image widget takes its own reference to the pixbuf, so the two markers are
        // shared by the items and across draws.
        gtk_image_menu_item_set_image(image_item, gtk_image_new_from_pixbuf(marker));
        // Otherwise the desktop's setting for menu images could hide the marker.
        gtk_image_menu_item_set_always_show_image(image_item, TRUE);
      }
      G_GNUC_END_IGNORE_DEPRECATIONS
    }
  }
};

TrayView::TrayView() : impl_(std::make_shared<Impl>()) {}

TrayView::~TrayView() { Detach(); }

void TrayView::Attach(systray::TrayModel& model) {
  model_ = &model;
  impl_->model = &model;
  impl_->attached = true;
  std::weak_ptr<Impl> weak = impl_;
  // The list is captured by value, since the draw may run after the model's callback has returned.
  model.AttachView([weak](const std::vector<systray::Item>& items) {
    RunOnMain([weak, items] {
      if (auto impl = weak.lock(); impl && impl->attached) impl->Draw(items);
    });
  });
}

void TrayView::Detach() {
  if (!model_) return;
  // Cleared before the model lets go of the callback, so draws already queued are dropped too. The
  // null model_ makes a second Detach, such as the destructor's, do nothing.
  impl_->attached = false;
  model_->AttachView(nullptr);
  model_ = nullptr;
}

}  // namespace desktop::main
