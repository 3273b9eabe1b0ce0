/* The gdk-pixbuf loader of RVK-LS images: image viewers, file managers and the
 * thumbnailer open .rvk files through it.
 *
 * Incremental loading buffers the bytes as they arrive. As soon as the header
 * chunk is complete the pixbuf is created and announced, so a viewer can lay
 * out the image while the rest arrives; the pixels are decoded once the whole
 * file is there. The library's C interface is the only way into the codec, and
 * every failure becomes a GError carrying the library's message. */
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gmodule.h>
#include <rvk/rvk.h>
#include <stdio.h>
#include <string.h>

enum {
  kSignatureSize = 11,
  /* A chunk's 4-byte length and 4-byte type before its data, its 4-byte CRC after. */
  kChunkFramingSize = 12,
};
static const guint8 kSignature[kSignatureSize] = {0x89, 'R', 'V', 'K', '-', 'L', 'S', 0x0D, 0x0A, 0x1A, 0x0A};

/* The library refuses larger images when it reads the header; the loader
 * repeats the check before allocating because its int arithmetic relies on it. */
#define RVK_PIXBUF_MAX_PIXELS (G_GUINT64_CONSTANT(1) << 28)

typedef struct {
  GdkPixbufModuleSizeFunc size_func;
  GdkPixbufModulePreparedFunc prepared_func;
  GdkPixbufModuleUpdatedFunc updated_func;
  gpointer user_data;

  /* The file so far. */
  guint8* bytes;
  gsize size;
  gsize capacity;

  /* Created and announced once the header is known. */
  GdkPixbuf* pixbuf;
  /* Previews of the bytes so far are shown only at the image's own size, and
   * only when the file has doubled since the last one: at most about one
   * more decoding of the whole file in all. */
  gboolean previews;
  gsize previewed_size;
  /* The first failure; later calls repeat it instead of decoding again. */
  GError* failure;
} RvkLoad;

static GdkPixbufError ErrorCodeOfStatus(int status) {
  switch (status) {
    case RVK_ERROR_OUT_OF_MEMORY:
    case RVK_ERROR_IMAGE_TOO_LARGE:
    case RVK_ERROR_PIXEL_LIMIT_EXCEEDED:
      return GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY;
    case RVK_ERROR_NOT_RVK_LS_FILE:
    case RVK_ERROR_UNSUPPORTED_IMAGE_TYPE:
      return GDK_PIXBUF_ERROR_UNKNOWN_TYPE;
    case RVK_ERROR_INVALID_ARGUMENT:
    case RVK_ERROR_ABORT:
    case RVK_ERROR_INTERNAL:
      return GDK_PIXBUF_ERROR_FAILED;
    default:
      return GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
  }
}

static void SetStatusError(GError** error, int status) {
  g_set_error(error, GDK_PIXBUF_ERROR, ErrorCodeOfStatus(status), "Cannot read the RVK-LS image: %s",
              rvk_status_string(status));
}

/* Viewers cannot show an empty image. The pixel limit also keeps every row
 * length and pixel count well within the ints of the pixbuf interface. */
static gboolean CheckDimensions(guint32 width, guint32 height, GError** error) {
  if (width == 0 || height == 0) {
    g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                "Cannot show the RVK-LS image: it has no pixels (%u x %u)", width, height);
    return FALSE;
  }
  if ((guint64)width * height > RVK_PIXBUF_MAX_PIXELS) {
    g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                "Cannot show the RVK-LS image: %u x %u pixels is more than the %" G_GUINT64_FORMAT " allowed", width,
                height, RVK_PIXBUF_MAX_PIXELS);
    return FALSE;
  }
  return TRUE;
}

/* Appends without aborting on a failed allocation, as g_realloc would. */
static gboolean Append(RvkLoad* load, const guint8* data, gsize n, GError** error) {
  if (n == 0) return TRUE;  /* memcpy is not for NULL buffers, not even empty ones */
  if (n > G_MAXSIZE - load->size) goto out_of_memory;
  if (load->size + n > load->capacity) {
    gsize capacity = load->capacity < 4096 ? 4096 : load->capacity;
    while (capacity < load->size + n) capacity = capacity > G_MAXSIZE / 2 ? G_MAXSIZE : capacity * 2;
    guint8* bytes = g_try_realloc(load->bytes, capacity);
    if (bytes == NULL) goto out_of_memory;
    load->bytes = bytes;
    load->capacity = capacity;
  }
  memcpy(load->bytes + load->size, data, n);
  load->size += n;
  return TRUE;
out_of_memory:
  g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
              "Cannot read the RVK-LS image: not enough memory to hold the file");
  return FALSE;
}

