/*
 * Paints a square icon with cairo into a memory surface and hands it out as a pixbuf. The shapes
 * go on back to front, each filled before the next path begins, and all positions are fractions of
 * the side, so one drawing serves every size.
 */
#include "viewer/ViewerIcon.h"

#include <gdk/gdk.h>

#include <cmath>

namespace {

// Builds the path only: the caller sets the colour and fills it, which also clears the path for
// the next shape.
void RoundedRectangle(cairo_t* cr, double x, double y, double width, double height,
                      double radius) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + width - radius, y + radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, x + width - radius, y + height - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, x + radius, y + height - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, x + radius, y + radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

}  // namespace

GdkPixbuf* NewViewerIcon(int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  // Cairo reports failure through the status, not a null pointer, so the error surface is still
  // destroyed.
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  cairo_t* cr = cairo_create(surface);
  const double s = size;
  cairo_set_source_rgb(cr, 30 / 255.0, 80 / 255.0, 200 / 255.0);
  RoundedRectangle(cr, 0, 0, s, s, s * 0.18);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  RoundedRectangle(cr, s * 0.16, s * 0.22, s * 0.68, s * 0.56, s * 0.06);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 30 / 255.0, 80 / 255.0, 200 / 255.0);
  cairo_rectangle(cr, s * 0.24, s * 0.38, s * 0.30, s * 0.32);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 230 / 255.0, 120 / 255.0, 10 / 255.0);
  cairo_rectangle(cr, s * 0.60, s * 0.46, s * 0.16, s * 0.12);
  cairo_fill(cr);
  cairo_destroy(cr);
  // The pixels are copied into the pixbuf, so the surface can go afterwards.
  GdkPixbuf* icon = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
  cairo_surface_destroy(surface);
  return icon;
}