/* Tells the viewer the size and hands it the pixbuf it will fill in. */
static gboolean Prepare(RvkLoad* load, guint32 width, guint32 height, GError** error) {
  if (!CheckDimensions(width, height, error)) return FALSE;
  gint wanted_width = (gint)width, wanted_height = (gint)height;
  if (load->size_func != NULL) {
    /* The pixels are decoded at full size; the caller scales them if it asked for another. */
    load->size_func(&wanted_width, &wanted_height, load->user_data);
    if (wanted_width == 0 || wanted_height == 0) {
      /* The caller wanted the size alone. */
      g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                          "Loading of the RVK-LS image stopped once its size was known");
      return FALSE;
    }
  }
  load->previews = wanted_width == (gint)width && wanted_height == (gint)height;
  load->previewed_size = load->size;
  load->pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, (int)width, (int)height);
  if (load->pixbuf == NULL) {
    g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                "Cannot show the RVK-LS image: not enough memory for %u x %u pixels", width, height);
    return FALSE;
  }
  gdk_pixbuf_fill(load->pixbuf, 0);
  if (load->prepared_func != NULL) load->prepared_func(load->pixbuf, NULL, load->user_data);
  return TRUE;
}

/* Copies the first `rows` decoded rows (stride 3 * width) into the pixbuf and
 * tells the viewer. Both the complete decoding and any partial one go through here. */
static void ShowRows(RvkLoad* load, const guint8* rgb, int rows) {
  int width = gdk_pixbuf_get_width(load->pixbuf);
  int rowstride = gdk_pixbuf_get_rowstride(load->pixbuf);
  guint8* pixels = gdk_pixbuf_get_pixels(load->pixbuf);
  gsize row_bytes = (gsize)width * 3;
  for (int y = 0; y < rows; ++y) memcpy(pixels + (gsize)y * rowstride, rgb + (gsize)y * row_bytes, row_bytes);
  if (load->updated_func != NULL) load->updated_func(load->pixbuf, 0, 0, width, rows, load->user_data);
}

/* Prepares the pixbuf once the header chunk has arrived in full. Until then
 * only the signature can be checked, which turns garbage away at its first byte. */
static gboolean PrepareWhenHeaderArrives(RvkLoad* load, GError** error) {
  gsize signature_bytes = load->size < kSignatureSize ? load->size : kSignatureSize;
  if (memcmp(load->bytes, kSignature, signature_bytes) != 0) {
    SetStatusError(error, RVK_ERROR_NOT_RVK_LS_FILE);
    return FALSE;
  }
  if (load->size < kSignatureSize + 4) return TRUE;
  const guint8* length = load->bytes + kSignatureSize;
  guint64 header_end = kSignatureSize + kChunkFramingSize +
                       ((guint64)length[0] << 24 | (guint64)length[1] << 16 | (guint64)length[2] << 8 | length[3]);
  /* A length too large for any header is refused by the library at the end. */
  if (load->size < header_end) return TRUE;

  guint32 width = 0, height = 0;
  int status = rvk_read_info(load->bytes, load->size, &width, &height);
  if (status != RVK_OK) {
    SetStatusError(error, status);
    return FALSE;
  }
  return Prepare(load, width, height, error);
}

/* Shows the image as far as the bytes so far reach, once the coarse grid is
 * complete. A failure here is left for stop_load to report on the whole file. */
static void ShowPreview(RvkLoad* load) {
  load->previewed_size = load->size;
  guint8* rgb = NULL;
  guint32 width = 0, height = 0;
  rvk_preview_info info = RVK_PREVIEW_INFO_INIT;
  if (rvk_decode_prefix(load->bytes, load->size, &rgb, &width, &height, &info) == RVK_OK &&
      info.levels_complete > 0 && (guint32)gdk_pixbuf_get_width(load->pixbuf) == width &&
      (guint32)gdk_pixbuf_get_height(load->pixbuf) == height)
    ShowRows(load, rgb, (int)height);
  rvk_free(rgb);
}

static gboolean Fail(RvkLoad* load, GError* failure, GError** error) {
  load->failure = failure;
  if (error != NULL) *error = g_error_copy(failure);
  return FALSE;
}

static gpointer BeginLoad(GdkPixbufModuleSizeFunc size_func, GdkPixbufModulePreparedFunc prepared_func,
                          GdkPixbufModuleUpdatedFunc updated_func, gpointer user_data, GError** error) {
  (void)error;
  RvkLoad* load = g_new0(RvkLoad, 1);
  load->size_func = size_func;
  load->prepared_func = prepared_func;
  load->updated_func = updated_func;
  load->user_data = user_data;
  return load;
}

static gboolean LoadIncrement(gpointer context, const guchar* buf, guint size, GError** error) {
  RvkLoad* load = context;
  if (load->failure != NULL) return Fail(load, load->failure, error);
  GError* failure = NULL;
  if (!Append(load, buf, size, &failure)) return Fail(load, failure, error);
  if (load->pixbuf == NULL && !PrepareWhenHeaderArrives(load, &failure)) return Fail(load, failure, error);
  if (load->pixbuf != NULL && load->previews && load->size >= 2 * load->previewed_size) ShowPreview(load);
  return TRUE;
}

/* Decodes the complete file into the prepared pixbuf. */
static gboolean Finish(RvkLoad* load, GError** error) {
  guint8* rgb = NULL;
  guint32 width = 0, height = 0;
  int status = rvk_decode_rgb(load->bytes, load->size, &rgb, &width, &height);
  g_clear_pointer(&load->bytes, g_free);
  load->size = load->capacity = 0;
  if (status != RVK_OK) {
    SetStatusError(error, status);
    return FALSE;
  }
  gboolean ok = load->pixbuf != NULL || Prepare(load, width, height, error);
  if (ok && ((guint32)gdk_pixbuf_get_width(load->pixbuf) != width ||
             (guint32)gdk_pixbuf_get_height(load->pixbuf) != height)) {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                        "Cannot read the RVK-LS image: its pixels do not match its header");
    ok = FALSE;
  }
  if (ok) ShowRows(load, rgb, (int)height);
  rvk_free(rgb);
  return ok;
}

static gboolean StopLoad(gpointer context, GError** error) {
  RvkLoad* load = context;
  gboolean ok;
  if (load->failure != NULL) {
    ok = Fail(load, load->failure, error);
  } else {
    GError* failure = NULL;
    ok = Finish(load, &failure);
    if (!ok) ok = Fail(load, failure, error);
  }
  g_clear_error(&load->failure);
  g_free(load->bytes);
  g_clear_object(&load->pixbuf);
  g_free(load);
  return ok;
}

static void FreeDecodedPixels(guchar* pixels, gpointer data) {
  (void)data;
  rvk_free(pixels);
}

/* The whole-file path decodes straight into the pixbuf's memory, without a copy. */
static GdkPixbuf* Load(FILE* file, GError** error) {
  RvkLoad load = {0};
  guint8 piece[65536];
  size_t n;
  while ((n = fread(piece, 1, sizeof piece, file)) > 0) {
    if (!Append(&load, piece, n, error)) {
      g_free(load.bytes);
      return NULL;
    }
  }
  if (ferror(file)) {
    g_free(load.bytes);
    g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                        "Cannot read the RVK-LS image: the file could not be read");
    return NULL;
  }
  guint8* rgb = NULL;
  guint32 width = 0, height = 0;
  int status = rvk_decode_rgb(load.bytes, load.size, &rgb, &width, &height);
  g_free(load.bytes);
  if (status != RVK_OK) {
    SetStatusError(error, status);
    return NULL;
  }
  if (!CheckDimensions(width, height, error)) {
    rvk_free(rgb);
    return NULL;
  }
  return gdk_pixbuf_new_from_data(rgb, GDK_COLORSPACE_RGB, FALSE, 8, (int)width, (int)height, (int)width * 3,
                                  FreeDecodedPixels, NULL);
}

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module);
G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info);

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module) {
  module->load = Load;
  module->begin_load = BeginLoad;
  module->stop_load = StopLoad;
  module->load_increment = LoadIncrement;
}

G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info) {
  static GdkPixbufModulePattern signature[] = {
      {"\x89RVK-LS\r\n\x1a\n", NULL, 100},
      {NULL, NULL, 0},
  };
  static gchar* mime_types[] = {"image/x-rvk", NULL};
  static gchar* extensions[] = {"rvk", NULL};
  info->name = "rvk";
  info->signature = signature;
  info->domain = "rvk";
  info->description = "RVK-LS lossless image";
  info->mime_types = mime_types;
  info->extensions = extensions;
  /* The library's functions may run in several threads at once. */
  info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
  info->license = "";
}
